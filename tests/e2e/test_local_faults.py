"""The run's own files at fixed names next to the script: the run marker,
the logs, the temporary script and the settings file, when the place they
live in is shared, read-only or left in a bad state by an earlier run."""

import fcntl
import os
import stat
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from harness import ini_value, run_vanto, write_ini


def poll(check, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(0.02)
    return None


@pytest.fixture
def immutable():
    """chattr +i on paths (binds root too); undone at teardown. Skips the
    test when the file system or the process cannot do it."""
    done = []

    def make(*paths):
        for p in paths:
            r = subprocess.run(["chattr", "+i", str(p)], capture_output=True)
            if r.returncode != 0:
                pytest.skip(f"chattr +i not possible here: {r.stderr.decode().strip()}")
            done.append(p)

    yield make
    for p in reversed(done):
        subprocess.run(["chattr", "-i", str(p)], check=False)


def test_marker_held_exclusively_by_a_stranger_fails_the_run_promptly(tmp_path):
    marker = tmp_path / "job.ini.lock"
    with open(marker, "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        res = run_vanto(tmp_path, "NOSUCHWORD\n", settings={"TimeOut": 5}, timeout=30)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert f"Failed to Create Global Atom: {marker} is locked by another process" in res.stderr
    assert res.elapsed < 15, res.elapsed


def test_marker_is_private_while_the_run_lasts(tmp_path):
    marker = tmp_path / "job.ini.lock"
    seen = []
    res = run_vanto(tmp_path, "WFOR 0:1\n", timeout=30,
                    during=lambda proc: seen.append(poll(lambda: marker.exists() and
                                                         marker.stat().st_mode)))
    assert res.returncode == 0, res.describe()
    assert seen[0] is not None and stat.S_IMODE(seen[0]) == 0o600, seen
    assert not marker.exists()


@pytest.mark.parametrize("name, link, message", [
    ("job.log", os.symlink, "is a symbolic link; not opened"),
    ("job.err", os.symlink, "is a symbolic link; not opened"),
    ("job.ini.lock", os.symlink, "is a symbolic link; not opened"),
    ("job.tm2", os.symlink, "is a symbolic link; not opened"),
    ("job.log", os.link, "has other hard links; not opened"),
    ("job.err", os.link, "has other hard links; not opened"),
    ("job.ini.lock", os.link, "has other hard links; not opened"),
])
def test_link_at_a_fixed_name_is_not_written_through(tmp_path, name, link, message):
    victim = tmp_path / "elsewhere" / "victim.txt"
    victim.parent.mkdir()
    victim.write_bytes(b"precious\n")
    link(victim, tmp_path / name)
    res = run_vanto(tmp_path, "NOSUCHWORD\n", settings={"Debug": 1}, timeout=30)
    assert victim.read_bytes() == b"precious\n"
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert f"{tmp_path / name} {message}" in res.stderr, res.describe()


def test_read_only_settings_file_fails_the_run_at_once(tmp_path, immutable):
    ini = tmp_path / "job.ini"
    ini.write_text("[STATUS]\nExitCode=Success\n")
    immutable(ini)
    res = run_vanto(tmp_path, "NOSUCHWORD\n", timeout=30)
    assert res.returncode == 1, res.describe()
    assert f"Can not empty ExitCode in {ini} (" in res.stderr, res.describe()
    assert f"Can not write ExitCode=Failure to {ini} (" in res.stderr, res.describe()
    assert res.elapsed < 10, res.elapsed


@pytest.mark.parametrize("script, returncode, outcome", [
    ("WFOR 0:2\n", 0, "Success"),
    ("WFOR 0:2\nQUIT\n", 1, "Failure"),
])
def test_outcome_that_cannot_be_written_at_the_end_is_told(tmp_path, immutable, script,
                                                           returncode, outcome):
    ini = tmp_path / "job.ini"
    log = tmp_path / "job.log"

    def lock_settings_once_started(proc):
        assert poll(lambda: log.exists() and b"Global Atom" in log.read_bytes())
        immutable(ini)

    res = run_vanto(tmp_path, script, settings={"Debug": 1}, timeout=30,
                    during=lock_settings_once_started)
    assert res.returncode == returncode, res.describe()
    assert f"Can not write ExitCode={outcome} to {ini} (" in res.stderr, res.describe()
    assert res.exit_code == "", res.describe()  # emptied at the start, nothing since


def test_directory_that_takes_no_new_files_still_runs(tmp_path, immutable):
    jobs = tmp_path / "jobs"
    runtime = Path(tempfile.mkdtemp(dir=tmp_path))  # mode 0700
    ini = jobs / "job.ini"
    write_ini(ini, {"Debug": 1, "STATUS": {"ExitCode": "Failure"}})
    for name in ("job.log", "job.err"):
        (jobs / name).write_bytes(b"")
    (jobs / "job.txt").write_bytes(b"WFOR 0:1\r\n")
    before = sorted(os.listdir(jobs))
    immutable(jobs)
    markers = []

    def watch_runtime(proc):
        markers.append(poll(lambda: [(n, stat.S_IMODE((runtime / n).stat().st_mode))
                                     for n in os.listdir(runtime)]))

    res = run_vanto(jobs, None, timeout=30, env={"XDG_RUNTIME_DIR": runtime},
                    during=watch_runtime)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert f"*** Global Atom {ini} Added\r\n".encode() in res.log
    [(name, mode)] = markers[0]
    assert name.startswith("job.ini-") and name.endswith(".lock") and mode == 0o600
    assert os.listdir(runtime) == []
    assert sorted(os.listdir(jobs)) == before
    assert ini_value(ini.read_text(), "Settings", "Debug") == "1"


def test_stale_temporary_settings_files_are_removed_and_live_ones_kept(tmp_path):
    gone = subprocess.Popen(["true"])
    gone.wait()
    stale = tmp_path / f"job.ini.tmp.{gone.pid}.AbC123"
    live = tmp_path / f"job.ini.tmp.{os.getpid()}.XyZ789"
    held = tmp_path / f"job.ini.tmp.{gone.pid}.Lck456"  # a writer we cannot see
    foreign = tmp_path / "job.ini.tmpQWERTY"
    for p in (stale, live, held, foreign):
        p.write_text("[STATUS]\nExitCode=\n")
    with open(held) as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        res = run_vanto(tmp_path, "NOSUCHWORD\n", timeout=30)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert not stale.exists()
    assert live.exists() and held.exists() and foreign.exists()


@pytest.mark.parametrize("arg, files", [
    ("{d}/backup.sh", ["backup.log", "backup.err", "backup.ini"]),
    ("{d}/a.b", ["a.log", "a.err", "a.ini"]),
    ("{d}/run.conf", ["run.log", "run.err", "run.ini"]),
    ("{d}/v1.2/backup.sh", ["v1.2/backup.log", "v1.2/backup.err", "v1.2/backup.ini"]),
    ("nightlybackup.sh", ["nightlybackup.log", "nightlybackup.err", "nightlybackup.ini"]),
    ("sub/backup.sh", ["sub/backup.log", "sub/backup.err", "sub/backup.ini"]),
    # A three-character extension keeps the short base name of relative names.
    ("nightlyjob.ftp", ["nightlyj.log", "nightlyj.err", "nightlyjob.ini"]),
])
def test_extension_of_any_length_keeps_the_files_beside_the_script(tmp_path, arg, files):
    arg = arg.format(d=tmp_path)
    script = Path(arg) if arg.startswith("/") else tmp_path / arg
    script.parent.mkdir(parents=True, exist_ok=True)
    script.write_bytes(b"NOSUCHWORD\r\n")
    res = run_vanto(tmp_path, None, args=[arg])
    assert res.returncode == 0, res.describe()
    found = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert found == sorted(files + [str(script.relative_to(tmp_path))])
    assert ini_value((tmp_path / files[2]).read_text(), "STATUS", "ExitCode") == "Success"
