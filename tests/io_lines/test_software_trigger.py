"""SoftwareTrigger: fires from any thread reach the engine's waiting thread."""
import queue
import threading
import time

import pytest

from lorsa.io.trigger.base import TriggerSource
from lorsa.io.trigger.software import SoftwareTrigger
from lorsa.schemas.common import TriggerEvent


@pytest.fixture
def trig():
    t = SoftwareTrigger()
    t.open()
    yield t
    t.stop()


def _wait_in_thread(t):
    box = {}

    def body():
        t0 = time.monotonic()
        box["event"] = t.wait_for_trigger()
        box["took"] = time.monotonic() - t0

    th = threading.Thread(target=body, daemon=True)
    th.start()
    return th, box


def test_is_a_trigger_source_that_reads_no_params():
    t = SoftwareTrigger({"anything": 1})
    assert isinstance(t, TriggerSource) and t.params == {"anything": 1}
    assert SoftwareTrigger().params == {}
    assert t._q.qsize() == 0 and t._q.empty()


@pytest.mark.parametrize("metadata", [None, {}])
def test_fire_without_metadata_gives_a_new_empty_map(trig, metadata):
    if metadata is None:
        trig.fire()
    else:
        trig.fire(metadata)
    ev = trig.wait_for_trigger()
    assert isinstance(ev, TriggerEvent) and ev.meta == {}
    assert ev.meta is not metadata


def test_fire_with_metadata_carries_the_same_map_and_fires_keep_their_order(trig):
    maps = [{"n": i, "who": "button"} for i in range(3)]
    for m in maps:
        trig.fire(m)
    events = [trig.wait_for_trigger() for _ in maps]
    assert [ev.meta["n"] for ev in events] == [0, 1, 2]
    assert all(ev.meta is m for ev, m in zip(events, maps))
    assert trig._q.qsize() == 0


def test_fire_before_open_is_delivered_after_open():
    t = SoftwareTrigger()
    t.fire({"early": True})
    t.open()
    assert t.wait_for_trigger().meta == {"early": True}


def test_fire_during_a_wait_wakes_it_at_once(trig):
    th, box = _wait_in_thread(trig)
    time.sleep(0.05)
    t0 = time.monotonic()
    trig.fire({"x": 1})
    th.join(2.0)
    assert box["event"].meta == {"x": 1}
    # Well inside one 0.2 s slice.
    assert time.monotonic() - t0 < 0.1


def test_a_fire_queued_without_waking_waits_for_wake_or_the_end_of_the_slice(trig):
    # wake(): the waiting thread takes it at once, not before.
    th, box = _wait_in_thread(trig)
    time.sleep(0.05)
    trig.fire({"x": 1}, wake=False)
    time.sleep(0.03)  # the waiter's slice runs 0.2 s from its start
    assert th.is_alive() and "event" not in box
    t0 = time.monotonic()
    trig.wake()
    th.join(2.0)
    assert box["event"].meta == {"x": 1} and time.monotonic() - t0 < 0.1
    # No wake at all: still taken, by the end of the waiter's slice.
    th, box = _wait_in_thread(trig)
    time.sleep(0.05)
    trig.fire({"x": 2}, wake=False)
    th.join(2.0)
    assert box["event"].meta == {"x": 2} and box["took"] < 0.4
    # A wake with nothing queued wakes nobody for good: the waiter goes on waiting.
    th, box = _wait_in_thread(trig)
    time.sleep(0.05)
    trig.wake()
    trig._q.wake()
    time.sleep(0.3)
    assert th.is_alive()
    trig.fire({"x": 3})
    th.join(2.0)
    assert box["event"].meta == {"x": 3} and trig._q.qsize() == 0


def test_stop_ends_a_blocked_wait_within_one_slice(trig):
    th, box = _wait_in_thread(trig)
    time.sleep(0.3)  # into the second slice
    t0 = time.monotonic()
    trig.stop()
    th.join(2.0)
    assert not th.is_alive() and box["event"] is None
    assert time.monotonic() - t0 <= 0.25


def test_pending_fires_stay_queued_across_a_stop_and_a_reopen(trig):
    trig.fire({"n": 1})
    trig.fire({"n": 2})
    trig.stop()
    assert trig.wait_for_trigger() is None
    trig.fire({"n": 3})  # after the stop: queued too, never refused
    assert trig._q.qsize() == 3
    trig.close()
    assert trig._q.qsize() == 3
    trig.open()
    assert [trig.wait_for_trigger().meta["n"] for _ in range(3)] == [1, 2, 3]


def test_many_producers_and_consumers_each_fire_delivered_once(trig):
    producers, per = 8, 200
    got, lock = [], threading.Lock()

    def produce(p):
        for i in range(per):
            trig.fire({"p": p, "i": i})

    def consume():
        while True:
            ev = trig.wait_for_trigger()
            if ev is None:
                return
            with lock:
                got.append((ev.meta["p"], ev.meta["i"]))

    consumers = [threading.Thread(target=consume, daemon=True) for _ in range(3)]
    for c in consumers:
        c.start()
    ps = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    for p in ps:
        p.start()
    for p in ps:
        p.join()
    deadline = time.monotonic() + 5
    while len(got) < producers * per and time.monotonic() < deadline:
        time.sleep(0.01)
    trig.stop()
    for c in consumers:
        c.join(2.0)
    assert sorted(got) == sorted((p, i) for p in range(producers) for i in range(per))
    assert trig._q.qsize() == 0


def test_queue_get_nowait_and_python_subclass_hooks(trig):
    with pytest.raises(queue.Empty):
        trig._q.get_nowait()

    class Tagged(SoftwareTrigger):
        def _next_event(self, meta):
            ev = super()._next_event(meta)
            ev.tag = "py"
            return ev

    t = Tagged()
    t.open()
    t.fire({"a": 1})
    ev = t.wait_for_trigger()
    assert ev.tag == "py" and ev.meta == {"a": 1}


def test_an_error_of_next_event_reaches_the_caller_and_the_element_is_taken():
    class Broken(SoftwareTrigger):
        def _next_event(self, meta):
            raise KeyError("boom")

    t = Broken()
    t.open()
    t.fire({"a": 1})
    with pytest.raises(KeyError):
        t.wait_for_trigger()
    assert t._q.qsize() == 0
