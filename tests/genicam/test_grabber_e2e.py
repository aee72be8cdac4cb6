"""End to end through the simulated GenTL producer that ships in the genicam wheel
(viky.cti: three devices "0", "1", "2" that draw a red, green or blue target on white).
Skipped without the `genicam` extra."""
import logging
from pathlib import Path

import numpy as np
import pytest

core = pytest.importorskip("harvesters.core")
genicam = pytest.importorskip("genicam")
VIKY = Path(genicam.__file__).parent / "viky.cti"
if not VIKY.is_file():
    pytest.skip("the installed genicam ships no simulated producer", allow_module_level=True)


@pytest.fixture
def viky_env(monkeypatch):
    """The simulated producer registered the way vendor installers do it."""
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(VIKY.parent))


@pytest.fixture
def gg():
    from lorsa.io.camera import gentl_grabber
    return gentl_grabber


@pytest.fixture
def cams(gg):
    opened = []

    def make(**params):
        cam = gg.GentlGrabber(dict({"width": 400, "height": 400, "pixel_format": "RGBa8"}, **params))
        opened.append(cam)
        return cam

    yield make
    for cam in opened:
        cam.close()


def test_discovery_and_enumeration_through_the_environment(viky_env, gg):
    from lorsa.io.camera.cti_finder import producer_summary
    summary = producer_summary()
    assert {"vendor": "env:GENICAM_GENTL64_PATH", "path": str(VIKY)} in summary["producers"]
    result = gg.enumerate_devices()
    assert result["available"] is True and result["reason"] is None
    viky = [d for d in result["devices"] if d["model"] == "Viky"]
    assert [(d["serial_number"], d["tl_type"]) for d in viky] == [("0", "Custom"), ("1", "Custom"), ("2", "Custom")]
    assert "VikyTL_DEV_red" in viky[0]["display_name"]


def test_open_apply_features_and_grab(viky_env, cams):
    cam = cams(serial="0", width=320, features={"Height": 240})
    cam.open()
    assert cam._privilege == "exclusive"
    assert cam._device_info == {"vendor": "Machine Vision Games Ltd.", "model": "Viky", "serial_number": "0",
                                "tl_type": "Custom"}
    image, meta = cam._receive(3.0)
    assert image.shape == (240, 320, 3) and image.dtype == np.uint8
    assert meta["pixel_format"] == "RGBa8" and meta["device_serial"] == "0" and "device_frame_id" in meta
    # The red device's target comes out red in BGR.
    b, g, r = image.reshape(-1, 3).mean(axis=0)
    assert r > b and r > g
    assert cam.grab().shape == (240, 320, 3)


def test_frames_outlive_the_buffer_pool(viky_env, cams):
    # The target moves from frame to frame; a frame that still referred to its buffer
    # would change once the producer reuses that buffer.
    cam = cams(serial="0", num_buffers=2)
    cam.open()
    first, _ = cam._receive(3.0)
    kept = first.copy()
    later = [cam._receive(3.0)[0] for _ in range(4)]
    assert np.array_equal(first, kept)
    assert not np.array_equal(later[-1], kept)


def test_fetch_time_out_of_the_producer_is_no_frame(viky_env, cams):
    import time
    cam = cams(serial="2", fps=2.0)  # two frames a second leave short waits empty
    cam.open()
    assert cam._node_map().AcquisitionFrameRate.value == 2.0
    results = []
    for _ in range(30):
        start = time.monotonic()
        results.append(cam._receive(0.05))
        assert time.monotonic() - start < 1.0
        if results[-1] is None:
            break
    assert results[-1] is None and cam._fetch_lock.locked() is False


def test_mono_pixel_format_and_reopen(viky_env, cams):
    cam = cams(serial="2", pixel_format="Mono8")
    cam.open()
    image, meta = cam._receive(3.0)
    assert meta["pixel_format"] == "Mono8"
    assert (image[..., 0] == image[..., 1]).all() and (image[..., 1] == image[..., 2]).all()
    # A second open without close releases the device first instead of failing on it.
    cam.open()
    assert cam._receive(3.0) is not None


def test_device_held_by_another_acquirer(viky_env, cams, gg):
    first = cams(serial="1")
    first.open()
    second = cams(serial="1")
    with pytest.raises(gg.CameraError):  # this producer hides a held device from a second consumer
        second.open()
    assert second._harvester is None and second._opened is False
    first.close()
    second.open()
    assert second._receive(3.0) is not None


def test_software_trigger_on_a_camera_without_trigger_nodes(viky_env, cams, lorsa_caplog):
    from lorsa.io.camera.base import TriggerMode
    cam = cams(serial="0")
    cam.open()
    cam.set_trigger_mode(TriggerMode.SOFTWARE)  # nodes absent: skipped without a log line
    assert [r for r in lorsa_caplog.records if r.levelno >= logging.WARNING] == []
    image, _ = cam._receive(3.0)
    assert image.shape == (400, 400, 3)
    assert "no such command node: TriggerSoftware" in [r.getMessage() for r in lorsa_caplog.records]


def test_diagnosis_passes_every_step(viky_env, cams):
    from lorsa.io.camera.diagnose import diagnose
    cam = cams(serial="1")
    report = diagnose(cam, {"driver": "harvester", "params": {"cti_path": str(VIKY)}})
    assert [s["step"] for s in report["steps"]] == ["dependency", "producer", "enumeration", "connection",
                                                    "features", "capture"]
    assert report["ok"] is True, report
    features = report["steps"][4]["data"]
    assert features["mapping"]["width"] == "Width" and "exposure_us" in features["missing"]
    assert report["steps"][5]["data"]["pixel_format"] == "RGBa8"
    assert cam._opened is False
