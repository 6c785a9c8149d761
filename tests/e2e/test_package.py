"""The Debian package: cpack builds it from the build tree, and what it
unpacks into an empty root runs and carries its manual and examples."""

import shutil
import subprocess

import pytest

from harness import REPO, vanto_bin


def test_debian_package_installs_and_runs(tmp_path):
    build = vanto_bin().parent
    config = build / "CPackConfig.cmake"
    if not config.exists() or not shutil.which("cpack") or not shutil.which("dpkg-deb"):
        pytest.skip("no CPack configuration or Debian tools beside this binary")
    out = tmp_path / "out"
    subprocess.run(["cpack", "-G", "DEB", "--config", str(config), "-B", str(out)],
                   check=True, capture_output=True, timeout=300)
    debs = list(out.glob("vanto_*.deb"))
    assert len(debs) == 1, list(out.iterdir())
    fields = subprocess.run(["dpkg-deb", "-f", str(debs[0]), "Package", "Depends"],
                            check=True, capture_output=True, text=True).stdout
    assert "Package: vanto" in fields
    for needed in ("libssl3", "libcurl4", "libc6", "libstdc++6"):
        assert needed in fields, fields

    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(debs[0]), str(root)], check=True, timeout=60)
    res = subprocess.run([str(root / "usr/bin/vanto"), "--version"], capture_output=True,
                         text=True, timeout=30)
    assert res.returncode == 0 and res.stdout.startswith("VANTO v"), res
    if (REPO / "docs" / "vanto.1").exists():
        assert (root / "usr/share/man/man1/vanto.1").exists()
    if (REPO / "examples").exists():
        shipped = {p.name for p in (root / "usr/share/doc/vanto/examples").iterdir()}
        assert {p.name for p in (REPO / "examples").iterdir()} <= shipped
