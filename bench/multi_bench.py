"""Multi-file benchmark: vanto's MGET and MPUT against lftp's mget and mput
on one local vsftpd.

How to run (as root, after building build/vanto; needs vsftpd and lftp):

    /usr/bin/python3 bench/multi_bench.py                 # 1000 files
    /usr/bin/python3 bench/multi_bench.py --files 200     # quick run

The remote folder holds --files files of 1 to 4 KiB (sizes and bytes from a
fixed seed); the local folder holds the same set.  Each client fetches all
of them with one multiple get (vanto: MGET /src/*.dat DIR; lftp: mget -O DIR
/src/*.dat) and stores all of them with one multiple put (vanto: MPUT /dst/
DIR/*.dat; lftp: mput -O /dst DIR/*.dat), in binary type and passive mode
(--active: active mode too).  A client's time is the median of its wall
times for the job less the median of its wall times for a job that only
connects, logs in and quits (the process start, vanto's start-up delay and
the login are not the multi-file command's).  The clients take turns in each
repetition.  Every fetched and stored file is compared with its source on
the first repetition.  "cpu s" is the client's own user and system time
less that of its login job: unlike the wall time it hardly depends on the
machine's other load.  The printed ratio is vanto's time over lftp's: at
most 1.0 means vanto is no slower.  The runner and timing helpers are those
of bench/transfer_bench.py.
"""

import argparse
import os
import random
import shutil
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from transfer_bench import Lftp, Samples, Vanto, fmt, run_timed, run_with_vsftpd  # noqa: E402


class VantoMulti(Vanto):
    def mget(self, mode, local_dir):
        return self._job("mget", mode, ["BINARY", f"MGET /src/*.dat {local_dir}"])

    def mput(self, mode, local_dir):
        return self._job("mput", mode, ["BINARY", f"MPUT /dst/ {local_dir}/*.dat"])


class LftpMulti(Lftp):
    def mget(self, mode, local_dir):
        return self._argv(mode, f"mget -O {local_dir} /src/*.dat")

    def mput(self, mode, local_dir):
        return self._argv(mode, f"mput -O /dst {local_dir}/*.dat")


def make_files(count, seed=7):
    rnd = random.Random(seed)
    return {f"f{i:04d}.dat": rnd.randbytes(rnd.randint(1024, 4096)) for i in range(count)}


def fill(folder, files, owner=None):
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (folder / name).write_bytes(data)
        if owner:
            os.chown(folder / name, *owner)
    if owner:
        os.chown(folder, *owner)


def empty(folder, owner=None):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    if owner:
        os.chown(folder, *owner)


def same(folder, files):
    got = {p.name: p.read_bytes() for p in folder.iterdir()}
    if got == files:
        return "ok"
    missing = len(set(files) - set(got))
    wrong = sum(1 for k in files if k in got and got[k] != files[k])
    return f"MISMATCH ({missing} missing, {wrong} differ, {len(set(got) - set(files))} extra)"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=1000, help="number of files (default 1000)")
    ap.add_argument("--reps", type=int, default=3, help="repetitions; the median counts")
    ap.add_argument("--login-reps", type=int, default=5, help="repetitions of the login job")
    ap.add_argument("--active", action="store_true", help="active mode as well")
    ap.add_argument("--vanto", default=os.environ.get("VANTO_BIN") or str(REPO / "build" / "vanto"))
    ap.add_argument("--tmpdir", default="/tmp")
    ap.add_argument("--server-root", default="/dev/shm")
    args = ap.parse_args()

    return run_with_vsftpd("multi_bench", args, ["lftp"], bench)


def bench(args, info, workdir):
    files = make_files(args.files)
    owner = info.owner
    fill(info.root / "src", files, owner)
    src = workdir / "local-src"
    fill(src, files)
    clients = [VantoMulti(Path(args.vanto).resolve(), info, workdir), LftpMulti(info, workdir)]
    modes = ("passive", "active") if args.active else ("passive",)
    timeout = 120 + args.files * 0.2
    total_kib = sum(len(d) for d in files.values()) / 1024
    print(f"vsftpd on {info.address}; {args.files} files, {total_kib:.0f} KiB in all; "
          f"{args.reps} repetitions (login job {args.login_reps})", flush=True)

    results = {}
    for mode in modes:
        login = {}
        for rep in range(args.login_reps):
            for k in range(len(clients)):
                c = clients[(rep + k) % len(clients)]
                argv, cwd = c.login(mode)
                login.setdefault(c.name, Samples()).runs.append(
                    run_timed(argv, cwd, workdir / f"{c.name}.log", timeout))
        for job in ("mget", "mput"):
            for rep in range(args.reps):
                for k in range(len(clients)):
                    c = clients[(rep + k) % len(clients)]
                    target = workdir / f"dl-{c.name}"
                    if job == "mget":
                        empty(target)
                        argv, cwd = c.mget(mode, target)
                    else:
                        empty(info.root / "dst", owner)
                        argv, cwd = c.mput(mode, src)
                    os.sync()
                    s = results.setdefault((mode, job, c.name), Samples())
                    s.runs.append(run_timed(argv, cwd, workdir / f"{c.name}.log", timeout))
                    if rep == 0:
                        s.verified = same(target if job == "mget" else info.root / "dst", files)
        for c in clients:
            results[(mode, "login", c.name)] = login[c.name]

    print(f"\n{'mode':8} {'job':5} {'client':6} {'wall s':>8} {'login s':>8} "
          f"{'net s':>8} {'files/s':>8} {'cpu s':>7}  check")
    nets = {}
    for mode in modes:
        for job in ("mget", "mput"):
            for c in clients:
                s = results[(mode, job, c.name)]
                wall, base = s.median_wall(), results[(mode, "login", c.name)].median_wall()
                net = None if wall is None or base is None else max(wall - base, 1e-3)
                nets[(mode, job, c.name)] = net
                rate = None if net is None else args.files / net
                cpu, base_cpu = s.median_cpu(), results[(mode, "login", c.name)].median_cpu()
                net_cpu = None if cpu is None or base_cpu is None else cpu - base_cpu
                note = s.verified + ("" if not s.failures() else f"; failed: {s.failures()[0]}")
                print(f"{mode:8} {job:5} {c.name:6} {fmt(wall):>8} {fmt(base):>8} "
                      f"{fmt(net):>8} {fmt(rate, '.0f'):>8} {fmt(net_cpu):>7}  {note}")
    print()
    for mode in modes:
        for job in ("mget", "mput"):
            v, l = nets[(mode, job, "vanto")], nets[(mode, job, "lftp")]
            ratio = None if v is None or l is None else v / l
            print(f"ratio vanto/lftp {mode} {job}: {fmt(ratio, '.2f')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
