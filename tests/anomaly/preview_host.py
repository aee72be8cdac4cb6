"""A host process for the exit tests: starts a preview, then ends as the test asks.

argv: scenario, base folder[, child mode]. "exit" returns once the child runs; "wait" waits
for a signal; "collect", "reader", "line" and "start" put a reader (or a start() on another
thread) into a failure branch that runs Python code, and exit while it is there.
"""
import atexit
import json
import shutil
import signal
import sys
import tempfile
import threading
import time
import types
from pathlib import Path

import numpy as np

from lorsa.inspection.modules.ovald import peek_tasks as pt

# Ctrl+C ends the host even when the test runner runs with SIGINT ignored (a background job),
# which the host would otherwise inherit.
signal.signal(signal.SIGINT, signal.default_int_handler)
scenario, base = sys.argv[1], Path(sys.argv[2])
pt._SCRIPT = Path(__file__).with_name("preview_child.py")
pt._LOGIC_DIR = base / "logic"
tempfile.tempdir = str(base / "temp")
paths = types.ModuleType("lorsa.paths")
paths.train_cache_dir = lambda module: base / "train" / module
sys.modules["lorsa.paths"] = paths
IMAGES = [np.zeros((8, 8, 3), np.uint8)] * 2


def busy(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:  # Python code that gives the GIL up and asks for it again
        pass


if scenario in ("exit", "wait"):
    job = pt.start("p", IMAGES, sys.argv[3])
    while job.stage != "준비":
        time.sleep(0.01)
    print(json.dumps({"work": job.work}), flush=True)
    while scenario == "wait":
        time.sleep(0.05)
    sys.exit(0)

inside = threading.Event()


class Slow(Exception):
    def __str__(self):
        inside.set()
        busy(3.0)
        return "slow"


real_rmtree = shutil.rmtree


def rmtree(path, *a, **kw):
    if threading.current_thread() is not threading.main_thread():
        inside.set()
        busy(3.0)
    return real_rmtree(path, *a, **kw)


shutil.rmtree = rmtree


def fails(*a):
    raise Slow()


if scenario == "collect":  # the result collection fails
    pt._collect_samples = fails
    pt.start("p", IMAGES, "ok")
elif scenario == "reader":  # reading the output fails
    pt._PROG_RE = types.SimpleNamespace(search=fails)
    pt.start("p", IMAGES, "stall")
elif scenario == "line":  # handling an output line runs Python code that fails, and the host exits meanwhile
    def slow_search(line):
        inside.set()
        busy(3.0)
        raise Slow()

    pt._PROG_RE = types.SimpleNamespace(search=slow_search)
    pt.start("p", IMAGES, "stall")
elif scenario == "start":  # start() fails on a request thread
    class Images:
        def __len__(self):
            return 2

        def __iter__(self):
            yield IMAGES[0]
            raise Slow()

    def request():
        try:
            pt.start("p", Images(), "ok")
        except Slow:
            pass

    threading.Thread(target=request, daemon=True).start()
inside.wait(30)
atexit.register(busy, 0.5)  # exit work of the interpreter's own, during which the reader runs on
print("exiting", flush=True)
