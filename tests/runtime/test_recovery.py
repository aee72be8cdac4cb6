"""retry_with_backoff: attempts, doubling waits with their cap, stop event and log lines."""
import threading
import time

import pytest

from lorsa.runtime import recovery
from lorsa.runtime.recovery import retry_with_backoff

FAILED = "%s failed (attempt %d/%d): %s"
RECOVERED = "%s recovered (after %d attempts)"
EXHAUSTED = "%s could not be recovered: retries exhausted"


@pytest.fixture
def log(logs):
    return logs("lorsa.recovery")


@pytest.fixture
def sleeps(monkeypatch):
    """The waits taken without a stop event (time.sleep is looked up at each wait)."""
    taken = []
    monkeypatch.setattr(time, "sleep", taken.append)
    return taken


def flaky(failures, result=None):
    """An action that raises OSError `failures` times, then returns `result`."""
    calls = []

    def action():
        calls.append(1)
        if len(calls) <= failures:
            raise OSError(f"link down #{len(calls)}")
        return result

    action.calls = calls
    return action


@pytest.mark.parametrize("failures,kwargs,ok,waits", [
    (0, {}, True, []),
    (2, {}, True, [1.0, 2.0]),
    (99, {}, False, [1.0, 2.0, 4.0, 8.0]),
    (99, {"max_retries": 1}, False, []),
    (99, {"max_retries": 8}, False, [1, 2, 4, 8, 16, 30, 30]),
    (99, {"backoff_s": 0}, False, [0, 0, 0, 0]),
    (99, {"backoff_s": 45}, False, [30, 30, 30, 30]),
    (3, {"backoff_s": 0.5, "max_retries": 4}, True, [0.5, 1.0, 2.0]),
])
def test_attempts_waits_and_result(sleeps, log, failures, kwargs, ok, waits):
    action = flaky(failures)
    assert retry_with_backoff(action, **kwargs) is ok
    total = kwargs.get("max_retries", 5)
    attempts = min(failures + 1, total)
    assert len(action.calls) == attempts and sleeps == waits
    failed = min(failures, total)
    expected = [("WARNING", FAILED, ("operation", n, total, f"link down #{n}")) for n in range(1, failed + 1)]
    if ok and attempts > 1:
        expected.append(("INFO", RECOVERED, ("operation", attempts)))
    if not ok:
        expected.append(("ERROR", EXHAUSTED, ("operation",)))
    assert log.lines() == expected
    assert all(r.exc_info is None for r in log.records)  # the error text only, no stack trace


@pytest.mark.parametrize("result", [False, None, 0, "x"])
def test_any_return_is_success(sleeps, log, result):
    assert retry_with_backoff(flaky(0, result), label="cam") is True and log.records == []


@pytest.mark.parametrize("max_retries", [0, -3])
def test_no_attempts_at_all(log, max_retries):
    action = flaky(0)
    assert retry_with_backoff(action, max_retries) is False
    assert action.calls == [] and log.records == []


def test_huge_attempt_count_is_accepted(sleeps, log):
    assert retry_with_backoff(flaky(1), 10**30) is True
    assert log.lines()[0][2][2] == 10**30


def test_label_and_positional_arguments(sleeps, log):
    ev = threading.Event()
    assert retry_with_backoff(flaky(1), 3, 0.25, ev, "camera reconnect") is True
    assert [a[0] for _, _, a in log.lines()] == ["camera reconnect"] * 2


def test_stop_event_already_set_means_no_attempt(log):
    ev = threading.Event()
    ev.set()
    action = flaky(0)
    assert retry_with_backoff(action, stop_event=ev) is False and action.calls == [] and log.records == []


def test_stop_during_a_wait_ends_it_at_once(log):
    ev = threading.Event()
    action = flaky(99)
    threading.Timer(0.2, ev.set).start()
    t0 = time.monotonic()
    assert retry_with_backoff(action, backoff_s=5.0, stop_event=ev, label="plc") is False
    assert time.monotonic() - t0 < 1.0
    assert len(action.calls) == 1
    assert [lvl for lvl, _, _ in log.lines()] == ["WARNING"]  # nothing for the stop


def test_stop_set_by_the_third_attempt_ends_the_third_wait(log):
    ev = threading.Event()
    waits = []

    class Recorded(threading.Event):
        def wait(self, timeout=None):
            waits.append(timeout)
            return ev.wait(timeout)

        def is_set(self):
            return ev.is_set()

    def action():
        if len(waits) == 2:
            ev.set()
        raise ConnectionError("refused")

    assert retry_with_backoff(action, backoff_s=0.01, stop_event=Recorded()) is False
    assert waits == [0.01, 0.02, 0.04]
    assert [lvl for lvl, _, _ in log.lines()] == ["WARNING"] * 3


def test_real_waits_double(log):
    t0 = time.monotonic()
    assert retry_with_backoff(flaky(2), backoff_s=0.05) is True
    assert 0.14 < time.monotonic() - t0 < 0.5


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_pass_through_without_a_log_line(sleeps, log, exc):
    def action():
        raise exc()

    with pytest.raises(exc):
        retry_with_backoff(action)
    assert log.records == [] and sleeps == []


@pytest.mark.parametrize("backoff", [-1.0, float("nan")])
def test_negative_or_nan_backoff_does_not_wait(log, backoff):
    t0 = time.monotonic()
    assert retry_with_backoff(flaky(2), backoff_s=backoff) is True
    assert time.monotonic() - t0 < 0.1


@pytest.mark.parametrize("kwargs", [{"max_retries": 2.5}, {"max_retries": "5"}, {"backoff_s": "1"}])
def test_bad_argument_types_are_type_errors(kwargs):
    action = flaky(0)
    with pytest.raises(TypeError):
        retry_with_backoff(action, **kwargs)
    assert action.calls == []


def test_module_surface():
    assert recovery.logger.name == "lorsa.recovery"
