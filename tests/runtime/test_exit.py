"""The interpreter exits cleanly while daemon threads are still inside the run primitives or
the image helpers."""
import os
import subprocess
import sys
import textwrap

import pytest

SRC = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "src")

# Each setup defines `body`, run on a daemon thread that waits (or works with the GIL
# released) inside a module, and `wake`, which ends that wait. The object below is garbage of a reference cycle, so the last
# collection of the interpreter's shutdown finalises it: by then CPython cuts off every
# daemon thread that asks for the GIL back, and `wake` makes sure ours does.
SCRIPT = """
import gc, logging, threading, time
logging.disable(logging.CRITICAL)
{setup}
t = threading.Thread(target=body, daemon=True)
t.start()
time.sleep(0.1)

class CollectedAtExit:
    def __del__(self, wake=wake, sleep=time.sleep):
        wake()
        sleep(0.3)

c = CollectedAtExit()
c.cycle = c
del c
gc.disable()
"""

SETUPS = {
    "heartbeat": """
        from lorsa.runtime.heartbeat import Heartbeat
        hb = Heartbeat(60, lambda t: None)
        body, wake = hb._run, hb._stop.set
    """,
    "waiting get": """
        from lorsa.runtime.backpressure import BackpressureQueue
        q = BackpressureQueue()
        def body():
            while True:
                q.get(30)
        wake = lambda: q.put("frame")
    """,
    "blocked put": """
        from lorsa.runtime.backpressure import BackpressureQueue
        q = BackpressureQueue(1, "block")
        q.put("a")
        body = lambda: q.put("b")
        wake = q.close
    """,
    "dropping put": """
        from lorsa.runtime.backpressure import BackpressureQueue
        q = BackpressureQueue(1, "drop_newest")
        q.put("a")
        def body():
            while True:
                q.put("b")  # a warning every time
        wake = lambda: None
    """,
    "dropping puts, queue closed at exit": """
        from lorsa.runtime.backpressure import BackpressureQueue
        q = BackpressureQueue(1, "drop_newest")
        q.put("a")
        def body():
            while True:
                q.put("b")  # each drop is logged under the queue's lock
        for _ in range(2):
            threading.Thread(target=body, daemon=True).start()
        wake = q.close  # needs the lock that a thread cut off while logging held
    """,
    "retry wait": """
        from lorsa.runtime.recovery import retry_with_backoff
        ev = threading.Event()
        def fail():
            raise OSError("down")
        body = lambda: retry_with_backoff(fail, 10**9, 30.0, ev)
        wake = ev.set
    """,
    "failing retries": """
        from lorsa.runtime.recovery import retry_with_backoff
        def fail():
            raise OSError("down")
        body = lambda: retry_with_backoff(fail, 10**9, 0.0)  # a warning every attempt
        wake = lambda: None
    """,
    "image work": """
        import numpy as np
        from lorsa.utils.imaging import encode_png_b64, to_gray_resized
        img = np.random.default_rng(1).integers(0, 256, (1024, 1024, 3), dtype=np.uint8)
        def body():
            while True:
                encode_png_b64(img[::-1])
                to_gray_resized(img[:, ::-1])
        wake = lambda: None
    """,
}


@pytest.mark.parametrize("case", SETUPS)
def test_exit_with_a_daemon_thread_waiting_inside(case):
    script = SCRIPT.format(setup=textwrap.dedent(SETUPS[case]))
    env = dict(os.environ, PYTHONPATH=os.path.abspath(SRC))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stderr == ""
