"""No secret in any output: the password of a run (from the script, or from
a netrc file), the account of ACCT and the password of DIAL appear in no
log, error log, statistics file, stdout, stderr or argument list, under each
debug switch and with all of them on; nor on the terminal the status panel
is drawn on; nor in a core file, the argument list or the environment of a
run that crashes while it holds the password."""

import contextlib
import os
import re
import resource
import signal
import subprocess
import time
from pathlib import Path

import pytest

import fake_nmcli
from harness import on_terminal, run_vanto, vanto_bin, write_ini

SECRET_PASS = "Pw-7f3a9c-secret"


def outputs(tmp_path, proc_out, proc_err):
    texts = {"stdout": proc_out, "stderr": proc_err}
    for path in tmp_path.rglob("*"):
        if path.is_file() and path.suffix in (".log", ".err", ".txt", ".ini", ".tm2", ".csv") \
                and path.name not in ("job.txt", "netrc"):
            texts[str(path)] = path.read_bytes()
    return texts


@pytest.mark.parametrize("source", ["script", "netrc"])
@pytest.mark.parametrize("mode", ["pasv", "port"])
def test_no_secret_in_any_output(tmp_path_factory, tmp_path, source, mode):
    from servers import PyFtpd
    root = tmp_path_factory.mktemp("secret-root")
    with PyFtpd(root, user="user", password=SECRET_PASS) as srv:
        srv.put("f.txt", b"hello\n")
        password = SECRET_PASS if source == "script" else ""
        script = tmp_path / "job.txt"
        script.write_bytes((f"CONN {srv.address}\r\nUSER user\r\nPASS {password}\r\n"
                            f"RETR f.txt {tmp_path}/f.txt\r\n"
                            f"LIST  {tmp_path}/list.txt\r\nQUIT\r\n").encode())
        write_ini(tmp_path / "job.ini", {"Debug": 1, "DebugEx": 1, "StartDelay": 1,
                                          "PASVMode": 1 if mode == "pasv" else 0,
                                          "StatFile": str(tmp_path / "stat.csv"), "TimeOut": 20})
        env = dict(os.environ)
        if source == "netrc":
            netrc = tmp_path / "netrc"
            netrc.write_text(f"machine {srv.host} login user password {SECRET_PASS}\n")
            netrc.chmod(0o600)
            env["NETRC"] = str(netrc)
        proc = subprocess.Popen([vanto_bin(), "-v", str(script)], cwd=tmp_path, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        # The argument list never holds a secret (it holds none to begin with).
        time.sleep(0.05)
        try:
            cmdline = open(f"/proc/{proc.pid}/cmdline", "rb").read()
        except OSError:
            cmdline = b""
        out, err = proc.communicate(timeout=30)
    assert (tmp_path / "f.txt").read_bytes() == b"hello\r\n", err  # ASCII type
    texts = outputs(tmp_path, out, err)
    texts["cmdline"] = cmdline
    assert any(b"PASS xxxxxxxx" in t for t in texts.values()), list(texts)
    for name, text in texts.items():
        assert SECRET_PASS.encode() not in text, name


# ---- each secret under each debug switch ---------------------------------------------------

# How a debug switch is given (settings of the script's file, options), and
# where its trace shows (the log or stderr) with a line of it.
SWITCHES = {
    "Debug": ({"Debug": 1}, [], "log", "*** Global Atom "),
    "DebugEx": ({"DebugEx": 1}, [], "log", "case PROCESSCOMMAND: in Dialog1()"),
    "-v": ({}, ["-v"], "stderr", "*** Global Atom "),
}


def fake_network(work, **state):
    env = fake_nmcli.install(work / "bin", work / "nm-state.json", work / "nm-calls.jsonl",
                             **state)
    return env, lambda: fake_nmcli.calls(work / "nm-calls.jsonl")


def pass_case(tmp_path, work, stack, netrc):
    """PASS with the password in the script or from netrc; a RETR fills the
    statistics file."""
    from servers import PyFtpd
    info = stack.enter_context(PyFtpd(work / "root", user="user", password=SECRET_PASS))
    info.put("f.txt", b"hello\n")
    env = {}
    if netrc:
        path = work / "netrc"
        path.write_text(f"machine {info.host} login user password {SECRET_PASS}\n")
        path.chmod(0o600)
        env["NETRC"] = str(path)
    text = (f"CONN {info.address}\nUSER user\nPASS {'' if netrc else SECRET_PASS}\n"
            f"BINARY\nRETR f.txt {tmp_path}/f.txt\nQUIT\n")

    def check(res):
        assert res.exit_code == "Success", res.describe()
        assert (tmp_path / "f.txt").read_bytes() == b"hello\n"
        return {}
    return text, env, check


def acct_case(tmp_path, work, fake_ftp):
    # Real servers here take no ACCT: the fake one asks for it after PASS.
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"USER u\r\n"), ("send", b"331 pw\r\n"),
                    ("expect", b"PASS p\r\n"), ("send", b"230 in\r\n"),
                    ("expect", f"ACCT {SECRET_PASS}\r\n".encode()), ("send", b"230 ok\r\n"),
                    ("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")])
    text = f"CONN {srv.address}\nUSER u\nPASS p\nACCT {SECRET_PASS}\nQUIT\n"

    def check(res):
        srv.check()
        assert res.exit_code == "Success", res.describe()
        return {}
    return text, {}, check


def dial_case(tmp_path, work, up):
    env, calls = fake_network(work, up=up)
    text = f"DIAL ISP, alice, {SECRET_PASS}\n"

    def check(res):
        got = calls()
        assert res.exit_code == ("Success" if up == "ok" else "Failure"), res.describe()
        # The secret reached nmcli, through its passwd-file only.
        ups = [c for c in got if "up" in c["argv"]]
        assert ups and all(f"password:{SECRET_PASS}\n" in c["passwd"] for c in ups), got
        return {f"nmcli call {i}": "\0".join(c["argv"]).encode() for i, c in enumerate(got)}
    return text, env, check


def udef_pass_case(tmp_path, work, fake_ftp):
    # A second login sent by UDEF, as a server with an odd login may need.
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"USER u\r\n"), ("send", b"331 pw\r\n"),
                    ("expect", b"PASS p\r\n"), ("send", b"230 in\r\n"),
                    ("expect", b"USER admin\r\n"), ("send", b"331 pw\r\n"),
                    ("expect", f"PASS {SECRET_PASS}\r\n".encode()), ("send", b"230 in\r\n"),
                    ("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")])
    text = (f"CONN {srv.address}\nUSER u\nPASS p\nUDEF USER admin 331\n"
            f"UDEF PASS {SECRET_PASS} 230\nQUIT\n")

    def check(res):
        srv.check()
        assert res.exit_code == "Success", res.describe()
        return {}
    return text, {}, check


def wget_case(tmp_path, work, stack):
    # An address with "user:password@": one file fetched, one refused (404),
    # so that the fetch, its debug lines and its failure are all shown.
    from http_server import HttpServer
    web = stack.enter_context(HttpServer(work / "www"))
    (web.root / "a.csv").write_bytes(b"a;1\n")
    base = f"http://user:{SECRET_PASS}@127.0.0.1:{web.port}"
    text = f"WGET {base}/a.csv {tmp_path}/a.csv\nWGET {base}/gone.csv {tmp_path}/gone.csv\n"

    def check(res):
        assert res.exit_code == "Failure", res.describe()
        assert (tmp_path / "a.csv").read_bytes() == b"a;1\n"
        # The password went to the server, in its Authorization header.
        assert all("Authorization" in headers for _, headers in web.requests), web.requests
        return {}
    return text, {}, check


# Each makes (script text, environment, check of the run giving more texts
# to search) from (tmp_path, work folder, exit stack, fake_ftp).
SOURCES = {
    "pass-script": lambda tmp, work, stack, fake: pass_case(tmp, work, stack, netrc=False),
    "pass-netrc": lambda tmp, work, stack, fake: pass_case(tmp, work, stack, netrc=True),
    "acct": lambda tmp, work, stack, fake: acct_case(tmp, work, fake),
    "dial": lambda tmp, work, stack, fake: dial_case(tmp, work, "ok"),
    "dial-fails": lambda tmp, work, stack, fake: dial_case(tmp, work, "fail"),
    "udef-pass": lambda tmp, work, stack, fake: udef_pass_case(tmp, work, fake),
    "wget-address": lambda tmp, work, stack, fake: wget_case(tmp, work, stack),
}


@pytest.mark.parametrize("switch", SWITCHES.keys())
@pytest.mark.parametrize("source", SOURCES.keys())
def test_no_secret_under_each_debug_switch(tmp_path_factory, tmp_path, fake_ftp, source, switch):
    work = tmp_path_factory.mktemp("secret-work")   # server root, netrc, fake nmcli
    settings, options, where, trace = SWITCHES[switch]
    with contextlib.ExitStack() as stack:
        text, env, check = SOURCES[source](tmp_path, work, stack, fake_ftp)
        res = run_vanto(tmp_path, text, env=env, timeout=30,
                        args=[*options, str(tmp_path / "job.txt")],
                        settings={**settings, "StartDelay": 1, "TimeOut": 20, "DialRetry": 1,
                                  "StatFile": str(tmp_path / "stat.csv")})
        texts = check(res)
    texts.update(outputs(tmp_path, res.stdout.encode(), res.stderr.encode()))
    # The switch took effect: its trace is there.
    assert trace in (res.stderr if where == "stderr" else res.log_text), res.describe()
    for name, blob in texts.items():
        assert SECRET_PASS.encode() not in blob, (name, res.describe())


# ---- --check -----------------------------------------------------------------------------------

# Each line that holds a secret, and how --check lists it.
CHECKED = {
    "pass": (f"PASS {SECRET_PASS}", "PASS xxxxxxxx"),
    "acct": (f"ACCT {SECRET_PASS}", "ACCT xxxxxxxx"),
    "dial": (f'DIAL "Office, VPN", alice, {SECRET_PASS}', 'DIAL "Office, VPN", alice, xxxxxxxx'),
    "wget": (f"WGET https://alice:{SECRET_PASS}@www.example.org/a.csv /srv/a.csv",
             "WGET https://alice:xxxxxxxx@www.example.org/a.csv /srv/a.csv"),
    "udef": (f"UDEF PASS {SECRET_PASS} 230", "UDEF PASS xxxxxxxx 230"),
}


@pytest.mark.parametrize("line,listed", CHECKED.values(), ids=CHECKED.keys())
def test_check_lists_secrets_masked(tmp_path, line, listed):
    script = tmp_path / "job.txt"
    script.write_bytes(f"CONN 127.0.0.1:2121\r\nUSER u\r\nPASS p\r\n{line}\r\nQUIT\r\n".encode())
    proc = subprocess.run([str(vanto_bin()), "--check", str(script)], cwd=tmp_path,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert f"line 4: {listed}\n".encode() in proc.stdout, proc.stdout
    assert SECRET_PASS.encode() not in proc.stdout + proc.stderr


# ---- the terminal ----------------------------------------------------------------------------

ESCAPE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def drawn_on_terminal(cwd, argv, env, limit=25):
    """Runs the program with a pseudo-terminal as its controlling terminal,
    stdin, stdout and stderr. Returns (exit status, everything drawn)."""
    return on_terminal(argv, cwd, limit, env=env, winsize=(24, 100))


def test_no_secret_drawn_on_the_terminal(tmp_path_factory, tmp_path, fake_ftp):
    # The panel is redrawn while each command runs (the dial's pause and the
    # wait give it many frames), with every trace on the same terminal.
    work = tmp_path_factory.mktemp("secret-work")
    env, calls = fake_network(work)
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"USER u\r\n"), ("send", b"331 pw\r\n"),
                    ("expect", f"PASS {SECRET_PASS}\r\n".encode()), ("send", b"230 in\r\n"),
                    ("expect", f"ACCT {SECRET_PASS}\r\n".encode()), ("send", b"230 ok\r\n"),
                    ("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")], timeout=20)
    from http_server import HttpServer
    script = tmp_path / "job.txt"
    with HttpServer(work / "www") as web:
        (web.root / "a.csv").write_bytes(b"a;1\n" * 1000)
        script.write_bytes((f"DIAL ISP, alice, {SECRET_PASS}\r\nCONN {srv.address}\r\nUSER u\r\n"
                            f"PASS {SECRET_PASS}\r\nACCT {SECRET_PASS}\r\n"
                            f"WGET http://u:{SECRET_PASS}@127.0.0.1:{web.port}/a.csv {tmp_path}/a.csv\r\n"
                            "WFOR 0:1\r\nQUIT\r\n").encode())
        write_ini(tmp_path / "job.ini", {"Debug": 1, "DebugEx": 1, "StartDelay": 1, "TimeOut": 20})
        status, shown = drawn_on_terminal(tmp_path, ["-v", str(script)], env)
    srv.check()
    assert status == 0, shown
    assert any(f"password:{SECRET_PASS}" in c.get("passwd", "") for c in calls())
    # The panel was drawn, with the commands that hold the secrets.
    plain = ESCAPE.sub(b"", shown)
    for field in (b"Command:", b"Establish Dial Up Session", b"Send Password",
                  b"Specify Account", b"Retrieve Web File"):
        assert field in plain, shown
    assert SECRET_PASS.encode() not in shown
    assert SECRET_PASS.encode() not in plain


# ---- a crash while the password is held --------------------------------------------------------

def allow_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def core_files(folder):
    return sorted(p for p in Path(folder).iterdir() if p.name.startswith("core"))


def cores_are_written_here(folder):
    """A plain program killed by SIGSEGV leaves its core file in FOLDER: the
    machine's settings let a crash be seen at all."""
    folder.mkdir()
    proc = subprocess.Popen(["/bin/sleep", "30"], cwd=folder, preexec_fn=allow_core_files)
    time.sleep(0.1)
    proc.send_signal(signal.SIGSEGV)
    proc.wait(timeout=10)
    return core_files(folder) != []


@pytest.mark.parametrize("sig", [signal.SIGQUIT, signal.SIGABRT])
def test_a_crash_leaves_no_core_file_with_the_password(tmp_path_factory, tmp_path, sig):
    if open("/proc/sys/kernel/core_pattern").read().startswith("|"):
        pytest.skip("core files go to a program here, not to the crashed process's folder")
    if open("/proc/sys/fs/suid_dumpable").read().strip() == "1":
        pytest.skip("fs.suid_dumpable=1 dumps every process, whatever it asks for")
    if not cores_are_written_here(tmp_path_factory.mktemp("control") / "sleep"):
        pytest.skip("no core file from a plain crash on this machine")
    from servers import PyFtpd
    with PyFtpd(tmp_path_factory.mktemp("secret-root"), user="user", password=SECRET_PASS) as srv:
        script = tmp_path / "job.txt"
        script.write_bytes((f"CONN {srv.address}\r\nUSER user\r\nPASS {SECRET_PASS}\r\n"
                            "WFOR 0:20\r\nQUIT\r\n").encode())
        write_ini(tmp_path / "job.ini", {"StartDelay": 1, "TimeOut": 30, "Debug": 1})
        proc = subprocess.Popen([str(vanto_bin()), str(script)], cwd=tmp_path,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True,
                                preexec_fn=allow_core_files)
        try:
            deadline = time.monotonic() + 10
            log = tmp_path / "job.log"
            while b"\n230 " not in (log.read_bytes() if log.exists() else b""):
                assert time.monotonic() < deadline and proc.poll() is None, "no login"
                time.sleep(0.05)
            time.sleep(0.3)
            # Logged in and waiting: the password is in memory now.
            for name in ("cmdline", "environ"):
                with open(f"/proc/{proc.pid}/{name}", "rb") as f:
                    assert SECRET_PASS.encode() not in f.read(), name
            proc.send_signal(sig)
            status = proc.wait(timeout=10)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
    assert status == -sig
    cores = core_files(tmp_path)
    held = [p.name for p in cores if SECRET_PASS.encode() in p.read_bytes()]
    assert cores == [], f"core files {[p.name for p in cores]}, with the password: {held}"
