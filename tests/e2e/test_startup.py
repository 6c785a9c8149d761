"""Start-up: the files a run derives from its script name, the settings it
reads, the log files it opens, and the input it refuses."""

import os
import re
import socket
import time

import pytest

from harness import run_vanto, wait_for

HEADER = rb"\*\*\* VANTO v1\.5\.0 (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4} - "


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_absolute_script_name_derives_every_file(tmp_path):
    # A script of one unknown word: the run ends at once, successfully.
    res = run_vanto(tmp_path, "NOSUCHWORD\n", script_name="daily.txt",
                    settings={"Debug": 1}, global_settings={"DebugEx": 0})
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (tmp_path / "daily.log").exists() and (tmp_path / "daily.err").exists()
    assert re.match(HEADER + rb"Starting\r\n", res.log), res.log
    assert re.search(HEADER + rb"Ending\r\n$", res.log), res.log
    # The run marker names the settings file beside the script, and is gone.
    assert f"*** Global Atom {tmp_path}/daily.ini Added\r\n".encode() in res.log
    assert not (tmp_path / "daily.ini.lock").exists()
    assert not (tmp_path / "daily.tm2").exists()
    assert res.err.startswith(f"*** Global Atom {tmp_path}/daily.ini Added".encode())


def test_relative_names_cut_the_log_name_and_drop_blanks_from_the_script(tmp_path):
    res = run_vanto(tmp_path, "NOSUCHWORD\n", script_name="nightlyjob.txt",
                    args=["nightlyjob.txt"])
    assert res.returncode == 0, res.describe()
    assert (tmp_path / "nightlyj.log").exists()
    assert "ExitCode=Success" in (tmp_path / "nightlyjob.ini").read_text()

    # "my job.txt": the script read is myjob.txt, the log keeps the blank.
    res = run_vanto(tmp_path, "NOSUCHWORD\n", script_name="myjob.txt", args=["my", "job.txt"],
                    settings={"Debug": 1})
    assert res.returncode == 0, res.describe()
    assert (tmp_path / "my job.log").exists()
    assert "ExitCode=Success" in (tmp_path / "myjob.ini").read_text()
    assert f"Global Atom {tmp_path}/myjob.ini Added".encode() in (tmp_path / "my job.log").read_bytes()


def test_dot_slash_name_keeps_its_base_name(tmp_path):
    res = run_vanto(tmp_path, "NOSUCHWORD\n", script_name="daily.txt", args=["./daily.txt"])
    assert res.returncode == 0, res.describe()
    assert (tmp_path / "daily.log").exists()


@pytest.mark.parametrize("script_value, global_value, low, high", [
    (7, 30, 8, 14),     # the script's own file wins
    (None, 7, 8, 14),   # vanto.ini alone
])
def test_timeout_precedence(tmp_path, script_value, global_value, low, high):
    # A listener that accepts and never greets: only the time-out ends the run.
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        settings = {"TimeOut": script_value} if script_value is not None else {}
        res = run_vanto(tmp_path, f"CONN 127.0.0.1:{srv.getsockname()[1]}\n",
                        settings=settings, global_settings={"TimeOut": global_value}, timeout=40)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert res.err == b"VANTO Internal Timeout", res.describe()
    assert low <= res.elapsed <= high, res.elapsed


@pytest.mark.parametrize("where", ["script", "global"])
def test_append_log_file_in_either_file(tmp_path, where):
    (tmp_path / "job.log").write_bytes(b"earlier run\r\n")
    flag = {"AppendLogFile": 1}
    res = run_vanto(tmp_path, "NOSUCHWORD\n", settings=flag if where == "script" else None,
                    global_settings=flag if where == "global" else None)
    assert res.returncode == 0, res.describe()
    assert res.log.startswith(b"earlier run\r\n*** VANTO v1.5.0 ")
    assert res.log.count(b" - Starting\r\n") == 1


def test_append_creates_a_missing_log_and_without_it_the_log_is_recreated(tmp_path):
    res = run_vanto(tmp_path, "NOSUCHWORD\n", settings={"AppendLogFile": 1})
    assert res.log.startswith(b"*** VANTO"), res.describe()
    res = run_vanto(tmp_path, "NOSUCHWORD\n", settings={"AppendLogFile": 0})
    assert res.log.count(b" - Starting\r\n") == 1


def test_statistics_file_that_cannot_be_created_does_not_stop_the_run(tmp_path):
    res = run_vanto(tmp_path, "NOSUCHWORD\n",
                    settings={"StatFile": str(tmp_path / "missing" / "dir" / "x.sta")})
    assert "Can not create stat file." in res.stderr
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()


def test_template_script_opens_no_log_and_fails(tmp_path):
    res = run_vanto(tmp_path, "NOSUCHWORD\n", settings={"Template": 1}, timeout=20)
    assert res.log is None and res.err is None
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()


@pytest.mark.parametrize("arg", ["--help", "--version"])
def test_help_and_version(tmp_path, arg):
    res = run_vanto(tmp_path, None, args=[arg])
    assert res.returncode == 0 and "VANTO" in res.stdout.upper()
    assert os.listdir(tmp_path) == []


def test_no_script_name_without_a_terminal_prints_usage_and_writes_nothing(tmp_path):
    res = run_vanto(tmp_path, None, args=[])
    assert res.returncode == 2 and "Usage" in res.stderr
    assert os.listdir(tmp_path) == []


def test_empty_script_name_is_refused(tmp_path):
    res = run_vanto(tmp_path, None, args=[""])
    assert res.returncode == 2 and "empty" in res.stderr
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["/no/such/dir/job.txt", "/tmp/" + "x" * 300 + ".txt"])
def test_unusable_script_paths_fail_cleanly(tmp_path, name):
    res = run_vanto(tmp_path, None, args=[name], timeout=20)
    assert res.returncode == 1, res.describe()
    assert "Can not create log file." in res.stderr
    # The run marker beside the script cannot be made either.
    assert "Failed to Create Global Atom" in res.stderr


def test_settings_file_that_is_not_ini_text(tmp_path):
    (tmp_path / "vanto.ini").write_bytes(bytes(range(256)) * 40)
    (tmp_path / "job.ini").write_bytes(b"\x00\xff[Settings\n=\n==\n[\n")
    res = run_vanto(tmp_path, "NOSUCHWORD\n")
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()


def test_script_name_without_extension_keeps_its_files_beside_it(tmp_path):
    (tmp_path / "jobs").mkdir()
    res = run_vanto(tmp_path, b"NOSUCHWORD\r\n", script_name="jobs/nightly",
                    args=[str(tmp_path / "jobs" / "nightly")])
    assert res.returncode == 0, res.describe()
    assert sorted(os.listdir(tmp_path / "jobs")) == ["nightly", "nightly.err", "nightly.ini",
                                                     "nightly.log"]
    assert not (tmp_path / "jobs.log").exists()


@pytest.mark.parametrize("where", ["script", "global"])
def test_start_delay_setting(tmp_path, where):
    # The first command waits "StartDelay" milliseconds (700 by default);
    # 0 starts at once. Only the lower bound is timed: a slow machine may
    # take longer, never shorter.
    def run(value):
        marker = tmp_path / f"ran-{value}"
        values = {"StartDelay": value}
        start = time.monotonic()
        res = run_vanto(tmp_path, f"EXEC touch {marker}\n",
                        settings=values if where == "script" else None,
                        global_settings=values if where == "global" else None)
        elapsed = time.monotonic() - start
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        # The run does not wait for what EXEC starts.
        assert wait_for(marker)
        return elapsed

    assert run(2500) >= 2.5
    run(0)
    run(-5)            # below 0: at once as well
