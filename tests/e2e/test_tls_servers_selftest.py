"""Checks of the FTPS and IPv6 test servers themselves, with curl and lftp as
clients; no vanto binary needed."""

import ftplib
import os
import shutil
import ssl
import subprocess

import pytest

from tls_servers import server_log_text, sniff

HOSTS = ["127.0.0.1", "::1"]
SERVERS = ["vsftpd_tls", "pyftpd_tls"]


def curl(info, path="", *args, tls="explicit", ca=None, timeout=20):
    """curl against info; tls is "explicit", "implicit" or None (plain)."""
    scheme = "ftps" if tls == "implicit" else "ftp"
    argv = ["curl", "-sS", "--max-time", str(timeout), "-u", f"{info.user}:{info.password}"]
    if tls == "explicit":
        argv.append("--ssl-reqd")
    if ca:
        argv += ["--cacert", str(ca)]
    argv += [*args, f"{scheme}://{info.address}/{path}"]
    return subprocess.run(argv, capture_output=True, stdin=subprocess.DEVNULL,
                          timeout=timeout + 10)


def lftp(info, command, *, tls, passive, ca=None, timeout=20):
    settings = [f"set ftp:passive-mode {'on' if passive else 'off'}",
                "set net:max-retries 1", f"set net:timeout {timeout}", "set cmd:fail-exit yes"]
    if tls:
        settings += ["set ftp:ssl-force true", "set ftp:ssl-protect-data true",
                     f"set ssl:ca-file {ca}"]
    else:
        settings.append("set ftp:ssl-allow no")
    return subprocess.run(
        ["lftp", "-u", f"{info.user},{info.password}", "-p", str(info.port),
         "-e", "; ".join([*settings, command, "bye"]), info.host],
        capture_output=True, stdin=subprocess.DEVNULL, timeout=timeout + 10)


def ok(res):
    assert res.returncode == 0, res.stderr.decode(errors="replace")
    return res.stdout


# ---- FTPS ---------------------------------------------------------------------

@pytest.mark.parametrize("host", HOSTS)
@pytest.mark.parametrize("implicit", [False, True], ids=["explicit", "implicit"])
@pytest.mark.parametrize("server", SERVERS)
def test_tls_server_round_trip(request, pki, tmp_path, server, implicit, host):
    """Download, LIST and upload over TLS, checked against the CA."""
    info = request.getfixturevalue(server)(implicit=implicit, host=host)
    info.put("dir/f.txt", b"over tls\n")
    tls = "implicit" if implicit else "explicit"
    assert ok(curl(info, "dir/f.txt", tls=tls, ca=pki.ca_cert)) == b"over tls\n"
    assert b"f.txt" in ok(curl(info, "dir/", tls=tls, ca=pki.ca_cert))
    local = tmp_path / "up.bin"
    local.write_bytes(os.urandom(300_000))
    ok(curl(info, "up.bin", "-T", str(local), tls=tls, ca=pki.ca_cert))
    assert (info.root / "up.bin").read_bytes() == local.read_bytes()


@pytest.mark.parametrize("server", SERVERS)
def test_tls_server_refuses_plain_login(request, server):
    info = request.getfixturevalue(server)()
    res = curl(info, "", tls=None)
    assert res.returncode == 67, res.stderr     # CURLE_LOGIN_DENIED


@pytest.mark.parametrize("cert,verified_ok", [
    ("good", True), ("wrong", False), ("selfsigned", False)])
def test_test_certificates(pki, pyftpd_tls, cert, verified_ok):
    info = pyftpd_tls(cert=cert)
    info.put("f.txt", b"x")
    res = curl(info, "f.txt", ca=pki.ca_cert)
    assert (res.returncode == 0) == verified_ok, res.stderr
    if not verified_ok:
        assert res.returncode == 60, res.stderr  # CURLE_PEER_FAILED_VERIFICATION
    assert ok(curl(info, "f.txt", "-k")) == b"x"


@pytest.mark.parametrize("tls13", [False, True])
@pytest.mark.parametrize("server", SERVERS)
def test_tls_version_cap(request, pki, server, tls13):
    info = request.getfixturevalue(server)(tls13=tls13)
    with ftplib.FTP_TLS(context=ssl.create_default_context(cafile=str(pki.ca_cert))) as ftp:
        ftp.connect("localhost", info.port, timeout=10)
        ftp.auth()
        assert ftp.sock.version() == ("TLSv1.3" if tls13 else "TLSv1.2")


@pytest.mark.parametrize("require_reuse", [True, False])
def test_vsftpd_session_reuse_setting(pki, vsftpd_tls, require_reuse):
    """ftplib opens each data connection with a new TLS session: vsftpd
    refuses that when it requires the control connection's session."""
    info = vsftpd_tls(require_reuse=require_reuse)
    info.put("f.txt", b"x")
    with ftplib.FTP_TLS(context=ssl.create_default_context(cafile=str(pki.ca_cert))) as ftp:
        ftp.connect("localhost", info.port, timeout=10)
        ftp.login(info.user, info.password)
        ftp.prot_p()
        if require_reuse:
            with pytest.raises(ftplib.error_perm, match="522 .*session reuse required"):
                ftp.retrbinary("RETR f.txt", lambda _: None)
        else:
            got = []
            ftp.retrbinary("RETR f.txt", got.append)
            assert got == [b"x"]


@pytest.mark.skipif(not shutil.which("lftp"), reason="lftp is not installed")
@pytest.mark.parametrize("host", HOSTS)
def test_vsftpd_tls_active_mode(pki, vsftpd_tls, host):
    # curl 7.88 loses TLS on active data connections; lftp does it right.
    info = vsftpd_tls(host=host)
    info.put("f.txt", b"active\n")
    assert ok(lftp(info, "cat f.txt", tls=True, passive=False, ca=pki.ca_cert)) == b"active\n"
    assert f'"{"EPRT" if ":" in host else "PORT"} ' in server_log_text(info)


# ---- plain IPv6 -----------------------------------------------------------------

@pytest.mark.parametrize("server", ["vsftpd6", "pyftpd6"])
def test_ipv6_server_epsv_and_eprt(request, server):
    info = request.getfixturevalue(server)
    assert info.address == f"[::1]:{info.port}"
    info.put("f.txt", b"six\n")
    assert ok(curl(info, "f.txt", tls=None)) == b"six\n"
    assert b"f.txt" in ok(curl(info, "", "-P", "::1", tls=None))
    log = server_log_text(info)
    assert "EPSV" in log and "EPRT |2|::1|" in log


# ---- capture ----------------------------------------------------------------------

@pytest.mark.skipif(not os.access("/usr/bin/tcpdump", os.X_OK), reason="tcpdump is not installed")
@pytest.mark.parametrize("tls,in_clear", [(None, True), ("explicit", False), ("implicit", False)])
def test_sniff_sees_clear_text_only(pki, pyftpd, pyftpd_tls, tls, in_clear):
    info = pyftpd if tls is None else pyftpd_tls(implicit=tls == "implicit")
    content = b"file-content-" + os.urandom(8).hex().encode()
    info.put("f.txt", content)
    with sniff([info.port, info.pasv_range]) as cap:
        assert ok(curl(info, "f.txt", tls=tls, ca=pki.ca_cert)) == content
    assert cap.data.startswith((b"\xd4\xc3\xb2\xa1", b"\xa1\xb2\xc3\xd4"))   # a pcap file
    assert (info.password.encode() in cap.data) == in_clear
    assert (content in cap.data) == in_clear
