"""Faults of a server during the multi-file commands (NLST, MGET, MGTC,
MPUT and a DELR with a pattern) and on the retry path: the control
connection closed in the middle of a reply or of a transfer, a data
connection reset in the middle of a file, a peer that accepts and never
sends, a reply without a line end, garbage for a reply, and a name list with
control characters. Each run ends within its time-out and a margin, with
the right outcome and a message that names what failed, and leaves no
temporary script, part file, run marker or partial file behind."""

import re

import pytest

from test_faults import leftovers
from test_transfers import QUIT, connect, fake_login, payload, prepare

TIMEOUT = 5
# The idle time is counted in steps of five seconds: a run ends by its
# time-out at most one step after it, and this margin later.
BOUND = TIMEOUT + 5 + 2
CHUNK = 100_000
FILES = {name: payload(400_000 + i, seed=40 + i) for i, name in enumerate(("a.txt", "b.txt", "c.txt"))}
UPLOADS = {name: payload(2_000_000 + i, seed=50 + i) for i, name in enumerate(("a.txt", "b.txt"))}
NAMES = b"a.txt\r\nb.txt\r\nc.txt\r\n"
BAKS = b"a.bak\r\nb.bak\r\n"
TIMED_OUT = "VANTO Internal Timeout"
LOST = "Error receiving data in FillControlBuffer()"


def settings(mode="pasv", **more):
    return {"TimeOut": TIMEOUT, "Silent": 1, "PASVMode": int(mode == "pasv"), **more}


def request(line, mode):
    """The data port prepared, the request, and in active mode the server's
    connection to the client."""
    return prepare(mode) + [("expect", line)] + connect(mode)


def ascii_listing(names, line=b"NLST /pub/\r\n", mode="pasv"):
    """A generated NLST runs in ASCII type, and image type comes back after it."""
    steps = prepare(mode) + [("expect", b"TYPE A\r\n"), ("send", b"200 ok\r\n"), ("expect", line)]
    return steps + connect(mode) + [("send", b"150 list\r\n"), ("data_send", names), ("data_close",),
                                    ("send", b"226 done\r\n"), ("expect", b"TYPE I\r\n"),
                                    ("send", b"200 ok\r\n")]


def fetch(name, data, mode="pasv"):
    return request(b"RETR /pub/%s\r\n" % name.encode(), mode) + [
        ("send", b"150 sending (%d bytes)\r\n" % len(data)), ("data_send", data), ("data_close",),
        ("send", b"226 done\r\n")]


def store(name, mode="pasv"):
    return request(b"STOR /up/%s\r\n" % name.encode(), mode) + [
        ("send", b"150 go\r\n"), ("data_recv_all",), ("data_close",), ("send", b"226 stored\r\n")]


# Each command up to the request that meets the fault: its script line and
# the server's steps through that request.
def up_to(command, dl, src, mode="pasv"):
    if command == "nlst":
        return "NLST /pub/*.txt", request(b"NLST /pub/\r\n", mode)
    if command in ("mget", "mgtc"):
        return (f"{command.upper()} /pub/*.txt {dl}",
                ascii_listing(NAMES, mode=mode) + fetch("a.txt", FILES["a.txt"], mode)
                + request(b"RETR /pub/b.txt\r\n", mode))
    if command == "mput":
        return f"MPUT /up/ {src}/*.txt", store("a.txt", mode) + request(b"STOR /up/b.txt\r\n", mode)
    if command == "delr-list":
        return "DELR /d/*.bak", ascii_listing(BAKS, b"NLST /d/\r\n")[:5]
    assert command == "delr"
    return ("DELR /d/*.bak", ascii_listing(BAKS, b"NLST /d/\r\n")
            + [("expect", b"DELE /d/a.bak\r\n"), ("send", b"250 gone\r\n"),
               ("expect", b"DELE /d/b.bak\r\n")])


def started(command):
    """The transfer under way: the preliminary reply and part of the data."""
    if command == "mput":
        return [("send", b"150 go\r\n"), ("data_recv", CHUNK)]
    data = {"nlst": b"a.txt\r\nb.t", "delr-list": b"a.bak\r\nb.ba"}.get(command, FILES["b.txt"][:CHUNK])
    return [("send", b"150 go\r\n"), ("data_send", data)]


# "delr-list": the fault meets the name list of a DELR, "delr" its second
# delete.
TRANSFERS = ["nlst", "delr-list", "mget", "mgtc", "mput"]
ALL = TRANSFERS + ["delr"]
GARBAGE = b"\x00\xff\xfe\x1b[2J binary\r\nabc not a code\r\n-1 neither\r\n"

# name: (commands, steps after the request, message in the error log)
FAULTS = {
    # (the data listener stays open a while: its close would reset the data
    # connection the client has made)
    "half-reply-then-close": (ALL, lambda c: [("send", b"2" if c == "delr" else b"15"), ("close",),
                                              ("sleep", 1)], LOST),
    "closed-mid-transfer": (TRANSFERS, lambda c: started(c) + [("sleep", 0.3), ("close",), ("sleep", 1)],
                            LOST),
    # the reset is seen while reading; a store may have handed all its data
    # to the system by then, and learns of the loss from the server's reply
    "data-reset-mid-file": (TRANSFERS, lambda c: started(c) + [("sleep", 0.3), ("data_reset",)]
                            + ([("send", b"426 Connection reset; transfer aborted\r\n")]
                               if c == "mput" else []) + [("drain", BOUND)],
                            re.compile("Winsock error 10054 on Data Socket|426 Connection reset")),
    # the server gives up on the transfer: a name list cut short deletes
    # or fetches nothing
    "aborted-426": (TRANSFERS, lambda c: started(c) + [("data_close",),
                                                       ("send", b"426 Transfer aborted\r\n"),
                                                       ("drain", BOUND)],
                    re.compile("426 Transfer aborted|Winsock error 1005[34] on Data Socket")),
    "control-silent": (ALL, lambda c: [("drain", BOUND)], TIMED_OUT),
    "data-silent": (TRANSFERS, lambda c: [("send", b"150 go\r\n"), ("data_send", b""),
                                          ("drain", BOUND)], TIMED_OUT),
    "unended-reply-then-silent": (ALL, lambda c: [("send", b"451 Local error"),
                                                  ("drain", BOUND)], "451 Local error"),
    "unended-reply-then-close": (ALL, lambda c: [("send", b"451 Local error"), ("sleep", 0.3), ("close",)],
                                 "451 Local error"),
    "garbage-then-silent": (ALL, lambda c: [("send", GARBAGE), ("drain", BOUND)], TIMED_OUT),
    "garbage-then-close": (ALL, lambda c: [("send", GARBAGE), ("sleep", 0.3), ("close",)], LOST),
}
FAULT_CASES = [pytest.param(c, f, "pasv", id=f"{f}-{c}") for f, (cs, _, _) in FAULTS.items() for c in cs]
# Active mode, where the server connects to the client: the faults that
# meet a data connection.
FAULT_CASES += [pytest.param(c, f, "port", id=f"{f}-{c}-port") for c in ("nlst", "mget", "mput")
                for f in ("half-reply-then-close", "closed-mid-transfer", "data-reset-mid-file",
                          "data-silent")]


@pytest.fixture
def dirs(tmp_path):
    dl, src = tmp_path / "dl", tmp_path / "src"
    dl.mkdir()
    src.mkdir()
    for name, data in UPLOADS.items():
        (src / name).write_bytes(data)
    return dl, src


def assert_clean(tmp_path, dl):
    assert leftovers(tmp_path) == [] and leftovers(dl) == []
    # Whatever arrived under a target name arrived whole.
    for p in dl.iterdir():
        assert p.read_bytes() == FILES[p.name], p.name


@pytest.mark.parametrize("command,fault,mode", FAULT_CASES)
def test_fault_fails_the_run(fake_ftp, tmp_path, vanto, dirs, command, fault, mode):
    dl, src = dirs
    older = dl / "b.txt"
    if command == "mget":
        older.write_bytes(b"an older b.txt")
    _, after, message = FAULTS[fault]
    line, steps = up_to(command, dl, src, mode)
    srv = fake_ftp(fake_login() + steps + after(command), timeout=BOUND + 3)
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\n{line}\nQUIT\n",
                settings=settings(mode, DeleteOverRide=1), timeout=30)
    # Only silence waits for the time-out; any other fault ends the run at once.
    assert res.elapsed < (BOUND if message == TIMED_OUT else TIMEOUT), res.describe()
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    if isinstance(message, re.Pattern):
        assert message.search(res.err_text), res.describe()
    else:
        assert message in res.err_text, res.describe()
    assert "\x1b" not in res.log_text and "\x00" not in res.log_text
    if fault.startswith("garbage"):
        # control characters escaped; bytes above 0x7f are text (UTF-8) and stay
        assert "\\x00\xff\xfe\\x1b[2J binary" in res.log_text, res.log_text
    if command == "mget":
        # a fetch cut short leaves the file it would replace as it was
        assert older.read_bytes() == b"an older b.txt"
        older.unlink()
    assert_clean(tmp_path, dl)
    if command in ("mget", "mgtc"):
        assert sorted(p.name for p in dl.iterdir()) == ["a.txt"]
    # The server saw the request that met the fault, and nothing after the
    # run ended.
    assert srv.received[-1].startswith((b"NLST", b"RETR", b"STOR", b"DELE")), srv.received


# ---- names with control characters --------------------------------------------------

# A server's name list: each line a name, or what a hostile server passes
# off as one. A CR ends a line, so "c\rd.txt" lists "c" and "d.txt"; a name
# is the part after the last '/' or '\'.
HOSTILE_LIST = (b"tab\there.txt\r\nc\rd.txt\r\nsub/../up.txt\r\n/../../x.txt\r\nesc\x1b[2J.txt\r\n"
                b"nul\x00.txt\r\ndel\x7f.txt\r\n" + b"n" * 200 + b".txt\r\nok.txt\r\n")
LISTED = ["d.txt", "up.txt", "x.txt", "n" * 200 + ".txt", "ok.txt"]
SHOWN = ['Name "tab\\x09here.txt" skipped', 'Name "esc\\x1b[2J.txt" skipped',
         'Name "nul\\x00.txt" skipped', 'Name "del\\x7f.txt" skipped']


def assert_shown_escaped(res, shown):
    for text in shown:
        assert text in res.log_text, res.log_text
    for raw in ("\t", "\x1b", "\x00", "\x7f"):
        assert raw not in res.log_text, res.log_text


@pytest.mark.parametrize("command", ["mget", "delr"])
def test_hostile_name_list_stays_in_the_directory(fake_ftp, tmp_path, vanto, dirs, command):
    """Each listed name becomes one request for a file of the directory
    listed, and one file of the local directory; none becomes a line of the
    generated script of its own."""
    dl, _ = dirs
    if command == "mget":
        line = f"MGET /pub/*.txt {dl}"
        after = [step for name in LISTED for step in fetch(name, name.encode() * 3)]
        want = [b"RETR /pub/%s\r\n" % n.encode() for n in LISTED]
    else:
        line = "DELR /pub/*.txt"
        after = [step for name in LISTED for step in
                 [("expect", b"DELE /pub/%s\r\n" % name.encode()), ("send", b"250 gone\r\n")]]
        want = [b"DELE /pub/%s\r\n" % n.encode() for n in LISTED]
    srv = fake_ftp(fake_login() + ascii_listing(HOSTILE_LIST) + after + QUIT)
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\n{line}\nQUIT\n",
                settings=settings(DeleteOverRide=1), timeout=30)
    srv.check()
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert [r for r in srv.received if r.startswith((b"RETR", b"DELE"))] == want
    assert_shown_escaped(res, SHOWN)
    outside = {p.name for p in tmp_path.iterdir()} - {"dl", "src"}
    assert outside <= {"job.txt", "job.ini", "job.log", "job.err"}, outside
    assert sorted(p.name for p in dl.iterdir()) == (sorted(LISTED) if command == "mget" else [])
    for p in dl.iterdir():
        assert p.read_bytes() == p.name.encode() * 3
    assert leftovers(tmp_path) == [] and leftovers(dl) == []


def test_mput_skips_local_names_with_control_characters(fake_ftp, tmp_path, vanto):
    src = tmp_path / "src"
    src.mkdir()
    for name in ("tab\there.txt", "esc\x1b[2J.txt", "nl\nx.txt", "cr\rx.txt", "del\x7f.txt", "ok.txt"):
        (src / name).write_bytes(b"local " + name.encode())
    srv = fake_ftp(fake_login() + store("ok.txt") + QUIT)
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\nMPUT /up/ {src}/*.txt\nQUIT\n",
                settings=settings(), timeout=30)
    srv.check()
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert srv.data_received == [b"local ok.txt"]
    assert_shown_escaped(res, SHOWN[:2] + ['Name "nl\\x0ax.txt" skipped', 'Name "cr\\x0dx.txt" skipped',
                                           'Name "del\\x7f.txt" skipped'])
    assert leftovers(tmp_path) == []


# ---- the retry path -------------------------------------------------------------------

def refetch(command, names):
    """A new connection after a retry: the login again, the name list
    afresh, then the files (MGTC leaves out those already there)."""
    if command == "mput":
        return fake_login() + [s for n in names for s in store(n)] + QUIT
    if command == "delr-list":
        return (fake_login() + ascii_listing(BAKS, b"NLST /d/\r\n")
                + [s for n in names for s in [("expect", b"DELE /d/%s\r\n" % n.encode()),
                                              ("send", b"250 gone\r\n")]] + QUIT)
    return (fake_login() + ascii_listing(NAMES)
            + [s for n in names for s in fetch(n, FILES[n])] + QUIT)


# name: (steps after the request, the reasons the retry line may give)
RETRY_FAULTS = {
    "control-closed-mid-file": (lambda c: started(c) + [("sleep", 0.3), ("close",), ("sleep", 0.5)],
                                ("the control connection was lost",)),
    # a store may have handed all its data to the system: it learns of the
    # loss from the 426
    "data-reset-then-426": (lambda c: started(c) + [
        ("sleep", 0.3), ("data_reset",), ("sleep", 0.2),
        ("send", b"426 Connection reset; transfer aborted\r\n"), ("drain", 3)],
        ("the data connection was lost (Winsock error 10054 on Data Socket)", "the reply 426")),
    "reply-421": (lambda c: [("send", b"421 Service not available, closing\r\n"), ("close",)],
                  ("the reply 421",)),
}
AGAIN = {"mget": ["a.txt", "b.txt", "c.txt"], "mgtc": ["b.txt", "c.txt"], "mput": ["a.txt", "b.txt"],
         "delr-list": ["a.bak", "b.bak"]}


@pytest.mark.parametrize("fault", RETRY_FAULTS)
@pytest.mark.parametrize("command", AGAIN)
def test_retry_after_a_fault_in_the_second_file(fake_ftp, tmp_path, vanto, dirs, command, fault):
    dl, src = dirs
    line, steps = up_to(command, dl, src)
    after, reason = RETRY_FAULTS[fault]
    srv = fake_ftp(fake_login() + steps + after(command), refetch(command, AGAIN[command]))
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\n{line}\nQUIT\n",
                settings=settings(Retries=1, RetryWait=0, DeleteOverRide=1), timeout=30)
    srv.check()
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert res.log_text.count("*** Retry 1 of 1") == 1, res.log_text
    retry = re.search(r"^\*\*\* Retry 1 of 1 in 0 s: (.*)\r$", res.log_text, re.M).group(1)
    assert retry.startswith(reason), retry
    if command == "mput":
        assert srv.data_received[-2:] == [UPLOADS["a.txt"], UPLOADS["b.txt"]]
    elif command == "delr-list":
        # the name list cut short deleted nothing; the one after the retry all
        assert [r for r in srv.received if r.startswith(b"DELE")] == [b"DELE /d/a.bak\r\n",
                                                                      b"DELE /d/b.bak\r\n"]
    else:
        assert sorted(p.name for p in dl.iterdir()) == sorted(FILES)
    assert_clean(tmp_path, dl)


def checked_fetch(name, data, start=0):
    """RETR with "Resume": the server's size and time are asked first, and a
    part kept by an earlier attempt of the same file goes on after REST."""
    steps = prepare("pasv") + [
        ("expect", b"SIZE /pub/%s\r\n" % name.encode()), ("send", b"213 %d\r\n" % len(data)),
        ("expect", b"MDTM /pub/%s\r\n" % name.encode()), ("send", b"213 20261201101500\r\n")]
    if start:
        steps += [("expect", b"REST %d\r\n" % start), ("send", b"350 Restarting\r\n")]
    return steps + [("expect", b"RETR /pub/%s\r\n" % name.encode()), ("send", b"150 go\r\n"),
                    ("data_send", data[start:]), ("data_close",), ("send", b"226 done\r\n")]


def test_retry_with_resume_goes_on_from_the_part(fake_ftp, tmp_path, vanto, dirs):
    """With "Resume" the part of the file the lost connection cut off is
    kept, and the retry asks only for the rest."""
    dl, src = dirs
    cut = prepare("pasv") + checked_fetch("b.txt", FILES["b.txt"])[2:6] + [
        ("expect", b"RETR /pub/b.txt\r\n")] + RETRY_FAULTS["control-closed-mid-file"][0]("mget")
    srv = fake_ftp(fake_login() + ascii_listing(NAMES) + checked_fetch("a.txt", FILES["a.txt"]) + cut,
                   fake_login() + ascii_listing(NAMES) + checked_fetch("a.txt", FILES["a.txt"])
                   + checked_fetch("b.txt", FILES["b.txt"], CHUNK)
                   + checked_fetch("c.txt", FILES["c.txt"]) + QUIT)
    line = f"MGET /pub/*.txt {dl}"
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\n{line}\nQUIT\n",
                settings=settings(Retries=1, RetryWait=0, Resume=1), timeout=30)
    srv.check()
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert sorted(p.name for p in dl.iterdir()) == sorted(FILES)
    assert_clean(tmp_path, dl)


# What the retry meets: the same fault again, a server that accepts and
# never greets, or no server any more (after a pause in which the fake
# server's listener has gone).
USED_UP = {
    "same-fault": (lambda steps: [fake_login() + steps + RETRY_FAULTS["control-closed-mid-file"][0]("mget")],
                   0, LOST),
    "silent": (lambda steps: [[("drain", BOUND)]], 0, TIMED_OUT),
    "gone": (lambda steps: [], 1, "Winsock error 10061 on Control Socket"),
}


@pytest.mark.parametrize("then", USED_UP)
def test_retries_used_up_end_in_the_failure(fake_ftp, tmp_path, vanto, dirs, then):
    dl, src = dirs
    line, steps = up_to("mget", dl, src)
    more, wait, message = USED_UP[then]
    srv = fake_ftp(fake_login() + steps + RETRY_FAULTS["control-closed-mid-file"][0]("mget"),
                   *more(steps), timeout=BOUND + 3)
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\n{line}\nQUIT\n",
                settings=settings(Retries=1, RetryWait=wait), timeout=30)
    srv.close()
    assert res.elapsed < BOUND, res.describe()
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert res.err_text.startswith(message), res.describe()
    assert res.log_text.count("*** Retry") == 1, res.log_text
    assert sorted(p.name for p in dl.iterdir()) == ["a.txt"]
    assert_clean(tmp_path, dl)


# A 550 to a generated step: MGET skips the file (the data port prepared
# for it serves the next one), MPUT and DELR end the run (a refused store
# leaves the file off the server); none of them tries again.
REFUSED = {
    "mget": (b"550 b.txt: Permission denied\r\n",
             fetch("c.txt", FILES["c.txt"])[len(prepare("pasv")):] + QUIT, None),
    "mput": (b"550 /up/b.txt: Permission denied\r\n", [("drain", 3)],
             "550 /up/b.txt: Permission denied"),
    "delr": (b"550 Permission denied\r\n", [("drain", 3)], "550 error during a remote delete"),
}


@pytest.mark.parametrize("command", REFUSED)
def test_550_is_never_retried(fake_ftp, tmp_path, vanto, dirs, command):
    dl, src = dirs
    reply, then, message = REFUSED[command]
    line, steps = up_to(command, dl, src)
    srv = fake_ftp(fake_login() + steps + [("send", reply)] + then)
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\n{line}\nQUIT\n",
                settings=settings(Retries=2, RetryWait=0, DeleteOverRide=1), timeout=30)
    srv.check()
    assert "*** Retry" not in res.log_text, res.log_text
    if message is None:
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        if command == "mget":
            assert sorted(p.name for p in dl.iterdir()) == ["a.txt", "c.txt"]
        else:
            assert srv.data_received == [UPLOADS["a.txt"]]
    else:
        assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
        assert message in res.err_text, res.describe()
    assert_clean(tmp_path, dl)


def test_name_too_long_for_the_local_system(fake_ftp, tmp_path, vanto, dirs):
    """A listed name the local file system cannot hold ends the run with the
    local error, before the file is asked for."""
    dl, _ = dirs
    name = b"n" * 300 + b".txt"
    srv = fake_ftp(fake_login() + ascii_listing(b"a.txt\r\n" + name + b"\r\nc.txt\r\n")
                   + fetch("a.txt", FILES["a.txt"]) + prepare("pasv") + [("drain", 5)])
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\nMGET /pub/*.txt {dl}\nQUIT\n",
                settings=settings(), timeout=30)
    srv.check()
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert res.err_text.startswith("_lcreat()=HFILE_ERROR with Filename=") and name.decode() in res.err_text
    assert not any(r.startswith(b"RETR /pub/n") for r in srv.received)
    assert sorted(p.name for p in dl.iterdir()) == ["a.txt"]
    assert_clean(tmp_path, dl)
