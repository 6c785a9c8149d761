"""FTPS benchmark: vanto against curl and lftp on one local vsftpd with
explicit TLS ("AUTH TLS", TLS required for the login and the data).

How to run (as root, after building build/vanto; needs vsftpd, curl, openssl;
lftp is used when installed):

    /usr/bin/python3 bench/ftps_bench.py                  # 1 GiB file
    /usr/bin/python3 bench/ftps_bench.py --size-mib 64    # quick run

bench/bench_all.py runs the same cases with --cases ftps.

The server is tests/e2e/tls_servers.VsftpdTls with a test CA made for the
run; it requires data connections to resume the control connection's TLS
session and stops at TLS 1.2 (see tls_servers.py for why).  Each client
downloads and uploads the same random file in binary type, in passive mode,
checking the server's certificate against the test CA:

  vanto  PASVMode=1, FTPS=1, FTPSVerify=1, FTPSCAFile=<CA>, FTPSProtectData=1
         in the script's .ini
  curl   --ssl-reqd --cacert <CA> --ftp-pasv --disable-epsv
  lftp   ftp:ssl-force, ftp:ssl-protect-data, ssl:ca-file <CA>,
         ftp:passive-mode on, EPSV off

Times are taken as in transfer_bench.py (wall time less the client's own
connect-login-quit job, which here includes the TLS handshake).  A client
that fails a run shows as a failed row; the benchmark goes on.
"""

import shutil
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from transfer_bench import (MIB, Curl, Lftp, Samples, Vanto, fmt,  # noqa: E402
                            one_transfer, parse_arguments, place_source, run_timed,
                            run_with_vsftpd)
from tls_servers import VsftpdTls, make_test_pki, pki_in  # noqa: E402

DIRECTIONS = ("download", "upload")
MODE = "passive"


class VantoFtps(Vanto):
    def __init__(self, binary, info, workdir, ca):
        super().__init__(binary, info, workdir)
        self.ca = ca

    def _job(self, tag, mode, body):
        argv, folder = super()._job(f"ftps-{tag}", mode, body)
        with open(folder / "job.ini", "a") as f:
            f.write(f"FTPS=1\nFTPSVerify=1\nFTPSCAFile={self.ca}\nFTPSProtectData=1\n")
        return argv, folder


class CurlFtps(Curl):
    def __init__(self, info, workdir, ca):
        super().__init__(info, workdir)
        self.ca = ca

    def _base(self, mode):
        return super()._base(mode) + ["--ssl-reqd", "--cacert", str(self.ca)]


class LftpFtps(Lftp):
    def __init__(self, info, workdir, ca):
        super().__init__(info, workdir)
        self.tls_settings = ("set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                             f"set ssl:ca-file {ca}")


def tls_server(args, workdir):
    """A VsftpdTls with the certificates of a test CA made in workdir/pki
    (ca_of(workdir) is its certificate)."""
    pki_dir = Path(workdir) / "pki"
    pki_dir.mkdir(exist_ok=True)
    pki = make_test_pki(pki_dir)
    return VsftpdTls(workdir, pki.good_cert, pki.good_key, root_parent=args.server_root)


def ca_of(workdir):
    return pki_in(Path(workdir) / "pki").ca_cert


def clients_for(args, info, workdir, ca):
    clients = [VantoFtps(Path(args.vanto).resolve(), info, workdir, ca),
               CurlFtps(info, workdir, ca)]
    if not getattr(args, "no_lftp", False) and shutil.which("lftp"):
        clients.append(LftpFtps(info, workdir, ca))
    return clients


def run_cases(args, info, workdir, clients, local_source, want, logs):
    """The connect-login-quit job and a download and an upload of the
    source per client, args.reps times each, the clients taking turns.
    Returns (login, results): {client: Samples}, {(direction, client): Samples}."""
    timeout = 60 + args.size_mib * MIB / (20 * MIB)

    def rotate(rep):
        k = rep % len(clients)
        return clients[k:] + clients[:k]

    login = {c.name: Samples() for c in clients}
    for rep in range(args.login_reps):
        for c in rotate(rep):
            argv, cwd = c.login(MODE)
            login[c.name].runs.append(run_timed(argv, cwd, logs / f"{c.name}.log", 30))
    results = {}
    for direction in DIRECTIONS:
        for rep in range(args.reps):
            for c in rotate(rep):
                run, verified = one_transfer(c, MODE, direction, info, workdir, local_source,
                                             logs, timeout, want if rep == 0 else None)
                s = results.setdefault((direction, c.name), Samples())
                s.runs.append(run)
                if verified:
                    s.verified = verified
        print(f"  FTPS {direction} {MODE} done", flush=True)
    return login, results


def main():
    args = parse_arguments(__doc__, lambda ap: None)
    return run_with_vsftpd("ftps_bench", args, ["curl", "openssl"], bench, tls_server)


def bench(args, info, workdir):
    t0 = time.perf_counter()
    ca = ca_of(workdir)
    clients = clients_for(args, info, workdir, ca)
    print(f"vsftpd with TLS on {info.address}; file {args.size_mib} MiB; "
          f"{args.reps} repetitions (login job {args.login_reps}); "
          f"clients: {', '.join(c.name for c in clients)}", flush=True)
    want, local_source = place_source(info, workdir, args.size_mib)
    logs = workdir / "logs"
    logs.mkdir()
    login, results = run_cases(args, info, workdir, clients, local_source, want, logs)

    print()
    header = (f"{'case':16} {'client':6} {'login s':>8} {'total s':>8} {'xfer s':>8} "
              f"{'MiB/s':>8} {'cpu s':>7} {'maxRSS':>7}  check")
    print(header)
    print("-" * len(header))
    for direction in DIRECTIONS:
        for c in clients:
            s, base = results[(direction, c.name)], login[c.name].median_wall()
            total = s.median_wall()
            xfer = None if total is None or base is None else max(total - base, 1e-6)
            rate = None if xfer is None else args.size_mib / xfer
            fails = s.failures() or login[c.name].failures()
            print(f"{'FTPS ' + direction:16} {c.name:6} {fmt(base):>8} {fmt(total):>8} "
                  f"{fmt(xfer):>8} {fmt(rate, '.0f'):>8} {fmt(s.median_cpu(), '.2f'):>7} "
                  f"{s.max_rss_mib():6.1f}M  {s.verified or '-'}"
                  + (f"  FAILED: {fails[0]}" if fails else ""))
    print(f"total bench time {time.perf_counter() - t0:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
