"""Parallel connections ("Parallel"=N): a multi-file command's files spread
over N connections to one server, each opened and logged in as the first
one was; their log lines carry "[k] ", the statistics file has one row per
file, and every file's guarantees hold on every connection.

pyftpdlib stalls now and then when several sessions use active mode at
once (lftp's mirror -P 4 meets the same stall), so active mode is tried
against vsftpd."""

import os
import re
import signal
import time
from collections import Counter

import pytest
from pyftpdlib.handlers import FTPHandler

from servers import VSFTPD_BIN, PyFtpd, Vsftpd

STAT_ROW = re.compile(rb"^ *(\d+) +(\S+) +(\d+) +\d+ +\d+:\d\d:\d\d\r$", re.M)


def login(srv):
    return f"CONN {srv.address}\nUSER {srv.user}\nPASS {srv.password}\n"


def settings(tmp_path, mode="pasv", **more):
    return {"PASVMode": 1 if mode == "pasv" else 0, "TimeOut": 20, "Silent": 1, "Debug": 1,
            "StatFile": str(tmp_path / "stat.txt"), **more}


def connections(log_text):
    """The numbers of the connections that logged a server reply."""
    return {1 if m.group(1) is None else int(m.group(1))
            for m in re.finditer(r"^(?:\[(\d+)\] )?\d{3}[ -]", log_text, re.M)}


def files(n, size=3000):
    return {f"f{i:03d}.dat": bytes((i * 7 + j) % 256 for j in range(size + i)) for i in range(n)}


def serve(srv, n):
    """n files in /pub of the server; their names and bytes."""
    want = files(n)
    for name, data in want.items():
        srv.put(f"pub/{name}", data)
    return want


def assert_all_in(folder, want):
    assert sorted(p.name for p in folder.iterdir()) == sorted(want)
    for name, data in want.items():
        assert (folder / name).read_bytes() == data, name


def stat_rows(res):
    return STAT_ROW.findall(res.stat or b"")


@pytest.mark.parametrize("server,mode", [("pyftpd", "pasv"), ("vsftpd", "pasv"),
                                         ("vsftpd", "port")])
def test_multi_file_commands_spread_over_connections(request, tmp_path, vanto, server, mode):
    srv = request.getfixturevalue(server)
    want = serve(srv, 150)
    for name in want:
        srv.put(f"del/{name}.bak", b"x")
    srv.put("up/placeholder", b"")
    srv.put("pub/keep.txt", b"not matched")
    dl, dl2, src = tmp_path / "dl", tmp_path / "dl2", tmp_path / "src"
    for d in (dl, dl2, src):
        d.mkdir()
    for name, data in want.items():
        (src / name).write_bytes(data[::-1])
    (dl2 / "f001.dat").write_bytes(b"kept")
    res = vanto(login(srv) + "BINARY\nCHWD /pub\n"
                f"MGET *.dat {dl}\n"
                f"MGTC /pub/*.dat {dl2}\n"
                f"MPUT /up/ {src}/*.dat\n"
                "DELR /del/*.bak\n"
                "QUIT\n", timeout=120,
                # The part files, the resume records and the stores' temporary names
                # work on every connection.
                settings=settings(tmp_path, mode, Parallel=4, DeleteOverRide=1, Resume=1,
                                  StoreTempName=1))
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert_all_in(dl, want)
    assert_all_in(dl2, {**want, "f001.dat": b"kept"})
    assert_all_in(srv.root / "up", {name: data[::-1] for name, data in want.items()}
                  | {"placeholder": b""})
    assert list((srv.root / "del").iterdir()) == []
    assert (srv.root / "pub" / "keep.txt").exists()
    assert not (tmp_path / "job.ini.resume").exists()
    assert connections(res.log_text) == {1, 2, 3, 4}
    assert re.search(r"^\[\d\] \*\*\* RNTO /up/f\d{3}\.dat\r$", res.log_text, re.M)
    # One row per file, numbered in order across the connections.
    rows = stat_rows(res)
    assert [int(r[0]) for r in rows] == list(range(1, len(rows) + 1))
    expected = Counter({name: 3 for name in want})
    expected["f001.dat"] -= 1                       # MGTC kept the one already here
    assert Counter(r[1].decode() for r in rows) == expected
    # Each connection was opened as the first one was: the same login and folder.
    for k in (2, 3, 4):
        assert f"[{k}] *** CWD /pub\r\n" in res.log_text


@pytest.mark.parametrize("mode", ["port", "pasv"])
def test_ftps_connections_each_do_their_own_tls(vsftpd_tls, pki, tmp_path, vanto, mode):
    srv = vsftpd_tls()
    want = serve(srv, 40)
    srv.put("up/placeholder", b"")
    dl = tmp_path / "dl"
    dl.mkdir()
    res = vanto(login(srv) + f"BINARY\nMGET /pub/*.dat {dl}\nMPUT /up/ {dl}/*.dat\nQUIT\n",
                settings=settings(tmp_path, mode, Parallel=4, FTPS=1,
                                  FTPSCAFile=str(pki.ca_cert)), timeout=90)
    assert res.exit_code == "Success", res.describe()
    assert_all_in(dl, want)
    assert_all_in(srv.root / "up", want | {"placeholder": b""})
    assert connections(res.log_text) == {1, 2, 3, 4}
    for k in (2, 3, 4):
        assert re.search(rf"^\[{k}\] 234 ", res.log_text, re.M)


def test_each_connection_deletes_what_it_fetched(pyftpd, tmp_path, vanto):
    want = serve(pyftpd, 40)
    dl = tmp_path / "dl"
    dl.mkdir()
    res = vanto(login(pyftpd) + f"BINARY\nMGET /pub/*.dat {dl}\nQUIT\n",
                settings=settings(tmp_path, Parallel=3, DeleteAfterGet=1))
    assert res.exit_code == "Success", res.describe()
    assert_all_in(dl, want)
    assert list((pyftpd.root / "pub").iterdir()) == []
    # Each delete follows its own connection's fetch of the same file.
    for k, name in re.findall(r"^(\[\d\] )?\*\*\* DELE /pub/(f\d{3}\.dat)\r$", res.log_text, re.M):
        fetched = re.findall(rf"^{re.escape(k)}\*\*\* RETR /pub/{name}\r$", res.log_text, re.M)
        assert fetched, (k, name)
    assert len(set(re.findall(r"^(\[\d\] )?\*\*\* DELE ", res.log_text, re.M))) > 1


def test_parallel_one_is_one_connection(pyftpd, tmp_path, vanto):
    want = serve(pyftpd, 12)
    res = vanto(login(pyftpd) + f"BINARY\nMGET /pub/*.dat {tmp_path}\nQUIT\n",
                settings=settings(tmp_path, Parallel=1))
    assert res.exit_code == "Success", res.describe()
    assert connections(res.log_text) == {1}
    assert "[" not in res.log_text


def test_a_server_that_refuses_extra_connections_lowers_n(tmp_path, vanto):
    server = PyFtpd(tmp_path / "root")
    with server as srv:
        server._server.max_cons_per_ip = 2      # a third session is told 421
        want = serve(srv, 40)
        dl = tmp_path / "dl"
        dl.mkdir()
        res = vanto(login(srv) + f"BINARY\nMGET /pub/*.dat {dl}\nQUIT\n",
                    settings=settings(tmp_path, Parallel=4))
    assert res.exit_code == "Success", res.describe()
    assert_all_in(dl, want)
    lowered = re.findall(r"^\[(\d)\] \*\*\* This connection could not be set up \((.*)\); "
                         r"the run goes on with (\d) connections?\r$", res.log_text, re.M)
    assert sorted(n for _, _, n in lowered) == ["2", "3"]
    assert all("421" in why for _, why, _ in lowered)
    assert connections(res.log_text) >= {1, 2}


class DropsOneSession(FTPHandler):
    """The second session to log in loses its control connection at its
    first RETR after another session has sent a file; every other session
    works."""
    sessions = []
    sent_by_others = 0

    def on_login(self, username):
        DropsOneSession.sessions.append(self)

    def on_file_sent(self, file):
        if len(self.sessions) < 2 or self is not self.sessions[1]:
            DropsOneSession.sent_by_others += 1

    def ftp_RETR(self, file):
        if (len(self.sessions) > 1 and self is self.sessions[1] and self.sent_by_others
                and not getattr(self, "gone", False)):
            self.gone = True
            self.close()
            return
        return super().ftp_RETR(file)


@pytest.mark.parametrize("retries", [0, 2])
def test_a_connection_lost_in_the_middle(tmp_path, vanto, retries):
    DropsOneSession.sessions = []
    DropsOneSession.sent_by_others = 0
    with PyFtpd(tmp_path / "root", handler_class=DropsOneSession) as srv:
        want = serve(srv, 30)
        dl = tmp_path / "dl"
        dl.mkdir()
        res = vanto(login(srv) + f"BINARY\nMGET /pub/*.dat {dl}\nQUIT\n",
                    settings=settings(tmp_path, Parallel=3, Retries=retries, RetryWait=0))
    # No file is left half under its name, whatever the outcome.
    for p in dl.iterdir():
        assert p.read_bytes() == want[p.name], p.name
    if retries:
        assert res.exit_code == "Success", res.describe()
        assert_all_in(dl, want)
        assert re.search(r"^\[[23]\] \*\*\* Retry 1 of 2 in 0 s: the control connection was lost\r$",
                         res.log_text, re.M), res.log_text
    else:
        assert res.exit_code == "Failure", res.describe()
        assert "Error receiving data in FillControlBuffer()" in res.err_text
        assert re.search(r"^\[[23]\] \*\*\* RETR /pub/f\d{3}\.dat \S+: Error receiving data in "
                         r"FillControlBuffer\(\); the run ends Failure", res.log_text, re.M)
        # The others finished what they had begun, then took no more.
        assert 1 <= len(list(dl.iterdir())) < len(want)


def test_cancel_stops_every_connection(tmp_path, vanto):
    if not os.path.exists(VSFTPD_BIN):
        pytest.skip(f"{VSFTPD_BIN} is not installed")
    big = bytes(range(256)) * 4096 * 2          # 2 MiB each, at 256 KiB/s a session
    dl = tmp_path / "dl"
    dl.mkdir()
    (tmp_path / "vs").mkdir()

    def during(proc):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and len(list(dl.iterdir())) < 3:
            time.sleep(0.02)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)

    with Vsftpd(tmp_path / "vs", extra_conf=["local_max_rate=262144"]) as vsftpd:
        for k in range(6):
            vsftpd.put(f"pub/big{k}.bin", big)
        res = vanto(login(vsftpd) + f"BINARY\nMGET /pub/*.bin {dl}\nQUIT\n",
                    settings=settings(tmp_path, Parallel=3), timeout=60, during=during)
    assert res.exit_code == "Failure", res.describe()
    assert "User Cancelled" in res.err_text
    assert connections(res.log_text) == {1, 2, 3}
    # Every connection stopped: no part file is left, and nothing half under a target name.
    assert list(dl.iterdir()) == []
