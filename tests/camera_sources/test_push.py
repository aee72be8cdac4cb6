"""Push-source base: the drop-oldest receive queue and the receiver thread's contract."""
import logging
import threading
import time

import numpy as np
import pytest

from lorsa.io.camera.base import CameraError, Frame
from lorsa.io.camera.drop_inbox import DropInboxCamera
from lorsa.io.camera.push import PushCamera, _FrameQueue


class Script(PushCamera):
    """A push source whose receive loop runs a script of steps given by the test."""

    def __init__(self, params=None, steps=()):
        super().__init__(params)
        self.steps = list(steps)
        self.released = 0
        self.runs = 0

    def _receive_loop(self):
        self.runs += 1
        for step in self.steps:
            if isinstance(step, BaseException):
                raise step
            self._emit(*step)
        while not self._rx_stop.wait(0.01):
            pass

    def _release(self):
        self.released += 1


class Returns(PushCamera):
    def _receive_loop(self):
        return


# ---------------------------------------------------------------------------
# _FrameQueue
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("value, capacity", [(0, 1), (-5, 1), (2.7, 2), ("3", 3), (None, 4)])
def test_capacity_from_max_queue(value, capacity):
    params = {} if value is None else {"max_queue": value}
    assert PushCamera(params)._queue._max == capacity


def test_time_outs_convert_as_python_waits_take_them():
    q = _FrameQueue()
    assert q.get(0) is None and q.get(-5) is None and q.get(True) is None
    with pytest.raises(OverflowError):
        q.get(10**400)
    with pytest.raises(TypeError):
        q.get("1")


def test_depth_past_64_bits_is_unbounded():
    for q in (_FrameQueue(10**30), PushCamera({"max_queue": 10**30})._queue):
        for i in range(100):
            q.put(i)
        assert q.dropped == 0 and q.get(0) == 0


@pytest.mark.parametrize("value, error", [("2.7", ValueError), ("x", ValueError), ([1], TypeError)])
def test_max_queue_that_does_not_convert_fails_construction(value, error):
    with pytest.raises(error):
        PushCamera({"max_queue": value})


def test_full_queue_drops_oldest_and_warns_each_drop(lorsa_caplog):
    q = _FrameQueue(4)
    for i in range(1, 7):
        q.put(i)
    assert list(q._dq) == [3, 4, 5, 6]
    assert q.dropped == 2
    warnings = [r for r in lorsa_caplog.records if r.name == "lorsa.camera.push"]
    assert [r.getMessage() for r in warnings] == [
        "push queue full - dropping the oldest frame, 1 total",
        "push queue full - dropping the oldest frame, 2 total",
    ]
    assert all(r.levelno == logging.WARNING and r.msg.endswith("%d total") for r in warnings)
    assert [q.get(0) for _ in range(5)] == [3, 4, 5, 6, None]


def test_get_waits_once_and_returns_on_put_or_wake():
    q = _FrameQueue()
    t0 = time.monotonic()
    assert q.get(0.2) is None
    assert 0.15 <= time.monotonic() - t0 < 1.0

    for timeout in (0, -1):
        t0 = time.monotonic()
        assert q.get(timeout) is None
        assert time.monotonic() - t0 < 0.05

    threading.Timer(0.05, q.put, args=("late",)).start()
    t0 = time.monotonic()
    assert q.get(5) == "late"
    assert time.monotonic() - t0 < 1.0

    threading.Timer(0.05, q.wake).start()
    t0 = time.monotonic()
    assert q.get(5) is None
    assert time.monotonic() - t0 < 1.0


def test_clear_keeps_dropped_across_openings(until):
    cam = Script({"max_queue": 1}, steps=[(np.zeros(1),), (np.ones(1),)])
    cam.open()
    try:
        assert until(lambda: cam.dropped == 1)
        assert cam._receive(2)[0][0] == 1
    finally:
        cam.close()
    assert len(cam._queue._dq) == 0
    cam.open()
    try:
        assert until(lambda: cam.dropped == 2)
    finally:
        cam.close()


# ---------------------------------------------------------------------------
# PushCamera
# ---------------------------------------------------------------------------

def test_emit_hands_over_the_same_array_and_meta():
    img = np.arange(12, dtype=np.uint8).reshape(2, 2, 3)
    meta = {"k": 1}
    cam = Script(steps=[(img,), (img, {}), (img, meta)])
    cam.open()
    try:
        frames = [cam._receive(2) for _ in range(3)]
    finally:
        cam.close()
    assert all(isinstance(f, Frame) for f in frames)
    assert all(f[0] is img for f in frames)
    assert frames[0][1] == {} and frames[1][1] == {}
    assert frames[2][1] is meta
    image, m = frames[2]
    assert image is img and m == {"k": 1}


def test_receiver_thread_is_named_daemon_and_grab_uses_it():
    img = np.zeros((2, 2, 3), np.uint8)
    cam = Script(steps=[(img,)])
    cam.open()
    try:
        assert cam._rx_thread.name == "rx-Script"
        assert cam._rx_thread.daemon
        assert cam.grab() is img
    finally:
        cam.close()
    assert cam._rx_thread is None and not cam._opened and cam.released == 1


def test_receive_loop_error_reaches_consumer_after_queued_frames(lorsa_caplog):
    cam = Script(steps=[("a", None), ("b", None), RuntimeError("disk gone")])
    cam.open()
    try:
        assert cam._receive(2)[0] == "a"
        assert cam._receive(2)[0] == "b"
        for _ in range(2):
            with pytest.raises(CameraError, match=r"^Script: receiver stopped - disk gone$"):
                cam._receive(0.2)
    finally:
        cam.close()
    rec = [r for r in lorsa_caplog.records if r.name == "lorsa.camera.push" and r.levelno == logging.ERROR]
    assert len(rec) == 1
    assert rec[0].msg == "%s 수신 스레드 중단" and rec[0].getMessage() == "Script 수신 스레드 중단"
    assert rec[0].exc_info is not None

    with pytest.raises(CameraError, match=r"^Script: call open\(\) first$"):
        cam._receive(0)
    cam.steps = [("c", None)]
    cam.open()
    try:
        assert cam._receive(2)[0] == "c"
        assert cam._rx_error is None
    finally:
        cam.close()


@pytest.mark.parametrize("error, text", [(ValueError(), "ValueError"), (KeyError(""), "''"),
                                         (OSError("x"), "x")])
def test_receive_loop_error_without_text_still_reaches_consumer(error, text):
    cam = Script(steps=[error])
    cam.open()
    try:
        cam._rx_thread.join(2)
        with pytest.raises(CameraError) as exc:
            cam._receive(0.05)
        assert str(exc.value) == "Script: receiver stopped - " + text
    finally:
        cam.close()


def test_receive_loop_that_returns_gives_nothing_without_error():
    cam = Returns()
    cam.open()
    try:
        cam._rx_thread.join(2)
        assert cam._receive(0.05) is None
        assert cam._receive(0.05) is None
    finally:
        cam.close()


def test_failed_prepare_leaves_source_closed():
    class Refuses(Script):
        def _prepare(self):
            raise CameraError("Refuses: folder missing")

    cam = Refuses()
    with pytest.raises(CameraError, match="Refuses: folder missing"):
        cam.open()
    assert cam._rx_thread is None and not cam._opened
    assert not [t for t in threading.enumerate() if t.name == "rx-Refuses"]
    with pytest.raises(CameraError, match=r"^Refuses: call open\(\) first$"):
        cam._receive(0)
    cam.close()
    assert cam.released == 1


def test_close_without_open_and_failing_release():
    cam = Script()
    cam.close()
    assert cam.released == 1 and not cam._opened

    class BadRelease(Script):
        def _release(self):
            raise RuntimeError("release failed")

    cam = BadRelease(steps=[("x", None)])
    cam.open()
    assert cam._receive(2) is not None
    cam._queue.put(Frame("left", {}))
    with pytest.raises(RuntimeError, match="release failed"):
        cam.close()
    assert not cam._opened and len(cam._queue._dq) == 0
    assert not cam._rx_thread


def test_open_on_an_open_source_closes_it_first():
    cam = Script(steps=[("x", None)])
    cam.open()
    first = cam._rx_thread
    cam.open()
    try:
        assert not first.is_alive()
        assert cam.released == 1
        alive = [t for t in threading.enumerate() if t.name == "rx-Script" and t.is_alive()]
        assert alive == [cam._rx_thread]
    finally:
        cam.close()


def test_drop_inbox_receive_before_open_names_the_class():
    with pytest.raises(CameraError, match=r"^DropInboxCamera: call open\(\) first$"):
        DropInboxCamera({"path": "."})._receive(0)


def test_close_gives_up_on_a_stubborn_receiver_and_open_waits_for_it():
    """The one slow case: close() waits 5 s, then open() refuses while that receiver lives."""
    hold = threading.Event()

    class Stubborn(Script):
        def _receive_loop(self):
            self._emit("x")
            hold.wait(30)  # ignores _rx_stop

    cam = Stubborn()
    cam.open()
    assert cam._receive(2) is not None
    cam._queue.put(Frame("queued", {}))
    t0 = time.monotonic()
    cam.close()
    assert 4.5 <= time.monotonic() - t0 < 7
    assert cam.released == 1 and not cam._opened and len(cam._queue._dq) == 0
    assert cam._rx_thread is None

    with pytest.raises(CameraError, match="receiver of the previous opening is still running"):
        cam.open()
    assert not cam._opened

    hold.set()
    for t in threading.enumerate():
        if t.name == "rx-Stubborn":
            t.join(2)
    cam.open()
    try:
        assert cam._receive(2)[0] == "x"
    finally:
        hold.set()
        cam.close()


# ---------------------------------------------------------------------------
# Ctrl+C during a wait for a frame
# ---------------------------------------------------------------------------

CTRL_C_CHILD = """\
import signal, sys, tempfile, time
from lorsa.io.camera.drop_inbox import DropInboxCamera
from lorsa.io.camera.push import PushCamera, _FrameQueue

signal.signal(signal.SIGINT, signal.default_int_handler)  # a background job may start with it ignored


class Idle(PushCamera):
    def _receive_loop(self):
        while not self._rx_stop.wait(0.05):
            pass


def source(kind, timeout_s):
    cam = Idle({"timeout_s": timeout_s}) if kind == "push" else DropInboxCamera(
        {"path": tempfile.mkdtemp(), "timeout_s": timeout_s, "poll_ms": 20})
    cam.open()
    return cam


case, kind, timeout_s = sys.argv[1], sys.argv[2], float(sys.argv[3])
queue = _FrameQueue(2)
cam = None if kind == "queue" else source(kind, timeout_s)
call = {"get": lambda: queue.get(timeout_s), "receive": lambda: cam._receive(timeout_s), "grab": lambda: cam.grab()}
try:
    print("waiting", flush=True)
    call[case]()
except KeyboardInterrupt:
    print("interrupted", repr(time.time()), flush=True)
else:
    print("returned", flush=True)
# Nothing is left broken: the next frame still comes through and the source closes.
if cam is None:
    queue.put("frame")
    assert queue.get(1.0) == "frame"
else:
    cam._emit("frame", {"n": 1})
    assert cam._receive(1.0)[0] == "frame"
    cam.close()
print("usable", flush=True)
"""


@pytest.mark.parametrize("case, kind, timeout_s", [
    ("get", "queue", 30), ("get", "queue", float("inf")),
    ("receive", "push", 30), ("grab", "push", 4), ("grab", "push", float("inf")),
    ("receive", "drop_inbox", 30), ("grab", "drop_inbox", float("inf")),
])
def test_ctrl_c_ends_a_long_wait_for_a_frame_within_a_second(tmp_path, case, kind, timeout_s):
    import os
    import signal
    import subprocess
    import sys

    script = tmp_path / "child.py"
    script.write_text(CTRL_C_CHILD)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, str(script), case, kind, repr(timeout_s)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, cwd=tmp_path)
    watchdog = threading.Timer(20, proc.kill)
    watchdog.start()
    lines, sent, latency = [], None, None
    try:
        for line in proc.stdout:
            lines.append(line.strip())
            if line.startswith("waiting"):
                time.sleep(0.3)  # well inside the wait by now
                sent = time.time()
                proc.send_signal(signal.SIGINT)
            elif line.startswith("interrupted"):
                latency = float(line.split()[1]) - sent
        stderr = proc.stderr.read()
        proc.wait()
    finally:
        watchdog.cancel()
        proc.kill()
    assert proc.returncode == 0 and lines[-1] == "usable", "\n".join(lines) + "\n" + stderr
    assert latency is not None and latency < 1.0, lines


def test_open_and_close_from_two_threads_never_run_two_receivers():
    cam = Script()
    errors, most = [], []
    done = threading.Event()

    def receivers():
        return sum(1 for t in threading.enumerate() if t.name == "rx-Script" and t.is_alive())

    def watch():
        while not done.is_set():
            most.append(receivers())
            time.sleep(0.001)

    def drive(rounds):
        for i in range(rounds):
            try:
                cam.open() if i % 2 == 0 else cam.close()
            except Exception as exc:  # noqa: BLE001 - collected for the assertion
                errors.append(exc)

    watcher = threading.Thread(target=watch)
    watcher.start()
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        threads = [threading.Thread(target=drive, args=(10,)) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
    cam.close()
    cam.close()
    done.set()
    watcher.join()
    assert errors == [] and max(most) <= 1
    assert receivers() == 0 and cam._rx_thread is None and not cam._opened
