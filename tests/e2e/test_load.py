"""Many runs: the same script started 20 times at once, with and without
"SingleRun", and a short job run back to back."""

import os
import subprocess
import time

import pytest

from harness import vanto_bin, write_ini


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
