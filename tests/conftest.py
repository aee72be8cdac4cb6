"""Test-wide fixtures. Each area keeps its own fixtures in tests/<area>/conftest.py."""
import logging

import pytest


@pytest.fixture
def lorsa_caplog(caplog):
    """caplog capturing every level of the lorsa loggers."""
    caplog.set_level(logging.DEBUG, logger="lorsa")
    return caplog
