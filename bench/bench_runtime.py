"""Queue hand-over between two threads: BackpressureQueue against queue.Queue.

A producer thread puts N items while the main thread takes them; both queues hold at most
`cap` items and make the producer wait when full (BackpressureQueue with policy "block").
"""
from __future__ import annotations

import queue
import threading

from _common import best_of, row

from lorsa.runtime.backpressure import BackpressureQueue


def _handover(make, put_name: str, get_call, n: int) -> list:
    q = make()
    put = getattr(q, put_name)
    items = list(range(n))

    def produce():
        for x in items:
            put(x)

    t = threading.Thread(target=produce)
    t.start()
    out = []
    append = out.append
    while len(out) < n:
        x = get_call(q)
        if x is not None:
            append(x)
    t.join()
    return out


def run(quick: bool) -> list[dict]:
    n = 20_000 if quick else 200_000
    rounds = 1 if quick else 5
    rows = []
    for cap in (4, 64):
        ours = lambda: _handover(lambda: BackpressureQueue(cap, "block"), "put", lambda q: q.get(1.0), n)
        ref = lambda: _handover(lambda: queue.Queue(cap), "put", lambda q: q.get(timeout=1.0), n)
        expected = list(range(n))
        assert ours() == expected and ref() == expected, "hand-over lost or reordered items"
        t_ours = best_of(ours, repeat=rounds)
        t_ref = best_of(ref, repeat=rounds)
        rows.append(row(f"BackpressureQueue hand-over {n} items, cap {cap}", t_ours, t_ref,
                        unit="items", per_call=n, note="vs queue.Queue"))
    return rows
