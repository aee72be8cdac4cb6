"""Python subclasses that reach a compiled base's hook other than by a direct super() call:
a decorator around the base method, or super() from a helper, runs the base's own body once."""
import functools

import numpy as np
import pytest

from lorsa.inspection.base import BaseInspector, ModelState
from lorsa.inspection.modules.color.inspector import ColorInspector
from lorsa.io.camera.base import CameraDriver, CameraError, TriggerCoupledCamera, TriggerMode
from lorsa.io.camera.drop_inbox import DropInboxCamera
from lorsa.io.camera.gentl_grabber import GentlGrabber
from lorsa.io.camera.push import PushCamera
from lorsa.io.camera.still_reader import StillReader
from lorsa.io.camera.videocap_source import VideocapSource
from lorsa.io.sink.base import ResultSink
from lorsa.io.sink.ledger_feed import LedgerFeed
from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
from lorsa.io.sink.relay_sink import RelaySinkSink
from lorsa.io.trigger.base import CameraCoupledTrigger, TriggerSource
from lorsa.io.trigger.coil_watch import CoilWatchTrigger
from lorsa.io.trigger.hardware import HardwareTrigger
from lorsa.io.trigger.software import SoftwareTrigger
from lorsa.schemas.common import InspectionResult, Verdict


def counted(fn):
    """A decorator as host code writes them: counts each call, then calls through."""
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        wrapper.calls += 1
        return fn(*args, **kwargs)
    wrapper.calls = 0
    return wrapper


class Store:
    def __init__(self):
        self.rows = []

    def append(self, **row):
        self.rows.append(row)


CAM = TriggerCoupledCamera()
RESULT = InspectionResult(Verdict.OK, 0.1, 0.5, "color")

# class, hook, arguments (built from the new object), and what the base's own body leaves:
# a check of (object, result), or the error it raises.
CASES = [
    (CameraDriver, "open", lambda o: (), lambda o, r: o._opened is True),
    (TriggerCoupledCamera, "set_trigger_mode", lambda o: (TriggerMode.SOFTWARE,),
     lambda o, r: o._trigger_mode is TriggerMode.SOFTWARE),
    (StillReader, "open", lambda o: (), (CameraError, "'path' parameter is required")),
    (VideocapSource, "grab", lambda o: (), (CameraError, r"call open\(\) first")),
    (PushCamera, "_receive", lambda o: (0.01,), (CameraError, r"call open\(\) first")),
    (DropInboxCamera, "_prepare", lambda o: (), (CameraError, "'path' parameter is required")),
    (GentlGrabber, "_receive", lambda o: (0.01,), (CameraError, r"call open\(\) first")),
    (TriggerSource, "_next_event", lambda o: ({"k": 1},), lambda o, r: r.meta == {"k": 1}),
    (CameraCoupledTrigger, "bind_camera", lambda o: (CAM,), lambda o, r: o._camera is CAM),
    (SoftwareTrigger, "wait_for_trigger", lambda o: o.fire({"n": 2}) or (), lambda o, r: r.meta == {"n": 2}),
    (HardwareTrigger, "bind_camera", lambda o: (TriggerCoupledCamera(),),
     lambda o, r: o._camera._trigger_mode is TriggerMode.HARDWARE),
    (CoilWatchTrigger, "stop", lambda o: (), lambda o, r: o._stop.is_set()),
    (ResultSink, "send", lambda o: (RESULT, {}), (NotImplementedError, "send")),
    (LedgerFeed, "send", lambda o: o.bind_store(Store()) or (RESULT, {"product_id": "p"}),
     lambda o, r: o._store.rows[0]["product_id"] == "p"),
    (PlcWordSinkSink, "_reg", lambda o: o.params.update(seq_register="9") or ("seq_register", 7),
     lambda o, r: r == 9),
    (RelaySinkSink, "_set_pin", lambda o: (1, True), lambda o, r: r is None),
    (BaseInspector, "teach", lambda o: ([], {}), (NotImplementedError, "teach")),
    (ColorInspector, "teach", lambda o: (None, {"expected": "50,0,0"}),
     lambda o, r: r.params["ref_lab"] == [50.0, 0.0, 0.0]),
    (ColorInspector, "inspect", lambda o: (None, None), (TypeError, "np.ndarray")),
]


@pytest.mark.parametrize("base, hook, args, outcome", CASES, ids=[f"{c[0].__name__}.{c[1]}" for c in CASES])
def test_a_wrapped_base_hook_runs_the_base_once(base, hook, args, outcome):
    wrapper = counted(getattr(base, hook))
    obj = type("Wrapped" + base.__name__, (base,), {hook: wrapper, "name": "wrapped"})()
    call_args = args(obj)
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0], match=outcome[1]):
            getattr(obj, hook)(*call_args)
    else:
        assert outcome(obj, getattr(obj, hook)(*call_args))
    assert wrapper.calls == 1


def test_super_from_a_helper_or_a_lambda():
    class ViaHelper(ColorInspector):
        name = "via_helper"

        def _base_teach(self, images, config):
            return super().teach(images, config)

        def teach(self, images, config):
            return self._base_teach(images, config)

        inspect = lambda self, image, state, **kw: super(ViaHelper, self).inspect(image, state, **kw)  # noqa: E731

    st = ViaHelper().teach(None, {"expected": "50,0,0"})
    assert st.module == "via_helper"
    r = ViaHelper().inspect(np.full((4, 4, 3), 119, np.uint8), st, with_overlay=False)
    assert r.module == "via_helper" and r.details["ref_lab"] == [50.0, 0.0, 0.0]


def test_calls_from_cpp_still_reach_the_python_override():
    class Pins(RelaySinkSink):
        _set_pin = counted(RelaySinkSink._set_pin)

    sink = Pins({"ok_pin": 3, "ng_pin": 4})
    sink.send(RESULT, {})  # the compiled send sets both pins through the override
    assert Pins._set_pin.calls == 2
