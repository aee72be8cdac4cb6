"""Node access, convenience settings, vendor features and trigger modes."""
import logging

import pytest

from genicam_doubles import EAccessMode

LOGGER = "lorsa.camera.harvester"


def warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


@pytest.fixture
def TriggerMode():
    from lorsa.io.camera.base import TriggerMode
    return TriggerMode


@pytest.mark.parametrize("call", [
    lambda c: c._node_map(),
    lambda c: c._set_node("Width", 640),
    lambda c: c._execute_node("TriggerSoftware"),
])
def test_node_access_needs_an_open_camera(gentl, gg, call):
    cam = gg.GentlGrabber(gentl.params)
    for _ in range(2):
        with pytest.raises(gg.CameraError, match=r"^GentlGrabber: call open\(\) first$"):
            call(cam)
        cam.open()
        cam.close()


def test_set_node(opened, gentl, gg, lorsa_caplog):
    gentl.node("Width", 100)
    gentl.node("Gain", 1, refuse=True)
    assert opened._set_node("Width", 640) is True and gentl.nodes["Width"].value == 640
    assert opened._set_node("Nope", 1) is False
    assert warnings(lorsa_caplog) == []
    assert opened._set_node("Gain", 5) is False
    assert warnings(lorsa_caplog) == ["node setting failed (ignored) Gain=5: Gain refuses 5"]
    with pytest.raises(gg.CameraError, match=r"^GenICam node not found: Nope$"):
        opened._set_node("Nope", 1, required=True)
    with pytest.raises(gg.CameraError) as info:
        opened._set_node("Gain", 5, required=True)
    assert str(info.value) == "failed to set node Gain=5: Gain refuses 5"
    assert info.value.__cause__ is not None
    with pytest.raises(TypeError):
        opened._set_node("Gain", 5, True)  # required is keyword-only


def test_execute_node(opened, gentl, lorsa_caplog):
    gentl.command("TriggerSoftware")
    gentl.command("Broken", fail=True)
    gentl.node("NotACommand", False)
    assert opened._execute_node("TriggerSoftware") is True and gentl.executed == ["TriggerSoftware"]
    assert opened._execute_node("NotACommand") is True and gentl.writes == [("NotACommand", True)]
    assert opened._execute_node("Broken") is False
    assert opened._execute_node("Absent") is False
    assert warnings(lorsa_caplog) == ["command execution failed Broken: Broken cannot execute",
                                      "no such command node: Absent"]


def test_exposure_goes_to_the_first_candidate_the_camera_has(gentl, gg, lorsa_caplog):
    gentl.node("ExposureAuto", "Continuous")
    gentl.node("ExposureTimeAbs", 100.0)
    gentl.node("ExposureTimeRaw", 1)
    cam = gg.GentlGrabber(dict(gentl.params, exposure_us=5000))
    cam.open()
    assert gentl.writes[:4] == [("ExposureAuto", "Off")] * 3 + [("ExposureTimeAbs", 5000)]
    assert ("ExposureTimeRaw", 5000) not in gentl.writes
    assert warnings(lorsa_caplog) == []
    cam.close()


def test_frame_rate_prerequisites(gentl, gg):
    for name in ("AcquisitionFrameRateEnabled", "AcquisitionFrameRateAuto", "AcquisitionFrameRate"):
        gentl.node(name)
    cam = gg.GentlGrabber(dict(gentl.params, fps=30))
    cam.open()
    assert gentl.writes[:5] == [("AcquisitionFrameRateEnabled", True), ("AcquisitionFrameRateAuto", "Off"),
                                ("AcquisitionFrameRateEnabled", True), ("AcquisitionFrameRateAuto", "Off"),
                                ("AcquisitionFrameRate", 30)]
    cam.close()


def test_convenience_key_without_a_taking_node_warns_and_opens(gentl, gg, lorsa_caplog):
    gentl.node("Width", 100, refuse=True)
    cam = gg.GentlGrabber(dict(gentl.params, gain=3, width=""))
    cam.open()
    assert cam._opened
    assert ("Width", "") in gentl.writes  # an empty value is still written
    assert warnings(lorsa_caplog) == [
        "node setting failed (ignored) Width=: Width refuses ''",
        "'width' 를 적용할 노드를 못 찾음(후보 ['Width']). 이 카메라의 실제 노드명을 params.features 에 직접 지정하세요.",
        "'gain' 를 적용할 노드를 못 찾음(후보 ['Gain', 'GainRaw', 'GainAbs']). "
        "이 카메라의 실제 노드명을 params.features 에 직접 지정하세요.",
    ]
    cam.close()


def test_features_override_convenience_settings_and_trigger_step_overrides_features(gentl, gg):
    gentl.node("Width", 100)
    gentl.node("TriggerMode", "Off")
    cam = gg.GentlGrabber(dict(gentl.params, width=320, features={"Width": 640, "TriggerMode": "On"}))
    cam.open()
    assert gentl.writes == [("Width", 320), ("Width", 640), ("TriggerMode", "On"), ("TriggerMode", "Off")]
    assert gentl.nodes["Width"].value == 640
    cam.close()


def test_no_settings_write_nothing_but_the_trigger_mode(gentl, gg):
    gentl.node("TriggerMode", "Off")
    gentl.node("Width", 100)
    cam = gg.GentlGrabber(dict(gentl.params, features={}))
    cam.open()
    assert gentl.writes == [("TriggerMode", "Off")]
    cam.close()


@pytest.mark.parametrize("selector, written, warned", [
    (dict(symbolics=["ExposureStart", "ExposureActive"]), [("TriggerSelector", "ExposureStart")], False),
    (dict(symbolics=[], refuse=True),
     [("TriggerSelector", s) for s in ("FrameStart", "ExposureStart", "AcquisitionStart", "ExposureActive")], True),
    (dict(symbolics=["FrameStart"], access=EAccessMode.RO), [], False),
])
def test_trigger_selector_choice(opened, gentl, TriggerMode, lorsa_caplog, selector, written, warned):
    gentl.node("TriggerSelector", **selector)
    gentl.node("TriggerMode", "Off")
    gentl.node("TriggerSource", "Line1")
    opened.set_trigger_mode(TriggerMode.SOFTWARE)
    assert gentl.writes == written + [("TriggerMode", "On"), ("TriggerSource", "Software")]
    expected = ["TriggerSelector 후보 ['FrameStart', 'ExposureStart', 'AcquisitionStart', 'ExposureActive'] 를 모두 "
                "적용하지 못했습니다(이 카메라 지원=[]). params.features 로 직접 지정하세요."]
    assert [w for w in warnings(lorsa_caplog) if w.startswith("TriggerSelector")] == (expected if warned else [])


def test_trigger_mode_switches_on_an_open_camera(opened, gentl, TriggerMode):
    for name in ("TriggerMode", "TriggerSource", "TriggerActivation"):
        gentl.node(name)
    opened.params.update(trigger_line=1, trigger_activation="FallingEdge")
    opened.set_trigger_mode(TriggerMode.HARDWARE)
    assert gentl.writes == [("TriggerMode", "On"), ("TriggerSource", "1"), ("TriggerActivation", "FallingEdge")]
    gentl.writes.clear()
    opened.set_trigger_mode(TriggerMode.CONTINUOUS)
    assert gentl.writes == [("TriggerMode", "Off")]
    assert opened._ia.calls == ["start"]  # acquisition neither stopped nor restarted


def test_refused_trigger_nodes_warn_once_each(opened, gentl, TriggerMode, lorsa_caplog):
    gentl.node("TriggerMode", "Off", refuse=True)
    gentl.node("TriggerSource", "Line0", refuse=True)
    opened.set_trigger_mode(TriggerMode.SOFTWARE)
    assert warnings(lorsa_caplog) == ["node setting failed (ignored) TriggerMode=On: TriggerMode refuses 'On'",
                                      "node setting failed (ignored) TriggerSource=Software: "
                                      "TriggerSource refuses 'Software'"]
    assert opened._trigger_mode == TriggerMode.SOFTWARE


def test_python_subclass_hooks_are_used(gentl, gg, TriggerMode):
    seen = []

    class Cam(gg.GentlGrabber):
        def _set_node(self, name, value, *, required=False):
            seen.append((name, value, required))
            return super()._set_node(name, value, required=required)

    cam = Cam(dict(gentl.params, features={"PixelFormat": "Mono8"}))
    cam.open()
    assert seen == [("PixelFormat", "Mono8", True), ("TriggerMode", "Off", False)]
    cam.close()
