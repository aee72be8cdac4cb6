"""Camera diagnosis: report, GenTL checks, connection, features and capture steps."""
import logging

import numpy as np
import pytest

from genicam_doubles import AccessDeniedException, Component, DeviceInfo

CABLING_HINT = ("(1) power and cabling (GigE: link LED, PoE supply) (2) same subnet (3) firewall (4) **a vendor GenTL "
                "producer often opens only that vendor's cameras** - install the SDK of the camera you actually have.")
EXCLUSIVE_HINT = ("Exclusive access was denied - a vendor viewer (SpinView, pylon Viewer, ...) or another program is "
                  "holding the camera. **Close it.** As it is, exposure, frame rate and trigger settings do not take "
                  "effect, so both performance and verdicts come out wrong.")
NO_FRAME_HINT = ("Connected, but no frame arrives. Check whether trigger mode is on, and whether exposure and "
                 "lighting are sufficient.")
BAYER_HINT = ("Colour camera - **check the channel order with your own eyes**. If red and blue are swapped, correct "
              "it with params.bayer_cv_code.")
DARK_HINT = "The image is almost black - check the lens cap, aperture and exposure."


@pytest.fixture
def dg():
    from lorsa.io.camera import diagnose
    return diagnose


@pytest.fixture
def Cam():
    """A camera double of any driver: scripted open/grab/close and optional GenICam members."""
    from lorsa.io.camera.base import CameraDriver, CameraError

    class Cam(CameraDriver):
        def __init__(self, frame=None, open_error=None, grab_error=None, close_error=None, **members):
            super().__init__({})
            self.frame = np.zeros((4, 6, 3), np.uint8) if frame is None else frame
            self.open_error, self.grab_error, self.close_error = open_error, grab_error, close_error
            self.calls = []
            for k, v in members.items():
                setattr(self, k, v)

        def open(self):
            self.calls.append("open")
            if self.open_error:
                raise self.open_error

        def grab(self):
            self.calls.append("grab")
            if self.grab_error:
                raise self.grab_error
            return self.frame

        def close(self):
            self.calls.append("close")
            if self.close_error:
                raise self.close_error

    Cam.CameraError = CameraError
    return Cam


def test_step_and_finish(dg):
    assert dg._step("x", True) == {"step": "x", "ok": True, "detail": "", "hint": "", "data": {}}
    empty, full = {}, {"a": 1}
    assert dg._step("x", False, data=empty)["data"] is not empty
    assert dg._step(name="x", ok=False, detail="d", hint="h", data=full)["data"] is full
    steps = [dg._step("a", True), dg._step("b", False, hint="hb"), dg._step("c", False, hint="hc")]
    report = dg._finish("file", steps)
    assert list(report) == ["driver", "ok", "steps", "blocked_at", "hint"]
    assert (report["ok"], report["blocked_at"], report["hint"], report["steps"] is steps) == (False, "b", "hb", True)
    assert dg._finish("file", steps[:1]) == {"driver": "file", "ok": True, "steps": steps[:1], "blocked_at": None,
                                             "hint": ""}


def test_file_camera_without_driver_key(dg, Cam):
    frame = np.full((5, 7, 3), 40, np.uint8)
    cam = Cam(frame)
    report = dg.diagnose(cam, {})
    assert report["driver"] == "file" and report["ok"] is True
    connection, capture = report["steps"]
    assert connection == {"step": "connection", "ok": True, "detail": "file opened", "hint": "", "data": {}}
    assert capture["detail"].startswith("7x5 · ") and capture["detail"].endswith("ms")
    assert list(capture["data"]) == ["width", "height", "channels", "elapsed_ms", "mean"]
    assert (capture["data"]["width"], capture["data"]["height"], capture["data"]["channels"],
            capture["data"]["mean"]) == (7, 5, 3, 40.0)
    assert cam.calls == ["open", "grab", "close"]


@pytest.mark.parametrize("error, detail, hint", [
    ("camera", "StillReader: folder missing",
     "Follow the message above. If a vendor viewer or another program is holding the camera, close it first."),
    (RuntimeError("boom"), "RuntimeError: boom", "Unexpected error - check the log."),
    # a file name that is not valid UTF-8 travels in the message as it is
    (FileNotFoundError("no /x/\udcff.cti"), "FileNotFoundError: no /x/\udcff.cti", "Unexpected error - check the log."),
])
def test_failed_open_is_one_failed_connection_step(dg, Cam, error, detail, hint):
    if error == "camera":
        error = Cam.CameraError("StillReader: folder missing")
    cam = Cam(open_error=error)
    report = dg.diagnose(cam, {"driver": "file"})
    assert report["steps"] == [{"step": "connection", "ok": False, "detail": detail, "hint": hint, "data": {}}]
    assert (report["blocked_at"], report["hint"]) == ("connection", hint)
    assert cam.calls == ["open"]


@pytest.mark.parametrize("error, detail, hint", [
    ("camera", "GentlGrabber: no frame within 5.0 s", NO_FRAME_HINT),
    (ValueError("bad"), "ValueError: bad", "Check the log."),
])
def test_failed_grab_closes_the_camera(dg, Cam, error, detail, hint):
    if error == "camera":
        error = Cam.CameraError("GentlGrabber: no frame within 5.0 s")
    cam = Cam(grab_error=error)
    report = dg.diagnose(cam, {"driver": "opencv"})
    assert report["steps"][-1] == {"step": "capture", "ok": False, "detail": detail, "hint": hint, "data": {}}
    assert report["blocked_at"] == "capture" and cam.calls == ["open", "grab", "close"]


@pytest.mark.parametrize("frame, pixel_format, hint", [
    (np.zeros((4, 6, 3), np.uint8), "BayerRG8", BAYER_HINT + " " + DARK_HINT),
    (np.full((4, 6), 3, np.uint8), "Mono8", ""),
    (np.full((4, 6), 2, np.uint8), None, DARK_HINT),
])
def test_capture_hints(dg, Cam, frame, pixel_format, hint):
    cam = Cam(frame, _node_pixel_format=lambda: pixel_format)
    report = dg.diagnose(cam, {"driver": "x"})
    capture = report["steps"][-1]
    assert capture["ok"] is True and capture["hint"] == hint and report["hint"] == ""
    assert capture["data"].get("pixel_format") == pixel_format
    assert capture["data"]["channels"] == (3 if frame.ndim == 3 else 1)


def test_features_step_from_the_node_map(dg, Cam, gentl):
    for name in ("Width", "Height", "OffsetX", "OffsetY", "PixelFormat", "GainRaw", "AcquisitionFrameRateAbs",
                 "ExposureTimeRaw"):
        gentl.node(name, 1)
    del gentl.nodes["OffsetX"], gentl.nodes["ExposureTimeRaw"]
    cam = Cam(_node_map=lambda: gentl.node_map)
    features = dg.diagnose(cam, {"driver": "x"})["steps"][1]
    assert features["step"] == "features" and features["ok"] is True
    assert features["detail"] == "6/8 convenience parameters mapped"
    assert features["hint"] == ("Unmapped entries mean this camera has no such node - name the real node in "
                                "params.features.")
    assert features["data"] == {
        "mapping": {"width": "Width", "height": "Height", "offset_x": None, "offset_y": "OffsetY",
                    "pixel_format": "PixelFormat", "exposure_us": None, "gain": "GainRaw",
                    "fps": "AcquisitionFrameRateAbs"},
        "missing": ["offset_x", "exposure_us"],
        "trigger_selector_choices": [],
        "trigger_selector_candidates": ["FrameStart", "ExposureStart", "AcquisitionStart", "ExposureActive"],
    }
    gentl.node("TriggerSelector", symbolics=("FrameStart", "LineStart"))
    assert dg._node_step(cam)["data"]["trigger_selector_choices"] == ["FrameStart", "LineStart"]


def test_node_map_failure_adds_no_features_step(dg, Cam):
    def broken():
        raise RuntimeError("no node map")

    report = dg.diagnose(Cam(_node_map=broken), {"driver": "x"})
    assert [s["step"] for s in report["steps"]] == ["connection", "capture"]


def test_close_failure_is_logged_and_steps_kept(dg, Cam, lorsa_caplog):
    report = dg.diagnose(Cam(close_error=RuntimeError("close broke")), {"driver": "x"})
    assert [s["step"] for s in report["steps"]] == ["connection", "capture"]
    assert [(r.name, r.levelno, r.getMessage(), r.exc_info is not None) for r in lorsa_caplog.records] == [
        ("lorsa.camera.diagnose", logging.DEBUG, "camera cleanup after diagnosis failed", True)]


def test_error_escaping_a_step_closes_the_camera_first(dg, Cam):
    cam = Cam(frame=object())  # no shape: reading the frame's dimensions fails
    with pytest.raises(AttributeError):
        dg.diagnose(cam, {"driver": "x"})
    assert cam.calls == ["open", "grab", "close"]


# --- GenTL chain -------------------------------------------------------------

def test_harvester_without_camera_library(dg, Cam, no_harvesters):
    cam = Cam()
    report = dg.diagnose(cam, {"driver": "harvester"})
    assert report == {"driver": "harvester", "ok": False, "blocked_at": "dependency",
                      "hint": 'Run `pip install "lorsa[genicam]"`.',
                      "steps": [{"step": "dependency", "ok": False, "detail": "harvesters is not installed",
                                 "hint": 'Run `pip install "lorsa[genicam]"`.', "data": {}}]}
    assert cam.calls == []


def test_harvester_without_producer(dg, Cam, gentl, tmp_path, monkeypatch):
    monkeypatch.delenv("GENICAM_GENTL64_PATH", raising=False)
    monkeypatch.setenv("GENICAM_GENTL32_PATH", "/opt/x86")
    report = dg.diagnose(Cam(), {"driver": "harvester", "params": {"cti_path": str(tmp_path / "none")}})
    dependency, producer = report["steps"]
    assert dependency == {"step": "dependency", "ok": True, "detail": "harvesters is installed", "hint": "",
                          "data": {}}
    assert (producer["ok"], producer["detail"]) == (False, "no GenTL producer (.cti) found")
    assert list(producer["data"]) == ["known_vendors", "env"]
    assert list(producer["data"]["env"]) == ["GENICAM_GENTL64_PATH", "GENICAM_GENTL32_PATH"]
    assert producer["data"]["env"]["GENICAM_GENTL32_PATH"] == "/opt/x86"
    assert "Basler pylon" in producer["data"]["known_vendors"]
    assert report["blocked_at"] == "producer"


def test_harvester_with_producers_but_no_camera(dg, Cam, gentl):
    gentl.producers[next(iter(gentl.producers))] = []
    cam = Cam()
    report = dg.diagnose(cam, {"driver": "harvester", "params": gentl.params})
    assert [s["ok"] for s in report["steps"]] == [True, True, False]
    assert report["steps"][1]["detail"] == "1 found"
    assert report["steps"][2] == {"step": "enumeration", "ok": False,
                                  "detail": "producers loaded but no camera detected - check power, cabling and subnet",
                                  "hint": CABLING_HINT, "data": {}}
    assert report["blocked_at"] == "enumeration" and cam.calls == []


def test_genicam_camera_with_control_privilege_end_to_end(dg, gg, gentl):
    gentl.refusals["exclusive"] = AccessDeniedException("viewer open")
    gentl.node("PixelFormat", "BayerGB8")
    gentl.frame(Component(np.full(16, 100, np.uint8), 4, 4, "BayerGB8"))
    gentl.producer("other.cti", DeviceInfo(vendor="Q", model="Q", serial_number="Q1", tl_type="GEV"))
    cam = gg.GentlGrabber(dict(gentl.params, serial="B200"))
    report = dg.diagnose(cam, {"driver": "harvester", "params": gentl.params})
    steps = {s["step"]: s for s in report["steps"]}
    assert list(steps) == ["dependency", "producer", "enumeration", "connection", "features", "capture"]
    assert steps["producer"]["detail"] == "2 found"
    assert steps["enumeration"]["detail"] == "3 detected" and len(steps["enumeration"]["data"]["devices"]) == 3
    assert steps["connection"] == {"step": "connection", "ok": True,
                                   "detail": "harvester opened (access privilege 'control')", "hint": EXCLUSIVE_HINT,
                                   "data": {"vendor": "Bolt", "model": "BX-5", "serial_number": "B200",
                                            "tl_type": "U3V"}}
    assert steps["capture"]["data"]["pixel_format"] == "BayerGB8" and steps["capture"]["hint"] == BAYER_HINT
    assert report["ok"] is True and report["blocked_at"] is None and report["hint"] == ""
    assert cam._opened is False and gentl.acquirers[-1].calls[-2:] == ["stop", "destroy"]


def test_genicam_camera_opened_exclusively_has_no_privilege_note(dg, gg, gentl, monkeypatch):
    # params None: discovery searches the standard places, here the environment variable
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(gentl.cti_dir))
    gentl.frame(Component(np.full(16, 100, np.uint8), 4, 4, "Mono8"))
    report = dg.diagnose(gg.GentlGrabber(gentl.params), {"driver": "harvester", "params": None})
    connection = report["steps"][3]
    assert (connection["detail"], connection["hint"]) == ("harvester opened", "")
