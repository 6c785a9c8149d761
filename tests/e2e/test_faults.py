"""Faults of the later commands: a TLS peer that stops or hangs up in the
middle of a handshake, a data connection closed in its handshake after an
empty listing, and a listing of 100 000 names. Each run ends in a
bounded time with the right outcome and a message that names the fault, and
leaves no temporary script, part file or run marker behind."""

import time

import pytest

from test_transfers import QUIT, fake_login, fake_run, prepare, served


def leftovers(tmp_path):
    return sorted(p.name for p in tmp_path.iterdir()
                  if p.name.endswith((".lock", ".tm2")) or "vanto-part" in p.name)


def test_tls_handshake_that_stalls_times_out(fake_ftp, tmp_path, vanto):
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"AUTH TLS\r\n"),
                    ("send", b"234 go ahead\r\n"), ("silence", 15)])
    start = time.monotonic()
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nQUIT\n",
                settings={"FTPS": 1, "FTPSVerify": 0, "TimeOut": 5, "StartDelay": 1})
    assert time.monotonic() - start < 14
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert "VANTO Internal Timeout" in res.err_text
    assert "within the time-out (\"TimeOut\" 5 seconds) during the TLS handshake" in res.stderr
    assert b"USER" not in b"".join(srv.received)
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("tls", [1, 2], ids=["explicit", "implicit"])
def test_tls_peer_that_hangs_up_mid_handshake(fake_ftp, tmp_path, vanto, tls):
    steps = [("sleep", 0.2), ("close",)]
    if tls == 1:
        steps = [("send", b"220 ready\r\n"), ("expect", b"AUTH TLS\r\n"),
                 ("send", b"234 go ahead\r\n")] + steps
    srv = fake_ftp(steps)
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nQUIT\n",
                settings={"FTPS": tls, "FTPSVerify": 0, "TimeOut": 10, "StartDelay": 1})
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert f"TLS with {srv.address.split(':')[0]} failed" in res.err_text
    assert leftovers(tmp_path) == []


# The control connection lost while the TLS set-up waits for its reply is a
# lost connection, not a refusal: the run says so, and Retries takes a plain
# connection's loss up again (a loss inside TLS is not retried).
@pytest.mark.parametrize("step", ["AUTH", "PBSZ", "PROT"])
def test_connection_lost_in_the_tls_set_up_is_no_refusal(fake_ftp, pki, tmp_path, vanto, step):
    login = ftps_login(pki)
    cut = {"AUTH": 2, "PBSZ": 9, "PROT": 11}[step]
    # The second connection is the retry's (AUTH's only), cut at once.
    srv = fake_ftp(login[:cut] + [("close",)], [("close",)])
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nQUIT\n",
                settings={"FTPS": 1, "FTPSCAFile": str(pki.ca_cert), "TimeOut": 10,
                          "StartDelay": 1, "Retries": 1, "RetryWait": 1})
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert "Error receiving data in FillControlBuffer()" in res.err_text, res.describe()
    assert "refused" not in res.err_text, res.describe()
    assert ("Retry 1 of 1" in res.log_text) == (step == "AUTH"), res.describe()
    assert leftovers(tmp_path) == []


def test_listing_of_100000_names(fake_ftp, tmp_path, vanto):
    names = b"".join(b"-rw-r--r-- 1 u g 1 Jan 1 00:00 file%06d.txt\r\n" % i for i in range(100_000))
    srv = fake_ftp(fake_login() + prepare("pasv") + [
        ("expect", b"LIST \r\n"), ("send", b"150 here\r\n"), ("data_send", names), ("data_close",),
        ("send", b"226 done\r\n")] + QUIT)
    res = fake_run(vanto, srv, f"BINARY\nLIST  {tmp_path}/list.txt\nQUIT\n", "pasv", {"TimeOut": 20})
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (tmp_path / "list.txt").read_bytes() == names


# ---- an empty listing whose data connection ends in its TLS handshake ----------------------
#
# A server with nothing to list may close the data connection before, or in
# the middle of, its TLS handshake (pyftpdlib does, now and then) and answer
# 226: nothing can have been sent on it, and the listing is empty. The
# command ends at once. A retrieve that was announced bytes and got none
# still fails, at once too.

CUT_POINTS = ["hello-unread", "hello-unanswered", "server-hello", "mid-handshake",
              "after-handshake"]
EMPTY_LISTINGS = {
    # name: (mode, script line, what the server expects before its 150, after its 226, outcome)
    "MGET-pasv": ("pasv", "MGET empty/*.bin {tmp}/dl", [b"TYPE A\r\n", b"NLST empty/\r\n"],
                  [b"TYPE I\r\n"], "Success"),
    "MGET-port": ("port", "MGET empty/*.bin {tmp}/dl", [b"TYPE A\r\n", b"NLST empty/\r\n"],
                  [b"TYPE I\r\n"], "Success"),
    "DELR-pasv": ("pasv", "DELR empty/*.bin", [b"TYPE A\r\n", b"NLST empty/\r\n"],
                  [b"TYPE I\r\n"], "Success"),
    "LIST-pasv": ("pasv", "LIST empty {tmp}/list.txt", [b"LIST empty\r\n"], [], "Success"),
    "RETR-announced": ("pasv", "RETR f.bin {tmp}/f.bin", [b"RETR f.bin\r\n"], [], "Failure"),
}


def ftps_login(pki):
    cert = (pki.good_cert, pki.good_key)
    return [("send", b"220 ready\r\n"), ("expect", b"AUTH TLS\r\n"), ("send", b"234 go\r\n"),
            ("tls_control", *cert), ("expect", b"USER u\r\n"), ("send", b"331 password\r\n"),
            ("expect", b"PASS p\r\n"), ("send", b"230 in\r\n"),
            ("expect", b"PBSZ 0\r\n"), ("send", b"200 PBSZ=0\r\n"),
            ("expect", b"PROT P\r\n"), ("send", b"200 private\r\n"),
            ("expect", b"TYPE I\r\n"), ("send", b"200 binary\r\n")]


@pytest.mark.parametrize("point", CUT_POINTS)
@pytest.mark.parametrize("case", EMPTY_LISTINGS.keys())
def test_data_connection_cut_in_its_handshake(fake_ftp, pki, tmp_path, vanto, case, point):
    mode, line, before, after, outcome = EMPTY_LISTINGS[case]
    (tmp_path / "dl").mkdir()
    steps = ftps_login(pki) + prepare(mode)
    for want in before:
        steps.append(("expect", want))
        if want.startswith(b"TYPE"):
            steps.append(("send", b"200 type set\r\n"))
    announced = b" (1000 bytes)" if case == "RETR-announced" else b""
    steps += [("send", b"150 here%s\r\n" % announced)] + ([("port_connect",)] if mode == "port" else [])
    steps += [("data_tls_cut", point, pki.good_cert, pki.good_key), ("send", b"226 done\r\n")]
    for want in after:
        steps += [("expect", want), ("send", b"200 type set\r\n")]
    steps += QUIT if outcome == "Success" else [("drain", 5)]
    srv = fake_ftp(steps)
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\n{line.format(tmp=tmp_path)}\nQUIT\n",
                settings={"PASVMode": int(mode == "pasv"), "FTPS": 1, "FTPSCAFile": str(pki.ca_cert),
                          "TimeOut": 20, "StartDelay": 1, "Silent": 1}, timeout=40)
    served(srv, res)
    assert res.exit_code == outcome, res.describe()
    assert res.elapsed < 8, res.describe()          # at once, not at the time-out
    assert leftovers(tmp_path) == []
    if outcome == "Success":
        assert not res.err, res.describe()
        assert list((tmp_path / "dl").iterdir()) == []
        assert not any(line.startswith(b"DELE") for line in srv.received)
        if case.startswith("LIST"):
            assert (tmp_path / "list.txt").read_bytes() == b""
    else:
        assert "VANTO Internal Timeout" not in res.err_text, res.describe()
        assert not (tmp_path / "f.bin").exists()


@pytest.mark.parametrize("round", range(4))
@pytest.mark.parametrize("mode", ["pasv", "port"])
@pytest.mark.parametrize("command", ["MGET", "DELR"])
def test_empty_pickup_over_tls_ends_at_once(pki, pyftpd_tls, tmp_path, vanto, command, mode, round):
    """pyftpdlib closes the data connection of an empty listing as soon as it
    has nothing to send, whatever its handshake has come to: the race is run
    a few times in each mode."""
    srv = pyftpd_tls()
    (srv.root / "empty").mkdir()
    (tmp_path / "dl").mkdir()
    line = f"MGET empty/*.bin {tmp_path}/dl" if command == "MGET" else "DELR empty/*.bin"
    res = vanto(f"CONN {srv.address}\nUSER {srv.user}\nPASS {srv.password}\nBINARY\n{line}\nQUIT\n",
                settings={"PASVMode": int(mode == "pasv"), "FTPS": 1, "FTPSCAFile": str(pki.ca_cert),
                          "TimeOut": 20, "StartDelay": 1, "Silent": 1}, timeout=40)
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    assert res.elapsed < 8, res.describe()
    assert list((tmp_path / "dl").iterdir()) == []


def test_refused_data_certificate_is_no_empty_listing(fake_ftp, pki, tmp_path, vanto):
    """A data connection whose certificate is refused ends in its handshake
    too, but by the client's own check: the listing fails."""
    srv = fake_ftp(ftps_login(pki) + prepare("pasv") + [
        ("expect", b"TYPE A\r\n"), ("send", b"200 type set\r\n"), ("expect", b"NLST empty/\r\n"),
        ("send", b"150 here\r\n"), ("data_tls_cut", "refused", pki.wrong_cert, pki.wrong_key),
        ("send", b"226 done\r\n"), ("drain", 5)])
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\nDELR empty/*.bin\nQUIT\n",
                settings={"PASVMode": 1, "FTPS": 1, "FTPSCAFile": str(pki.ca_cert), "TimeOut": 20,
                          "StartDelay": 1, "Silent": 1}, timeout=40)
    served(srv, res)
    assert (res.returncode, res.exit_code) == (1, "Failure"), res.describe()
    assert "certificate is not accepted" in res.err_text, res.describe()
    assert res.elapsed < 8, res.describe()
