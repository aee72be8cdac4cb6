"""Fixtures of the run primitives' tests."""
import logging

import pytest


class LogView:
    """The records one lorsa logger emitted, as (level name, format, args) triples."""

    def __init__(self, caplog, name):
        self._caplog = caplog
        self._name = name

    @property
    def records(self):
        return [r for r in self._caplog.records if r.name == self._name]

    def lines(self, level=None):
        return [(r.levelname, r.msg, r.args) for r in self.records if level is None or r.levelname == level]


@pytest.fixture
def logs(caplog):
    """logs("lorsa.state") gives the records of that logger, captured at every level."""
    caplog.set_level(logging.DEBUG, logger="lorsa")
    return lambda name: LogView(caplog, name)
