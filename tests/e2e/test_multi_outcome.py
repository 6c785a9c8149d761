"""What a multi-file command leaves out, and what the run then does with
it: a listed name or page reference that is one of the run's own files is
never fetched over it, a store refused with 550 does not stop the rest of
an MPUT but fails the run, and files go from the server only once they have
come in ("DeleteAfterGet"; DELR never deletes a name that an MGET skipped
after a 550). Against pyftpdlib, vsftpd and the repo's HTTP server."""

import os
import re
from pathlib import Path

import pytest

from http_server import HttpServer
from test_web import CLEAN_ENV

MODES = ["port", "pasv"]
STAT_ROW = re.compile(rb"^ *\d+ +(\S+) +(\d+) +\d+ +\d+:\d\d:\d\d\r$", re.M)
PLANTED = b"planted by the server"


def login(srv):
    return f"CONN {srv.address}\nUSER {srv.user}\nPASS {srv.password}\nBINARY\n"


def settings(mode="pasv", **more):
    return {"PASVMode": int(mode == "pasv"), "TimeOut": 20, "Silent": 1, "Debug": 1,
            "StartDelay": 0, **more}


def sent(res, command):
    """The arguments of each request `command` the run sent (Debug)."""
    return re.findall(rf"^\*\*\* {command} (.*?)\r$", res.log_text, re.M)


# ---- A fetch never writes the run's own files ---------------------------------------

# (command, the name the server offers, how the local directory is written,
#  extra settings). The script is job.txt in tmp_path; its files are beside it.
OWN_FILES = {
    "mget-script": ("MGET", "job.txt", "{tmp}", {}),
    "mget-settings": ("MGET", "job.ini", "{tmp}", {}),
    "mget-vanto.ini": ("MGET", "vanto.ini", "{tmp}", {}),
    "mget-log": ("MGET", "job.log", "{tmp}", {}),
    "mget-error-log": ("MGET", "job.err", "{tmp}", {}),
    "mget-statistics": ("MGET", "stat.txt", "{tmp}", {"StatFile": "{tmp}/stat.txt"}),
    "mget-marker": ("MGET", "job.ini.lock", "{tmp}", {}),
    "mget-temporary-script": ("MGET", "job.tm2", "{tmp}", {}),
    "mget-dot-dot": ("MGET", "job.ini", "{tmp}/sub/..", {}),
    "mget-linked-folder": ("MGET", "job.log", "{tmp}/alias", {}),
    "mget-other-log-name": ("MGET", "run.log", "{tmp}/logs", {"LogFile": "{tmp}/logs/run.log"}),
    "mgtc-vanto.ini": ("MGTC", "vanto.ini", "{tmp}", {}),
    "wget-settings": ("WGET", "job.ini", "{tmp}", {}),
    "wget-log": ("WGET", "job.log", "{tmp}/alias", {}),
}


@pytest.mark.parametrize("case", OWN_FILES)
def test_a_fetch_never_writes_the_runs_own_files(tmp_path, vanto, pyftpd, case):
    command, name, local, extra = OWN_FILES[case]
    (tmp_path / "sub").mkdir()
    (tmp_path / "logs").mkdir()
    (tmp_path / "alias").symlink_to(tmp_path)
    local = local.format(tmp=tmp_path)
    extra = {k: v.format(tmp=tmp_path) for k, v in extra.items()}
    offered = {name: PLANTED, "a.txt": b"an ordinary file"}
    if command == "WGET":
        site = tmp_path.parent / (tmp_path.name + "-www")
        site.mkdir()
        for n, data in offered.items():
            (site / n).write_bytes(data)
        (site / "page.html").write_text("".join(f'<a href="{n}">x</a>' for n in offered))
        with HttpServer(site) as web:
            res = vanto(f"WGET {web.url('/page.html')} {local} -SUB:*\n",
                        settings=settings(**extra), env=CLEAN_ENV, timeout=40)
    else:
        for n, data in offered.items():
            pyftpd.put("pub/" + n, data)
        res = vanto(login(pyftpd) + f"{command} /pub/* {local}\nQUIT\n",
                    settings=settings(**extra), timeout=40)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert (Path(local) / "a.txt").read_bytes() == b"an ordinary file"
    # Not one of the run's files holds what the server offered.
    for path in [*tmp_path.iterdir(), *(tmp_path / "logs").iterdir()]:
        if path.is_file() and not path.is_symlink():
            assert PLANTED not in path.read_bytes(), path
    if name == "vanto.ini":
        assert not (tmp_path / "vanto.ini").exists()
    assert (tmp_path / "job.txt").exists() and not list(tmp_path.glob("*vanto-part*"))
    assert re.search(rf"(Name \"{re.escape(name)}\" skipped|WGET skipped the reference "
                     rf"\"{re.escape(name)}\"): it (is|would replace) ", res.log_text), res.log_text
    assert name in res.err_text and "of this run" in res.err_text, res.describe()


# ---- A refused store inside MPUT ----------------------------------------------------

@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("refused", ["b.txt", "c.txt"])
def test_a_refused_store_leaves_the_others_sent_and_fails(tmp_path, vanto, pyftpd, mode, refused):
    src = tmp_path / "src"
    src.mkdir()
    files = {n: n.encode() * 20000 for n in ("a.txt", "b.txt", "c.txt")}
    for n, data in files.items():
        (src / n).write_bytes(data)
    pyftpd.put("up/.keep", b"")
    (pyftpd.root / "up" / refused).mkdir()           # a store there is refused with 550
    res = vanto(login(pyftpd) + f"MPUT /up/ {src}/*.txt\nDELL {src}/*.txt\nQUIT\n",
                settings=settings(mode, DeleteOverRide=1, StatFile=str(tmp_path / "stat.txt")),
                timeout=40)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    told = [line for line in res.err.split(b"\r\n") if line and not line.startswith(b"*** ")]
    assert told == [b"550 Is a directory."], res.describe()
    for n, data in files.items():
        if n != refused:
            assert (pyftpd.root / "up" / n).read_bytes() == data, n
    # Every file has its row, the refused one too; nothing after MPUT ran.
    assert [m.group(1) for m in STAT_ROW.finditer(res.stat)] == [b"a.txt", b"b.txt", b"c.txt"]
    assert sorted(p.name for p in src.iterdir()) == sorted(files)
    assert sent(res, "STOR") == ["/up/a.txt", "/up/b.txt", "/up/c.txt"]
    assert not list(tmp_path.glob("*.tm2"))


# ---- Files go from the server only once they are here -------------------------------

def pickup_server(vsftpd, tmp_path):
    """/out holds a.xml, b.xml (unreadable: still being written, 550) and
    c.xml; /ro/d.xml can be read but not deleted."""
    for n in ("a", "b", "c"):
        vsftpd.put(f"out/{n}.xml", b"<%s/>" % n.encode())
    (vsftpd.root / "out" / "b.xml").chmod(0)
    vsftpd.put("ro/d.xml", b"<d/>")
    vsftpd.put("ro/e.xml", b"<e/>")
    os.chown(vsftpd.root / "ro", 0, 0)
    (tmp_path / "in").mkdir()


# (script lines after the login, settings, outcome, files left in the folder
#  that the MGET fetches from, files fetched, text in the error log)
PICKUPS = {
    "delete-after-get": (["MGET /out/*.xml {in}"], {"DeleteAfterGet": 1},
                         "Success", ["b.xml"], ["a.xml", "c.xml"], None),
    "delete-after-get-mgtc": (["MGTC /out/*.xml {in}"], {"DeleteAfterGet": 1, "have": "a.xml"},
                              "Success", ["a.xml", "b.xml"], ["a.xml", "c.xml"], None),
    "refused-delete-fails": (["MGET /ro/*.xml {in}"],
                             {"DeleteAfterGet": 1, "550DeleteOverRide": 1, "DELR550OverRide": 1},
                             "Failure", ["d.xml", "e.xml"], ["d.xml"], "550 Delete operation failed"),
    "delr-pattern-keeps-the-skipped": (["MGET /out/*.xml {in}", "DELR /out/*.xml"], {},
                                       "Failure", ["b.xml"], ["a.xml", "c.xml"],
                                       "/out/b.xml not deleted"),
    "delr-name-keeps-the-skipped": (["MGET /out/*.xml {in}", "CHWD /out", "DELR b.xml"], {},
                                    "Failure", ["a.xml", "b.xml", "c.xml"], ["a.xml", "c.xml"],
                                    "b.xml not deleted"),
}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", PICKUPS)
def test_files_leave_the_server_only_once_fetched(tmp_path, vanto, vsftpd, case, mode):
    lines, extra, outcome, left, fetched, error = PICKUPS[case]
    pickup_server(vsftpd, tmp_path)
    extra = dict(extra)
    if "have" in extra:
        (tmp_path / "in" / extra.pop("have")).write_bytes(b"<a/>")
    script = login(vsftpd) + "".join(l.format(**{"in": tmp_path / "in"}) + "\n" for l in lines)
    res = vanto(script + "QUIT\n", settings=settings(mode, DeleteOverRide=1, **extra), timeout=40)
    assert res.exit_code == outcome, res.describe()
    folder = vsftpd.root / ("ro" if "/ro/" in lines[0] else "out")
    assert sorted(p.name for p in folder.iterdir()) == left, res.describe()
    assert sorted(p.name for p in (tmp_path / "in").iterdir()) == fetched
    for n in fetched:
        assert (tmp_path / "in" / n).read_bytes() == b"<%s/>" % n[0].encode()
    if error is not None:
        assert error in res.err_text, res.describe()
    if "DeleteAfterGet" in extra:
        # Each delete follows the retrieve of its file at once.
        steps = re.findall(r"^\*\*\* (RETR|DELE) (.*?)\r$", res.log_text, re.M)
        for i, (verb, name) in enumerate(steps):
            if verb == "DELE":
                assert steps[i - 1] == ("RETR", name), steps
    assert not list(tmp_path.glob("*.tm2"))
