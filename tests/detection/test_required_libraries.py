"""A module that cannot load without OpenCV's Python binding says so, in its ImportError's own
text, with the package that brings it."""
import os
import subprocess
import sys

import pytest

# Run with the binding hidden: `import cv2` fails as it does where it is not installed.
_CHILD = """
import sys
sys.modules["cv2"] = None
try:
    __import__(sys.argv[1])
except ImportError as exc:
    print(exc)
else:
    print("loaded")
"""


@pytest.mark.parametrize("module", [
    "lorsa.inspection.modules.count.counter",
    "lorsa.inspection.modules.object_detect.crop",
    "lorsa.inspection.detect.detector_host",
])
def test_a_missing_opencv_binding_is_named_with_its_package(module):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, "-c", _CHILD, module], env=env, capture_output=True, text=True, timeout=60)
    assert r.stdout == ("cv2 cannot be imported (import of cv2 halted; None in sys.modules) - "
                        "install it with: pip install opencv-python-headless\n"), r.stdout + r.stderr
