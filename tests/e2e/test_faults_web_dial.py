"""Faults met by WGET, DIAL and the TLS data connection, end to end.

WGET against raw servers that misbehave (RawHttp below: silence, a stalled
or cut body, redirect loops, a 2 GiB page made on the fly, garbage for a
status line) and against a page whose references try to leave the target
directory; DIAL against nmcli stand-ins that hang, fail with garbage or
print control characters; FTPS against a small scripted server (FtpsFake)
whose data connection stops in the handshake, sends garbage instead of TLS,
or whose control connection drops in the middle of a transfer.

Every case checks that the run ends within a bound with the right outcome,
that job.err names what failed (control characters escaped), and that no
temporary script, part file, run marker or partial target is left."""

import re
import select
import socket
import ssl
import struct
import threading
import time
from pathlib import Path

import pytest

import fake_nmcli
from harness import run_vanto
from http_server import HttpServer
from test_web import CLEAN_ENV, sanitized, watch_peak_memory

MIB = 1024 * 1024
GIB = 1024 * MIB
# Bytes a log, error log or message may hold: TAB, LF and CR, and no other
# control character (those are shown as "\xNN").
RAW_CONTROL = re.compile(rb"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f]")


def leftovers(*folders):
    """Temporary scripts, part files (of FTP and web fetches), run markers and
    passwd-files of a dial, anywhere under the folders."""
    found = []
    for folder in folders:
        for p in Path(folder).rglob("*"):
            n = p.name
            if (n.endswith((".lock", ".tm2", ".part")) or "vanto-part" in n
                    or n.startswith("vanto-dial-")):
                found.append(str(p))
    return sorted(found)


def no_raw_control(res):
    for name, text in (("log", res.log or b""), ("err", res.err or b""),
                       ("stderr", res.stderr.encode("utf-8", "replace"))):
        assert not RAW_CONTROL.search(text), f"a raw control character in the {name}\n{res.describe()}"


# ---- WGET ------------------------------------------------------------------------

class RawHttp:
    """A TCP server on 127.0.0.1 for what a real web server will not do.
    Each connection's request head is read, its path kept in ``requests``,
    and ``serve(server, conn, path)`` does the rest; the connection is closed
    after it. ``sent`` counts what the serve functions report via ``send``."""

    def __init__(self, serve):
        self.serve = serve
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.requests = []
        self.sent = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._accept, daemon=True)]
        self.threads[0].start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def send(self, conn, data):
        conn.sendall(data)
        with self.lock:
            self.sent += len(data)

    def wait(self, seconds=60):
        self.stop.wait(seconds)

    def _accept(self):
        while not self.stop.is_set():
            if not select.select([self.listener], [], [], 0.05)[0]:
                continue
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            t = threading.Thread(target=self._handle, args=(conn,), daemon=True)
            self.threads.append(t)
            t.start()

    def _handle(self, conn):
        try:
            conn.settimeout(10)
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
            path = head.split(b" ", 2)[1].decode("latin-1")
            with self.lock:
                self.requests.append(path)
            self.serve(self, conn, path)
        except OSError:
            pass  # the client hung up: what several cases want
        finally:
            conn.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.listener.close()
        for t in self.threads:
            t.join(5)


def head(status="200 OK", length=None, more=b""):
    h = b"HTTP/1.1 " + status.encode() + b"\r\nConnection: close\r\n" + more
    if length is not None:
        h += b"Content-Length: %d\r\n" % length
    return h + b"\r\n"


def silent(srv, conn, path):
    srv.wait()


def stalls_mid_body(srv, conn, path):
    srv.send(conn, head(length=1000) + b"x" * 10)
    srv.wait()


def redirect_loop(srv, conn, path):
    srv.send(conn, head("302 Found", 0, b"Location: " + path.encode() + b"\r\n"))


def redirect_chain(srv, conn, path):
    # /chain/<n>/f.bin redirects to /chain/<n-1>/f.bin; /chain/0/f.bin is the file.
    n = int(path.split("/")[2])
    if n == 0:
        srv.send(conn, head(length=5) + b"fetch")
    else:
        srv.send(conn, head("302 Found", 0, f"Location: /chain/{n - 1}/f.bin\r\n".encode()))


def cut_body(announced, sent):
    def serve(srv, conn, path):
        srv.send(conn, head(length=announced) + b"y" * sent)
    return serve


def garbage_status(srv, conn, path):
    srv.send(conn, b"\x1b[2J\x07GARBAGE \x00 reply\r\n\r\nbody")


def endless_header_line(srv, conn, path):
    # A status line and then header bytes that never end a line.
    srv.send(conn, b"HTTP/1.1 200 OK\r\nX-Pad: ")
    block = b"z" * 65536
    for _ in range(64):
        srv.send(conn, block)
    srv.wait()


def no_line_end_then_close(srv, conn, path):
    srv.send(conn, b"HTTP/1.1 200 OK")


def page_then(serve_file):
    """The page refers to f.bin, which ``serve_file`` serves."""
    def serve(srv, conn, path):
        if path.endswith("/p.html"):
            body = b'<img src="f.bin">'
            srv.send(conn, head(length=len(body)) + body)
        else:
            serve_file(srv, conn, path)
    return serve


# name -> (serve, address path, sub, TimeOut, outcome, words in job.err, most seconds)
# "sub": the address is a page read for references ("-SUB:*.bin"); an
# existing f.bin in the target directory must then stay as it was.
WGET_FAULTS = {
    "accepts-never-answers": (silent, "/f.bin", False, 5, "Failure", ["VANTO Internal Timeout"], 13),
    "page-never-answers": (silent, "/p.html", True, 5, "Failure", ["VANTO Internal Timeout"], 13),
    "page-stalls-mid-body": (stalls_mid_body, "/p.html", True, 5, "Failure",
                             ["VANTO Internal Timeout"], 13),
    "referenced-file-stalls": (page_then(stalls_mid_body), "/p.html", True, 5, "Failure",
                               ["VANTO Internal Timeout"], 13),
    "redirect-loop": (redirect_loop, "/loop/f.bin", False, 10, "Failure",
                      ["Unable to fetch", "Maximum (10) redirects followed"], 8),
    "redirect-chain-of-30": (redirect_chain, "/chain/30/f.bin", False, 10, "Failure",
                             ["Unable to fetch", "Maximum (10) redirects followed"], 8),
    "redirect-chain-of-10": (redirect_chain, "/chain/10/f.bin", False, 10, "Success", [], 8),
    "closed-mid-body": (cut_body(100_000, 1000), "/f.bin", False, 10, "Failure",
                        ["Unable to fetch", "99000 bytes remaining"], 8),
    "closed-mid-body-of-3-GiB": (cut_body(3 * GIB, MIB), "/f.bin", False, 10, "Failure",
                                 ["Unable to fetch", f"{3 * GIB - MIB} bytes remaining"], 8),
    "page-closed-mid-body": (cut_body(100_000, 1000), "/p.html", True, 10, "Failure",
                             ["Unable to fetch", "99000 bytes remaining"], 8),
    # A referenced file that fails is skipped, as one the server does not have.
    "referenced-file-closed-mid-body": (page_then(cut_body(100_000, 1000)), "/p.html", True, 10,
                                        "Success", [], 8),
    "garbage-status-line": (garbage_status, "/f.bin", False, 10, "Failure",
                            ["Unable to fetch", "Received HTTP/0.9 when not allowed"], 8),
    "header-without-line-end": (endless_header_line, "/f.bin", False, 10, "Failure",
                                ["Unable to fetch", "a line of its head is too long"], 8),
    "status-line-without-end": (no_line_end_then_close, "/f.bin", False, 10, "Failure",
                                ["Unable to fetch", "Empty reply from server"], 8),
}


def wget_run(tmp_path, script, settings=None, **kw):
    return run_vanto(tmp_path, script, settings={"Debug": 1, "Silent": 0, **(settings or {})},
                     env=CLEAN_ENV, timeout=kw.pop("timeout", 40), **kw)


@pytest.mark.parametrize("case", WGET_FAULTS.values(), ids=WGET_FAULTS.keys())
def test_wget_against_a_misbehaving_server(tmp_path, case):
    serve, path, sub, timeout, outcome, words, most = case
    out = tmp_path / "out"
    out.mkdir()
    (out / "f.bin").write_bytes(b"old")
    with RawHttp(serve) as srv:
        target = f"{out} -SUB:*.bin" if sub else f"{out}/f.bin"
        res = wget_run(tmp_path, f"WGET {srv.url(path)} {target}\n", settings={"TimeOut": timeout})
    assert res.elapsed < most, res.describe()
    if outcome == "Success":
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    else:
        assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    for w in words:
        assert w in res.err_text, res.describe()
    if path.startswith("/chain/") and outcome == "Success":
        assert (out / "f.bin").read_bytes() == b"fetch"
    else:
        # Nothing under the target name but what was there before.
        assert (out / "f.bin").read_bytes() == b"old", res.describe()
    assert sorted(p.name for p in out.iterdir()) == ["f.bin"]
    if sub and outcome == "Success":
        assert f"WGET skipped {srv.url('/f.bin')}: " in res.log_text, res.describe()
    assert leftovers(tmp_path) == []
    no_raw_control(res)


def huge_page(chunked):
    """A 2 GiB page made on the fly: one reference to a.bin, then references
    that fit no pattern. If the client hangs up, it ends."""
    filler = b'<a href="x.html">x</a>\n' * 40000

    def serve(srv, conn, path):
        if path == "/a.bin":
            srv.send(conn, head(length=1) + b"A")
            return
        first = b'<img src="a.bin">\n'
        if chunked:
            srv.send(conn, head(more=b"Transfer-Encoding: chunked\r\n"))
            frame = lambda b: b"%x\r\n" % len(b) + b + b"\r\n"  # noqa: E731
        else:
            srv.send(conn, head(length=2 * GIB))
            frame = lambda b: b  # noqa: E731
        srv.send(conn, frame(first))
        left = 2 * GIB - len(first)
        while left > 0 and not srv.stop.is_set():
            block = filler[:left]
            srv.send(conn, frame(block))
            left -= len(block)
        if chunked:
            srv.send(conn, b"0\r\n\r\n")
    return serve


# how the 2 GiB comes (chunked?), and whether it is a page read for references
HUGE = {"page": (False, True), "chunked-page": (True, True), "single-file": (False, False)}


@pytest.mark.parametrize("case", HUGE.values(), ids=HUGE.keys())
def test_a_2_gib_body_in_bounded_memory_and_time(tmp_path, case):
    # A page read for references is scanned up to a bound and then let go;
    # a single file streams to disk whole. Memory stays flat either way.
    chunked, sub = case
    out = tmp_path / "out"
    out.mkdir()
    peaks = []
    with RawHttp(huge_page(chunked)) as srv:
        target = f"{out} -SUB:*.bin" if sub else f"{out}/p.html"
        res = wget_run(tmp_path, f"WGET {srv.url('/p.html')} {target}\n",
                       settings={"TimeOut": 10},
                       during=lambda p: watch_peak_memory(p, time.monotonic() + 60, peaks),
                       timeout=60)
        sent = srv.sent
    try:
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        assert res.elapsed < 30, res.describe()
        if sub:
            assert [p.name for p in out.iterdir()] == ["a.bin"]
            log = res.log_text
            assert f"WGET scans only the first {16 * MIB} bytes of {srv.url('/p.html')}\r\n" in log
            assert f"WGET looks at no more than 10000 references of {srv.url('/p.html')}\r\n" in log
            # The page was given up early: the server was not made to send it all.
            assert sent < 256 * MIB, sent
        else:
            assert [p.name for p in out.iterdir()] == ["p.html"]
            assert (out / "p.html").stat().st_size == 2 * GIB
        assert peaks, "no memory figures"
        if not sanitized():
            assert max(peaks) < 64 * 1024, f"peak memory {max(peaks)} KiB"
        assert leftovers(tmp_path) == []
    finally:
        if (out / "p.html").exists():
            (out / "p.html").unlink()


# References that try to leave the target directory or carry control
# characters: none may write outside it, and the skipped ones are logged
# with their control characters shown as escapes.
HOSTILE_REFS = [
    "../../escape1.gif", "..\\..\\escape2.gif", "/../../../escape3.gif",
    "%2e%2e/%2e%2e/escape4.gif", "{origin}/x/../../escape5.gif", "..%2f..%2fescape6.gif",
    "sub/..", "..", ".", "sub/", "x" * 300 + ".gif",
    "a\x1b[2J.gif", "b\r\nX-Injected: 1.gif", "c\x00.gif", "d\x7f.gif", "e\t.gif",
    "../\x1b]0;t\x07.gif",
    # A backslash separates folders too: these name hidden files.
    "a\\.bashrc", "sub\\..\\.profile",
]
SKIPPED = ["a\\x1b[2J.gif", "b\\x0d\\x0aX-Injected: 1.gif", "c\\x00.gif", "d\\x7f.gif",
           "e\\x09.gif", "../\\x1b]0;t\\x07.gif"]


@pytest.mark.parametrize("no_overwrite", [0, 1])
def test_references_do_not_leave_the_target_directory(tmp_path, no_overwrite):
    with HttpServer(tmp_path / "www") as web:
        for n in range(1, 7):
            (web.root / f"escape{n}.gif").write_bytes(b"E%d" % n)
        (web.root / "dir").mkdir()
        for hidden in ("a\\.bashrc", "sub\\..\\.profile"):
            (web.root / "dir" / hidden).write_bytes(b"planted")
        refs = "".join(f'<img src="{r.format(origin=web.origin)}">\n' for r in HOSTILE_REFS)
        (web.root / "dir" / "p.html").write_bytes(refs.encode("latin-1"))
        out = tmp_path / "a" / "b" / "out"
        out.mkdir(parents=True)
        res = wget_run(tmp_path, f"WGET {web.url('/dir/p.html')} {out} -SUB:*\n",
                       settings={"TimeOut": 10, "HTTPNoOverWrite": no_overwrite})
        asked = [p for p, _ in web.requests]
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    # Everything written is a plain file right inside the target directory.
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")
                     if p.is_file() and "www" not in p.parts
                     and p.name not in ("job.txt", "job.ini", "job.log", "job.err"))
    assert all(w.startswith("a/b/out/") and w.count("/") == 3 for w in written), written
    assert [p.name for p in (tmp_path / "a").iterdir()] == ["b"]
    assert [p.name for p in (tmp_path / "a" / "b").iterdir()] == ["out"]
    names = {p.name for p in out.iterdir()}
    assert {"escape1.gif", "escape3.gif", "escape4.gif", "escape5.gif"} <= names, names
    assert not any(n.startswith(".") for n in names), names
    assert not any(RAW_CONTROL.search(n.encode()) or "\t" in n for n in names), names
    # No request line carried a control character (no header was injected).
    assert not any(RAW_CONTROL.search(p.encode("latin-1")) or "\t" in p for p in asked), asked
    for shown in SKIPPED:
        assert f'WGET skipped the reference "{shown}": no usable file name\r\n' in res.log_text, shown
    no_raw_control(res)
    assert leftovers(tmp_path) == []


# ---- DIAL ------------------------------------------------------------------------

def running(pid, seconds=2.0):
    """True when the process is still running after SECONDS (a killed one
    may stay a zombie until whoever inherited it reaps it)."""
    end = time.monotonic() + seconds
    while True:
        try:
            state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            return False
        if state in ("Z", "X"):
            return False
        if time.monotonic() > end:
            return True
        time.sleep(0.05)


# An nmcli stand-in in bash: it notes its pid (and those of what it starts)
# in $NM_PIDS and answers each verb with the snippet given.
NMCLI = """#!/bin/bash
echo $$ >> "$NM_PIDS"
case "$*" in
  *"connection show"*) {show} ;;
  *"connection up"*) {up} ;;
  *"connection down"*) {down} ;;
esac
"""
OK = "exit 0"
# Ignores the polite signals and leaves a child holding its output open.
HANG = "trap '' TERM HUP INT; sleep 3600 & echo $! >> \"$NM_PIDS\"; while :; do sleep 0.2; done"
GARBAGE = (r"printf 'out\x00\x1b[31mred\x07\xff\xfe\x9b2J\n'; "
           r"printf 'Error:\x1b]0;owned\x07 bad\x08\x08\x08line\r\nsecond\x00line\n' >&2; exit 3")

# name -> (show, up, down, script, outcome, error in job.err, text in job.log, most seconds)
DIAL_FAULTS = {
    "dial-hangs-and-holds-its-output": (
        OK, HANG, OK, "DIAL ISP, bob, pw\n", "Failure", "Unable to Connect in ExecDIAL()\r\n",
        "Dial Up Session ISP not established: nmcli did not answer within 4 seconds and was stopped",
        8),
    "hang-up-hangs": (
        'echo ISP', OK, HANG, "DIAL ISP -hangup\n", "Failure", "Unable to Hang Up in ExecDIAL()\r\n",
        "Dial Up Session ISP not closed: nmcli did not answer within 4 seconds and was stopped", 11),
    "dial-fails-with-garbage": (
        OK, GARBAGE, OK, "DIAL ISP\n", "Failure", "Unable to Connect in ExecDIAL()\r\n",
        "Dial Up Session ISP not established: Error:\\x1b]0;owned\\x07 bad\\x08\\x08\\x08line; "
        "second\\x00line\r\n", 5),
    "dial-fails-with-a-flood": (
        OK, "head -c 5000000 /dev/zero | tr '\\0' 'e' >&2; exit 1", OK, "DIAL ISP\n", "Failure",
        "Unable to Connect in ExecDIAL()\r\n",
        "Dial Up Session ISP not established: " + "e" * 1024 + " ...\r\n", 6),
    "dial-fails-silently": (
        OK, "exit 4", OK, "DIAL ISP\n", "Failure", "Unable to Connect in ExecDIAL()\r\n",
        "Dial Up Session ISP not established: nmcli ended with status 4\r\n", 5),
    "dial-killed-by-a-signal": (
        OK, "kill -9 $$", OK, "DIAL ISP\n", "Failure", "Unable to Connect in ExecDIAL()\r\n",
        "Dial Up Session ISP not established: nmcli was ended by a signal\r\n", 5),
    "hang-up-fails-with-garbage": (
        'echo ISP', OK, GARBAGE, "DIAL ISP -hangup\n", "Failure", "Unable to Hang Up in ExecDIAL()\r\n",
        "Dial Up Session ISP not closed: Error:\\x1b]0;owned\\x07", 8),
    "names-with-control-characters": (
        r"printf '\x1b[2JISP\x07\nOther\x1b\\:x\n'", OK, OK, "DIAL ISP -hangup\n", "Success", None,
        "lprasconn[ndx]=\\x1b[2JISP\\x07\r\nRasHangUp() Success\r\n", 8),
    "already-up-under-a-name-with-control-characters": (
        r"printf 'My\x1b[2JISP\x00\n'", "exit 9", OK, "DIAL ISP\n", "Success", None,
        "AreWeConnected() TRUE\r\n", 5),
}


@pytest.mark.parametrize("case", DIAL_FAULTS.values(), ids=DIAL_FAULTS.keys())
def test_dial_against_a_misbehaving_nmcli(tmp_path, case):
    show, up, down, script, outcome, error, logged, most = case
    env = fake_nmcli.install(tmp_path / "bin", tmp_path / "nm-state.json", tmp_path / "nm-calls")
    nmcli = tmp_path / "bin" / "nmcli"
    nmcli.write_text(NMCLI.format(show=show, up=up, down=down))
    pids = tmp_path / "nm-pids"
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    env = {**env, "PATH": f"{tmp_path / 'bin'}:/usr/bin:/bin", "NM_PIDS": str(pids),
           "XDG_RUNTIME_DIR": str(runtime)}
    res = run_vanto(tmp_path, script + "EXEC /usr/bin/touch ran-after\n",
                    settings={"TimeOut": 30, "Silent": 0, "Debug": 1, "DebugEx": 1,
                              "DialRetry": 1, "DialWait": 1}, env=env, timeout=40)
    assert res.elapsed < most, res.describe()
    if outcome == "Success":
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    else:
        assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
        assert error in res.err_text, res.describe()
        assert not (tmp_path / "ran-after").exists()
    assert logged in res.log_text, res.describe()
    no_raw_control(res)
    # Nothing nmcli started outlives the run, and no passwd-file is left.
    alive = [pid for pid in map(int, pids.read_text().split()) if running(pid)]
    assert alive == [], res.describe()
    assert list(runtime.iterdir()) == []
    assert leftovers(tmp_path) == []


# ---- TLS data connection ---------------------------------------------------------------

class FtpsFake:
    """Explicit FTPS on 127.0.0.1 with the test CA's "good" certificate (TLS
    1.2 at most): anyone logs in; PBSZ, PROT, TYPE and others get 200, PASV
    opens a data listener, QUIT ends. At RETR it answers 150 and hands the
    accepted data socket to ``on_retr(fake, data_socket, control)``.
    ``events`` records what happened, for the assertions."""

    def __init__(self, pki, on_retr):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(*pki.pair("good"))
        self.ctx.maximum_version = ssl.TLSVersion.TLSv1_2
        self.on_retr = on_retr
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.stop = threading.Event()
        self.events = []
        self.data_listener = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    def _run(self):
        try:
            self.listener.settimeout(10)
            raw, _ = self.listener.accept()
            raw.settimeout(15)
            raw.sendall(b"220 ready\r\n")
            buf = b""
            line, buf = self._line(raw, buf)
            if line != b"AUTH TLS\r\n":
                self.events.append(("unexpected", line))
                return
            raw.sendall(b"234 go ahead\r\n")
            ctrl = self.ctx.wrap_socket(raw, server_side=True)
            buf = b""
            while not self.stop.is_set():
                line, buf = self._line(ctrl, buf)
                if not line:
                    self.events.append(("control closed by the client",))
                    return
                verb = line.split(b" ")[0].strip().upper()
                if verb == b"USER":
                    ctrl.sendall(b"331 password\r\n")
                elif verb == b"PASS":
                    ctrl.sendall(b"230 in\r\n")
                elif verb == b"PASV":
                    self.data_listener = socket.create_server(("127.0.0.1", 0))
                    port = self.data_listener.getsockname()[1]
                    ctrl.sendall(b"227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n"
                                 % (port // 256, port % 256))
                elif verb == b"RETR":
                    ctrl.sendall(b"150 here it comes (1000000 bytes)\r\n")
                    self.data_listener.settimeout(10)
                    data, _ = self.data_listener.accept()
                    data.settimeout(15)
                    self.events.append(("retr",))
                    try:
                        self.on_retr(self, data, ctrl)
                    finally:
                        data.close()
                    return
                elif verb == b"QUIT":
                    ctrl.sendall(b"221 bye\r\n")
                    return
                else:
                    ctrl.sendall(b"200 ok\r\n")
        except (OSError, ssl.SSLError) as e:
            self.events.append(("error", repr(e)))

    @staticmethod
    def _line(sock, buf):
        while b"\n" not in buf:
            chunk = sock.recv(4096)
            if not chunk:
                return b"", b""
            buf += chunk
        line, rest = buf.split(b"\n", 1)
        return line + b"\n", rest

    def close(self):
        self.stop.set()
        self.listener.close()
        if self.data_listener is not None:
            self.data_listener.close()
        self.thread.join(5)


def read_record(sock):
    """One TLS record from the socket."""
    got = b""
    while len(got) < 5 or len(got) < 5 + struct.unpack(">H", got[3:5])[0]:
        chunk = sock.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


def half_handshake(fake, data, ctrl):
    # The server's first flight, cut in the middle of its certificate; the
    # control connection stays up and says nothing.
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = fake.ctx.wrap_bio(incoming, outgoing, server_side=True)
    incoming.write(read_record(data))
    with pytest.raises(ssl.SSLWantReadError):
        tls.do_handshake()
    flight = outgoing.read()
    data.sendall(flight[:len(flight) // 2])
    fake.events.append(("half a flight sent", len(flight) // 2))
    fake.stop.wait(30)


def garbage_instead_of_tls(fake, data, ctrl):
    read_record(data)
    data.sendall(b"\x1b[2J\x07220 this is no TLS record\r\n" * 50)
    fake.stop.wait(30)


def control_drops(how):
    def on_retr(fake, data, ctrl):
        tls = fake.ctx.wrap_socket(data, server_side=True)
        tls.sendall(b"d" * 300_000)
        fake.events.append(("sent part of the file",))
        time.sleep(0.3)
        if how == "reset":
            ctrl.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ctrl.close()
        fake.stop.wait(30)  # the data connection stays open, silent
    return on_retr


def cut_without_close_notify(fake, data, ctrl):
    # Part of the file, then the data connection ends with no TLS goodbye;
    # the control connection stays up and says nothing.
    tls = fake.ctx.wrap_socket(data, server_side=True)
    tls.sendall(b"d" * 300_000)
    fake.events.append(("sent part of the file",))
    time.sleep(0.3)
    tls.shutdown(socket.SHUT_RDWR)   # the socket's end, without close_notify
    fake.stop.wait(30)


# name -> (what the data connection does, TimeOut, words in job.err, most seconds)
TLS_FAULTS = {
    "data-handshake-stops-halfway": (half_handshake, 5, [
        "VANTO Internal Timeout", "during the data connection's TLS handshake"], 13),
    # not a clean end: it fails at once, and it is no handshake's fault
    "data-cut-without-close-notify": (cut_without_close_notify, 5, [
        "TLS on the data connection", "unexpected eof"], 4),
    "garbage-instead-of-a-record": (garbage_instead_of_tls, 10,
                                    ["TLS on the data connection", "wrong version number"], 8),
    "control-closes-mid-transfer": (control_drops("close"), 10,
                                    ["Error receiving data in FillControlBuffer(): TLS failed"], 8),
    "control-reset-mid-transfer": (control_drops("reset"), 10,
                                   ["Error receiving data in FillControlBuffer(): TLS failed"], 8),
}


@pytest.mark.parametrize("case", TLS_FAULTS.values(), ids=TLS_FAULTS.keys())
def test_tls_data_connection_faults(pki, tmp_path, case):
    on_retr, timeout, words, most = case
    fake = FtpsFake(pki, on_retr)
    try:
        res = run_vanto(tmp_path, f"CONN {fake.address}\nUSER u\nPASS p\nBINARY\n"
                        f"RETR f.bin {tmp_path}/f.bin\nQUIT\n",
                        settings={"FTPS": 1, "FTPSCAFile": str(pki.ca_cert), "PASVMode": 1,
                                  "TimeOut": timeout, "Silent": 0},
                        timeout=40)
    finally:
        fake.close()
    assert ("retr",) in fake.events, (fake.events, res.describe())
    assert res.elapsed < most, res.describe()
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    for w in words:   # the error log's text, or its explanation on stderr
        assert w in res.err_text + res.stderr, res.describe()
    if on_retr is not half_handshake:
        assert "handshake" not in res.stderr, res.describe()
    assert "*** TLS established: TLSv1.2" in res.log_text
    assert not (tmp_path / "f.bin").exists()
    no_raw_control(res)
    assert leftovers(tmp_path) == []
