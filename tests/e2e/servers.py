"""Real FTP servers for the end-to-end tests, on 127.0.0.1 (or ::1).

``PyFtpd``  - pyftpdlib in a background thread of the test process. User
              "user"/"secret" may do everything in ``root``; anonymous may
              read it.  Its 150 reply for RETR carries no byte count.
``Vsftpd``  - /usr/sbin/vsftpd as a child process with a generated config.
              The local user "vantotest"/"vanto-secret" (created when
              missing) is chrooted into ``root``, a fresh directory under
              /tmp, and may upload, mkdir, delete and rename there.  Its
              150 reply for RETR carries "(N bytes)".

``info.put(relpath, data)`` places a file in a server's root so that the
server may also overwrite or delete it; ``info.address`` is "host:port"
("[::1]:port" for IPv6).  Both take ``host="::1"`` to listen on IPv6
loopback instead.  tls_servers.py builds the FTPS variants on these.

Both pick their control port at run time and a passive range of their own,
so several pytest-xdist workers can run side by side.  Both are context
managers and stop by themselves; the fixtures in conftest.py wrap them.
"""

import logging
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

HOST = "127.0.0.1"
VSFTPD_BIN = "/usr/sbin/vsftpd"
SECURE_CHROOT_DIR = Path("/var/run/vsftpd/empty")


def family_of(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


def free_port(host=HOST):
    """A TCP port on host (127.0.0.1 or ::1) that nobody listens on right now."""
    with socket.socket(family_of(host)) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def passive_range(size=40):
    """A random block of high ports below the kernel's ephemeral range.

    Both servers try another port of the block when one is taken, so a
    collision between parallel workers costs nothing but a retry.
    """
    low = random.randrange(20000, 32000 - size)
    return low, low + size - 1


def read_line(sock):
    """Bytes from a connected socket up to the first line end (or its close)."""
    data = b""
    while not data.endswith(b"\n"):
        chunk = sock.recv(512)
        if not chunk:
            break
        data += chunk
    return data


def read_greeting(host, port, timeout=5.0):
    """Connect, read the greeting line and hang up. Returns the line."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        return read_line(s)


@dataclass
class ServerInfo:
    host: str
    port: int
    root: Path          # the directory the FTP user starts in
    user: str
    password: str
    pasv_range: tuple
    owner: tuple = None  # (uid, gid) the server writes files as; None: as we do
    log_path: Path = None  # the server's log of commands and replies, if it keeps one

    def put(self, relpath, data=b"", mode=0o644):
        """Create a file (and its directories) under root, owned by the
        server's user so the server may overwrite or delete it."""
        rel = Path(relpath)
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        os.chmod(path, mode)
        if self.owner:
            for part in [rel, *rel.parents]:   # "a/b.txt", "a", "."
                os.chown(self.root / part, *self.owner)
        return path

    @property
    def address(self):
        """The form used by the CONN command: host:port, [v6addr]:port."""
        if ":" in self.host:
            return f"[{self.host}]:{self.port}"
        return f"{self.host}:{self.port}"


class PyFtpd:
    """pyftpdlib server in a thread. ``handler_attrs`` override FTPHandler
    class attributes (e.g. banner, timeout, use_sendfile); ``handler_class``
    replaces FTPHandler itself (e.g. with pyftpdlib's TLS_FTPHandler)."""

    def __init__(self, root, user="user", password="secret", host=HOST,
                 handler_class=None, **handler_attrs):
        self.root = Path(root)
        self.user, self.password = user, password
        self.host = host
        self.handler_class = handler_class
        self.handler_attrs = handler_attrs
        self._stop = threading.Event()
        self._thread = None
        self.info = None

    def start(self):
        from pyftpdlib.authorizers import DummyAuthorizer
        from pyftpdlib.handlers import FTPHandler
        from pyftpdlib.ioloop import IOLoop
        from pyftpdlib.servers import FTPServer

        logging.getLogger("pyftpdlib").setLevel(logging.WARNING)
        self.root.mkdir(parents=True, exist_ok=True)
        auth = DummyAuthorizer()
        auth.add_user(self.user, self.password, str(self.root), perm="elradfmwMT")
        auth.add_anonymous(str(self.root))
        low, high = passive_range()
        attrs = dict(authorizer=auth, passive_ports=range(low, high + 1),
                     masquerade_address=None, auth_failed_timeout=0.1,
                     use_sendfile=False)
        attrs.update(self.handler_attrs)
        handler = type("TestFTPHandler", (self.handler_class or FTPHandler,), attrs)
        self._server = FTPServer((self.host, 0), handler, ioloop=IOLoop())
        port = self._server.address[1]
        self._thread = threading.Thread(target=self._serve, daemon=True,
                                        name=f"pyftpd-{port}")
        self._thread.start()
        self.info = ServerInfo(self.host, port, self.root, self.user, self.password,
                               (low, high))
        return self.info

    def _serve(self):
        try:
            while not self._stop.is_set():
                self._server.serve_forever(timeout=0.05, blocking=False,
                                           handle_exit=False)
        finally:
            self._server.close_all()

    def stop(self):
        if self._thread:
            self._stop.set()
            self._thread.join(5)
            self._thread = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


VSFTPD_CONF = """\
{listen}
listen_port={port}
background=NO
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
secure_chroot_dir={secure_chroot_dir}
pam_service_name=vsftpd
anonymous_enable=NO
local_enable=YES
userlist_enable=NO
local_root={root}
chroot_local_user=YES
allow_writeable_chroot=YES
write_enable=YES
local_umask=022
file_open_mode=0666
pasv_enable=YES
{pasv_address}
pasv_min_port={pasv_min}
pasv_max_port={pasv_max}
port_enable=YES
connect_from_port_20=NO
{log}
dirmessage_enable=NO
use_localtime=NO
max_per_ip=0
max_clients=0
"""

# The listener: vsftpd runs either an IPv4 or an IPv6 one.  On IPv6,
# pasv_address stays unset: it takes IPv4 addresses only, and the replies
# to EPSV carry no address anyway.
LISTEN_V4 = "listen=YES\nlisten_ipv6=NO\nlisten_address={host}"
LISTEN_V6 = "listen=NO\nlisten_ipv6=YES\nlisten_address6={host}"
# With log_ftp_protocol every command and reply goes to vsftpd_log_file
# (PASS included, so only test passwords belong in it).
LOG_ON = ("xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\n"
          "vsftpd_log_file={path}")

VSFTPD_USER = "vantotest"
VSFTPD_PASSWORD = "vanto-secret"


def ensure_vsftpd_user():
    """Create the login user for vsftpd if missing and (re)set its password.

    Its home is "/" (vsftpd enters the home before local_root); the
    session is chrooted into the test root.
    A lock keeps parallel workers from editing /etc/passwd at once.
    Returns (uid, gid).
    """
    import fcntl
    import pwd
    with open("/run/vanto-e2e-user.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            if pwd.getpwnam(VSFTPD_USER).pw_dir != "/":
                subprocess.run(["usermod", "--home", "/", VSFTPD_USER],
                               check=True, capture_output=True)
        except KeyError:
            subprocess.run(["useradd", "--no-create-home", "--home-dir", "/",
                            "--shell", "/bin/sh", VSFTPD_USER],
                           check=True, capture_output=True)
        subprocess.run(["chpasswd"], input=f"{VSFTPD_USER}:{VSFTPD_PASSWORD}\n",
                       text=True, check=True, capture_output=True)
        pw = pwd.getpwnam(VSFTPD_USER)
        return pw.pw_uid, pw.pw_gid


class Vsftpd:
    """vsftpd in the foreground, in its own process group.

    The login is the local system user "vantotest" (created when missing),
    chrooted into ``root``, which it owns: the session starts in "/", which
    is ``root``.  Use ``info.put()`` to place files there so that the
    server may also overwrite or delete them.

    ``host`` is 127.0.0.1 or ::1; ``log=True`` has vsftpd log every command
    and reply to ``info.log_path`` in ``workdir``; ``extra_conf`` lines
    ("key=value") go after the generated ones and override them; ``env``
    adds variables to the server's environment.
    """

    def __init__(self, workdir, root_parent="/tmp", host=HOST, log=False,
                 extra_conf=(), env=None):
        self.workdir = Path(workdir)
        self.root_parent = root_parent
        self.host = host
        self.log = log
        self.extra_conf = list(extra_conf)
        self.env = dict(env or {})
        self.root = None
        self.proc = None
        self.info = None

    def start(self, attempts=3):
        if not os.path.exists(VSFTPD_BIN):
            raise FileNotFoundError(VSFTPD_BIN)
        SECURE_CHROOT_DIR.mkdir(parents=True, exist_ok=True)
        owner = ensure_vsftpd_user()
        # vsftpd enters local_root as the login user before the chroot, so
        # every parent must be searchable by it: pytest's base temp is not.
        self.root = Path(tempfile.mkdtemp(prefix="vanto-vsftpd-", dir=self.root_parent))
        os.chmod(self.root, 0o755)
        os.chown(self.root, *owner)
        last = ""
        for _ in range(attempts):
            port = free_port(self.host)
            low, high = passive_range()
            conf = self.workdir / f"vsftpd-{port}.conf"
            log_path = self.workdir / f"vsftpd-{port}.log" if self.log else None
            conf.write_text(self.config_text(port, low, high, log_path))
            os.chmod(conf, 0o600)
            out = open(self.workdir / f"vsftpd-{port}.out", "w+b")
            self.proc = subprocess.Popen(
                [VSFTPD_BIN, str(conf)], stdin=subprocess.DEVNULL,
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True,
                env={**os.environ, **self.env} if self.env else None)
            ready = self._wait_ready(port)
            if not ready:
                self.stop()
            out.seek(0)
            last = out.read().decode(errors="replace")
            out.close()
            if ready:
                self.info = ServerInfo(self.host, port, self.root, VSFTPD_USER,
                                       VSFTPD_PASSWORD, (low, high), owner, log_path)
                return self.info
        self.close()    # the with-block never ran: nobody else removes root
        raise RuntimeError(f"vsftpd did not start: {last.strip() or 'no output'}")

    def config_text(self, port, pasv_min, pasv_max, log_path=None):
        v6 = ":" in self.host
        text = VSFTPD_CONF.format(
            listen=(LISTEN_V6 if v6 else LISTEN_V4).format(host=self.host),
            pasv_address="" if v6 else f"pasv_address={self.host}",
            log=LOG_ON.format(path=log_path) if log_path else "xferlog_enable=NO",
            port=port, root=self.root, secure_chroot_dir=SECURE_CHROOT_DIR,
            pasv_min=pasv_min, pasv_max=pasv_max)
        return text + "".join(f"{line}\n" for line in self.extra_conf)

    def greeting(self, port):
        """The server's first line; a subclass may first do a TLS handshake."""
        return read_greeting(self.host, port)

    def _wait_ready(self, port, limit=5.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if self.greeting(port).startswith(b"220"):
                    return True
            except OSError:
                pass
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait(5)
        self.proc = None

    def close(self):
        """Stop the server and remove its root."""
        self.stop()
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
