"""A real HTTP server on 127.0.0.1 for the web fetch tests.

    with HttpServer(root) as web:            # http://127.0.0.1:<port>/
        web.url("/page.html")
    with HttpServer(root, tls=True) as web:  # https, with a certificate made
        web.cert                             # now by the openssl CLI

Python's http.server (HTTP/1.1, keep-alive) serves the files under root, and
a few paths of its own:
  /redirect/<path>      302 to /<path>
  /goto/<scheme>/<port>/<path>   302 to <scheme>://127.0.0.1:<port>/<path>
  /slow/<n>             announces n bytes and sends one byte every 50 ms
  /stall                announces 10 bytes, sends one and then nothing
Every request's path and headers are kept in ``requests`` (path, headers);
``connections`` counts the TCP connections accepted.
"""

import http.server
import ssl
import subprocess
import threading
import time
from pathlib import Path

OPENSSL = "/usr/bin/openssl"


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1; returns (cert, key) paths."""
    folder = Path(folder)
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key),
                    "-out", str(cert), "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


class _Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        server = self.server
        with server.lock:
            server.requests.append((self.path, dict(self.headers)))
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "/" + self.path[len("/redirect/"):])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/goto/"):
            scheme, port, rest = self.path[len("/goto/"):].split("/", 2)
            self.send_response(302)
            self.send_header("Location", f"{scheme}://127.0.0.1:{port}/{rest}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/slow/"):
            n = int(self.path[len("/slow/"):])
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.end_headers()
            try:
                for _ in range(n):
                    if server.stopping.is_set():
                        break
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.05)
            except OSError:
                pass
            self.close_connection = True
            return
        if self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"x")
            self.wfile.flush()
            server.stopping.wait(60)
            self.close_connection = True
            return
        super().do_GET()


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, addr = super().get_request()
        with self.lock:
            self.connections += 1
        return sock, addr


class HttpServer:
    def __init__(self, root, tls=False, cert_folder=None):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        handler = lambda *a, **k: _Handler(*a, directory=str(self.root), **k)  # noqa: E731
        self.server = _Server(("127.0.0.1", 0), handler)
        self.server.lock = threading.Lock()
        self.server.requests = []
        self.server.connections = 0
        self.server.stopping = threading.Event()
        self.port = self.server.server_address[1]
        self.scheme = "https" if tls else "http"
        self.cert = None
        if tls:
            self.cert, key = make_certificate(cert_folder or self.root.parent)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(self.cert, key)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)

    @property
    def origin(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def url(self, path):
        return self.origin + path

    @property
    def requests(self):
        with self.server.lock:
            return list(self.server.requests)

    @property
    def connections(self):
        with self.server.lock:
            return self.server.connections

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)
