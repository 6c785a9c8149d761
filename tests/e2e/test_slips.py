"""Slips that a run would end with a quiet Success: "StrictScript"=1 turns
them into a failure before anything is sent, and without it the note on
stderr is also in the log; --check reads both settings files as a run
does; the examples are strict, and their failure mail and crontab line
keep what tells a failure."""

import os
import re
import subprocess

import pytest
from pyftpdlib.handlers import FTPHandler

from harness import REPO, run_vanto, vanto_bin, wait_for, write_ini
from servers import PyFtpd, free_port
from test_guide import settings_keys

EXAMPLES = REPO / "examples"


# ---- StrictScript in a run ----------------------------------------------------------

# (body after the login, line of the slip, what a run tells without the
# setting: the note of stderr and the log, or None)
SLIPS = {
    "unknown-word": ("BINARY\nSTRO a.txt /tmp/a.txt\nQUIT\n", 5,
                     "the script ended at line 5: 'STRO' is not a command; 1 line after it "
                     "was not run"),
    "semicolon": ("CHWD /;back to the top\nMDIR made\nQUIT\n", 4, None),
    "empty-lines": ("MDIR one\n\n\nMDIR two\nQUIT\n", 6,
                    "the script ended at line 6 at two empty lines; 2 lines after them were "
                    "not run"),
    "clean": ("MDIR one\nQUIT\n", None, None),
}


@pytest.mark.parametrize("strict_in", ["job.ini", "vanto.ini", None])
@pytest.mark.parametrize("case", SLIPS.values(), ids=SLIPS.keys())
def test_slips_that_end_a_run_quietly(tmp_path, case, strict_in):
    body, line, note = case
    seen = []

    def spy(self, text, cmd, arg):
        seen.append(cmd)
        return FTPHandler.pre_process_command(self, text, cmd, arg)

    (tmp_path / "root").mkdir()
    strict = {"StrictScript": 1}
    with PyFtpd(tmp_path / "root", pre_process_command=spy) as srv:
        res = run_vanto(tmp_path, f"CONN {srv.address}\nUSER user\nPASS secret\n" + body,
                        settings={"TimeOut": 10, **(strict if strict_in == "job.ini" else {})},
                        global_settings=strict if strict_in == "vanto.ini" else None, timeout=30)
    if strict_in and line is not None:
        # Nothing ran: no connection, no request; the finding is the failure.
        assert (res.returncode, res.exit_code) == (1, "Failure"), res.describe()
        assert seen == [] and b"220" not in res.log, res.describe()
        assert res.err_text.startswith("StrictScript=1: nothing was run, as the script has "
                                       "slips that would end a run with Success:\r\n"
                                       f"line {line}: "), res.describe()
        assert f"line {line}: " in res.stderr, res.describe()
        checked = subprocess.run([str(vanto_bin()), "--check", str(tmp_path / "job.txt")],
                                 capture_output=True, text=True, timeout=20).stdout
        assert f"warning: line {line}: " in checked
        assert "(StrictScript=1: a run fails at its start instead)" in checked, checked
        return
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    assert "QUIT" in seen or note is not None, res.describe()
    if note is None:
        assert b"\r\n*** the script ended" not in res.log
    else:
        assert f"vanto: {note}" in res.stderr, res.describe()
        assert f"\r\n*** {note}\r\n".encode() in res.log, res.describe()


# ---- --check on the settings files --------------------------------------------------

def check(tmp_path, script, files):
    (tmp_path / "job.txt").write_bytes(script.replace("\n", "\r\n").encode())
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    proc = subprocess.run([str(vanto_bin()), "--check", str(tmp_path / "job.txt")],
                          cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=20)
    return proc.returncode, proc.stdout


# (file, its text, line of the finding, words in it)
SETTINGS_SLIPS = {
    "misspelt-key": ("job.ini", "[Settings]\nPASVMode=1\nDebgu=1\n", 3,
                     "unknown key 'Debgu' (did you mean 'Debug'?): it is ignored"),
    "unknown-key": ("vanto.ini", "[Settings]\nFrobnicate=1\n", 2,
                    "unknown key 'Frobnicate': it is ignored"),
    "appended-under-status": ("job.ini", "[Settings]\nPASVMode=1\n[STATUS]\nExitCode=Success\n"
                              "Retries=3\n", 5,
                              "'Retries' is under [STATUS], where no setting is read (a line "
                              "appended with >> lands there): it is ignored"),
    "out-of-range": ("job.ini", "[Settings]\nTimeOut=0\n", 2,
                     "'TimeOut=0' is out of range: TimeOut takes 1 or more"),
    "flag-of-2": ("vanto.ini", "[Settings]\nFTPS=3\n", 2, "'FTPS=3' is out of range: FTPS takes 0 to 2"),
    "parallel-beyond-16": ("job.ini", "[Settings]\nParallel=17\n", 2,
                           "'Parallel=17' is out of range: Parallel takes 1 to 16"),
    "not-a-number": ("job.ini", "[Settings]\nPASVMode=yes\n", 2,
                     "'PASVMode=yes' is not a number: a run reads it as 0"),
    "no-value": ("job.ini", "[Settings]\nTimeOut=\n", 2, "'TimeOut' has no value: a run reads it as 0"),
    "second-section": ("job.ini", "[Settings]\nDebug=0\n[Settings]\nSilent=1\n", 3,
                       "a second [Settings] section: only the first one is read"),
    "set-twice": ("job.ini", "[Settings]\nTimeOut=30\ntimeout=90\n", 3,
                  "'timeout' is set again: the value on line 2 is the one read"),
    "misspelt-section": ("job.ini", "[Setings]\nPASVMode=1\n", 1,
                         "section [Setings] is not read (did you mean [Settings]?)"),
    "before-any-section": ("job.ini", "PASVMode=1\n[Settings]\n", 1,
                           "'PASVMode' stands before any [section]: it is ignored"),
    "script-key-in-vanto-ini": ("vanto.ini", "[Settings]\nDialRetry=5\n", 2,
                                "'DialRetry' is read from the script's own settings file only"),
    "drives-in-script-file": ("job.ini", "[Drives]\nC=/srv\n", 1, "[Drives] is read from"),
    "drive-not-absolute": ("vanto.ini", "[Drives]\nC=srv/jobs\n", 2,
                           "drive C maps to 'srv/jobs', which is not an absolute path"),
    "no-key": ("vanto.ini", "[Settings]\nPASVMode 1\n", 2,
               "this line is neither a [section], a key=value nor a ;remark"),
}


@pytest.mark.parametrize("case", SETTINGS_SLIPS.values(), ids=SETTINGS_SLIPS.keys())
def test_check_reports_what_a_run_reads_otherwise(tmp_path, case):
    name, text, line, words = case
    status, out = check(tmp_path, "EXEC true\n", {name: text})
    found = re.findall(r"^warning: (\S+) line (\d+): (.*)$", out, re.M)
    assert status == 1 and len(found) == 1, out
    assert found[0][:2] == (str(tmp_path / name), str(line)) and words in found[0][2], out


def test_every_key_a_run_reads_is_known_to_check(tmp_path):
    # Each key the program reads, with a value in its range, in the file it
    # is read from: nothing to report.
    keys = [k for k in settings_keys() if k != "Template"]
    job = "[Settings]\n" + "".join(f"{k}=1\n" for k in keys) + "[STATUS]\nExitCode=Success\n"
    status, out = check(tmp_path, "EXEC true\n",
                        {"job.ini": job, "vanto.ini": "[Drives]\nC=/srv\n[Settings]\nDebug=0\n"})
    assert status == 0 and "nothing to report" in out, out


# ---- the examples ---------------------------------------------------------------------

def install_example(name, jobs, root):
    """The example's script and settings file in jobs, /srv/vanto made root."""
    jobs.mkdir(parents=True, exist_ok=True)
    for suffix in (".txt", ".ini"):
        src = EXAMPLES / (name + suffix)
        if src.exists():
            (jobs / src.name).write_text(src.read_text().replace("/srv/vanto", str(root)))
    return jobs / (os.path.basename(name) + ".txt")


EXAMPLE_SCRIPTS = sorted(str(p.relative_to(EXAMPLES))[:-4] for p in EXAMPLES.rglob("*.txt"))


@pytest.mark.parametrize("name", EXAMPLE_SCRIPTS)
def test_an_example_with_a_slip_fails_before_it_starts(tmp_path, name):
    script = install_example(name, tmp_path / "jobs", tmp_path)
    if name == "windows/transfer":
        install_example("windows/vanto", tmp_path / "jobs", tmp_path)
    text = script.read_text()
    script.write_text("STRO x\n" + text)   # a slip in the first line
    ini = script.with_suffix(".ini").read_text()
    script.with_suffix(".ini").write_text(re.sub(r"(?m)^OnFailExec=.*\n", "", ini))
    res = run_vanto(script.parent, None, script_name=script.name, timeout=30)
    assert (res.returncode, res.exit_code) == (1, "Failure"), res.describe()
    assert "line 1: 'STRO' is not a command" in res.err_text, res.describe()


def fake_program(folder, name, record):
    """A program NAME in folder that writes its arguments and its input to record."""
    folder.mkdir(exist_ok=True)
    path = folder / name
    path.write_text(f'#!/bin/sh\n{{ echo "$@"; /bin/cat; }} > "{record}.tmp" && '
                    f'/bin/mv "{record}.tmp" "{record}"\n')
    path.chmod(0o755)
    return path


MAILERS = {
    "mail": ({"PATH": "{bin}:/usr/bin:/bin"}, "mail", "-s VANTO: job failed root\n550 gone\n"),
    "sendmail": ({"PATH": "{tools}", "SENDMAIL": "{bin}/sendmail"}, "sendmail",
                 "-oi root\nTo: root\nSubject: VANTO: job failed\n\n550 gone\n"),
    "neither": ({"PATH": "/nonexistent", "SENDMAIL": "/nonexistent/sendmail"}, None, None),
}


@pytest.mark.parametrize("case", MAILERS.values(), ids=MAILERS.keys())
def test_failure_mail_sends_or_says_what_it_needs(tmp_path, case):
    env, program, sent = case
    record = tmp_path / "sent"
    if program:
        fake_program(tmp_path / "bin", program, record)
    (tmp_path / "job.err").write_text("550 gone\n")
    tools = tmp_path / "tools"    # cat alone: no mail program of the machine is found
    tools.mkdir()
    (tools / "cat").symlink_to("/bin/cat")
    env = {k: v.format(bin=tmp_path / "bin", tools=tools) for k, v in env.items()}
    proc = subprocess.run(["/bin/sh", str(EXAMPLES / "mail-failure.sh"), "VANTO: job failed",
                           str(tmp_path / "job.err")], env=env, capture_output=True, text=True,
                          timeout=20)
    if sent is None:
        assert proc.returncode == 1 and not record.exists()
        assert "no mail program here; install bsd-mailx (mail) or a mail transfer agent" in proc.stderr
    else:
        assert proc.returncode == 0, proc.stderr
        assert record.read_text() == sent


def test_failed_nightly_upload_mails_its_error_log(tmp_path):
    # The example's own OnFailExec, with the helper beside the job.
    jobs = tmp_path / "jobs"
    script = install_example("nightly-upload", jobs, tmp_path)
    (jobs / "mail-failure.sh").write_text((EXAMPLES / "mail-failure.sh").read_text())
    script.write_text("STRO x\n" + script.read_text())
    record = tmp_path / "sent"
    fake_program(tmp_path / "bin", "mail", record)
    res = run_vanto(jobs, None, script_name=script.name, timeout=30,
                    env={"PATH": f"{tmp_path / 'bin'}:{os.environ['PATH']}"})
    assert res.exit_code == "Failure", res.describe()
    assert wait_for(record, 10), res.describe()
    assert record.read_text().startswith("-s VANTO: nightly upload failed root\nStrictScript=1: ")


def test_crontab_line_keeps_stderr_and_the_error_log(tmp_path):
    line = [l for l in (EXAMPLES / "crontab").read_text().splitlines()
            if l.strip() and not l.startswith("#") and "=" not in l.split()[0]]
    assert len(line) == 1
    command = line[0].split(None, 5)[5]
    assert "%" not in command    # cron would cut the command there
    script = install_example("pickup", tmp_path / "jobs", tmp_path)
    port = free_port()            # nobody listens: the run fails at CONN
    script.write_text(script.read_text().replace("ftp.example.com", f"127.0.0.1:{port}"))
    ini = script.with_suffix(".ini")
    ini.write_text(ini.read_text().replace("Retries=2", "Retries=0"))
    command = command.replace("/usr/bin/vanto", str(vanto_bin())).replace("/srv/vanto", str(tmp_path))
    bin_dir = tmp_path / "bin"
    fake_program(bin_dir, "logger", tmp_path / "logged")
    # What cron mails: everything the command prints, the error log on
    # stdout and the explanation on stderr.
    proc = subprocess.run(["/bin/sh", "-c", command], capture_output=True, text=True, timeout=60,
                          env={"PATH": f"{bin_dir}:/usr/bin:/bin"}, stdin=subprocess.DEVNULL)
    assert proc.stdout == (tmp_path / "jobs" / "pickup.err").read_text(), proc.stdout
    assert proc.stdout.startswith("Winsock error 10061"), proc.stdout
    assert f"vanto: CONN 127.0.0.1:{port}: connection refused" in proc.stderr, proc.stderr
    assert (tmp_path / "logged").read_text().startswith("-t vanto pickup failed")
