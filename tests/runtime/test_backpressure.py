"""BackpressureQueue: capacity, drop policies, blocking puts, bounded gets and close."""
import gc
import logging
import signal
import threading
import time
import weakref

import pytest

from lorsa.runtime import backpressure
from lorsa.runtime.backpressure import BackpressureQueue

OLDEST = "backpressure: dropping the oldest frame, %d total"
NEWEST = "backpressure: dropping the new frame (queue full), %d total"
BLOCKING = ["block", "", "Block", "drop-oldest", None, 42]


class Item:
    """A queued value that can be watched for release."""

    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


@pytest.fixture
def log(logs):
    return logs("lorsa.backpressure")


def later(delay, fn, *args):
    t = threading.Timer(delay, fn, args)
    t.start()
    return t


def test_module_surface():
    q = BackpressureQueue()
    assert backpressure.logger.name == "lorsa.backpressure"
    assert (q._max, q._policy, q.dropped, q._closed, q._dq) == (4, "drop_oldest", 0, False, ())
    q = BackpressureQueue(policy="drop_newest", max_queue=3)
    assert (q._max, q._policy) == (3, "drop_newest")


@pytest.mark.parametrize("given,capacity", [(0, 1), (-3, 1), (2.9, 2), (-0.5, 1), (True, 1), ("3", 3),
                                            (10**30, 2**63 - 1)])
def test_capacity_is_int_of_the_value_and_at_least_one(given, capacity):
    assert BackpressureQueue(given)._max == capacity


@pytest.mark.parametrize("given,error", [("x", ValueError), ("2.5", ValueError), (None, TypeError),
                                         ([4], TypeError), (float("nan"), ValueError)])
def test_capacity_that_int_refuses_fails_construction(given, error):
    with pytest.raises(error):
        BackpressureQueue(given)


def test_drop_oldest_keeps_the_newest(log):
    q = BackpressureQueue(2, "drop_oldest")
    assert [q.put(x) for x in "abc"] == [True, True, True]
    assert q.dropped == 1 and q._dq == ("b", "c")
    assert log.lines() == [("WARNING", OLDEST, (1,))]
    assert q.get() == "b" and q.get() == "c"
    t0 = time.monotonic()
    assert q.get() is None
    assert 0.4 < time.monotonic() - t0 < 1.0


def test_drop_newest_refuses_the_new_item(log):
    q = BackpressureQueue(2, "drop_newest")
    assert [q.put(x) for x in "abc"] == [True, True, False]
    assert q.dropped == 1 and log.lines() == [("WARNING", NEWEST, (1,))]
    assert (q.get(0), q.get(0), q.get(0)) == ("a", "b", None)


def test_drop_count_is_a_running_total_warned_once_per_burst(log):
    q = BackpressureQueue(1, "drop_newest")
    q.put(0)
    for i in range(3):
        assert q.put(i) is False
    q._policy = "drop_oldest"
    for i in range(2):
        assert q.put(i) is True
    assert q.dropped == 5 and len(q._dq) == 1
    assert log.lines() == [("WARNING", NEWEST, (1,))]  # one burst, one line
    assert q.get(0) == 1  # the consumer caught up: the burst is over
    q.put("a")
    assert q.put("b") is True and q.put("c") is True
    assert q.dropped == 7
    assert log.lines()[1:] == [("WARNING", OLDEST, (6,))]


@pytest.mark.parametrize("policy", BLOCKING)
def test_other_policies_block_until_a_get_makes_room(log, policy):
    q = BackpressureQueue(2, policy)
    q.put("a")
    q.put("b")
    done = []
    producer = threading.Thread(target=lambda: done.append(q.put("c")))
    producer.start()
    producer.join(0.2)
    assert producer.is_alive() and q._dq == ("a", "b")
    assert q.get(0) == "a"  # wakes the one waiter
    producer.join(0.5)
    assert done == [True] and q._dq == ("b", "c")
    assert q.dropped == 0 and log.records == []


def test_close_releases_a_blocked_put_and_later_puts_do_not_wait():
    q = BackpressureQueue(1, "block")
    q.put("a")
    later(0.1, q.close)
    t0 = time.monotonic()
    assert q.put("b") is True
    assert time.monotonic() - t0 < 0.5
    assert q.put("c") is True and q._dq == ("a", "b", "c") and q._closed
    assert [q.get(0) for _ in range(4)] == ["a", "b", "c", None]
    q.close()  # harmless again


@pytest.mark.parametrize("policy,results", [("drop_oldest", [True, True]), ("drop_newest", [True, False])])
def test_close_does_not_change_the_drop_policies(policy, results):
    q = BackpressureQueue(1, policy)
    q.close()
    assert [q.put(x) for x in "ab"] == results and len(q._dq) == 1 and q.dropped == 1


@pytest.mark.parametrize("timeout", [0, -1, 0.0, float("nan")])
def test_get_without_positive_timeout_never_waits(timeout):
    q = BackpressureQueue()
    t0 = time.monotonic()
    assert q.get(timeout) is None
    q.put("x")
    assert q.get(timeout=timeout) == "x"
    assert time.monotonic() - t0 < 0.05


def test_waiting_get_returns_a_put_at_once():
    q = BackpressureQueue()
    later(0.1, q.put, "x")
    t0 = time.monotonic()
    assert q.get(5.0) == "x"
    assert time.monotonic() - t0 < 1.0


def test_a_wake_up_spends_the_wait_even_when_the_item_is_gone():
    """A put wakes the waiting consumer, another get takes the item first: the woken get
    does not wait again but returns at once."""
    q = BackpressureQueue()
    got = []
    consumer = threading.Thread(target=lambda: got.append(q.get(5.0)))
    consumer.start()
    time.sleep(0.2)
    t0 = time.monotonic()
    q.put("x")
    got.append(q.get(0))
    consumer.join(2)
    assert not consumer.is_alive() and time.monotonic() - t0 < 1.0
    assert sorted(got, key=str) == [None, "x"]


@pytest.mark.parametrize("waker", ["put", "close"])
def test_get_none_waits_for_the_next_wake_up(waker):
    q = BackpressureQueue()
    later(0.2, q.put, "x") if waker == "put" else later(0.2, q.close)
    t0 = time.monotonic()
    assert q.get(None) == ("x" if waker == "put" else None)
    assert 0.15 < time.monotonic() - t0 < 1.0


def test_close_keeps_items_and_get_does_not_look_at_it():
    q = BackpressureQueue(4)
    for x in "ab":
        q.put(x)
    q.close()
    assert q.get() == "a" and q.get() == "b"
    t0 = time.monotonic()
    assert q.get(0.2) is None
    assert time.monotonic() - t0 >= 0.19


def test_close_wakes_a_waiting_consumer():
    q = BackpressureQueue()
    later(0.1, q.close)
    t0 = time.monotonic()
    assert q.get(5.0) is None
    assert time.monotonic() - t0 < 1.0


def test_timeout_is_only_checked_on_an_empty_queue():
    q = BackpressureQueue()
    q.put("x")
    assert q.get("soon") == "x"
    with pytest.raises(TypeError):
        q.get("soon")


def test_items_are_held_not_copied_and_released_when_dropped():
    q = BackpressureQueue(1, "drop_oldest")
    a, b = Item("a"), Item("b")
    ra, rb = weakref.ref(a), weakref.ref(b)
    q.put(a)
    del a
    gc.collect()
    assert ra() is not None
    q.put(b)  # drops a
    assert ra() is None
    assert q.get(0) is rb()
    c = Item("c")
    rc = weakref.ref(c)
    q2 = BackpressureQueue(1, "drop_newest")
    q2.put(Item("kept"))
    assert q2.put(c) is False
    del c, q2
    assert rc() is None
    q3 = BackpressureQueue(2)
    d = Item("d")
    rd = weakref.ref(d)
    q3.put(d)
    del d, q3
    assert rd() is None


def test_drop_warning_is_written_under_the_lock_and_dropped_reads_without_it():
    q = BackpressureQueue(1, "drop_newest")
    q.put("a")
    seen = {}

    class Probe(logging.Handler):
        def emit(self, record):
            if seen:
                return
            seen["dropped"] = q.dropped  # would deadlock if `dropped` took the lock
            consumer = threading.Thread(target=q.get, args=(0,))
            consumer.start()
            consumer.join(0.3)
            seen["blocked"] = consumer.is_alive()
            seen["thread"] = consumer

    probe = Probe()
    backpressure.logger.addHandler(probe)
    try:
        assert q.put("b") is False
    finally:
        backpressure.logger.removeHandler(probe)
    seen["thread"].join(2)
    assert seen["dropped"] == 1 and seen["blocked"]


@pytest.mark.parametrize("policy", ["block", "drop_oldest"])
def test_many_producers_and_consumers(policy):
    """Every item is delivered once (blocking) or delivered-or-counted (dropping), in producer order."""
    q = BackpressureQueue(3, policy)
    per, producers, consumers = 2000, 4, 4
    got = [[] for _ in range(consumers)]
    stop = threading.Event()

    def produce(p):
        for i in range(per):
            q.put((p, i))

    def consume(out):
        while True:
            x = q.get(0.05)
            if x is None:
                if stop.is_set():
                    return
                continue
            out.append(x)

    ps = [threading.Thread(target=produce, args=(p,)) for p in range(producers)]
    cs = [threading.Thread(target=consume, args=(g,)) for g in got]
    for t in cs + ps:
        t.start()
    for t in ps:
        t.join(20)
    stop.set()
    for t in cs:
        t.join(20)
    items = [x for g in got for x in g]
    assert len(items) == len(set(items))
    assert len(items) + q.dropped == per * producers
    if policy == "block":
        assert q.dropped == 0
    for g in got:  # each consumer sees one producer's items in order
        for p in range(producers):
            seq = [i for pp, i in g if pp == p]
            assert seq == sorted(seq)


class Interrupted(Exception):
    pass


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs POSIX interval timers")
@pytest.mark.parametrize("call", ["blocked put", "endless get"])
def test_long_waits_stay_interruptible(call):
    def on_alarm(*_):
        raise Interrupted()

    q = BackpressureQueue(1, "block")
    if call == "blocked put":
        q.put("a")
    old = signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 0.2)
    t0 = time.monotonic()
    try:
        with pytest.raises(Interrupted):
            q.put("b") if call == "blocked put" else q.get(None)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    assert time.monotonic() - t0 < 2.0
    assert q._dq == (("a",) if call == "blocked put" else ())
