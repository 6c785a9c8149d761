"""WGET against a real HTTP server on 127.0.0.1 (http_server.HttpServer)."""

import os
import re
import signal
import subprocess
import time

import pytest

from harness import run_vanto, sanitized
from http_server import HttpServer
from test_script_engine import run_on_terminal

# The fetch must not depend on the machine's proxy or certificate settings.
CLEAN_ENV = {k: None for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                               "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
                               "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR")}
SETTINGS = {"Debug": 1, "TimeOut": 10}
MIB = 1024 * 1024


def run(tmp_path, script, settings=None, env=None, **kw):
    return run_vanto(tmp_path, script, settings={**SETTINGS, **(settings or {})},
                     env={**CLEAN_ENV, **(env or {})}, timeout=kw.pop("timeout", 40), **kw)


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if ".part" in p.name)


@pytest.fixture
def web(tmp_path):
    with HttpServer(tmp_path / "www") as server:
        yield server


def test_single_fetches_then_the_ftp_session_goes_on(tmp_path, web, pyftpd):
    data = os.urandom(300_000) + b"\r\n\x00end"
    (web.root / "a.bin").write_bytes(data)
    (web.root / "empty.bin").write_bytes(b"")
    pyftpd.put("r.txt", b"remote\r\n")
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.bin").write_bytes(b"old")  # replaced
    script = (f"WGET {web.url('/a.bin')} {out}/a.bin\n"
              f"WGET {web.url('/redirect/a.bin')} {out}/moved.bin\n"
              f"WGET {web.url('/empty.bin')} {out}/empty.bin\n"
              f"CONN {pyftpd.address}\nUSER {pyftpd.user}\nPASS {pyftpd.password}\n"
              f"TYPE I\nRETR r.txt {out}/r.txt\nQUIT\n")
    res = run(tmp_path, script, settings={"PASVMode": 1})
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (out / "a.bin").read_bytes() == data
    assert (out / "moved.bin").read_bytes() == data
    assert (out / "empty.bin").read_bytes() == b""
    assert (out / "r.txt").read_bytes() == b"remote\r\n"
    assert leftovers(out) == []
    log = res.log_text
    assert f"*** WGET {web.url('/a.bin')} {out}/a.bin\r\n*** WGET {web.url('/a.bin')}\r\n" in log
    assert log.index("*** WGET " + web.url("/empty.bin")) < log.index("\r\n220 ")
    path, headers = web.requests[0]
    assert path == "/a.bin"
    assert headers["User-Agent"] == "VANTO32"
    assert headers["Accept"] == "text/*, image/*, audio/*, video/*, application/*"


@pytest.mark.parametrize("case", ["404", "refused", "page"])
def test_a_failed_fetch_fails_the_run_and_stores_nothing(tmp_path, web, case):
    out = tmp_path / "out"
    out.mkdir()
    target = f"{out}/a.bin"
    if case == "refused":
        with HttpServer(tmp_path / "gone") as gone:
            address = gone.url("/a.bin")  # its port is free again afterwards
        why = "onnect"
    else:
        address = web.url("/missing.bin")
        why = "HTTP status 404"
        if case == "page":  # the page of a reference fetch
            target = f"{out} -SUB:*"
    res = run(tmp_path, f"WGET {address} {target}\nEXEC /bin/true\n")
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert f"Unable to fetch {address}: ".encode() in res.err
    assert why.encode() in res.err, res.describe()
    assert list(out.iterdir()) == []


def watch_peak_memory(proc, deadline, peaks):
    """Follows the child's high-water mark of resident memory (KiB) until it
    ends. (wait4's figure would also count the forking Python process.)"""
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/status") as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peaks.append(int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.02)


def test_a_big_file_streams_to_disk_in_flat_memory(tmp_path, web):
    size = 256 * MIB
    marks = {0: os.urandom(4096), size // 2: os.urandom(4096), size - 4096: os.urandom(4096)}
    with open(web.root / "big.bin", "wb") as f:  # sparse, with a few marks
        f.truncate(size)
        for at, block in marks.items():
            f.seek(at)
            f.write(block)
    out = tmp_path / "out"
    out.mkdir()
    peaks = []
    res = run(tmp_path, f"WGET {web.url('/big.bin')} {out}/big.bin\n",
              during=lambda p: watch_peak_memory(p, time.monotonic() + 60, peaks), timeout=90)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    got = out / "big.bin"
    assert got.stat().st_size == size
    with open(got, "rb") as f:
        for at, block in marks.items():
            f.seek(at)
            assert f.read(4096) == block
    assert subprocess.run(["cmp", "-s", str(web.root / "big.bin"), str(got)]).returncode == 0
    assert peaks, "no memory figures"
    if not sanitized():  # a sanitizer's own shadow memory would count
        assert max(peaks) < 16 * 1024, f"peak memory {max(peaks)} KiB"


PAGE = """<html><head><title>t</title></head><body>
<IMG SRC="a.gif"> <img src = "b.jpg"> <A HREF="c.gif">c</A> <a href="sub/d.GIF">d</a>
<a Href="no1.gif">mixed case</a> <img src='no2.gif'> <img src=no3.gif>
<a href="notes.txt">wrong type</a> <a href="missing.gif">gone</a>
<a href="e.gif?v=1">query</a> <img src="ctl\x01.gif"> <img src="../up/f.gif">
<BASE HREF="{origin}/base/">
<img src="g.gif"> <img src="/abs/h.jpg"> <img src="my pic.gif">
</body></html>
"""


def test_referenced_files_that_fit_the_patterns_are_stored(tmp_path, web):
    files = {"dir/a.gif": b"A", "dir/b.jpg": b"B", "dir/c.gif": b"C", "dir/sub/d.GIF": b"D",
             "dir/no1.gif": b"x", "dir/no2.gif": b"x", "dir/no3.gif": b"x",
             "dir/notes.txt": b"x", "up/f.gif": b"F", "base/g.gif": b"G", "abs/h.jpg": b"H",
             "base/my pic.gif": b"M"}
    for name, body in files.items():
        (web.root / name).parent.mkdir(parents=True, exist_ok=True)
        (web.root / name).write_bytes(body)
    (web.root / "dir/page.html").write_text(PAGE.format(origin=web.origin))
    out = tmp_path / "out"
    out.mkdir()
    (out / "a.gif").write_bytes(b"old")          # replaced
    (out / "missing.gif").write_bytes(b"keep")   # the server has none: kept
    res = run(tmp_path, f"WGET {web.url('/dir/page.html')} {out} -SUB:*.gif:*.jpg\n")
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    stored = {p.name: p.read_bytes() for p in out.iterdir()}
    assert stored == {"a.gif": b"A", "b.jpg": b"B", "c.gif": b"C", "d.GIF": b"D",
                      "f.gif": b"F", "g.gif": b"G", "h.jpg": b"H",
                      "my pic.gif": b"M", "missing.gif": b"keep"}, res.describe()
    log = res.log_text
    assert "*** WGET /dir/a.gif\r\n" in log and "*** WGET /base/g.gif\r\n" in log
    assert f"WGET skipped {web.url('/dir/missing.gif')}: HTTP status 404\r\n" in log
    assert 'WGET skipped the reference "ctl\\x01.gif": no usable file name\r\n' in log
    # One connection, reused for every request; the server closes its own
    # after the 404, so the fetch goes on over a second one.
    assert web.connections == 2


def test_no_overwrite_numbers_the_new_files(tmp_path, web):
    (web.root / "pic.gif").write_bytes(b"new")
    (web.root / "p.html").write_text('<img src="pic.gif"><img src="/pic.gif">')
    out = tmp_path / "out"
    out.mkdir()
    (out / "pic.gif").write_bytes(b"old")
    res = run(tmp_path, f"WGET {web.url('/p.html')} {out} -SUB:*.gif\n",
              settings={"HTTPNoOverWrite": 1})
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert sorted(p.name for p in out.iterdir()) == ["pic.gif", "pic~01.gif", "pic~02.gif"]
    assert (out / "pic.gif").read_bytes() == b"old"
    assert (out / "pic~02.gif").read_bytes() == b"new"


@pytest.mark.parametrize("no_overwrite", [0, 1])
def test_a_directory_that_cannot_take_the_files_fails_the_run(tmp_path, web, no_overwrite):
    (web.root / "pic.gif").write_bytes(b"x")
    (web.root / "p.html").write_text('<img src="pic.gif">')
    res = run(tmp_path, f"WGET {web.url('/p.html')} {tmp_path}/none -SUB:*.gif\n",
              settings={"HTTPNoOverWrite": no_overwrite})
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert f"Can not create {tmp_path}/none/pic.gif: No such file or directory".encode() in res.err


def test_a_reference_to_another_host_moves_the_fetch_there(tmp_path, web):
    with HttpServer(tmp_path / "other") as other:
        (other.root / "x").mkdir()
        (other.root / "x/one.gif").write_bytes(b"1")
        (other.root / "dir").mkdir()
        (other.root / "dir/two.gif").write_bytes(b"2")
        (web.root / "dir").mkdir()
        (web.root / "dir/p.html").write_text(
            f'<img src="{other.url("/x/one.gif")}"><img src="two.gif">')
        out = tmp_path / "out"
        out.mkdir()
        res = run(tmp_path, f"WGET {web.url('/dir/p.html')} {out} -SUB:*.gif\n")
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        assert {p.name: p.read_bytes() for p in out.iterdir()} == {"one.gif": b"1",
                                                                    "two.gif": b"2"}
        assert [p for p, _ in other.requests] == ["/x/one.gif", "/dir/two.gif"]


# A page fetched over https never leads to a request over plain http: an
# http:// reference (and the host switch it makes) is fetched over https,
# and a redirect to http:// is not followed.
# (page text, script line, outcome, files stored)
HTTPS_STAYS = {
    "reference-to-an-http-address": (
        '<img src="http://127.0.0.1:{b}/x/one.gif"><img src="two.gif">',
        "WGET {a}/dir/p.html {out} -SUB:*.gif", "Success", {"one.gif": b"1", "two.gif": b"2"}),
    "reference-redirected-to-http": (
        '<img src="/goto/http/{c}/dir/three.gif">',
        "WGET {a}/dir/p.html {out} -SUB:*.gif", "Success", {}),
    "single-fetch-redirected-to-http": (
        "", "WGET {a}/goto/http/{c}/dir/three.gif {out}/three.gif", "Failure", {}),
}


@pytest.mark.parametrize("page,line,outcome,stored", HTTPS_STAYS.values(), ids=HTTPS_STAYS.keys())
def test_a_page_over_https_never_leads_to_plain_http(tmp_path, page, line, outcome, stored):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    with HttpServer(tmp_path / "a/www", tls=True, cert_folder=tmp_path / "a") as a, \
            HttpServer(tmp_path / "b/www", tls=True, cert_folder=tmp_path / "b") as b, \
            HttpServer(tmp_path / "c") as c:
        bundle = tmp_path / "bundle.pem"
        bundle.write_bytes(a.cert.read_bytes() + b.cert.read_bytes())
        for root in (b.root, c.root):
            (root / "x").mkdir()
            (root / "x/one.gif").write_bytes(b"1")
            (root / "dir").mkdir()
            (root / "dir/two.gif").write_bytes(b"2")
            (root / "dir/three.gif").write_bytes(b"3")
        (a.root / "dir").mkdir()
        (a.root / "dir/p.html").write_text(page.format(b=b.port, c=c.port))
        out = tmp_path / "out"
        out.mkdir()
        res = run(tmp_path, line.format(a=a.origin, c=c.port, out=out) + "\n",
                  env={"CURL_CA_BUNDLE": str(bundle)})
        plain = c.requests
    assert res.exit_code == outcome, res.describe()
    assert plain == [], plain
    assert {p.name: p.read_bytes() for p in out.iterdir()} == stored


@pytest.mark.parametrize("trust", ["CURL_CA_BUNDLE", "SSL_CERT_FILE", None])
def test_https_works_with_a_trusted_certificate_only(tmp_path, trust):
    with HttpServer(tmp_path / "www", tls=True, cert_folder=tmp_path) as web:
        (web.root / "s.bin").write_bytes(b"secret" * 1000)
        out = tmp_path / "out"
        out.mkdir()
        env = {trust: str(web.cert)} if trust else {}
        res = run(tmp_path, f"WGET {web.url('/s.bin')} {out}/s.bin\n", env=env)
    if trust:
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        assert (out / "s.bin").read_bytes() == b"secret" * 1000
    else:
        assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
        assert f"Unable to fetch {web.url('/s.bin')}: ".encode() in res.err
        assert b"certificate" in res.err
        assert list(out.iterdir()) == []


@pytest.mark.parametrize("sub", [False, True])
def test_cancel_during_a_slow_fetch_ends_the_run_promptly(tmp_path, web, sub):
    out = tmp_path / "out"
    out.mkdir()
    if sub:
        (web.root / "p.html").write_text('<img src="/slow/100000">')
        line = f"WGET {web.url('/p.html')} {out} -SUB:*\n"
    else:
        line = f"WGET {web.url('/slow/100000')} {out}/slow.bin\n"
    sent = []

    def interrupt(proc):
        time.sleep(2.0)
        sent.append(time.monotonic())
        proc.send_signal(signal.SIGINT)

    start = time.monotonic()
    res = run(tmp_path, line, during=interrupt, timeout=30)
    ended = start + res.elapsed
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert b"User Cancelled\r\n" in res.err
    assert ended - sent[0] < 2.0, ended - sent[0]
    assert list(out.iterdir()) == [], "a half-fetched file was left"


def test_the_page_scanned_is_bounded(tmp_path, web):
    (web.root / "a.gif").write_bytes(b"a")
    (web.root / "b.gif").write_bytes(b"b")
    (web.root / "p.html").write_bytes(b'<img src="a.gif">' + b" " * (16 * MIB) +
                                      b'<img src="b.gif">')
    out = tmp_path / "out"
    out.mkdir()
    res = run(tmp_path, f"WGET {web.url('/p.html')} {out} -SUB:*.gif\n")
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert [p.name for p in out.iterdir()] == ["a.gif"]
    assert f"WGET scans only the first {16 * MIB} bytes of {web.url('/p.html')}\r\n" in res.log_text


def test_a_stalled_fetch_ends_by_the_idle_timeout(tmp_path, web):
    out = tmp_path / "out"
    out.mkdir()
    res = run(tmp_path, f"WGET {web.url('/stall')} {out}/s.bin\n", settings={"TimeOut": 5},
              timeout=30)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert b"VANTO Internal Timeout" in res.err
    assert res.elapsed < 12
    assert list(out.iterdir()) == []


def test_the_debug_prompt_without_a_terminal_is_a_no(tmp_path, web):
    (web.root / "a.bin").write_bytes(b"a")
    res = run(tmp_path, f"WGET {web.url('/a.bin')} {tmp_path}/a.bin\n",
              settings={"DebugMessages": 1})
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert b"User Selected No to Debug Message\r\n" in res.err
    assert web.requests == [] and not (tmp_path / "a.bin").exists()


def test_the_progress_reaches_the_panel(tmp_path, web):
    code, drawn = run_on_terminal(tmp_path, f"WGET {web.url('/slow/30')} {tmp_path}/s.bin\n", 20)
    assert code == 0, drawn[-2000:]
    assert b"Command: Retrieve Web File" in drawn
    assert f"Remote: 127.0.0.1:{web.port}".encode() in drawn
    assert f"Source: {web.url('/slow/30')}".encode() in drawn
    shown = re.findall(rb"Bytes Received (\d+) +(\d+)%", drawn)
    assert len(shown) >= 3, drawn[-2000:]
    # The percentage never shows 100: a frame drawn after the last byte keeps
    # the one before it.
    assert all(int(pc) == int(n) * 100 // 30 for n, pc in shown if int(n) < 30)
