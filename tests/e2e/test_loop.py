"""The run's event loop as a user meets it: a template script never reaches
the server, a run started with '&' from an interactive shell runs to its end
without touching the terminal, and the rest of a reply that arrives while a
local command runs is still read by the next FTP command."""

import fcntl
import os
import re
import select
import socket
import subprocess
import termios
import time

import pytest

from harness import vanto_bin

LOGIN = [("send", b"220 ready\r\n"),
         ("expect", b"USER anon\r\n"), ("send", b"331 pw please\r\n"),
         ("expect", b"PASS x\r\n")]
QUIT = [("expect", b"QUIT\r\n"), ("send", b"221 bye\r\n")]


def left_over(tmp_path):
    """Run markers and temporary scripts left beside the script."""
    return sorted(p.name for p in tmp_path.iterdir() if p.suffix in (".lock", ".tm2"))


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_template_script_never_connects(tmp_path, vanto, host):
    # A listening socket that nobody may reach: a template run is aborted
    # from the start, by address as well as after a name lookup.
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        res = vanto(f"CONN {host}:{port}\nUSER anon\nPASS x\nQUIT\n",
                    settings={"Template": 1}, timeout=30)
        listener.setblocking(False)
        with pytest.raises(BlockingIOError):
            listener.accept()
    assert (res.returncode, res.exit_code) == (1, "Failure"), res.describe()


@pytest.mark.parametrize("blocking", [0, 1])
def test_host_name_is_looked_up_and_connected(vanto, fake_ftp, blocking):
    # The helper thread's answer comes back to the loop once, as CONNECTEDMSG.
    srv = fake_ftp(LOGIN + [("send", b"230 in\r\n")] + QUIT)
    port = srv.address.split(":")[1]
    res = vanto(f"CONN localhost:{port}\nUSER anon\nPASS x\nQUIT\n",
                settings={"TimeOut": 10, "DebugEx": 1, "Blocking": blocking}, timeout=30)
    srv.check()
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    assert res.log.count(b"case CONNECTEDMSG: in Dialog1()\r\n") == 1 - blocking, res.describe()


def long_login_reply():
    """A 230 reply of about 600 bytes whose last line starts shortly before
    byte 512: the first receive holds the code, the line's tail comes later."""
    lines = b"".join(b"230-" + b"m" * 60 + b"\r\n" for _ in range(7))   # 462 bytes
    lines += b"230-" + b"n" * 37 + b"\r\n"                               # 505 bytes
    assert len(lines) == 505
    return lines + b"230 " + b"t" * 80 + b"\r\n"


@pytest.mark.parametrize("local", ["EXEC /bin/true", "WFOR 0:1", "GOTO nowhere"])
def test_reply_tail_read_after_a_local_command(tmp_path, vanto, fake_ftp, local):
    srv = fake_ftp(LOGIN + [("send", long_login_reply()),
                            ("expect", b"CWD /pub\r\n"), ("send", b"250 ok\r\n")] + QUIT)
    res = vanto(f"CONN {srv.address}\nUSER anon\nPASS x\n{local}\nCHWD /pub\nQUIT\n",
                settings={"TimeOut": 10}, timeout=30)
    srv.check()
    assert (res.returncode, res.exit_code) == (0, "Success"), res.describe()
    assert not res.err and res.elapsed < 8, res.describe()
    assert long_login_reply() in res.log, res.describe()   # the tail was read too
    assert left_over(tmp_path) == []


def test_background_run_from_an_interactive_shell(tmp_path, pyftpd):
    """`vanto job.txt &` while the shell keeps the terminal: no stop on the
    terminal (even with tostop set), no change of its modes, a full run."""
    pyftpd.put("f.txt", b"x" * 200000)
    got = tmp_path / "got.txt"
    (tmp_path / "job.txt").write_bytes(
        (f"CONN {pyftpd.address}\r\nUSER {pyftpd.user}\r\nPASS {pyftpd.password}\r\n"
         f"RETR f.txt {got}\r\nQUIT\r\n").encode())
    (tmp_path / "job.ini").write_text("[Settings]\nTimeOut=20\n")

    master, slave = os.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm",
           "HOME": str(tmp_path), "HISTFILE": "/dev/null", "PS1": "$ "}
    shell = subprocess.Popen(["bash", "--norc", "--noprofile", "-i"], cwd=tmp_path, env=env,
                             stdin=slave, stdout=slave, stderr=slave,
                             preexec_fn=own_terminal, close_fds=True)
    os.close(slave)
    out = b""
    try:
        os.write(master, (f"stty tostop; S1=$(stty -g); {vanto_bin()} job.txt & wait $!; "
                          "echo \"END-$? $([ \"$S1\" = \"$(stty -g)\" ] && echo kept || echo changed)\"\n"
                          ).encode())
        end = time.monotonic() + 40
        while time.monotonic() < end and not re.search(rb"END-\d+ \w+", out):
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                try:
                    out += os.read(master, 65536)
                except OSError:
                    break
        os.write(master, b"exit\n")
        shell.wait(timeout=10)
    finally:
        if shell.poll() is None:
            shell.kill()
            shell.wait()
        os.close(master)
    text = out.decode("utf-8", "replace")
    assert "END-0 kept" in text, text
    ini = (tmp_path / "job.ini").read_text()
    assert re.search(r"ExitCode\s*=\s*Success", ini), ini + text
    assert got.read_bytes() == b"x" * 200000
    assert left_over(tmp_path) == []
