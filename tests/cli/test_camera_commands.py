"""`lorsa io cameras` and `lorsa io capture` through the real camera drivers: the file driver on a
folder of images, and GenICam through the simulated producer that ships in the genicam wheel."""
from pathlib import Path

import cv2
import numpy as np
import pytest

try:
    import genicam
    import harvesters.core  # noqa: F401
    VIKY = Path(genicam.__file__).parent / "viky.cti"
except ImportError:
    VIKY = None
needs_viky = pytest.mark.skipif(VIKY is None or not VIKY.is_file(), reason="no simulated GenTL producer installed")


@pytest.fixture
def good_parts(tmp_path):
    folder = tmp_path / "good_parts"
    folder.mkdir()
    img = np.zeros((48, 64, 3), np.uint8)
    img[:, :32] = (0, 0, 255)
    cv2.imwrite(str(folder / "a.png"), img)
    return folder


def test_capture_from_a_folder_writes_the_frame(lorsa, good_parts, tmp_path):
    r = lorsa("io", "capture", "--driver", "file", "--param", "path=/nowhere", "--path", "good_parts", "-o", "shot.png")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "[ok] 64x48 -> shot.png\n"
    shot = cv2.imread(str(tmp_path / "shot.png"))
    assert shot.shape == (48, 64, 3) and tuple(shot[0, 0]) == (0, 0, 255)


@pytest.mark.parametrize("out, why", [
    ("missing_dir/shot.jpg", "could not write"),
    ("shot.unknownext", "could not write"),
])
def test_capture_reports_a_file_that_was_not_written(lorsa, good_parts, tmp_path, out, why):
    r = lorsa("io", "capture", "--path", good_parts, "-o", out)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith("[!!] " + why) and "Traceback" not in r.stderr
    assert not (tmp_path / out).exists()


@pytest.mark.parametrize("args, start", [
    (["--driver", "nosuch"], "[!!] build_camera: unknown camera driver 'nosuch'"),
    (["--driver", "file", "--path", "empty"], "[!!] StillReader"),
])
def test_capture_refusals(lorsa, tmp_path, args, start):
    (tmp_path / "empty").mkdir()
    r = lorsa("io", "capture", *args)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith(start) and "Traceback" not in r.stderr


def test_cameras_without_any_producer(lorsa, tmp_path):
    empty = tmp_path / "no_producers"
    empty.mkdir()
    r = lorsa("io", "cameras", env={"GENICAM_GENTL64_PATH": str(empty)})
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "[--] GenTL producers: 0"
    assert lines[1].startswith("    If there are no producers, install the camera vendor SDK")
    assert len(lines) == 2


@pytest.mark.parametrize("devices, reason, tail", [
    # A field the device cannot report (absent or None) shows "?"; an empty serial does too, and
    # then there is no ready-made capture line for the first camera.
    ([{"index": 0, "vendor": "", "model": None, "serial_number": "", "tl_type": "U3V"},
      {"index": 1, "vendor": "V", "model": "M", "serial_number": "42"}], "",
     ["[ok] cameras: 2", "    [0]  ?  serial=?  (U3V)", "    [1] V M  serial=42  (?)"]),
    ([{"index": 0, "vendor": "V", "model": "M", "serial_number": "7", "tl_type": "GEV"}], None,
     ["[ok] cameras: 1", "    [0] V M  serial=7  (GEV)", "", "  grab one frame from the first camera:",
      "    lorsa io capture --driver harvester --param serial=7 -o shot.jpg"]),
    ([], "producers loaded but no camera detected - check power, cabling and subnet",
     ["[--] cameras: 0", "    producers loaded but no camera detected - check power, cabling and subnet"]),
])
def test_cameras_listing_lines(monkeypatch, capsys, devices, reason, tail):
    from lorsa import cmd_devices
    from lorsa.io.camera import cti_finder, gentl_grabber

    producers = [{"vendor": "A vendor name past twelve", "path": "/x/a.cti"}, {"path": "/y/b.cti"}]
    monkeypatch.setattr(cti_finder, "producer_summary", lambda: {"producers": producers, "hint": "h"})
    monkeypatch.setattr(gentl_grabber, "enumerate_devices",
                        lambda: {"devices": devices, "available": True, "reason": reason})
    assert cmd_devices.cmd_cameras(None) == 0
    out, err = capsys.readouterr()
    assert err == ""
    assert out.splitlines() == ["[ok] GenTL producers: 2", "    A vendor name past twelve /x/a.cti",
                                "    ?            /y/b.cti"] + tail


@needs_viky
def test_cameras_and_capture_through_the_simulated_producer(lorsa, tmp_path):
    env = {"GENICAM_GENTL64_PATH": str(VIKY.parent)}
    r = lorsa("io", "cameras", env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0].startswith("[ok] GenTL producers: ")
    assert any(l.startswith("    ") and l.endswith(" " + str(VIKY)) for l in lines)
    cams = [l for l in lines if l.startswith("    [")]
    assert "    [0] Machine Vision Games Ltd. Viky  serial=0  (Custom)" in cams
    assert lines[-3:] == ["", "  grab one frame from the first camera:",
                          "    lorsa io capture --driver harvester --param serial=0 -o shot.jpg"]

    r = lorsa("io", "capture", "--driver", "harvester", "--param", "serial=1", "--param", "width=320",
              "--param", "height=240", "--param", "pixel_format=RGB8", "-o", "shot.jpg", env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "[ok] 320x240 -> shot.jpg\n"
    assert cv2.imread(str(tmp_path / "shot.jpg")).shape == (240, 320, 3)
