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


@pytest.fixture
def clip(tmp_path):
    """A short video file whose frames are blue on the right half (the folder's are red on the left)."""
    path = tmp_path / "clip.avi"
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 5, (80, 60))
    frame = np.zeros((60, 80, 3), np.uint8)
    frame[:, 40:] = (255, 0, 0)
    for _ in range(3):
        writer.write(frame)
    writer.release()
    assert path.stat().st_size > 0
    return path


# The same --path reaches each driver the way it opens it: the folder camera a folder, the
# video source a file (relative, made absolute) as its url. A --param of the same key loses.
@pytest.mark.parametrize("args, size, pixels", [
    (["--driver", "file", "--param", "path=/nowhere", "--path", "good_parts"], (64, 48),
     {(0, 0): (0, 0, 255), (0, 63): (0, 0, 0)}),
    (["--driver", "opencv", "--param", "url=/nowhere.avi", "--path", "clip.avi"], (80, 60),
     {(0, 0): (0, 0, 0), (0, 79): (255, 0, 0)}),
])
def test_capture_writes_the_frame_of_the_source_given(lorsa, good_parts, clip, tmp_path, args, size, pixels):
    r = lorsa("io", "capture", *args, "-o", "shot.png")
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"[ok] {size[0]}x{size[1]} -> shot.png\n"
    shot = cv2.imread(str(tmp_path / "shot.png"))
    assert shot.shape == (size[1], size[0], 3)
    for (y, x), bgr in pixels.items():
        assert np.abs(shot[y, x].astype(int) - bgr).max() < 40, (y, x, shot[y, x])


def test_capture_hands_an_address_over_as_typed_and_keeps_opencv_quiet(lorsa, free_port):
    url = f"rtsp://127.0.0.1:{free_port()}/cam"
    args = ("io", "capture", "--driver", "opencv", "--path", url, "--param", "open_timeout_ms=3000")
    r = lorsa(*args, timeout=60)
    # One line: OpenCV's and FFmpeg's own reports of the refused connection stay out.
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"[!!] VideocapSource: failed to open 스트림 '{url}'\n")
    loud = lorsa(*args, env={"LORSA_DEBUG": "1"}, timeout=60)
    assert loud.returncode == 1 and loud.stderr.endswith(r.stderr) and len(loud.stderr.splitlines()) > 1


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
