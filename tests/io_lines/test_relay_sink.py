"""RelaySinkSink: both pins written on every result, OK pin first, one debug line each."""
import logging
import types

import pytest

from lorsa.io.sink import relay_sink
from lorsa.io.sink.base import ResultSink
from lorsa.io.sink.relay_sink import RelaySinkSink
from lorsa.schemas.common import Verdict


def pin_lines(caplog):
    recs = [r for r in caplog.records if r.name == "lorsa.sink.dio"]
    for r in recs:
        # format and arguments travel apart; the line is built by logging only
        assert r.msg == "DIO pin %d -> %s" and r.levelno == logging.DEBUG
    return [r.getMessage() for r in recs]


def test_module_logger_and_base():
    assert relay_sink.logger.name == "lorsa.sink.dio"
    assert isinstance(RelaySinkSink(), ResultSink) and RelaySinkSink().params == {}


@pytest.mark.parametrize(
    "params, verdict, lines",
    [
        (None, Verdict.OK, ["DIO pin 0 -> HIGH", "DIO pin 1 -> LOW"]),
        (None, Verdict.NG, ["DIO pin 0 -> LOW", "DIO pin 1 -> HIGH"]),
        (None, Verdict.ERROR, ["DIO pin 0 -> LOW", "DIO pin 1 -> HIGH"]),
        ({"ok_pin": "3", "ng_pin": "7"}, Verdict.OK, ["DIO pin 3 -> HIGH", "DIO pin 7 -> LOW"]),
        ({"ok_pin": 2.9, "ng_pin": -2.9}, Verdict.NG, ["DIO pin 2 -> LOW", "DIO pin -2 -> HIGH"]),
        ({"ok_pin": 5, "ng_pin": 5}, Verdict.OK, ["DIO pin 5 -> HIGH", "DIO pin 5 -> LOW"]),
        ({"ok_pin": 5, "ng_pin": 5}, Verdict.NG, ["DIO pin 5 -> LOW", "DIO pin 5 -> HIGH"]),
        ({"ok_pin": -1, "pulse_ms": 50}, Verdict.OK, ["DIO pin -1 -> HIGH", "DIO pin 1 -> LOW"]),
        ({"ok_pin": 10**20, "ng_pin": True}, Verdict.OK, [f"DIO pin {10**20} -> HIGH", "DIO pin 1 -> LOW"]),
    ],
)
def test_pin_writes(lorsa_caplog, make_result, params, verdict, lines):
    assert RelaySinkSink(params).send(make_result(verdict), {"product_id": "p"}) is None
    assert pin_lines(lorsa_caplog) == lines


def test_a_verdict_that_is_not_the_ok_member_counts_as_ng(lorsa_caplog):
    RelaySinkSink().send(types.SimpleNamespace(verdict="OK"), {})
    assert pin_lines(lorsa_caplog) == ["DIO pin 0 -> LOW", "DIO pin 1 -> HIGH"]


@pytest.mark.parametrize(
    "params, error",
    [
        ({"ng_pin": "x"}, ValueError),
        ({"ng_pin": "2.5"}, ValueError),
        ({"ng_pin": None}, TypeError),
        ({"ng_pin": [1]}, TypeError),
        ({"ok_pin": {"a": 1}}, TypeError),
    ],
)
def test_a_pin_that_does_not_convert_raises_before_any_write(lorsa_caplog, make_result, params, error):
    (key,) = params
    with pytest.raises(error, match=rf"^RelaySinkSink: params\['{key}'\] must be an integer pin number, got ") as ei:
        RelaySinkSink(params).send(make_result(Verdict.OK), {})
    assert isinstance(ei.value.__cause__, error)
    assert pin_lines(lorsa_caplog) == []


def test_params_are_read_at_every_send_and_repeats_write_again(lorsa_caplog, make_result):
    sink = RelaySinkSink({"ok_pin": 0, "ng_pin": 1})
    sink.open()
    sink.send(make_result(Verdict.OK), {})
    sink.send(make_result(Verdict.OK), {})
    sink.params["ok_pin"], sink.params["ng_pin"] = 4, 6
    sink.send(make_result(Verdict.NG), {})
    sink.close()
    sink.send(make_result(Verdict.NG), {})  # after close too
    assert pin_lines(lorsa_caplog) == [
        "DIO pin 0 -> HIGH", "DIO pin 1 -> LOW",
        "DIO pin 0 -> HIGH", "DIO pin 1 -> LOW",
        "DIO pin 4 -> LOW", "DIO pin 6 -> HIGH",
        "DIO pin 4 -> LOW", "DIO pin 6 -> HIGH",
    ]


def test_open_close_write_nothing_and_debug_off_leaves_no_trace(caplog, make_result):
    caplog.set_level(logging.INFO, logger="lorsa")
    sink = RelaySinkSink()
    sink.open()
    sink.close()
    sink.send(make_result(Verdict.NG), {})
    assert caplog.records == []


def test_set_pin_is_the_one_output_point(make_result):
    class Board(RelaySinkSink):
        def __init__(self, params=None):
            super().__init__(params)
            self.writes = []

        def _set_pin(self, pin, state):
            self.writes.append((pin, state))

    board = Board({"ok_pin": "2", "ng_pin": 3})
    board.send(make_result(Verdict.OK), {})
    board.send(make_result(Verdict.ERROR), {})
    assert board.writes == [(2, True), (3, False), (2, False), (3, True)]
    assert all(type(p) is int and type(s) is bool for p, s in board.writes)


@pytest.mark.parametrize("state, level", [(1, "HIGH"), ("", "LOW"), ([0], "HIGH"), (None, "LOW")])
def test_set_pin_tests_state_for_truth(lorsa_caplog, state, level):
    RelaySinkSink()._set_pin(9, state)
    assert pin_lines(lorsa_caplog) == [f"DIO pin 9 -> {level}"]
