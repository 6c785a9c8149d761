"""The user guide (docs/guide.md) and the manual page (docs/vanto.1) against
the program.

- every command word of the parser's keyword table and every settings key
  the program reads (found in the sources) is named in both documents;
- the manual page renders with groff without a warning;
- every example of the guide marked ```vanto-example runs against a local
  pyftpdlib server and ends with Success (a following ```vanto-settings
  FILE block is written as that settings file first).
"""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

from harness import REPO, run_vanto

GUIDE = REPO / "docs" / "guide.md"
MANPAGE = REPO / "docs" / "vanto.1"


def source_text(*globs):
    return "\n".join(p.read_text(errors="replace")
                     for g in globs for p in sorted(REPO.glob(g)))


def command_words():
    """The words of the command table."""
    text = (REPO / "script" / "command_table.cpp").read_text()
    table = re.search(r"kWords\s*=\s*\{\{(.*?)\}\};", text, re.S)
    assert table, "command words not found in script/command_table.cpp"
    words = re.findall(r'\{"([A-Z]+)",\s*kCmd\w+', table.group(1))
    assert len(words) > 30 and "CONN" in words and "WGET" in words, words
    return sorted(set(words))


def settings_keys():
    """Every key the program reads from section [Settings]: the literal keys
    of the reader calls, the rows of the start-up table of numeric settings,
    and the on-exit program keys chosen by outcome."""
    text = source_text("app/*.cpp", "core/*.cpp", "script/*.cpp", "ftp/*.cpp", "transfer/*.cpp",
                       "multi/*.cpp", "dialup/*.cpp", "web/*.cpp", "platform/*.cpp")
    keys = set(re.findall(r'\b(?:SettingInt|SettingText|FlagSetting)\(\s*\w+\s*,\s*"(\w+)"', text))
    keys |= set(re.findall(r'IniGet(?:Int|String)\(\s*"Settings"\s*,\s*"(\w+)"', text))
    keys |= set(re.findall(r'\{"(\w+)",\s*-?\d+,\s*&Session::', text))
    keys |= set(re.findall(r'"(On\w+Exec)"', text))
    # The patterns must still find what the program is known to read.
    for known in ["TimeOut", "PASVMode", "Template", "DialRetry", "OnFailExec",
                  "OnSuccessExec", "StartDelay", "FTPS", "CreateLocalDirs"]:
        assert known in keys, f"{known} not found: the reader calls have changed"
    return sorted(keys)


def roff_text(text):
    """Man page source without its escapes for dashes, fonts and zero widths."""
    return re.sub(r"\\f[BIRP]", "", text.replace("\\-", "-").replace("\\&", ""))


def mentions(text, word):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


@pytest.mark.parametrize("doc", [GUIDE, MANPAGE], ids=lambda p: p.name)
def test_every_command_and_setting_is_documented(doc):
    text = doc.read_text()
    if doc.suffix == ".1":
        text = roff_text(text)
    missing = [w for w in command_words() if not mentions(text, w)]
    missing += [k for k in settings_keys() if not mentions(text, k)]
    assert not missing, f"{doc.name} does not name: {missing}"


def test_help_lists_what_the_man_page_lists():
    """`vanto --help` and the manual page name the same options."""
    help_text = subprocess.run([str(REPO / "build" / "vanto"), "--help"], capture_output=True,
                               text=True, timeout=10).stdout
    man = roff_text(MANPAGE.read_text())
    options = re.findall(r"(?<![\w-])(--?[a-zA-Z][\w-]*)", help_text.split("Files:")[0])
    assert {"-h", "--help", "-V", "--version", "-v", "--verbose", "--check"} <= set(options)
    assert [o for o in options if not mentions(man, o)] == []


def test_man_page_renders_without_warnings():
    if shutil.which("groff") is None:
        pytest.skip("groff is not installed (apt-get install groff-base)")
    proc = subprocess.run(["groff", "-ww", "-man", "-Tutf8", str(MANPAGE)],
                          capture_output=True, text=True, timeout=30)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    shown = re.sub(".\b", "", proc.stdout)  # no overstriking
    for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "COMMANDS", "SETTINGS",
                    "FILES", "EXIT STATUS", "EXAMPLES", "SEE ALSO"]:
        assert re.search(r"^" + heading + "$", shown, re.M), heading


# ---- the guide's examples ---------------------------------------------------------

FENCE = re.compile(r"^( *)```([\w-]+)([^\n]*)\n(.*?)^\1```", re.M | re.S)


def guide_examples():
    """[(script text, {settings file name: text})] in the guide's order."""
    examples = []
    for m in FENCE.finditer(GUIDE.read_text()):
        indent, tag, rest, body = m.group(1), m.group(2), m.group(3).strip(), m.group(4)
        body = "".join(line[len(indent):] + "\n" for line in body.splitlines())
        if tag == "vanto-example":
            examples.append((body, {}))
        elif tag == "vanto-settings":
            assert examples and rest in ("job.ini", "vanto.ini"), m.group(0)
            examples[-1][1][rest] = body
    return examples


EXAMPLES = guide_examples()


def test_the_guide_has_examples_to_run():
    assert len(EXAMPLES) >= 5 and any(settings for _, settings in EXAMPLES)


def prepare(pyftpd, jobs):
    """The files the examples refer to, on the server and under /srv/jobs."""
    pyftpd.put("readme.txt", b"read me\r\n")
    pyftpd.put("pub/a.csv", b"a,1\r\n")
    pyftpd.put("pub/b.csv", b"b,2\r\n")
    pyftpd.put("pub/notes.txt", b"not a csv\r\n")
    pyftpd.put("old/x.tmp", b"x")
    pyftpd.put("old/y.tmp", b"y")
    for d in ["in", "out", "scratch"]:
        (jobs / d).mkdir(parents=True, exist_ok=True)
    (jobs / "report.csv").write_bytes(b"id,value\r\n1,42\r\n")
    (jobs / "out" / "1.csv").write_bytes(b"one\r\n")
    (jobs / "out" / "2.csv").write_bytes(b"two\r\n")
    (jobs / "scratch" / "z.tmp").write_bytes(b"z")


def substitute(text, pyftpd, jobs):
    return (text.replace("ftp.example.org:2121", pyftpd.address)
            .replace("USER demo", f"USER {pyftpd.user}")
            .replace("PASS s3cret", f"PASS {pyftpd.password}")
            .replace("/srv/jobs", str(jobs)))


@pytest.mark.parametrize("index", range(len(EXAMPLES)), ids=lambda i: f"example{i + 1}")
def test_guide_example_runs(index, pyftpd, tmp_path):
    script, settings = EXAMPLES[index]
    jobs = tmp_path / "jobs"
    prepare(pyftpd, jobs)
    for name, text in settings.items():
        (tmp_path / name).write_text(substitute(text, pyftpd, jobs))
    res = run_vanto(tmp_path, substitute(script, pyftpd, jobs), timeout=30)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert res.err == b"", res.describe()
    # What the examples promise, where they fetch or store something.
    root = Path(pyftpd.root)
    if "RETR readme.txt" in script:
        fetched = [p for p in jobs.rglob("readme.txt")]
        assert fetched and fetched[0].read_bytes().replace(b"\r", b"") == b"read me\n"
    if "STOR report.csv" in script:
        assert (root / "report.csv").read_bytes() == (jobs / "report.csv").read_bytes()
    if "MGET pub/*.csv" in script:
        assert sorted(p.name for p in (jobs / "in").iterdir()) == ["a.csv", "b.csv"]
    if "MPUT incoming/" in script:
        assert sorted(p.name for p in (root / "incoming").iterdir()) == ["1.csv", "2.csv"]
    if "DELR old/*.tmp" in script:
        assert list((root / "old").iterdir()) == []
    if "DELL " in script:
        assert list((jobs / "scratch").iterdir()) == []
    if "LIST . " in script:
        assert b"a.csv" in (jobs / "listing.txt").read_bytes()
