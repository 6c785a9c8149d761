"""Many runs: the same script started 20 times at once, with and without
"SingleRun", and a short job run back to back; and many files in one run:
an MGET and an MPUT of 10 000 small files each."""

import os
import subprocess
import time

import pytest

from harness import sanitized, vanto_bin, write_ini


def start(script, cwd):
    return subprocess.Popen([vanto_bin(), str(script)], cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def leftovers(tmp_path):
    """Files a finished run must not leave: its marker, its temporary script."""
    return sorted(p.name for p in tmp_path.iterdir()
                  if p.name.endswith((".lock", ".tm2")) or "vanto-part" in p.name)


@pytest.mark.parametrize("single", [0, 1])
def test_twenty_runs_at_once(pyftpd, tmp_path, single):
    script = tmp_path / "job.txt"
    script.write_bytes((f"CONN {pyftpd.address}\r\nUSER {pyftpd.user}\r\nPASS {pyftpd.password}\r\n"
                        "WFOR 0:2\r\nQUIT\r\n").encode())
    write_ini(tmp_path / "job.ini", {"SingleRun": single, "StartDelay": 1, "TimeOut": 30,
                                      "AppendLogFile": 1, "AppendErrorLogFile": 1})
    started = time.monotonic()
    procs = [start(script, tmp_path) for _ in range(20)]
    results = [(p.wait(timeout=60), p.stderr.read(), time.monotonic() - started) for p in procs]
    ok = [r for r in results if r[0] == 0]
    if single:
        assert len(ok) == 1, results
        refused = [r for r in results if r[0] == 1]
        assert len(refused) == 19
        for _, err, elapsed in refused:
            assert b"another run of this script is under way" in err
    else:
        assert len(ok) == 20, results
    assert leftovers(tmp_path) == []


def test_short_job_back_to_back(pyftpd, tmp_path):
    # 500 runs in a row: each ends well, none leaves a file behind, and
    # neither the runs' memory nor the descriptors of the test process (the
    # server's, which the runs' connections use) grow.
    pyftpd.put("f.txt", b"x\n")
    script = tmp_path / "job.txt"
    script.write_bytes((f"CONN {pyftpd.address}\r\nUSER {pyftpd.user}\r\nPASS {pyftpd.password}\r\n"
                        f"BINARY\r\nRETR f.txt {tmp_path}/f.txt\r\nQUIT\r\n").encode())
    write_ini(tmp_path / "job.ini", {"StartDelay": 1, "PASVMode": 1})
    rss = []
    fds = []
    for i in range(500):
        proc = subprocess.Popen([vanto_bin(), str(script)], cwd=tmp_path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        assert proc.returncode == 0, i
        rss.append(usage.ru_maxrss)
        fds.append(len(os.listdir("/proc/self/fd")))
    assert (tmp_path / "f.txt").read_bytes() == b"x\n"
    assert leftovers(tmp_path) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.txt", "job.err", "job.ini", "job.log",
                                                          "job.txt"]
    first, last = sorted(rss[:50])[25], sorted(rss[-50:])[25]
    assert last <= first * 1.2 + 512, (first, last)
    assert fds[-1] <= fds[10] + 5, (fds[10], fds[-1])


# ---- many small files ----------------------------------------------------------------

MANY = 10_000
# Measured here (2 CPUs, pyftpdlib in the test process): about 6 s for the
# MGET and 7 s for the MPUT (with StoreTempName), growing in step with the
# number of files, and 24-30 s under ThreadSanitizer. The bound is a few
# times the plain build's: a cost that grows with the square of the list
# would overrun it by far; a sanitized build gets three times as long.
MANY_BOUND = 90 if sanitized() else 30


def small_file(i):
    """Small contents that differ per file; every 500th file is empty."""
    return b"" if i % 500 == 0 else (b"%05d:" % i) * (1 + i % 7) + b"\n"


def many_job(tmp_path, srv, command, settings):
    script = tmp_path / "job.txt"
    script.write_bytes((f"CONN {srv.address}\r\nUSER {srv.user}\r\nPASS {srv.password}\r\n"
                        f"BINARY\r\n{command}\r\nQUIT\r\n").encode())
    write_ini(tmp_path / "job.ini", {"StartDelay": 1, "PASVMode": 1, "TimeOut": 30, **settings})
    started = time.monotonic()
    proc = subprocess.run([vanto_bin(), str(script)], cwd=tmp_path, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                          timeout=MANY_BOUND * 2)
    elapsed = time.monotonic() - started
    log = (tmp_path / "job.log").read_bytes()
    return proc, elapsed, log


def assert_same_tree(folder, want):
    got = {p.name: p.read_bytes() for p in folder.iterdir()}
    assert sorted(got) == sorted(want), sorted(set(got) ^ set(want))[:10]
    wrong = [name for name in want if got[name] != want[name]]
    assert wrong == [], wrong[:10]


@pytest.mark.parametrize("direction", ["mget", "mput"])
def test_ten_thousand_small_files(pyftpd, tmp_path, direction):
    want = {f"f{i:05d}.dat": small_file(i) for i in range(MANY)}
    remote = pyftpd.root / "many"
    remote.mkdir()
    if direction == "mget":
        for name, data in want.items():
            (remote / name).write_bytes(data)
        (remote / "other.txt").write_bytes(b"not matched\n")
        target = tmp_path / "dl"
        target.mkdir()
        # Each file goes through a part file renamed when complete.
        proc, elapsed, log = many_job(tmp_path, pyftpd, f"MGET many/f*.dat {target}", {})
    else:
        source = tmp_path / "src"
        source.mkdir()
        for name, data in want.items():
            (source / name).write_bytes(data)
        target = remote
        # Each file goes to a temporary name on the server, renamed after the 226.
        proc, elapsed, log = many_job(tmp_path, pyftpd, f"MPUT many/ {source}/f*.dat",
                                      {"StoreTempName": 1})
    assert proc.returncode == 0, (proc.stderr, log[-2000:])
    assert b"ExitCode=Success" in (tmp_path / "job.ini").read_bytes()
    assert elapsed < MANY_BOUND, elapsed
    # Every file whole, and no part file (local or ".vanto-part" on the
    # server) among them.
    assert_same_tree(target, want)
    assert log.count(b"226") >= MANY, log.count(b"226")
    assert leftovers(tmp_path) == []
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["job.err", "job.ini", "job.log", "job.txt", "dl" if direction == "mget" else "src"])
