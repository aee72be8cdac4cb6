"""CoilWatchTrigger polling a coil of a real Modbus server on 127.0.0.1."""
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from lorsa.io.sink.modbus_sim import ModbusServerSim
from lorsa.io.trigger.base import TriggerError
from lorsa.io.trigger.coil_watch import CoilWatchTrigger
from lorsa.schemas.common import TriggerEvent


@pytest.fixture
def pool():
    with ThreadPoolExecutor(1) as ex:
        yield ex


def make(port, **params):
    t = CoilWatchTrigger({"host": "127.0.0.1", "port": port, "timeout_s": 0.5, "poll_ms": 5, **params})
    t.open()
    return t


def settle(trigger, wait_until):
    # the trigger has read the coil at least once since open()
    assert wait_until(lambda: trigger._prev is not None)


def no_event(pool, trigger, wait_until, action=None, window=0.25):
    fut = pool.submit(trigger.wait_for_trigger)
    settle(trigger, wait_until)
    if action:
        action()
    time.sleep(window)
    trigger.stop()
    return fut.result(2) is None


@pytest.mark.parametrize("edge,start,to", [
    ("rising", False, True), ("falling", True, False), ("Rising", False, True), ("FALLING", True, False),
])
def test_configured_edge_fires_once(plc, pool, wait_until, edge, start, to):
    plc.set_coil(12, start)
    t = make(plc.port, coil="12", edge=edge)
    fut = pool.submit(t.wait_for_trigger)
    settle(t, wait_until)
    plc.set_coil(12, to)
    ev = fut.result(2)
    assert isinstance(ev, TriggerEvent) and ev.meta == {"coil": 12, "edge": edge.lower()}
    # the level stays: no second event; the opposite edge does not fire either
    assert no_event(pool, t, wait_until, lambda: (time.sleep(0.05), plc.set_coil(12, start)))
    t.close()


@pytest.mark.parametrize("edge", [" rising", "up", "", "falling"])
def test_other_edge_words_never_fire_on_a_rise(plc, pool, wait_until, edge):
    t = make(plc.port, edge=edge)
    assert no_event(pool, t, wait_until, lambda: plc.set_coil(0, True))
    t.close()


def test_coil_already_on_at_open_needs_off_then_on(plc, pool, wait_until):
    plc.set_coil(0, True)
    t = make(plc.port)
    assert no_event(pool, t, wait_until)
    t.open()                                    # reopen: clears the stop, forgets the last state
    fut = pool.submit(t.wait_for_trigger)
    settle(t, wait_until)
    plc.set_coil(0, False)
    time.sleep(0.05)
    plc.set_coil(0, True)
    assert fut.result(2).meta == {"coil": 0, "edge": "rising"}
    t.close()


@pytest.mark.parametrize("params,coil", [({"coil": 7, "bit": 3}, 7), ({"bit": 3}, 3), ({}, 0),
                                         ({"coil": "12"}, 12), ({"coil": 4.9}, 4)])
def test_coil_address(params, coil):
    assert CoilWatchTrigger(params).coil == coil


@pytest.mark.parametrize("poll_ms,poll_s", [(0, 0.001), (-5, 0.001), (0.5, 0.001), (20, 0.02), ("500", 0.5)])
def test_poll_period(poll_ms, poll_s):
    assert CoilWatchTrigger({"poll_ms": poll_ms}).poll_s == pytest.approx(poll_s)


@pytest.mark.parametrize("key,value,prop,exc", [
    ("poll_ms", "fast", "poll_s", ValueError), ("port", "x", "port", ValueError),
    ("unit_id", None, "unit_id", TypeError), ("coil", "c7", "coil", ValueError),
])
def test_unconvertible_params_name_the_class_first(key, value, prop, exc):
    with pytest.raises(exc, match=rf"^CoilWatchTrigger: params\['{key}'\]"):
        getattr(CoilWatchTrigger({key: value}), prop)


def test_stop_before_and_during_the_wait(plc, pool, wait_until):
    t = CoilWatchTrigger({"port": plc.port})
    t.stop()
    assert t.wait_for_trigger() is None and t._client is None   # no read, no reconnect
    t = make(plc.port, poll_ms=10_000)
    fut = pool.submit(t.wait_for_trigger)
    settle(t, wait_until)
    t0 = time.monotonic()
    t.stop()
    assert fut.result(2) is None and time.monotonic() - t0 < 1.0   # not the 10 s poll period
    t.close()
    t.close()                                   # twice is harmless


def test_unreachable_at_open_then_server_appears(port, pool, wait_until, lorsa_caplog):
    t = make(port, poll_ms=20)
    assert [(r.levelname, r.msg, r.args) for r in lorsa_caplog.records if r.name == "lorsa.trigger.coil_watch"
            and r.levelname != "DEBUG"] == [
        ("WARNING", "CoilWatchTrigger: cannot connect to %s:%d - will retry while polling", ("127.0.0.1", port))]
    fut = pool.submit(t.wait_for_trigger)
    time.sleep(0.3)                             # a few failed reads, 0.2 s apart
    sim = ModbusServerSim(host="127.0.0.1", port=port, unit_id=1)
    sim.start()
    try:
        settle(t, wait_until)
        sim.set_coil(0, True)
        assert fut.result(2).meta == {"coil": 0, "edge": "rising"}
        # nothing above debug while the link was down
        assert [r.levelname for r in lorsa_caplog.records if r.name == "lorsa.trigger.coil_watch"].count(
            "WARNING") == 1
    finally:
        t.close()
        sim.stop()


def test_server_restart_mid_run_fires_on_the_edge_after_it(plc, port, pool, wait_until):
    t = make(port, poll_ms=5)
    fut = pool.submit(t.wait_for_trigger)
    settle(t, wait_until)                       # coil read off
    plc.stop()
    time.sleep(0.25)                            # the link is down for a poll or two
    back = ModbusServerSim(host="127.0.0.1", port=port, unit_id=1)
    back.start()
    try:
        back.set_coil(0, True)                  # switched on while the trigger was reconnecting
        ev = fut.result(2)
        assert ev.meta == {"coil": 0, "edge": "rising"}
        # during a link loss the wait after a failed read (here 2 s) ends at once on stop
        back.stop()
        t.params["poll_ms"] = 2000
        fut = pool.submit(t.wait_for_trigger)
        time.sleep(0.3)
        t0 = time.monotonic()
        t.stop()
        assert fut.result(3) is None and time.monotonic() - t0 < 1.0
    finally:
        t.close()
        back.stop()


def test_error_replies_are_failed_reads_until_the_unit_is_fixed(port, pool, wait_until):
    sim = ModbusServerSim(host="127.0.0.1", port=port, unit_id=5)
    sim.start()
    try:
        t = make(port, unit_id=1, poll_ms=5)
        first = t._client
        fut = pool.submit(t.wait_for_trigger)
        assert wait_until(lambda: t._client is not first)    # error reply -> client replaced
        assert t._prev is None                               # no state read
        t.params["unit_id"] = 5                              # seen from the next cycle
        settle(t, wait_until)
        sim.set_coil(0, True)
        assert fut.result(2).meta == {"coil": 0, "edge": "rising"}
        t.close()
    finally:
        sim.stop()


def test_without_the_library_open_is_a_trigger_error(no_pymodbus):
    t = CoilWatchTrigger()
    with pytest.raises(TriggerError, match="^pymodbus is not installed, so CoilWatchTrigger cannot be used$") as ei:
        t.open()
    assert isinstance(ei.value.__cause__, ImportError)
    assert not t._stop.is_set()                 # the base was opened first


def test_swallowed_link_failures_are_debug_lines(plc, pool, wait_until, lorsa_caplog):
    t = make(plc.port, coil="c7")               # every read fails on the address
    fut = pool.submit(t.wait_for_trigger)
    time.sleep(0.1)
    t.stop()
    assert fut.result(2) is None and t._prev is None
    lines = [(r.levelname, r.msg) for r in lorsa_caplog.records if r.name == "lorsa.trigger.coil_watch"]
    assert ("DEBUG", "코일 읽기 실패: %s") in lines
    assert [m for lvl, m in lines if lvl != "DEBUG"] == []   # nothing above debug while polling


def test_failed_reads_wait_the_retry_slice_not_the_poll_period(port, pool):
    class Counting(CoilWatchTrigger):
        def _reconnect(self):
            self.calls = getattr(self, "calls", 0) + 1
            return super()._reconnect()

    t = Counting({"port": port, "poll_ms": 20})  # nothing listens: every read fails
    t.open()
    fut = pool.submit(t.wait_for_trigger)
    time.sleep(0.5)
    t.stop()
    assert fut.result(2) is None
    assert 2 <= t.calls <= 4                    # one per 0.2 s, not one per 20 ms


def test_edges_follow_the_truth_of_what_a_subclass_read_answers():
    class Scripted(CoilWatchTrigger):
        def __init__(self, states):
            super().__init__({"poll_ms": 1})
            self.states = iter(states)

        def _read_bit(self):
            return next(self.states)

    t = Scripted([0, 0, 1])
    ev = t.wait_for_trigger()
    assert ev.meta == {"coil": 0, "edge": "rising"} and t._prev is True
    t = Scripted([[1], "", 1, 0])
    t.params["edge"] = "falling"
    assert t.wait_for_trigger().meta == {"coil": 0, "edge": "falling"} and t._prev is False


@pytest.mark.parametrize("poll_ms", [float("inf"), "1e300"])
@pytest.mark.parametrize("read", [False, None])  # a steady coil, and a lost link
def test_endless_poll_period_waits_until_stopped(pool, poll_ms, read):
    class Steady(CoilWatchTrigger):
        def _read_bit(self):
            self.reads = getattr(self, "reads", 0) + 1
            return read

        def _reconnect(self):
            return False

    t = Steady({"poll_ms": poll_ms})
    assert t.poll_s == float("inf") or t.poll_s > 1e200
    fut = pool.submit(t.wait_for_trigger)
    time.sleep(0.2)
    assert not fut.done()                       # waiting, not killed by the endless period
    t0 = time.monotonic()
    t.stop()
    assert fut.result(2) is None and time.monotonic() - t0 < 1.0
    assert t.reads == 1
