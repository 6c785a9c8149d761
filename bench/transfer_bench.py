"""Transfer benchmark: vanto against curl (and lftp) on one local vsftpd.

How to run (as root, after building build/vanto; needs vsftpd and curl, lftp
is used when installed):

    /usr/bin/python3 bench/transfer_bench.py                  # 1 GiB file
    /usr/bin/python3 bench/transfer_bench.py --size-mib 64    # quick run

One vsftpd on 127.0.0.1 (started through tests/e2e/servers.py) serves every
client.  Each client downloads and uploads the same random file in binary
type, in passive mode (vanto: PASVMode=1 in the script's .ini; curl:
--ftp-pasv --disable-epsv; lftp: ftp:passive-mode on, EPSV off) and in active
mode (vanto: its default PORT; curl: -P 127.0.0.1 --disable-eprt; lftp:
ftp:passive-mode off).

A client's transfer time is the median of its wall times for the job minus
the median of its wall times for a job that only connects, logs in and quits,
so fixed start-up costs (process start, vanto's start-up timer, the login)
do not hide the transfer itself.  The clients take turns within each
repetition, each repetition starting with the next client, so a drift of the
machine hits them alike.  Before each timed run the previous output is
removed and dirty pages are flushed (outside the timing).  The sha256 of
each client's output is checked on its first repetition of every case.
The server's folder is on tmpfs (--server-root, default /dev/shm), the
clients' files on disk: on a real job the server is another machine, and a
client that makes its own files durable (vanto syncs its settings file when
it writes the outcome) would otherwise also pay for flushing the server's
freshly written upload, which says nothing about the client.
Peak memory is the client's max RSS as GNU time reports it.  An upload's
time also holds the server's own work after the data (vsftpd closes the new
file before it answers QUIT), alike for every client.

The script reports and exits 0 once it could run; 2 when it could not start
(no root, no vsftpd, no binary).  It leaves nothing behind in /tmp unless
--keep asks it to keep its work folder (jobs and client logs).
"""

import argparse
import hashlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from servers import VSFTPD_BIN, Vsftpd  # noqa: E402

MIB = 1024 * 1024
REMOTE_SOURCE = "src.bin"
MODES = ("passive", "active")
DIRECTIONS = ("download", "upload")


@dataclass
class Run:
    wall: float          # seconds, from just before the start to the reaping
    cpu: float           # user + system seconds of the child
    maxrss_kib: int      # peak resident set of the child
    ok: bool
    note: str = ""


@dataclass
class Samples:
    runs: list = field(default_factory=list)
    verified: str = ""   # "ok", "MISMATCH ..." or "" when not checked

    def good(self):
        return [r for r in self.runs if r.ok]

    def median_wall(self):
        good = self.good()
        return statistics.median(r.wall for r in good) if good else None

    def median_cpu(self):
        good = self.good()
        return statistics.median(r.cpu for r in good) if good else None

    def spread_wall(self):
        """(min, max) wall time of the runs that went well, or None."""
        good = self.good()
        return (min(r.wall for r in good), max(r.wall for r in good)) if good else None

    def max_rss_mib(self):
        return max((r.maxrss_kib for r in self.runs), default=0) / 1024

    def failures(self):
        return [r.note for r in self.runs if not r.ok]


GNU_TIME = "/usr/bin/time"


def kill_timer(pid, timeout):
    """A started timer that kills the process group of `pid` after `timeout`
    seconds: (the timer, an event set when it fired, the kill itself)."""
    fired = threading.Event()

    def kill():
        fired.set()
        try:
            os.killpg(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    timer = threading.Timer(timeout, kill)
    timer.start()
    return timer, fired, kill


def run_timed(argv, cwd, log_path, timeout):
    """Run argv without a terminal; return a Run with its wall time and usage.

    The peak memory comes from GNU time when it is installed: the max RSS
    that wait4() reports for a child of this process also counts the pages
    of the Python process that forked it.
    """
    rss_file = Path(log_path).with_suffix(".rss")
    measure = os.access(GNU_TIME, os.X_OK)
    if measure:
        rss_file.unlink(missing_ok=True)
        argv = [GNU_TIME, "-f", "%M", "-o", str(rss_file), *argv]
    with open(log_path, "ab") as log:
        log.write(f"\n$ {' '.join(argv)}\n".encode())
        log.flush()
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        timer, timed_out, kill = kill_timer(proc.pid, timeout)
        try:
            _, status, usage = os.wait4(proc.pid, 0)
        except BaseException:               # Ctrl-C: leave no client behind
            kill()
            os.waitpid(proc.pid, 0)
            raise
        finally:
            timer.cancel()
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
    maxrss = usage.ru_maxrss
    if measure:
        try:
            maxrss = int(rss_file.read_text().split()[-1])
        except (OSError, ValueError, IndexError):
            pass
    note = ""
    if timed_out.is_set():
        note = f"killed after {timeout:.0f} s"
    elif proc.returncode != 0:
        with open(log_path, "rb") as log:
            log.seek(0, os.SEEK_END)
            log.seek(max(0, log.tell() - 200))
            tail = log.read().decode("utf-8", "replace").strip().splitlines()
        note = f"exit status {proc.returncode}: {tail[-1] if tail else 'no output'}"
    return Run(wall, usage.ru_utime + usage.ru_stime, maxrss, not note, note)


class Vanto:
    name = "vanto"

    def __init__(self, binary, info, workdir):
        self.binary, self.info, self.workdir = binary, info, workdir

    def _job(self, tag, mode, body):
        folder = self.workdir / f"vanto-{tag}-{mode}"
        folder.mkdir(exist_ok=True)
        lines = [f"CONN {self.info.address}", f"USER {self.info.user}",
                 f"PASS {self.info.password}", *body, "QUIT"]
        (folder / "job.txt").write_bytes(("\r\n".join(lines) + "\r\n").encode())
        (folder / "job.ini").write_text(
            f"[Settings]\nPASVMode={1 if mode == 'passive' else 0}\n")
        return [str(self.binary), str(folder / "job.txt")], folder

    def login(self, mode):
        return self._job("login", mode, [])

    def download(self, mode, remote, local):
        return self._job("download", mode, ["BINARY", f"RETR {remote} {local}"])

    def upload(self, mode, local, remote):
        return self._job("upload", mode, ["BINARY", f"STOR {remote} {local}"])


class Curl:
    name = "curl"

    def __init__(self, info, workdir):
        self.info, self.workdir = info, workdir
        self.url = f"ftp://{info.host}:{info.port}/"

    def _base(self, mode):
        argv = ["curl", "-sS", "-u", f"{self.info.user}:{self.info.password}"]
        if mode == "passive":
            return argv + ["--ftp-pasv", "--disable-epsv"]
        return argv + ["-P", self.info.host, "--disable-eprt"]

    def login(self, mode):
        # Head request on the start directory: USER, PASS, PWD, QUIT.
        return self._base(mode) + ["-I", "-o", os.devnull, self.url], self.workdir

    def download(self, mode, remote, local):
        return self._base(mode) + ["-o", str(local), self.url + remote], self.workdir

    def upload(self, mode, local, remote):
        return self._base(mode) + ["-T", str(local), self.url + remote], self.workdir


class Lftp:
    name = "lftp"
    tls_settings = "set ftp:ssl-allow no"

    def __init__(self, info, workdir):
        self.info, self.workdir = info, workdir

    def _argv(self, mode, command):
        settings = (f"{self.tls_settings}; set ftp:prefer-epsv off; "
                    "set net:max-retries 1; set net:timeout 30; "
                    "set xfer:clobber on; set cmd:fail-exit yes; "
                    f"set ftp:passive-mode {'on' if mode == 'passive' else 'off'}")
        return ["lftp", "-u", f"{self.info.user},{self.info.password}",
                "-p", str(self.info.port), "-e", f"{settings}; {command}; bye",
                self.info.host], self.workdir

    def login(self, mode):
        return self._argv(mode, "quote NOOP")

    def download(self, mode, remote, local):
        return self._argv(mode, f"get {remote} -o {local}")

    def upload(self, mode, local, remote):
        return self._argv(mode, f"put {local} -o {remote}")


def make_source(path, size_mib):
    """Write size_mib MiB of random bytes; return their sha256."""
    digest = hashlib.sha256()
    chunk = 4 * MIB
    left = size_mib * MIB
    with open(path, "wb") as f:
        while left:
            block = os.urandom(min(chunk, left))
            digest.update(block)
            f.write(block)
            left -= len(block)
    return digest.hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(4 * MIB):
            digest.update(block)
    return digest.hexdigest()


def remove(path):
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


DROP_CACHES = "/proc/sys/vm/drop_caches"


def can_drop_caches():
    """Whether this process may empty the machine's page cache (root, and
    /proc/sys/vm/drop_caches writable: not in every container)."""
    try:
        with open(DROP_CACHES, "w") as f:
            f.write("1\n")
        return True
    except OSError:
        return False


def forget(path):
    """Write a finished output out and drop its pages from the page cache,
    so the next run does not start with this one's pages still to flush
    or to hand back; then remove it.  A file on tmpfs keeps its pages
    until it is removed."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        remove(path)
        return
    try:
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    except OSError:
        pass
    finally:
        os.close(fd)
    remove(path)


def settle(drop_caches=False):
    """Before a timed run: dirty pages flushed (and, with drop_caches, the
    clean ones emptied too), outside the timing."""
    os.sync()
    if drop_caches:
        try:
            with open(DROP_CACHES, "w") as f:
                f.write("1\n")
        except OSError:
            pass


def settle_words(drop_caches):
    """What settle() and forget() do, for a table's header."""
    return ("before every run of a single file the previous output was written out, "
            "dropped from the page cache (posix_fadvise DONTNEED) and removed, then os.sync()"
            + (" and 1 written to /proc/sys/vm/drop_caches" if drop_caches else
               "; /proc/sys/vm/drop_caches was not used"))


def one_transfer(c, mode, direction, info, workdir, local_source, logs, timeout, want=None,
                 drop_caches=False):
    """Client c downloads REMOTE_SOURCE or uploads local_source once, timed.
    Returns the Run and, when `want` (a sha256) is given and the run went
    well, "ok" or "MISMATCH (...)"; the output is flushed, dropped from the
    page cache and removed either way (forget)."""
    if direction == "download":
        out = workdir / f"dl-{c.name}.bin"
        argv, cwd = c.download(mode, REMOTE_SOURCE, out)
    else:
        out = info.root / f"up-{c.name}.bin"
        argv, cwd = c.upload(mode, local_source, out.name)
    forget(out)
    settle(drop_caches)
    run = run_timed(argv, cwd, logs / f"{c.name}.log", timeout)
    if run.ok and not out.exists():
        run.ok, run.note = False, f"no output file {out.name}"
    verified = ""
    if want is not None and run.ok:
        got_size = out.stat().st_size
        got = sha256_of(out)
        verified = "ok" if got == want else (
            f"MISMATCH ({got_size} bytes, sha256 {got[:16]}...)")
    forget(out)
    return run, verified


def run_with_vsftpd(name, args, tools, bench, make_server=None):
    """Check what a benchmark needs (root, vsftpd, the vanto binary and the
    `tools`), start one vsftpd and run bench(args, info, workdir) with it.
    `make_server(args, workdir)` makes that vsftpd (default: a plain Vsftpd with
    its folder in args.server_root).
    Returns the exit status: 2 when something is missing."""
    problems = []
    if os.geteuid() != 0:
        problems.append("must run as root (vsftpd's login user is created on demand)")
    if not os.path.exists(VSFTPD_BIN):
        problems.append(f"{VSFTPD_BIN} is missing (apt-get install vsftpd)")
    if not os.access(args.vanto, os.X_OK):
        problems.append(f"no vanto binary at {args.vanto} (build it first)")
    for tool in tools:
        if not shutil.which(tool):
            problems.append(f"{tool} is missing (apt-get install {tool})")
    if problems:
        for p in problems:
            print(f"{name}: {p}", file=sys.stderr)
        return 2
    workdir = Path(tempfile.mkdtemp(prefix=f"vanto-{name}-", dir=args.tmpdir))
    server = None
    try:
        server = (make_server or plain_server)(args, workdir)
        info = server.start()
        return bench(args, info, workdir)
    finally:
        if server:
            server.close()
        if getattr(args, "keep", False):
            (workdir / "local-src.bin").unlink(missing_ok=True)
            print(f"work folder kept: {workdir}")
        else:
            shutil.rmtree(workdir, ignore_errors=True)


def plain_server(args, workdir):
    return Vsftpd(workdir, root_parent=args.server_root)


def fmt(value, form=".3f"):
    return "-" if value is None else format(value, form)


def place_source(info, workdir, size_mib):
    """The random file in the server's folder, owned by its user, and the
    same bytes beside the clients for the uploads. Returns (sha256, local)."""
    source = info.root / REMOTE_SOURCE
    want = make_source(source, size_mib)
    os.chown(source, *info.owner)
    local_source = workdir / "local-src.bin"
    try:
        os.link(source, local_source)       # same bytes for the uploads, no copy
    except OSError:
        shutil.copyfile(source, local_source)
    return want, local_source


def parse_arguments(doc, add_more):
    """The options every single-file benchmark shares, and its own ones
    (``add_more(ap)``); returns the parsed arguments."""
    ap = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    ap.add_argument("--size-mib", type=int, default=1024,
                    help="size of the transferred file in MiB (default 1024)")
    ap.add_argument("--reps", type=int, default=3,
                    help="repetitions of each transfer; the median counts (default 3)")
    ap.add_argument("--login-reps", type=int, default=5,
                    help="repetitions of the connect-login-quit job (default 5)")
    ap.add_argument("--no-lftp", action="store_true", help="leave lftp out")
    ap.add_argument("--vanto", default=os.environ.get("VANTO_BIN") or str(REPO / "build" / "vanto"),
                    help="the vanto binary (default $VANTO_BIN, else build/vanto)")
    add_more(ap)
    ap.add_argument("--keep", action="store_true",
                    help="keep the work folder (jobs, logs; not the big files)")
    ap.add_argument("--tmpdir", default="/tmp",
                    help="where the clients' files go (default /tmp)")
    ap.add_argument("--server-root", default="/dev/shm",
                    help="where vsftpd's folder goes (default /dev/shm, tmpfs)")
    args = ap.parse_args()
    if args.size_mib < 1 or args.reps < 1 or args.login_reps < 1:
        ap.error("--size-mib, --reps and --login-reps must be at least 1")
    return args


def main():
    def more(ap):
        ap.add_argument("--no-active", action="store_true", help="passive mode only")
        ap.add_argument("--runs", action="store_true",
                        help="also print every run's wall time")

    args = parse_arguments(__doc__, more)
    return run_with_vsftpd("transfer_bench", args, ["curl"], bench)


def bench(args, info, workdir):
    size = args.size_mib * MIB
    clients = [Vanto(Path(args.vanto).resolve(), info, workdir), Curl(info, workdir)]
    if not args.no_lftp and shutil.which("lftp"):
        clients.append(Lftp(info, workdir))
    modes = MODES[:1] if args.no_active else MODES
    timeout = 60 + size / (20 * MIB)        # no client falls below 20 MiB/s here

    print(f"vsftpd on {info.address}; file {args.size_mib} MiB; "
          f"{args.reps} repetitions (login job {args.login_reps}); "
          f"clients: {', '.join(c.name for c in clients)}", flush=True)

    t0 = time.perf_counter()
    want, local_source = place_source(info, workdir, args.size_mib)
    print(f"source written in {time.perf_counter() - t0:.1f} s, sha256 {want[:16]}...",
          flush=True)

    logs = workdir / "logs"
    logs.mkdir()

    # Connect, log in, quit: one job per client (no data connection, so the
    # mode does not matter; passive settings are used).
    login = {c.name: Samples() for c in clients}
    for _ in range(args.login_reps):
        for c in clients:
            argv, cwd = c.login("passive")
            login[c.name].runs.append(run_timed(argv, cwd, logs / f"{c.name}.log", 30))

    results = {}   # (mode, direction, client) -> Samples
    for mode in modes:
        for direction in DIRECTIONS:
            for rep in range(args.reps):
                # Each repetition starts with another client, so none of
                # them always runs first after a change of case.
                for c in clients[rep % len(clients):] + clients[:rep % len(clients)]:
                    key = (mode, direction, c.name)
                    samples = results.setdefault(key, Samples())
                    run, verified = one_transfer(c, mode, direction, info, workdir, local_source,
                                                 logs, timeout, want if rep == 0 else None)
                    samples.runs.append(run)
                    if verified:
                        samples.verified = verified
            print(f"  {mode} {direction} done", flush=True)
    os.sync()

    report(args, clients, modes, login, results)
    print(f"total bench time {time.perf_counter() - t0:.0f} s")
    return 0


def report(args, clients, modes, login, results):
    size_mib = args.size_mib
    print()
    print("connect-login-quit job (median wall s, max RSS MiB):")
    for c in clients:
        s = login[c.name]
        fails = s.failures()
        print(f"  {c.name:6} {fmt(s.median_wall())} s  {s.max_rss_mib():6.1f} MiB"
              + (f"  FAILED: {fails[0]}" if fails else ""))
    print()
    header = (f"{'case':18} {'client':6} {'total s':>8} {'xfer s':>8} {'MiB/s':>8} "
              f"{'cpu s':>7} {'maxRSS':>7}  sha256")
    print(header)
    print("-" * len(header))
    transfer = {}
    for mode in modes:
        for direction in DIRECTIONS:
            for c in clients:
                s = results[(mode, direction, c.name)]
                total, base = s.median_wall(), login[c.name].median_wall()
                xfer = None if total is None or base is None else max(total - base, 1e-6)
                transfer[(mode, direction, c.name)] = xfer
                rate = None if xfer is None else size_mib / xfer
                fails = s.failures()
                print(f"{direction + '/' + mode:18} {c.name:6} {fmt(total):>8} {fmt(xfer):>8} "
                      f"{fmt(rate, '.0f'):>8} {fmt(s.median_cpu(), '.2f'):>7} "
                      f"{s.max_rss_mib():6.1f}M  {s.verified or '-'}"
                      + (f"  {len(fails)} FAILED: {fails[0]}" if fails else ""))
                if args.runs:
                    print(f"{'':25} runs: " + " ".join(f"{r.wall:.3f}" for r in s.runs))
    print()
    print("ratio of transfer times (target vanto/curl <= 1.00):")
    for mode in modes:
        for direction in DIRECTIONS:
            v = transfer[(mode, direction, "vanto")]
            parts = []
            for c in clients[1:]:
                other = transfer[(mode, direction, c.name)]
                ratio = None if v is None or other is None else v / other
                parts.append(f"vanto/{c.name} {fmt(ratio, '.2f')}")
            cu = transfer[(mode, direction, "curl")]
            verdict = "-" if v is None or cu is None else (
                "met" if v / cu <= 1.0 else "MISSED")
            print(f"  {direction + '/' + mode:18} vanto {fmt(v)} s  curl {fmt(cu)} s  "
                  f"{'  '.join(parts)}  [{verdict}]")
    vanto_runs = [r for m in modes for d in DIRECTIONS
                  for r in results[(m, d, "vanto")].good()] + login["vanto"].good()
    if vanto_runs:
        peak = max(r.maxrss_kib for r in vanto_runs) / 1024
        print(f"vanto peak memory (max RSS over its successful runs): {peak:.1f} MiB "
              f"[{'met' if peak < 16 else 'MISSED'}: target < 16 MiB]")
    else:
        print("vanto peak memory: no successful run")


if __name__ == "__main__":
    sys.exit(main())
