"""The interpreter exits cleanly while daemon threads are still inside the run primitives or
the image helpers."""
import os
import signal
import subprocess
import sys
import textwrap
import time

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


# ---------------------------------------------------------------------------------------
# Module operations that run on daemon threads, and the hooks C++ calls on them, while the
# interpreter ends in each of the ways a line PC ends it: the main script runs out, a
# thread calls sys.exit as the last one standing, or SIGTERM arrives (handled as `lorsa
# serve` handles it, by sys.exit). Several threads loop inside the operation, so one of
# them is inside a call into Python, or waiting for the GIL, when the interpreter ends it.
# ---------------------------------------------------------------------------------------

OPERATION_SCRIPT = """
import gc, logging, os, signal, socket, sys, tempfile, threading, time
logging.disable(logging.CRITICAL)
THREADS = 2
{setup}

def forever():
    while True:
        try:
            body()
        except Exception:
            pass

for _ in range(THREADS):
    threading.Thread(target=forever, daemon=True).start()
time.sleep(0.3)


class CollectedAtExit:
    # Finalised by the last collection of the shutdown: its sleep gives the daemon threads
    # time to ask for the GIL back while the interpreter is ending them.
    def __del__(self, sleep=time.sleep):
        sleep(0.3)


gc.disable()  # first: a collection on a daemon thread would finalise it there instead
c = CollectedAtExit()
c.cycle = c
del c

mode = sys.argv[1]
if mode == "thread exit":
    last = threading.Thread(target=lambda: (time.sleep(0.1), sys.exit(0)))
    last.start()
elif mode == "sigterm":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("ready", flush=True)
    while True:
        time.sleep(1)
"""

RESULT = """
        from lorsa.schemas.common import InspectionResult, Verdict
        result = InspectionResult(Verdict.NG, 0.7, 0.5, "color", frame_id="f1")
"""

OPERATIONS = {
    # A PLC that takes the connection and never answers: every write waits for its time-out.
    "plc send, PLC silent": RESULT + """
        from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        port = silent.getsockname()[1]
        def body():
            sink = PlcWordSinkSink({"host": "127.0.0.1", "port": port, "timeout_s": 0.02})
            sink.open()
            sink.send(result, {"product_id": "p"})
    """,
    "plc send, nobody listening": RESULT + """
        from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
        s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
        sink = PlcWordSinkSink({"host": "127.0.0.1", "port": port, "timeout_s": 0.02})
        sink.open()
        body = lambda: sink.send(result, {"product_id": "p"})
    """,
    "history append beside tail": RESULT + """
        import numpy as np
        from lorsa.management.record_vault import RecordVault
        vault = RecordVault(tempfile.mkdtemp())
        image = np.zeros((64, 64, 3), np.uint8)
        appends = lambda: vault.append("p", result, image)
        tails = lambda: vault.tail("p", 50)
        THREADS = 0
        for b in [appends, tails, appends, tails]:
            threading.Thread(target=lambda b=b: [b() for _ in iter(int, 1)], daemon=True).start()
    """,
    "product export": """
        import pathlib
        from lorsa.portability import export_product
        root = pathlib.Path(tempfile.mkdtemp())
        pdir = root / "products" / "demo"
        (pdir / "models").mkdir(parents=True)
        (pdir / "product.json").write_text('{"product_id": "demo"}')
        for i in range(20):
            (pdir / "models" / f"m{i}.bin").write_bytes(os.urandom(20000))
        n = iter(range(10**9))
        body = lambda: export_product("demo", root / f"out{next(n)}.zip", root=root)
    """,
    # Hooks of Python subclasses that C++ calls on the daemon thread.
    "relay sink _set_pin": RESULT + """
        from lorsa.io.sink.relay_sink import RelaySinkSink
        class Pins(RelaySinkSink):
            def _set_pin(self, pin, state):
                sum(range(2000))
                time.sleep(0.0005)
        sink = Pins()
        body = lambda: sink.send(result, {})
    """,
    "hardware trigger, camera _receive": """
        from lorsa.io.camera.base import TriggerCoupledCamera
        from lorsa.io.trigger.hardware import HardwareTrigger
        class Cam(TriggerCoupledCamera):
            def _receive(self, timeout_s):
                sum(range(2000))
                time.sleep(0.0005)
                return None
        def body():
            trig = HardwareTrigger({"poll_timeout_s": 0.01})
            trig.bind_camera(Cam())
            trig.wait_for_trigger()
    """,
    "coil trigger _read_bit": """
        from lorsa.io.trigger.coil_watch import CoilWatchTrigger
        class Coil(CoilWatchTrigger):
            def _make_client(self):
                return None
            def _read_bit(self):
                sum(range(2000))
                time.sleep(0.0005)
                return False
        def body():
            trig = Coil({"poll_ms": 1})
            trig.wait_for_trigger()
    """,
    "watch folder _is_ready": """
        import numpy as np
        from lorsa.io.camera.drop_inbox import DropInboxCamera
        folder = tempfile.mkdtemp()
        for i in range(20):
            open(os.path.join(folder, f"f{i}.png"), "wb").write(b"not yet")
        class Inbox(DropInboxCamera):
            def _is_ready(self, f):
                sum(range(2000))
                time.sleep(0.0005)
                return False
        cams = [Inbox({"path": folder, "poll_ms": 10}) for _ in range(2)]
        for cam in cams:
            cam.open()
        THREADS = 0
    """,
    "camera grab through _receive": """
        import numpy as np
        from lorsa.io.camera.base import Frame, TriggerCoupledCamera
        img = np.zeros((8, 8, 3), np.uint8)
        class Cam(TriggerCoupledCamera):
            def _receive(self, timeout_s):
                time.sleep(0.0005)
                return Frame(img, {})
        cam = Cam()
        body = cam.grab
    """,
}


def _run_exits(setup, modes=("end", "thread exit", "sigterm"), rounds=2):
    """Runs the script once per mode and round, side by side; answers (mode, returncode, stderr)."""
    script = OPERATION_SCRIPT.format(setup=textwrap.dedent(setup))
    env = dict(os.environ, PYTHONPATH=os.path.abspath(SRC))
    procs = []
    for mode in modes:
        for _ in range(rounds):
            procs.append((mode, subprocess.Popen([sys.executable, "-c", script, mode], env=env, text=True,
                                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)))
    out = []
    for mode, p in procs:
        if mode == "sigterm":
            line = p.stdout.readline()
            if line.strip() == "ready":
                time.sleep(0.05)
                p.send_signal(signal.SIGTERM)
        try:
            _, err = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
        out.append((mode, p.returncode, err))
    return out


@pytest.mark.parametrize("case", OPERATIONS)
def test_exit_while_daemon_threads_are_inside_an_operation(case):
    for mode, code, err in _run_exits(OPERATIONS[case]):
        assert code == 0, f"{mode}: exit status {code}\n{err[-2000:]}"
