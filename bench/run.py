"""Runs every benchmark file bench/bench_*.py and prints one table.

Each file offers run(quick: bool) -> list of rows (see _common.row). A row compares the
compiled module with a plain NumPy/OpenCV-Python/Python formulation of the same work on
the same data (each file checks that both agree before timing) and prints the speed ratio
(reference time / our time; above 1 means the compiled module is faster).

    python bench/run.py            # full sizes
    python bench/run.py --quick    # small and fast, a smoke test
    python bench/run.py imaging    # only files whose name contains "imaging"
    python bench/run.py --cores 1  # the whole run, both sides, on one core

Rows of a module that works on several threads against a one-thread reference come in
pairs, ours pinned to one core and on every core; `--cores 1` shows every row that way.
"""
from __future__ import annotations

import argparse
import importlib.util
import os
import pathlib
import sys
import traceback


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="small sizes, one round (smoke test)")
    ap.add_argument("--cores", type=int, default=0,
                    help="run everything on this many cores (before any thread pool is made)")
    ap.add_argument("only", nargs="*", help="substrings of benchmark file names to run")
    args = ap.parse_args()
    if args.cores > 0:
        # Threads inherit the mask, and OpenCV sizes its pools by it when they are made.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[: args.cores])
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    files = sorted(here.glob("bench_*.py"))
    if args.only:
        files = [f for f in files if any(o in f.stem for o in args.only)]
    failed = 0
    print(f"{'benchmark':48} {'ours':>11} {'reference':>11} {'ratio':>7}  throughput / note")
    for f in files:
        spec = importlib.util.spec_from_file_location(f.stem, f)
        mod = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(mod)
            rows = mod.run(args.quick)
        except Exception:
            failed += 1
            print(f"[!!] {f.name} failed:")
            traceback.print_exc()
            continue
        for r in rows:
            extra = " ".join(x for x in (r.get("throughput", ""), r.get("note", "")) if x)
            print(f"{r['name']:48} {r['ours_s'] * 1e3:9.3f}ms {r['ref_s'] * 1e3:9.3f}ms {r['ratio']:6.2f}x  {extra}")
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
