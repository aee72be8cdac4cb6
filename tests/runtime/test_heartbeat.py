"""Heartbeat: the beat thread, its period, the watchdog test and start/stop."""
import gc
import threading
import time
import weakref

import pytest

from lorsa.runtime import heartbeat
from lorsa.runtime.heartbeat import Heartbeat


@pytest.fixture
def log(logs):
    return logs("lorsa.heartbeat")


@pytest.fixture
def beating():
    """Builds heartbeats and stops every one of them after the test."""
    made = []

    def make(*args, **kwargs):
        hb = Heartbeat(*args, **kwargs)
        made.append(hb)
        return hb

    yield make
    for hb in made:
        hb._beat_fn = None
        hb.stop()


def test_new_heartbeat_has_never_beaten():
    hb = Heartbeat()
    assert heartbeat.logger.name == "lorsa.heartbeat"
    assert (hb._interval, hb._beat_fn, hb._thread, hb.last_beat, hb._last_beat) == (2.0, None, None, 0.0, 0.0)
    assert isinstance(hb._stop, threading.Event) and not hb._stop.is_set()
    assert hb.is_alive() is False and hb.is_alive(max_age_s=1000) is False
    t0 = time.monotonic()
    hb.stop()
    assert time.monotonic() - t0 < 0.05 and hb._stop.is_set() and hb._thread is None


@pytest.mark.parametrize("given,interval", [(0.05, 0.2), (0, 0.2), (-1, 0.2), (0.2, 0.2), (float("nan"), 0.2),
                                            (0.3, 0.3), (1, 1.0), ("0.5", 0.5), (True, 1.0)])
def test_interval_is_a_float_of_at_least_a_fifth_of_a_second(given, interval):
    hb = Heartbeat(interval_s=given)
    assert hb._interval == interval and type(hb._interval) is float


@pytest.mark.parametrize("given,error", [(None, TypeError), ("fast", ValueError), ([1], TypeError)])
def test_interval_that_float_refuses_fails_construction(given, error):
    with pytest.raises(error):
        Heartbeat(given)


@pytest.mark.parametrize("given,period", [(0.05, 0.2), (0.3, 0.3)])
def test_beats_come_at_once_then_one_period_apart(beating, given, period):
    beats = []
    hb = beating(given, lambda t: beats.append((t, hb.last_beat, threading.current_thread())))
    t0 = time.time()
    hb.start()
    time.sleep(period * 2.5)
    hb.stop()
    assert len(beats) == 3
    first_time, seen_last, thread = beats[0]
    assert first_time - t0 < 0.1  # no initial wait
    assert all(t == last for t, last, _ in beats)  # the callback gets exactly last_beat
    assert thread.name == "heartbeat" and thread.daemon and thread is hb._thread
    gaps = [b[0] - a[0] for a, b in zip(beats, beats[1:])]
    assert all(period - 0.02 < g < period + 0.1 for g in gaps)
    assert hb.last_beat == beats[-1][0]


@pytest.mark.parametrize("period", [float("inf"), 1e12])
def test_endless_period_beats_once_and_still_stops(beating, log, period):
    hb = beating(period)
    hb.start()
    time.sleep(0.1)
    assert hb._thread.is_alive() and hb.last_beat > 0 and hb.is_alive()
    t0 = time.monotonic()
    hb.stop()
    assert not hb._thread.is_alive() and time.monotonic() - t0 < 0.5


def test_callback_gets_the_time_as_its_only_argument(beating):
    got = threading.Event()
    args = []

    def cb(*a, **kw):
        args.append((a, kw))
        got.set()

    hb = beating(1, cb)
    hb.start()
    assert got.wait(1)
    assert args == [((hb.last_beat,), {})] and isinstance(args[0][0][0], float)


@pytest.mark.parametrize("age,max_age_s,alive", [
    (5.9, None, True), (6.5, None, False), (0.5, 0, False), (0.5, 1, True), (2.0, 1.5, False),
    (-100.0, None, True), (-100.0, 0, True)])
def test_is_alive_looks_at_the_age_of_the_last_beat_only(age, max_age_s, alive):
    hb = Heartbeat()  # 2.0 s: alive while the last beat is at most 6.0 s old
    hb._last_beat = time.time() - age
    assert hb.is_alive(max_age_s) is alive
    assert hb.is_alive(max_age_s=max_age_s) is alive


def test_age_equal_to_the_limit_still_counts(monkeypatch):
    hb = Heartbeat(1)
    hb._last_beat = 1000.0
    monkeypatch.setattr(time, "time", lambda: 1003.0)
    assert hb.is_alive() is True and hb.is_alive(2.0) is False and hb.is_alive(3) is True


def test_failing_callback_is_logged_every_beat_and_beats_go_on(beating, log):
    calls = []

    def cb(t):
        calls.append(t)
        raise RuntimeError("plc unreachable")

    hb = beating(0.2, cb)
    hb.start()
    time.sleep(0.5)
    assert hb.is_alive()
    hb.stop()
    assert len(calls) == 3 and hb.last_beat == calls[-1]
    lines = log.lines()
    assert lines == [("ERROR", "하트비트 콜백 오류", ())] * 3
    assert all(r.exc_info[0] is RuntimeError for r in log.records)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnhandledThreadExceptionWarning")
def test_interrupt_in_callback_ends_the_thread_without_the_error_line(beating, log):
    def cb(t):
        raise SystemExit()

    hb = beating(0.2, cb)
    hb.start()
    hb._thread.join(1)
    assert not hb._thread.is_alive() and hb.last_beat > 0 and log.records == []


def test_start_is_idempotent_while_alive_and_restarts_after_stop(beating):
    hb = beating(0.2)
    hb.start()
    first = hb._thread
    hb.start()
    assert hb._thread is first
    assert [t.name for t in threading.enumerate()].count("heartbeat") >= 1
    hb.stop()
    assert not first.is_alive() and hb._thread is first
    last = hb.last_beat
    assert last > 0 and hb.is_alive()  # the last beat is still recent
    assert hb.is_alive(max_age_s=0) is False
    hb.start()
    time.sleep(0.05)
    assert hb._thread is not first and hb.last_beat > last
    hb.stop()


def test_stop_before_start_then_start_beats(beating):
    hb = beating(0.2)
    hb.stop()
    hb.start()
    time.sleep(0.05)
    assert not hb._stop.is_set() and hb.last_beat > 0


def test_blocking_callback_lets_stop_return_after_two_seconds(beating):
    release = threading.Event()
    beats = []

    def cb(t):
        beats.append(t)
        release.wait(5)

    hb = beating(0.2, cb)
    hb.start()
    time.sleep(0.05)
    old = hb._thread
    t0 = time.monotonic()
    hb.stop()
    assert 1.9 < time.monotonic() - t0 < 2.5 and old.is_alive()
    hb.start()  # the old thread is still in its callback: nothing happens
    assert hb._thread is old
    release.set()
    old.join(1)
    assert not old.is_alive() and len(beats) == 1


def test_owner_whose_method_beats_is_collected_after_stop():
    class Engine:
        def __init__(self):
            self.hb = Heartbeat(0.2, self.beat)

        def beat(self, t):
            pass

    engine = Engine()
    engine.hb.start()
    engine.hb.stop()
    ref = weakref.ref(engine)
    del engine
    gc.collect()
    assert ref() is None


def test_start_and_stop_from_two_threads_never_raise_and_end_stopped(capfd):
    hb = Heartbeat(0.2, lambda t: None)
    errors = []
    end = time.monotonic() + 1.5

    def drive(first, second):
        while time.monotonic() < end:
            try:
                first()
                second()
            except BaseException as exc:  # noqa: BLE001 - every error is a failure here
                errors.append(exc)

    threads = [threading.Thread(target=drive, args=(hb.start, hb.stop)),
               threading.Thread(target=drive, args=(hb.stop, hb.start))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    hb.stop()
    hb.stop()
    assert errors == []
    assert not hb._thread.is_alive() and hb._stop.is_set()
    assert capfd.readouterr().err == ""


def test_stop_from_the_beat_callback_and_of_a_thread_never_started_is_silent():
    stopped = threading.Event()
    hb = Heartbeat(0.2, lambda t: (hb.stop(), stopped.set()))
    hb.start()
    assert stopped.wait(2)
    hb._thread.join(2)
    assert not hb._thread.is_alive()
    hb._thread = threading.Thread(target=lambda: None)  # never started
    hb.stop()
