"""The script engine without a network: local commands, the sequencer's
failures, the run end with its outcome and programs, signals, the status
panel, and scripts that try to break the parser."""

import fcntl
import os
import pty
import re
import select
import signal
import subprocess
import termios
import time

import pytest

from harness import run_vanto, vanto_bin, wait_for


def current_minute_script():
    """A WTIL line for the current minute (waits out a minute's last seconds
    so that the first ten-second tick still falls in it)."""
    if time.localtime().tm_sec > 45:
        time.sleep(61 - time.localtime().tm_sec)
    now = time.localtime()
    return f"WTIL {now.tm_hour}:{now.tm_min}\n"


def test_local_script_runs_to_success_and_starts_the_success_program(tmp_path):
    done = tmp_path / "on-success"
    script = ("EXEC -s:d /bin/sh -c \"echo hidden && touch " + str(tmp_path / "exec-ran") + "\"\n"
              "WFOR 0:1\n"
              "GOTO somewhere\n"
              "KILL 5\n"
              + current_minute_script())
    res = run_vanto(tmp_path, script,
                    settings={"OnSuccessExec": f"touch {done}", "OnFailExec": "touch never",
                              "Debug": 1},
                    global_settings={"OnSuccessExec": "touch not-this-one"}, timeout=40)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert res.log.startswith(b"*** VANTO v1.5.0 ") and b" - Starting\r\n" in res.log
    assert res.log.endswith(b" - Ending\r\n")
    assert b"*** GOTO command has been removed" in res.log
    assert wait_for(tmp_path / "exec-ran") and wait_for(done)
    assert "hidden" not in res.stdout  # switch D: no output reaches us
    assert not (tmp_path / "not-this-one").exists()
    assert 1 <= res.elapsed <= 25


def test_failing_exec_fails_the_run_and_starts_the_failure_program(tmp_path):
    done = tmp_path / "on-fail"
    res = run_vanto(tmp_path, "EXEC /no/such/program --now\nEXEC touch never\n",
                    global_settings={"OnFailExec": f"-s:n touch {done}"})
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert res.err == b"WinExec() return an error in ExecEXEC()"
    assert wait_for(done)
    assert not (tmp_path / "never").exists()


@pytest.mark.parametrize("script, message", [
    ("QUIT\n", b"CheckPreReq() FALSE"),
    ("WFOR 12\n", b"WFOR needs a time span written M:S"),
    ("WTIL 1230\n", b"WTIL needs a clock time written H:M"),
    ("WTIL 25:00\n", b"WTIL time out of range"),
    ("NLST *.txt\n", b"CheckPreReq() FALSE"),
])
def test_refused_steps(tmp_path, script, message):
    res = run_vanto(tmp_path, script)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert res.err.startswith(message), res.err


def test_debugex_traces_every_command_step(tmp_path):
    res = run_vanto(tmp_path, "GOTO a\nEXEC true\nWFOR :2\n", settings={"DebugEx": 1})
    assert res.returncode == 0, res.describe()
    assert re.findall(rb"Command=(\d+)\r\n", res.log) == [b"29", b"12", b"27", b"0"]
    assert b"case PROCESSCOMMAND: in Dialog1()\r\n" in res.err
    assert b"GlobalAddAtom\r\n" in res.err and b"GlobalDeleteAtom\r\n" in res.err
    assert 2.0 <= res.elapsed < 5.0, res.elapsed


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGHUP])
def test_cancel_and_close_during_a_wait(tmp_path, sig):
    def interrupt(proc):
        time.sleep(1.5)
        proc.send_signal(sig)

    res = run_vanto(tmp_path, "WFOR 1:00\n", settings={"Debug": 1}, during=interrupt, timeout=20)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert res.elapsed < 10
    assert res.log.endswith(b" - Ending\r\n")
    assert b"Global Atom" in res.log and b"Removed" in res.log
    assert not (tmp_path / "job.ini.lock").exists()
    if sig == signal.SIGINT:
        assert b"User Cancelled\r\n" in res.err
    else:
        assert b"User Cancelled" not in res.err


@pytest.mark.parametrize("content", [
    bytes(range(256)) * 50,                    # binary bytes
    b"EXEC " + b"x" * 100000 + b"\r\n",        # one very long line
    b"",                                       # nothing at all
    b"GOTO\n" * 3 + b"\x00\x00\r\r\r\n\n",
    b"\n" * 10000,
])
def test_hostile_scripts_end_cleanly(tmp_path, content):
    res = run_vanto(tmp_path, content, timeout=20)
    assert res.returncode in (0, 1), res.describe()
    assert res.exit_code in ("Success", "Failure")
    assert res.log.endswith(b" - Ending\r\n")


def test_a_directory_as_script(tmp_path):
    (tmp_path / "job.txt").mkdir()
    res = run_vanto(tmp_path, None)
    assert res.returncode == 1 and res.err == b"Error Reading Script", res.describe()


def test_two_empty_lines_end_the_script(tmp_path):
    res = run_vanto(tmp_path, "GOTO a\n\n\nEXEC /no/such/program\n")
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()


def start_on_terminal(tmp_path, script):
    """Starts vanto with a pseudo-terminal as stdin, stderr and controlling
    tty; returns the process and the terminal's master side."""
    (tmp_path / "job.txt").write_bytes(script.replace("\n", "\r\n").encode())
    master, slave = pty.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([str(vanto_bin()), str(tmp_path / "job.txt")], cwd=tmp_path,
                            stdin=slave, stdout=subprocess.DEVNULL, stderr=slave,
                            preexec_fn=own_terminal, close_fds=True)
    os.close(slave)
    return proc, master


def run_on_terminal(tmp_path, script, seconds):
    """Runs vanto on a pseudo-terminal; returns its status and what it drew."""
    proc, master = start_on_terminal(tmp_path, script)
    out = b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        r, _, _ = select.select([master], [], [], 0.1)
        if r:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        if proc.poll() is not None and not r:
            break
    proc.wait(timeout=10)
    os.close(master)
    return proc.returncode, out


def test_status_panel_is_drawn_on_a_terminal_only(tmp_path):
    code, drawn = run_on_terminal(tmp_path, "WFOR :2\n", 10)
    assert code == 0
    assert b"Command: Wait" in drawn and b"Local:" in drawn
    res = run_vanto(tmp_path, "WFOR :1\n")
    assert res.returncode == 0 and res.stderr == ""


def test_escape_key_cancels_on_a_terminal(tmp_path):
    proc, master = start_on_terminal(tmp_path, "WFOR 1:00\n")
    time.sleep(1.5)
    os.write(master, b"\x1b")
    try:
        deadline = time.monotonic() + 10
        while proc.poll() is None and time.monotonic() < deadline:
            select.select([master], [], [], 0.1)
            try:
                os.read(master, 65536)
            except OSError:
                pass
        assert proc.wait(timeout=1) == 1
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
    assert (tmp_path / "job.err").read_bytes().endswith(b"User Cancelled\r\n")
    assert "ExitCode=Failure" in (tmp_path / "job.ini").read_text()
