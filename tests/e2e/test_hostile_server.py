"""Servers (and neighbours) that misbehave on purpose: a reply that never
ends, a passive-mode reply cut in two or without a usable address, a store
that the server cuts short and still calls a success, and a stranger that
connects to the listening socket of active mode before the server does.
Each run must end by itself, within its own bound, with the right outcome."""

import re

import pytest

PAUSE = 0.3
SETTINGS = {"TimeOut": 5, "Silent": 1}
LOGIN = [("send", b"220 ready\r\n"),
         ("expect", b"USER u\r\n"), ("send", b"331 password\r\n"),
         ("expect", b"PASS p\r\n"), ("send", b"230 in\r\n"),
         ("expect", b"TYPE I\r\n"), ("send", b"200 binary\r\n")]
QUIT = [("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")]
PORT_RE = re.compile(rb"PORT 127,0,0,1,\d{1,3},\d{1,3}\r\n")
UP = bytes(range(256)) * 4096 + b"tail"          # 1 MiB and a bit


def run(vanto, srv, body, mode="port", timeout=30, **settings):
    script = f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\n{body}QUIT\n"
    return vanto(script, settings={**SETTINGS, "PASVMode": int(mode == "pasv"), **settings},
                 timeout=timeout)


def served(srv, res):
    try:
        srv.check()
    except AssertionError as e:
        raise AssertionError(f"{e}\n{res.describe()}") from None


def succeeded(res):
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    assert not res.err, res.describe()


def failed(res, message):
    """Failure, and the error log holds exactly ``message`` (bytes or a
    compiled regex)."""
    assert (res.returncode, res.exit_code) == (1, "Failure"), res.describe()
    if isinstance(message, re.Pattern):
        assert message.fullmatch(res.err or b""), res.describe()
    else:
        assert res.err == message, res.describe()


# ---- a reply without end ------------------------------------------------------------

TOO_LONG = (b"Reply from the server too long: more than 1048576 bytes without the reply "
            b"the command waits for\r\n")
ENDLESS = {
    # each line clears the idle timer, none is a final line
    "multi-line-greeting": [("send_repeat", b"220-" + b"x" * 72 + b"\r\n", 20)],
    # final lines, but never the one USER waits for
    "replies-that-answer-nothing": [("send", b"220 ready\r\n"), ("expect", b"USER u\r\n"),
                                    ("send_repeat", b"220 ready again\r\n", 20)],
}


@pytest.mark.parametrize("steps", ENDLESS.values(), ids=ENDLESS.keys())
def test_endless_reply_ends_the_run(fake_ftp, vanto, steps):
    srv = fake_ftp(steps, timeout=5)
    res = vanto("CONN {}\nUSER u\nQUIT\n".format(srv.address), settings=SETTINGS, timeout=20)
    failed(res, TOO_LONG)
    assert res.elapsed < 10, res.describe()
    assert (1 << 20) < len(res.log) < (2 << 20)
    served(srv, res)
    assert b"QUIT\r\n" not in srv.received


# ---- the reply to PASV --------------------------------------------------------------

SPLITS = {
    "before-the-last-number": (b"227 Entering Passive Mode (127,0,0,1,{p1},", b"{p2}).\r\n"),
    "after-the-code": (b"227 ", b"Entering Passive Mode (127,0,0,1,{p1},{p2}).\r\n"),
    "before-the-line-feed": (b"227 Entering Passive Mode (127,0,0,1,{p1},{p2}).\r", b"\n"),
}


@pytest.mark.parametrize("first,second", SPLITS.values(), ids=SPLITS.keys())
def test_pasv_reply_in_two_pieces(fake_ftp, tmp_path, vanto, first, second):
    """The address is read from the whole line: the store reaches the port
    that the reply names, not one made of its first piece."""
    (tmp_path / "up.bin").write_bytes(UP)
    srv = fake_ftp(LOGIN + [
        ("expect", b"PASV\r\n"), ("pasv_listen", b""),
        ("send_filled", first), ("drain", PAUSE), ("send_filled", second),
        ("expect", b"STOR up.bin\r\n"), ("send", b"150 go\r\n"), ("data_recv_all",),
        ("data_close",), ("send", b"226 stored\r\n")] + QUIT)
    res = run(vanto, srv, f"STOR up.bin {tmp_path}/up.bin\n", "pasv")
    served(srv, res)
    succeeded(res)
    assert srv.data_received == [UP]


BAD_227 = {
    "number-above-255": (b"227 Entering Passive Mode (127,0,0,1,300,1).\r\n",
                         b"Passive address in the reply to PASV has the number 300, not 0 to 255\r\n"),
    "negative-number": (b"227 Entering Passive Mode (127,0,0,-1,4,1).\r\n",
                        b"Passive address in the reply to PASV has the number -1, not 0 to 255\r\n"),
    # after an earlier good reply: its port must not be used again
    "no-address": (b"227 Entering Passive Mode.\r\n",
                   b"No passive address (h1,h2,h3,h4,p1,p2) in the reply to PASV\r\n"),
    "five-numbers": (b"227 Entering Passive Mode (127,0,0,1,4).\r\n",
                     b"No passive address (h1,h2,h3,h4,p1,p2) in the reply to PASV\r\n"),
    "port-0": (b"227 Entering Passive Mode (127,0,0,1,0,0).\r\n",
               b"Passive address in the reply to PASV has port 0\r\n"),
}


@pytest.mark.parametrize("reply,message", BAD_227.values(), ids=BAD_227.keys())
def test_pasv_reply_without_a_sound_address(fake_ftp, tmp_path, vanto, reply, message):
    srv = fake_ftp(LOGIN + [
        ("expect", b"PASV\r\n"), ("pasv_listen",),
        ("expect", b"RETR a\r\n"), ("send", b"150 sending\r\n"), ("data_send", b"first"),
        ("data_close",), ("send", b"226 done\r\n"),
        ("expect", b"PASV\r\n"), ("send", reply), ("drain", 5)])
    res = run(vanto, srv, f"RETR a {tmp_path}/a\nRETR b {tmp_path}/b\n", "pasv")
    served(srv, res)
    failed(res, message)
    assert (tmp_path / "a").read_bytes() == b"first"
    assert b"RETR b\r\n" not in srv.received


# ---- a store the server cuts short -------------------------------------------------

BIG = bytes(range(256)) * (128 << 10)          # 32 MiB: more than the sockets buffer
PART = 327_680


def incomplete(path, sent=rb"\d+"):
    return re.compile(rb"Transfer of " + re.escape(str(path).encode()) + rb" incomplete: "
                      + sent + rb" of %d bytes sent\r\n" % len(BIG))


CUT_SHORT = {
    # active mode: the server never connects, yet reports success
    "never-connects": (["port"], [("send", b"150 go\r\n"), ("send", b"226 stored\r\n")], b"0"),
    # the server stops reading and reports success while the data still flows
    "reply-while-sending": (["port", "pasv"], [("send", b"150 go\r\n"), ("data_recv", PART),
                                               ("send", b"226 stored\r\n")], None),
    # the server closes the data connection after part of the file; the
    # client sees either the close or, when it sends on, the reset
    "closed-after-part": (["port", "pasv"], [("send", b"150 go\r\n"), ("data_recv", PART),
                                             ("data_close",), ("sleep", PAUSE),
                                             ("send", b"226 stored\r\n")], "or-reset"),
}


@pytest.mark.parametrize("case,mode", [(c, m) for c, (modes, _, _) in CUT_SHORT.items()
                                       for m in modes])
def test_store_cut_short_fails(fake_ftp, tmp_path, vanto, case, mode):
    _, after, sent = CUT_SHORT[case]
    src = tmp_path / "src.bin"
    src.write_bytes(BIG)
    prepare = ([("expect", PORT_RE), ("send", b"200 PORT ok\r\n")] if mode == "port"
               else [("expect", b"PASV\r\n"), ("pasv_listen",)])
    connect = [("port_connect",)] if mode == "port" and case != "never-connects" else []
    srv = fake_ftp(LOGIN + prepare + [("expect", b"STOR up.bin\r\n")] + connect + after
                   + [("drain", 5)])
    res = run(vanto, srv, f"STOR up.bin {src}\n", mode, StatFile=str(tmp_path / "stat.txt"))
    served(srv, res)
    if sent == "or-reset":
        assert (res.err_text.startswith("Winsock error 10054 on Data Socket")
                or incomplete(src).fullmatch(res.err)), res.describe()
        failed(res, re.compile(rb".+", re.S))
    else:
        failed(res, incomplete(src, sent) if sent else incomplete(src))
        took = int(re.search(rb"incomplete: (\d+) of", res.err).group(1))
        assert took < len(BIG)
    assert not res.stat                     # a failed store writes no row


# ---- active mode: who may connect ---------------------------------------------------

STRANGER = "127.0.0.2"        # the server and the program are on 127.0.0.1
SHUT_OUT = b"Data connection from 127.0.0.2 closed: it does not come from the server\r\n"


def test_port_stranger_gets_no_upload(fake_ftp, tmp_path, vanto):
    (tmp_path / "up.bin").write_bytes(UP)
    srv = fake_ftp(LOGIN + [
        ("expect", PORT_RE), ("send", b"200 PORT ok\r\n"), ("expect", b"STOR up.bin\r\n"),
        ("stranger_connect", STRANGER), ("port_connect",), ("send", b"150 go\r\n"),
        ("data_recv_all",), ("data_close",), ("send", b"226 stored\r\n")] + QUIT)
    res = run(vanto, srv, f"STOR up.bin {tmp_path}/up.bin\n")
    served(srv, res)
    succeeded(res)
    assert srv.stranger_received == [b""]
    assert srv.data_received == [UP]
    assert SHUT_OUT in res.log


def test_port_stranger_cannot_forge_a_download(fake_ftp, tmp_path, vanto):
    srv = fake_ftp(LOGIN + [
        ("expect", PORT_RE), ("send", b"200 PORT ok\r\n"), ("expect", b"RETR f.bin\r\n"),
        ("stranger_connect", STRANGER, b"forged content"), ("port_connect",),
        ("send", b"150 sending\r\n"), ("data_send", b"the real content"), ("data_close",),
        ("send", b"226 done\r\n")] + QUIT)
    res = run(vanto, srv, f"RETR f.bin {tmp_path}/f.bin\n")
    served(srv, res)
    succeeded(res)
    assert (tmp_path / "f.bin").read_bytes() == b"the real content"
    assert SHUT_OUT in res.log


# Each case runs ROUNDS downloads in one run, a stranger knocking before each:
# however the stranger's connection meets the program's other events, the
# listener keeps waiting for the server's own connection.
ROUNDS = 12
KNOCKS = {
    "before-the-reply": [("stranger_connect", STRANGER), ("send", b"150 sending\r\n")],
    "with-the-reply": [("send", b"150 sending\r\n"), ("stranger_connect", STRANGER)],
    "two-in-a-row": [("stranger_connect", STRANGER), ("stranger_connect", "127.0.0.3"),
                     ("send", b"150 sending\r\n")],
    "stranger-sends-data": [("send", b"150 sending\r\n"),
                            ("stranger_connect", STRANGER, b"forged content")],
}


@pytest.mark.parametrize("knock", KNOCKS.values(), ids=KNOCKS.keys())
def test_port_listener_outlasts_strangers(fake_ftp, tmp_path, vanto, knock):
    steps, body = [], ""
    for i in range(ROUNDS):
        steps += [("expect", PORT_RE), ("send", b"200 PORT ok\r\n"),
                  ("expect", b"RETR f%d.bin\r\n" % i)] + knock + [
                  ("port_connect",), ("data_send", b"content %d" % i), ("data_close",),
                  ("send", b"226 done\r\n")]
        body += f"RETR f{i}.bin {tmp_path}/f{i}.bin\n"
    srv = fake_ftp(LOGIN + steps + QUIT, timeout=10)
    res = run(vanto, srv, body, timeout=60)
    served(srv, res)
    succeeded(res)
    for i in range(ROUNDS):
        assert (tmp_path / f"f{i}.bin").read_bytes() == b"content %d" % i
    assert res.log.count(b"it does not come from the server\r\n") == len(srv.stranger_received)


def test_port_any_peer_takes_the_first_connection(fake_ftp, tmp_path, vanto):
    """With "PORTAnyPeer" = 1 whoever connects first gets the data."""
    (tmp_path / "up.bin").write_bytes(UP)
    srv = fake_ftp(LOGIN + [
        ("expect", PORT_RE), ("send", b"200 PORT ok\r\n"), ("expect", b"STOR up.bin\r\n"),
        ("stranger_connect", STRANGER), ("send", b"150 go\r\n"),
        ("send", b"226 stored\r\n")] + QUIT)
    res = run(vanto, srv, f"STOR up.bin {tmp_path}/up.bin\n", PORTAnyPeer=1)
    served(srv, res)
    succeeded(res)
    assert srv.stranger_received == [UP]
    assert SHUT_OUT not in res.log
