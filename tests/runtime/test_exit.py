"""The interpreter exits cleanly while daemon threads are still inside the run primitives or
the image helpers."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

SRC = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "src")
GENICAM_DOUBLES = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, "genicam"))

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

gc.disable()  # first: a collection on the daemon thread would finalise it there instead
c = CollectedAtExit()
c.cycle = c
del c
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

# A GenICam camera of the test doubles, and its consumer class.
GENICAM_WORLD = """
        import pathlib
        sys.path.insert(0, os.environ["GENICAM_DOUBLES"])
        from genicam_doubles import DeviceInfo, World, fake_modules
        sys.modules.update(fake_modules())
        world = World.current = World(pathlib.Path(tempfile.mkdtemp()))
        world.producer("acme.cti", DeviceInfo(vendor="Acme", model="CAM", serial_number="A1", tl_type="GEV"))
        world.node("PixelFormat", "Mono8")
        from lorsa.io.camera.gentl_grabber import GentlGrabber
"""

HELD = """
        class Held:  # an open file, closed by its finaliser (which gives the GIL up)
            def __init__(self):
                self.f = open(os.devnull, "rb")
            def __del__(self):
                self.f.close()
                time.sleep(0.0005)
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
    # The run's acquire thread: each camera's grab(), with Python code inside it.
    "still-image grab, names from a share": """
        import pathlib
        import cv2
        import numpy as np
        from lorsa.io.camera.still_reader import StillReader
        folder = pathlib.Path(tempfile.mkdtemp())
        for i in range(3):
            cv2.imwrite(str(folder / f"f{i}.png"), np.full((8, 8, 3), i, np.uint8))
        class SharePath(type(folder)):
            def __str__(self):  # a name on a network share takes a moment to spell out
                time.sleep(0.0005)
                return super().__str__()
        cam = StillReader({"path": str(folder)})
        cam.open()
        cam._files = [SharePath(p) for p in cam._files]
        body = cam.grab
    """,
    "video-capture grab of a file": """
        import cv2
        import numpy as np
        from lorsa.io.camera.videocap_source import VideocapSource
        video = os.path.join(tempfile.mkdtemp(), "clip.avi")
        w = cv2.VideoWriter(video, cv2.VideoWriter_fourcc(*"MJPG"), 10, (64, 48))
        for v in range(0, 250, 25):
            w.write(np.full((48, 64, 3), v, np.uint8))
        w.release()
        def body():
            cam = VideocapSource({"url": video})
            cam.open()
            try:
                for _ in range(10):
                    cam.grab()
            finally:
                cam.close()
    """,
    "GenICam grab through the consumer": GENICAM_WORLD + """
        from genicam_doubles import mono8
        cam = GentlGrabber(dict(world.params, timeout_s=0.005))
        cam.open()
        fetch = cam._ia.fetch
        def waiting_fetch(*, timeout=0):  # the producer hands the buffer over a moment later
            time.sleep(0.0005)
            return fetch(timeout=timeout)
        cam._ia.fetch = waiting_fetch
        def body():
            world.frame(mono8(48, 64))
            cam.grab()
    """,
    # The inspection lanes: the colour inspector with a companion the host wrapped, the
    # cut to the region of interest and the overlay's encoding.
    "colour inspection, wrapped companion": """
        import numpy as np
        from lorsa.inspection.modules.color import inspector
        measure = inspector.mean_lab
        def timed_mean_lab(image):
            time.sleep(0.0005)
            return measure(image)
        inspector.mean_lab = timed_mean_lab
        insp = inspector.ColorInspector()
        state = insp.teach([], {"expected": "50,0,0"})
        img = np.full((32, 32, 3), 120, np.uint8)
        body = lambda: insp.inspect(img, state, with_overlay=True)
    """,
    "region cut by a mapping": """
        import collections
        import numpy as np
        from lorsa.management.roi import apply_roi, render_zone_map
        class Settings(collections.UserDict):  # read through to a store, a moment per key
            def __getitem__(self, key):
                time.sleep(0.0002)
                return super().__getitem__(key)
        img = np.zeros((48, 64, 3), np.uint8)
        roi = Settings({"x": 2, "y": 3, "w": 30, "h": 20})
        zones = [Settings({"roi": roi, "verdict": "NG", "name": "left"})]
        def body():
            for _ in range(5):
                apply_roi(img, roi)
            render_zone_map(img, zones)
    """,
    "image encoding": """
        import numpy as np
        from lorsa.utils.imaging import encode_png_b64, to_gray_resized
        img = np.random.default_rng(1).integers(0, 256, (256, 256, 3), dtype=np.uint8)
        def body():
            encode_png_b64(img)
            to_gray_resized(img, np.int64(64))
    """,
    # The run primitives the threads share.
    "frame queue, frames with finalisers": """
        from lorsa.runtime.backpressure import BackpressureQueue
        q = BackpressureQueue(2, "drop_oldest")
        class Frame:
            def __del__(self):  # hands its buffer back to a pool
                time.sleep(0.0005)
        def body():
            for _ in range(3):
                q.put(Frame())
            q.get(0.01)
    """,
    "phase transitions with a callback": """
        from lorsa.runtime.phase_keeper import StateMachine
        from lorsa.schemas.common import RuntimeState
        import collections
        from lorsa.runtime import phase_keeper
        # The table of allowed moves as the host may load it: a mapping of its own.
        phase_keeper._ALLOWED = collections.UserDict(phase_keeper._ALLOWED)
        seen = []
        sm = StateMachine(lambda prev, new: seen.append(new) or seen.clear())
        def body():
            sm.transition(RuntimeState.RECOVERING)
            sm.transition(RuntimeState.RUNNING)
    """,
    "retries of a Python action": """
        from lorsa.runtime.recovery import retry_with_backoff
        n = iter(range(10**9))
        def flaky():
            time.sleep(0.0005)
            if next(n) % 3:
                raise OSError("link down")
        body = lambda: retry_with_backoff(flaky, 5, 0.0, label="camera grab")
    """,
    # Calls whose last reference to a Python object goes in C++: the object holds an open
    # file and its finaliser gives the GIL up, so the thread may be ended right there.
    "relay sink _set_pin returns an object with a finaliser": RESULT + HELD + """
        from lorsa.io.sink.relay_sink import RelaySinkSink
        class Pins(RelaySinkSink):
            def _set_pin(self, pin, state):
                return Held()
        sink = Pins()
        body = lambda: sink.send(result, {})
    """,
    "plc _reg returns an int with a finaliser": RESULT + HELD + """
        from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
        s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
        class Reg(int):
            def __del__(self):
                time.sleep(0.0005)
        class Sink(PlcWordSinkSink):
            def _reg(self, key, default):
                return None if default is None else Reg(default)
        sink = Sink({"host": "127.0.0.1", "port": port, "timeout_s": 0.02})
        sink.open()
        body = lambda: sink.send(result, {"product_id": "p"})
    """,
    "software trigger fired with such an object in its meta": HELD + """
        from lorsa.io.trigger.software import SoftwareTrigger
        trig = SoftwareTrigger()
        def body():
            trig.fire({"held": Held()})
            trig.wait_for_trigger()
    """,
    "hardware trigger, camera _receive returns such an object": HELD + """
        import numpy as np
        from lorsa.io.camera.base import Frame, TriggerCoupledCamera
        from lorsa.io.trigger.hardware import HardwareTrigger
        img = np.zeros((8, 8, 3), np.uint8)
        class Cam(TriggerCoupledCamera):
            def _receive(self, timeout_s):
                return Frame(img, {"held": Held()})
        trig = HardwareTrigger({"poll_timeout_s": 0.01})
        trig.bind_camera(Cam())
        body = trig.wait_for_trigger
    """,
    "state machine callback raises with a file open": """
        from lorsa.runtime.phase_keeper import StateMachine
        from lorsa.schemas.common import RuntimeState
        def on_change(prev, new):
            f = open(os.devnull, "rb")  # held by the error's frame until the error goes
            raise ValueError(new)
        sm = StateMachine(on_change)
        def body():
            sm.transition(RuntimeState.RECOVERING)
            sm.transition(RuntimeState.RUNNING)
    """,
    # Long native work and the calls that open things on a request thread.
    "coreset selection": """
        import numpy as np
        from lorsa.inspection.modules.patchcore.coreset import greedy_coreset
        feats = np.random.default_rng(2).random((30000, 64), dtype=np.float32)
        body = lambda: greedy_coreset(feats, 0.1)
    """,
    "still-image open and close": """
        import cv2
        import numpy as np
        from lorsa.io.camera.still_reader import StillReader
        folder = tempfile.mkdtemp()
        for i in range(3):
            cv2.imwrite(os.path.join(folder, f"f{i}.png"), np.full((8, 8, 3), i, np.uint8))
        def body():
            cam = StillReader({"path": folder})
            cam.open()
            cam.close()
    """,
    "GenICam open and close": GENICAM_WORLD + """
        def body():
            cam = GentlGrabber(dict(world.params, timeout_s=0.005))
            cam.open()
            cam.close()
    """,
    "preview start and cancel": """
        import numpy as np
        from lorsa.inspection.modules.ovald import peek_tasks
        img = np.zeros((32, 32, 3), np.uint8)
        n = iter(range(10**9))
        def body():
            pid = f"p{next(n)}"
            try:
                peek_tasks.start(pid, [img], "thing")
            finally:
                peek_tasks.cancel(pid)
    """,
    "weights copy from a Python stream with progress": """
        import hashlib, io
        from lorsa import weights
        data = os.urandom(3 << 20)
        digest = hashlib.sha256(data).hexdigest()
        folder = tempfile.mkdtemp()
        class Slow(io.BytesIO):
            def read(self, n=-1):
                time.sleep(0.0005)
                return super().read(n)
        n = iter(range(10**9))
        def progress(done, total):
            time.sleep(0.0002)
        body = lambda: weights._place(lambda: Slow(data), os.path.join(folder, f"w{next(n)}"), digest, len(data),
                                      progress)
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


MODES = ("end", "thread exit", "sigterm")
ROUNDS = 2
# Runs of the whole table side by side, this many processes at a time.
PARALLEL = max(2, min(8, os.cpu_count() or 2))


@pytest.fixture(scope="module")
def exit_runs(request, run_ended):
    """The runs of every selected row (each mode, ROUNDS times), all started at once on a
    pool of PARALLEL processes: case -> futures of (mode, returncode, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(SRC), GENICAM_DOUBLES=GENICAM_DOUBLES)
    name = test_exit_while_daemon_threads_are_inside_an_operation.__name__
    cases = [item.callspec.params["case"] for item in request.session.items
             if getattr(item, "originalname", None) == name]
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        runs = {}
        for case in cases:
            script = OPERATION_SCRIPT.format(setup=textwrap.dedent(OPERATIONS[case]))
            runs[case] = [pool.submit(run_ended, [sys.executable, "-c", script, mode], mode, env)
                          for mode in MODES for _ in range(ROUNDS)]
        yield runs


@pytest.mark.parametrize("case", OPERATIONS)
def test_exit_while_daemon_threads_are_inside_an_operation(case, exit_runs):
    for run in exit_runs[case]:
        mode, code, _, err = run.result()
        assert code == 0, f"{mode}: exit status {code}\n{err[-2000:]}"


FORK_SCRIPT = """
import os, signal, sys, tempfile, threading, time
import numpy as np
from lorsa.management.record_vault import RecordVault
from lorsa.schemas.common import InspectionResult, Verdict
result = InspectionResult(Verdict.NG, 0.7, 0.5, "color", frame_id="f1")
vault = RecordVault(tempfile.mkdtemp())
image = np.zeros((256, 256, 3), np.uint8)
vault.append("p", result, image)  # what an append imports is imported before any fork
def appends():
    while True:
        vault.append("p", result, image)
for _ in range(3):
    threading.Thread(target=appends, daemon=True).start()
stuck = 0
for _ in range(40):
    time.sleep(0.01)
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a child stuck on a lock held at the fork dies by this
        vault.append("p", result, image)
        os._exit(0)
    _, status = os.waitpid(pid, 0)
    stuck += status != 0
print("stuck", stuck)
"""


def test_fork_while_other_threads_append_to_the_history():
    env = dict(os.environ, PYTHONPATH=os.path.abspath(SRC))
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", FORK_SCRIPT], env=env, capture_output=True,
                          text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == "stuck 0", (done.stdout, done.stderr[-2000:])
