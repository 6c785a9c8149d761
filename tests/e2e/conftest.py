"""Fixtures for the end-to-end tests.

  pyftpd     a running pyftpdlib server (servers.PyFtpd): .host .port .root
             .user .password .address .put(); fresh root per test
  vsftpd     a running vsftpd (servers.Vsftpd), same fields; skipped only
             when /usr/sbin/vsftpd is not installed
  fake_ftp   factory: fake_ftp(script, ...) -> a started fake_server.FakeFtp
  vanto      run_vanto bound to this test's tmp_path: vanto(script_text, ...)
"""

import functools
import os
import warnings

import pytest

with warnings.catch_warnings():  # pyftpdlib still imports asyncore, crypt, spwd
    warnings.simplefilter("ignore", DeprecationWarning)
    import pyftpdlib.authorizers  # noqa: F401
    import pyftpdlib.handlers  # noqa: F401

from fake_server import FakeFtp
from harness import run_vanto
from servers import VSFTPD_BIN, PyFtpd, Vsftpd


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
