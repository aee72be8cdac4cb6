"""Test-wide fixtures. Each area keeps its own fixtures in tests/<area>/conftest.py."""
import logging
import signal
import subprocess
import time

import pytest


@pytest.fixture
def isolated_home(tmp_path, monkeypatch):
    """Every per-user and site folder under tmp_path, so nothing touches the real home folder."""
    home = tmp_path / "home"
    for var, sub in (("LORSA_CONFIG_DIR", "config"), ("LORSA_CACHE_DIR", "cache"),
                     ("LORSA_ARTIFACTS_DIR", "artifacts"), ("LORSA_WEIGHTS_DIR", "weights")):
        monkeypatch.setenv(var, str(home / sub))
    monkeypatch.setenv("LORSA_CONFIG", str(home / "config" / "site.yaml"))
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.fixture
def quiet_pymodbus():
    """The Modbus library's own log lines silenced: it logs every frame and every refused connection."""
    lg = logging.getLogger("pymodbus")
    old = lg.level
    lg.setLevel(logging.CRITICAL)
    yield
    lg.setLevel(old)


@pytest.fixture
def lorsa_caplog(caplog):
    """caplog capturing every level of the lorsa loggers."""
    caplog.set_level(logging.DEBUG, logger="lorsa")
    return caplog


@pytest.fixture
def wait_until():
    """wait_until(cond, timeout=3.0, step=0.01): polls cond until it holds or the time is up."""
    def wait(cond, timeout=3.0, step=0.01):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if cond():
                return True
            time.sleep(step)
        return cond()

    return wait


@pytest.fixture(scope="session")
def run_ended():
    """run_ended(argv, mode, env): runs the Python child `argv`, which ends itself in `mode`
    ("end", "thread exit"; for "sigterm" it writes "ready" and is sent SIGTERM); answers
    (mode, returncode, stdout, stderr). A child still running after 60 s is killed."""
    def run(argv, mode, env):
        p = subprocess.Popen(argv, env=env, text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if mode == "sigterm":
            line = p.stdout.readline()
            if line.strip() == "ready":
                time.sleep(0.05)
                p.send_signal(signal.SIGTERM)
        try:
            out, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            err += "\n(killed: still running after 60 s)"
        return mode, p.returncode, out, err

    return run
