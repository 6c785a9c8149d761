"""Run the vanto binary on a script in a scratch directory and collect what it left.

    res = run_vanto(tmp_path, "CONN 127.0.0.1:2121\\nUSER user\\nPASS secret\\nQUIT\\n",
                    settings={"Debug": 1}, global_settings={"Drives": {"C": "/srv"}})
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert b"230" in res.log

The binary is $VANTO_BIN, else <repo>/build/vanto.  It runs without a
terminal: a new session (no controlling tty), stdin from /dev/null, stdout
and stderr captured in temporary files (not pipes, so a program it starts
and leaves running cannot hold the run open).  A run longer than ``timeout``
seconds has its whole process group killed and raises ``VantoTimeout``.

Files written before the run (str script text gets CR LF line ends; bytes are
written as given; ``None`` writes no script):
  <tmpdir>/<script_name>         the script
  <script minus "txt">ini        ``settings``: keys for [Settings]; a dict
                                 value is a section of its own
  vanto.ini beside the script    ``global_settings``, same form

By default the program gets the absolute script path, so the log is the
script path with ".txt" replaced by ".log".  With ``args`` the program gets
those arguments instead, and the files are looked up by the naming rules for
the name they form (see ``derive_paths``); "LogFile", "ErrorLogFile" and
"StatFile" in the settings are honoured (the script's file wins).
"""

import fcntl
import os
import select
import signal
import subprocess
import tempfile
import termios
import time
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def vanto_bin():
    return Path(os.environ.get("VANTO_BIN") or REPO / "build" / "vanto")


def sanitized():
    """The binary under test is built with AddressSanitizer or ThreadSanitizer."""
    libs = subprocess.run(["ldd", str(vanto_bin())], capture_output=True, text=True).stdout
    return "libasan" in libs or "libtsan" in libs


class VantoTimeout(AssertionError):
    """The program overran its time limit and was killed."""

    def __init__(self, message, result):
        super().__init__(message)
        self.result = result


@dataclass
class VantoResult:
    returncode: int
    stdout: str
    stderr: str
    log: bytes          # None when the file does not exist
    err: bytes
    stat: bytes         # None without a "StatFile" setting or file
    ini_text: str       # the script's settings file after the run
    exit_code: str      # [STATUS] ExitCode from it; None when absent
    elapsed: float
    tmpdir: Path
    argv: list
    paths: dict         # script, ini, global, log, err, stat (stat may be None)

    @property
    def log_text(self):
        return (self.log or b"").decode("latin-1")

    @property
    def err_text(self):
        return (self.err or b"").decode("latin-1")

    def describe(self):
        """Everything about the run, for assertion messages."""
        def show(b):
            return "<none>" if b is None else b.decode("latin-1")
        return (f"argv={self.argv} returncode={self.returncode} "
                f"exit_code={self.exit_code!r} elapsed={self.elapsed:.2f}s\n"
                f"--- stdout:\n{self.stdout}\n--- stderr:\n{self.stderr}\n"
                f"--- log {self.paths['log']}:\n{show(self.log)}\n"
                f"--- err {self.paths['err']}:\n{show(self.err)}\n"
                f"--- ini:\n{self.ini_text}")


def wait_for(path, seconds=5.0):
    """Waits until PATH exists (a program a run started may still be on its
    way when the run has ended); True when it appeared within SECONDS."""
    end = time.monotonic() + seconds
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.05)
    return os.path.exists(path)


def on_terminal(argv, cwd, limit=20, env=None, respond=None, winsize=None):
    """Runs vanto with a pseudo-terminal as its controlling terminal, stdin,
    stdout and stderr. respond(shown, master), when given, is called about
    every tenth of a second with everything shown so far; winsize is the
    terminal's (rows, columns). Returns (exit status, everything shown)."""
    master, slave = os.openpty()
    if winsize:
        rows, cols = winsize
        fcntl.ioctl(slave, termios.TIOCSWINSZ, bytes([rows & 255, rows >> 8, cols & 255, cols >> 8,
                                                      0, 0, 0, 0]))

    def take_terminal():
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen([str(vanto_bin()), *map(str, argv)], cwd=cwd,
                            env={**os.environ, **(env or {})}, stdin=slave, stdout=slave,
                            stderr=slave, start_new_session=True, preexec_fn=take_terminal)
    os.close(slave)
    shown = b""
    deadline = time.monotonic() + limit
    try:
        while time.monotonic() < deadline:
            if select.select([master], [], [], 0.1)[0]:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: no process has the terminal open any more
                    chunk = b""
                if not chunk:
                    if proc.poll() is not None:
                        break
                    time.sleep(0.05)
                shown += chunk
            elif proc.poll() is not None:
                break
            if respond is not None:
                respond(shown, master)
        status = proc.wait(timeout=max(0.1, deadline - time.monotonic()))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        os.close(master)
    return status, shown


def write_ini(path, values, newline="\n"):
    """Write a settings file: plain keys go to [Settings], dict values are sections."""
    plain = {k: v for k, v in values.items() if not isinstance(v, dict)}
    sections = {"Settings": plain} if plain else {}
    sections.update({k: v for k, v in values.items() if isinstance(v, dict)})
    lines = []
    for name, keys in sections.items():
        lines.append(f"[{name}]")
        lines += [f"{k}={v}" for k, v in keys.items()]
    Path(path).parent.mkdir(parents=True, exist_ok=True)
    Path(path).write_text(newline.join(lines) + newline)


def ini_value(text, section, key):
    """First value of key in section, names without regard to case; None if absent."""
    if text is None:
        return None
    current = None
    for raw in text.splitlines():
        line = raw.strip()
        if line.startswith("[") and "]" in line:
            current = line[1:line.index("]")].strip().lower()
        elif current == section.lower() and "=" in line:
            k, v = line.split("=", 1)
            if k.strip().lower() == key.lower():
                return v.strip()
    return None


def derive_paths(name, cwd):
    """The files the program derives from the script name it was given.

    Absolute name: script = name, log/err = name with its last 4 characters
    replaced.  Relative name: script = cwd/name without blanks; log/err =
    cwd/<name up to its first '.', at most 8 characters>.  In both cases the
    settings file is the script path with its last 3 characters replaced by
    "ini", and vanto.ini sits in the script's directory (cwd when relative).
    """
    cwd = str(cwd)
    if name.startswith("/"):
        script, stem, folder = name, name[:-4], os.path.dirname(name)
    else:
        script = os.path.join(cwd, name.replace(" ", ""))
        stem, folder = os.path.join(cwd, name.split(".", 1)[0][:8]), cwd
    return {"script": Path(script), "ini": Path(script[:-3] + "ini"),
            "global": Path(folder, "vanto.ini"),
            "log": Path(stem + ".log"), "err": Path(stem + ".err")}


def _read(path):
    try:
        return Path(path).read_bytes()
    except OSError:
        return None


def run_vanto(tmpdir, script_text, script_name="job.txt", settings=None,
              global_settings=None, timeout=60, env=None, args=None, cwd=None,
              during=None):
    """Write the files, run the program and return a VantoResult.

    env: variables to set on top of ours (a value of None removes one).
    during: called with the Popen object right after the start (e.g. to send
    a signal); the time limit still applies.
    """
    tmpdir = Path(tmpdir)
    cwd = Path(cwd) if cwd is not None else tmpdir
    script_path = tmpdir / script_name
    argv = [str(script_path)] if args is None else [str(a) for a in args]
    name = " ".join(argv)
    paths = derive_paths(name if name and not name.startswith("-") else str(script_path), cwd)

    if script_text is not None:
        if isinstance(script_text, str):
            script_text = script_text.replace("\r\n", "\n").replace("\n", "\r\n").encode()
        script_path.parent.mkdir(parents=True, exist_ok=True)
        script_path.write_bytes(script_text)
    if settings is not None:
        write_ini(paths["ini"], settings)
    if global_settings is not None:
        write_ini(paths["global"], global_settings)

    def setting(key):
        for values in (settings, global_settings):
            for k, v in (values or {}).items():
                if k.lower() == key.lower() and not isinstance(v, dict) and str(v).strip():
                    return Path(cwd, str(v).strip())
        return None
    paths["log"] = setting("LogFile") or paths["log"]
    paths["err"] = setting("ErrorLogFile") or paths["err"]
    paths["stat"] = setting("StatFile")

    binary = vanto_bin()
    if not os.access(binary, os.X_OK):
        raise RuntimeError(f"vanto binary not found at {binary}: build it "
                           "(ninja -C build vanto) or set VANTO_BIN")
    full_env = dict(os.environ)
    for k, v in (env or {}).items():
        if v is None:
            full_env.pop(k, None)
        else:
            full_env[k] = str(v)

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as errout:
        start = time.monotonic()
        proc = subprocess.Popen([str(binary), *argv], cwd=cwd, env=full_env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=errout,
                                start_new_session=True)
        timed_out = False
        try:
            if during is not None:
                during(proc)
            proc.wait(timeout=max(0.0, timeout - (time.monotonic() - start)))
        except subprocess.TimeoutExpired:
            timed_out = True
        finally:
            if proc.poll() is None:
                _kill_group(proc)
        elapsed = time.monotonic() - start
        out.seek(0)
        errout.seek(0)
        stdout = out.read().decode("utf-8", "replace")
        stderr = errout.read().decode("utf-8", "replace")

    ini = _read(paths["ini"])
    ini_text = ini.decode("utf-8", "replace") if ini is not None else None
    result = VantoResult(
        returncode=proc.returncode, stdout=stdout, stderr=stderr,
        log=_read(paths["log"]), err=_read(paths["err"]),
        stat=_read(paths["stat"]) if paths["stat"] else None,
        ini_text=ini_text, exit_code=ini_value(ini_text, "STATUS", "ExitCode"),
        elapsed=elapsed, tmpdir=tmpdir, argv=argv, paths=paths)
    if timed_out:
        raise VantoTimeout(f"vanto did not end within {timeout} s; its process "
                           f"group was killed\n{result.describe()}", result)
    return result


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
