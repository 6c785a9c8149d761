"""Web fetch benchmark: vanto's WGET against `curl -o` and `wget -O`.

How to run (after building build/vanto; needs curl, wget is used when
installed):

    /usr/bin/python3 bench/web_bench.py                  # 1 GiB file
    /usr/bin/python3 bench/web_bench.py --size-mib 128   # quick run

One HTTP server on 127.0.0.1 serves every client: a small threaded server of
this script that answers a GET with the file through sendfile(2), so that
the server costs next to nothing and the clients are what is measured
(Python's http.server copies through user space and would be the slowest
part). The file is random bytes on tmpfs (--dir, default /dev/shm), and the
clients write there as well, so that no disk stands in the way either.

A client's transfer time is the median of its wall times for the big file
minus the median of its wall times for an empty file, so fixed start-up
costs (process start, vanto's start-up timer) do not hide the transfer
itself. The clients take turns within each repetition, each repetition
starting with the next client. Each output is compared with the source
(size, and sha256 on the first repetition) and removed before the next run.
Peak memory is the client's max RSS as GNU time reports it (when installed).

The script prints a table and the ratios, and exits 0 once it could run; 2
when it could not start (no binary, no curl, no room on --dir).
"""

import argparse
import hashlib
import http.server
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
MIB = 1024 * 1024
GNU_TIME = "/usr/bin/time"
BIG, EMPTY = "big.bin", "empty.bin"


class SendfileHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = None

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.root / self.path.lstrip("/")
        try:
            f = open(path, "rb")
        except OSError:
            self.send_error(404)
            return
        with f:
            size = os.fstat(f.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.flush()
            offset = 0
            while offset < size:
                sent = os.sendfile(self.connection.fileno(), f.fileno(), offset, size - offset)
                if sent == 0:
                    break
                offset += sent


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def timed(argv, cwd, log):
    """Wall seconds and peak RSS (KiB, 0 when unknown) of one run; None on failure."""
    rss_file = Path(cwd) / ".rss"
    if os.access(GNU_TIME, os.X_OK):
        argv = [GNU_TIME, "-f", "%M", "-o", str(rss_file), *argv]
    with open(log, "ab") as out:
        out.write(f"\n$ {' '.join(argv)}\n".encode())
        out.flush()
        start = time.perf_counter()
        rc = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                            stderr=subprocess.STDOUT, timeout=600).returncode
        wall = time.perf_counter() - start
    rss = 0
    try:
        rss = int(rss_file.read_text().split()[-1])
    except (OSError, ValueError, IndexError):
        pass
    return (wall, rss) if rc == 0 else None


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            h.update(chunk)
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--dir", default="/dev/shm")
    ap.add_argument("--vanto", default=str(REPO / "build" / "vanto"))
    args = ap.parse_args()

    vanto = Path(args.vanto)
    if not os.access(vanto, os.X_OK) or not shutil.which("curl"):
        print(f"needs an executable {vanto} and curl", file=sys.stderr)
        return 2
    if shutil.disk_usage(args.dir).free < 3 * args.size_mib * MIB:
        print(f"not enough room on {args.dir}", file=sys.stderr)
        return 2

    work = Path(tempfile.mkdtemp(prefix="vanto-web-bench-", dir=args.dir))
    try:
        srv_root = work / "srv"
        srv_root.mkdir()
        with open(srv_root / BIG, "wb") as f:
            block = os.urandom(4 * MIB)
            for _ in range(args.size_mib // 4):
                f.write(block[:-1] + os.urandom(1))
            f.write(os.urandom(args.size_mib % 4 * MIB))
        (srv_root / EMPTY).write_bytes(b"")
        want = sha256(srv_root / BIG)
        SendfileHandler.root = srv_root
        server = Server(("127.0.0.1", 0), SendfileHandler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{server.server_address[1]}/"
        log = work / "clients.log"

        def vanto_cmd(name, out):
            job = work / "job"
            job.mkdir(exist_ok=True)
            (job / "job.txt").write_bytes(f"WGET {base}{name} {out}\r\n".encode())
            (job / "job.ini").write_text("[Settings]\nTimeOut=60\n")
            return [str(vanto), str(job / "job.txt")]

        clients = {
            "vanto": vanto_cmd,
            "curl": lambda name, out: ["curl", "-sS", "-f", "-o", str(out), base + name],
        }
        if shutil.which("wget"):
            clients["wget"] = lambda name, out: ["wget", "-q", "-O", str(out), base + name]

        walls = {c: {BIG: [], EMPTY: []} for c in clients}
        rss = {c: 0 for c in clients}
        failures = []
        names = list(clients)
        for rep in range(args.reps):
            order = names[rep % len(names):] + names[:rep % len(names)]
            for client in order:
                for name in (EMPTY, BIG):
                    out = work / f"out-{client}.bin"
                    out.unlink(missing_ok=True)
                    got = timed(clients[client](name, out), work, log)
                    size = out.stat().st_size if out.exists() else -1
                    expect = 0 if name == EMPTY else args.size_mib * MIB
                    if got is None or size != expect or (
                            name == BIG and rep == 0 and sha256(out) != want):
                        failures.append(f"{client} {name} rep {rep}: failed or wrong output")
                    else:
                        walls[client][name].append(got[0])
                        if name == BIG:
                            rss[client] = max(rss[client], got[1])
                    out.unlink(missing_ok=True)
        server.shutdown()

        print(f"WGET of {args.size_mib} MiB from 127.0.0.1, {args.reps} repetitions, files on {args.dir}")
        print(f"{'client':8} {'transfer s':>11} {'MiB/s':>8} {'start s':>8} {'peak MiB':>9}")
        transfer = {}
        for c in clients:
            if not walls[c][BIG] or not walls[c][EMPTY]:
                print(f"{c:8} no successful run")
                continue
            fixed = statistics.median(walls[c][EMPTY])
            t = max(statistics.median(walls[c][BIG]) - fixed, 1e-6)
            transfer[c] = t
            print(f"{c:8} {t:11.3f} {args.size_mib / t:8.0f} {fixed:8.3f} {rss[c] / 1024:9.1f}")
        for other in ("curl", "wget"):
            if "vanto" in transfer and other in transfer:
                print(f"vanto / {other}: {transfer['vanto'] / transfer[other]:.2f}x")
        for f in failures:
            print("FAILED:", f)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
