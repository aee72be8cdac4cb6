"""The interpreter `make setup` builds the venv with, as the README states it: CPython 3.12 from
pyenv, else python3.12 on the PATH, else the newest python3. Read from `make -n` (nothing runs)
with a home folder and a PATH made for the test."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _fake(path: Path) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n")
    path.chmod(0o755)
    return path


@pytest.mark.parametrize("present, chosen", [
    (["home/.pyenv/versions/3.12.4/bin/python3.12", "home/.pyenv/versions/3.13.0/bin/python3.13", "bin/python3.12"],
     "home/.pyenv/versions/3.12.4/bin/python3.12"),
    (["home/.pyenv/versions/3.13.0/bin/python3.13", "bin/python3.12", "bin/python3.14"], "bin/python3.12"),
    (["bin/python3.9", "bin/python3.13", "bin/python3.11", "bin/python3.13-config", "bin/python3"],
     "bin/python3.13"),
    (["home/.pyenv/versions/3.14.1/bin/python3.14", "bin/python3.11", "bin/python3"],
     "home/.pyenv/versions/3.14.1/bin/python3.14"),
    (["bin/python3"], "bin/python3"),
])
def test_the_venv_interpreter(tmp_path, present, chosen):
    make = shutil.which("make")
    if make is None:
        pytest.skip("make is not installed")
    for rel in present:
        _fake(tmp_path / rel)
    (tmp_path / "home").mkdir(exist_ok=True)
    # Only the tools the Makefile's look-up uses, so that no interpreter of this machine is seen.
    tools = tmp_path / "tools"
    tools.mkdir()
    for tool in ("ls", "grep", "awk", "sort", "tail", "cut"):
        (tools / tool).symlink_to(shutil.which(tool))
    env = dict(os.environ, PATH=f"{tmp_path / 'bin'}:{tools}", HOME=str(tmp_path / "home"))
    env.pop("PYTHON312", None)
    r = subprocess.run([make, "-n", "-C", str(ROOT), "venv", f"VENV={tmp_path / 'venv'}"], env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    line = next(l for l in r.stdout.splitlines() if " -m venv " in l)
    assert f"; {tmp_path / chosen} -m venv " in line
