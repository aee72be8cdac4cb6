"""Ctrl+C with a GenICam camera, through the simulated producer of the genicam wheel in
child processes that receive a real SIGINT: Python's handler stays in place across the
consumer library's calls, a long wait ends as KeyboardInterrupt within a second, and the
camera stays usable afterwards. Skipped without the `genicam` extra."""
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

pytest.importorskip("harvesters.core")
genicam = pytest.importorskip("genicam")
VIKY = Path(genicam.__file__).parent / "viky.cti"
if not VIKY.is_file():
    pytest.skip("the installed genicam ships no simulated producer", allow_module_level=True)

PRELUDE = """\
import signal, sys, time
from lorsa.io.camera.gentl_grabber import GentlGrabber, enumerate_devices

# Ctrl+C raises KeyboardInterrupt even when the test runner runs with SIGINT ignored (a
# background job), which the child would otherwise inherit.
signal.signal(signal.SIGINT, signal.default_int_handler)


def say(*words):
    print(*words, flush=True)


def interrupted(label, call):
    # The parent sends SIGINT a moment after it reads the "waiting" line.
    try:
        say("waiting", label)
        call()
    except KeyboardInterrupt:
        say("interrupted", label, repr(time.time()))
    else:
        say("not-interrupted", label)


"""


def run_child(tmp_path, body, timeout=60):
    """Runs PRELUDE + body; answers its stdout lines and the latency of every SIGINT sent
    on a "waiting" line (seconds from sending to the child's KeyboardInterrupt)."""
    script = tmp_path / "child.py"
    script.write_text(PRELUDE + body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), GENICAM_GENTL64_PATH=str(VIKY.parent))
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)
    watchdog = threading.Timer(timeout, proc.kill)
    watchdog.start()
    lines, latency, sent = [], {}, {}
    try:
        for line in proc.stdout:
            words = line.split()
            lines.append(line.rstrip("\n"))
            if words[:1] == ["waiting"]:
                time.sleep(0.3)  # the child is inside its wait by now
                sent[words[1]] = time.time()
                proc.send_signal(signal.SIGINT)
            elif words[:1] == ["interrupted"]:
                latency[words[1]] = float(words[2]) - sent[words[1]]
        stderr = proc.stderr.read()
        proc.wait()
    finally:
        watchdog.cancel()
        proc.kill()
    assert proc.returncode == 0, "\n".join(lines) + "\n" + stderr
    return lines, latency


def test_host_handler_survives_open_close_and_enumeration(tmp_path):
    lines, _ = run_child(tmp_path, """\
def host_handler(signum, frame):
    raise KeyboardInterrupt


for handler in (host_handler, signal.SIG_IGN, signal.default_int_handler):
    signal.signal(signal.SIGINT, handler)
    kept = lambda: signal.getsignal(signal.SIGINT) is handler
    assert enumerate_devices()["devices"]
    say("enumerate", kept())
    cam = GentlGrabber({"serial": "1"})
    cam.open()
    say("open", kept())
    assert cam._receive(5.0) is not None
    cam.close()
    say("close", kept())
""")
    assert lines == ["enumerate True", "open True", "close True"] * 3


def test_ctrl_c_ends_long_waits_and_the_camera_stays_usable(tmp_path):
    lines, latency = run_child(tmp_path, """\
cam = GentlGrabber({"serial": "0", "fps": 50.0})
cam.open()
nodes = cam._node_map()
nodes.AcquisitionStop.execute()  # a silent camera: a fetch waits out its whole time-out
interrupted("fetch", lambda: cam._receive(30.0))
say("locked", cam._fetch_lock.locked())
cam._fetch_lock.acquire()  # held elsewhere: the next caller waits for the lock
interrupted("lock", lambda: cam._receive(30.0))
cam._fetch_lock.release()
nodes.AcquisitionStart.execute()
say("frame", cam._receive(5.0) is not None)
cam.close()
interrupted("closed", lambda: time.sleep(30))
""")
    assert [line.split()[0:2] for line in lines] == [
        ["waiting", "fetch"], ["interrupted", "fetch"], ["locked", "False"],
        ["waiting", "lock"], ["interrupted", "lock"], ["frame", "True"],
        ["waiting", "closed"], ["interrupted", "closed"]]
    assert all(0 <= t < 1.0 for t in latency.values()), latency


def test_zero_time_out_returns_at_once_on_a_silent_camera(tmp_path):
    lines, _ = run_child(tmp_path, """\
cam = GentlGrabber({"serial": "2", "fps": 50.0})
cam.open()
nodes = cam._node_map()
nodes.AcquisitionStop.execute()
time.sleep(0.1)
while cam._receive(0.05) is not None:  # frames delivered before the stop
    pass
for timeout_s in (0.0, -1.0, float("nan")):
    start = time.monotonic()
    frame = cam._receive(timeout_s)
    say(timeout_s, frame, time.monotonic() - start < 0.5, cam._fetch_lock.locked())
cam.params["timeout_s"] = 0
try:
    cam.grab()
except Exception as e:
    say(type(e).__name__)
nodes.AcquisitionStart.execute()
time.sleep(0.2)
say("ready", cam._receive(0) is not None)
cam.close()
""")
    assert lines == ["0.0 None True False", "-1.0 None True False", "nan None True False", "CameraError",
                     "ready True"]
