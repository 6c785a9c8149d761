"""Data connections and transfers, end to end: PORT and PASV, RETR, STOR,
APPE, STOU and LIST against pyftpdlib, vsftpd and the scripted fake server,
the statistics file and the progress panel."""

import ftplib
import hashlib
import io
import os
import pty
import random
import re
import select
import subprocess
import time
from functools import lru_cache

import pytest

from harness import vanto_bin, write_ini

MODES = ["port", "pasv"]
PORT_RE = re.compile(rb"PORT 127,0,0,1,(\d{1,3}),(\d{1,3})\r\n")
STAT_HEADING = re.compile(
    rb"\r\nVANTO v1\.5\.0 [A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\r\n\r\n"
    rb"#     Filename          Bytes Transmitted       Bytes/sec       "
    rb"Elapsed Time\(HH:MM:SS\)\r\n")
STAT_ROW = re.compile(rb"(\d+) +(\S+) +(\d+) +(\d+) +(\d+):(\d\d):(\d\d)\r\n")


def sha(data):
    return hashlib.sha256(data).hexdigest()


@lru_cache(maxsize=None)
def payload(size, seed=1):
    """Reproducible bytes holding every byte value (CR, LF and NUL included)."""
    return random.Random(seed).randbytes(size)


TEXT = b"".join(b"line %d of a plain text file\n" % i for i in range(400))
# name -> (local content, type command, byte-identical?)
CONTENTS = {
    "empty": (b"", "BINARY", True),
    "text": (TEXT, "ASCII", False),
    "binary": (payload(1_000_003), "BINARY", True),
    "64MiB": (payload(64 << 20), "BINARY", True),
}


def same(got, want, exact):
    """Byte identity in image type; content modulo line ends in ASCII type."""
    if not exact:
        got, want = got.replace(b"\r\n", b"\n"), want.replace(b"\r\n", b"\n")
    return sha(got) == sha(want)


def login(srv):
    return f"CONN {srv.address}\nUSER {srv.user}\nPASS {srv.password}\n"


def mode_settings(mode, **more):
    return {"PASVMode": 1 if mode == "pasv" else 0, "TimeOut": 20, "Silent": 1, **more}


def stat_rows(stat):
    """The heading must open the file; returns the rows as tuples."""
    assert stat is not None, "no statistics file"
    head = STAT_HEADING.match(stat)
    assert head, stat
    body = stat[head.end():]
    rows = STAT_ROW.findall(body)
    assert b"".join(m.group(0) for m in STAT_ROW.finditer(body)) == body, body
    return [(int(n), name.decode(), int(b), int(r), int(h) * 3600 + int(m) * 60 + int(s))
            for n, name, b, r, h, m, s in rows]


def check_row(row, number, name, size):
    n, got_name, got_bytes, rate, elapsed = row
    assert (n, got_name, got_bytes) == (number, name, size), row
    assert rate == size // max(elapsed, 1), row


def ftp_session(srv):
    ftp = ftplib.FTP()
    ftp.connect(srv.host, srv.port, timeout=10)
    ftp.login(srv.user, srv.password)
    return ftp


# ---- real servers ----------------------------------------------------------------

# Image-type downloads into regular files move their bytes without copying
# them through the program (splice); VANTO_ZEROCOPY=0 keeps them on the plain
# receive/write path, which must give the same.
ROUND_TRIPS = [(c, "zerocopy") for c in CONTENTS] + [(c, "plain") for c in ("binary", "64MiB")]


@pytest.mark.parametrize("content,path", ROUND_TRIPS)
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("server", ["pyftpd", "vsftpd"])
def test_round_trip_real_server(request, tmp_path, vanto, server, mode, content, path):
    srv = request.getfixturevalue(server)
    env = {"VANTO_ZEROCOPY": "0"} if path == "plain" else None
    data, type_cmd, exact = CONTENTS[content]
    head = b"existing head\r\n"
    srv.put("dl.bin", data)
    srv.put("app.bin", head)
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    before = {p.name for p in srv.root.iterdir()}
    got, listing = tmp_path / "got.bin", tmp_path / "list.txt"
    got.write_bytes(b"an older, longer local file " * 100)   # must be replaced

    res = vanto(login(srv) + f"{type_cmd}\n"
                f"RETR dl.bin {got}\n"
                f"STOR up.bin {src}\n"
                f"APPE app.bin {src}\n"
                f"STOU {src}\n"
                f"LIST  {listing}\n"
                "QUIT\n",
                settings=mode_settings(mode, StatFile=str(tmp_path / "stat.txt")), timeout=60,
                env=env)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()

    assert same(got.read_bytes(), data, exact)
    assert same((srv.root / "up.bin").read_bytes(), data, exact)
    assert same((srv.root / "app.bin").read_bytes(), head + data, exact)
    new = {p.name for p in srv.root.iterdir()} - before - {"up.bin"}
    assert len(new) == 1, new
    assert same((srv.root / new.pop()).read_bytes(), data, exact)

    with ftp_session(srv) as ftp:
        ftp.voidcmd("TYPE A")
        ftp.set_pasv(True)
        raw = io.BytesIO()
        ftp.retrbinary("LIST", raw.write)
    text = listing.read_bytes()
    assert text == raw.getvalue()
    assert text.endswith(b"\r\n") and text.count(b"\n") == text.count(b"\r\n")
    for name in ("dl.bin", "up.bin", "app.bin"):
        assert f" {name}\r\n".encode() in text

    rows = stat_rows(res.stat)
    assert len(rows) == 4, rows       # RETR, STOR, APPE, STOU; no row for LIST
    check_row(rows[0], 1, "dl.bin", got.stat().st_size)
    for number, row in enumerate(rows[1:], 2):
        check_row(row, number, "src.bin", len(data))


@pytest.mark.parametrize("form", ["posix", "drive", "drive-colon"])
def test_local_path_forms(pyftpd, tmp_path, vanto, form):
    """Either form of local path; the remote name may hold a blank."""
    pyftpd.put("my file.bin", payload(70_000, seed=2))
    (tmp_path / "in").mkdir()
    local = {"posix": f" {tmp_path}/in/f.bin", "drive": " C:\\in\\f.bin",
             "drive-colon": ":C:\\in\\f.bin"}[form]
    res = vanto(login(pyftpd) + f"BINARY\nRETR my file.bin{local}\nSTOR back.bin{local}\nQUIT\n",
                settings=mode_settings("pasv"), global_settings={"Drives": {"C": str(tmp_path)}})
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (tmp_path / "in" / "f.bin").read_bytes() == payload(70_000, seed=2)
    assert (pyftpd.root / "back.bin").read_bytes() == payload(70_000, seed=2)


LOCAL_FAULTS = {
    # line, extra settings, the error text ({tmp}: the test's directory)
    "no-local-dir": ("RETR f.bin {tmp}/nodir/f.bin", {},
                     "_lcreat()=HFILE_ERROR with Filename={tmp}/nodir/f.bin\r\n"),
    "disk-full": ("RETR f.bin /dev/full", {}, "_lwrite() returned HFILE_ERROR in ExecRETR()"),
    "stor-missing": ("STOR up.bin {tmp}/missing.bin", {},
                     "_open()=HFILE_ERROR with Filename={tmp}/missing.bin\r\n"),
    "appe-missing": ("APPE up.bin {tmp}/missing.bin", {},
                     "_open()=HFILE_ERROR with Filename={tmp}/missing.bin\r\n"),
    # NoStoreFileError spares STOR and APPE only
    "stou-missing": ("STOU {tmp}/missing.bin", {"NoStoreFileError": 1},
                     "_open()=HFILE_ERROR with Filename={tmp}/missing.bin\r\n"),
}


@pytest.mark.parametrize("case", list(LOCAL_FAULTS))
@pytest.mark.parametrize("mode", MODES)
def test_local_file_faults(pyftpd, tmp_path, vanto, mode, case):
    line, extra, message = (t.format(tmp=tmp_path) if isinstance(t, str) else t
                            for t in LOCAL_FAULTS[case])
    pyftpd.put("f.bin", payload(200_000, seed=3))
    res = vanto(login(pyftpd) + f"BINARY\n{line}\nQUIT\n",
                settings=mode_settings(mode, **extra), timeout=30)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert res.err_text == message, res.describe()
    assert sorted(p.name for p in pyftpd.root.iterdir()) == ["f.bin"]


@pytest.mark.parametrize("mode", MODES)
def test_missing_store_file_skipped_with_setting(pyftpd, tmp_path, vanto, mode):
    pyftpd.put("f.bin", b"after the skip\r\n")
    got = tmp_path / "got.bin"
    res = vanto(login(pyftpd) + f"BINARY\nSTOR up.bin {tmp_path}/missing.bin\n"
                f"APPE up.bin {tmp_path}/missing.bin\nRETR f.bin {got}\nQUIT\n",
                settings=mode_settings(mode, NoStoreFileError=1,
                                       StatFile=str(tmp_path / "stat.txt")))
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert not (pyftpd.root / "up.bin").exists()
    assert got.read_bytes() == b"after the skip\r\n"
    rows = stat_rows(res.stat)          # the skipped stores write no row
    assert len(rows) == 1
    check_row(rows[0], 1, "f.bin", 16)


# ---- the fake server: what the program sends, and servers that misbehave ---------

def fake_login(type_line=b"TYPE I\r\n"):
    steps = [("send", b"220 fake ready\r\n"),
             ("expect", b"USER u\r\n"), ("send", b"331 password\r\n"),
             ("expect", b"PASS p\r\n"), ("send", b"230 in\r\n")]
    if type_line:
        steps += [("expect", type_line), ("send", b"200 type set\r\n")]
    return steps


FAKE_LOGIN_SCRIPT = "CONN {address}\nUSER u\nPASS p\n"
QUIT = [("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")]


def prepare(mode):
    """The data port: the server sees PORT (and agrees) or PASV (and listens)."""
    if mode == "pasv":
        return [("expect", b"PASV\r\n"), ("pasv_listen",)]
    return [("expect", PORT_RE), ("send", b"200 PORT command successful\r\n")]


def connect(mode):
    """After the transfer request: in active mode the server connects now."""
    return [("port_connect",)] if mode == "port" else []


def receive(final):
    """The server takes an upload: the client's close ends the data; the
    server's end must be closed before the next data connection."""
    return [("send", b"150 go\r\n"), ("data_recv_all",), ("data_close",), ("send", final)]


def served(srv, res):
    """The fake server ran its whole script; on a fault, show the run too."""
    try:
        srv.check()
    except AssertionError as e:
        raise AssertionError(f"{e}\n{res.describe()}") from None


def fake_run(vanto, srv, body, mode, settings=None, timeout=30):
    return vanto(FAKE_LOGIN_SCRIPT.format(address=srv.address) + body,
                 settings=mode_settings(mode, **(settings or {})), timeout=timeout)


@pytest.mark.parametrize("mode", MODES)
def test_request_lines(fake_ftp, tmp_path, vanto, mode):
    down = payload(150_000, seed=4)
    up = payload(90_001, seed=5)
    src = tmp_path / "up.bin"
    src.write_bytes(up)
    listing = b"-rw-r--r-- 1 ftp ftp 150000 Jan 01 00:00 f.bin\r\n"
    srv = fake_ftp(
        fake_login()
        + prepare(mode) + [("expect", b"RETR f.bin\r\n")] + connect(mode)
        + [("send", b"150 sending\r\n"), ("data_send", down), ("data_close",),
           ("send", b"226 done\r\n")]
        + prepare(mode) + [("expect", b"STOR up.bin\r\n")] + connect(mode)
        + receive(b"226 stored\r\n")
        + prepare(mode) + [("expect", b"APPE old.bin\r\n")] + connect(mode)
        + receive(b"226 appended\r\n")
        + prepare(mode) + [("expect", b"STOU\r\n")] + connect(mode)
        + receive(b"226 stored as up.bin.1\r\n")
        + prepare(mode) + [("expect", b"LIST \r\n")] + connect(mode)
        + [("send", b"150 here\r\n"), ("data_send", listing), ("data_close",),
           ("send", b"226 listed\r\n")]
        + QUIT)
    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {tmp_path}/f.bin\nSTOR up.bin {src}\n"
                   f"APPEND old.bin {src}\nSTOU {src}\nLIST  {tmp_path}/list.txt\nQUIT\n", mode)
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    prep = [r for r in srv.received if r.startswith((b"PORT", b"PASV"))]
    assert len(prep) == 5
    for line in prep:
        if mode == "pasv":
            assert line == b"PASV\r\n"
        else:
            p1, p2 = map(int, PORT_RE.fullmatch(line).groups())
            assert p1 <= 255 and p2 <= 255 and p1 * 256 + p2 > 0
    assert (tmp_path / "f.bin").read_bytes() == down
    assert srv.data_received == [up, up, up]
    assert (tmp_path / "list.txt").read_bytes() == listing


def test_explicit_pasv_and_port_lines(fake_ftp, tmp_path, vanto):
    """A PASV line makes the run passive; a later PORT line is then sent as PASV."""
    retr = [("send", b"150 sending\r\n"), ("data_send", b"abc"), ("data_close",),
            ("send", b"226 done\r\n")]
    srv = fake_ftp(fake_login()
                   + prepare("pasv") + [("expect", b"RETR a\r\n")] + retr
                   + prepare("pasv") + [("expect", b"RETR b\r\n")] + retr
                   + prepare("pasv") + [("expect", b"RETR c\r\n")] + retr + QUIT)
    res = fake_run(vanto, srv, f"BINARY\nPASV\nRETR a {tmp_path}/a\nRETR b {tmp_path}/b\n"
                   f"PORT 1,2,3,4,5,6\nRETR c {tmp_path}/c\nQUIT\n", "port")
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert [(tmp_path / n).read_bytes() for n in "abc"] == [b"abc"] * 3


BIG = payload(3 << 20, seed=6)     # well beyond the socket buffers: unread at the close
LIST_TEXT = b"".join(b"-rw-r--r-- 1 ftp ftp %7d Jan 01 00:00 file%05d.txt\r\n" % (i, i)
                     for i in range(6000))
ORDERS = {
    # the final reply before any data, between two parts, right after the
    # close (data still unread), and well after the close
    "reply-first": lambda d: [("send", b"226 done\r\n"), ("data_send", d), ("data_close",)],
    "reply-mid": lambda d: [("data_send", d[:len(d) // 2]), ("send", b"226 done\r\n"),
                            ("sleep", 0.2), ("data_send", d[len(d) // 2:]), ("data_close",)],
    "close-then-reply": lambda d: [("data_send", d), ("data_close",), ("send", b"226 done\r\n")],
    "close-pause-reply": lambda d: [("data_send", d), ("data_close",), ("sleep", 0.5),
                                    ("send", b"226 done\r\n")],
}


@pytest.mark.parametrize("order", list(ORDERS))
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("command", ["RETR", "LIST"])
def test_reply_and_close_in_any_order(fake_ftp, tmp_path, vanto, command, mode, order):
    data = BIG if command == "RETR" else LIST_TEXT
    request = b"RETR big.bin\r\n" if command == "RETR" else b"LIST *.txt\r\n"
    srv = fake_ftp(fake_login() + prepare(mode) + [("expect", request)] + connect(mode)
                   + [("send", b"150 here it comes\r\n")] + ORDERS[order](data) + QUIT)
    arg = "big.bin" if command == "RETR" else "*.txt"
    res = fake_run(vanto, srv, f"BINARY\n{command} {arg} {tmp_path}/out\nQUIT\n", mode,
                   {"StatFile": str(tmp_path / "stat.txt")})
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert sha((tmp_path / "out").read_bytes()) == sha(data)
    if command == "RETR":
        rows = stat_rows(res.stat)
        assert len(rows) == 1
        check_row(rows[0], 1, "big.bin", len(data))
    else:
        assert not res.stat


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("server", ["pyftpd", "vsftpd"])
def test_extended_passive_and_port(request, tmp_path, vanto, server, mode):
    # "EPSVMode" = 1: EPSV and EPRT take the place of PASV and PORT.
    srv = request.getfixturevalue(server)
    data = payload(300_001, seed=9)
    srv.put("dl.bin", data)
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    res = vanto(login(srv) + f"BINARY\nRETR dl.bin {tmp_path}/got.bin\nSTOR up.bin {src}\n"
                f"LIST  {tmp_path}/list.txt\nQUIT\n",
                settings=mode_settings(mode, EPSVMode=1, Debug=1), timeout=60)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (tmp_path / "got.bin").read_bytes() == data
    assert (srv.root / "up.bin").read_bytes() == data
    assert b" dl.bin\r\n" in (tmp_path / "list.txt").read_bytes()
    log = res.log_text
    if mode == "pasv":
        assert log.count("EPSV\r\n") == 3 and log.count("\n229 ") == 3, log
        assert "PASV" not in log and "\n227 " not in log, log
    else:
        assert len(re.findall(r"EPRT \|1\|127\.0\.0\.1\|\d+\|\r\n", log)) == 3, log
        assert "PORT 127" not in log, log


EPRT_RE = re.compile(rb"EPRT \|1\|127\.0\.0\.1\|(\d{1,5})\|\r\n")


@pytest.mark.parametrize("mode", MODES)
def test_extended_request_lines(fake_ftp, tmp_path, vanto, mode):
    prep = ([("expect", b"EPSV\r\n"), ("pasv_listen", b"229 Extended (|||{port}|)\r\n")]
            if mode == "pasv" else [("expect", EPRT_RE), ("send", b"200 EPRT ok\r\n")])
    srv = fake_ftp(fake_login() + prep + [("expect", b"RETR f.bin\r\n")] + connect(mode)
                   + [("send", b"150 go\r\n"), ("data_send", b"abc"), ("data_close",),
                      ("send", b"226 done\r\n")] + QUIT)
    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {tmp_path}/f.bin\nQUIT\n", mode,
                   {"EPSVMode": 1})
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (tmp_path / "f.bin").read_bytes() == b"abc"


@pytest.mark.parametrize("reply,problem", [
    (b"229 Extended Passive Mode\r\n", b"No passive port (|||port|) in the reply to EPSV"),
    (b"229 Extended (|||0|)\r\n", b"Passive port in the reply to EPSV is not 1 to 65535"),
])
def test_extended_passive_reply_without_a_port_fails(fake_ftp, tmp_path, vanto, reply, problem):
    srv = fake_ftp(fake_login() + [("expect", b"EPSV\r\n"), ("send", reply), ("drain", 5)])
    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {tmp_path}/f.bin\nQUIT\n", "pasv",
                   {"EPSVMode": 1})
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert problem in res.err


@pytest.mark.parametrize("path", ["zerocopy", "plain"])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("command", ["RETR", "LIST"])
def test_data_one_byte_at_a_time(fake_ftp, tmp_path, vanto, command, mode, path):
    # Every segment holds one byte: each read event finds a little, and the
    # close comes right behind the last byte.
    data = payload(3000, seed=8) if command == "RETR" else LIST_TEXT[:3000]
    request = b"RETR tiny.bin\r\n" if command == "RETR" else b"LIST *.txt\r\n"
    srv = fake_ftp(fake_login() + prepare(mode) + [("expect", request)] + connect(mode)
                   + [("send", b"150 here it comes\r\n"), ("data_trickle", data, 0.0002),
                      ("data_close",), ("send", b"226 done\r\n")] + QUIT)
    arg = "tiny.bin" if command == "RETR" else "*.txt"
    res = vanto(FAKE_LOGIN_SCRIPT.format(address=srv.address)
                + f"BINARY\n{command} {arg} {tmp_path}/out\nQUIT\n",
                settings=mode_settings(mode, StatFile=str(tmp_path / "stat.txt")), timeout=30,
                env={"VANTO_ZEROCOPY": "0"} if path == "plain" else None)
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (tmp_path / "out").read_bytes() == data
    if command == "RETR":
        check_row(stat_rows(res.stat)[0], 1, "tiny.bin", len(data))


@pytest.mark.parametrize("mode", MODES)
def test_empty_listing(fake_ftp, tmp_path, vanto, mode):
    out = tmp_path / "list.txt"
    out.write_bytes(b"old content")
    srv = fake_ftp(fake_login(None) + prepare(mode) + [("expect", b"LIST nothing*\r\n")]
                   + connect(mode) + [("send", b"150 here\r\n"), ("data_close",),
                                      ("send", b"226 done\r\n")] + QUIT)
    res = fake_run(vanto, srv, f"LIST nothing* {out}\nQUIT\n", mode)
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert out.read_bytes() == b""


HALF = payload(1 << 20, seed=8)[: 1 << 19]
RETR_F = ("RETR f.bin {tmp}/f.bin", b"RETR f.bin\r\n")
SERVER_FAULTS = {
    # (script line, request the server waits for; None: it refuses the data
    # port instead), server steps after the request, error text (None: a
    # connection reset)
    "port-refused": (("RETR f.bin {tmp}/f.bin", None),
                     [("send", b"502 Command not implemented.\r\n")],
                     "502 Command not implemented.\r\n"),
    "stor-553": (("STOR up.bin {tmp}/src.bin", b"STOR up.bin\r\n"),
                 [("send", b"553 Could not create file.\r\n")],
                 "553 Could not create file.\r\n"),
    "retr-550": (("RETR nope.bin {tmp}/nope.bin", b"RETR nope.bin\r\n"),
                 [("send", b"550 nope.bin: No such file or directory.\r\n")],
                 "550 nope.bin: No such file or directory.\r\n"),
    "retr-reset": (RETR_F, [("send", b"150 sending\r\n"), ("data_send", HALF), ("sleep", 0.3),
                            ("data_reset",)], None),
    "stor-reset": (("STOR up.bin {tmp}/src.bin", b"STOR up.bin\r\n"),
                   [("send", b"150 go\r\n"), ("sleep", 0.2), ("data_reset",), ("sleep", 0.3),
                    ("send", b"426 Connection closed; transfer aborted.\r\n")], None),
    "retr-426": (RETR_F, [("send", b"150 sending\r\n"), ("data_send", HALF), ("data_close",),
                          ("send", b"426 Connection closed; transfer aborted.\r\n")],
                 "426 Connection closed; transfer aborted.\r\n"),
    # an image-type size that the data does not reach, although the server
    # reports success
    "short": (RETR_F, [("send", b"150 Opening BINARY mode data connection for f.bin "
                                b"(100 bytes).\r\n"),
                       ("data_send", b"x" * 50), ("data_close",),
                       ("send", b"226 Transfer complete.\r\n")],
              "Transfer of f.bin incomplete: 50 of 100 bytes received\r\n"),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", list(SERVER_FAULTS))
def test_server_faults_fail_the_run(fake_ftp, tmp_path, vanto, case, mode):
    (line, request), after, message = SERVER_FAULTS[case]
    (tmp_path / "src.bin").write_bytes(payload(8 << 20, seed=7))
    if request is None:
        steps = [("expect", b"PASV\r\n" if mode == "pasv" else PORT_RE)] + after
    else:
        uses_data = any(step[0].startswith("data_") for step in after)
        steps = (prepare(mode) + [("expect", request)]
                 + (connect(mode) if uses_data else []) + after)
    srv = fake_ftp(fake_login() + steps + [("drain", 5)])  # then QUIT or nothing
    res = fake_run(vanto, srv, f"BINARY\n{line.format(tmp=tmp_path)}\nQUIT\n", mode,
                   {"StatFile": str(tmp_path / "stat.txt")})
    served(srv, res)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    if message is None:
        assert re.fullmatch(r"Winsock (E|e)rror 10054 \S.*(\r\n)?", res.err_text), res.describe()
    else:
        assert res.err_text == message, res.describe()
    assert not res.stat                     # a failed transfer writes no row


@pytest.mark.parametrize("use_reply_address", [0, 1])
def test_pasv_connects_to_the_control_peer(fake_ftp, tmp_path, vanto, use_reply_address):
    """The address in a 227 reply is not followed unless asked for: here it
    names 127.0.0.2, where nobody listens."""
    srv = fake_ftp(fake_login() + [
        ("expect", b"PASV\r\n"),
        ("pasv_listen", b"227 Entering Passive Mode (127,0,0,2,{p1},{p2}).\r\n"),
        ("expect", b"RETR f.bin\r\n"), ("send", b"150 sending\r\n"),
        ("data_send", b"from the peer"), ("data_close",), ("send", b"226 done\r\n")] + QUIT)
    res = fake_run(vanto, srv, f"BINARY\nRETR f.bin {tmp_path}/f.bin\nQUIT\n", "pasv",
                   {"PASVUseReplyAddress": use_reply_address})
    if use_reply_address:   # the server waits in vain for RETR
        assert res.exit_code == "Failure", res.describe()
        assert re.fullmatch(r"Winsock (E|e)rror 10061 \S.*(\r\n)?", res.err_text), res.describe()
    else:
        served(srv, res)
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        assert (tmp_path / "f.bin").read_bytes() == b"from the peer"


# ---- the progress panel ------------------------------------------------------------

def run_on_pty(tmp_path, script, settings, timeout=20):
    """Run the program with stderr on a pseudo-terminal; returns (status, output)."""
    script_path = tmp_path / "job.txt"
    script_path.write_bytes(script.replace("\n", "\r\n").encode())
    write_ini(tmp_path / "job.ini", settings)
    master, slave = pty.openpty()
    proc = subprocess.Popen([str(vanto_bin()), str(script_path)], cwd=tmp_path,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=slave, start_new_session=True)
    os.close(slave)
    out, deadline = b"", time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:     # EIO: the program has closed the terminal
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                break
        status = proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        return status, out.decode("utf-8", "replace")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.wait()
        os.close(master)


@pytest.mark.parametrize("reply,percent", [
    (b"150 Opening BINARY mode data connection for f.bin (1048576 bytes).\r\n", True),  # vsftpd
    (b"150 File status okay. About to open data connection.\r\n", False),               # pyftpdlib
])
def test_percentage_needs_announced_size(fake_ftp, tmp_path, reply, percent):
    data = payload(1 << 20, seed=9)
    srv = fake_ftp(fake_login() + prepare("pasv") + [("expect", b"RETR f.bin\r\n"),
                   ("send", reply), ("data_send", data[:400_000]), ("sleep", 0.6),
                   ("data_send", data[400_000:]), ("data_close",), ("send", b"226 done\r\n")]
                   + QUIT)
    status, out = run_on_pty(tmp_path, FAKE_LOGIN_SCRIPT.format(address=srv.address)
                             + f"BINARY\nRETR f.bin {tmp_path}/f.bin\nQUIT\n",
                             mode_settings("pasv"))
    srv.check()
    assert status == 0, out
    assert (tmp_path / "f.bin").read_bytes() == data
    assert "Bytes Received" in out
    shown = re.findall(r"\b(\d+)%", out)
    if percent:
        assert "38" in shown, out           # 400000 of 1048576 bytes
        assert "100" not in shown and "\u2022" in out
    else:
        assert shown == [] and "\u2022" not in out, out


# ---- the data path's system calls ---------------------------------------------------

STRACE = "/usr/bin/strace"


def syscall_counts(summary):
    """strace -c output: {name: calls}."""
    counts = {}
    for line in summary.splitlines():
        parts = line.split()
        if len(parts) >= 5 and parts[0][0].isdigit() and not parts[-1].startswith("total"):
            counts[parts[-1]] = int(parts[3])
    return counts


@pytest.mark.skipif(not os.access(STRACE, os.X_OK), reason="strace is not installed")
@pytest.mark.parametrize("mode", MODES)
def test_zero_copy_system_calls(vsftpd, tmp_path, mode):
    # A 64 MiB STOR goes out in blocks of 256 KiB (a few hundred sends, not
    # thousands); a 64 MiB RETR comes in by splice, and the socket's
    # readiness is not re-armed block by block (a handful of epoll_ctl
    # calls, not thousands).
    data = payload(64 << 20)
    vsftpd.put("dl.bin", data)
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    calls = {}
    for name, line in (("stor", f"STOR up.bin {src}"), ("retr", f"RETR dl.bin {tmp_path}/got.bin")):
        script = tmp_path / f"{name}.txt"
        script.write_bytes((login(vsftpd) + f"BINARY\n{line}\nQUIT\n").replace("\n", "\r\n").encode())
        write_ini(tmp_path / f"{name}.ini", mode_settings(mode, StartDelay=0))
        summary = tmp_path / f"{name}.strace"
        proc = subprocess.run([STRACE, "-f", "-c", "-o", str(summary), str(vanto_bin()), str(script)],
                              cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        if b"ptrace" in proc.stderr and proc.returncode != 0:
            pytest.skip("tracing is not permitted here")
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")
        calls[name] = syscall_counts(summary.read_text())
    assert (vsftpd.root / "up.bin").read_bytes() == data
    assert (tmp_path / "got.bin").read_bytes() == data
    stor, retr = calls["stor"], calls["retr"]
    assert stor.get("read", 0) < 512, stor           # 64 KiB blocks would be 1024 reads
    assert 256 <= stor.get("sendto", 0) <= 2 * 256 + 20, stor
    assert retr.get("splice", 0) > 0, retr
    assert retr.get("recvfrom", 0) < 20, retr
    assert retr.get("epoll_ctl", 0) <= 64, retr


@pytest.fixture
def small_disk(tmp_path):
    """A 1 MiB tmpfs: a local file system that fills up."""
    mnt = tmp_path / "small"
    mnt.mkdir()
    if os.geteuid() != 0 or subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mnt)],
            capture_output=True).returncode != 0:
        pytest.skip("cannot mount a small tmpfs here")
    yield mnt
    subprocess.run(["umount", "-l", str(mnt)], capture_output=True)


@pytest.mark.parametrize("path", ["zerocopy", "plain"])
def test_full_local_disk_fails_the_retrieve(fake_ftp, tmp_path, vanto, small_disk, path):
    srv = fake_ftp(fake_login() + prepare("pasv") + [("expect", b"RETR big.bin\r\n")]
                   + [("send", b"150 here it comes\r\n"), ("data_send", BIG), ("data_close",),
                      ("send", b"226 done\r\n")] + QUIT)
    res = vanto(FAKE_LOGIN_SCRIPT.format(address=srv.address)
                + f"BINARY\nRETR big.bin {small_disk}/out\nQUIT\n",
                settings=mode_settings("pasv"), timeout=30,
                env={"VANTO_ZEROCOPY": "0"} if path == "plain" else None)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert b"_lwrite() returned HFILE_ERROR in ExecRETR()" in res.err
