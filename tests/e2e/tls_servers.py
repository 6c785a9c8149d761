"""FTPS and IPv6 test servers, the test certificates they use, and a
loopback capture to show what went over the wire in clear text.

make_test_pki(dir)  a test CA and three server certificates made with the
                    openssl command: "good" (signed by the CA for localhost,
                    127.0.0.1 and ::1), "wrong" (signed by the CA for
                    wrong.example only) and "selfsigned" (for localhost,
                    127.0.0.1 and ::1, signed by nobody we trust).
VsftpdTls           servers.Vsftpd with TLS: explicit ("AUTH TLS" on the
                    control port) or implicit (TLS from the first byte);
                    host="::1" for IPv6, log=True for a protocol log.
pyftpd_tls(...)     servers.PyFtpd with pyftpdlib's TLS_FTPHandler, or with
                    ImplicitTLSHandler below for implicit TLS.
server_log_text(i)  the commands a server saw (vsftpd's protocol log, or the
                    command lines a pyftpdlib server made here received).
sniff(ports)        tcpdump on lo for the given ports; afterwards
                    ``capture.data`` holds the pcap file's bytes.

What was found here (vsftpd 3.0.3, pyftpdlib 1.5.7 with pyOpenSSL 23 on
OpenSSL 3.0, curl 7.88.1, lftp 4.9.2 with GnuTLS):

* TLS 1.3 and data connections.  After a TLS 1.3 handshake the server sends
  session tickets, on each data connection too.  A client that closes the
  data connection without having read them makes its kernel send a RST, and
  an upload then ends badly even though the client sent all of it and its
  close_notify: vsftpd answers "426 Failure reading network stream." (curl
  and lftp uploads failed about one time in three), pyftpdlib answers 226
  and keeps a truncated file (most lftp uploads).  Downloads and listings
  are not hurt.  With TLS 1.2 none of this happens, with or without
  require_ssl_reuse.  So both servers stop at TLS 1.2 by default; tls13=True
  lifts that, for tests of a client's own TLS 1.3 handling.
* vsftpd 3.0.3 has no ssl_tlsv1_1/_2/_3 settings (a config naming one does
  not start): it offers what OpenSSL offers.  The limit is set through an
  OpenSSL config file in OPENSSL_CONF (MaxProtocol = TLSv1.2).
* require_ssl_reuse=YES works with curl and lftp (they resume the control
  connection's session on data connections) under TLS 1.2 and 1.3; Python's
  ftplib does not resume and gets "522 SSL connection failed: session reuse
  required".
* vsftpd starts the TLS handshake of a data connection only once the
  transfer command came: a client that connects and then waits for its own
  handshake to finish before sending RETR/STOR/LIST waits forever.
* pyftpdlib closes a data connection that turns readable before the transfer
  command (it takes that for a hang-up): a client starting TLS at once, as
  curl does, got a reset.  EarlyHandshakeDTPHandler below lets the
  handshake through.
* Both servers send close_notify before closing a data connection after
  RETR and LIST, and answer a client's close_notify after STOR with theirs.
* vsftpd on ::1 (listen_ipv6=YES, listen_address6=::1, listen=NO): EPSV and
  EPRT work; PASV answers "227 ... (0,0,0,0,p1,p2)" and PORT "500 Illegal
  PORT command".  pasv_address=127.0.0.1 changes neither; pasv_address=::1
  is invalid and kills the session at the first PASV, so on ::1 the
  setting is left out.  pyftpdlib on ::1 answers PASV with "(::1,p1,p2)"
  and refuses PORT; EPSV and EPRT work.
* Implicit TLS: vsftpd's implicit_ssl=YES on its own listener; pyftpdlib has
  no such mode, ImplicitTLSHandler below adds it.  A plain client on an
  implicit port sees no greeting (the server waits for a ClientHello).
* curl 7.88.1 cannot do FTPS in active mode (it never starts TLS on the
  accepted data connection and times out); lftp can.  curl always uses
  EPSV/EPRT on IPv6, --disable-epsv notwithstanding.  lftp on ::1 sends
  "EPRT |2|::|port|": vsftpd takes it, pyftpdlib refuses the address (501)
  and lftp retries until its timeout, so active mode on ::1 against
  pyftpdlib is checked with curl (plain FTP only).
* vsftpd asks for a client certificate (ssl_request_cert) but does not
  need one.
"""

import contextlib
import os
import re
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass
from pathlib import Path

from servers import HOST, PyFtpd, Vsftpd, read_greeting, read_line

CERTS = ("good", "wrong", "selfsigned")


# ---- certificates -----------------------------------------------------------------

@dataclass(frozen=True)
class Pki:
    ca_cert: Path
    ca_key: Path
    good_cert: Path         # CA-signed: DNS:localhost, IP:127.0.0.1, IP:::1
    good_key: Path
    good_pem: Path          # cert and key in one file
    wrong_cert: Path        # CA-signed: DNS:wrong.example only
    wrong_key: Path
    wrong_pem: Path
    selfsigned_cert: Path   # self-signed: DNS:localhost, IP:127.0.0.1, IP:::1
    selfsigned_key: Path
    selfsigned_pem: Path

    def pair(self, name):
        """(cert, key) of "good", "wrong" or "selfsigned"."""
        if name not in CERTS:
            raise ValueError(f"no test certificate {name!r}; one of {CERTS}")
        return getattr(self, f"{name}_cert"), getattr(self, f"{name}_key")


LOCAL_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"
SERVER_EXT = ("basicConstraints=critical,CA:FALSE\n"
              "keyUsage=critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage=serverAuth\n"
              "subjectAltName={names}\n")


def _openssl(*args, cwd):
    res = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True,
                         text=True, timeout=60)
    if res.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)}: {res.stderr.strip()}")


def make_test_pki(directory):
    """Write the test CA and server certificates (RSA 2048) into directory,
    which must exist; returns a Pki.  About half a second."""
    d = Path(directory)
    names = ("ca", "good", "wrong", "selfsigned")
    # The RSA keys take most of the time: make them side by side.
    keygens = [subprocess.Popen(["openssl", "genpkey", "-algorithm", "RSA",
                                 "-pkeyopt", "rsa_keygen_bits:2048", "-out", f"{n}.key"],
                                cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
               for n in names]
    for n, p in zip(names, keygens):
        _, err = p.communicate(timeout=60)
        if p.returncode != 0:
            raise RuntimeError(f"openssl genpkey for {n}: {err.decode().strip()}")
        os.chmod(d / f"{n}.key", 0o600)

    _openssl("req", "-x509", "-new", "-key", "ca.key", "-out", "ca.crt", "-days", "3650",
             "-subj", "/O=VANTO tests/CN=VANTO test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    for name, subject, alt in (("good", "localhost", LOCAL_NAMES),
                               ("wrong", "wrong.example", "DNS:wrong.example")):
        (d / f"{name}.ext").write_text(SERVER_EXT.format(names=alt))
        _openssl("req", "-new", "-key", f"{name}.key", "-out", f"{name}.csr",
                 "-subj", f"/O=VANTO tests/CN={subject}", cwd=d)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                 "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                 "-days", "3650", "-extfile", f"{name}.ext", "-out", f"{name}.crt", cwd=d)
    _openssl("req", "-x509", "-new", "-key", "selfsigned.key", "-out", "selfsigned.crt",
             "-days", "3650", "-subj", "/O=VANTO tests/CN=localhost",
             "-addext", f"subjectAltName={LOCAL_NAMES}", cwd=d)
    for name in CERTS:
        pem = d / f"{name}.pem"
        pem.write_bytes((d / f"{name}.crt").read_bytes() + (d / f"{name}.key").read_bytes())
        os.chmod(pem, 0o600)
    return pki_in(d)


def pki_in(directory):
    """The Pki whose files make_test_pki wrote into directory."""
    d = Path(directory)
    return Pki(ca_cert=d / "ca.crt", ca_key=d / "ca.key",
               **{f"{n}_{kind}": d / f"{n}.{ext}" for n in CERTS
                  for kind, ext in (("cert", "crt"), ("key", "key"), ("pem", "pem"))})


def ipv6_loopback():
    """Whether ::1 can be listened on here."""
    if not socket.has_ipv6:
        return False
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def tls_probe_context():
    """A client context that accepts any certificate: for readiness probes."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def read_tls_greeting(host, port, timeout=5.0):
    """Implicit TLS: handshake first, then read the greeting line."""
    with socket.create_connection((host, port), timeout=timeout) as raw:
        with tls_probe_context().wrap_socket(raw) as s:
            return read_line(s)


# ---- vsftpd -------------------------------------------------------------------------

# vsftpd 3.0.3 has no setting for the highest TLS version; OpenSSL reads
# this file (through OPENSSL_CONF) when vsftpd sets up its context.
OPENSSL_TLS12_ONLY = """\
openssl_conf = vanto_openssl
[vanto_openssl]
ssl_conf = vanto_ssl
[vanto_ssl]
system_default = vanto_tls
[vanto_tls]
MinProtocol = TLSv1.2
MaxProtocol = TLSv1.2
"""


class VsftpdTls(Vsftpd):
    """vsftpd with TLS on the control and data connections.

    ``cert``/``key`` are the server's files; ``implicit`` has the listener
    expect a TLS handshake first instead of "AUTH TLS".  ``force_login`` and
    ``force_data`` make TLS mandatory for the login and for data
    connections; ``require_reuse`` makes every data connection resume the
    control connection's TLS session.  Other keyword arguments go to Vsftpd
    (host, log, extra_conf, root_parent).
    """

    def __init__(self, workdir, cert, key, implicit=False, force_login=True,
                 force_data=True, require_reuse=True, tls13=False, **kwargs):
        self.implicit = implicit
        if not tls13:
            conf = Path(workdir) / "openssl-tls12.cnf"
            conf.write_text(OPENSSL_TLS12_ONLY)
            kwargs["env"] = {"OPENSSL_CONF": str(conf), **kwargs.get("env", {})}
        yes = {True: "YES", False: "NO"}
        tls = [
            "ssl_enable=YES",
            f"rsa_cert_file={cert}",
            f"rsa_private_key_file={key}",
            "ssl_sslv2=NO",
            "ssl_sslv3=NO",
            "ssl_tlsv1=NO",
            f"force_local_logins_ssl={yes[force_login]}",
            f"force_local_data_ssl={yes[force_data]}",
            f"require_ssl_reuse={yes[require_reuse]}",
            f"implicit_ssl={yes[implicit]}",
        ]
        kwargs["extra_conf"] = tls + list(kwargs.get("extra_conf", ()))
        super().__init__(workdir, **kwargs)

    def greeting(self, port):
        if self.implicit:
            return read_tls_greeting(self.host, port)
        return read_greeting(self.host, port)


# ---- pyftpdlib ------------------------------------------------------------------------

_command_log_lock = threading.Lock()


def _handler_classes():
    """pyftpdlib's TLS handler and the subclasses made from it here (made on
    first use: pyftpdlib's TLS support needs python3-openssl)."""
    global _HANDLERS
    try:
        return _HANDLERS
    except NameError:
        pass
    from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler

    class EarlyHandshakeDTPHandler(TLS_DTPHandler):
        """pyftpdlib takes a data connection that turns readable before the
        transfer command for one the client has closed, and closes it.  A
        client that starts TLS at once after connecting (curl does, in
        passive mode) would be reset; the handshake is let through here."""

        def readable(self):
            return self._ssl_accepting or super().readable()

    class CommandLog:
        """Appends every command line the server receives to
        ``command_log`` (a path; None logs nothing)."""
        command_log = None

        def pre_process_command(self, line, cmd, arg):
            if self.command_log:
                with _command_log_lock, open(self.command_log, "a") as f:
                    f.write(line + "\n")
            return super().pre_process_command(line, cmd, arg)

    class LoggedHandler(CommandLog, FTPHandler):
        pass

    class LoggedTLSHandler(CommandLog, TLS_FTPHandler):
        dtp_handler = EarlyHandshakeDTPHandler

    class ImplicitTLSHandler(LoggedTLSHandler):
        """Implicit FTPS: the TLS handshake comes first on the control
        connection and the greeting follows it.  AUTH is refused as TLS is
        already on; PBSZ and PROT work as after "AUTH TLS"."""

        def handle(self):
            self.secure_connection(self.ssl_context)

        def handle_ssl_established(self):
            super().handle()    # FTPHandler.handle: the 220 greeting

    _HANDLERS = {"plain": LoggedHandler, "explicit": LoggedTLSHandler,
                 "implicit": ImplicitTLSHandler}
    return _HANDLERS


class LoggingPyFtpd(PyFtpd):
    """servers.PyFtpd whose handler appends each command line it receives
    to ``command_log`` (then also ``info.log_path``)."""

    def __init__(self, root, command_log=None, handler_kind="plain", **kwargs):
        self.command_log = command_log and Path(command_log)
        kwargs["handler_class"] = _handler_classes()[handler_kind]
        super().__init__(root, command_log=command_log and str(command_log), **kwargs)

    def start(self):
        info = super().start()
        info.log_path = self.command_log
        return info


def pyftpd_plain(root, host=HOST, command_log=None, **handler_attrs):
    """A plain pyftpdlib server (as servers.PyFtpd) that logs commands."""
    return LoggingPyFtpd(root, command_log, host=host, **handler_attrs)


def pyftpd_tls(root, cert, key, implicit=False, host=HOST, command_log=None,
               tls13=False, **handler_attrs):
    """A pyftpdlib server with TLS required for the login and for data
    connections (tls_control_required, tls_data_required), explicit or
    implicit, up to TLS 1.2 unless tls13.  handler_attrs may override those
    and other attributes."""
    from OpenSSL import SSL
    options = SSL.OP_NO_SSLv2 | SSL.OP_NO_SSLv3 | SSL.OP_NO_COMPRESSION
    if not tls13:
        options |= SSL.OP_NO_TLSv1_3
    attrs = dict(certfile=str(cert), keyfile=str(key), tls_control_required=True,
                 tls_data_required=True, ssl_options=options)
    attrs.update(handler_attrs)
    return LoggingPyFtpd(root, command_log, "implicit" if implicit else "explicit",
                         host=host, **attrs)


def server_log_text(info):
    """What the server logged of the session so far: for vsftpd with
    log=True its protocol log ('FTP command: Client "::1", "EPSV"'), for the
    pyftpdlib servers made here the command lines themselves."""
    if info.log_path is None:
        raise ValueError(f"the server on {info.address} keeps no log")
    try:
        return Path(info.log_path).read_text(errors="replace")
    except FileNotFoundError:
        return ""


# ---- capture --------------------------------------------------------------------------

TCPDUMP = "/usr/bin/tcpdump"
# lo's MTU is 65536: no packet is cut at this length, and the ring of
# fixed-size frames that immediate mode uses holds ~500 of them in 32 MiB
# (the default length of 262144 left room for only a handful, and packets
# were dropped).
SNAPLEN = 65600
BUFFER_KIB = 32768


class Capture:
    """What sniff() recorded: ``data`` is the pcap file's bytes, set when
    the with-block ends."""

    def __init__(self):
        self.data = b""

    def __contains__(self, needle):
        return needle in self.data


def _port_filter(ports):
    terms = []
    for p in ports:
        if isinstance(p, (tuple, list)):
            terms.append(f"tcp portrange {int(p[0])}-{int(p[1])}")
        else:
            terms.append(f"tcp port {int(p)}")
    if not terms:
        raise ValueError("sniff() needs at least one port")
    return " or ".join(terms)


@contextlib.contextmanager
def sniff(ports, timeout=10.0):
    """Record the TCP packets on lo to or from ``ports`` (ints, or (low,
    high) tuples for a range such as a passive range) while the block runs.

        with sniff([srv.port, srv.pasv_range]) as cap:
            ...  # run a client
        assert b"secret" not in cap.data

    "listening on" from tcpdump is not enough to know that it sees the
    packets, nor is its exit on SIGINT enough to know that it wrote the last
    ones: a marker connection on a port of our own is sent through before
    the block starts and again after it ends, and each time the file is
    watched until the marker's bytes are in it.  A capture that lost packets
    (tcpdump's "dropped by kernel") raises, as a test looking for what is
    not there would pass on it.  Data connections in active mode use ports
    the client picks; vsftpd can be made to connect from a known one, to
    list here: extra_conf=["connect_from_port_20=YES",
    f"ftp_data_port={free_port()}"].  The bytes of each packet
    lie in one piece, with a record header between packets: a needle split
    across two packets is not found, so look for short ones.
    """
    if not os.access(TCPDUMP, os.X_OK):
        raise FileNotFoundError(f"{TCPDUMP} (apt-get install tcpdump)")
    cap = Capture()
    with tempfile.TemporaryDirectory(prefix="vanto-sniff-") as tmp, \
            socket.socket() as marker:
        marker.bind((HOST, 0))
        marker.listen(4)
        dump = _Tcpdump(Path(tmp) / "lo.pcap",
                        _port_filter([*ports, marker.getsockname()[1]]))
        try:
            dump.wait_listening(timeout)
            dump.mark(marker, timeout)
            yield cap
            dump.mark(marker, timeout)
        finally:
            said = dump.stop()
        dropped = [int(m.group(1)) for m in
                   (re.search(r"(\d+) packets? dropped by kernel", line) for line in said) if m]
        if not dropped or dropped[0]:
            raise RuntimeError(f"incomplete capture; tcpdump said: {'; '.join(said)}")
        cap.data = dump.pcap.read_bytes()


class _Tcpdump:
    def __init__(self, pcap, port_filter):
        self.pcap = pcap
        self.said = []
        self._listening = threading.Event()
        # -Z root: stay root so the file in our private folder stays
        # writable; -U and --immediate-mode: each packet written at once.
        self.proc = subprocess.Popen(
            [TCPDUMP, "-i", "lo", "-n", "-s", str(SNAPLEN), "-B", str(BUFFER_KIB),
             "-U", "--immediate-mode", "-Z", "root", "-w", str(pcap), port_filter],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, start_new_session=True)
        # Its stderr is read all along, so it never blocks on it.
        self._reader = threading.Thread(target=self._read, daemon=True,
                                        name="tcpdump-stderr")
        self._reader.start()

    def _read(self):
        for line in self.proc.stderr:
            self.said.append(line.decode(errors="replace").strip())
            if b"listening on" in line:
                self._listening.set()
        self._listening.set()    # closed: tcpdump is gone

    def _fail(self, what):
        self.stop()
        raise RuntimeError(f"{what}; tcpdump said: {'; '.join(self.said) or 'nothing'}")

    def wait_listening(self, limit):
        if not self._listening.wait(limit) or self.proc.poll() is not None:
            self._fail("tcpdump did not start")

    def mark(self, marker, limit):
        """Send a unique token through the marker port and wait until the
        capture file holds it."""
        token = b"vanto-sniff-marker-" + os.urandom(8).hex().encode()
        with socket.create_connection(marker.getsockname(), timeout=5) as c:
            c.sendall(token)
            marker.settimeout(5)
            conn, _ = marker.accept()
            with conn:
                conn.settimeout(5)
                conn.recv(len(token))
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline and self.proc.poll() is None:
            if self.pcap.exists() and token in self.pcap.read_bytes():
                return
            time.sleep(0.01)
        self._fail("tcpdump did not record the marker packet")

    def stop(self):
        """SIGINT (tcpdump flushes its file and prints its counts), wait for
        it; returns what it printed."""
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGINT)
                self.proc.wait(5)
            except ProcessLookupError:
                pass
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(5)
        self._reader.join(5)
        return self.said
