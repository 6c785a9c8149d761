"""A failure told by its cause: the error log keeps the documented text,
while stderr (and the log, as a "*** " line) names what really went wrong:
a refused login, a local file that cannot be written (disk full, file too
large), the Linux path a script's local path maps to, the missing libcurl,
the temporary script that cannot be created."""

import os
from dataclasses import dataclass, field

import pytest

from harness import run_vanto, vanto_bin
from http_server import HttpServer

BIG = bytes(range(256)) * 1024     # 256 KiB: more than the file size limit below


@dataclass
class Case:
    body: str                       # script lines after CONN/USER/PASS ({tmp}: the test's folder)
    err: bytes                      # the error log, exactly
    stderr: list                    # texts stderr must hold
    log: list = field(default_factory=list)   # texts the log must hold
    settings: dict = field(default_factory=dict)
    drives: bool = False            # [Drives] C={tmp} in vanto.ini
    env: dict = field(default_factory=dict)
    limit: bool = False             # files over 64 KiB cannot be written (EFBIG)
    setup: object = None            # called with the test's folder before the run


def limited_vanto(folder):
    """vanto under a 64 KiB file size limit, SIGXFSZ ignored: a larger write
    fails with EFBIG ("file too large")."""
    wrapper = folder / "limited-vanto"
    wrapper.write_text(f"#!/bin/sh\ntrap '' XFSZ\nulimit -f 128\nexec {vanto_bin()} \"$@\"\n")
    wrapper.chmod(0o755)
    return wrapper


def run_case(tmp_path, monkeypatch, case, address, login=True):
    if case.setup:
        case.setup(tmp_path)
    if case.limit:
        monkeypatch.setenv("VANTO_BIN", str(limited_vanto(tmp_path)))
    fill = lambda text: text.replace("{tmp}", str(tmp_path))  # noqa: E731
    head = f"CONN {address}\nUSER user\nPASS secret\n" if login else ""
    res = run_vanto(tmp_path, head + fill(case.body),
                    settings={"TimeOut": 10, **case.settings},
                    global_settings={"Drives": {"C": str(tmp_path)}} if case.drives else None,
                    env={k: fill(v) for k, v in case.env.items()}, timeout=40)
    assert (res.returncode, res.exit_code) == (1, "Failure"), res.describe()
    assert res.err == fill(case.err.decode()).encode(), res.describe()
    for text in case.stderr:
        assert fill(text) in res.stderr, res.describe()
    for text in case.log:
        assert fill(text).encode() in res.log, res.describe()
    # A Linux path is never shown with a backslash.
    assert "\\" not in res.stderr, res.describe()
    return res


# ---- explanations that name the cause -------------------------------------------------

CAUSES = {
    "retr-disk-full": Case(
        "BINARY\nRETR big.bin /dev/full\nQUIT\n",
        b"_lwrite() returned HFILE_ERROR in ExecRETR()",
        ["vanto: RETR big.bin to /dev/full on 127.0.0.1:",
         ": cannot write /dev/full: no space left on the device"],
        ["\r\n*** cannot write /dev/full: no space left on the device\r\n"]),
    "list-disk-full": Case(
        "LIST . /dev/full\nQUIT\n",
        b"_lwrite() returned HFILE_ERROR in ExecLIST()",
        ["cannot write /dev/full: no space left on the device"],
        ["\r\n*** cannot write /dev/full: no space left on the device\r\n"]),
    "retr-too-large": Case(
        "BINARY\nRETR big.bin {tmp}/big.bin\nQUIT\n",
        b"_lwrite() returned HFILE_ERROR in ExecRETR()",
        [": cannot write {tmp}/.big.bin.vanto-part: file too large"],
        ["\r\n*** cannot write {tmp}/.big.bin.vanto-part: file too large\r\n"], limit=True),
    "retr-too-large-through-the-program": Case(
        "BINARY\nRETR big.bin {tmp}/big.bin\nQUIT\n",
        b"_lwrite() returned HFILE_ERROR in ExecRETR()",
        [": cannot write {tmp}/.big.bin.vanto-part: file too large"],
        ["\r\n*** cannot write {tmp}/.big.bin.vanto-part: file too large\r\n"], limit=True,
        env={"VANTO_ZEROCOPY": "0"}),
    "drive-letter-path": Case(
        "BINARY\nSTOR x.bin C:\\out\\missing.bin\nQUIT\n",
        b"_open()=HFILE_ERROR with Filename=C:\\out\\missing.bin\r\n",
        ["VANTO Error: _open()=HFILE_ERROR with Filename={tmp}/out/missing.bin",
         "cannot open the local file {tmp}/out/missing.bin: no such file or directory"],
        drives=True),
    "generated-path": Case(
        "BINARY\nMGET pub/*.txt {tmp}/nodir\nQUIT\n",
        b"_lcreat()=HFILE_ERROR with Filename={tmp}/nodir\\a.txt \r\n",
        ["RETR pub/a.txt to {tmp}/nodir/a.txt on 127.0.0.1:",
         "cannot create the local file {tmp}/nodir/a.txt: the directory {tmp}/nodir does not "
         "exist"]),
}


@pytest.mark.parametrize("case", CAUSES.values(), ids=CAUSES.keys())
def test_a_local_failure_is_told_by_its_cause(tmp_path, monkeypatch, pyftpd, case):
    pyftpd.put("big.bin", BIG)
    pyftpd.put("pub/a.txt", b"a\n")
    run_case(tmp_path, monkeypatch, case, pyftpd.address)


def test_wget_write_failure_names_the_file_and_the_reason(tmp_path, monkeypatch):
    site = tmp_path / "site"
    site.mkdir()
    (site / "big.bin").write_bytes(BIG)
    with HttpServer(site) as web:
        case = Case(f"WGET {web.url('/big.bin')} {{tmp}}/big.bin\n",
                    b"Can not write {tmp}/big.bin: File too large\r\n",
                    ["Can not write {tmp}/big.bin: File too large"],
                    ["\r\n*** Can not write {tmp}/big.bin: File too large\r\n"], limit=True)
        run_case(tmp_path, monkeypatch, case, None, login=False)


@pytest.mark.parametrize("then", ["TYPE I", "RETR a.txt /tmp/a.txt"])
def test_a_refused_login_is_named_not_the_next_command(fake_ftp, vanto, then):
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"USER anon\r\n"), ("send", b"331 pw\r\n"),
                    ("expect", b"PASS wrong\r\n"), ("send", b"530 Login incorrect.\r\n"),
                    ("drain", 5)])
    res = vanto(f"CONN {srv.address}\nUSER anon\nPASS wrong\n{then}\nQUIT\n")
    srv.check()
    assert (res.returncode, res.err) == (1, b"CheckPreReq() FALSE"), res.describe()
    assert (f"vanto: not logged in: the server refused the login (530 Login incorrect.) on "
            f"{srv.address} (CheckPreReq() FALSE)") in res.stderr, res.describe()
    assert "needs a logged-in session" not in res.stderr


# ---- documented texts stay documented -------------------------------------------------

def empty_libcurl(folder):
    (folder / "lib").mkdir()
    (folder / "lib" / "libcurl.so.4").write_bytes(b"")


DOCUMENTED = {
    "libcurl-missing": Case(
        "WGET http://127.0.0.1:9/page.html {tmp}/page.html\n",
        b"Unable to load Dynamic Link Library WININET.DLL\r\n",
        ["vanto: WGET needs the HTTP library libcurl (libcurl.so.4), which cannot be loaded: "
         "{tmp}/lib/libcurl.so.4: file too short"],
        ["\r\n*** The HTTP library libcurl (libcurl.so.4) cannot be loaded: "
         "{tmp}/lib/libcurl.so.4: file too short\r\n"],
        env={"LD_LIBRARY_PATH": "{tmp}/lib"}, setup=empty_libcurl),
    "temp-script-of-mget": Case(
        "MGET pub/*.txt {tmp}\nQUIT\n", b"Can not create temp script file(2).",
        [": cannot create the temporary script {tmp}/job.tm2: Is a directory"],
        ["\r\n*** cannot create the temporary script {tmp}/job.tm2: Is a directory\r\n"],
        setup=lambda d: (d / "job.tm2").mkdir()),
    "temp-script-of-mput": Case(
        "MPUT {tmp}/*.txt\nQUIT\n", b"Can not create temp script file(2)",
        [": cannot create the temporary script {tmp}/job.tm2: Is a directory"],
        ["\r\n*** cannot create the temporary script {tmp}/job.tm2: Is a directory\r\n"],
        setup=lambda d: (d / "job.tm2").mkdir()),
    "temp-script-of-delr": Case(
        "DELR pub/*.txt\nQUIT\n", b"Can not create temp script file(2).",
        [": cannot create the temporary script {tmp}/job.tm2: Is a directory"],
        ["\r\n*** cannot create the temporary script {tmp}/job.tm2: Is a directory\r\n"],
        settings={"DeleteOverRide": 1}, setup=lambda d: (d / "job.tm2").mkdir()),
}


@pytest.mark.parametrize("case", DOCUMENTED.values(), ids=DOCUMENTED.keys())
def test_documented_error_text_with_the_reason_beside_it(tmp_path, monkeypatch, pyftpd, case):
    pyftpd.put("pub/a.txt", b"a\n")
    (tmp_path / "up.txt").write_bytes(b"up\n")
    res = run_case(tmp_path, monkeypatch, case, pyftpd.address,
                   login=not case.body.startswith("WGET"))
    assert os.path.exists(pyftpd.root / "pub" / "a.txt")
