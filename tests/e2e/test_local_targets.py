"""Local files that are not plain files of the job's own: a FIFO where a
download or a listing would go ends the run at once instead of holding it
for ever, and another user's symbolic link in a folder that others can
write is never followed, while the job's own links keep working."""

import os
import stat

import pytest

from test_transfers import login, mode_settings, payload

NOBODY = 65534
DATA = payload(300_000, seed=50)


def job(srv, body):
    return login(srv) + "BINARY\n" + body + "QUIT\n"


# ---- the loop never waits on a local file ----------------------------------

FIFO_CASES = {
    # name: (script line, settings, what stands where)
    "retr-target": ("RETR f.bin {tmp}/out.bin", {}, "out.bin"),
    "retr-in-place": ("RETR f.bin {tmp}/out.bin", {"RetrInPlace": 1}, "out.bin"),
    "retr-with-resume": ("RETR f.bin {tmp}/out.bin", {"Resume": 1}, "out.bin"),
    "list-file": ("LIST . {tmp}/out.bin", {}, "out.bin"),
    "mget-temp-script": ("MGET *.bin {tmp}/in", {}, "job.tm2"),
}


@pytest.mark.parametrize("case", FIFO_CASES)
def test_fifo_never_holds_the_run(pyftpd, tmp_path, vanto, case):
    line, extra, where = FIFO_CASES[case]
    pyftpd.put("f.bin", DATA)
    (tmp_path / "in").mkdir()
    os.mkfifo(tmp_path / where)
    res = vanto(job(pyftpd, line.format(tmp=tmp_path) + "\n"),
                settings=mode_settings("pasv", TimeOut=30, **extra), timeout=40)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert res.elapsed < 10, res.describe()
    if where != "job.tm2":  # the run's end always removes that name
        assert stat.S_ISFIFO((tmp_path / where).lstat().st_mode)
    assert "FIFO" in res.log_text or "not a regular file" in res.log_text, res.describe()


def test_a_device_is_still_written(pyftpd, tmp_path, vanto):
    pyftpd.put("f.bin", DATA)
    res = vanto(job(pyftpd, "RETR f.bin /dev/null\n"), settings=mode_settings("pasv"))
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()


# ---- symbolic links in folders that others can write ------------------------

def make_link(folder, name, points_to, owner):
    link = folder / name
    os.symlink(points_to, link)
    if owner is not None:
        os.lchown(link, owner, owner)
    return link


LINK_CASES = {
    # name: (folder mode, folder owner, link owner, command, followed?)
    "retr-stranger-sticky": (0o1777, None, NOBODY, "retr", False),
    "retr-stranger-group-writable": (0o775, None, NOBODY, "retr", False),
    "retr-own-link": (0o1777, None, None, "retr", True),
    "retr-folder-owners-link": (0o1777, NOBODY, NOBODY, "retr", True),
    "retr-private-folder": (0o755, None, NOBODY, "retr", True),
    "list-stranger": (0o1777, None, NOBODY, "list", False),
    "stor-stranger": (0o1777, None, NOBODY, "stor", False),
    "stor-own-link": (0o1777, None, None, "stor", True),
    "mput-stranger": (0o1777, None, NOBODY, "mput", False),
    "mput-own-link": (0o1777, None, None, "mput", True),
}


@pytest.mark.parametrize("case", LINK_CASES)
def test_links_in_shared_folders(pyftpd, tmp_path, vanto, case):
    mode, folder_owner, link_owner, command, followed = LINK_CASES[case]
    pyftpd.put("f.bin", DATA)
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chmod(shared, mode)
    if folder_owner is not None:
        os.chown(shared, folder_owner, folder_owner)
    mine = tmp_path / "mine.txt"
    mine.write_bytes(b"a file of ours: a secret, or one a download must not overwrite\n")
    link = make_link(shared, "f.bin", mine, link_owner)
    line = {"retr": f"RETR f.bin {link}", "list": f"LIST . {link}",
            "stor": f"STOR up.bin {link}", "mput": f"MPUT {shared}/*.bin"}[command]
    if command == "mput":
        (shared / "g.bin").write_bytes(b"a plain file of the set\n")
        pyftpd.root.joinpath("f.bin").unlink()
    res = vanto(job(pyftpd, line + "\n"), settings=mode_settings("pasv"))
    uploaded = pyftpd.root / ("f.bin" if command == "mput" else "up.bin")
    if command == "mput":
        # The rest of the set goes whatever happens to the link.
        assert (pyftpd.root / "g.bin").read_bytes() == b"a plain file of the set\n"
    if followed:
        assert res.returncode == 0 and res.exit_code == "Success", res.describe()
        if command == "retr":
            assert mine.read_bytes() == DATA
        elif command == "list":
            assert b"f.bin" in mine.read_bytes()
        else:
            assert uploaded.read_bytes() == mine.read_bytes()
    else:
        assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
        assert mine.read_bytes().startswith(b"a file of ours")
        assert not uploaded.exists()
        assert "symbolic link" in res.log_text + res.err_text, res.describe()
    assert link.is_symlink()
