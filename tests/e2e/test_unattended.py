"""Jobs that run unwatched: a cut download never stands under its target's
name, missing local folders on request, a deadline for the whole run, and
one run of a script at a time."""

import re
import subprocess
import threading
import time

import pytest

from harness import vanto_bin, write_ini
from test_part_files import size_time, throttled_vsftpd
from test_transfers import (MODES, QUIT, connect, fake_login, fake_run, mode_settings, payload,
                            prepare, served)

OLD = b"the good copy from yesterday\n"


def cut_download(mode, announced):
    """RETR f.bin: the server sends half of 10 000 bytes, then its 226 (or,
    without a size to check, drops the control connection)."""
    head = b"150 Opening (10000 bytes)\r\n" if announced else b"150 go\r\n"
    end = [("data_close",), ("send", b"226 done\r\n")] + QUIT if announced else [("close",)]
    return (fake_login() + prepare(mode) + [("expect", b"RETR f.bin\r\n")] + connect(mode)
            + [("send", head), ("data_send", payload(5_000, seed=2))] + end)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("announced", [True, False], ids=["short-of-announced", "control-dropped"])
@pytest.mark.parametrize("before", [OLD, None], ids=["target-existed", "no-target"])
def test_cut_download_leaves_target_as_it_was(fake_ftp, tmp_path, vanto, mode, announced, before):
    target = tmp_path / "f.bin"
    if before is not None:
        target.write_bytes(before)
    srv = fake_ftp(cut_download(mode, announced))
    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {target}\nQUIT\n", mode, {"TimeOut": 10})
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    if before is None:
        assert not target.exists()
    else:
        assert target.read_bytes() == before
    assert sorted(p.name for p in tmp_path.iterdir() if "f.bin" in p.name) == (
        ["f.bin"] if before is not None else [])


def test_cut_download_in_place_when_asked(fake_ftp, tmp_path, vanto):
    # "RetrInPlace" = 1: the documented direct write, partial file and all.
    target = tmp_path / "f.bin"
    target.write_bytes(OLD)
    srv = fake_ftp(cut_download("pasv", True))
    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {target}\nQUIT\n", "pasv",
                   {"TimeOut": 10, "RetrInPlace": 1})
    assert res.returncode == 1 and "5000 of 10000 bytes received" in res.err_text, res.describe()
    assert target.read_bytes() == payload(5_000, seed=2)


def test_whole_download_replaces_target_and_550_leaves_it(vsftpd, tmp_path, vanto):
    target = tmp_path / "f.bin"
    target.write_bytes(OLD)
    data = payload(200_000, seed=3)
    vsftpd.put("f.bin", data)
    res = vanto(f"CONN {vsftpd.address}\nUSER {vsftpd.user}\nPASS {vsftpd.password}\nBINARY\n"
                f"RETR f.bin {target}\nQUIT\n", settings=mode_settings("pasv"))
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert target.read_bytes() == data
    assert [p.name for p in tmp_path.iterdir() if "vanto-part" in p.name] == []

    # A refused RETR fails the run and leaves the file it would have replaced.
    target.write_bytes(OLD)
    res = vanto(f"CONN {vsftpd.address}\nUSER {vsftpd.user}\nPASS {vsftpd.password}\nBINARY\n"
                f"RETR none.bin {target}\nQUIT\n", settings=mode_settings("pasv"))
    assert res.returncode == 1, res.describe()
    assert target.read_bytes() == OLD
    assert [p.name for p in tmp_path.iterdir() if "vanto-part" in p.name] == []


def test_create_local_dirs(pyftpd, tmp_path, vanto):
    pyftpd.put("f.txt", b"hello\n")
    deep = tmp_path / "a" / "b" / "f.txt"
    script = (f"CONN {pyftpd.address}\nUSER {pyftpd.user}\nPASS {pyftpd.password}\n"
              f"BINARY\nRETR f.txt {deep}\nQUIT\n")
    res = vanto(script, settings=mode_settings("pasv"))
    assert res.returncode == 1 and "_lcreat()=HFILE_ERROR" in res.err_text, res.describe()
    assert not (tmp_path / "a").exists()
    res = vanto(script, settings=mode_settings("pasv", CreateLocalDirs=1))
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert deep.read_bytes() == b"hello\n"


def test_max_run_time_ends_a_slow_transfer(fake_ftp, tmp_path, vanto):
    srv = fake_ftp(fake_login() + prepare("pasv") + [
        ("expect", b"RETR f.bin\r\n"), ("send", b"150 go\r\n"),
        ("data_trickle", b"x" * 100, 0.2), ("drain", 20)])
    start = time.monotonic()
    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {tmp_path}/f.bin\nQUIT\n", "pasv",
                   {"MaxRunTime": 3, "TimeOut": 60, "StartDelay": 1})
    elapsed = time.monotonic() - start
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert "Run time limit reached" in res.err_text
    assert 2.5 < elapsed < 10, elapsed
    assert not (tmp_path / "f.bin").exists()


# The idle time-out counts silence only: a byte every 0.2 s keeps a download
# alive whatever "TimeOut" is, and a server that falls silent ends the run
# no sooner than "TimeOut" seconds after its last byte.
TRICKLE = b"0123456789" * 3        # 6 s at 0.2 s a byte
IDLE = {
    "trickle-timeout-1": (1, TRICKLE, True),
    "trickle-timeout-3": (3, TRICKLE, True),
    "trickle-timeout-5": (5, TRICKLE, True),
    "silent-after-3s-timeout-4": (4, TRICKLE[:15], False),
}


@pytest.mark.parametrize("timeout,data,ends", IDLE.values(), ids=IDLE.keys())
def test_idle_timeout_measures_silence(fake_ftp, tmp_path, vanto, timeout, data, ends):
    after = ([("data_close",), ("send", b"226 done\r\n")] + QUIT if ends
             else [("mark", "last byte"), ("drain", timeout + 10), ("mark", "hung up")])
    srv = fake_ftp(fake_login() + prepare("pasv") + [
        ("expect", b"RETR f.bin\r\n"), ("send", b"150 go\r\n"),
        ("data_trickle", data, 0.2)] + after, timeout=timeout + 15)
    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {tmp_path}/f.bin\nQUIT\n", "pasv",
                   {"TimeOut": timeout, "StartDelay": 1}, timeout=timeout + 30)
    served(srv, res)
    if ends:
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        assert (tmp_path / "f.bin").read_bytes() == data
    else:
        assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
        assert res.err_text == "VANTO Internal Timeout", res.describe()
        # (the trickle pauses after its last byte too)
        silence = srv.marks["hung up"] - srv.marks["last byte"] + 0.2
        assert timeout <= silence < timeout + 2, silence


def test_single_run(pyftpd, tmp_path):
    # A first run waits inside the job; a second one with "SingleRun" = 1
    # ends at once, before it touches the first run's files.
    script = tmp_path / "job.txt"
    script.write_bytes((f"CONN {pyftpd.address}\r\nUSER {pyftpd.user}\r\nPASS {pyftpd.password}\r\n"
                        "WFOR 0:6\r\nQUIT\r\n").encode())
    write_ini(tmp_path / "job.ini", {"Settings": {"SingleRun": 1, "StartDelay": 1, "Silent": 1}})
    first = subprocess.Popen([vanto_bin(), str(script)], cwd=tmp_path, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        log = tmp_path / "job.log"
        while b"230 " not in (log.read_bytes() if log.exists() else b""):
            assert time.monotonic() < deadline, "the first run never logged in"
            time.sleep(0.05)
        log_before = log.read_bytes()
        start = time.monotonic()
        second = subprocess.run([vanto_bin(), str(script)], cwd=tmp_path, stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=10)
        assert time.monotonic() - start < 4
        assert second.returncode == 1
        assert b"another run of this script is under way" in second.stderr
        assert log.read_bytes().startswith(log_before)
    finally:
        out, err = first.communicate(timeout=20)
    assert first.returncode == 0, err
    assert "ExitCode=Success" in (tmp_path / "job.ini").read_text()


@pytest.mark.parametrize("mode", MODES)
def test_store_temp_name(vsftpd, tmp_path, vanto, mode):
    # "StoreTempName" = 1: the file arrives under a temporary name and is
    # renamed after the 226; a consumer polling the server never sees the
    # target smaller than the whole file.
    data = payload(8_000_000, seed=7)
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    up = tmp_path / "up"
    up.mkdir()
    (up / "m1.txt").write_bytes(b"one\n")
    (up / "m2.txt").write_bytes(b"two\n")
    seen = []
    stop = threading.Event()

    def poll():
        target = vsftpd.root / "big.bin"
        while not stop.is_set():
            try:
                seen.append(target.stat().st_size)
            except FileNotFoundError:
                pass

    watcher = threading.Thread(target=poll)
    watcher.start()
    try:
        res = vanto(f"CONN {vsftpd.address}\nUSER {vsftpd.user}\nPASS {vsftpd.password}\nBINARY\n"
                    f"STOR big.bin {src}\nMDIR m\nMPUT m/ {up}/m?.txt\nQUIT\n",
                    settings=mode_settings(mode, StoreTempName=1, Debug=1))
    finally:
        stop.set()
        watcher.join()
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (vsftpd.root / "big.bin").read_bytes() == data
    assert set(seen) <= {len(data)}, sorted(set(seen))[:5]
    log = res.log_text
    assert "RNFR .big.bin.vanto-part\r\n" in log and "RNTO big.bin\r\n" in log, log
    assert "RNTO m/m1.txt\r\n" in log and "RNTO m/m2.txt\r\n" in log, log
    assert (vsftpd.root / "m" / "m2.txt").read_bytes() == b"two\n"
    assert sorted(p.name for p in vsftpd.root.rglob("*vanto-part")) == []


def test_store_temp_name_refused_rename_fails(fake_ftp, tmp_path, vanto):
    src = tmp_path / "f.txt"
    src.write_bytes(b"data\n")
    srv = fake_ftp(fake_login() + prepare("pasv") + [
        ("expect", b"STOR .f.txt.vanto-part\r\n"), ("send", b"150 go\r\n"), ("data_recv_all",),
        ("data_close",), ("send", b"226 done\r\n"),
        ("expect", b"RNFR .f.txt.vanto-part\r\n"), ("send", b"350 ready\r\n"),
        ("expect", b"RNTO f.txt\r\n"), ("send", b"553 not allowed\r\n"), ("drain", 5)])
    res = fake_run(vanto, srv, f"BINARY\nSTOR f.txt {src}\nQUIT\n", "pasv", {"StoreTempName": 1})
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert "arrived on the server as .f.txt.vanto-part, but its rename to f.txt was refused" in (
        res.err_text)


FULL = payload(10_000, seed=2)


def resumed_download(rest_reply):
    """The second run: the file is the same, REST 5000, then the rest of the
    file (or, when REST is refused, the whole file again)."""
    start = 5_000 if rest_reply.startswith(b"350") else 0
    return (fake_login() + prepare("pasv") + size_time() + [
        ("expect", b"REST 5000\r\n"), ("send", rest_reply), ("expect", b"RETR f.bin\r\n"),
        ("send", b"150 Opening (10000 bytes)\r\n"), ("data_send", FULL[start:]), ("data_close",),
        ("send", b"226 done\r\n")] + QUIT)


@pytest.mark.parametrize("rest_reply", [b"350 Restarting at 5000\r\n", b"502 REST not here\r\n"])
def test_resume_goes_on_from_the_part_file(fake_ftp, tmp_path, vanto, rest_reply):
    target = tmp_path / "f.bin"
    target.write_bytes(OLD)
    part = tmp_path / ".f.bin.vanto-part"
    settings = {"TimeOut": 10, "Resume": 1}
    first = cut_download("pasv", True)
    at = len(fake_login() + prepare("pasv"))
    first = first[:at] + size_time() + first[at:-len(QUIT)] + [("drain", 5)]
    srv = fake_ftp(first, resumed_download(rest_reply))
    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {target}\nQUIT\n", "pasv", settings)
    assert res.returncode == 1, res.describe()
    assert target.read_bytes() == OLD and part.read_bytes() == FULL[:5_000]

    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {target}\nQUIT\n", "pasv", settings)
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert target.read_bytes() == FULL
    assert not part.exists()


def one_retr(name, data, mode="pasv"):
    return prepare(mode) + [("expect", f"RETR {name}\r\n".encode())] + connect(mode) + [
        ("send", f"150 Opening ({len(data)} bytes)\r\n".encode()), ("data_send", data),
        ("data_close",), ("send", b"226 done\r\n")]


def relogin():
    """A new connection after a retry: the login, type and folder again."""
    return (fake_login() + [("expect", b"CWD in\r\n"), ("send", b"250 ok\r\n")])


FILES = {f"f{i}.bin": payload(20_000 + i, seed=20 + i) for i in range(3)}


def test_retries_reconnect_and_finish_the_job(fake_ftp, tmp_path, vanto):
    # The control connection drops during the second of three transfers, and
    # again on the first retry; "Retries" = 2 carries the job through.
    f0, f1, f2 = FILES
    first = (fake_login() + [("expect", b"CWD in\r\n"), ("send", b"250 ok\r\n")]
             + one_retr(f0, FILES[f0])
             + prepare("pasv") + [("expect", f"RETR {f1}\r\n".encode()),
                                  ("send", b"150 go\r\n"), ("data_send", FILES[f1][:500]),
                                  ("close",)])
    second = relogin() + prepare("pasv") + [("expect", f"RETR {f1}\r\n".encode()), ("close",)]
    third = relogin() + one_retr(f1, FILES[f1]) + one_retr(f2, FILES[f2]) + QUIT
    srv = fake_ftp(first, second, third)
    body = "BINARY\nCHWD in\n" + "".join(f"RETR {n} {tmp_path}/{n}\n" for n in FILES) + "QUIT\n"
    res = fake_run(vanto, srv, body, "pasv",
                   {"Retries": 2, "RetryWait": 1, "TimeOut": 20, "Debug": 1})
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    for name, data in FILES.items():
        assert (tmp_path / name).read_bytes() == data
    retries = [line for line in res.log_text.splitlines() if line.startswith("*** Retry")]
    assert len(retries) == 2, res.log_text
    assert retries[0].startswith("*** Retry 1 of 2 in 1 s: the control connection was lost")
    assert retries[1].startswith("*** Retry 2 of 2 in 2 s:")
    assert "PASS p\r\n" not in res.log_text  # the replayed password stays masked too
    assert res.log_text.count("PASS xxxxxxxx") == 3


@pytest.mark.parametrize("reply,retried", [(b"421 Too many users, try later\r\n", True),
                                           (b"450 File busy\r\n", True),
                                           (b"550 No such file\r\n", False)])
def test_retries_only_for_passing_replies(fake_ftp, tmp_path, vanto, reply, retried):
    name, data = "f0.bin", FILES["f0.bin"]
    first = fake_login() + prepare("pasv") + [("expect", b"RETR f0.bin\r\n"), ("send", reply),
                                              ("drain", 5)]
    scripts = [first]
    if retried:
        scripts.append(fake_login() + one_retr(name, data) + QUIT)
    srv = fake_ftp(*scripts)
    res = fake_run(vanto, srv, f"BINARY\nRETR {name} {tmp_path}/{name}\nQUIT\n", "pasv",
                   {"Retries": 1, "RetryWait": 0, "TimeOut": 20})
    if retried:
        served(srv, res)
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        assert (tmp_path / name).read_bytes() == data
        assert res.log_text.count("*** Retry 1 of 1") == 1
    else:
        assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
        assert "*** Retry" not in res.log_text
        assert "550 No such file" in res.err_text


def test_retries_of_a_refused_connect_end_in_the_documented_failure(tmp_path, vanto):
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]   # nobody listens once it is closed
    res = vanto(f"CONN 127.0.0.1:{port}\nQUIT\n",
                settings={"Retries": 2, "RetryWait": 0, "StartDelay": 1, "TimeOut": 20})
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert res.log_text.count("*** Retry") == 2
    assert "Winsock error 10061 on Control Socket" in res.err_text


WHOLE = payload(10_000, seed=30)


def resumed_store(size_reply, rest_reply, verb, final_size):
    steps = fake_login() + prepare("pasv") + [("expect", b"SIZE f.bin\r\n"), ("send", size_reply)]
    if rest_reply is not None:
        steps += [("expect", b"REST 5000\r\n"), ("send", rest_reply)]
    steps += [("expect", f"{verb} f.bin\r\n".encode()), ("send", b"150 go\r\n"), ("data_recv_all",),
              ("data_close",), ("send", b"226 done\r\n")]
    if final_size is not None:
        steps += [("expect", b"SIZE f.bin\r\n"), ("send", final_size)]
    return steps + QUIT


def cut_store():
    """An earlier attempt of the same upload, cut after 5 000 bytes."""
    return fake_login() + prepare("pasv") + [
        ("expect", b"STOR f.bin\r\n"), ("send", b"150 go\r\n"), ("data_recv", 5_000),
        ("data_reset",), ("send", b"426 Connection lost\r\n"), ("drain", 5)]


STORE_CASES = {
    # name: (SIZE reply, REST reply, store verb, final SIZE reply, bytes sent, outcome)
    "rest": (b"213 5000\r\n", b"350 Restarting\r\n", "STOR", b"213 10000\r\n", WHOLE[5_000:], None),
    "appe": (b"213 5000\r\n", b"502 No REST\r\n", "APPE", b"213 10000\r\n", WHOLE[5_000:], None),
    "none-there": (b"550 No such file\r\n", None, "STOR", None, WHOLE, None),
    "no-size": (b"500 SIZE unknown\r\n", None, "STOR", None, WHOLE, None),
    "short-after": (b"213 5000\r\n", b"350 Restarting\r\n", "STOR", b"213 7000\r\n", WHOLE[5_000:],
                    "the server holds 7000 of 10000 bytes after resuming at 5000"),
}


@pytest.mark.parametrize("case", STORE_CASES)
def test_resume_of_a_store(fake_ftp, tmp_path, vanto, case):
    """An upload cut by an earlier attempt goes on where the server's copy
    ends, and the whole is checked by its size."""
    size_reply, rest_reply, verb, final, sent, problem = STORE_CASES[case]
    src = tmp_path / "src.bin"
    src.write_bytes(WHOLE)
    steps = resumed_store(size_reply, rest_reply, verb, final)
    if problem:
        steps = steps[:-len(QUIT)] + [("drain", 5)]
    srv = fake_ftp(cut_store(), steps)
    for attempt in (1, 2):
        res = fake_run(vanto, srv, f"BINARY\nSTOR f.bin {src}\nQUIT\n", "pasv",
                       {"Resume": 1, "TimeOut": 10})
    if problem is None:
        served(srv, res)
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    else:
        assert res.returncode == 1 and problem in res.err_text, res.describe()
    assert srv.data_received[-1] == sent


def test_resume_of_a_store_against_vsftpd(tmp_path_factory, tmp_path, vanto):
    """A real cut (the run's time limit, against a slowed server), then the
    rest of the file after REST."""
    data = payload(1_200_000, seed=31)
    with throttled_vsftpd(tmp_path_factory) as srv:
        src = tmp_path / "f.bin"
        src.write_bytes(data)
        script = (f"CONN {srv.address}\nUSER {srv.user}\nPASS {srv.password}\nBINARY\n"
                  f"STOR f.bin {src}\nQUIT\n")
        res = vanto(script, settings=mode_settings("pasv", Resume=1, MaxRunTime=2, StartDelay=1))
        assert res.returncode == 1, res.describe()
        res = vanto(script, settings=mode_settings("pasv", Resume=1, Debug=1, StartDelay=1,
                                                   TimeOut=30), timeout=60)
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        assert re.search(r"REST [1-9]\d*\r\n", res.log_text), res.log_text
        assert (srv.root / "f.bin").read_bytes() == data


NLST_RE = re.compile(rb"NLST.*\r\n")


def mget_steps(drop_at_b):
    """MGET *.txt: the name list in ASCII type, then each file in binary."""
    steps = fake_login() + [
        ("expect", b"PASV\r\n"), ("pasv_listen",), ("expect", b"TYPE A\r\n"), ("send", b"200 ok\r\n"),
        ("expect", NLST_RE), ("send", b"150 list\r\n"), ("data_send", b"a.txt\r\nb.txt\r\n"),
        ("data_close",), ("send", b"226 done\r\n"), ("expect", b"TYPE I\r\n"), ("send", b"200 ok\r\n")]
    steps += one_retr("a.txt", b"aaa\n")
    if drop_at_b:
        return steps + prepare("pasv") + [("expect", b"RETR b.txt\r\n"), ("close",)]
    return steps + one_retr("b.txt", b"bbb\n") + QUIT


def test_retry_inside_mget_runs_the_mget_again(fake_ftp, tmp_path, vanto):
    dl = tmp_path / "dl"
    dl.mkdir()
    srv = fake_ftp(mget_steps(True), mget_steps(False))
    res = fake_run(vanto, srv, f"BINARY\nMGET *.txt {dl}\nQUIT\n", "pasv",
                   {"Retries": 1, "RetryWait": 0, "TimeOut": 20})
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (dl / "a.txt").read_bytes() == b"aaa\n" and (dl / "b.txt").read_bytes() == b"bbb\n"
    assert res.log_text.count("*** Retry 1 of 1") == 1
