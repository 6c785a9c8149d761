"""Text from outside the program as the user meets it: a hostile server's
reply cannot drive the terminal or the log viewer, a NUL byte cannot cut a
script line short, secrets stay out of the logs and the debug prompt, waits
cannot overflow, and programs started by the script are out of reach of the
keys meant for the program."""

import os
import signal
import time

import pytest

import harness
from harness import write_ini

LOGIN = [("send", b"220 ready\r\n"),
         ("expect", b"USER anon\r\n"), ("send", b"331 pw please\r\n"),
         ("expect", b"PASS x\r\n"), ("send", b"230 in\r\n")]
QUIT = [("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")]
RAW_CONTROLS = (b"\x1b", b"\x07", b"\x00", b"\x7f")


def script(address, *lines):
    return "\n".join([f"CONN {address}", *lines]) + "\n"


def failed(res):
    assert (res.returncode, res.exit_code) == (1, "Failure"), res.describe()


# ---- a hostile server's text -----------------------------------------------------------

def test_control_characters_of_a_refusal_are_shown_escaped(fake_ftp, vanto):
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"USER anon\r\n"),
                    ("send", b"530 no \x1b[2J\x1b]0;owned\x07 nul\x00 del\x7f\r\n"), ("drain", 5)])
    res = vanto(script(srv.address, "USER anon", "QUIT"))
    srv.check()
    failed(res)
    shown = b"530 no \\x1b[2J\\x1b]0;owned\\x07 nul\\x00 del\\x7f\r\n"
    assert res.err == shown, res.describe()
    assert shown in res.log, res.describe()
    stderr = res.stderr.encode("latin-1")
    assert shown.rstrip(b"\r\n") in stderr, res.describe()
    for blob in (res.err, res.log, stderr):
        for raw in RAW_CONTROLS:
            assert raw not in blob, (raw, blob)
    # The well-behaved parts keep their bytes and CR LF line ends.
    assert b"\r\n220 ready\r\n" in res.log


# ---- a NUL byte in a script line ----------------------------------------------------------

def test_a_script_line_with_a_nul_byte_is_refused_before_anything_is_sent(fake_ftp, vanto,
                                                                        tmp_path):
    srv = fake_ftp(LOGIN + [("drain", 5)])
    text = script(srv.address, "USER anon", "PASS x").encode() + \
        b"RETR re\x00mote " + str(tmp_path / "local").encode() + b"\nQUIT\n"
    res = vanto(text.replace(b"\n", b"\r\n"))
    srv.check()
    failed(res)
    assert res.err == b"Script line 4 holds a NUL byte and is not run\r\n", res.describe()
    assert srv.received == [b"USER anon\r\n", b"PASS x\r\n"]  # no PORT, RETR or QUIT
    assert not (tmp_path / "local").exists()


def test_a_local_command_with_a_nul_byte_does_not_run(vanto, tmp_path):
    res = vanto(b"GOTO a\r\nEXEC touch made\x00 other\r\n")
    failed(res)
    assert res.err == b"Script line 2 holds a NUL byte and is not run\r\n", res.describe()
    time.sleep(0.3)
    assert not (tmp_path / "made").exists()


# ---- secrets ----------------------------------------------------------------------------

def test_account_is_masked_in_the_debug_log(fake_ftp, vanto):
    srv = fake_ftp(LOGIN + [("expect", b"ACCT acc-s3cret\r\n"), ("send", b"230 ok\r\n")] + QUIT)
    res = vanto(script(srv.address, "USER anon", "PASS x", "ACCT acc-s3cret", "QUIT"),
                settings={"Debug": 1})
    srv.check()
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    for blob in (res.log, res.err):
        assert b"*** ACCT xxxxxxxx\r\n" in blob and b"*** PASS xxxxxxxx\r\n" in blob
        assert b"acc-s3cret" not in blob


def on_terminal(tmp_path, text, respond, settings=None, limit=20):
    """Run vanto on a pseudo-terminal (its controlling terminal, stdin and
    stderr). ``respond(shown, master)`` is called every tenth of a second.
    Returns (exit status, everything the terminal showed)."""
    path = tmp_path / "job.txt"
    path.write_bytes(text.replace("\n", "\r\n").encode())
    if settings:
        write_ini(tmp_path / "job.ini", settings)
    return harness.on_terminal([path], tmp_path, limit, respond=respond)


def test_debug_prompt_masks_password_and_account(fake_ftp, tmp_path):
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"USER anon\r\n"), ("send", b"331 pw\r\n"),
                    ("expect", b"PASS pw-s3cret\r\n"), ("send", b"230 in\r\n"),
                    ("expect", b"ACCT acc-s3cret\r\n"), ("send", b"230 ok\r\n")] + QUIT)
    answered = [0]

    def say_yes(shown, master):
        if shown.count(b"[y/N] ") > answered[0]:
            answered[0] += 1
            os.write(master, b"y\n")

    status, shown = on_terminal(
        tmp_path, script(srv.address, "USER anon", "PASS pw-s3cret", "ACCT acc-s3cret", "QUIT"),
        say_yes, settings={"DebugMessages": 1})
    srv.check()
    assert status == 0, shown
    assert b"About to send PASS xxxxxxxx" in shown and b"About to send ACCT xxxxxxxx" in shown
    assert b"s3cret" not in shown


# ---- waits the timer cannot count -----------------------------------------------------------

@pytest.mark.parametrize("line, message", [
    ("WFOR 35791395:0", b'WFOR wait too long: "35791395:0"'),
    ("WFOR 0:1073741824", b'WFOR wait too long: "0:1073741824"'),
    ("WFOR 17895697:4", b'WFOR wait too long: "17895697:4"'),
    ("WFOR 99999999999999999999999999:0", b"WFOR wait too long"),
    ("WTIL 4294967296:5", b"WTIL time out of range"),
    ("WTIL 12:4294967296", b"WTIL time out of range"),
])
def test_waits_beyond_the_timer_are_refused(vanto, line, message):
    res = vanto(line + "\n", timeout=10)
    failed(res)
    assert res.err.startswith(message), res.describe()
    assert res.elapsed < 5


def test_longest_wait_is_taken(vanto):
    # One tick less than the counter can hold: accepted, so it is still waiting
    # when the user cancels.
    def cancel(proc):
        time.sleep(1.5)
        proc.send_signal(signal.SIGINT)

    res = vanto("WFOR 17895697:3\n", during=cancel, timeout=15)
    failed(res)
    assert res.err == b"User Cancelled\r\n", res.describe()


# ---- started programs and the terminal's keys ------------------------------------------------

def test_ctrl_c_cancels_the_run_but_not_the_program_it_started(tmp_path):
    pidfile = tmp_path / "pid"
    state = {"sent": False}

    def ctrl_c_once_started(shown, master):
        if not state["sent"] and pidfile.exists() and pidfile.read_text().strip():
            time.sleep(0.3)
            os.write(master, b"\x03")
            state["sent"] = True

    text = f'EXEC sh -c "echo $$ > {pidfile} && exec sleep 30"\nWFOR 0:20\n'
    status, shown = on_terminal(tmp_path, text, ctrl_c_once_started)
    pid = int(pidfile.read_text()) if pidfile.exists() else None
    try:
        assert state["sent"], shown
        assert status == 1, shown
        assert (tmp_path / "job.err").read_bytes().endswith(b"User Cancelled\r\n")
        assert "ExitCode=Failure" in (tmp_path / "job.ini").read_text()
        os.kill(pid, 0)  # still running
        assert os.readlink(f"/proc/{pid}/fd/0") == "/dev/null"
        assert os.getpgid(pid) == pid  # a process group of its own
    finally:
        if pid is not None:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
