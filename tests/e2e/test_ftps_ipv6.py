"""FTPS (explicit and implicit TLS) and IPv6 end to end, against vsftpd and
pyftpdlib with TLS turned on (certificates of a test CA made per session)
and against both servers listening on ::1."""

import re
import socket

import pytest

import tls_servers
from servers import Vsftpd
from test_transfers import MODES, mode_settings, payload


def login(srv):
    return f"CONN {srv.address}\nUSER {srv.user}\nPASS {srv.password}\n"


def ftps_settings(pki, mode, implicit, **more):
    return mode_settings(mode, **{"FTPS": 2 if implicit else 1, "FTPSCAFile": str(pki.ca_cert),
                                  "Debug": 1, **more})


def round_trip(srv, tmp_path, vanto, settings):
    """RETR, STOR, LIST, MGET and MPUT; every file must come back whole."""
    data = payload(700_001, seed=4)
    srv.put("dl.bin", data)
    srv.put("m/a1.bin", payload(5_000, seed=5))
    srv.put("m/a2.bin", b"")
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    up = tmp_path / "up"
    up.mkdir()
    for i in range(3):
        (up / f"u{i}.bin").write_bytes(payload(20_000 + i, seed=10 + i))
    dl = tmp_path / "dl"
    dl.mkdir()
    res = vanto(login(srv) + f"BINARY\nRETR dl.bin {tmp_path}/got.bin\nSTOR up.bin {src}\n"
                f"LIST  {tmp_path}/list.txt\nMGET m/a?.bin {dl}\nMDIR mp\nMPUT mp/ {up}/u?.bin\nQUIT\n",
                settings=settings, timeout=60)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (tmp_path / "got.bin").read_bytes() == data
    assert (srv.root / "up.bin").read_bytes() == data
    assert b" dl.bin\r\n" in (tmp_path / "list.txt").read_bytes()
    for name in ("a1.bin", "a2.bin"):
        assert (dl / name).read_bytes() == (srv.root / "m" / name).read_bytes()
    for i in range(3):
        assert (srv.root / "mp" / f"u{i}.bin").read_bytes() == (up / f"u{i}.bin").read_bytes()
    return res


# ---- FTPS ---------------------------------------------------------------------------

@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("implicit", [False, True], ids=["explicit", "implicit"])
@pytest.mark.parametrize("server", ["vsftpd_tls", "pyftpd_tls"])
def test_ftps_round_trip(request, pki, tmp_path, vanto, server, implicit, mode):
    srv = request.getfixturevalue(server)(implicit=implicit)
    res = round_trip(srv, tmp_path, vanto, ftps_settings(pki, mode, implicit))
    log = res.log_text
    assert ("AUTH TLS\r\n" in log) != implicit, log
    assert "PBSZ 0\r\n" in log and "PROT P\r\n" in log, log
    assert "*** TLS established: TLSv1." in log, log
    # The password stays masked in the log of an encrypted session too.
    assert srv.password not in log and "PASS xxxxxxxx" in log, log


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("server", ["vsftpd_tls", "pyftpd_tls"])
def test_ftps_tls13_uploads_arrive_whole(request, pki, tmp_path, vanto, server, mode):
    # Under TLS 1.3 the server sends session tickets on each data connection.
    # A client that closes an upload over those unread bytes resets the
    # connection, and the server loses (or cuts) the file's end: the upload
    # must end with close_notify and a half-close, the socket open until
    # the final reply.
    srv = request.getfixturevalue(server)(tls13=True)
    sizes = [0, 1, 65_537, 1_000_003]
    script = login(srv) + "BINARY\n"
    for size in sizes:
        (tmp_path / f"s{size}.bin").write_bytes(payload(size, seed=size))
        script += f"STOR s{size}.bin {tmp_path}/s{size}.bin\n"
    res = vanto(script + "QUIT\n", settings=ftps_settings(pki, mode, False))
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert "*** TLS established: TLSv1.3" in res.log_text
    for size in sizes:
        assert (srv.root / f"s{size}.bin").read_bytes() == payload(size, seed=size), size


def test_ftps_clear_data_connections(pki, vsftpd_tls, tmp_path, vanto):
    # "FTPSProtectData" = 0: the login is encrypted, the files go in clear.
    srv = vsftpd_tls(force_data=False)
    data = payload(100_000, seed=6)
    srv.put("dl.bin", data)
    res = vanto(login(srv) + f"BINARY\nRETR dl.bin {tmp_path}/got.bin\nQUIT\n",
                settings=ftps_settings(pki, "pasv", False, FTPSProtectData=0))
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (tmp_path / "got.bin").read_bytes() == data
    assert "PROT C\r\n" in res.log_text


def test_ftps_hides_password_and_content_on_the_wire(pki, vsftpd_tls, tmp_path, vanto):
    srv = vsftpd_tls()
    marker = b"CLEAR-TEXT-MARKER-0123456789"
    data = marker * 4000
    srv.put("dl.bin", data)
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    with tls_servers.sniff([srv.port, srv.pasv_range]) as cap:
        res = vanto(login(srv) + f"BINARY\nRETR dl.bin {tmp_path}/got.bin\nSTOR up.bin {src}\nQUIT\n",
                    settings=ftps_settings(pki, "pasv", False))
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (tmp_path / "got.bin").read_bytes() == data
    assert (srv.root / "up.bin").read_bytes() == data
    assert len(cap.data) > 2 * len(data), "the capture missed the transfers"
    assert b"AUTH TLS" in cap.data  # the one request sent before the handshake
    assert srv.password.encode() not in cap.data
    assert marker not in cap.data
    assert b"USER " not in cap.data


# host (as CONN names it), certificate, settings -> the error text, or None for Success
CERT_CASES = {
    "trusted-by-ca-file": ("localhost", "good", {}, None),
    "trusted-numeric-host": ("127.0.0.1", "good", {}, None),
    "not-in-system-store": ("localhost", "good", {"FTPSCAFile": ""},
                            "unable to get local issuer certificate"),
    "self-signed": ("localhost", "selfsigned", {}, "self-signed certificate"),
    "wrong-name": ("localhost", "wrong", {}, "hostname mismatch"),
    "unchecked": ("localhost", "selfsigned", {"FTPSVerify": 0}, None),
}


@pytest.mark.parametrize("case", CERT_CASES)
def test_ftps_certificate_checks(pki, vsftpd_tls, tmp_path, vanto, case):
    host, cert, more, problem = CERT_CASES[case]
    srv = vsftpd_tls(cert=cert)
    srv.put("f.txt", b"hello\n")
    script = (f"CONN {host}:{srv.port}\nUSER {srv.user}\nPASS {srv.password}\n"
              f"RETR f.txt {tmp_path}/f.txt\nQUIT\n")
    res = vanto(script, settings=ftps_settings(pki, "pasv", False, **more))
    if problem is None:
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        assert (tmp_path / "f.txt").read_bytes() == b"hello\n"
        assert ("the server's certificate is not checked" in res.log_text) == ("FTPSVerify" in more)
    else:
        assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
        assert f"TLS with {host} failed: the server's certificate is not accepted: {problem}" in res.err_text
        assert "USER" not in res.log_text  # nothing went on without trust


@pytest.mark.parametrize("implicit", [False, True], ids=["explicit", "implicit"])
def test_ftps_plain_server_fails_without_clear_text(pyftpd, tmp_path, vanto, implicit):
    # A server without TLS: AUTH TLS is refused, or the handshake meets a
    # plain greeting. The run fails before the user name is sent.
    res = vanto(login(pyftpd) + "QUIT\n", timeout=30,
                settings=mode_settings("pasv", FTPS=2 if implicit else 1, Debug=1, TimeOut=10))
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    if implicit:
        assert f"TLS with {pyftpd.host} failed" in res.err_text
    else:
        assert "the server refused TLS (reply 5" in res.err_text
    assert "USER" not in res.log_text and pyftpd.password not in res.log_text


def test_ftps_bad_settings_fail_clearly(tmp_path, vanto, pyftpd):
    res = vanto(login(pyftpd) + "QUIT\n", settings=mode_settings("pasv", FTPS=3))
    assert res.returncode == 1 and "FTPS=3 in the settings: it must be 0" in res.err_text
    res = vanto(login(pyftpd) + "QUIT\n",
                settings=mode_settings("pasv", FTPS=1, FTPSCAFile=str(tmp_path / "none.pem")))
    assert res.returncode == 1 and f"The CA file {tmp_path}/none.pem cannot be loaded" in res.err_text


# ---- the named steps (VANTO_TRACE_STATES=1) -----------------------------------------

CONN_STEPS = {
    False: ["Login: Closed -> Greeting", "Login: Greeting -> AuthTls",
            "Login: AuthTls -> TlsHandshake", "Login: TlsHandshake -> Connected"],
    True: ["Login: Closed -> Greeting", "Login: Greeting -> TlsHandshake",
           "Login: TlsHandshake -> Greeting", "Login: Greeting -> Connected"],
}
AFTER_CONN = [
    "Login: Connected -> UserAccepted", "Login: UserAccepted -> PbszSent",
    "Login: PbszSent -> ProtSent", "Login: ProtSent -> ProtAccepted",
    # STOR: the server's size of the part an earlier attempt left, REST, the
    # file's rest, the size of the whole, then the rename to its name.
    "StoreResume: Idle -> SizeAsked", "StoreResume: SizeAsked -> RestSent",
    "StoreResume: RestSent -> Idle", "StoreResume: Idle -> WholeSizeAsked",
    "StoreResume: WholeSizeAsked -> Idle", "StoreRename: Idle -> RnfrSent",
    "StoreRename: RnfrSent -> RntoSent", "StoreRename: RntoSent -> Idle",
    # RETR under "Resume": SIZE and MDTM of the server's file first.
    "RetrCheck: Idle -> SizeAsked", "RetrCheck: SizeAsked -> MdtmAsked",
    "RetrCheck: MdtmAsked -> Idle",
    "Login: ProtAccepted -> Closed",  # QUIT
]
STATE_LINE = re.compile(r"^vanto: state (\w+: \w+ -> \w+)$", re.M)


@pytest.mark.parametrize("implicit", [False, True], ids=["explicit", "implicit"])
def test_named_steps_of_an_ftps_login_and_a_resumed_store(pki, vsftpd_tls, tmp_path, vanto,
                                                           implicit):
    # A slowed server, so that the first run's time limit cuts the upload.
    srv = vsftpd_tls(implicit=implicit, extra_conf=["local_max_rate=250000"])
    data = payload(1_200_000, seed=44)
    src = tmp_path / "f.bin"
    src.write_bytes(data)
    srv.put("small.bin", payload(3_000, seed=45))
    script = login(srv) + f"BINARY\nSTOR f.bin {src}\nRETR small.bin {tmp_path}/small.bin\nQUIT\n"
    settings = ftps_settings(pki, "pasv", implicit, Resume=1, StoreTempName=1, StartDelay=1)
    cut = vanto(script, settings={**settings, "MaxRunTime": 2},
                args=["-v", str(tmp_path / "job.txt")])
    assert cut.returncode == 1, cut.describe()
    # Without the variable the steps are told nowhere, -v or not.
    assert "vanto: state" not in cut.stderr and "state Login" not in cut.log_text, cut.describe()
    res = vanto(script, settings={**settings, "TimeOut": 30}, env={"VANTO_TRACE_STATES": 1},
                timeout=60)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (srv.root / "f.bin").read_bytes() == data
    assert STATE_LINE.findall(res.stderr) == CONN_STEPS[implicit] + AFTER_CONN, res.stderr
    assert "state Login" not in res.log_text and "state Login" not in res.err_text


# ---- IPv6 and the extended commands ------------------------------------------------

@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("server", ["pyftpd6", "vsftpd6"])
def test_ipv6_round_trip(request, tmp_path, vanto, server, mode):
    srv = request.getfixturevalue(server)
    assert srv.address.startswith("[::1]:")
    res = round_trip(srv, tmp_path, vanto, mode_settings(mode, Debug=1))
    log = res.log_text
    seen = tls_servers.server_log_text(srv)
    if mode == "pasv":
        assert "EPSV\r\n" in log and "PASV" not in log, log
        assert "EPSV" in seen
    else:
        assert re.search(r"EPRT \|2\|::1\|\d+\|\r\n", log) and "PORT " not in log, log
        assert "EPRT" in seen


def test_ipv6_over_ftps(pki, vsftpd_tls, tmp_path, vanto):
    srv = vsftpd_tls(host="::1")
    round_trip(srv, tmp_path, vanto, ftps_settings(pki, "pasv", False))


def test_epsv_mode_on_ipv4_reaches_the_server(tmp_path_factory, tmp_path, vanto):
    with Vsftpd(tmp_path_factory.mktemp("vsftpd-log"), log=True) as srv:
        srv.put("f.txt", b"x\n")
        res = vanto(login(srv) + f"RETR f.txt {tmp_path}/f.txt\nQUIT\n",
                    settings=mode_settings("pasv", EPSVMode=1))
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        seen = tls_servers.server_log_text(srv)
        assert '"EPSV"' in seen and '"PASV"' not in seen, seen


def test_host_name_tries_each_address(pyftpd, tmp_path, vanto):
    # "localhost" may give ::1 before 127.0.0.1; the server listens on
    # 127.0.0.1 only, so a refused ::1 must lead on to the next address.
    order = [ai[4][0] for ai in socket.getaddrinfo("localhost", pyftpd.port, type=socket.SOCK_STREAM)]
    pyftpd.put("f.txt", b"x\n")
    res = vanto(f"CONN localhost:{pyftpd.port}\nUSER {pyftpd.user}\nPASS {pyftpd.password}\n"
                f"RETR f.txt {tmp_path}/f.txt\nQUIT\n", settings=mode_settings("pasv"))
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    tried_v6_first = order and order[0] == "::1"
    assert ("*** Connect to ::1 failed" in res.log_text) == bool(tried_v6_first), (order, res.log_text)


def test_unclosed_ipv6_bracket_fails_clearly(tmp_path, vanto):
    res = vanto("CONN [::1:2121\nQUIT\n", settings={"StartDelay": 1})
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert "the IPv6 address has no closing ']'" in res.err_text
