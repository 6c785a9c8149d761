#!/usr/bin/python3
"""A stand-in for NetworkManager's nmcli, placed first on PATH by the tests.

It appends one JSON line per call to $FAKE_NMCLI_CALLS: its arguments, its
pid, and for a passwd-file argument the file's text and mode as they were
during the call.  It answers from the JSON state file $FAKE_NMCLI_STATE:

  active  names of the active connections (changed by up and down)
  list    "ok" | "fail"            connection show --active
  up      "ok" | "fail" | "hang"   connection up id NAME ("hang": never answers)
  down    "ok" | "fail"            connection down id NAME

install(bin_dir, state_path, calls_path, **state) writes the state and an
executable `nmcli` in bin_dir, and returns the environment for the run;
calls(calls_path) reads the recorded calls back.
"""

import json
import os
import shutil
import stat
import sys
import time
from pathlib import Path


def install(bin_dir, state_path, calls_path, **state):
    bin_dir = Path(bin_dir)
    bin_dir.mkdir(parents=True, exist_ok=True)
    target = bin_dir / "nmcli"
    shutil.copyfile(__file__, target)
    target.chmod(0o755)
    full = {"active": [], "list": "ok", "up": "ok", "down": "ok"}
    full.update(state)
    Path(state_path).write_text(json.dumps(full))
    return {"PATH": str(bin_dir), "FAKE_NMCLI_STATE": str(state_path),
            "FAKE_NMCLI_CALLS": str(calls_path)}


def calls(calls_path):
    path = Path(calls_path)
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line]


def _escape(name):
    return name.replace("\\", "\\\\").replace(":", "\\:")


def main(argv):
    state_path = Path(os.environ["FAKE_NMCLI_STATE"])
    state = json.loads(state_path.read_text())
    record = {"argv": argv, "pid": os.getpid()}
    if "passwd-file" in argv:
        secret = Path(argv[argv.index("passwd-file") + 1])
        record["passwd"] = secret.read_text()
        record["passwd_mode"] = stat.S_IMODE(secret.stat().st_mode)
        record["passwd_path"] = str(secret)
    with open(os.environ["FAKE_NMCLI_CALLS"], "a") as out:
        out.write(json.dumps(record) + "\n")

    words = [w for w in argv if not w.startswith("-")]
    # Options with a value: --wait N, --fields F.
    for opt in ("--wait", "--fields"):
        if opt in argv:
            words.remove(argv[argv.index(opt) + 1])
    if words[:2] == ["connection", "show"]:
        if state["list"] != "ok":
            sys.stderr.write("Error: NetworkManager is not running.\n")
            return 8
        for name in state["active"]:
            print(_escape(name))
        return 0
    if words[:3] in (["connection", "up", "id"], ["connection", "down", "id"]):
        verb, name = words[1], words[3]
        mode = state[verb]
        if mode == "hang":
            time.sleep(3600)
        if mode != "ok":
            sys.stderr.write(f"Error: Connection activation failed: the line did not answer ({verb}).\n")
            return 4
        if verb == "up":
            if name not in state["active"]:
                state["active"].append(name)
            print("Connection successfully activated (D-Bus active path: "
                  "/org/freedesktop/NetworkManager/ActiveConnection/7)")
        else:
            if name not in state["active"]:
                sys.stderr.write(f"Error: '{name}' is not an active connection.\n")
                return 10
            state["active"].remove(name)
            print(f"Connection '{name}' successfully deactivated")
        state_path.write_text(json.dumps(state))
        return 0
    sys.stderr.write(f"Error: argument '{' '.join(argv)}' not understood.\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
