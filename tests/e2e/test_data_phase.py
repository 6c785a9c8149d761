"""The receiving end of a data connection: data that the server sends before
the transfer request, and a close reported while data is still unread."""

import random

import pytest

QUIT = [("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")]
LOGIN = [("send", b"220 fake ready\r\n"),
         ("expect", b"USER u\r\n"), ("send", b"331 password\r\n"),
         ("expect", b"PASS p\r\n"), ("send", b"230 in\r\n")]


def served(srv, res):
    try:
        srv.check()
    except AssertionError as e:
        raise AssertionError(f"{e}\n{res.describe()}") from None


# Sizes: a few bytes, and more than one receive block (but within what the
# socket buffers hold while the client does not read).
EARLY = {"small": b"early bytes\r\n", "large": random.Random(7).randbytes(100_000)}


@pytest.mark.parametrize("command", ["RETR", "LIST"])
@pytest.mark.parametrize("size", list(EARLY))
def test_data_sent_before_the_request_lands_in_the_file(fake_ftp, tmp_path, vanto,
                                                        command, size):
    """The server writes on the passive data connection while TYPE runs, then
    answers the transfer with 150, closes the data connection and sends 226:
    every byte ends up in the local file and the run succeeds, in time."""
    data = EARLY[size]
    request = b"RETR f.bin\r\n" if command == "RETR" else b"LIST *.txt\r\n"
    srv = fake_ftp(LOGIN
                   + [("expect", b"PASV\r\n"), ("pasv_listen",),
                      ("expect", b"TYPE I\r\n"), ("data_send", data), ("sleep", 0.3),
                      ("send", b"200 type set\r\n"),
                      ("expect", request), ("send", b"150 here\r\n"), ("data_close",),
                      ("send", b"226 done\r\n")]
                   + QUIT)
    arg = "f.bin" if command == "RETR" else "*.txt"
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nPASV\nBINARY\n"
                f"{command} {arg} {tmp_path}/out\nQUIT\n",
                settings={"TimeOut": 10, "Silent": 1}, timeout=30)
    served(srv, res)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert res.elapsed < 8, res.describe()
    assert (tmp_path / "out").read_bytes() == data
