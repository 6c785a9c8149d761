"""The scripts of examples/ run as they stand against local servers, with
their placeholders (ftp.example.com, www.example.com, /srv/vanto) filled
in and the password in a netrc file; and the demo of the README ends with
Success. The dial-up example needs NetworkManager and is only checked."""

import os
import re
import subprocess

from pyftpdlib.handlers import FTPHandler

from harness import REPO, run_vanto, vanto_bin
from http_server import HttpServer
from servers import PyFtpd

EXAMPLES = REPO / "examples"


def install(name, jobs, ftp=None, web=None, root=None, extra_settings=""):
    """Copies an example script and its settings file into jobs with the
    placeholders filled in."""
    jobs.mkdir(parents=True, exist_ok=True)
    for suffix in (".txt", ".ini"):
        src = EXAMPLES / (name + suffix)
        if not src.exists():
            continue
        text = src.read_text()
        if ftp is not None:
            text = text.replace("ftp.example.com", ftp.address)
            text = re.sub(r"(?m)^USER .*$", "USER " + ftp.user, text)
        if web is not None:
            text = text.replace("http://www.example.com", web.origin)
        text = text.replace("/srv/vanto", str(root))
        if suffix == ".ini":
            # No mail from a test: the failure shows in the test's own report.
            text = re.sub(r"(?m)^OnFailExec=.*\n", "", text) + extra_settings
        (jobs / src.name).write_text(text)
    return jobs / (os.path.basename(name) + ".txt")


def netrc_for(tmp_path, server):
    path = tmp_path / "netrc"
    path.write_text(f"machine {server.host} login {server.user} password {server.password}\n")
    path.chmod(0o600)
    return {"NETRC": path}


def run_example(tmp_path, script, server, timeout=60):
    res = run_vanto(script.parent, None, script_name=script.name, timeout=timeout,
                    env=netrc_for(tmp_path, server) if server else None)
    assert res.returncode == 0 and res.exit_code == "Success", res.describe()
    assert not list(tmp_path.rglob("*.tm2")) and not list(tmp_path.rglob("*vanto-part*"))
    return res


def test_every_example_is_a_clean_script():
    scripts = sorted(EXAMPLES.rglob("*.txt"))
    assert len(scripts) >= 7
    for script in scripts:
        res = subprocess.run([str(vanto_bin()), "--check", str(script)], capture_output=True,
                             text=True, timeout=30)
        assert res.returncode == 0, (script, res.stdout, res.stderr)


def test_nightly_upload_over_ftps(tmp_path, pyftpd_tls, pki):
    srv = pyftpd_tls()
    srv.put("incoming/.keep", b"")
    out = tmp_path / "outgoing"
    out.mkdir()
    days = {f"2026-12-{d:02}.csv": f"day,{d}\n".encode() * 1000 for d in (10, 11, 12)}
    for name, data in days.items():
        (out / name).write_bytes(data)
    (tmp_path / "logs").mkdir()
    script = install("nightly-upload", tmp_path / "jobs", ftp=srv, root=tmp_path,
                     extra_settings=f"FTPSCAFile={pki.ca_cert}\n")
    res = run_example(tmp_path, script, srv)
    for name, data in days.items():
        assert (srv.root / "incoming" / name).read_bytes() == data
    assert b"*** TLS established" in res.log and b"RNTO" not in res.log   # replies only
    assert (tmp_path / "logs" / "nightly-upload.sta").read_text().count(".csv") == 3


class _BusyOutgoing(FTPHandler):
    """order1.xml is still being written (its RETR is refused with 550), and
    order9.xml arrives while the first file is fetched."""

    def ftp_RETR(self, file):
        if os.path.basename(file) == "order1.xml":
            self.respond("550 order1.xml is being written.")
            return None
        late = os.path.join(os.path.dirname(file), "order9.xml")
        if not os.path.exists(late):
            with open(late, "wb") as f:
                f.write(b"<order>9</order>")
        return super().ftp_RETR(file)


def test_fetch_and_clean(tmp_path):
    with PyFtpd(tmp_path / "ftproot", handler_class=_BusyOutgoing) as srv:
        for i in range(3):
            srv.put(f"outgoing/order{i}.xml", b"<order>%d</order>" % i)
        srv.put("outgoing/readme.txt", b"stays")
        script = install("fetch-and-clean", tmp_path / "jobs", ftp=srv, root=tmp_path)
        res = run_example(tmp_path, script, srv)
    assert sorted(p.name for p in (tmp_path / "incoming").iterdir()) == ["order0.xml", "order2.xml"]
    # Each fetched file went right after it came in; the refused one and the
    # late one stay for the next run.
    assert sorted(p.name for p in (srv.root / "outgoing").iterdir()) == [
        "order1.xml", "order9.xml", "readme.txt"]
    assert b"550 order1.xml is being written." in res.log


def test_pickup_fetches_each_file_once(tmp_path, pyftpd):
    pyftpd.put("reports/a.pdf", b"A" * 5000)
    pyftpd.put("reports/b.pdf", b"B" * 7000)
    here = tmp_path / "reports"
    here.mkdir()
    (here / "a.pdf").write_bytes(b"kept")       # already picked up
    script = install("pickup", tmp_path / "jobs", ftp=pyftpd, root=tmp_path)
    run_example(tmp_path, script, pyftpd)
    assert (here / "a.pdf").read_bytes() == b"kept"
    assert (here / "b.pdf").read_bytes() == b"B" * 7000


def test_web_images(tmp_path):
    site = tmp_path / "site" / "gallery"
    site.mkdir(parents=True)
    (site / "index.html").write_text('<img src="one.jpg"><a href="two.png">two</a>'
                                     '<a href="doc.pdf">no</a>')
    (site / "one.jpg").write_bytes(b"\xff\xd8jpeg")
    (site / "two.png").write_bytes(b"\x89PNG")
    (site / "doc.pdf").write_bytes(b"%PDF")
    with HttpServer(tmp_path / "site") as web:
        script = install("web-images", tmp_path / "jobs", web=web, root=tmp_path)
        run_example(tmp_path, script, None)
    got = sorted(p.name for p in (tmp_path / "images").iterdir())
    assert got == ["index.html", "one.jpg", "two.png"]


def test_windows_form_with_a_drive_mapping(tmp_path, pyftpd):
    pyftpd.put("pub/prices.txt", b"apple 1\r\npear 2\r\n")
    pyftpd.put("incoming/.keep", b"")
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "orders.dat").write_bytes(bytes(range(256)) * 40)
    jobs = tmp_path / "jobs"
    install("windows/transfer", jobs, ftp=pyftpd, root=tmp_path)
    install("windows/vanto", jobs, root=tmp_path)
    run_example(tmp_path, jobs / "transfer.txt", pyftpd)
    assert (tmp_path / "in" / "prices.txt").read_bytes() == b"apple 1\r\npear 2\r\n"
    assert (pyftpd.root / "incoming" / "orders.dat").read_bytes() == bytes(range(256)) * 40


def test_readme_demo_ends_with_success():
    res = subprocess.run(["bash", str(REPO / "tools" / "demo.sh")], capture_output=True,
                         text=True, timeout=120, env={**os.environ, "VANTO_BIN": str(vanto_bin())})
    assert res.returncode == 0, res.stdout[-3000:] + res.stderr[-3000:]
    lines = res.stdout.strip().splitlines()
    assert lines[-1] == "Success"
    assert "--- statistics" in res.stdout and "221 " in res.stdout
    assert "images: chart.png logo.png" in res.stdout
