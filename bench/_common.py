"""Small timing helpers shared by the benchmark files."""
from __future__ import annotations

import contextlib
import os
import time
from typing import Callable, Iterable, Iterator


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
    """One result line: our time, the reference formulation's time, and the speed ratio
    (a ratio below 1 is marked in the note).

    `per_call` is the amount of work per call (e.g. MB of payload) for a throughput
    figure in `unit`/s.
    """
    ratio = ref_s / ours_s if ours_s > 0 else float("inf")
    if ratio < 1.0:
        # a finding, not a figure to hide: the table says so on the row itself
        note = "SLOWER than the reference" + (f"; {note}" if note else "")
    r = {"name": name, "ours_s": ours_s, "ref_s": ref_s, "ratio": ratio, "note": note}
    if per_call is not None and ours_s > 0:
        r["throughput"] = f"{per_call / ours_s:,.1f} {unit}/s"
    return r


def cores() -> list[int]:
    """The CPUs this process may run on, in order."""
    return sorted(os.sched_getaffinity(0))


@contextlib.contextmanager
def on_cores(cpus: Iterable[int]) -> Iterator[None]:
    """Runs the block with the calling thread, and every thread it starts meanwhile, on
    `cpus` only: pinned to one core, a module's worker threads share that core, so the
    time is what the work costs without the threads' help."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, set(cpus))
    try:
        yield
    finally:
        os.sched_setaffinity(0, before)


def core_rows(name: str, time_ours: Callable[[], float], ref_s: float, *, note: str = "", **kw) -> list[dict]:
    """Two rows for a module that works on several threads, against a reference that runs
    on one: ours pinned to one core (its threads share it) and on every core, so the
    threads' share of the speed stands apart. `time_ours()` answers seconds per call."""
    every = cores()
    with on_cores(every[:1]):
        one = time_ours()
    if len(every) == 1:
        return [row(f"{name}, 1 core", one, ref_s, note=note, **kw)]
    many = time_ours()
    share = f"threads' share {one / many:.2f}x" if many > 0 else ""
    return [row(f"{name}, 1 core", one, ref_s, note=note, **kw),
            row(f"{name}, {len(every)} cores", many, ref_s, note="; ".join(x for x in (note, share) if x), **kw)]
