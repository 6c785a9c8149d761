"""Real FTP servers for the end-to-end tests, on 127.0.0.1 only.

``PyFtpd``  - pyftpdlib in a background thread of the test process. User
              "user"/"secret" may do everything in ``root``; anonymous may
              read it.  Its 150 reply for RETR carries no byte count.
``Vsftpd``  - /usr/sbin/vsftpd as a child process with a generated config.
              The local user "vantotest"/"vanto-secret" (created when
              missing) is chrooted into ``root``, a fresh directory under
              /tmp, and may upload, mkdir, delete and rename there.  Its
              150 reply for RETR carries "(N bytes)".

``info.put(relpath, data)`` places a file in a server's root so that the
server may also overwrite or delete it; ``info.address`` is "host:port".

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


def free_port():
    """A TCP port on 127.0.0.1 that nobody listens on right now."""
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def passive_range(size=40):
    """A random block of high ports below the kernel's ephemeral range.

    Both servers try another port of the block when one is taken, so a
    collision between parallel workers costs nothing but a retry.
    """
    low = random.randrange(20000, 32000 - size)
    return low, low + size - 1


def read_greeting(host, port, timeout=5.0):
    """Connect, read the greeting line and hang up. Returns the line."""
    with socket.create_connection((host, port), timeout=timeout) as s:
        data = b""
        while not data.endswith(b"\n"):
            chunk = s.recv(512)
            if not chunk:
                break
            data += chunk
        return data


@dataclass
class ServerInfo:
    host: str
    port: int
    root: Path          # the directory the FTP user starts in
    user: str
    password: str
    pasv_range: tuple
    owner: tuple = None  # (uid, gid) the server writes files as; None: as we do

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
        """The form used by the CONN command: host:port."""
        return f"{self.host}:{self.port}"


class PyFtpd:
    """pyftpdlib server in a thread. ``handler_attrs`` override FTPHandler
    class attributes (e.g. banner, timeout, use_sendfile)."""

    def __init__(self, root, user="user", password="secret", **handler_attrs):
        self.root = Path(root)
        self.user, self.password = user, password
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
        handler = type("TestFTPHandler", (FTPHandler,), attrs)
        self._server = FTPServer((HOST, 0), handler, ioloop=IOLoop())
        port = self._server.address[1]
        self._thread = threading.Thread(target=self._serve, daemon=True,
                                        name=f"pyftpd-{port}")
        self._thread.start()
        self.info = ServerInfo(HOST, port, self.root, self.user, self.password,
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
listen=YES
listen_ipv6=NO
listen_address={host}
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
pasv_address={host}
pasv_min_port={pasv_min}
pasv_max_port={pasv_max}
port_enable=YES
connect_from_port_20=NO
xferlog_enable=NO
dirmessage_enable=NO
use_localtime=NO
max_per_ip=0
max_clients=0
"""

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
    """

    def __init__(self, workdir, root_parent="/tmp"):
        self.workdir = Path(workdir)
        self.root_parent = root_parent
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
            port = free_port()
            low, high = passive_range()
            conf = self.workdir / f"vsftpd-{port}.conf"
            conf.write_text(VSFTPD_CONF.format(
                host=HOST, port=port, root=self.root,
                secure_chroot_dir=SECURE_CHROOT_DIR, pasv_min=low, pasv_max=high))
            os.chmod(conf, 0o600)
            out = open(self.workdir / f"vsftpd-{port}.out", "w+b")
            self.proc = subprocess.Popen(
                [VSFTPD_BIN, str(conf)], stdin=subprocess.DEVNULL,
                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
            ready = self._wait_ready(port)
            if not ready:
                self.stop()
            out.seek(0)
            last = out.read().decode(errors="replace")
            out.close()
            if ready:
                self.info = ServerInfo(HOST, port, self.root, VSFTPD_USER,
                                       VSFTPD_PASSWORD, (low, high), owner)
                return self.info
        raise RuntimeError(f"vsftpd did not start: {last.strip() or 'no output'}")

    def _wait_ready(self, port, limit=5.0):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                if read_greeting(HOST, port).startswith(b"220"):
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
