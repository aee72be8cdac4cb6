"""Test-wide fixtures. Each area keeps its own fixtures in tests/<area>/conftest.py."""
import logging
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
