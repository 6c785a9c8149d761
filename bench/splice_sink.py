"""The receiving end of the benchmark's loopback limit: accepts one
connection on the listening socket it inherits (descriptor FD) and moves
everything it receives into TARGET with splice(2), socket to pipe to file,
so the bytes never pass through this process.  The sender (bench_all.py)
hands the source file to the socket with sendfile(2), as vsftpd does; no
client of the benchmark can receive a file with less work than this.

Usage: splice_sink.py FD TARGET.  Writes one byte to stdout when it is
waiting for the connection; exits 0 after the sender's end of data, having
printed nothing else, and 1 with a message on stderr on any error.
"""

import fcntl
import os
import socket
import sys

PIPE_BYTES = 1024 * 1024
F_SETPIPE_SZ = 1031


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    listener = socket.socket(fileno=int(sys.argv[1]))
    out = os.open(sys.argv[2], os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW
                  | os.O_CLOEXEC, 0o600)
    rd, wr = os.pipe()
    try:
        fcntl.fcntl(wr, F_SETPIPE_SZ, PIPE_BYTES)
    except OSError:
        pass                        # the default pipe size still works
    os.write(1, b"r")
    conn, _ = listener.accept()
    listener.close()
    flags = os.SPLICE_F_MOVE | os.SPLICE_F_MORE
    while True:
        got = os.splice(conn.fileno(), wr, PIPE_BYTES, flags=flags)
        if got == 0:
            break
        while got:
            got -= os.splice(rd, out, got, flags=os.SPLICE_F_MOVE)
    os.close(out)
    return 0


if __name__ == "__main__":
    try:
        code = main()
    except OSError as e:
        print(f"splice_sink: {e}", file=sys.stderr)
        code = 1
    sys.stdout.flush()
    os._exit(code)
