"""Host bases and records: what every camera, trigger and sink builds on."""
import collections
import enum
import threading
import time
import types

import numpy as np
import pytest

from lorsa.io.camera.base import CameraDriver, CameraError, Frame, TriggerCoupledCamera, TriggerMode
from lorsa.io.sink.base import ResultSink, SinkError
from lorsa.io.trigger.base import CameraCoupledTrigger, TriggerError, TriggerSource
from lorsa.schemas.common import InspectionResult, RuntimeState, TriggerEvent, Verdict


def test_enums_are_real_enums_with_text_values():
    assert issubclass(Verdict, enum.Enum) and issubclass(RuntimeState, enum.Enum)
    assert [v.value for v in Verdict] == ["OK", "NG", "ERROR"]
    assert {s.name for s in RuntimeState} == {"IDLE", "RUNNING", "TEACHING", "RECOVERING", "ERROR"}
    assert [m.name for m in TriggerMode] == ["CONTINUOUS", "SOFTWARE", "HARDWARE"]
    assert {RuntimeState.IDLE: 1}[RuntimeState.IDLE] == 1


@pytest.mark.parametrize("cls", [CameraError, TriggerError, SinkError])
def test_layer_errors_are_runtime_errors(cls):
    assert issubclass(cls, RuntimeError)
    assert str(cls("x: do y")) == "x: do y"


def test_inspection_result_named_construction_and_defaults():
    before = time.time()
    r = InspectionResult(verdict=Verdict.NG, score=0.8, threshold=0.5, module="color", details={"de": 3.2},
                         overlay="")
    assert r.verdict is Verdict.NG and r.score == 0.8 and r.module == "color"
    assert r.details == {"de": 3.2} and r.roi == {} and r.frame_id is None and r.elapsed_ms == 0.0
    assert before <= r.inspected_at <= time.time()
    r.frame_id, r.roi, r.elapsed_ms = 7, {"x": 1, "y": 2, "w": 3, "h": 4}, 12.5
    assert (r.frame_id, r.roi["w"], r.elapsed_ms) == (7, 3, 12.5)
    with pytest.raises(TypeError):
        InspectionResult(verdict="NG", score=0.1, threshold=0.5, module="m")


def test_inspection_result_error_and_details_never_absent():
    r = InspectionResult.error("count", "model missing")
    assert r.verdict is Verdict.ERROR and r.module == "count" and "model missing" in r.details.values()
    assert InspectionResult(Verdict.OK, 0.0, 1.0, "m", details=None).details == {}


def test_frame_is_a_pair():
    img = np.zeros((2, 3, 3), np.uint8)
    image, meta = Frame(img)
    assert image is img and meta == {}
    f = Frame(img, {"source_file": "a.png"})
    assert f[1] == {"source_file": "a.png"} and len(f) == 2 and f[-2] is img


class _Cam(TriggerCoupledCamera):
    """A Python camera: frames come from a list."""

    def __init__(self, params=None, frames=()):
        super().__init__(params)
        self.frames = list(frames)
        self.modes = []

    def _receive(self, timeout_s):
        self.last_timeout = timeout_s
        if not self._opened:
            raise CameraError("_Cam: call open() first")
        return self.frames.pop(0) if self.frames else None

    def set_trigger_mode(self, mode):
        super().set_trigger_mode(mode)
        self.modes.append(mode)


def test_python_camera_subclass_grab_built_on_receive():
    img = np.ones((2, 2, 3), np.uint8)
    cam = _Cam({"timeout_s": "0.25"}, [Frame(img, {"n": 1})])
    assert cam._trigger_mode is TriggerMode.CONTINUOUS and cam._opened is False
    with pytest.raises(CameraError, match="call open"):
        cam.grab()
    cam.open()
    assert cam._opened
    assert cam.grab() is img and cam.last_timeout == 0.25
    with pytest.raises(CameraError, match=r"^_Cam: no frame within 0.25 s"):
        cam.grab()
    cam.set_trigger_mode(TriggerMode.HARDWARE)
    assert cam._trigger_mode is TriggerMode.HARDWARE and cam.modes == [TriggerMode.HARDWARE]
    cam.close()
    assert not cam._opened


def test_base_hooks_without_body_say_so():
    with pytest.raises(NotImplementedError, match="CameraDriver"):
        CameraDriver().grab()
    with pytest.raises(NotImplementedError, match="ResultSink"):
        ResultSink().send(None, {})
    assert CameraDriver().params == {} and ResultSink({"a": 1}).params == {"a": 1}


def test_camera_coupled_trigger_makes_the_frame_pending():
    img = np.zeros((1, 1, 3), np.uint8)
    cam = _Cam(frames=[None, Frame(img, {"device_serial": "S1"})])
    cam.open()
    trig = CameraCoupledTrigger({"poll_timeout_s": 0.05})
    trig.bind_camera(cam)
    trig.open()
    ev = trig.wait_for_trigger()
    assert isinstance(ev, TriggerEvent) and ev.meta == {"device_serial": "S1"} and cam.last_timeout == 0.05
    assert cam._pending is not None
    assert cam.grab() is img and cam._pending is None


def test_camera_coupled_trigger_stop_within_a_slice_and_unbound_error():
    cam = _Cam()
    cam.open()
    trig = CameraCoupledTrigger({"poll_timeout_s": 0.05})
    trig.bind_camera(cam)
    trig.open()
    out = []
    t = threading.Thread(target=lambda: out.append(trig.wait_for_trigger()))
    t.start()
    time.sleep(0.1)
    t0 = time.monotonic()
    trig.stop()
    t.join(2)
    assert out == [None] and time.monotonic() - t0 < 0.5
    with pytest.raises(TriggerError, match="bind_camera"):
        CameraCoupledTrigger().wait_for_trigger()


def test_python_trigger_and_sink_subclasses():
    class Once(TriggerSource):
        def wait_for_trigger(self):
            return None if self._stop.is_set() else self._next_event({"k": 1})

    trig = Once()
    trig.open()
    assert trig.wait_for_trigger().meta == {"k": 1}
    trig.close()
    assert trig.wait_for_trigger() is None and trig._stop.is_set()
    trig.open()
    assert not trig._stop.is_set()

    class Collect(ResultSink):
        def __init__(self, params=None):
            super().__init__(params)
            self.sent = []

        def send(self, result, context):
            self.sent.append((result.verdict, context["product_id"]))

    sink = Collect()
    sink.open()
    sink.send(InspectionResult.error("m", "x"), {"product_id": "P1", "image": None})
    sink.close()
    assert sink.sent == [(Verdict.ERROR, "P1")]


def test_compiled_subclasses_from_other_modules_share_the_bases():
    from lorsa.io.camera.drop_inbox import DropInboxCamera
    from lorsa.io.camera.gentl_grabber import GentlGrabber, HarvesterCamera
    from lorsa.io.camera.push import PushCamera
    from lorsa.io.camera.still_reader import StillReader
    from lorsa.io.sink.ledger_feed import LedgerFeed
    from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
    from lorsa.io.trigger.coil_watch import CoilWatchTrigger
    from lorsa.io.trigger.hardware import HardwareTrigger
    from lorsa.io.trigger.software import SoftwareTrigger

    assert issubclass(DropInboxCamera, PushCamera) and issubclass(PushCamera, TriggerCoupledCamera)
    assert issubclass(GentlGrabber, TriggerCoupledCamera) and HarvesterCamera is GentlGrabber
    assert issubclass(StillReader, CameraDriver)
    assert issubclass(HardwareTrigger, CameraCoupledTrigger)
    assert issubclass(CoilWatchTrigger, TriggerSource) and issubclass(SoftwareTrigger, TriggerSource)
    assert issubclass(PlcWordSinkSink, ResultSink) and issubclass(LedgerFeed, ResultSink)
    # Fields of a base defined in another module are the same fields on the subclass.
    cam = DropInboxCamera({"folder": "/nonexistent"})
    assert cam.params == {"folder": "/nonexistent"} and cam._opened is False and cam._pending is None
    with pytest.raises(CameraError, match="^DropInboxCamera: call open"):
        cam._receive(0.01)


def test_python_subclass_of_a_compiled_subclass_overrides_inherited_hooks():
    from lorsa.io.camera.push import PushCamera
    from lorsa.io.trigger.hardware import HardwareTrigger
    from lorsa.io.trigger.software import SoftwareTrigger

    img = np.zeros((4, 4, 3), np.uint8)

    class Burst(PushCamera):
        def _receive_loop(self):
            self._emit(img, {"i": 1})
            self._rx_stop.wait(5)

    cam = Burst({"timeout_s": 2})
    cam.open()
    try:
        assert cam.grab() is img  # the base's grab() over PushCamera's _receive
    finally:
        cam.close()

    class Tagged(SoftwareTrigger):
        def _next_event(self, meta):
            ev = super()._next_event(meta)
            ev.meta["tag"] = "x"
            return ev

    trig = Tagged()
    trig.open()
    trig.fire({"n": 1})
    assert trig.wait_for_trigger().meta == {"n": 1, "tag": "x"}

    bound = []

    class Recorded(HardwareTrigger):
        def bind_camera(self, camera):
            bound.append(camera)
            super().bind_camera(camera)

    cam2 = _Cam()
    Recorded({"line": "Line2"}).bind_camera(cam2)
    assert bound == [cam2] and cam2.params["trigger_line"] == "Line2"
    assert cam2._trigger_mode is TriggerMode.HARDWARE


def test_inspection_result_overlay_is_text_or_none():
    from lorsa.schemas.common import InspectionResult, Verdict
    assert InspectionResult(Verdict.OK, 0.0, 1.0, "m").overlay == ""
    assert InspectionResult.error("m", "boom").overlay == ""
    r = InspectionResult(Verdict.NG, 2.0, 1.0, "m", overlay=None)
    assert r.overlay is None
    r.overlay = "UE5HIQ=="
    assert r.overlay == "UE5HIQ=="


class _Numbered:
    """An integer-like frame number (as NumPy's integers are)."""

    def __index__(self):
        return 41


@pytest.mark.parametrize("field,given,kept", [
    ("details", types.MappingProxyType({"de": 1.5}), {"de": 1.5}),
    ("details", collections.ChainMap({"a": 1}), {"a": 1}),
    ("details", None, {}),
    ("roi", types.MappingProxyType({"x": 1, "y": 2, "w": 3, "h": 4}), {"x": 1, "y": 2, "w": 3, "h": 4}),
    ("roi", None, {}),
    ("frame_id", "cam1-0007", "cam1-0007"),
    ("frame_id", 7, 7),
    ("frame_id", np.int64(12), 12),
    ("frame_id", _Numbered(), 41),
    ("frame_id", None, None),
    ("overlay", "UE5HIQ==", "UE5HIQ=="),
    ("overlay", None, None),
])
def test_inspection_result_fields_hold_what_their_types_say(field, given, kept):
    built = InspectionResult(Verdict.OK, 0.0, 1.0, "m", **{field: given})
    later = InspectionResult(Verdict.OK, 0.0, 1.0, "m")
    setattr(later, field, given)
    for r in (built, later):
        got = getattr(r, field)
        assert got == kept and type(got) is type(kept)


@pytest.mark.parametrize("field,given,match", [
    ("details", [("a", 1)], "InspectionResult.details must be a dict, not list"),
    ("details", "x", "InspectionResult.details must be a dict, not str"),
    ("roi", (1, 2, 3, 4), "InspectionResult.roi must be a dict, not tuple"),
    ("frame_id", 1.5, "InspectionResult.frame_id must be text or an integer, not float"),
    ("frame_id", True, "InspectionResult.frame_id must be text or an integer, not bool"),
    ("frame_id", b"7", "InspectionResult.frame_id must be text or an integer, not bytes"),
    ("overlay", b"PNG", "InspectionResult.overlay must be base64 PNG text or None, not bytes"),
    ("overlay", 0, "InspectionResult.overlay must be base64 PNG text or None, not int"),
])
def test_inspection_result_refuses_what_its_fields_cannot_hold(field, given, match):
    with pytest.raises(TypeError, match=match):
        InspectionResult(Verdict.OK, 0.0, 1.0, "m", **{field: given})
    r = InspectionResult(Verdict.OK, 0.0, 1.0, "m")
    with pytest.raises(TypeError, match=match):
        setattr(r, field, given)
    assert getattr(r, field) == getattr(InspectionResult(Verdict.OK, 0.0, 1.0, "m"), field)  # unchanged


class _BadNumber:
    """An integer-like frame number whose conversion fails."""

    def __index__(self):
        raise ValueError("no frame number here")


def test_a_frame_id_whose_conversion_fails_raises_that_error_and_keeps_the_field():
    with pytest.raises(ValueError, match="no frame number here"):
        InspectionResult(Verdict.OK, 0.0, 1.0, "m", frame_id=_BadNumber())
    r = InspectionResult(Verdict.OK, 0.0, 1.0, "m", frame_id=3)
    with pytest.raises(ValueError, match="no frame number here"):
        r.frame_id = _BadNumber()
    assert r.frame_id == 3


def test_a_dict_given_to_a_record_is_kept_as_is():
    details, meta = {"de": 1.0}, {"shot": 1}
    assert InspectionResult(Verdict.OK, 0.0, 1.0, "m", details=details).details is details
    assert TriggerEvent(meta).meta is meta


def test_trigger_event_meta_is_a_dict_by_every_road():
    proxy = types.MappingProxyType({"coil": 3})

    class Fired(TriggerSource):
        def wait_for_trigger(self):
            return self._next_event(proxy)

    from lorsa.io.trigger.software import SoftwareTrigger
    soft = SoftwareTrigger()
    soft.open()
    soft.fire(proxy)
    later = TriggerEvent()
    later.meta = proxy
    for ev in (TriggerEvent(proxy), later, Fired().wait_for_trigger(), soft.wait_for_trigger()):
        assert type(ev.meta) is dict and ev.meta["coil"] == 3
    with pytest.raises(TypeError, match="TriggerEvent.meta must be a dict, not list"):
        TriggerEvent([("coil", 3)])
    with pytest.raises(TypeError, match="TriggerEvent.meta must be a dict, not int"):
        later.meta = 5
