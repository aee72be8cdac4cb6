"""StateMachine: allowed, forced and no-op moves, the change callback and the lock."""
import gc
import itertools
import logging
import threading
import weakref

import pytest

from lorsa.runtime import phase_keeper
from lorsa.runtime.phase_keeper import StateMachine
from lorsa.schemas.common import RuntimeState as S

WARN = "invalid state transition %s -> %s (forced)"
INFO = "state transition: %s -> %s"
FORCED = {(S.IDLE, S.RECOVERING), (S.RUNNING, S.TEACHING), (S.TEACHING, S.RUNNING), (S.TEACHING, S.RECOVERING),
          (S.RECOVERING, S.TEACHING), (S.ERROR, S.RUNNING), (S.ERROR, S.TEACHING)}


@pytest.fixture
def log(logs):
    return logs("lorsa.state")


@pytest.fixture
def machine():
    calls = []
    return StateMachine(lambda prev, new: calls.append((prev, new))), calls


def test_module_surface():
    assert phase_keeper.logger.name == "lorsa.state"
    assert phase_keeper._ALLOWED == {
        S.IDLE: {S.RUNNING, S.TEACHING, S.ERROR},
        S.RUNNING: {S.IDLE, S.ERROR, S.RECOVERING},
        S.TEACHING: {S.IDLE, S.ERROR},
        S.RECOVERING: {S.RUNNING, S.ERROR, S.IDLE},
        S.ERROR: {S.RECOVERING, S.IDLE},
    }
    assert all(type(row) is set for row in phase_keeper._ALLOWED.values())


def test_new_machine_is_idle_and_same_phase_request_is_silent(machine, log):
    sm, calls = machine
    assert sm.state is S.IDLE
    sm.transition(S.IDLE)
    sm.transition(target=S.IDLE)
    assert sm.state is S.IDLE and calls == [] and log.records == []


@pytest.mark.parametrize("prev,target", [p for p in itertools.permutations(S, 2)])
def test_every_move_is_made_and_only_the_seven_are_warned(machine, log, prev, target):
    sm, calls = machine
    sm._state = prev
    assert sm.transition(target) is None
    assert sm.state is target
    expected = [("INFO", INFO, (prev.value, target.value))]
    if (prev, target) in FORCED:
        expected.insert(0, ("WARNING", WARN, (prev.value, target.value)))
    assert log.lines() == expected
    assert calls == [(prev, target)]


def test_run_cycle_logs_four_changes_and_calls_back_in_order(machine, log):
    sm, calls = machine
    path = [S.RUNNING, S.RECOVERING, S.RUNNING, S.IDLE]
    for s in path:
        sm.transition(s)
    pairs = list(zip([S.IDLE] + path, path))
    assert calls == pairs
    assert log.lines() == [("INFO", INFO, (a.value, b.value)) for a, b in pairs]
    assert all(type(a) is S and type(b) is S for a, b in calls)


def test_error_to_error_is_silent(machine, log):
    sm, calls = machine
    sm.transition(S.ERROR)
    log._caplog.clear()
    sm.transition(S.ERROR)
    assert calls == [(S.IDLE, S.ERROR)] and log.records == []


def test_table_is_read_at_each_call(monkeypatch, machine, log):
    sm, _ = machine
    # A phase without a row counts as an empty set; ERROR is never warned about.
    monkeypatch.setattr(phase_keeper, "_ALLOWED", {S.RUNNING: {S.TEACHING}})
    sm.transition(S.RUNNING)
    sm.transition(S.TEACHING)
    sm.transition(S.ERROR)
    assert [l[0] for l in log.lines()] == ["WARNING", "INFO", "INFO", "INFO"]
    assert sm.state is S.ERROR


def test_failing_callback_is_logged_and_never_reaches_the_caller(log):
    seen = []

    def cb(prev, new):
        seen.append((prev, new))
        raise ValueError("callback broke")

    sm = StateMachine(on_change=cb)
    sm.transition(S.TEACHING)
    sm.transition(S.RUNNING)  # forced
    assert sm.state is S.RUNNING and seen == [(S.IDLE, S.TEACHING), (S.TEACHING, S.RUNNING)]
    assert [(l, m) for l, m, _ in log.lines()] == [
        ("INFO", INFO), ("ERROR", "상태 전이 콜백 오류"),
        ("WARNING", WARN), ("INFO", INFO), ("ERROR", "상태 전이 콜백 오류")]
    failures = [r for r in log.records if r.levelno == logging.ERROR]
    assert all(r.args == () and r.exc_info and r.exc_info[0] is ValueError for r in failures)
    assert "ValueError: callback broke" in log._caplog.text  # with its stack trace


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit])
def test_interrupts_from_the_callback_pass_through(log, exc):
    def cb(prev, new):
        raise exc()

    sm = StateMachine(cb)
    with pytest.raises(exc):
        sm.transition(S.RUNNING)
    assert sm.state is S.RUNNING
    assert [l[0] for l in log.lines()] == ["INFO"]


@pytest.mark.parametrize("bad", ["running", None, 1, S.RUNNING.value])
def test_non_member_target_is_a_type_error(machine, bad):
    sm, calls = machine
    with pytest.raises(TypeError, match="RuntimeState"):
        sm.transition(bad)
    with pytest.raises(TypeError):
        sm._state = bad
    assert sm.state is S.IDLE and calls == []


def test_callback_runs_after_release_on_the_callers_thread():
    threads = []

    def cb(prev, new):
        threads.append(threading.get_ident())
        if new is S.RUNNING:
            sm.transition(S.RECOVERING)  # the lock is free again

    sm = StateMachine(cb)
    sm.transition(S.RUNNING)
    assert sm.state is S.RECOVERING and threads == [threading.get_ident()] * 2


def test_warning_is_logged_under_the_lock_and_state_reads_without_it(log):
    """While the forced-move warning is written, another transition waits, `state` does not."""
    sm = StateMachine()
    sm._state = S.TEACHING
    seen = {}

    class Probe(logging.Handler):
        def emit(self, record):
            if record.levelno != logging.WARNING or seen:
                return
            seen["state"] = sm.state  # would deadlock if `state` took the lock
            other = threading.Thread(target=sm.transition, args=(S.ERROR,))
            other.start()
            other.join(0.3)
            seen["blocked"] = other.is_alive()
            seen["thread"] = other

    probe = Probe()
    phase_keeper.logger.addHandler(probe)
    try:
        sm.transition(S.RUNNING)
    finally:
        phase_keeper.logger.removeHandler(probe)
    seen["thread"].join(2)
    assert seen["state"] is S.TEACHING and seen["blocked"]
    assert sm.state is S.ERROR


def test_racing_requests_each_see_the_others_result():
    """Two concurrent requests from RUNNING: one is reported from RUNNING, the other from its target."""
    for _ in range(50):
        calls = []
        sm = StateMachine(lambda prev, new: calls.append((prev, new)))
        sm._state = S.RUNNING
        gate = threading.Barrier(2)

        def go(target):
            gate.wait()
            sm.transition(target)

        ts = [threading.Thread(target=go, args=(t,)) for t in (S.RECOVERING, S.IDLE)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        (first,) = [c for c in calls if c[0] is S.RUNNING]
        (second,) = [c for c in calls if c is not first]
        assert second[0] is first[1] and sm.state is second[1]


def test_owner_whose_method_is_the_callback_is_collected():
    class Engine:
        def __init__(self):
            self.machine = StateMachine(self.on_change)

        def on_change(self, prev, new):
            pass

    engine = Engine()
    engine.machine.transition(S.RUNNING)
    ref = weakref.ref(engine)
    del engine
    gc.collect()
    assert ref() is None
