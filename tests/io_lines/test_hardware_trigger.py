"""HardwareTrigger: switches the bound camera to its trigger input line."""
import numpy as np
import pytest

from lorsa.io.camera.base import Frame, TriggerCoupledCamera, TriggerMode
from lorsa.io.trigger.base import CameraCoupledTrigger
from lorsa.io.trigger.hardware import HardwareTrigger


class GenicamLikeCamera:
    """Offers what a GenICam camera offers a trigger: a mutable ``params`` map and
    ``set_trigger_mode``, remembering the mode and applying it (reading the line and
    activation as text, with the camera's defaults) at once when open, else at open."""

    def __init__(self, params=None, opened=False):
        self.params = {} if params is None else params
        self._opened = opened
        self.mode = TriggerMode.CONTINUOUS
        self.mode_calls = []
        self.applied = []

    def set_trigger_mode(self, mode):
        self.mode = mode
        self.mode_calls.append(mode)
        if self._opened:
            self._apply()

    def open(self):
        self._opened = True
        self._apply()

    def _apply(self):
        if self.mode in (TriggerMode.CONTINUOUS, TriggerMode.SOFTWARE):
            self.applied.append((self.mode,))
        else:
            self.applied.append((self.mode, str(self.params.get("trigger_line", "Line0")),
                                 str(self.params.get("trigger_activation", "RisingEdge"))))


@pytest.mark.parametrize(
    "trig_params, cam_params, expect_params, expect_applied",
    [
        ({"line": "Line2"}, {}, {"trigger_line": "Line2"}, ("Line2", "RisingEdge")),
        (None, {"exposure_us": 5000}, {"exposure_us": 5000}, ("Line0", "RisingEdge")),
        ({"line": "Line2", "activation": "FallingEdge"}, {"trigger_line": "Line1"},
         {"trigger_line": "Line1", "trigger_activation": "FallingEdge"}, ("Line1", "FallingEdge")),
        ({"activation": "FallingEdge", "poll_timeout_s": 0.1, "edge": "rising"}, {},
         {"trigger_activation": "FallingEdge"}, ("Line0", "FallingEdge")),
        # presence alone decides: a null value is copied as it is
        ({"line": None}, {}, {"trigger_line": None}, ("None", "RisingEdge")),
        # the camera's own key wins even when it holds a null value
        ({"line": "Line3"}, {"trigger_line": None}, {"trigger_line": None}, ("None", "RisingEdge")),
    ],
)
def test_bind_copies_line_and_activation_unless_the_camera_has_them(trig_params, cam_params, expect_params,
                                                                     expect_applied):
    cam = GenicamLikeCamera(cam_params)
    before = cam.params
    trig = HardwareTrigger(trig_params)
    trig.bind_camera(cam)
    assert cam.params is before and cam.params == expect_params
    assert cam.mode_calls == [TriggerMode.HARDWARE] and trig._camera is cam
    assert cam.applied == []  # not open yet: applied while opening
    cam.open()
    assert cam.applied == [(TriggerMode.HARDWARE, *expect_applied)]


def test_bind_to_an_open_camera_applies_the_copied_line_at_once():
    cam = GenicamLikeCamera(opened=True)
    HardwareTrigger({"line": "Line4", "activation": "FallingEdge"}).bind_camera(cam)
    assert cam.applied == [(TriggerMode.HARDWARE, "Line4", "FallingEdge")]


def test_second_bind_copies_nothing_new_and_sets_the_mode_again():
    cam = GenicamLikeCamera()
    trig = HardwareTrigger({"line": "Line2"})
    trig.bind_camera(cam)
    trig.params["line"] = "Line5"
    trig.bind_camera(cam)
    assert cam.params == {"trigger_line": "Line2"}
    assert cam.mode_calls == [TriggerMode.HARDWARE, TriggerMode.HARDWARE]


def test_camera_errors_reach_the_caller_and_copied_keys_stay():
    class Refusing(GenicamLikeCamera):
        def set_trigger_mode(self, mode):
            raise RuntimeError("camera busy")

    cam = Refusing()
    with pytest.raises(RuntimeError, match="camera busy"):
        HardwareTrigger({"line": "Line1", "activation": "FallingEdge"}).bind_camera(cam)
    assert cam.params == {"trigger_line": "Line1", "trigger_activation": "FallingEdge"}

    class NoParams:
        def set_trigger_mode(self, mode):
            pass

    # a camera without params is only touched when there is something to copy
    HardwareTrigger().bind_camera(NoParams())
    with pytest.raises(AttributeError):
        HardwareTrigger({"line": "Line1"}).bind_camera(NoParams())


class ListCamera(TriggerCoupledCamera):
    """A trigger-coupled camera whose frames arrive from a list."""

    def __init__(self, params=None, frames=()):
        super().__init__(params)
        self.frames = list(frames)
        self.waits = []

    def _receive(self, timeout_s):
        self.waits.append(timeout_s)
        return self.frames.pop(0) if self.frames else None


def test_with_a_trigger_coupled_camera_the_frame_arrival_is_the_trigger():
    img = np.full((4, 5, 3), 9, np.uint8)
    cam = ListCamera({"timeout_s": 1.0}, frames=[None, Frame(img, {"device_frame_id": 17})])
    trig = HardwareTrigger({"line": "Line1", "poll_timeout_s": 0.05})
    assert isinstance(trig, CameraCoupledTrigger)
    trig.bind_camera(cam)
    assert cam._trigger_mode is TriggerMode.HARDWARE
    assert cam.params == {"timeout_s": 1.0, "trigger_line": "Line1"}
    trig.open()
    ev = trig.wait_for_trigger()
    assert ev.meta == {"device_frame_id": 17}
    assert cam.waits == [0.05, 0.05]  # an empty slice is no fault
    assert cam.grab() is img  # the pending frame, no second wait
    assert len(cam.waits) == 2
    trig.stop()
    assert trig.wait_for_trigger() is None


def test_python_subclass_extends_bind_camera():
    class Logged(HardwareTrigger):
        def bind_camera(self, camera):
            super().bind_camera(camera)
            self.bound = True

    cam = GenicamLikeCamera()
    trig = Logged({"activation": "FallingEdge"})
    trig.bind_camera(cam)
    assert trig.bound and cam.params == {"trigger_activation": "FallingEdge"}
    assert cam.mode_calls == [TriggerMode.HARDWARE]
