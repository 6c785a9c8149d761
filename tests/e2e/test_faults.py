"""Faults of the later commands: a TLS peer that stops or hangs up in the
middle of a handshake, and a listing of 100 000 names. Each run ends in a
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


def test_listing_of_100000_names(fake_ftp, tmp_path, vanto):
    names = b"".join(b"-rw-r--r-- 1 u g 1 Jan 1 00:00 file%06d.txt\r\n" % i for i in range(100_000))
    srv = fake_ftp(fake_login() + prepare("pasv") + [
        ("expect", b"LIST \r\n"), ("send", b"150 here\r\n"), ("data_send", names), ("data_close",),
        ("send", b"226 done\r\n")] + QUIT)
    res = fake_run(vanto, srv, f"BINARY\nLIST  {tmp_path}/list.txt\nQUIT\n", "pasv", {"TimeOut": 20})
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert (tmp_path / "list.txt").read_bytes() == names
