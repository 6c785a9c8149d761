"""Fixtures for the end-to-end tests.

  pyftpd     a running pyftpdlib server (servers.PyFtpd): .host .port .root
             .user .password .address .put(); fresh root per test
  vsftpd     a running vsftpd (servers.Vsftpd), same fields; skipped only
             when /usr/sbin/vsftpd is not installed
  fake_ftp   factory: fake_ftp(script, ...) -> a started fake_server.FakeFtp
  vanto      run_vanto bound to this test's tmp_path: vanto(script_text, ...)

FTPS and IPv6 (tls_servers.py):
  pki         session-wide test CA and certificates (tls_servers.Pki)
  vsftpd_tls  factory: vsftpd_tls(implicit=False, host="127.0.0.1",
              cert="good"|"wrong"|"selfsigned", require_reuse=True,
              tls13=False, **kw) -> info of a running vsftpd with TLS
              required for the login and data; info.log_path is its
              protocol log; kw go to tls_servers.VsftpdTls
  pyftpd_tls  factory: pyftpd_tls(implicit=False, host="127.0.0.1",
              cert="good", tls13=False, **handler_attrs) -> info of a
              pyftpdlib server with TLS required; info.log_path lists the
              commands it got
  Both stop at TLS 1.2 unless tls13=True: see tls_servers.py for why.
  vsftpd6, pyftpd6  plain servers on ::1 (info.address "[::1]:port"), with
              a log as above
  tls_servers.server_log_text(info) reads such a log; tls_servers.sniff(ports)
  records the loopback traffic of those ports (needs tcpdump).
The ::1 ones are skipped where the machine has no IPv6 loopback.
"""

import functools
import os
import tempfile
import warnings

import pytest

with warnings.catch_warnings():  # pyftpdlib still imports asyncore, crypt, spwd
    warnings.simplefilter("ignore", DeprecationWarning)
    import pyftpdlib.authorizers  # noqa: F401
    import pyftpdlib.handlers  # noqa: F401

from fake_server import FakeFtp
from harness import run_vanto
from servers import VSFTPD_BIN, PyFtpd, Vsftpd
import tls_servers


@pytest.fixture
def pyftpd(tmp_path_factory):
    with PyFtpd(tmp_path_factory.mktemp("ftproot")) as info:
        yield info


@pytest.fixture
def vsftpd(tmp_path_factory):
    if not os.path.exists(VSFTPD_BIN):
        pytest.skip(f"{VSFTPD_BIN} is not installed (apt-get install vsftpd)")
    with Vsftpd(tmp_path_factory.mktemp("vsftpd")) as info:
        yield info


@pytest.fixture
def fake_ftp():
    started = []

    def make(*scripts, **kwargs):
        server = FakeFtp(*scripts, **kwargs)
        started.append(server)
        return server

    yield make
    for server in started:
        server.close()


@pytest.fixture
def vanto(tmp_path):
    return functools.partial(run_vanto, tmp_path)


# ---- FTPS and IPv6 ---------------------------------------------------------------

def _need(host, vsftpd=False):
    if vsftpd and not os.path.exists(VSFTPD_BIN):
        pytest.skip(f"{VSFTPD_BIN} is not installed (apt-get install vsftpd)")
    if ":" in host and not tls_servers.ipv6_loopback():
        pytest.skip("no IPv6 loopback (::1) on this machine")


@pytest.fixture(scope="session")
def pki():
    # Not under pytest's base temp, which outlives the run: the keys go
    # with the session.
    with tempfile.TemporaryDirectory(prefix="vanto-pki-") as d:
        yield tls_servers.make_test_pki(d)


@pytest.fixture
def vsftpd_tls(tmp_path_factory, pki):
    started = []

    def make(implicit=False, host="127.0.0.1", cert="good", require_reuse=True, **kwargs):
        _need(host, vsftpd=True)
        crt, key = pki.pair(cert)
        kwargs.setdefault("log", True)
        server = tls_servers.VsftpdTls(tmp_path_factory.mktemp("vsftpd-tls"), crt, key,
                                       implicit=implicit, require_reuse=require_reuse,
                                       host=host, **kwargs)
        started.append(server)
        return server.start()

    yield make
    for server in started:
        server.close()


@pytest.fixture
def pyftpd_tls(tmp_path_factory, pki):
    started = []

    def make(implicit=False, host="127.0.0.1", cert="good", **handler_attrs):
        _need(host)
        crt, key = pki.pair(cert)
        work = tmp_path_factory.mktemp("pyftpd-tls")
        server = tls_servers.pyftpd_tls(work / "root", crt, key, implicit=implicit, host=host,
                                        command_log=work / "commands.log", **handler_attrs)
        started.append(server)
        return server.start()

    yield make
    for server in started:
        server.stop()


@pytest.fixture
def pyftpd6(tmp_path_factory):
    _need("::1")
    work = tmp_path_factory.mktemp("pyftpd6")
    with tls_servers.pyftpd_plain(work / "root", host="::1",
                                  command_log=work / "commands.log") as info:
        yield info


@pytest.fixture
def vsftpd6(tmp_path_factory):
    _need("::1", vsftpd=True)
    with Vsftpd(tmp_path_factory.mktemp("vsftpd6"), host="::1", log=True) as info:
        yield info
