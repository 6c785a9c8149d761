"""Checks of the test harness and fixtures themselves; no vanto binary needed."""

import ftplib
import io
import re
import signal
import socket
import time

import pytest

from harness import VantoTimeout, derive_paths, run_vanto

PAYLOAD = bytes(range(256)) * 800  # 200 KiB, every byte value


# ---- real servers -------------------------------------------------------------

@pytest.mark.parametrize("passive", [True, False], ids=["pasv", "port"])
@pytest.mark.parametrize("server", ["pyftpd", "vsftpd"])
def test_real_server_round_trip(request, server, passive):
    srv = request.getfixturevalue(server)
    srv.put("sub/seed.txt", b"seed\r\n")
    with ftplib.FTP() as ftp:
        ftp.connect(srv.host, srv.port, timeout=10)
        assert ftp.getwelcome().startswith("220")
        ftp.login(srv.user, srv.password)
        ftp.set_pasv(passive)
        ftp.storbinary("STOR up.bin", io.BytesIO(PAYLOAD))
        assert (srv.root / "up.bin").read_bytes() == PAYLOAD
        got = io.BytesIO()
        ftp.retrbinary("RETR up.bin", got.write)
        assert got.getvalue() == PAYLOAD
        got = io.BytesIO()
        ftp.retrbinary("RETR sub/seed.txt", got.write)
        assert got.getvalue() == b"seed\r\n"
        ftp.storbinary("STOR sub/seed.txt", io.BytesIO(b"over"))  # overwrite
        ftp.delete("up.bin")
        ftp.mkd("made")
    assert (srv.root / "sub/seed.txt").read_bytes() == b"over"
    assert not (srv.root / "up.bin").exists() and (srv.root / "made").is_dir()


@pytest.mark.parametrize("server,sized", [("pyftpd", False), ("vsftpd", True)])
def test_real_server_150_reply_size(request, server, sized):
    srv = request.getfixturevalue(server)
    srv.put("f.txt", b"12345")
    with ftplib.FTP() as ftp:
        ftp.connect(srv.host, srv.port, timeout=10)
        ftp.login(srv.user, srv.password)
        ftp.voidcmd("TYPE I")
        conn, size = ftp.ntransfercmd("RETR f.txt")
        with conn, conn.makefile("rb") as data:
            assert data.read() == b"12345"
        ftp.voidresp()
    assert size == (5 if sized else None)


def test_pyftpd_anonymous_reads_only(pyftpd):
    pyftpd.put("pub.txt", b"public")
    with ftplib.FTP() as ftp:
        ftp.connect(pyftpd.host, pyftpd.port, timeout=10)
        ftp.login()  # anonymous
        got = io.BytesIO()
        ftp.retrbinary("RETR pub.txt", got.write)
        assert got.getvalue() == b"public"
        with pytest.raises(ftplib.error_perm):
            ftp.storbinary("STOR x.txt", io.BytesIO(b"x"))


# ---- fake server --------------------------------------------------------------

def test_fake_server_split_replies_and_passive_retr(fake_ftp):
    srv = fake_ftp([
        ("send", b"22"), ("sleep", 0.05), ("send", b"0 hel"), ("send", b"lo\r\n"),
        ("expect", b"USER anonymous\r\n"),
        ("send", b"331-first\r\n331 pass"), ("sleep", 0.05), ("send", b"word\r\n"),
        ("recv_line",),
        ("send", b"230 in\r\n"),
        ("expect", b"TYPE I\r\n"), ("send", b"200 ok\r\n"),
        ("expect", b"PASV\r\n"), ("pasv_listen",),
        ("expect", re.compile(rb"RETR [a-z]+\.txt\r\n")),
        ("send", b"150 here\r\n"), ("data_send", b"abc"), ("data_send", b"def"),
        ("data_close",), ("send", b"226 done\r\n"),
        ("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n"),
    ])
    with ftplib.FTP() as ftp:
        ftp.connect(srv.host, srv.port, timeout=5)
        assert ftp.getwelcome() == "220 hello"
        assert ftp.login("anonymous", "me@here").startswith("230")
        got = io.BytesIO()
        ftp.retrbinary("RETR file.txt", got.write)
        assert got.getvalue() == b"abcdef"
        ftp.quit()
    srv.check()
    assert srv.received == [b"USER anonymous\r\n", b"PASS me@here\r\n", b"TYPE I\r\n",
                            b"PASV\r\n", b"RETR file.txt\r\n", b"QUIT\r\n"]


def test_fake_server_active_stor_and_second_connection(fake_ftp):
    login = [("send", b"220 hi\r\n"), ("expect", b"USER u\r\n"), ("send", b"230 in\r\n")]
    srv = fake_ftp(
        login + [("expect", b"TYPE I\r\n"), ("send", b"200 ok\r\n"),
                 ("expect", re.compile(rb"PORT 127,0,0,1,\d+,\d+\r\n")),
                 ("send", b"200 port ok\r\n"),
                 ("expect", b"STOR up.bin\r\n"), ("port_connect",),
                 ("send", b"150 go\r\n"), ("data_recv_all",), ("send", b"226 stored\r\n"),
                 ("close",)],
        login + [("send", b"421 bye\r\n"), ("drain", 5)],
    )
    with ftplib.FTP() as ftp:
        ftp.connect(srv.host, srv.port, timeout=5)
        ftp.login("u", "unused")
        ftp.set_pasv(False)
        ftp.storbinary("STOR up.bin", io.BytesIO(PAYLOAD))
    ftp = ftplib.FTP()
    ftp.connect(srv.host, srv.port, timeout=5)
    ftp.login("u", "unused")
    with pytest.raises(ftplib.error_temp, match="421 bye"):
        ftp.voidcmd("NOOP")
    ftp.close()  # ends the drain at once
    srv.check()
    assert srv.data_received == [PAYLOAD]
    assert srv.received[-2:] == [b"USER u\r\n", b"NOOP\r\n"]


def test_fake_server_reports_faults(fake_ftp):
    mismatch = fake_ftp([("send", b"220 hi\r\n"), ("expect", b"USER a\r\n")])
    with ftplib.FTP() as ftp:
        ftp.connect(mismatch.host, mismatch.port, timeout=5)
        ftp.putcmd("USER b")
    with pytest.raises(AssertionError, match=r"expected b'USER a\\r\\n', got b'USER b\\r\\n'"):
        mismatch.check()

    hangup = fake_ftp([("send", b"220 hi\r\n"), ("recv_line",)])
    with socket.create_connection((hangup.host, hangup.port), timeout=5) as sock:
        assert sock.recv(100) == b"220 hi\r\n"  # read first, or the close is a reset
    with pytest.raises(AssertionError, match="client closed the connection"):
        hangup.check()

    nobody = fake_ftp([("send", b"220 hi\r\n")], timeout=0.2)
    with pytest.raises(AssertionError, match="timed out waiting for control connection"):
        nobody.check()


# ---- run_vanto with a stand-in program ---------------------------------------------

DUMMY = r"""#!/bin/sh
# Stand-in for vanto: reports its surroundings and writes the usual files.
s="$*"
[ -t 0 ] && echo "stdin-is-tty"
if (: </dev/tty) 2>/dev/null; then echo "has-tty"; else echo "no-tty"; fi
echo "cwd=$(pwd) X=${X:-unset} HOME=${HOME:-unset}"
echo "to stderr" >&2
printf 'log of %s\r\n' "$s" > "${s%.txt}.log"
printf 'an error\r\n' > "${s%.txt}.err"
printf 'row\r\n' > stat.csv
printf '[status]\r\n exitcode = Success \r\n' >> "${s%.txt}.ini"
case "$MODE" in
  hang)  sleep 30 & echo $! > "$(dirname "$s")/child.pid"; sleep 30 ;;
  trap)  trap 'kill $!; echo got-term; exit 3' TERM; sleep 30 & wait ;;
esac
exit 1
"""


@pytest.fixture
def dummy_bin(tmp_path_factory, monkeypatch):
    path = tmp_path_factory.mktemp("bin") / "vanto"
    path.write_text(DUMMY)
    path.chmod(0o755)
    monkeypatch.setenv("VANTO_BIN", str(path))
    return path


def test_run_vanto_writes_inputs_and_collects_outputs(tmp_path, dummy_bin):
    res = run_vanto(tmp_path, "CONN a:21\nQUIT\r\n", settings={"Debug": 1, "StatFile": "stat.csv"},
                    global_settings={"Silent": 1, "Drives": {"C": "/srv"}},
                    env={"X": "set", "HOME": None})
    script = tmp_path / "job.txt"
    assert script.read_bytes() == b"CONN a:21\r\nQUIT\r\n"
    assert (tmp_path / "vanto.ini").read_text() == "[Settings]\nSilent=1\n[Drives]\nC=/srv\n"
    assert res.returncode == 1
    assert res.stdout == f"no-tty\ncwd={tmp_path} X=set HOME=unset\n"
    assert res.stderr == "to stderr\n"
    assert res.log == f"log of {script}\r\n".encode()
    assert res.err == b"an error\r\n" and res.stat == b"row\r\n"
    assert res.ini_text.startswith("[Settings]\nDebug=1\nStatFile=stat.csv\n")
    assert res.exit_code == "Success"
    assert res.argv == [str(script)] and res.tmpdir == tmp_path and res.elapsed < 5
    assert "exit_code='Success'" in res.describe()

    raw = run_vanto(tmp_path, b"A\nB", script_name="raw.txt")
    assert (tmp_path / "raw.txt").read_bytes() == b"A\nB"
    assert raw.stat is None and raw.exit_code == "Success"


def test_run_vanto_no_files_and_missing_binary(tmp_path, dummy_bin, monkeypatch):
    (tmp_path / "sub").mkdir()
    res = run_vanto(tmp_path, None, args=["--help"], cwd=tmp_path / "sub")
    assert res.log is None and res.err is None and res.exit_code is None
    assert "cwd=" + str(tmp_path / "sub") in res.stdout
    monkeypatch.setenv("VANTO_BIN", str(tmp_path / "nope"))
    with pytest.raises(RuntimeError, match="vanto binary not found"):
        run_vanto(tmp_path, "QUIT\n")


@pytest.mark.parametrize("name,cwd,expect", [
    ("/jobs/daily.txt", "/w", dict(script="/jobs/daily.txt", ini="/jobs/daily.ini",
                                   log="/jobs/daily.log", err="/jobs/daily.err",
                                   **{"global": "/jobs/vanto.ini"})),
    ("nightlyjob.txt", "/w", dict(script="/w/nightlyjob.txt", ini="/w/nightlyjob.ini",
                                  log="/w/nightlyj.log", err="/w/nightlyj.err",
                                  **{"global": "/w/vanto.ini"})),
    ("my job.txt", "/w", dict(script="/w/myjob.txt", ini="/w/myjob.ini",
                              log="/w/my job.log", err="/w/my job.err",
                              **{"global": "/w/vanto.ini"})),
])
def test_derive_paths(name, cwd, expect):
    assert {k: str(v) for k, v in derive_paths(name, cwd).items()} == expect


def test_run_vanto_relative_name_and_log_setting(tmp_path, dummy_bin):
    # the stand-in writes <name minus .txt>.log relative to cwd: nightlyjob.log,
    # while the program's own rule would give nightlyj.log; LogFile points there
    res = run_vanto(tmp_path, "QUIT\n", script_name="nightlyjob.txt", args=["nightlyjob.txt"],
                    global_settings={"LogFile": "nightlyjob.log"})
    assert res.log == b"log of nightlyjob.txt\r\n"
    assert res.paths["err"] == tmp_path / "nightlyj.err" and res.err is None
    assert res.exit_code == "Success"


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def test_run_vanto_time_limit_kills_the_group(tmp_path, dummy_bin):
    start = time.monotonic()
    with pytest.raises(VantoTimeout, match="did not end within 1 s") as info:
        run_vanto(tmp_path, "QUIT\n", timeout=1, env={"MODE": "hang"})
    assert time.monotonic() - start < 4
    assert info.value.result.log is not None  # what it left is still reported
    child = int((tmp_path / "child.pid").read_text())
    deadline = time.monotonic() + 3
    while _alive(child) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not _alive(child)


def test_run_vanto_during_hook_signals(tmp_path, dummy_bin):
    def term_soon(proc):
        time.sleep(0.3)
        proc.send_signal(signal.SIGTERM)
    res = run_vanto(tmp_path, "QUIT\n", env={"MODE": "trap"}, during=term_soon, timeout=10)
    assert res.returncode == 3 and "got-term" in res.stdout and res.elapsed < 5
