"""All data-path benchmarks in one run: vanto against curl and lftp on one
local vsftpd whose folder is on tmpfs, beside the machine's own loopback
limit.  Started by bench/run, which installs what it needs and builds vanto.

Cases (the clients take turns in each repetition; the median counts):

  download/upload of a --size-mib file (default 1 GiB), passive and active
  mget/mput of --files files of 1-4 KiB (default 1000), passive and active
      (lftp: mget/mput; curl has no wildcard get, so it runs one list of
      URLs in one process, reusing its connection)
  a --big-gib download (default 5 GiB) of a sparse source file, vanto and
      curl, two runs each; vanto's statistics file must show the 64-bit count
  limit: socat sending the same file over loopback into a file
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
are not the transfer's).  "cpu s" is user plus system time of the client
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
                            one_transfer, place_source, remove, run_timed, run_with_vsftpd)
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
        self.rate = None if self.xfer is None or not amount_mib else amount_mib / self.xfer
        self.cpu = samples.median_cpu()
        self.rss = samples.max_rss_mib()
        fails = samples.failures()
        self.note = (samples.verified or "") + (f"; FAILED: {fails[0]}" if fails else "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loopback_limit(source, target, logs, reps):
    """socat receiving over loopback into a file: the machine's own limit.

    The time runs from the sender's start to the receiver's exit; the cpu
    and memory are the receiver's.
    """
    from transfer_bench import Run
    samples = Samples()
    for _ in range(reps):
        remove(target)
        os.sync()
        port = free_port()
        rss = logs / "socat.rss"
        recv = subprocess.Popen(
            ["/usr/bin/time", "-f", "%M", "-o", str(rss), "socat", "-u",
             f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr", f"OPEN:{target},creat,trunc"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        start = time.perf_counter()
        send = subprocess.Popen(["socat", "-u", f"OPEN:{source}", f"TCP:127.0.0.1:{port}"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(recv.pid, 0)
        wall = time.perf_counter() - start
        send.wait(30)
        try:
            maxrss = int(rss.read_text().split()[-1])
        except (OSError, ValueError, IndexError):
            maxrss = 0
        ok = os.waitstatus_to_exitcode(status) == 0 and send.returncode == 0
        samples.runs.append(Run(wall, usage.ru_utime + usage.ru_stime, maxrss, ok,
                                "" if ok else "socat failed"))
    remove(target)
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

    status = 0
    if cases - {"wan"}:
        status = run_with_vsftpd("bench", args, ("curl", "lftp", "socat", "openssl"), bench)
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
                                                 logs, timeout, want if rep == 0 else None)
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
    limit = Row(f"{args.size_mib} MiB loopback limit", "socat",
                loopback_limit(source, workdir / "limit.bin", logs,
                               args.reps if "limit" in cases else 0), None, args.size_mib)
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
        # Two runs each, in turns (vanto, curl, curl, vanto): the first
        # client after a large file is freed pays for memory the machine
        # must hand back again, so each client gets that turn once.
        big_runs = {c.name: Samples() for c in clients[:2]}
        for c in (clients[0], clients[1], clients[1], clients[0]):
            out = workdir / f"big-{c.name}.bin"
            remove(out)
            stat = workdir / "big-stat.txt"
            remove(stat)
            if c is vanto:
                argv, cwd = vanto.big("passive", "big.bin", out, stat)
            else:
                argv, cwd = c.download("passive", "big.bin", out)
            s = big_runs[c.name]
            s.runs.append(run_timed(argv, cwd, logs / f"{c.name}.log", 60 + args.big_gib * 60))
            got = out.stat().st_size if out.exists() else -1
            if not s.verified.startswith("SIZE"):
                s.verified = "ok" if got == args.big_gib * GIB else f"SIZE {got}"
            if c is vanto:
                text = stat.read_text(errors="replace") if stat.exists() else ""
                if str(args.big_gib * GIB) not in text:
                    big_note = "statistics row MISSING the 64-bit count"
                elif not big_note:
                    big_note = f"statistics row shows {args.big_gib * GIB} bytes"
            remove(out)
        for c in clients[:2]:
            s = big_runs[c.name]
            if c is vanto:
                s.verified += "; " + big_note
            rows.append(Row(f"{args.big_gib} GiB download passive", c.name, s,
                            login[("passive", c.name)], args.big_gib * 1024))
        remove(big)
        print("  big download done", flush=True)

    table = render(rows, limit)
    elapsed = time.perf_counter() - t0
    print()
    print(table)
    print(f"bench time {elapsed:.0f} s")
    if args.results:
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        results_md.write(args.results, main=(
            f"# Benchmark results\n\n{stamp}, {machine()}.\n"
            f"vsftpd on 127.0.0.1, its folder on {args.server_root}; the clients' files "
            f"in {args.tmpdir}. Median of {args.reps} runs; bench time {elapsed:.0f} s.\n"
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


def render(rows, limit):
    by_case = {}
    for r in rows:
        by_case.setdefault(r.case, {})[r.client] = r
    head = ("| case | client | wall s | xfer s | MiB/s | cpu s | RSS MiB "
            "| vanto/curl | vanto/lftp | vanto/limit | check |")
    lines = [head, "|" + "---|" * 11]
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
                         f"{fmt(r.rate, '.0f')} | {fmt(r.cpu, '.2f')} | {r.rss:.1f} | "
                         f"{ratios[0]} | {ratios[1]} | {ratios[2]} | {r.note or '-'} |")
    return "\n".join(lines)


if __name__ == "__main__":
    sys.exit(main())
