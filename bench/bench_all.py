"""All data-path benchmarks in one run: vanto against curl and lftp on one
local vsftpd whose folder is on tmpfs, beside the machine's own loopback
limit.  Started by bench/run, which installs what it needs and builds vanto.

Cases (the clients take turns in each repetition; the median counts):

  download/upload of a --size-mib file (default 1 GiB), passive and active
  mget/mput of --files files of 1-4 KiB (default 1000), passive and active
      (lftp: mget/mput; curl has no wildcard get, so it runs one list of
      URLs in one process, reusing its connection)
  a --big-gib download (default 5 GiB) of a sparse source file, --big-reps
      runs of each client (default 3); vanto's statistics file must show the
      64-bit count
  limit: the --size-mib file sent over loopback with sendfile and received
      into a file with splice (bench/splice_sink.py): no copy through a
      program on either side, so no client can pass it
  ftps: download/upload of the --size-mib file, passive, over explicit TLS
      on a second vsftpd (bench/ftps_bench.py: test CA, TLS 1.2, session
      reuse required); vanto with FTPS=1 and the CA in its .ini, curl
      --ssl-reqd --cacert, lftp ftp:ssl-force and ssl:ca-file
  wan (only when named): --wan-files files of 1-4 KiB (default 1000) fetched
      and stored over a 50 ms round trip, one and eight connections
      (bench/wan_bench.py: a delay relay of its own before a vsftpd of its own;
      --reps defaults to 3 there); its table is a section of its own in
      bench/results.md, which a run of other cases keeps, and the other way
      round

"xfer s" is a client's wall time less the median wall time of its own
connect-login-quit job (process start, vanto's start-up delay and the login
are not the transfer's); "spread s" is the same for the fastest and the
slowest run, so a difference smaller than the spread is noise.  Before
every run of one file (download, upload, limit, big) the previous output is
written out, dropped from the page cache and removed, and dirty pages are
flushed; --drop-caches also empties the whole page cache.  "cpu s" is user plus system time of the client
for the whole job; "RSS" its peak resident memory (GNU time).  The table
goes to stdout and, with the date and the machine, to bench/results.md.
"""

import argparse
import datetime
import os
import platform
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from transfer_bench import (MIB, REMOTE_SOURCE, Curl, Lftp, Samples, Vanto, fmt,  # noqa: E402
                            can_drop_caches, forget, kill_timer, one_transfer, place_source, remove,
                            run_timed, run_with_vsftpd, settle, settle_words)
from multi_bench import empty, fill, make_files, same  # noqa: E402
import ftps_bench  # noqa: E402
import results_md  # noqa: E402
import wan_bench  # noqa: E402

GIB = 1024 * MIB
MODES = ("passive", "active")


class VantoAll(Vanto):
    def _job(self, tag, mode, body, extra=""):
        argv, folder = super()._job(tag, mode, body)
        # The start-up delay is a fixed cost the login job takes off again;
        # the default keeps the jobs as a user's would be.
        if extra:
            with open(folder / "job.ini", "a") as f:
                f.write(extra)
        return argv, folder

    def mget(self, mode, local_dir):
        return self._job("mget", mode, ["BINARY", f"MGET /src/*.dat {local_dir}"])

    def mput(self, mode, local_dir):
        return self._job("mput", mode, ["BINARY", f"MPUT /dst/ {local_dir}/*.dat"])

    def big(self, mode, remote, local, stat):
        return self._job("big", mode, ["BINARY", f"RETR {remote} {local}"],
                         f"StatFile={stat}\n")


class CurlAll(Curl):
    def _config(self, name, lines):
        path = self.workdir / name
        path.write_text("".join(lines))
        return path

    def mget(self, mode, local_dir, names):
        cfg = self._config(f"curl-mget-{mode}.cfg", [
            f'url = "{self.url}src/{n}"\noutput = "{local_dir}/{n}"\n' for n in names])
        return self._base(mode) + ["-K", str(cfg)], self.workdir

    def mput(self, mode, local_dir, names):
        cfg = self._config(f"curl-mput-{mode}.cfg", [
            f'upload-file = "{local_dir}/{n}"\nurl = "{self.url}dst/{n}"\n' for n in names])
        return self._base(mode) + ["-K", str(cfg)], self.workdir


class LftpAll(Lftp):
    def mget(self, mode, local_dir):
        return self._argv(mode, f"mget -O {local_dir} /src/*.dat")

    def mput(self, mode, local_dir):
        return self._argv(mode, f"mput -O /dst {local_dir}/*.dat")


class Row:
    def __init__(self, case, client, samples, login, amount_mib):
        self.case, self.client, self.samples = case, client, samples
        self.wall = samples.median_wall()
        base = login.median_wall() if login else 0.0
        self.xfer = None if self.wall is None or base is None else max(self.wall - base, 1e-3)
        # The spread of the transfer times: the fastest and the slowest run
        # less the same login median, so it reads beside "xfer s".
        span = samples.spread_wall()
        self.spread = (None if span is None or base is None else
                       tuple(max(w - base, 1e-3) for w in span))
        self.runs = len(samples.good())
        self.rate = None if self.xfer is None or not amount_mib else amount_mib / self.xfer
        self.cpu = samples.median_cpu()
        self.rss = samples.max_rss_mib()
        fails = samples.failures()
        self.note = (samples.verified or "") + (f"; FAILED: {fails[0]}" if fails else "")


def loopback_limit(source, target, logs, reps, timeout, want=None, drop_caches=False):
    """The machine's own limit for one file over loopback: this process
    hands the source (on tmpfs, as vsftpd's is) to a TCP socket with
    sendfile and bench/splice_sink.py splices it from its socket into a
    file; neither side copies the bytes through a program, so no client
    can receive faster.

    The receiver is started and waiting before the clock starts; the time
    runs from the connection to the receiver's exit, and the cpu and
    memory are the receiver's.  Every run's output must have the source's
    size; the first one's sha256 is checked against `want`."""
    from transfer_bench import Run, sha256_of
    samples = Samples()
    size = os.path.getsize(source)
    for rep in range(reps):
        forget(target)
        settle(drop_caches)
        rss = logs / "splice.rss"
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            recv = subprocess.Popen(
                ["/usr/bin/time", "-f", "%M", "-o", str(rss), sys.executable,
                 str(REPO / "bench" / "splice_sink.py"), str(listener.fileno()), str(target)],
                pass_fds=(listener.fileno(),), stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
            port = listener.getsockname()[1]
        note, ready, start = "", b"", time.perf_counter()
        kill, killed, _ = kill_timer(recv.pid, timeout)
        try:
            ready = recv.stdout.read(1)
            start = time.perf_counter()
            if ready:
                with socket.create_connection(("127.0.0.1", port), timeout=timeout) as conn, \
                        open(source, "rb") as src:
                    # Blocking from here on: the timer's kill of the
                    # receiver ends a send that cannot go on.
                    conn.settimeout(None)
                    sent = 0
                    while sent < size:
                        n = os.sendfile(conn.fileno(), src.fileno(), sent, size - sent)
                        if n == 0:
                            break
                        sent += n
                    conn.shutdown(socket.SHUT_WR)
                if sent != size:
                    note = f"sent {sent} of {size} bytes"
        except OSError as e:
            note = f"sender: {e}"
        finally:
            _, status, usage = os.wait4(recv.pid, 0)
            wall = time.perf_counter() - start if ready else 0.0
            kill.cancel()
        err = recv.stderr.read().decode("utf-8", "replace").strip()
        recv.stdout.close()
        recv.stderr.close()
        code = os.waitstatus_to_exitcode(status)
        if killed.is_set():
            note = f"killed after {timeout:.0f} s"
        if code != 0 and not note:
            note = f"splice_sink exit status {code}: {err.splitlines()[-1] if err else '-'}"
        got = target.stat().st_size if target.exists() else -1
        if not note and got != size:
            note = f"received {got} of {size} bytes"
        if not note and rep == 0 and want is not None:
            got_sum = sha256_of(target)
            samples.verified = "ok" if got_sum == want else f"MISMATCH (sha256 {got_sum[:16]}...)"
        try:
            maxrss = int(rss.read_text().split()[-1])
        except (OSError, ValueError, IndexError):
            maxrss = 0
        samples.runs.append(Run(wall, usage.ru_utime + usage.ru_stime, maxrss, not note, note))
    forget(target)
    return samples


def machine():
    cpu = "?"
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{platform.node()}: {cpu}, {os.cpu_count()} CPUs, Linux {platform.release()}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--big-gib", type=int, default=5, help="0 leaves the big download out")
    ap.add_argument("--big-reps", type=int, default=3,
                    help="runs of each client in the big download (default 3)")
    ap.add_argument("--drop-caches", action="store_true",
                    help="also write 1 to /proc/sys/vm/drop_caches before every run of the "
                         "single-file and big rows (root; default: off, as it also empties "
                         "the cache of the programs and of the upload's source, which the "
                         "login job they are measured against keeps)")
    ap.add_argument("--reps", type=int, default=None,
                    help="repetitions; the median counts (default 5; 3 for wan)")
    ap.add_argument("--cases", default="transfer,ftps,multi,limit,big",
                    help="which cases to run (default transfer,ftps,multi,limit,big; "
                         "wan only when named)")
    ap.add_argument("--wan-files", type=int, default=1000,
                    help="files of the wan cases (default 1000)")
    ap.add_argument("--wan-ports", type=int, default=64,
                    help="passive ports of the wan cases' vsftpd (default 64)")
    ap.add_argument("--login-reps", type=int, default=5)
    ap.add_argument("--vanto", default=os.environ.get("VANTO_BIN") or str(REPO / "build" / "vanto"))
    ap.add_argument("--tmpdir", default="/tmp", help="where the clients' files go")
    ap.add_argument("--server-root", default="/dev/shm", help="vsftpd's folder (tmpfs)")
    ap.add_argument("--results", default=str(REPO / "bench" / "results.md"),
                    help="where the table goes ('' = nowhere)")
    args = ap.parse_args()

    cases = set(args.cases.split(","))
    unknown = cases - {"transfer", "ftps", "multi", "limit", "big", "wan"}
    if unknown:
        ap.error(f"unknown --cases: {', '.join(sorted(unknown))}")
    if args.wan_files < 1 or args.wan_ports < 8:
        ap.error("--wan-files must be at least 1, --wan-ports at least 8")
    args.wan_reps = args.reps or 3
    args.reps = args.reps or 5
    if args.reps < 1 or args.big_reps < 1 or args.login_reps < 1:
        ap.error("--reps, --big-reps and --login-reps must be at least 1")

    status = 0
    if cases - {"wan"}:
        status = run_with_vsftpd("bench", args, ("curl", "lftp", "openssl"), bench)
    if "wan" in cases and status == 0:
        status = wan_bench.run(args)
    return status


def bench(args, info, workdir):
    t0 = time.perf_counter()
    logs = workdir / "logs"
    logs.mkdir()
    vanto = VantoAll(Path(args.vanto).resolve(), info, workdir)
    clients = [vanto, CurlAll(info, workdir), LftpAll(info, workdir)]
    size = args.size_mib * MIB
    timeout = 60 + size / (20 * MIB)
    print(f"vsftpd on {info.address} (folder on {args.server_root}); "
          f"{args.reps} repetitions; {machine()}", flush=True)

    want, local_source = place_source(info, workdir, args.size_mib)
    source = info.root / REMOTE_SOURCE
    if args.drop_caches and not can_drop_caches():
        print("  /proc/sys/vm/drop_caches is not writable here: --drop-caches ignored",
              flush=True)
        args.drop_caches = False

    def rotate(rep):
        k = rep % len(clients)
        return clients[k:] + clients[:k]

    login = {}
    for mode in MODES:
        for rep in range(args.login_reps):
            for c in rotate(rep):
                argv, cwd = c.login(mode)
                login.setdefault((mode, c.name), Samples()).runs.append(
                    run_timed(argv, cwd, logs / f"{c.name}.log", 30))

    rows = []
    cases = set(args.cases.split(","))
    # One file each way.
    for mode in (MODES if "transfer" in cases else ()):
        for direction in ("download", "upload"):
            results = {}
            for rep in range(args.reps):
                for c in rotate(rep):
                    run, verified = one_transfer(c, mode, direction, info, workdir, local_source,
                                                 logs, timeout, want if rep == 0 else None,
                                                 args.drop_caches)
                    s = results.setdefault(c.name, Samples())
                    s.runs.append(run)
                    if verified:
                        s.verified = verified
            for c in clients:
                rows.append(Row(f"{args.size_mib} MiB {direction} {mode}", c.name,
                                results[c.name], login[(mode, c.name)], args.size_mib))
            print(f"  {args.size_mib} MiB {direction} {mode} done", flush=True)

    if "ftps" in cases:
        rows += ftps_rows(args, workdir, source, local_source, want, logs)

    # Many small files.
    files = make_files(args.files)
    names = sorted(files)
    fill(info.root / "src", files, info.owner)
    small_src = workdir / "small-src"
    fill(small_src, files)
    total_mib = sum(len(d) for d in files.values()) / MIB
    for mode in (MODES if "multi" in cases else ()):
        for job in ("mget", "mput"):
            results = {}
            for rep in range(args.reps):
                for c in rotate(rep):
                    target = workdir / f"m-{c.name}"
                    if job == "mget":
                        empty(target)
                        argv, cwd = (c.mget(mode, target, names) if c.name == "curl"
                                     else c.mget(mode, target))
                        check = target
                    else:
                        empty(info.root / "dst", info.owner)
                        argv, cwd = (c.mput(mode, small_src, names) if c.name == "curl"
                                     else c.mput(mode, small_src))
                        check = info.root / "dst"
                    os.sync()
                    s = results.setdefault(c.name, Samples())
                    s.runs.append(run_timed(argv, cwd, logs / f"{c.name}.log", 120 + args.files))
                    if rep == 0:
                        s.verified = same(check, files)
            for c in clients:
                rows.append(Row(f"{args.files} files {job} {mode}", c.name, results[c.name],
                                login[(mode, c.name)], total_mib))
            print(f"  {args.files} files {job} {mode} done", flush=True)
    shutil.rmtree(small_src, ignore_errors=True)

    # The machine's own limit for one file.
    limit = Row(f"{args.size_mib} MiB loopback limit (splice)", "limit",
                loopback_limit(source, workdir / "limit.bin", logs,
                               args.reps if "limit" in cases else 0, timeout, want,
                               args.drop_caches), None, args.size_mib)
    if "limit" in cases:
        rows.append(limit)
        print("  loopback limit done", flush=True)

    # A download beyond 4 GiB from a sparse file: the counts are 64-bit.
    big_note = ""
    if args.big_gib > 0 and "big" in cases:
        remove(source)
        big = info.root / "big.bin"
        with open(big, "wb") as f:
            f.truncate(args.big_gib * GIB)
        os.chown(big, *info.owner)
        # The clients take turns, each repetition starting with the next
        # one, and every run starts from the same state: the previous
        # output written out, dropped from the page cache and removed.
        # Without that the client after a large file pays for the pages
        # the machine must flush and hand back.
        big_runs = {c.name: Samples() for c in clients}
        stat = workdir / "big-stat.txt"
        for rep in range(args.big_reps):
            for c in rotate(rep):
                out = workdir / f"big-{c.name}.bin"
                forget(out)
                remove(stat)
                settle(args.drop_caches)
                if c is vanto:
                    argv, cwd = vanto.big("passive", "big.bin", out, stat)
                else:
                    argv, cwd = c.download("passive", "big.bin", out)
                s = big_runs[c.name]
                s.runs.append(run_timed(argv, cwd, logs / f"{c.name}.log",
                                        60 + args.big_gib * 60))
                got = out.stat().st_size if out.exists() else -1
                if not s.verified.startswith("SIZE"):
                    s.verified = "ok" if got == args.big_gib * GIB else f"SIZE {got}"
                if c is vanto:
                    text = stat.read_text(errors="replace") if stat.exists() else ""
                    if str(args.big_gib * GIB) not in text:
                        big_note = "statistics row MISSING the 64-bit count"
                    elif not big_note:
                        big_note = f"statistics row shows {args.big_gib * GIB} bytes"
                forget(out)
        remove(stat)
        for c in clients:
            s = big_runs[c.name]
            if c is vanto:
                s.verified += "; " + big_note
            rows.append(Row(f"{args.big_gib} GiB download passive", c.name, s,
                            login[("passive", c.name)], args.big_gib * 1024))
        remove(big)
        print("  big download done", flush=True)

    table = render(rows, limit)
    big_runs_words = (f" ({args.big_reps} of each client for the {args.big_gib} GiB download)"
                      if args.big_gib > 0 and "big" in cases else "")
    elapsed = time.perf_counter() - t0
    print()
    print(f"Median of {args.reps} runs{big_runs_words}; {settle_words(args.drop_caches)}.")
    print(table)
    print(f"bench time {elapsed:.0f} s")
    if args.results:
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        results_md.write(args.results, main=(
            f"# Benchmark results\n\n{stamp}, {machine()}.\n"
            f"vsftpd on 127.0.0.1, its folder on {args.server_root}; the clients' files "
            f"in {args.tmpdir}. Median of {args.reps} runs"
            f"{big_runs_words}; \"spread s\" is the fastest and the slowest "
            f"run's transfer time; bench time {elapsed:.0f} s.\n"
            f"The clients take turns, each repetition starting with the next one; "
            f"{settle_words(args.drop_caches)}.\n"
            f"Produced by `bench/run`.\n\n{table}\n"))
    return 0


def ftps_rows(args, workdir, source, local_source, want, logs):
    """The FTPS cases on a vsftpd with TLS of their own, serving the same
    source file (a hard link: the same tmpfs)."""
    server = ftps_bench.tls_server(args, workdir)
    try:
        info = server.start()
        try:
            os.link(source, info.root / REMOTE_SOURCE)
        except OSError:
            shutil.copyfile(source, info.root / REMOTE_SOURCE)
            os.chown(info.root / REMOTE_SOURCE, *info.owner)
        clients = ftps_bench.clients_for(args, info, workdir, ftps_bench.ca_of(workdir))
        login, results = ftps_bench.run_cases(args, info, workdir, clients, local_source,
                                              want, logs)
    finally:
        server.close()
    return [Row(f"{args.size_mib} MiB {direction} passive FTPS", c.name,
                results[(direction, c.name)], login[c.name], args.size_mib)
            for direction in ftps_bench.DIRECTIONS for c in clients]


def spread_cell(r):
    """min-max of a row's transfer times over its runs that went well."""
    if r.spread is None:
        return "-"
    lo, hi = r.spread
    return f"{lo:.3f}-{hi:.3f}"


def render(rows, limit):
    by_case = {}
    for r in rows:
        by_case.setdefault(r.case, {})[r.client] = r
    head = ("| case | client | wall s | xfer s | spread s | MiB/s | cpu s | RSS MiB "
            "| vanto/curl | vanto/lftp | vanto/limit | check |")
    lines = [head, "|" + "---|" * 12]
    for case, got in by_case.items():
        v = got.get("vanto")
        for r in got.values():
            ratios = ["", "", ""]
            if r is v and v.xfer is not None:
                for i, other in enumerate((got.get("curl"), got.get("lftp"))):
                    if other is not None and other.xfer:
                        ratios[i] = f"{v.xfer / other.xfer:.2f}"
                if "download" in case and "GiB" not in case and limit.xfer:
                    ratios[2] = f"{v.xfer / limit.xfer:.2f}"
            if r is v and v.cpu is not None and got.get("curl") and got["curl"].cpu:
                ratios[0] += f" (cpu {v.cpu / got['curl'].cpu:.2f})"
            lines.append(f"| {case} | {r.client} | {fmt(r.wall)} | {fmt(r.xfer)} | "
                         f"{spread_cell(r)} | {fmt(r.rate, '.0f')} | {fmt(r.cpu, '.2f')} | "
                         f"{r.rss:.1f} | {ratios[0]} | {ratios[1]} | {ratios[2]} | "
                         f"{r.note or '-'} |")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
