"""DIAL and DIAL -hangup against a fake nmcli (fake_nmcli.py) first on PATH:
dialling with credentials that never reach an argument list or a log, an
entry found already up, retries, a line that never answers, a failed
hang-up, and no nmcli at all.  Each dial and hang-up pauses 3 seconds, so
the cases are few and each checks much."""

import json
import os
import time

import pytest

import fake_nmcli
from harness import run_vanto, wait_for

BASE = {"TimeOut": 30, "Silent": 1}
TRACE = {"Debug": 1, "DebugEx": 1}
# A command after a failing DIAL: it must not run (the file must not appear).
AFTER = "EXEC /usr/bin/touch ran-after-dial\n"


def fake_network(tmp_path, **state):
    state_path, calls_path = tmp_path / "nm-state.json", tmp_path / "nm-calls.jsonl"
    env = fake_nmcli.install(tmp_path / "bin", state_path, calls_path, **state)
    return env, lambda: fake_nmcli.calls(calls_path), lambda: json.loads(state_path.read_text())


def verbs(calls):
    """'show', 'up', 'down' for each recorded call, in order."""
    return [next(w for w in ("show", "up", "down") if w in c["argv"]) for c in calls]


def test_dial_with_credentials_then_ftp_then_hang_up(pyftpd, tmp_path):
    env, calls, state = fake_network(tmp_path)
    script = ('DIAL "Dial, Up ISP", alice, "pa,ss word"\n'
              f"CONN {pyftpd.address}\nUSER {pyftpd.user}\nPASS {pyftpd.password}\nQUIT\n"
              "DIAL Up ISP -hangup\n")
    res = run_vanto(tmp_path, script, settings={**BASE, **TRACE}, env=env)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    got = calls()
    assert verbs(got) == ["show", "up", "show", "down"], got
    up, down = got[1], got[3]
    assert up["argv"][-4:-2] == ["id", "Dial, Up ISP"] and up["argv"][-2] == "passwd-file"
    assert "--wait" in up["argv"]
    assert "gsm.username:alice\n" in up["passwd"] and "gsm.password:pa,ss word\n" in up["passwd"]
    assert up["passwd_mode"] == 0o600
    assert not os.path.exists(up["passwd_path"])
    assert down["argv"][-2:] == ["id", "Dial, Up ISP"]       # "Up ISP" is part of the name
    assert state()["active"] == []
    for c in got:
        assert not any("alice" in a or "pa,ss" in a for a in c["argv"]), c
    everything = res.log_text + res.err_text + res.stderr
    assert "alice" not in everything and "pa,ss" not in everything
    # The FTP commands ran after the dial; the traces of both forms are there.
    assert "230" in res.log_text
    for line in ["DIAL NO -hangup detected\r\n", "DIAL -hangup detected\r\n",
                 "Connection=Up ISP\r\n", "lprasconn[ndx]=Dial, Up ISP\r\n",
                 "RasHangUp() Success\r\n"]:
        assert line in res.log_text, line
    assert res.log_text.index("DIAL NO -hangup") < res.log_text.index("\r\n230 ")
    assert res.elapsed >= 6.0  # 3 seconds after the dial and after the hang-up


def test_entry_already_up_is_neither_dialled_nor_hung_up(tmp_path):
    env, calls, state = fake_network(tmp_path, active=["Office:Line"])
    res = run_vanto(tmp_path, "DIAL Office\nDIAL Office -hangup\n" + AFTER,
                    settings={**BASE, **TRACE}, env=env)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert verbs(calls()) == ["show", "show"]
    assert state()["active"] == ["Office:Line"]
    assert "AreWeConnected() TRUE\r\n" in res.log_text
    assert "lprasconn[ndx]=Office:Line\r\n" in res.log_text     # nmcli's "\:" undone
    assert "RasHangUp()" not in res.log_text
    assert wait_for(tmp_path / "ran-after-dial")


# The hang-up name is the whole text before the "-hangup" word: a '-' in it,
# quotes around it and blanks beside it do not change which connection goes
# down. (active connections, script line, connection taken down)
HANGUP_NAMES = {
    "dash-in-the-name": (["office-lan", "office-vpn"], "DIAL office-vpn -hangup", "office-vpn"),
    "quoted-name": (["office-lan", "office-vpn"], 'DIAL  "office-vpn"  -hangup', "office-vpn"),
    "part-of-a-longer-name": (["lan", "Home, office-vpn 2"], "DIAL office-vpn -hangup",
                              "Home, office-vpn 2"),
}


@pytest.mark.parametrize("case", HANGUP_NAMES.values(), ids=HANGUP_NAMES.keys())
def test_hang_up_takes_down_only_the_named_connection(tmp_path, case):
    active, line, taken = case
    env, calls, state = fake_network(tmp_path, active=active)
    res = run_vanto(tmp_path, line + "\n" + AFTER, settings={**BASE, **TRACE}, env=env)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    got = calls()
    assert verbs(got) == ["show", "down"], got
    assert got[1]["argv"][-2:] == ["id", taken], got
    assert state()["active"] == [n for n in active if n != taken]
    assert "RasHangUp() Success\r\n" in res.log_text
    assert wait_for(tmp_path / "ran-after-dial")


# (nmcli state, script settings, vanto.ini settings, script, error text,
#  calls made, text in the log or on stderr, least and most seconds)
FAILURES = {
    "retries-from-script-file": (
        {"up": "fail"}, {"DialRetry": 2}, {"DialRetry": 1}, "DIAL ISP\n" + AFTER,
        "Unable to Connect in ExecDIAL()\r\n", ["show", "up", "down"] * 2,
        "not established: Error: Connection activation failed", 3.0, 20),
    "retry-setting-in-vanto-ini-ignored": (
        {"up": "fail"}, {}, {"DialRetry": 1}, "DIAL ISP\n",
        "Unable to Connect in ExecDIAL()\r\n", ["show", "up", "down"] * 3, None, 6.0, 25),
    "line-never-answers": (
        {"up": "hang"}, {"DialRetry": 1, "DialWait": 1}, {}, "DIAL ISP, bob, pw\n",
        "Unable to Connect in ExecDIAL()\r\n", ["show", "up", "down"],
        "nmcli did not answer within 4 seconds and was stopped", 3.5, 12),
    "listing-fails": (
        {"list": "fail", "up": "fail"}, {"DialRetry": 1}, {}, "DIAL ISP\n",
        "Unable to Connect in ExecDIAL()\r\n", ["show", "up", "down"],
        "VANTO Error: Error: NetworkManager is not running.", 0, 10),
    "hang-up-fails": (
        {"active": ["ISP"], "down": "fail"}, {}, {}, "DIAL ISP -hangup\n" + AFTER,
        "Unable to Hang Up in ExecDIAL()\r\n", ["show", "down"], "not closed: Error:", 3.0, 10),
}


@pytest.mark.parametrize("case", FAILURES.values(), ids=FAILURES.keys())
def test_dial_failures_end_the_run(tmp_path, case):
    nm, settings, global_settings, script, error, made, text, least, most = case
    env, calls, _ = fake_network(tmp_path, **nm)
    res = run_vanto(tmp_path, script, settings={**BASE, **settings},
                    global_settings=global_settings, env=env, timeout=40)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert error.encode() in res.err, res.describe()
    got = calls()
    assert verbs(got) == made, got
    if text is not None:
        assert text in res.log_text + res.stderr, res.describe()
    assert least <= res.elapsed < most, res.describe()
    assert not (tmp_path / "ran-after-dial").exists()
    # A child that overran its bound was killed, not left behind.
    time.sleep(0.2)
    for c in got:
        with pytest.raises(ProcessLookupError):
            os.kill(c["pid"], 0)


@pytest.mark.parametrize("how", ["missing", "not-executable", "only-on-relative-path"])
def test_no_usable_nmcli_fails_the_first_dial(tmp_path, how):
    env, calls, _ = fake_network(tmp_path)
    if how == "missing":
        (tmp_path / "bin" / "nmcli").unlink()
    elif how == "not-executable":
        (tmp_path / "bin" / "nmcli").chmod(0o644)
    else:
        env["PATH"] = "bin"  # a relative entry would look in the current directory
    res = run_vanto(tmp_path, "DIAL ISP, bob, pw\n" + AFTER, settings=BASE, env=env)
    assert res.returncode == 1 and res.exit_code == "Failure", res.describe()
    assert "VANTO Error: Error Loading RASAPI32.DLL" in res.stderr
    assert b"Error Loading RASAPI32 Functions" in res.err
    assert calls() == []
    assert not (tmp_path / "ran-after-dial").exists()
