"""vanto --check: the script read as a run reads it, its commands listed and
its slips reported, with nothing sent and nothing written; and a real run of
the same scripts shows that the listing is what the server sees."""

import re
import subprocess

import pytest
from pyftpdlib.handlers import FTPHandler

from harness import run_vanto, vanto_bin, write_ini
from servers import PyFtpd

LOGIN = "CONN 127.0.0.1:2121\nUSER user\nPASS secret\n"


def check(tmp_path, text, global_settings=None, name="job.txt"):
    """Run ``vanto --check`` on the script; returns (status, stdout, stderr)
    and makes sure that it wrote no file."""
    path = tmp_path / name
    if text is not None:
        path.write_bytes(text.replace("\n", "\r\n").encode())
    if global_settings is not None:
        write_ini(tmp_path / "vanto.ini", global_settings)
    before = sorted(p.name for p in tmp_path.iterdir())
    proc = subprocess.run([str(vanto_bin()), "--check", str(path)], cwd=tmp_path,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=20)
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


def findings(out):
    return re.findall(r"^warning: line (\d+): (.*)$", out, re.M)


def listed(out):
    return re.findall(r"^line (\d+): (\S+)(.*)$", out, re.M)


# (script, line of the finding, words in it)
TRAPS = [
    (LOGIN + "BINARY\nSTRO up.txt /tmp/up.txt\nQUIT\n", 5,
     "'STRO' is not a command: a run ends here as at the end of the script and reports "
     "Success; 1 line after it is never read"),
    ('EXEC sh -c "date; true"\n' + LOGIN + "QUIT\n", 1, "the command 'EXEC' on it is lost"),
    ("CONN 127.0.0.1:2121\nUSER user\n\n\nPASS secret\nQUIT\n", 4,
     "two empty lines end the script here: 2 lines after them are never read"),
    (LOGIN + "RETR a.bin /tmp/a.bin\nQUIT\n", 4, "RETR runs in ASCII type"),
    (LOGIN + "UDEF SITE CHMOD 644 x\nQUIT\n", 4, "UDEF needs the expected reply code"),
    ("CONN 127.0.0.1 2121\nQUIT\n", 1, "a port follows a colon (127.0.0.1:2121)"),
    ("CONN 127.0.0.1:68126\nQUIT\n", 1,
     "CONN \"127.0.0.1:68126\": the port 68126 is not a number from 1 to 65535: a run fails here"),
    ("CONN [::1]:0\nQUIT\n", 1, "the port 0 is not a number from 1 to 65535: a run fails here"),
    (LOGIN + "BINARY\nRETR a.bin C:\\in\\a.bin\nQUIT\n", 5,
     "drive C: is not mapped in section [Drives]"),
    ("CONN 127.0.0.1:2121\nUSER user\nCHWD /pub\nQUIT\n", 3,
     "CHWD needs a logged-in session (CONN, USER and PASS before it): a run fails here with "
     "\"CheckPreReq() FALSE\""),
    (LOGIN + "CHWD /" + "d" * 600 + "\nQUIT\n", 4, "the line is 606 characters long"),
]


@pytest.mark.parametrize("text,line,words", TRAPS,
                         ids=["unknown", "semicolon", "empty-lines", "ascii", "udef", "conn-port",
                              "conn-port-too-large", "conn-port-zero",
                              "drive", "prereq", "long-line"])
def test_each_trap_is_reported_with_its_line(tmp_path, text, line, words):
    status, out, err = check(tmp_path, text)
    assert status == 1, out + err
    found = findings(out)
    assert len(found) == 1, out
    assert found[0][0] == str(line) and words in found[0][1], out
    assert "1 finding" in out


def test_a_clean_script_lists_its_commands_and_reports_nothing(tmp_path):
    text = (LOGIN + "; the nightly upload\nBINARY\nSTOR report.csv C:\\out\\report.csv\n"
            "UDEF SITE UMASK 022 200\nQUIT\n")
    status, out, err = check(tmp_path, text, global_settings={"Drives": {"C": "/srv"}})
    assert status == 0, out + err
    assert out.splitlines()[:8] == [
        "line 1: CONN 127.0.0.1:2121", "line 2: USER user", "line 3: PASS xxxxxxxx",
        "line 5: TYPE I", "line 6: STOR report.csv C:\\out\\report.csv",
        "line 7: UDEF SITE UMASK 022 200", "line 8: QUIT", f"{tmp_path / 'job.txt'}: nothing to report"]
    assert "secret" not in out + err


def test_the_settings_are_read_as_a_run_reads_them(tmp_path):
    # PORT becomes PASV under PASVMode, from the script's own settings file.
    (tmp_path / "job.ini").write_text("[Settings]\nPASVMode=1\n")
    status, out, _ = check(tmp_path, LOGIN + "PORT\nQUIT\n")
    assert status == 0 and "line 4: PASV" in out, out


@pytest.mark.parametrize("make,reason", [
    (lambda p: None, "no such file"),
    (lambda p: p.mkdir(), "it is a directory"),
])
def test_an_unreadable_script_exits_2(tmp_path, make, reason):
    make(tmp_path / "job.txt")
    status, out, err = check(tmp_path, None)
    assert status == 2 and out == ""
    assert f"vanto: cannot read the script {tmp_path / 'job.txt'}: {reason}" in err


# A real run of these scripts: the commands the server saw are the lines
# --check listed, in order.
AGREEMENT = [
    "USER user\nPASS secret\nBINARY\nRETR a.bin /{tmp}/a.bin\nSTRO a.bin /{tmp}/b.bin\nQUIT\n",
    "USER user\nPASS secret\nCHWD /;back to the top\nMDIR made\nQUIT\n",
    "USER user\nPASS secret\nMDIR one\n\n\nMDIR two\nQUIT\n",
    "USER user\nPASS secret\nTYPE I\nSTOR up.bin /{tmp}/up.bin\nLIST . /{tmp}/list.txt\n"
    "RMDIR gone\nQUIT\n",
]
WIRE = {"CHWD": "CWD", "MDIR": "MKD", "RDIR": "RMD"}


@pytest.mark.parametrize("body", AGREEMENT, ids=["unknown", "semicolon", "empty-lines", "clean"])
def test_check_agrees_with_a_real_run(tmp_path, body):
    seen = []

    def spy(self, line, cmd, arg):
        seen.append(cmd)
        return FTPHandler.pre_process_command(self, line, cmd, arg)

    (tmp_path / "root").mkdir()
    (tmp_path / "root" / "a.bin").write_bytes(b"\x00\r\n" * 10)
    (tmp_path / "root" / "gone").mkdir()
    (tmp_path / "up.bin").write_bytes(b"\x01\n" * 10)
    with PyFtpd(tmp_path / "root", pre_process_command=spy) as srv:
        text = f"CONN {srv.address}\n" + body.replace("/{tmp}", str(tmp_path))
        status, out, _ = check(tmp_path, text)
        res = run_vanto(tmp_path, text, settings={"TimeOut": 10}, timeout=30)
    assert res.exit_code == "Success", res.describe()
    expected = [WIRE.get(verb, verb) for _, verb, _ in listed(out) if verb != "CONN"]
    assert [c for c in seen if c not in ("PORT", "PASV", "EPSV", "EPRT")] == expected, out
