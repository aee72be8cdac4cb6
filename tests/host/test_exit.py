"""The interpreter exits cleanly while daemon threads of the camera and trigger modules are
still at work: CPython cuts such threads off at shutdown, and that must never crash."""
import os
import subprocess
import sys
import textwrap

import pytest

SRC = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "src")

SCRIPTS = {
    # A Python receive loop that never looks at the stop signal.
    "python receive loop": """
        from lorsa.io.camera.push import PushCamera
        class Busy(PushCamera):
            def _receive_loop(self):
                while True:
                    time.sleep(0.001)
        Busy().open()
    """,
    # A receive loop that fails with an error whose text takes Python code to make, while
    # the host exits: the receiver records and logs it with no C++ handler active.
    "failing receive loop": """
        import atexit
        from lorsa.io.camera.push import PushCamera
        inside = threading.Event()
        def busy(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                pass
        class Slow(Exception):
            def __str__(self):
                inside.set()
                busy(2.0)
                return "slow"
        class Failing(PushCamera):
            def _receive_loop(self):
                raise Slow()
        Failing().open()
        inside.wait(10)
        atexit.register(busy, 0.3)
    """,
    # An open watch folder (receiver polling) and a consumer waiting for frames.
    "watch folder": """
        from lorsa.io.camera.drop_inbox import DropInboxCamera
        cam = DropInboxCamera({"path": tempfile.mkdtemp(), "poll_ms": 10})
        cam.open()
        threading.Thread(target=lambda: [cam._receive(0.02) for _ in range(10**6)], daemon=True).start()
    """,
    # Waiters on the software trigger, one woken again and again.
    "software trigger": """
        from lorsa.io.trigger.software import SoftwareTrigger
        trig = SoftwareTrigger()
        trig.open()
        threading.Thread(target=lambda: [trig.wait_for_trigger() for _ in range(10**6)], daemon=True).start()
        threading.Thread(target=lambda: [trig.fire() or time.sleep(0.001) for _ in range(10**6)],
                         daemon=True).start()
    """,
}


@pytest.mark.parametrize("name", sorted(SCRIPTS))
def test_exit_with_daemon_threads_inside_the_modules(name):
    code = "import tempfile, threading, time\n" + textwrap.dedent(SCRIPTS[name]) + "time.sleep(0.2)\n"
    env = dict(os.environ, PYTHONPATH=os.path.abspath(SRC))
    for _ in range(3):  # the moment of exit varies; a crash shows within a few runs
        proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=60)
        assert proc.returncode == 0, proc.stderr.decode(errors="replace")[-2000:]
