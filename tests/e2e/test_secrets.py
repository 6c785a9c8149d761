"""No secret in any output: the password of a run (from the script, or from
a netrc file), with every debug switch on, appears in no log, error log,
statistics file, stdout, stderr or argument list."""

import os
import subprocess
import time

import pytest

from harness import vanto_bin, write_ini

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
