"""Test-wide fixtures. Each area keeps its own fixtures in tests/<area>/conftest.py."""
import logging
import time

import pytest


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
