"""WAN benchmark: many small files over a 50 ms round trip, vanto with one
and with eight connections beside lftp and curl doing the same.

How to run (as root, after building build/vanto; needs vsftpd, curl, lftp):

    /usr/bin/python3 bench/wan_bench.py                            # 1000 files
    /usr/bin/python3 bench/wan_bench.py --wan-files 50 --reps 1    # quick look

bench/bench_all.py runs the same cases with --cases wan (never by default);
bench/run passes its arguments on to it.

The network: this kernel has no netem, so the benchmark brings a delay relay
of its own (DelayRelay, a thread running asyncio).  vsftpd listens on
127.0.0.1 with a fixed passive port range and names 127.0.0.2 in its 227
replies (pasv_address); the relay listens on 127.0.0.2 on the control port
and on every port of that range and forwards each connection to the same
port on 127.0.0.1.  Every chunk it reads is held 25 ms before it is written
on, in both directions and in order, so a command and its reply take 50 ms.
An end of data (EOF one way) is passed on after the same delay as a
shutdown(SHUT_WR), a reset as a reset; the server is reached 25 ms after the
client connected.  The kernel completes the client's own handshake with the
relay at once, so opening a data connection costs no round trip of its own
here (on a real WAN a client that waits for it pays one more per file), and
the relay acknowledges what it reads at once: vsftpd sends its 226 only when
the FIN of the data connection is acknowledged, which on a real WAN is one
more round trip per download, and which a delayed ACK here would turn into
the kernel's timer (about 40 ms) instead.  The relay thus models the round
trips of the FTP conversation, not those of TCP itself.  Every buffer is
bounded: 64 KiB reads, at most 64 chunks held per direction, at most 256
connection pairs.  Passive mode only: in active mode the server would
connect to the client directly and bypass the relay.

Cases: --wan-files files of 1 to 4 KiB (default 1000, sizes and bytes from a
fixed seed), fetched into an empty folder and stored into an empty remote
folder:

  mget, 1 connection   vanto MGET (Parallel=1), lftp mget,
                       curl with all URLs in one process (one connection)
  mget, 8 connections  vanto MGET (Parallel=8), lftp mirror -P 8,
                       curl -Z --parallel-max 8
  mput, 1 connection   vanto MPUT (Parallel=1), lftp mput, curl -T in one process
  mput, 8 connections  vanto MPUT (Parallel=8), lftp mirror -R -P 8,
                       curl -T -Z --parallel-max 8

vanto reads "Parallel" from the job's .ini; a vanto that does not know the
setting yet runs both as one connection.  lftp and curl run with their
defaults, as their users meet them: lftp's mget asks SIZE and MDTM of each
file, its mirror asks MDTM of every file on one connection before the
transfers and sends SITE CHMOD after each upload, curl asks SIZE before
each RETR.  The clients take turns in each
repetition (each repetition starting with the next one); the median of
--reps counts.  "xfer s" is a client's wall time less the median of its own
connect-login-quit job, as in multi_bench.py: over the WAN that job is the
greeting, the login and QUIT (about five round trips) plus the process start
and vanto's start-up delay, none of which belong to the transfers.  Every
fetched and stored file is compared with its source after every run.

The limit is the round trips a client cannot avoid: the login (greeting,
USER, PASS: 3), the listing (PASV, NLST: 2; mget only) and two per file
(PASV, then RETR or STOR with its data and 226), ceil(files / N) files one
after the other on each of N connections, at 0.05 s each.  Its row shows
the whole limit as "wall s" and the part without the login as "xfer s",
which is what the clients' xfer s is held against ("xfer/limit").

The passive range (--wan-ports, default 64 ports) is a free block below
20000, away from the tests' random ranges.  For each PASV vsftpd tries ten
random ports of its range and ends the session with "500 OOPS:
vsf_sysutil_bind" when all of them are taken: with 8 ports, 8 parallel
connections lose sessions that way; 16 were enough for 1000 files, 64 leave
room.  The sockets in TIME_WAIT on those ports (printed after each job, two
per transfer) do not take a port: vsftpd binds with SO_REUSEADDR.  The
relay's count of connections ended by a reset is printed too; a clean run
has none.
"""

import argparse
import asyncio
import contextlib
import dataclasses
import datetime
import functools
import math
import os
import random
import shutil
import socket
import struct
import sys
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "bench"))
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from multi_bench import empty, fill, make_files, same  # noqa: E402
from servers import Vsftpd  # noqa: E402
from transfer_bench import Curl, Lftp, Samples, Vanto, fmt, run_timed, run_with_vsftpd  # noqa: E402
import results_md  # noqa: E402

SERVER_HOST = "127.0.0.1"
RELAY_HOST = "127.0.0.2"
RTT = 0.05
MIB = 1024 * 1024


class DelayRelay:
    """Forwards every connection to listen_host:port on to target_host:port,
    for each of `ports`, holding each chunk `delay` seconds on its way."""

    CHUNK = 64 * 1024
    HELD = 64           # chunks held per direction
    MAX_PAIRS = 256

    def __init__(self, listen_host, target_host, ports, delay):
        self.listen_host, self.target_host = listen_host, target_host
        self.ports, self.delay = list(ports), delay
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name="wan-relay",
                                       daemon=True)
        self.listeners = []
        self.pairs = set()
        self.resets = 0     # pairs ended by a reset or a refused connection

    def start(self):
        self.thread.start()
        try:
            asyncio.run_coroutine_threadsafe(self._listen(), self.loop).result(10)
        except BaseException:
            self.close()
            raise

    def close(self):
        if not self.thread.is_alive():
            return
        with contextlib.suppress(Exception):
            asyncio.run_coroutine_threadsafe(self._shut(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()

    async def _listen(self):
        for port in self.ports:
            self.listeners.append(await asyncio.start_server(
                functools.partial(self._pair, port), self.listen_host, port,
                reuse_address=True, backlog=64))

    async def _shut(self):
        for listener in self.listeners:
            listener.close()
        for task in list(self.pairs):
            task.cancel()
        await asyncio.gather(*self.pairs, return_exceptions=True)

    async def _pair(self, port, c_reader, c_writer):
        task = asyncio.current_task()
        self.pairs.add(task)
        writers = [c_writer]
        try:
            if len(self.pairs) > self.MAX_PAIRS:
                return
            up, down = asyncio.Queue(self.HELD), asyncio.Queue(self.HELD)
            async with asyncio.TaskGroup() as group:
                # The client's first bytes are on their way while the
                # connection to the server is made.
                group.create_task(self._pull(c_reader, c_writer, up))
                await asyncio.sleep(self.delay)            # the SYN on its way
                try:
                    s_reader, s_writer = await asyncio.wait_for(
                        asyncio.open_connection(self.target_host, port), 10)
                except OSError:
                    await asyncio.sleep(self.delay)        # the refusal on its way back
                    raise
                writers.append(s_writer)
                group.create_task(self._push(up, s_writer))
                group.create_task(self._pull(s_reader, s_writer, down))
                group.create_task(self._push(down, c_writer))
        except* OSError:                                   # a reset, a refusal
            self.resets += 1
            for writer in writers:
                with contextlib.suppress(OSError):     # a close with RST
                    writer.get_extra_info("socket").setsockopt(
                        socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
        finally:
            for writer in writers:
                writer.close()
            self.pairs.discard(task)

    async def _pull(self, reader, writer, held):
        """Read chunks into `held`, each with the time it is due on the
        other side; an empty chunk is the end of data, None a reset.

        What was read is acknowledged at once (TCP_QUICKACK, which the
        kernel drops again, so it is set after every read): a delayed ACK
        would hold a sender's next small write behind Nagle, and vsftpd's
        lingering close of a data connection waits for the ACK of its FIN,
        so the kernel's delayed-ACK timer (about 40 ms) would add to the
        round trips."""
        loop = asyncio.get_running_loop()
        sock = writer.get_extra_info("socket")
        while True:
            try:
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
                data = await reader.read(self.CHUNK)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            except OSError:
                data = None
            await held.put((loop.time() + self.delay, data))
            if not data:
                return

    async def _push(self, held, writer):
        """Write the chunks of `held` when they are due; the end of data
        becomes a shutdown(SHUT_WR), a reset a reset."""
        loop = asyncio.get_running_loop()
        while True:
            due, data = await held.get()
            await asyncio.sleep(max(0.0, due - loop.time()))
            if data is None:
                raise ConnectionResetError("reset passed on")
            if not data:
                if not writer.transport.is_closing():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()


def free_block(size, hosts=(SERVER_HOST, RELAY_HOST)):
    """A block of `size` ports below 20000 that is free on every host."""
    for _ in range(100):
        low = random.randrange(10000, 20000 - size)
        with contextlib.ExitStack() as stack:
            try:
                for host in hosts:
                    for port in range(low, low + size):
                        s = stack.enter_context(socket.socket())
                        s.bind((host, port))
            except OSError:
                continue
        return low, low + size - 1
    raise RuntimeError(f"no {size} free ports in a row below 20000")


class WanServer:
    """vsftpd on 127.0.0.1 naming the relay in its 227 replies, and the relay
    on 127.0.0.2; start() returns the server's info with the relay's host."""

    def __init__(self, args, workdir):
        self.low, self.high = free_block(args.wan_ports)
        self.vsftpd = Vsftpd(workdir, root_parent=args.server_root, host=SERVER_HOST,
                             extra_conf=[f"pasv_address={RELAY_HOST}",
                                         f"pasv_min_port={self.low}",
                                         f"pasv_max_port={self.high}"])
        self.relay = None

    def start(self):
        info = self.vsftpd.start()
        self.relay = DelayRelay(RELAY_HOST, SERVER_HOST,
                                [info.port, *range(self.low, self.high + 1)], RTT / 2)
        self.relay.start()
        return dataclasses.replace(info, host=RELAY_HOST, pasv_range=(self.low, self.high))

    def close(self):
        if self.relay:
            self.relay.close()
        self.vsftpd.close()


@dataclasses.dataclass
class Contender:
    client: str         # vanto, lftp, curl
    conns: int          # 1 or 8
    how: tuple          # what it runs for mget, for mput
    argv: object        # argv(job, local_dir, names) -> (argv, cwd)


def contenders(vanto_bin, info, workdir):
    vanto = Vanto(vanto_bin, info, workdir)
    curl = Curl(info, workdir)
    lftp = Lftp(info, workdir)

    def vanto_job(parallel):
        def argv(job, local_dir, names):
            body = (f"MGET /src/*.dat {local_dir}" if job == "mget"
                    else f"MPUT /dst/ {local_dir}/*.dat")
            cmd, folder = vanto._job(f"wan-{job}-p{parallel}", "passive", ["BINARY", body])
            with open(folder / "job.ini", "a") as f:
                f.write(f"Parallel={parallel}\n")
            return cmd, folder
        return argv

    def curl_job(extra):
        def argv(job, local_dir, names):
            if job == "mget":
                lines = [f'url = "{curl.url}src/{n}"\noutput = "{local_dir}/{n}"\n' for n in names]
            else:
                lines = [f'upload-file = "{local_dir}/{n}"\nurl = "{curl.url}dst/{n}"\n'
                         for n in names]
            cfg = workdir / f"curl-wan-{job}{'-z' if extra else ''}.cfg"
            cfg.write_text("".join(lines))
            return curl._base("passive") + extra + ["-K", str(cfg)], workdir
        return argv

    def lftp_job(mget, mput):
        def argv(job, local_dir, names):
            return lftp._argv("passive", (mget if job == "mget" else mput).format(d=local_dir))
        return argv

    return [
        Contender("vanto", 1, ("MGET, Parallel=1", "MPUT, Parallel=1"), vanto_job(1)),
        Contender("lftp", 1, ("mget", "mput"),
                  lftp_job("mget -O {d} /src/*.dat", "mput -O /dst {d}/*.dat")),
        Contender("curl", 1, ("all URLs, one process", "-T all, one process"), curl_job([])),
        Contender("vanto", 8, ("MGET, Parallel=8", "MPUT, Parallel=8"), vanto_job(8)),
        Contender("lftp", 8, ("mirror -P 8", "mirror -R -P 8"),
                  lftp_job("mirror -P 8 /src {d}", "mirror -R -P 8 {d} /dst")),
        Contender("curl", 8, ("-Z --parallel-max 8", "-T -Z --parallel-max 8"),
                  curl_job(["-Z", "--parallel-max", "8"])),
    ], {"vanto": vanto.login("passive"), "lftp": lftp.login("passive"),
        "curl": curl.login("passive")}


def limit(files, conns, listing):
    """(whole limit, limit without the login) in seconds."""
    trips = (2 if listing else 0) + 2 * math.ceil(files / conns)
    return (3 + trips) * RTT, trips * RTT


def time_waits(low, high):
    """Sockets in TIME_WAIT with a local or remote port in low..high."""
    count = 0
    with contextlib.suppress(OSError), open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[3] != "06":
                continue
            ports = (int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16))
            count += any(low <= p <= high for p in ports)
    return count


def case_name(files, job, conns):
    return f"{files} files {job} WAN {conns} conn"


def bench(args, info, workdir, relay):
    t0 = time.perf_counter()
    logs = workdir / "logs"
    logs.mkdir()
    files = make_files(args.wan_files)
    names = sorted(files)
    fill(info.root / "src", files, info.owner)
    local_src = workdir / "wan-src"
    fill(local_src, files)
    total_mib = sum(len(d) for d in files.values()) / MIB
    entries, logins = contenders(Path(args.vanto).resolve(), info, workdir)
    timeout = 120 + args.wan_files * 8 * RTT
    print(f"vsftpd behind a relay with a {RTT * 1000:.0f} ms round trip "
          f"(passive ports {info.pasv_range[0]}-{info.pasv_range[1]}); {args.wan_files} files, "
          f"{total_mib * 1024:.0f} KiB; {args.wan_reps} repetitions "
          f"(login job {args.login_reps})", flush=True)

    login = {}
    for rep in range(args.login_reps):
        order = list(logins)
        k = rep % len(order)
        for name in order[k:] + order[:k]:
            argv, cwd = logins[name]
            login.setdefault(name, Samples()).runs.append(
                run_timed(argv, cwd, logs / f"{name}.log", 60))

    results = {}
    for job in ("mget", "mput"):
        for rep in range(args.wan_reps):
            k = rep % len(entries)
            for e in entries[k:] + entries[:k]:
                tag = f"{e.client}-{e.conns}"
                if job == "mget":
                    target = workdir / f"wan-{tag}"
                    empty(target)
                    argv, cwd = e.argv(job, target, names)
                else:
                    target = info.root / "dst"
                    empty(target, info.owner)
                    argv, cwd = e.argv(job, local_src, names)
                os.sync()
                s = results.setdefault((job, e.client, e.conns), Samples())
                s.runs.append(run_timed(argv, cwd, logs / f"{tag}.log", timeout))
                check = same(target, files)
                if not s.verified.startswith("MISMATCH"):      # the first mismatch stays
                    s.verified = f"ok x{len(s.runs)}" if check == "ok" else check
                if job == "mget":
                    shutil.rmtree(target, ignore_errors=True)
        print(f"  {args.wan_files} files {job} done; {time_waits(*info.pasv_range)} sockets "
              f"in TIME_WAIT on the passive ports; {relay.resets} resets through the relay",
              flush=True)

    table = render(args, entries, login, results)
    elapsed = time.perf_counter() - t0
    print()
    print(table)
    for conns in (1, 8):
        whole, xfer = limit(args.wan_files, conns, True)
        print(f"limit N={conns}: login 3 + listing 2 + 2 x ceil({args.wan_files}/{conns}) "
              f"round trips of {RTT} s = {whole:.2f} s ({xfer:.2f} s without the login)")
    print(f"relay: {info.pasv_range[1] - info.pasv_range[0] + 1} passive ports; "
          f"bench time {elapsed:.0f} s")
    if args.results:
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
        results_md.write(args.results, wan=(
            f"{results_md.WAN_HEADING}\n\n{stamp}. vsftpd on 127.0.0.1 behind a delay relay "
            f"on 127.0.0.2 ({RTT * 1000:.0f} ms round trip), passive mode, "
            f"{args.wan_files} files of 1-4 KiB. Median of {args.wan_reps} runs; "
            f"bench time {elapsed:.0f} s. Produced by `bench/run --cases wan` "
            f"(bench/wan_bench.py).\n\n{table}\n"))
    return 0


def cell(text):
    """Text for a table cell: control characters escaped, no '|'."""
    return "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in text).replace("|", "/")


def render(args, entries, login, results):
    lines = ["| case | client | wall s | each run, wall s | xfer s | files/s | cpu s | RSS MiB "
             "| how | vanto/other | xfer/limit | check |", "|" + "---|" * 12]
    for job in ("mget", "mput"):
        for conns in (1, 8):
            whole, floor = limit(args.wan_files, conns, job == "mget")
            case = case_name(args.wan_files, job, conns)
            rows = [(e, results[(job, e.client, conns)]) for e in entries if e.conns == conns]
            xfer = {}
            for e, s in rows:
                wall, base = s.median_wall(), login[e.client].median_wall()
                xfer[e.client] = None if wall is None or base is None else max(wall - base, 1e-3)
            # vanto with one connection against lftp's mget or mput, with
            # eight against the better of lftp's mirror and curl -Z.
            others = [(xfer[o], o) for o in (("lftp",) if conns == 1 else ("lftp", "curl"))
                      if xfer[o]]
            for e, s in rows:
                x = xfer[e.client]
                ratio = ""
                if e.client == "vanto" and x and others:
                    best, who = min(others)
                    ratio = f"{x / best:.2f} ({who})"
                fails = s.failures()
                note = s.verified or "-"
                if fails:
                    note += f"; FAILED {len(fails)}: {cell(fails[0])}"
                lines.append(
                    f"| {case} | {e.client} | {fmt(s.median_wall())} | "
                    f"{' '.join(fmt(r.wall, '.2f') for r in s.runs)} | {fmt(x)} | "
                    f"{fmt(x and args.wan_files / x, '.0f')} | {fmt(s.median_cpu(), '.2f')} | "
                    f"{s.max_rss_mib():.1f} | {e.how[job == 'mput']} | {ratio} | "
                    f"{fmt(x and x / floor, '.2f')} | {note} |")
            trips = (f"{'login 3 + listing 2' if job == 'mget' else 'login 3'} + "
                     f"2 x {math.ceil(args.wan_files / conns)} round trips")
            lines.append(f"| {case} | limit | {whole:.3f} | - | {floor:.3f} | "
                         f"{args.wan_files / floor:.0f} | - | - | {trips} | | 1.00 | - |")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--wan-files", type=int, default=1000, help="number of files (default 1000)")
    ap.add_argument("--reps", dest="wan_reps", metavar="REPS", type=int, default=3,
                    help="repetitions; the median counts (default 3)")
    ap.add_argument("--login-reps", type=int, default=5,
                    help="repetitions of the connect-login-quit job (default 5)")
    ap.add_argument("--wan-ports", type=int, default=64,
                    help="size of the passive port range (default 64)")
    ap.add_argument("--vanto", default=os.environ.get("VANTO_BIN") or str(REPO / "build" / "vanto"))
    ap.add_argument("--tmpdir", default="/tmp", help="where the clients' files go")
    ap.add_argument("--server-root", default="/dev/shm", help="vsftpd's folder (tmpfs)")
    ap.add_argument("--results", default="",
                    help="a results.md whose WAN section to write (default: none)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (jobs, logs)")
    args = ap.parse_args()
    if args.wan_files < 1 or args.wan_reps < 1 or args.login_reps < 1 or args.wan_ports < 8:
        ap.error("--wan-files, --reps and --login-reps must be at least 1, --wan-ports 8")
    return run(args)


def run(args):
    made = []

    def make_server(args, workdir):
        made.append(WanServer(args, workdir))
        return made[-1]

    return run_with_vsftpd("wan_bench", args, ("curl", "lftp"),
                           lambda args, info, workdir: bench(args, info, workdir, made[-1].relay),
                           make_server)


if __name__ == "__main__":
    sys.exit(main())
