"""The program as a Linux user meets it: its options, what it says on stderr
when a run ends early or fails, PASS from a netrc file, and the panel on a
narrow terminal. The log, the error log and the settings file keep their
texts; only stderr says more."""

import fcntl
import os
import pty
import re
import select
import struct
import subprocess
import termios
import time

import pytest

from harness import vanto_bin, write_ini
from servers import free_port

QUICK = {"TimeOut": 10}


def login(srv, *lines):
    return "\n".join([f"CONN {srv.address}", f"USER {srv.user}", f"PASS {srv.password}",
                      *lines]) + "\n"


# ---- options ---------------------------------------------------------------------

def test_unknown_option_prints_usage_and_creates_nothing(tmp_path, vanto):
    res = vanto(None, args=["--bogus", "job.txt"])
    assert res.returncode == 2, res.describe()
    assert "unknown option '--bogus'" in res.stderr and "Usage: vanto" in res.stderr
    assert list(tmp_path.iterdir()) == []


def test_help_lists_every_command_and_setting(tmp_path):
    proc = subprocess.run([str(vanto_bin()), "--help"], capture_output=True, text=True,
                          cwd=tmp_path, timeout=10)
    assert proc.returncode == 0 and proc.stderr == ""
    for word in ["CONN", "USER", "PASS", "ACCT", "TYPE", "RETR", "STOR", "LIST", "NLST", "MGET",
                 "MPUT", "DELR", "DELL", "CHWD", "MDIR", "RDIR", "SMNT", "UDEF", "QUIT", "EXEC",
                 "WFOR", "WTIL", "DIAL", "WGET", "--check", "--verbose", "--version"]:
        assert word in proc.stdout, word
    assert re.search(r"PORTAnyPeer\s+both\s+0\b", proc.stdout)
    assert re.search(r"DialWait\s+both\s+90\b", proc.stdout)
    assert re.search(r"TimeOut\s+both\s+60\b", proc.stdout)
    version = subprocess.run([str(vanto_bin()), "-V"], capture_output=True, text=True, timeout=10)
    assert version.returncode == 0 and version.stdout == "VANTO v1.5.0\n"


def test_double_dash_runs_a_script_named_with_a_dash(tmp_path, vanto):
    res = vanto("GOTO\n", script_name="-x.txt", args=["--", "-x.txt"])
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    assert (tmp_path / "-x.log").exists()


@pytest.mark.parametrize("make,reason", [
    (lambda p: None, "no such file"),
    (lambda p: p.mkdir(), "it is a directory"),
])
def test_unreadable_script_fails_with_its_usual_text_and_says_why(tmp_path, vanto, make, reason):
    make(tmp_path / "job.txt")
    res = vanto(None)
    assert (res.returncode, res.exit_code) == (1, "Failure"), res.describe()
    assert res.err == b"Error Reading Script"
    assert f"vanto: cannot read the script {tmp_path / 'job.txt'}: {reason} (Error Reading Script)" \
        in res.stderr, res.describe()


def test_verbose_copies_the_trace_to_stderr(pyftpd, vanto, tmp_path):
    res = vanto(login(pyftpd, "QUIT"), settings=QUICK, args=["-v", str(tmp_path / "job.txt")])
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    for line in ["*** USER user", "*** PASS xxxxxxxx", "*** QUIT"]:
        assert line + "\n" in res.stderr and (line + "\r\n").encode() in res.log, res.describe()
    assert "secret" not in res.stderr and b"secret" not in res.log


# ---- after the run -----------------------------------------------------------------

@pytest.mark.parametrize("body,note", [
    ("BINARY\nSTRO up.txt /tmp/up.txt\nQUIT\nQUIT\n",
     "vanto: the script ended at line 5: 'STRO' is not a command; 2 lines after it were not run"),
    ("BINARY\n\n\nQUIT\n",
     "vanto: the script ended at line 6 at two empty lines; 1 line after them was not run"),
])
def test_a_run_that_ended_early_says_so_on_stderr_only(pyftpd, vanto, body, note):
    res = vanto(login(pyftpd, body), settings=QUICK)
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    assert res.stderr == note + "\n", res.describe()
    assert res.err == b"" and b"QUIT" not in res.log


def test_refused_connection_names_host_and_port(vanto):
    port = free_port()
    res = vanto(f"CONN 127.0.0.1:{port}\nQUIT\n", settings=QUICK)
    assert res.err == b"Winsock error 10061 on Control Socket"
    assert (f"vanto: CONN 127.0.0.1:{port}: connection refused "
            "(Winsock error 10061 on Control Socket)\n") in res.stderr, res.describe()


def test_missing_local_file_is_named_with_the_reason(pyftpd, vanto, tmp_path):
    missing = tmp_path / "missing.txt"
    res = vanto(login(pyftpd, "BINARY", f"STOR up.txt {missing}", "QUIT"), settings=QUICK)
    assert res.err == f"_open()=HFILE_ERROR with Filename={missing}\r\n".encode()
    assert (f"vanto: STOR up.txt from {missing} on {pyftpd.address}: cannot open the local file "
            f"{missing}: no such file or directory") in res.stderr, res.describe()


def test_server_refusal_names_the_remote_file(pyftpd, vanto, tmp_path):
    res = vanto(login(pyftpd, "BINARY", f"RETR nothere.txt {tmp_path / 'x.txt'}", "QUIT"),
                settings=QUICK)
    assert re.fullmatch(rb"550 [^\r\n]*\r\n", res.err), res.describe()
    line = re.search(r"^vanto: (.*)$", res.stderr, re.M)
    assert line, res.describe()
    assert line.group(1).startswith(f"RETR nothere.txt to {tmp_path / 'x.txt'} on "
                                    f"{pyftpd.address}: the server refused it: 550 ")


# ---- PASS from netrc ---------------------------------------------------------------

@pytest.mark.parametrize("entry", [
    "machine 127.0.0.1 login user password secret\n",
    "machine elsewhere login user password wrong\n\ndefault\n  login user\n  password secret\n",
])
def test_pass_without_terminal_takes_the_netrc_password(pyftpd, vanto, tmp_path, entry):
    netrc = tmp_path / "netrc"
    netrc.write_text(entry)
    netrc.chmod(0o600)
    res = vanto(f"CONN {pyftpd.address}\nUSER user\nPASS\nQUIT\n",
                settings={**QUICK, "Debug": 1}, env={"NETRC": netrc})
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    assert b"*** PASS xxxxxxxx\r\n" in res.log
    assert b"secret" not in res.log + res.err and "secret" not in res.stderr


def test_netrc_that_others_can_read_is_refused(pyftpd, vanto, tmp_path):
    netrc = tmp_path / "netrc"
    netrc.write_text("machine 127.0.0.1 login user password secret\n")
    netrc.chmod(0o644)
    res = vanto(f"CONN {pyftpd.address}\nUSER user\nPASS\nQUIT\n", settings=QUICK,
                env={"NETRC": netrc})
    assert (res.returncode, res.exit_code) == (1, "Failure"), res.describe()
    assert res.err == b"User Cancelled\r\n"
    assert f"vanto: {netrc} can be read by others (mode 0644)" in res.stderr, res.describe()


# ---- the panel on a narrow terminal ---------------------------------------------------

def run_on_narrow_pty(tmp_path, text, settings, columns=40, limit=20, resize=None):
    """Run with stderr on a pty of ``columns``; ``resize`` = (seconds, columns)
    narrows it during the run. Returns (status, output[, output after the resize])."""
    path = tmp_path / "job.txt"
    path.write_bytes(text.replace("\n", "\r\n").encode())
    write_ini(tmp_path / "job.ini", settings)
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    proc = subprocess.Popen([str(vanto_bin()), str(path)], cwd=tmp_path, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=slave, start_new_session=True)
    os.close(slave)
    out, deadline, start, resized_at = b"", time.monotonic() + limit, time.monotonic(), None
    try:
        while time.monotonic() < deadline:
            if resize and resized_at is None and time.monotonic() - start > resize[0]:
                fcntl.ioctl(master, termios.TIOCSWINSZ, struct.pack("HHHH", 24, resize[1], 0, 0))
                resized_at = len(out)
            if select.select([master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                break
        status = proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        if resize:
            return status, out.decode("utf-8", "replace"), out[resized_at or 0:].decode("utf-8", "replace")
        return status, out.decode("utf-8", "replace")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, 9)
            proc.wait()
        os.close(master)


def test_panel_stays_within_a_40_column_terminal(fake_ftp, tmp_path):
    data = bytes(range(256)) * 1200
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"USER anon\r\n"), ("send", b"331 pw\r\n"),
                    ("expect", b"PASS x\r\n"), ("send", b"230 in\r\n"),
                    ("expect", b"TYPE I\r\n"), ("send", b"200 ok\r\n"),
                    ("expect", b"PASV\r\n"), ("pasv_listen",),
                    ("expect", b"RETR f.bin\r\n"),
                    ("send", f"150 Opening BINARY mode data connection for f.bin ({len(data)} bytes)."
                             "\r\n".encode()),
                    ("data_send", data[:100_000]), ("sleep", 0.4), ("data_send", data[100_000:]),
                    ("data_close",), ("send", b"226 done\r\n"),
                    ("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")])
    target = tmp_path / "a-rather-long-directory-name-for-the-panel" / "f.bin"
    target.parent.mkdir()
    status, out = run_on_narrow_pty(
        tmp_path, f"CONN {srv.address}\nUSER anon\nPASS x\nBINARY\nRETR f.bin {target}\n"
                  "WFOR 0:02\nQUIT\n", {**QUICK, "PASVMode": 1})
    srv.check()
    assert status == 0, out
    assert target.read_bytes() == data
    plain = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", out)
    pieces = [p for p in re.split(r"[\r\n]", plain) if p]
    assert pieces and max(len(p) for p in pieces) <= 40, [p for p in pieces if len(p) > 40]
    assert f"of {len(data)}" in plain          # the byte count with its total
    assert re.search(r"Time Remaining :0[12]", plain)
    assert out.endswith("\x1b[J")              # the panel is gone at the end


def test_panel_is_redrawn_to_the_new_width_after_a_resize(tmp_path):
    status, out, after = run_on_narrow_pty(tmp_path, "WFOR 0:03\n", QUICK, columns=70,
                                           resize=(1.2, 30))
    assert status == 0, out
    # the first draw after the resize clears the old panel and cuts to 30 columns
    assert "\x1b[J" in after, after
    redrawn = after[after.index("\x1b[J"):]
    plain = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", redrawn)
    pieces = [p for p in re.split(r"[\r\n]", plain) if p]
    assert pieces and max(len(p) for p in pieces) <= 30, pieces
    assert max(len(p) for p in re.split(r"[\r\n]", re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", out))) > 30
