"""Multi-file commands end to end: MGET, MGTC, MPUT, DELR and DELL against
pyftpdlib and vsftpd in active and passive mode, a 550 inside a multiple
get, and a hostile name list from the scripted fake server."""

import re
import signal
import time

import pytest

MODES = ["port", "pasv"]
STAT_ROW = re.compile(rb"^ *\d+ +(\S+) +(\d+) +\d+ +\d+:\d\d:\d\d\r$", re.M)


def login(srv):
    return f"CONN {srv.address}\nUSER {srv.user}\nPASS {srv.password}\n"


def settings(tmp_path, mode, **more):
    return {"PASVMode": 1 if mode == "pasv" else 0, "TimeOut": 20, "Silent": 1, "Debug": 1,
            "StatFile": str(tmp_path / "stat.txt"), **more}


def stat_names(res):
    return [m.group(1).decode() for m in STAT_ROW.finditer(res.stat or b"")]


def requests(res):
    """The requests the run sent, in order (Debug writes each as a "*** " line)."""
    return re.findall(r"^\*\*\* ([A-Z]{4})\b(.*?)\r$", res.log_text, re.M)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("server", ["pyftpd", "vsftpd"])
def test_multi_file_commands(request, tmp_path, vanto, server, mode):
    srv = request.getfixturevalue(server)
    remote = {f"pub/a{i}.txt": bytes([i]) * (1000 + i) + b"\r\n\x00\xff" for i in range(1, 4)}
    remote.update({"pub/b.dat": b"not matched", "pub/.a9.txt": b"hidden",
                   "del/x.bak": b"1", "del/y.bak": b"2", "del/keep.txt": b"3"})
    for name, data in remote.items():
        srv.put(name, data)
    (srv.root / "pub" / "a5.txt").mkdir()           # a directory that matches: not fetched
    srv.put("up/placeholder", b"")
    dl, dl2, src, loc = (tmp_path / d for d in ("dl", "dl2", "src", "loc"))
    for d in (dl, dl2, src, loc):
        d.mkdir()
    (dl2 / "a1.txt").write_bytes(b"kept")
    for name in ("day1.txt", "DAY2.TXT", "day33.txt", "other.txt"):
        (src / name).write_bytes(name.encode() * 300)
    (src / "day9.txt").mkdir()
    for name in ("old.tmp", "Older.TMP", "keep.log"):
        (loc / name).write_bytes(b"x")
    (loc / "dir.tmp").mkdir()                        # a directory: not deleted

    res = vanto(login(srv) + "BINARY\n"
                f"MPUT /up/ {src}/day?.txt\n"
                "DELR /del/*.bak\n"
                f"DELL {loc}/*.tmp\n"
                f"MGET /pub/a?.txt {dl}\n"
                f"MGTC /pub/a*.txt {dl2}\n"
                f"MGTC /pub/a*.txt {dl2}\n"
                "MGET /pub/zzz*.txt /nonexistent\n"
                f"RETR /pub/b.dat {tmp_path}/after.dat\n"
                "QUIT\n",
                settings=settings(tmp_path, mode, DeleteOverRide=1), timeout=60)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()

    assert sorted(p.name for p in dl.iterdir()) == ["a1.txt", "a2.txt", "a3.txt"]
    for p in dl.iterdir():
        assert p.read_bytes() == remote["pub/" + p.name]
    assert (dl2 / "a1.txt").read_bytes() == b"kept"
    assert sorted(p.name for p in dl2.iterdir()) == ["a1.txt", "a2.txt", "a3.txt"]
    stored = sorted(p.name for p in (srv.root / "up").iterdir() if p.name != "placeholder")
    assert stored == ["DAY2.TXT", "day1.txt"]
    for name in stored:
        assert (srv.root / "up" / name).read_bytes() == (src / name).read_bytes()
    assert sorted(p.name for p in (srv.root / "del").iterdir()) == ["keep.txt"]
    assert sorted(p.name for p in loc.iterdir()) == ["dir.tmp", "keep.log"]
    assert (tmp_path / "after.dat").read_bytes() == b"not matched"
    assert "*** VANTO is deleting " + f"{loc}/Older.TMP\r\n" in res.log_text
    assert not list(tmp_path.glob("*.tm2"))

    # One row per file moved: MPUT 2, MGET 3, first MGTC 2, second MGTC none, RETR 1.
    assert stat_names(res) == ["DAY2.TXT", "day1.txt", "a1.txt", "a2.txt", "a3.txt",
                               "a2.txt", "a3.txt", "b.dat"], res.stat

    # While the type is I: TYPE A, NLST, TYPE I, then the data connection and RETR pairs.
    sent = [(c, a) for c, a in requests(res) if c in ("TYPE", "NLST", "PORT", "PASV", "RETR")]
    prep = "PASV" if mode == "pasv" else "PORT"
    at = sent.index(("NLST", " /pub/"))
    assert sent[at - 1] == ("TYPE", " A") and sent[at + 1] == ("TYPE", " I"), sent
    assert [c for c, _ in sent[at + 2:at + 6]] == [prep, "RETR", prep, "RETR"], sent
    retrieved = [a for c, a in sent if c == "RETR"]
    assert retrieved[:4] == [" /pub/a1.txt", " /pub/a2.txt", " /pub/a3.txt", " /pub/a5.txt"]


@pytest.mark.parametrize("mode", MODES)
def test_store_reuses_the_connection_a_skipped_file_left(tmp_path, vanto, pyftpd, mode):
    """The last name of an MGET is refused with 550 (a directory): the data
    connection stays ready, and the STOR after it sends on it at once."""
    pyftpd.put("pub/a1.txt", b"one")
    (pyftpd.root / "pub" / "a5.txt").mkdir()
    pyftpd.put("up/placeholder", b"")
    (tmp_path / "dl").mkdir()
    (tmp_path / "up.txt").write_bytes(b"stored after the skip")
    start = time.monotonic()
    res = vanto(login(pyftpd) + "BINARY\n"
                f"MGET /pub/a?.txt {tmp_path}/dl\n"
                f"STOR /up/up.txt {tmp_path}/up.txt\n"
                "QUIT\n",
                settings=settings(tmp_path, mode, TimeOut=10), timeout=30)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert time.monotonic() - start < 8
    assert (pyftpd.root / "up" / "up.txt").read_bytes() == b"stored after the skip"
    assert (tmp_path / "dl" / "a1.txt").read_bytes() == b"one"


def test_mget_550_skips_one_file(tmp_path, vanto, vsftpd):
    """vsftpd cannot read one of the listed files: that file is skipped, and
    the data connection prepared for it serves the next one."""
    for name in ("f1.txt", "f2.txt", "f3.txt"):
        vsftpd.put(name, name.encode() * 10)
    (vsftpd.root / "f2.txt").chmod(0)
    dl = tmp_path / "dl"
    dl.mkdir()
    for mode in MODES:
        res = vanto(login(vsftpd) + f"MGET f*.txt {dl}\nRETR f3.txt {tmp_path}/again.txt\nQUIT\n",
                    settings=settings(tmp_path, mode), timeout=30)
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        assert sorted(p.name for p in dl.iterdir()) == ["f1.txt", "f3.txt"], mode
        assert (tmp_path / "again.txt").read_bytes() == b"f3.txt" * 10
        assert stat_names(res)[-3:] == ["f1.txt", "f3.txt", "f3.txt"], res.stat


def test_hostile_name_list(tmp_path, vanto, fake_ftp):
    """Listed names are file names in the local directory and nothing else:
    no path outside it, no line of their own in the generated script, no
    request that the script did not ask for."""
    listing = (b"../evil\r\n/etc/x\r\na\r\nDELE b\r\n\r\n..\r\nx\ny\r\nn\x00ul\r\n"
               b"\x1b[2J\r\n" + b"L" * 5000 + b"\r\nlast-without-line-end")
    fetched = ["evil", "x", "a", "DELE b"]
    steps = [("send", b"220 hi\r\n"), ("expect", b"USER u\r\n"), ("send", b"331 pw\r\n"),
             ("expect", b"PASS p\r\n"), ("send", b"230 in\r\n"),
             ("expect", b"TYPE I\r\n"), ("send", b"200 ok\r\n"),
             ("expect", b"PASV\r\n"), ("pasv_listen",),
             ("expect", b"TYPE A\r\n"), ("send", b"200 ok\r\n"),
             ("expect", b"NLST\r\n"), ("send", b"150 here\r\n"),
             ("data_send", listing), ("data_close",), ("send", b"226 done\r\n"),
             ("expect", b"TYPE I\r\n"), ("send", b"200 ok\r\n")]
    for name in fetched:
        steps += [("expect", b"PASV\r\n"), ("pasv_listen",),
                  ("expect", b"RETR " + name.encode() + b"\r\n"), ("send", b"150 go\r\n"),
                  ("data_send", b"content of " + name.encode()), ("data_close",),
                  ("send", b"226 done\r\n")]
    steps += [("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")]
    srv = fake_ftp(steps)
    dl = tmp_path / "deep" / "dl"
    dl.mkdir(parents=True)
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nBINARY\nPASV\nMGET * {dl}\nQUIT\n",
                settings={"TimeOut": 10, "Silent": 1}, timeout=30)
    srv.check()
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert sorted(p.name for p in dl.iterdir()) == sorted(fetched)
    assert (dl / "DELE b").read_bytes() == b"content of DELE b"
    outside = {p.name for p in (tmp_path / "deep").iterdir()} | {p.name for p in tmp_path.iterdir()}
    assert outside <= {"deep", "dl", "job.txt", "job.ini", "job.log", "job.err", "vanto.ini"}, outside
    assert not any(line.startswith(b"DELE") for line in srv.received)
    for shown in ('Name "x\\x0ay" skipped', 'Name "n\\x00ul" skipped', 'Name "\\x1b[2J" skipped',
                  'Name "" skipped', 'Name ".." skipped'):
        assert shown in res.log_text, res.log_text
    assert "\x1b" not in res.log_text


def test_deletes_ask_and_refuse_without_terminal(tmp_path, vanto, pyftpd):
    pyftpd.put("keep.txt", b"k")
    (tmp_path / "x.tmp").write_bytes(b"x")
    for line in ("DELR keep.txt", f"DELL {tmp_path}/*.tmp"):
        res = vanto(login(pyftpd) + line + "\nQUIT\n", settings={"TimeOut": 10, "Silent": 1})
        assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
        assert "User selected no on prompt to delete" in res.err_text
    # The debug prompt makes DELL ask even with "DeleteOverRide".
    res = vanto(f"DELL {tmp_path}/*.tmp\n",
                settings={"TimeOut": 10, "Silent": 1, "DeleteOverRide": 1, "DebugMessages": 1})
    assert res.exit_code == "Failure" and "User selected no on prompt to delete" in res.err_text
    assert (pyftpd.root / "keep.txt").exists() and (tmp_path / "x.tmp").exists()


@pytest.mark.parametrize("line, flags, error", [
    ("MPUT /up/ {tmp}/none*.txt", {}, "(No Such Directory or No Matching Files)"),
    ("MPUT /up/ {tmp}/none*.txt", {"MPUTCanDoNothing": 1}, None),
    ("DELL {tmp}/none*.txt", {}, "(No Such Directory or No Matching Files)"),
    ("DELL {tmp}/none*.txt", {"DELLCanDoNothing": 1}, None),
    ("DELR missing.txt", {"DeleteOverRide": 1}, "550"),
    ("DELR missing.txt", {"DeleteOverRide": 1, "DELR550OverRide": 1}, None),
    ("DELR /*.none", {"DeleteOverRide": 1}, None),
    ("NLST /*.txt", {}, None),                  # the main script's: lists, keeps nothing
    ("NLST /nodir/*.txt", {}, "550"),
    # A store that the server refuses fails the run: the file is not there.
    ("MPUT /nodir/ {tmp}/day?.txt", {}, "550"),
])
def test_nothing_to_do_and_overrides(tmp_path, vanto, pyftpd, line, flags, error):
    pyftpd.put("m.txt", b"m")
    (tmp_path / "day1.txt").write_bytes(b"d")
    res = vanto(login(pyftpd) + line.format(tmp=tmp_path) + f"\nRETR /m.txt {tmp_path}/m\nQUIT\n",
                settings={"TimeOut": 10, "Silent": 1, **flags})
    if error is None:
        assert res.exit_code == "Success", res.describe()
        assert (tmp_path / "m").read_bytes() == b"m"
    else:
        assert res.exit_code == "Failure" and error in res.err_text, res.describe()


@pytest.mark.parametrize("override", [0, 1])
def test_generated_delete_of_vanished_file(tmp_path, vanto, fake_ftp, override):
    """A file listed and then gone before its DELE: taken as deleted, or the
    run ends, as "550DeleteOverRide" says."""
    steps = [("send", b"220 hi\r\n"), ("expect", b"USER u\r\n"), ("send", b"331 pw\r\n"),
             ("expect", b"PASS p\r\n"), ("send", b"230 in\r\n"),
             ("expect", b"PASV\r\n"), ("pasv_listen",),
             ("expect", b"NLST /d/\r\n"), ("send", b"150 here\r\n"),
             ("data_send", b"gone.bak\r\nthere.bak\r\n"), ("data_close",),
             ("send", b"226 done\r\n"),
             ("expect", b"DELE /d/gone.bak\r\n"), ("send", b"550 No such file\r\n")]
    if override:
        steps += [("expect", b"DELE /d/there.bak\r\n"), ("send", b"250 gone\r\n"),
                  ("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")]
    else:
        steps += [("drain", 2)]
    srv = fake_ftp(steps)
    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nPASV\nDELR /d/*.bak\nQUIT\n",
                settings={"TimeOut": 10, "Silent": 1, "DeleteOverRide": 1,
                          "550DeleteOverRide": override}, timeout=30)
    srv.check()
    if override:
        assert res.exit_code == "Success", res.describe()
    else:
        assert res.exit_code == "Failure", res.describe()
        assert "550 error during a remote delete" in res.err_text
        assert not any(line.startswith(b"DELE /d/there") for line in srv.received)


@pytest.mark.parametrize("end", ["sigterm", "timeout"])
def test_temporary_script_removed_when_the_run_is_cut_short(tmp_path, vanto, fake_ftp, end):
    steps = [("send", b"220 hi\r\n"), ("expect", b"USER u\r\n"), ("send", b"331 pw\r\n"),
             ("expect", b"PASS p\r\n"), ("send", b"230 in\r\n"),
             ("expect", b"PASV\r\n"), ("pasv_listen",),
             ("expect", b"NLST /pub/\r\n"), ("send", b"150 here\r\n"),
             ("data_send", b"a.txt\r\n"), ("drain", 12)]
    srv = fake_ftp(steps)
    tm2 = tmp_path / "job.tm2"
    seen = {}

    def during(proc):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and b"NLST /pub/\r\n" not in srv.received:
            time.sleep(0.05)
        seen["mode"] = tm2.stat().st_mode & 0o777 if tm2.exists() else None
        if end == "sigterm":
            proc.send_signal(signal.SIGTERM)

    res = vanto(f"CONN {srv.address}\nUSER u\nPASS p\nPASV\nMGET /pub/*.txt {tmp_path}\nQUIT\n",
                settings={"TimeOut": 5, "Silent": 1}, timeout=30, during=during)
    assert res.exit_code == "Failure", res.describe()
    assert seen["mode"] == 0o600
    assert not tm2.exists()
