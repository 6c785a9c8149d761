"""The FTP control channel as the whole program shows it: CONN, the reply
reader and reply check, and the commands that send one request and finish
on one reply (USER, PASS, ACCT, CHWD, MDIR, RDIR, TYPE, SMNT, QUIT, UDEF).

Real servers show that a plain script works; the fake server shows the exact
requests and plays the replies real servers will not give on demand. A
("drain", PAUSE) step between two pieces of a reply both forces separate
receives and records any request the program sends too early, which then
shows up in ``srv.received``.
"""

import functools
import os
import re
import socket
import threading

import pytest

from harness import on_terminal
from servers import free_port

PAUSE = 0.3
LOGIN = [("send", b"220 ready\r\n"),
         ("expect", b"USER anon\r\n"), ("send", b"331 pw please\r\n"),
         ("expect", b"PASS x\r\n"), ("send", b"230 in\r\n")]
QUIT = [("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")]


def script(address, *lines):
    return "\n".join([f"CONN {address}", *lines]) + "\n"


def succeeded(res):
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    assert not res.err, res.describe()


def failed(res, message):
    """The run failed and the error log holds exactly ``message`` (bytes, or
    a compiled regex over bytes)."""
    assert (res.returncode, res.exit_code) == (1, "Failure"), res.describe()
    if isinstance(message, re.Pattern):
        assert message.fullmatch(res.err or b""), res.describe()
    else:
        assert res.err == message, res.describe()


# ---- real servers --------------------------------------------------------------

@pytest.mark.parametrize("server", ["pyftpd", "vsftpd"])
def test_real_server_single_reply_commands(request, server, vanto):
    srv = request.getfixturevalue(server)
    srv.put("f.txt", b"data", mode=0o600)
    res = vanto(script(srv.address, f"USER {srv.user}", f"PASS {srv.password}",
                       "CHWD /", "MDIR d", "CHWD d", "CHWD /", "RDIR d", "TYPE I",
                       "UDEF SITE CHMOD 644 f.txt 200", "QUIT"), timeout=20)
    succeeded(res)
    assert (srv.root / "f.txt").stat().st_mode & 0o777 == 0o644
    assert not (srv.root / "d").exists()
    assert re.search(rb"\r\n221[ -][^\r\n]*\r\n", res.log), res.describe()


@pytest.mark.parametrize("server", ["pyftpd", "vsftpd"])
def test_real_server_refusal_is_the_only_error_text(request, server, vanto):
    srv = request.getfixturevalue(server)
    res = vanto(script(srv.address, f"USER {srv.user}", f"PASS {srv.password}",
                       "CHWD /no/such/dir", "QUIT"), timeout=20)
    failed(res, re.compile(rb"550 [^\r\n]*\r\n"))
    # the server's last reply line, the one just before the log's closing line
    assert re.search(re.escape(res.err) + rb"\*\*\* VANTO [^\r\n]* - Ending\r\n\Z", res.log), \
        res.describe()


# ---- requests as the server sees them ------------------------------------------------

def test_requests_sent(fake_ftp, vanto):
    srv = fake_ftp(LOGIN + [
        ("expect", b"ACCT acc\r\n"), ("send", b"230 ok\r\n"),
        ("expect", b"CWD /pub\r\n"), ("send", b"250 ok\r\n"),
        ("expect", b"MKD d\r\n"), ("send", b'257 "/pub/d" made\r\n'),
        ("expect", b"RMD d\r\n"), ("send", b"250 gone\r\n"),
        ("expect", b"TYPE I\r\n"), ("send", b"200 binary\r\n"),
        ("expect", b"SMNT /mnt\r\n"), ("send", b"250 mounted\r\n"),
        ("expect", b"SITE UMASK 022\r\n"), ("send", b"200 umask set\r\n"),
    ] + QUIT)
    res = vanto(script(srv.address, "USER anon", "PASS x", "ACCT acc", "CHWD /pub", "MDIR d",
                       "RDIR d", "TYPE I", "SMNT /mnt", "UDEF SITE UMASK 022 200", "QUIT"))
    srv.check()
    succeeded(res)
    assert srv.received == [b"USER anon\r\n", b"PASS x\r\n", b"ACCT acc\r\n", b"CWD /pub\r\n",
                            b"MKD d\r\n", b"RMD d\r\n", b"TYPE I\r\n", b"SMNT /mnt\r\n",
                            b"SITE UMASK 022\r\n", b"QUIT\r\n"]


# ---- the reply reader: how replies arrive ---------------------------------------------

def pieces(*parts):
    """Send parts as separate receives, with a pause between them."""
    steps = []
    for part in parts:
        steps += [("send", part), ("drain", PAUSE)]
    return steps[:-1]


# Ways the greeting (or, in the last cases, the reply to PASS) may arrive: the
# program must go on only after the final line ("220 ", "230 ").
PADDING = b"220-" + b"x" * (510 - 4 - 2) + b"\r\n"   # 510 bytes
FRAMINGS = {
    "whole": (pieces(b"220 ready\r\n"), None),
    "split-inside-code": (pieces(b"22", b"0 ready\r\n"), None),
    "split-before-blank": (pieces(b"220", b" ready\r\n"), None),
    "split-at-line-feed": (pieces(b"220-hello\r\n", b"220 ready\r\n"), None),
    "split-before-line-feed": (pieces(b"220-hello\r", b"\n220 ready\r\n"), None),
    "split-after-line-feed": (pieces(b"220-hello\r\n22", b"0 ready\r\n"), None),
    "multi-line-in-one": (pieces(b"220-Welcome\r\n220-to this server\r\n220 ready\r\n"), None),
    "code-not-at-line-start": (pieces(b"220-Welcome\r\n 220 indented\r\nsee 220 \r\n",
                                      b"220 ready\r\n"), None),
    "120-first": (pieces(b"120 wait a moment\r\n", b"220 ready\r\n"), None),
    "other-reply-first": (pieces(b"200 what?\r\n", b"220 ready\r\n"), None),
    # one send larger than a receive: the final line starts 2 bytes before
    # the 512-byte boundary
    "long-banner": (pieces(PADDING + b"220 ready\r\n"), None),
    "multi-line-pass-reply": (None, pieces(b"230-Welcome\r\n230-more\r\n", b"230 in\r\n")),
    "split-inside-later-code": (None, pieces(b"2", b"3", b"0 in\r\n")),
}


@pytest.mark.parametrize("greeting,pass_reply", FRAMINGS.values(), ids=FRAMINGS.keys())
def test_reply_framing(fake_ftp, vanto, greeting, pass_reply):
    srv = fake_ftp((greeting or [("send", b"220 ready\r\n")]) + [
        ("expect", b"USER anon\r\n"), ("send", b"331 pw please\r\n"),
        ("expect", b"PASS x\r\n")] + (pass_reply or [("send", b"230 in\r\n")]) + [
        ("expect", b"CWD /pub\r\n"), ("send", b"250 ok\r\n")] + QUIT, timeout=3)
    res = vanto(script(srv.address, "USER anon", "PASS x", "CHWD /pub", "QUIT"), timeout=15)
    srv.check()
    succeeded(res)
    assert srv.received == [b"USER anon\r\n", b"PASS x\r\n", b"CWD /pub\r\n", b"QUIT\r\n"]


# ---- the reply check: which reply finishes a command ----------------------------------

# (script line, request, replies, settings, refused): all replies but the last
# decide nothing (the command keeps waiting); the last one finishes the
# command or, when refused, ends the run with its line as the error text.
DECISIONS = {
    "CWD-250": ("CHWD /pub", b"CWD /pub\r\n", [b"250 ok\r\n"], {}, False),
    "CWD-200": ("CHWD /pub", b"CWD /pub\r\n", [b"200 ok\r\n"], {}, False),
    "CWD-257-not-enough": ("CHWD /pub", b"CWD /pub\r\n", [b'257 "/pub"\r\n', b"250 ok\r\n"], {}, False),
    "CWD-150-waits": ("CHWD /pub", b"CWD /pub\r\n", [b"150 hm\r\n", b"250 ok\r\n"], {}, False),
    "RMD-257": ("RDIR d", b"RMD d\r\n", [b"257 removed\r\n"], {}, False),
    "RMD-200": ("RDIR d", b"RMD d\r\n", [b"200 removed\r\n"], {}, False),
    "MKD-250-not-enough": ("MDIR d", b"MKD d\r\n", [b"250 hm\r\n", b'257 "d" made\r\n'], {}, False),
    "TYPE-250": ("TYPE I", b"TYPE I\r\n", [b"250 ok\r\n"], {}, False),
    "UDEF-own-code": ("UDEF HELP SITE 214", b"HELP SITE\r\n",
                      [b"200 hm\r\n", b"214 help text\r\n"], {}, False),
    "CWD-550": ("CHWD /nope", b"CWD /nope\r\n", [b"550 No such directory.\r\n"], {}, True),
    "CWD-550-multi-line": ("CHWD /nope", b"CWD /nope\r\n",
                           [b"550-Not there.\r\n550 No such directory.\r\n"], {}, True),
    "TYPE-504": ("TYPE X", b"TYPE X\r\n", [b"504 Unknown type.\r\n"], {}, True),
    "UDEF-refused": ("UDEF SITE FOO 200", b"SITE FOO\r\n", [b"500 Unknown SITE command.\r\n"], {}, True),
    "MKD-550": ("MDIR d", b"MKD d\r\n", [b"550 Exists.\r\n"], {}, True),
    "MKD-550-tolerated": ("MDIR d", b"MKD d\r\n", [b"550 Exists.\r\n"], {"DirCmdCanDoNothing": 1}, False),
    "RMD-450-tolerated": ("RDIR d", b"RMD d\r\n", [b"450 Busy.\r\n"], {"DirCmdCanDoNothing": 1}, False),
    "CWD-550-not-tolerated": ("CHWD d", b"CWD d\r\n", [b"550 No.\r\n"], {"DirCmdCanDoNothing": 1}, True),
}


@pytest.mark.parametrize("line,request_line,replies,settings,refused", DECISIONS.values(),
                         ids=DECISIONS.keys())
def test_reply_decides(fake_ftp, vanto, line, request_line, replies, settings, refused):
    steps = LOGIN + [("expect", request_line)] + pieces(*replies)
    srv = fake_ftp(steps + ([("drain", 5)] if refused else QUIT), timeout=3)
    res = vanto(script(srv.address, "USER anon", "PASS x", line, "QUIT"),
                settings=settings or None, timeout=15)
    srv.check()
    requests = [b"USER anon\r\n", b"PASS x\r\n", request_line]
    if refused:
        final = replies[-1].split(b"\r\n")[-2] + b"\r\n"
        failed(res, final)
        assert srv.received == requests
    else:
        succeeded(res)
        assert srv.received == requests + [b"QUIT\r\n"]


# ---- logging in -----------------------------------------------------------------------

def test_three_530_replies_to_pass(fake_ftp, vanto):
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"USER anon\r\n"), ("send", b"331 pw\r\n"),
                    ("expect", b"PASS a\r\n"), ("send", b"530 Login incorrect (1).\r\n"),
                    ("expect", b"PASS b\r\n"), ("send", b"530 Login incorrect (2).\r\n"),
                    ("expect", b"PASS c\r\n"), ("send", b"530 Login incorrect (3).\r\n"),
                    ("drain", 5)])
    res = vanto(script(srv.address, "USER anon", "PASS a", "PASS b", "PASS c", "QUIT"))
    srv.check()
    failed(res, b"530 Login incorrect (3).\r\n")
    assert srv.received[-1] == b"PASS c\r\n"


@pytest.mark.parametrize("replies,then", [
    ([b"530 Login incorrect.\r\n", b"230 in\r\n"], b"CWD /pub\r\n"),  # a later 230 logs in
    ([b"530 Login incorrect.\r\n", b"530 Login incorrect.\r\n", b"230 in\r\n"], b"CWD /pub\r\n"),
    ([b"530 Login incorrect.\r\n"], None),                           # not logged in yet
], ids=["530-230", "530-530-230", "530-then-CHWD"])
def test_tolerated_530_replies_to_pass(fake_ftp, vanto, replies, then):
    steps = [("send", b"220 ready\r\n"), ("expect", b"USER anon\r\n"), ("send", b"331 pw\r\n")]
    for n, reply in enumerate(replies):
        steps += [("expect", b"PASS p%d\r\n" % n), ("send", reply)]
    steps += ([("expect", then), ("send", b"250 ok\r\n")] + QUIT) if then else [("drain", 5)]
    srv = fake_ftp(steps)
    passes = [f"PASS p{n}" for n in range(len(replies))]
    res = vanto(script(srv.address, "USER anon", *passes, "CHWD /pub", "QUIT"))
    srv.check()
    if then:
        succeeded(res)
    else:
        failed(res, b"CheckPreReq() FALSE")
        assert srv.received[-1] == b"PASS p0\r\n"


def test_user_answered_by_230_logs_in(fake_ftp, vanto):
    # CHWD needs a logged-in session: it runs before PASS, which is still sent
    srv = fake_ftp([("send", b"220 ready\r\n"),
                    ("expect", b"USER anon\r\n"), ("send", b"230 no password needed\r\n"),
                    ("expect", b"CWD /pub\r\n"), ("send", b"250 ok\r\n"),
                    ("expect", b"PASS x\r\n"), ("send", b"230 already in\r\n")] + QUIT)
    res = vanto(script(srv.address, "USER anon", "CHWD /pub", "PASS x", "QUIT"))
    srv.check()
    succeeded(res)


def test_pass_answered_by_332_then_acct(fake_ftp, vanto):
    srv = fake_ftp(LOGIN[:-1] + [("send", b"332 need account\r\n"),
                                 ("expect", b"ACCT acc\r\n"), ("send", b"230 in\r\n"),
                                 ("expect", b"CWD /pub\r\n"), ("send", b"250 ok\r\n")] + QUIT)
    res = vanto(script(srv.address, "USER anon", "PASS x", "ACCT acc", "CHWD /pub", "QUIT"))
    srv.check()
    succeeded(res)


# ---- how a run ends on the control connection -------------------------------------------

CONNECT_FAILURES = {
    "421-greeting": ([("send", b"421 Too many users, try later.\r\n"), ("drain", 5)], {},
                     b"421 Too many users, try later.\r\n"),
    "421-multi-line": ([("send", b"421-Busy.\r\n421 Try later.\r\n"), ("drain", 5)], {},
                       b"421 Try later.\r\n"),
    "closed-before-greeting": ([("close",)], {}, b"Error receiving data in FillControlBuffer()"),
    "reset-right-after-connect": ([("reset",)], {}, b"Error receiving data in FillControlBuffer()"),
    "closed-while-waiting": ([("send", b"220 ready\r\n"), ("expect", b"USER anon\r\n"), ("close",)], {},
                             b"Error receiving data in FillControlBuffer()"),
    "reset-while-waiting": ([("send", b"220 ready\r\n"), ("expect", b"USER anon\r\n"), ("reset",)], {},
                            b"Error receiving data in FillControlBuffer()"),
    "silent": ([("drain", 12)], {"TimeOut": 5}, b"VANTO Internal Timeout"),
}


@pytest.mark.parametrize("steps,settings,message", CONNECT_FAILURES.values(),
                         ids=CONNECT_FAILURES.keys())
def test_control_connection_failures(fake_ftp, vanto, steps, settings, message):
    srv = fake_ftp(steps)
    res = vanto(script(srv.address, "USER anon", "QUIT"), settings=settings or None, timeout=20)
    failed(res, message)
    if "TimeOut" in settings:
        assert 4.5 < res.elapsed < 12, res.describe()
    else:
        assert res.elapsed < 5, res.describe()
    srv.check()
    assert b"QUIT\r\n" not in srv.received


NO_HOST = "no-such-host.invalid"


@functools.cache
def resolver_answers(limit=5.0):
    """True when a look-up of NO_HOST ends (with an error) within ``limit``
    seconds; some sandboxes let name look-ups hang."""
    done = threading.Event()

    def look_up():
        try:
            socket.getaddrinfo(NO_HOST, 21, socket.AF_INET)
        except OSError:
            pass
        done.set()

    threading.Thread(target=look_up, daemon=True).start()
    return done.wait(limit)


@pytest.mark.parametrize("host,settings,message", [
    ("127.0.0.1:{free}", {}, rb"Winsock error 10061 on Control Socket"),
    (NO_HOST, {}, rb"Unable to connect to remote host 110\d\d\r\n"),
    (NO_HOST + ":21", {"Blocking": 1},
     rb"Winsock Error 110\d\d getting remote host name\(2\) in ExecCONN\r\n"),
], ids=["refused", "unknown-host", "unknown-host-blocking"])
def test_connect_failures(vanto, host, settings, message):
    if host.startswith(NO_HOST) and not resolver_answers():
        pytest.skip("name look-ups do not answer in this sandbox")
    res = vanto(f"CONN {host.format(free=free_port())}\nQUIT\n", settings=settings or None,
                timeout=30)
    failed(res, re.compile(message))


# A port outside 1..65535 fails CONN with a message that names it; it is never
# cut to 16 bits (the server's port plus 65536 would reach the server).
BAD_PORTS = {
    "wraps-to-the-server": ("{host}:{wrapped}", "the port {wrapped} is not a number from 1 to 65535"),
    "zero": ("{host}:0", "the port 0 is not a number from 1 to 65535"),
    "negative": ("{host}:-{wrapped}", "the port -{wrapped} is not a number from 1 to 65535"),
    "none": ("{host}:", "no port follows the ':'"),
    "ipv6-too-large": ("[::1]:{wrapped}", "the port {wrapped} is not a number from 1 to 65535"),
}


@pytest.mark.parametrize("arg,why", BAD_PORTS.values(), ids=BAD_PORTS.keys())
def test_conn_refuses_a_port_outside_the_range(fake_ftp, vanto, arg, why):
    srv = fake_ftp([("send", b"220 ready\r\n")] + QUIT, timeout=3)
    fields = {"host": srv.host, "wrapped": srv.port + 65536}
    arg = arg.format(**fields)
    res = vanto(script(arg, "QUIT"))
    failed(res, f"CONN {arg}: {why.format(**fields)}\r\n".encode())
    srv.close()
    assert srv.received == []


# ---- QUIT ends the session --------------------------------------------------------------

def test_quit_then_conn_logs_in_afresh(fake_ftp, vanto):
    first = fake_ftp(LOGIN + [("expect", b"TYPE I\r\n"), ("send", b"200 binary\r\n")] + QUIT
                     + [("drain", 5)])
    second = fake_ftp([("send", b"220 second\r\n"),
                       ("expect", b"USER bob\r\n"), ("send", b"331 pw\r\n"),
                       ("expect", b"PASS y\r\n"), ("send", b"230 in\r\n"),
                       ("expect", b"CWD /\r\n"), ("send", b"250 ok\r\n")] + QUIT)
    res = vanto(script(first.address, "USER anon", "PASS x", "TYPE I", "QUIT",
                       f"CONN {second.address}", "USER bob", "PASS y", "CHWD /", "QUIT"))
    first.check()
    second.check()
    succeeded(res)
    assert first.received[-1] == b"QUIT\r\n"


def test_nothing_but_conn_after_quit(fake_ftp, vanto):
    srv = fake_ftp(LOGIN + QUIT + [("drain", 5)])
    res = vanto(script(srv.address, "USER anon", "PASS x", "QUIT", "USER anon"))
    srv.check()
    failed(res, b"CheckPreReq() FALSE")
    assert srv.received[-1] == b"QUIT\r\n"


# ---- PASS without a password, and the debug log -------------------------------------------

def netrc_file(tmp_path, text, mode, link):
    """The netrc file (or a symbolic link to it) for NETRC; text None: none."""
    target = tmp_path / "secrets" / "netrc"
    target.parent.mkdir()
    if text is not None:
        target.write_text(text)
        target.chmod(mode)
    if not link:
        return target
    (tmp_path / "netrc-link").symlink_to(target)
    return tmp_path / "netrc-link"


# PASS without a password and without a terminal finds none: no empty PASS
# goes out, the run is cancelled, and stderr says why.
# (netrc text, its mode, NETRC names a symbolic link to it, words on stderr)
NO_PASSWORD = {
    "no-netrc": (None, 0o600, False, "no entry for 127.0.0.1 and user anon in "),
    "no-entry-for-the-host": ("machine elsewhere login anon password x\n", 0o600, False,
                              "no entry for 127.0.0.1 and user anon in "),
    "others-can-read-it": ("machine 127.0.0.1 login anon password x\n", 0o644, False,
                           "can be read by others (mode 0644)"),
    "link-to-a-file-others-can-read": ("machine 127.0.0.1 login anon password x\n", 0o644, True,
                                       "(a symbolic link) leads to a file that others can read"),
    "dangling-link": (None, 0o600, True, "(a symbolic link) cannot be opened"),
}


@pytest.mark.parametrize("text,mode,link,why", NO_PASSWORD.values(), ids=NO_PASSWORD.keys())
def test_pass_without_a_password_to_send_cancels(fake_ftp, vanto, tmp_path, text, mode, link, why):
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"USER anon\r\n"), ("send", b"331 pw\r\n"),
                    ("drain", 2)])
    netrc = netrc_file(tmp_path, text, mode, link)
    res = vanto(script(srv.address, "USER anon", "PASS", "QUIT"), env={"NETRC": str(netrc)})
    srv.check()
    failed(res, b"User Cancelled\r\n")
    assert srv.received == [b"USER anon\r\n"]   # no empty PASS, no QUIT
    assert why in res.stderr, res.describe()


def test_pass_takes_the_password_through_a_netrc_link(fake_ftp, vanto, tmp_path):
    srv = fake_ftp(LOGIN + QUIT)
    netrc = netrc_file(tmp_path, "macdef init\nmachine 127.0.0.1 login anon password no\n\n"
                                 "machine 127.0.0.1 login anon password x\n", 0o600, True)
    res = vanto(script(srv.address, "USER anon", "PASS", "QUIT"), env={"NETRC": str(netrc)})
    srv.check()
    succeeded(res)


def run_on_terminal(tmp_path, text, answer, limit=15):
    """Run vanto with a pty as its controlling terminal (and stdin, stdout,
    stderr); type ``answer`` once the password prompt appears. Returns
    (exit status, everything the terminal showed)."""
    path = tmp_path / "job.txt"
    path.write_bytes(text.replace("\n", "\r\n").encode())
    typed = []

    def respond(shown, master):
        if not typed and b"Password: " in shown:
            os.write(master, answer)
            typed.append(True)

    return on_terminal([path], tmp_path, limit, respond=respond)


def test_pass_without_password_asks_on_the_terminal(fake_ftp, tmp_path):
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"USER anon\r\n"), ("send", b"331 pw\r\n"),
                    ("expect", b"PASS thepassword\r\n"), ("send", b"230 in\r\n")] + QUIT)
    status, shown = run_on_terminal(tmp_path, script(srv.address, "USER anon", "PASS", "QUIT"),
                                    b"thepassword\n")
    srv.check()
    assert b"Please enter your password for FTP site:" in shown, shown
    assert srv.host.encode() in shown, shown
    assert b"thepassword" not in shown, shown  # not echoed
    assert status == 0, shown


def test_debug_logs_requests_and_hides_the_password(fake_ftp, vanto):
    srv = fake_ftp([("send", b"220 ready\r\n"), ("expect", b"USER anon\r\n"), ("send", b"331 pw\r\n"),
                    ("expect", b"PASS s3cret\r\n"), ("send", b"230 in\r\n"),
                    ("expect", b"CWD /pub\r\n"), ("send", b"250 ok\r\n")] + QUIT)
    res = vanto(script(srv.address, "USER anon", "PASS s3cret", "CHWD /pub", "QUIT"),
                settings={"Debug": 1})
    srv.check()
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    for line in [b"*** USER anon\r\n", b"*** PASS xxxxxxxx\r\n", b"*** CWD /pub\r\n", b"*** QUIT\r\n"]:
        assert line in res.log and line in res.err, res.describe()
    assert b"s3cret" not in res.log + res.err
    # each request is logged before its reply
    assert res.log.index(b"*** CWD /pub\r\n") < res.log.index(b"250 ok\r\n")
