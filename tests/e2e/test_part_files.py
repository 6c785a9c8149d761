"""Part files and "Resume" where others share the folder or the server's
file changed: a part file this job did not make is never written or
continued, a download goes on only from a part of the same remote file and
must come to its exact size, and an upload goes on only from what an
earlier attempt of the same upload left on the server."""

import os
import stat
import subprocess
import threading
import time

import pytest

from test_transfers import QUIT, fake_login, fake_run, mode_settings, payload, prepare, served

NOBODY = 65534
FULL = payload(10_000, seed=40)
TIME = b"20261201101500"


def size_time(size=b"213 10000\r\n", mdtm=b"213 " + TIME + b"\r\n", name=b"f.bin"):
    return [("expect", b"SIZE " + name + b"\r\n"), ("send", size),
            ("expect", b"MDTM " + name + b"\r\n"), ("send", mdtm)]


def sends(data, announce=True):
    head = b"150 Opening (%d bytes)\r\n" % len(FULL) if announce else b"150 go\r\n"
    return [("expect", b"RETR f.bin\r\n"), ("send", head), ("data_send", data), ("data_close",),
            ("send", b"226 done\r\n")]


def cut_first(checks=None):
    """The first attempt: half the file, then the server's 226 (too short)."""
    return (fake_login() + prepare("pasv") + (size_time() if checks is None else checks)
            + sends(FULL[:5_000]) + [("drain", 5)])


def retr(vanto, srv, target, settings=None):
    return fake_run(vanto, srv, f"BINARY\nRETR f.bin {target}\nQUIT\n", "pasv",
                    {"Resume": 1, "TimeOut": 10, "Debug": 1, **(settings or {})})


@pytest.fixture
def shared_dir(tmp_path):
    """A folder like /tmp: sticky and world-writable, owned by us."""
    d = tmp_path / "shared"
    d.mkdir()
    os.chmod(d, 0o1777)
    return d


def plant(path, kind):
    """Something another user (or a mistake) left at a part file's name."""
    if kind == "stranger-file":
        path.write_bytes(b"planted prefix ")
        os.chown(path, NOBODY, NOBODY)
        os.chmod(path, 0o666)
    elif kind == "group-writable":
        path.write_bytes(FULL[:5_000])
        os.chmod(path, 0o664)
    elif kind == "hard-link":
        path.write_bytes(FULL[:5_000])
        os.chmod(path, 0o600)
        os.link(path, path.parent / "other-name")
    elif kind == "stranger-link":
        victim = path.parent.parent / "victim.txt"
        victim.write_bytes(b"a file of ours\n")
        os.symlink(victim, path)
        os.lchown(path, NOBODY, NOBODY)
    elif kind == "fifo":
        os.mkfifo(path)
    return path.lstat()


# ---- a part file someone else made ----------------------------------------

PLANTED = ["stranger-file", "group-writable", "hard-link", "stranger-link", "fifo"]


@pytest.mark.parametrize("kind", PLANTED)
def test_planted_part_file_is_left_alone(fake_ftp, tmp_path, shared_dir, vanto, kind):
    target = shared_dir / "f.bin"
    part = shared_dir / ".f.bin.vanto-part"
    before = plant(part, kind)
    content = None if kind in ("stranger-link", "fifo") else part.read_bytes()
    srv = fake_ftp(fake_login() + prepare("pasv") + size_time() + sends(FULL) + QUIT)
    res = retr(vanto, srv, target)
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert target.read_bytes() == FULL
    st = target.stat()
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (os.geteuid(), 0o644)
    after = part.lstat()
    assert (after.st_ino, after.st_uid, after.st_mode) == (before.st_ino, before.st_uid,
                                                           before.st_mode)
    if content is not None:
        assert part.read_bytes() == content
    if kind == "stranger-link":
        assert (tmp_path / "victim.txt").read_bytes() == b"a file of ours\n"
    assert "is not this job's own part file; it is left alone" in res.log_text
    # Nothing of ours is left beside it.
    assert sorted(p.name for p in shared_dir.iterdir() if p.name.startswith(".f.bin")) == [part.name]


def test_part_file_is_private_while_it_grows(fake_ftp, tmp_path, vanto):
    target = tmp_path / "f.bin"
    part = tmp_path / ".f.bin.vanto-part"
    seen = []
    srv = fake_ftp(fake_login() + prepare("pasv") + [
        ("expect", b"RETR f.bin\r\n"), ("send", b"150 go\r\n"), ("data_send", FULL[:100]),
        ("sleep", 1.0), ("data_send", FULL[100:]), ("data_close",), ("send", b"226 done\r\n")]
        + QUIT)

    def look(proc):
        end = time.monotonic() + 10
        while time.monotonic() < end and not part.exists():
            time.sleep(0.01)
        seen.append(stat.S_IMODE(part.stat().st_mode) if part.exists() else None)

    t = threading.Thread(target=look, args=(None,))
    t.start()
    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {target}\nQUIT\n", "pasv", {"TimeOut": 10})
    t.join()
    served(srv, res)
    assert res.returncode == 0, res.describe()
    assert seen == [0o600]
    assert stat.S_IMODE(target.stat().st_mode) == 0o644


def test_existing_target_keeps_its_mode(pyftpd, tmp_path, vanto):
    pyftpd.put("f.bin", FULL)
    target = tmp_path / "f.bin"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    res = vanto(f"CONN {pyftpd.address}\nUSER {pyftpd.user}\nPASS {pyftpd.password}\nBINARY\n"
                f"RETR f.bin {target}\nQUIT\n", settings=mode_settings("pasv"))
    assert res.returncode == 0, res.describe()
    assert target.read_bytes() == FULL and stat.S_IMODE(target.stat().st_mode) == 0o640


@pytest.fixture
def immutable():
    done = []

    def make(path):
        r = subprocess.run(["chattr", "+i", str(path)], capture_output=True)
        if r.returncode != 0:
            pytest.skip(f"chattr +i not possible here: {r.stderr.decode().strip()}")
        done.append(path)

    yield make
    for p in done:
        subprocess.run(["chattr", "-i", str(p)], check=False)


def test_planted_part_file_and_no_room_for_another_fails_naming_it(fake_ftp, shared_dir, vanto,
                                                                   immutable):
    target = shared_dir / "f.bin"
    target.write_bytes(b"yesterday\n")
    part = shared_dir / ".f.bin.vanto-part"
    plant(part, "stranger-file")
    immutable(shared_dir)
    srv = fake_ftp(fake_login() + prepare("pasv") + [("drain", 5)])
    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {target}\nQUIT\n", "pasv", {"TimeOut": 10})
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert f"{part} is not this job's own part file, and no other part file can be made" in res.log_text
    assert target.read_bytes() == b"yesterday\n"
    assert part.read_bytes() == b"planted prefix "


# ---- resume only the same remote file ---------------------------------------

def rest_then(data, rest_reply=b"350 Restarting at 5000\r\n", announce=True):
    return [("expect", b"REST 5000\r\n"), ("send", rest_reply)] + sends(data, announce)


RESUME_CASES = {
    # name: (checks of the second attempt, what follows them, outcome, whole file fetched?)
    "same-file": (size_time(), rest_then(FULL[5_000:]), "Success", False),
    "size-changed": (size_time(size=b"213 12000\r\n"), sends(FULL), "Success", True),
    "time-changed": (size_time(mdtm=b"213 20261202000000\r\n"), sends(FULL), "Success", True),
    "gone-then-back": (size_time(size=b"550 No such file\r\n"), sends(FULL), "Success", True),
    "350-then-whole": (size_time(), rest_then(FULL), "Failure", None),
    "rest-beyond-end": (size_time(), [("expect", b"REST 5000\r\n"), ("send", b"350 ok\r\n"),
                                      ("expect", b"RETR f.bin\r\n"),
                                      ("send", b"554 Invalid REST parameter\r\n")], "Failure", None),
}


@pytest.mark.parametrize("case", RESUME_CASES)
def test_resume_only_the_same_remote_file(fake_ftp, tmp_path, vanto, case):
    checks, rest, outcome, whole = RESUME_CASES[case]
    target = tmp_path / "f.bin"
    part = tmp_path / ".f.bin.vanto-part"
    second = fake_login() + prepare("pasv") + checks + rest
    second += QUIT if outcome == "Success" else [("drain", 5)]
    srv = fake_ftp(cut_first(), second)
    res = retr(vanto, srv, target)
    assert res.returncode == 1 and part.read_bytes() == FULL[:5_000], res.describe()
    res = retr(vanto, srv, target)
    served(srv, res)
    assert res.exit_code == outcome, res.describe()
    if outcome == "Success":
        assert target.read_bytes() == FULL
        assert ("REST 5000" in res.log_text) == (not whole)
    else:
        # Never the wrong bytes under the target's name, and nothing left
        # that would make the next attempt go wrong the same way.
        assert not target.exists() and not part.exists(), res.describe()
    assert not (tmp_path / "job.ini.resume").exists() or outcome == "Failure"


def test_part_file_without_record_is_not_continued(fake_ftp, tmp_path, vanto):
    """A part file of ours that no attempt recorded (from an older version,
    or copied there) is fetched over from the start."""
    target = tmp_path / "f.bin"
    part = tmp_path / ".f.bin.vanto-part"
    part.write_bytes(b"x" * 5_000)
    os.chmod(part, 0o600)
    srv = fake_ftp(fake_login() + prepare("pasv") + size_time() + sends(FULL) + QUIT)
    res = retr(vanto, srv, target)
    served(srv, res)
    assert res.exit_code == "Success" and target.read_bytes() == FULL, res.describe()


def test_no_size_from_the_server_keeps_no_part_file(fake_ftp, tmp_path, vanto):
    no_size = size_time(size=b"502 SIZE not here\r\n")
    srv = fake_ftp(cut_first(no_size),
                   fake_login() + prepare("pasv") + no_size + sends(FULL) + QUIT)
    res = retr(vanto, srv, tmp_path / "f.bin")
    assert res.returncode == 1 and not (tmp_path / ".f.bin.vanto-part").exists(), res.describe()
    res = retr(vanto, srv, tmp_path / "f.bin")
    served(srv, res)
    assert res.exit_code == "Success" and (tmp_path / "f.bin").read_bytes() == FULL


def throttled_vsftpd(tmp_path_factory):
    from servers import VSFTPD_BIN, Vsftpd
    if not os.path.exists(VSFTPD_BIN):
        pytest.skip("vsftpd is not installed")
    return Vsftpd(tmp_path_factory.mktemp("vsftpd"), extra_conf=["local_max_rate=250000"])


@pytest.mark.parametrize("changed", [False, True], ids=["unchanged", "replaced-same-size"])
def test_resume_against_vsftpd_after_a_real_cut(tmp_path_factory, tmp_path, vanto, changed):
    data = payload(1_200_000, seed=41)
    with throttled_vsftpd(tmp_path_factory) as srv:
        path = srv.put("f.bin", data)
        target = tmp_path / "f.bin"
        script = (f"CONN {srv.address}\nUSER {srv.user}\nPASS {srv.password}\nBINARY\n"
                  f"RETR f.bin {target}\nQUIT\n")
        res = vanto(script, settings=mode_settings("pasv", Resume=1, MaxRunTime=2,
                                                   StartDelay=1))
        part = tmp_path / ".f.bin.vanto-part"
        assert res.returncode == 1 and 0 < part.stat().st_size < len(data), res.describe()
        if changed:
            data = payload(len(data), seed=42)
            srv.put("f.bin", data)
            os.utime(path, (time.time() + 60, time.time() + 60))
        res = vanto(script, settings=mode_settings("pasv", Resume=1, StartDelay=1, TimeOut=30, Debug=1),
                    timeout=60)
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        assert target.read_bytes() == data
        assert ("REST " in res.log_text) == (not changed)


# ---- resume an upload only onto what this program began ---------------------

WHOLE = payload(10_000, seed=43)


def store_cut():
    """The first attempt: the server takes 5 000 bytes, then fails it."""
    return fake_login() + prepare("pasv") + [
        ("expect", b"STOR f.bin\r\n"), ("send", b"150 go\r\n"), ("data_recv", 5_000),
        ("data_reset",), ("send", b"426 Connection lost\r\n"), ("drain", 5)]


def store_whole():
    return fake_login() + prepare("pasv") + [
        ("expect", b"STOR f.bin\r\n"), ("send", b"150 go\r\n"), ("data_recv_all",),
        ("data_close",), ("send", b"226 done\r\n")] + QUIT


def store_resumed():
    return fake_login() + prepare("pasv") + [
        ("expect", b"SIZE f.bin\r\n"), ("send", b"213 5000\r\n"),
        ("expect", b"REST 5000\r\n"), ("send", b"350 Restarting\r\n"),
        ("expect", b"STOR f.bin\r\n"), ("send", b"150 go\r\n"), ("data_recv_all",),
        ("data_close",), ("send", b"226 done\r\n"),
        ("expect", b"SIZE f.bin\r\n"), ("send", b"213 10000\r\n")] + QUIT


UPLOAD_CASES = {
    # name: (first attempt or None, change the local file between, second attempt, bytes sent)
    "someone-elses-file": (None, False, store_whole(), WHOLE),
    "own-cut-upload": (store_cut(), False, store_resumed(), WHOLE[5_000:]),
    "local-file-changed": (store_cut(), True, store_whole(), WHOLE),
}


@pytest.mark.parametrize("case", UPLOAD_CASES)
def test_resumed_upload_only_onto_its_own_beginning(fake_ftp, tmp_path, vanto, case):
    first, change, second, sent = UPLOAD_CASES[case]
    src = tmp_path / "src.bin"
    src.write_bytes(WHOLE)
    srv = fake_ftp(*([first] if first else []), second)
    script = f"BINARY\nSTOR f.bin {src}\nQUIT\n"
    if first:
        res = fake_run(vanto, srv, script, "pasv", {"Resume": 1, "TimeOut": 10})
        assert res.returncode == 1, res.describe()
    if change:
        os.utime(src, (time.time() + 60, time.time() + 60))
    res = fake_run(vanto, srv, script, "pasv", {"Resume": 1, "TimeOut": 10})
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert srv.data_received[-1] == sent
    assert not (tmp_path / "job.ini.resume").exists()
