"""A scripted fake FTP server, for what real servers will not do on demand.

    srv = FakeFtp([
        ("send", b"22"), ("sleep", 0.1), ("send", b"0 ready\\r\\n"),   # split reply
        ("expect", b"USER anonymous\\r\\n"),
        ("send", b"331 pw\\r\\n"),
        ("recv_line",),                                # any line, recorded
        ("send", b"230 in\\r\\n"),
        ("expect", re.compile(rb"PASV\\r\\n|TYPE I\\r\\n")),
        ...
    ])
    ... run the client against srv.address ...
    srv.check()        # waits for the scripts; AssertionError on any fault
    assert srv.received[0] == b"USER anonymous\\r\\n"

Each script serves one control connection; ``FakeFtp(s1, s2)`` serves a
second connection with ``s2``.  There is no implied greeting.  Steps run in
order in one thread; the first step that fails (mismatch, time-out, the
client hanging up) is recorded in ``errors`` and ends the server.  When the
last script is done the server closes everything.

Control steps:
  ("send", bytes)          send raw bytes
  ("sleep", s) / ("silence", s)   do nothing for s seconds (lines the client
                           sends meanwhile stay queued for later steps)
  ("expect", want)         read one line (through LF); it must equal the bytes
                           ``want`` or fully match the compiled regex ``want``
  ("recv_line",)           read one line, whatever it is
  ("drain", s)             record lines until the client hangs up or s pass
  ("mark", name)           note the time (time.monotonic()) in ``marks[name]``
  ("close",)               close the control connection
  ("reset",)               abort the control connection (RST)
Data steps (the data connection is accepted lazily, on first use):
  ("pasv_listen", [template])  listen on 127.0.0.1:<free port> and send the
                           template with {p1}, {p2} (and {port}) filled in;
                           default "227 Entering Passive Mode (127,0,0,1,p1,p2).";
                           an empty template sends nothing
  ("port_connect",)        connect to the address of the last PORT (or EPRT)
                           request
  ("data_send", bytes)     send on the data connection
  ("data_trickle", bytes, pause)  send it one byte per segment (TCP_NODELAY),
                           pausing ``pause`` seconds after each
  ("data_recv_all",)       read until the client closes; appended to
                           ``data_received``
  ("data_close",) / ("data_reset",)   close (or abort) the data connection
Hostile steps:
  ("send_repeat", bytes, s)  send the bytes again and again, as fast as the
                           client takes them, until it hangs up or s pass;
                           the byte count sent is added to ``repeat_sent``
  ("send_filled", template)  send the template with {p1}, {p2}, {port} of the
                           data listener of the last ("pasv_listen", b"")
  ("data_recv", n)         read at least n bytes of the data (fewer only when
                           it ends); appended to ``data_received``
  ("stranger_connect", source[, bytes])  from the address ``source`` (any
                           127.x.y.z), connect to the address of the last
                           PORT request, send the bytes, then read until the
                           other end closes; what it got is appended to
                           ``stranger_received``
TLS steps (TLS 1.2, no session resumption, so every handshake is a full one):
  ("tls_control", cert, key)  the control connection turns to TLS now (send
                           the 234 first); ``cert``/``key`` are PEM files
  ("data_tls_cut", point, cert, key)  start TLS on the data connection and
                           close it at ``point`` of the handshake:
                           "hello-unread"  once the ClientHello has arrived,
                                           without reading it (the peer gets
                                           a reset)
                           "hello-unanswered"  after reading the ClientHello
                           "server-hello"  after sending the ServerHello alone
                           "mid-handshake" after the server's first flight and
                                           the client's answer, before the
                                           server's Finished
                           "after-handshake"  right after the handshake,
                                           without close_notify
                           "refused"       after the server's first flight,
                                           once the client has given up on
                                           it (a certificate it refuses)
Every received line is kept in ``received`` (bytes, line end included).
"""

import re
import select
import socket
import ssl
import struct
import threading
import time

HOST = "127.0.0.1"
PASV_REPLY = b"227 Entering Passive Mode (127,0,0,1,{p1},{p2}).\r\n"


class StepError(Exception):
    pass


def _abort(sock):
    """Close with RST instead of FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class FakeFtp:
    def __init__(self, *scripts, timeout=10.0):
        self.scripts = [list(s) for s in scripts]
        self.timeout = timeout          # the longest any one step may wait
        self.received = []
        self.data_received = []
        self.stranger_received = []
        self.marks = {}
        self.repeat_sent = 0
        self.errors = []
        self._stop = threading.Event()
        self._listener = socket.create_server((HOST, 0))
        self.host, self.port = self._listener.getsockname()[:2]
        self._ctrl = self._data = self._data_listener = None
        self._buf = b""
        self._thread = threading.Thread(target=self._run, daemon=True,
                                        name=f"fake-ftp-{self.port}")
        self._thread.start()

    @property
    def address(self):
        return f"{self.host}:{self.port}"

    # ---- life cycle -------------------------------------------------------

    def wait(self, timeout=None):
        """Wait for the scripts to finish. True if they did."""
        self._thread.join(self.timeout * 2 if timeout is None else timeout)
        return not self._thread.is_alive()

    def check(self, timeout=None):
        """Wait for the scripts, then raise AssertionError on any fault."""
        if not self.wait(timeout):
            raise AssertionError("fake FTP server still running its script "
                                 f"(received so far: {self.received!r})")
        if self.errors:
            raise AssertionError("fake FTP server: " + "; ".join(self.errors)
                                 + f" (received: {self.received!r})")

    def close(self):
        self._stop.set()
        self._thread.join(5)
        self._close_all()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- the script runner ------------------------------------------------

    def _run(self):
        try:
            for n, script in enumerate(self.scripts, 1):
                try:
                    self._ctrl = self._accept(self._listener, "control connection")
                except StepError as e:
                    self.errors.append(f"connection {n}: {e}")
                    return
                self._buf = b""
                for i, step in enumerate(script, 1):
                    try:
                        getattr(self, "_do_" + step[0])(*step[1:])
                    except StepError as e:
                        self.errors.append(f"connection {n}, step {i} {step!r}: {e}")
                        return
                    except Exception as e:  # socket faults, bad steps
                        self.errors.append(f"connection {n}, step {i} {step!r}: "
                                           f"{type(e).__name__}: {e}")
                        return
                self._close_session()
        finally:
            self._close_all()

    def _close_session(self):
        for name in ("_data", "_data_listener", "_ctrl"):
            sock = getattr(self, name)
            if sock is not None:
                sock.close()
                setattr(self, name, None)

    def _close_all(self):
        self._close_session()
        self._listener.close()

    def _wait_readable(self, sock, what, limit=None):
        """Wait until sock is readable; StepError after the time limit."""
        deadline = time.monotonic() + (self.timeout if limit is None else limit)
        while not self._stop.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                raise StepError(f"timed out waiting for {what}")
            if getattr(sock, "pending", None) and sock.pending():
                return                  # decrypted bytes wait in the TLS layer
            if select.select([sock], [], [], min(left, 0.05))[0]:
                return
        raise StepError("server stopped")

    def _accept(self, listener, what):
        self._wait_readable(listener, what)
        sock, _ = listener.accept()
        sock.settimeout(self.timeout)
        return sock

    def _read_line(self, limit=None):
        while b"\n" not in self._buf:
            if self._ctrl is None:
                raise StepError("control connection is closed")
            self._wait_readable(self._ctrl, "a request line", limit)
            try:
                chunk = self._ctrl.recv(4096)
            except ConnectionResetError:
                raise StepError(f"client reset the connection (pending {self._buf!r})")
            if not chunk:
                raise StepError(f"client closed the connection (pending {self._buf!r})")
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        line += b"\n"
        self.received.append(line)
        return line

    def _data_sock(self):
        if self._data is None:
            if self._data_listener is None:
                raise StepError("no data connection (use pasv_listen or port_connect)")
            self._data = self._accept(self._data_listener, "the data connection")
        return self._data

    def _pause(self, seconds):
        if self._stop.wait(seconds):
            raise StepError("server stopped")

    # ---- steps --------------------------------------------------------------

    def _do_send(self, data):
        self._ctrl.sendall(data)

    def _do_sleep(self, seconds):
        self._pause(seconds)

    _do_silence = _do_sleep

    def _do_expect(self, want):
        line = self._read_line()
        ok = want.fullmatch(line) if isinstance(want, re.Pattern) else line == want
        if not ok:
            raise StepError(f"expected {want!r}, got {line!r}")

    def _do_recv_line(self):
        self._read_line()

    def _do_drain(self, seconds):
        deadline = time.monotonic() + seconds
        try:
            while (left := deadline - time.monotonic()) > 0:
                self._read_line(limit=left)
        except StepError:
            pass

    def _do_mark(self, name):
        self.marks[name] = time.monotonic()

    def _do_close(self):
        self._ctrl.close()
        self._ctrl = None

    def _do_reset(self):
        _abort(self._ctrl)
        self._ctrl = None

    def _do_pasv_listen(self, template=PASV_REPLY):
        self._data_listener = socket.create_server((HOST, 0))
        port = self._data_listener.getsockname()[1]
        reply = (template.replace(b"{p1}", b"%d" % (port // 256))
                 .replace(b"{p2}", b"%d" % (port % 256))
                 .replace(b"{port}", b"%d" % port))
        if reply:
            self._ctrl.sendall(reply)

    def _do_port_connect(self):
        for line in reversed(self.received):
            if line[:5].upper() == b"PORT ":
                nums = [int(x) for x in line[5:].strip().split(b",")]
                host = ".".join(map(str, nums[:4]))
                self._data = socket.create_connection(
                    (host, nums[4] * 256 + nums[5]), timeout=self.timeout)
                return
            if line[:5].upper() == b"EPRT ":
                arg = line[5:].strip()
                _, proto, host, port, _ = arg.split(arg[:1])
                if proto != b"1":
                    raise StepError(f"EPRT with protocol {proto!r}")
                self._data = socket.create_connection(
                    (host.decode(), int(port)), timeout=self.timeout)
                return
        raise StepError("no PORT or EPRT request received")

    def _do_data_send(self, data):
        self._data_sock().sendall(data)

    def _do_data_trickle(self, data, pause):
        sock = self._data_sock()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for i in range(len(data)):
            sock.sendall(data[i:i + 1])
            if pause:
                time.sleep(pause)

    def _do_data_recv_all(self):
        sock, got = self._data_sock(), b""
        while True:
            self._wait_readable(sock, "data (or its end)")
            chunk = sock.recv(65536)
            if not chunk:
                break
            got += chunk
        self.data_received.append(got)

    def _do_data_close(self):
        self._data_sock().close()
        self._data = None
        if self._data_listener is not None:
            self._data_listener.close()
            self._data_listener = None

    def _do_data_reset(self):
        _abort(self._data_sock())
        self._data = None

    # ---- hostile steps ------------------------------------------------------

    def _do_send_repeat(self, data, seconds):
        deadline = time.monotonic() + seconds
        self._ctrl.settimeout(0.2)
        try:
            while time.monotonic() < deadline and not self._stop.is_set():
                try:
                    self.repeat_sent += self._ctrl.send(data)
                except socket.timeout:
                    continue
        except OSError:
            pass                        # the client hung up: what we wanted
        finally:
            if self._ctrl is not None:
                self._ctrl.settimeout(self.timeout)

    def _do_send_filled(self, template):
        if self._data_listener is None:
            raise StepError("no data listener (use pasv_listen first)")
        port = self._data_listener.getsockname()[1]
        self._ctrl.sendall(template.replace(b"{p1}", b"%d" % (port // 256))
                           .replace(b"{p2}", b"%d" % (port % 256))
                           .replace(b"{port}", b"%d" % port))

    def _do_data_recv(self, count):
        sock, got = self._data_sock(), b""
        while len(got) < count:
            self._wait_readable(sock, "data")
            chunk = sock.recv(min(65536, count - len(got)))
            if not chunk:
                break
            got += chunk
        self.data_received.append(got)

    def _do_stranger_connect(self, source, data=b""):
        for line in reversed(self.received):
            if line[:5].upper() == b"PORT ":
                nums = [int(x) for x in line[5:].strip().split(b",")]
                break
        else:
            raise StepError("no PORT request received")
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        got = b""
        try:
            sock.settimeout(self.timeout)
            sock.bind((source, 0))
            sock.connect((".".join(map(str, nums[:4])), nums[4] * 256 + nums[5]))
            try:
                if data:
                    sock.sendall(data)
                    sock.shutdown(socket.SHUT_WR)
                while True:
                    self._wait_readable(sock, "the stranger's connection to end")
                    chunk = sock.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            except OSError:             # reset, broken pipe, not connected:
                pass                    # shut out, as a stranger should be
        finally:
            sock.close()
            self.stranger_received.append(got)

    # ---- TLS steps ------------------------------------------------------------

    def _do_tls_control(self, cert, key):
        self._ctrl = _tls_context(cert, key).wrap_socket(self._ctrl, server_side=True)
        self._buf = b""

    def _do_data_tls_cut(self, point, cert, key):
        sock = self._data_sock()
        self._wait_readable(sock, "the ClientHello")
        if point != "hello-unread":
            incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
            tls = _tls_context(cert, key).wrap_bio(incoming, outgoing, server_side=True)
            incoming.write(self._read_records(sock, lambda types: types[-1:] == [22]))
            if not self._handshake_step(tls):
                raise StepError("the handshake ended at the ClientHello")
            flight = outgoing.read()
            if point == "server-hello":
                sock.sendall(_first_handshake_message(flight))
            elif point == "refused":
                sock.sendall(flight)
                while True:             # the client's alert, then its close
                    self._wait_readable(sock, "the client to give up")
                    try:
                        if not sock.recv(65536):
                            break
                    except ConnectionResetError:
                        break
            elif point != "hello-unanswered":
                sock.sendall(flight)
                # the client's answer: its key exchange, ChangeCipherSpec, Finished
                incoming.write(self._read_records(sock, lambda types: 20 in types[:-1]))
                if point == "after-handshake":
                    if self._handshake_step(tls):
                        raise StepError("the handshake did not end")
                    sock.sendall(outgoing.read())
        sock.close()
        self._data = None

    @staticmethod
    def _handshake_step(tls):
        """True while the handshake goes on."""
        try:
            tls.do_handshake()
            return False
        except ssl.SSLWantReadError:
            return True

    def _read_records(self, sock, enough):
        """Whole TLS records until ``enough(types)`` holds for the types of
        those read; returns their bytes."""
        data, pos, types = b"", 0, []
        while True:
            while len(data) - pos >= 5:
                size = 5 + int.from_bytes(data[pos + 3:pos + 5], "big")
                if len(data) - pos < size:
                    break
                types.append(data[pos])
                pos += size
                if enough(types):
                    return data
            self._wait_readable(sock, "a TLS record")
            chunk = sock.recv(65536)
            if not chunk:
                raise StepError("the client closed the data connection during the handshake")
            data += chunk


def _tls_context(cert, key):
    """A server context of TLS 1.2 without tickets: a data connection cannot
    resume the control connection's session, and each handshake is whole."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert), str(key))
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    ctx.options |= ssl.OP_NO_TICKET
    return ctx


def _first_handshake_message(flight):
    """The ServerHello of the server's first flight, in a record of its own."""
    if len(flight) < 9 or flight[0] != 22 or flight[5] != 2:
        raise StepError(f"the server's flight does not start with a ServerHello: {flight[:9]!r}")
    size = 4 + int.from_bytes(flight[6:9], "big")
    return flight[:3] + size.to_bytes(2, "big") + flight[5:5 + size]
