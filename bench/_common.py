"""Small timing helpers shared by the benchmark files."""
from __future__ import annotations

import time
from typing import Callable


def best_of(fn: Callable[[], object], repeat: int = 5, number: int = 1) -> float:
    """Best wall time of `number` calls of fn, over `repeat` rounds, in seconds per call."""
    best = float("inf")
    for _ in range(max(1, repeat)):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


def row(name: str, ours_s: float, ref_s: float, *, unit: str = "", per_call: float | None = None,
        note: str = "") -> dict:
    """One result line: our time, the reference formulation's time, and the speed ratio.

    `per_call` is the amount of work per call (e.g. MB of payload) for a throughput
    figure in `unit`/s.
    """
    r = {"name": name, "ours_s": ours_s, "ref_s": ref_s, "ratio": ref_s / ours_s if ours_s > 0 else float("inf"),
         "note": note}
    if per_call is not None and ours_s > 0:
        r["throughput"] = f"{per_call / ours_s:,.1f} {unit}/s"
    return r
