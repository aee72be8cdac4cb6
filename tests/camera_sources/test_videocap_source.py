"""Video capture from a real generated video file, by path and over loopback HTTP."""
import functools
import http.server
import json
import os
import socket
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

from lorsa.io.camera import videocap_source
from lorsa.io.camera.base import CameraError
from lorsa.io.camera.videocap_source import VideocapSource

LEVELS = [20, 70, 120, 170, 220]
UNKNOWN = "'. Use a device number (0, 1, ...) or an rtsp:// or http:// address."


@pytest.fixture(scope="module")
def clip(tmp_path_factory):
    """An MJPG AVI whose frames are flat grey at LEVELS."""
    d = tmp_path_factory.mktemp("video")
    path = d / "clip.avi"
    w = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 10, (64, 48))
    assert w.isOpened()
    for v in LEVELS:
        w.write(np.full((48, 64, 3), v, np.uint8))
    w.release()
    return path


@pytest.fixture(scope="module")
def http_clip(clip):
    """The clip served by a loopback HTTP server."""
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(clip.parent)))
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{srv.server_address[1]}/{clip.name}"
    srv.shutdown()
    srv.server_close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def levels(cam, n):
    return [int(round(float(cam.grab().mean()))) for _ in range(n)]


@pytest.mark.parametrize("extra", [{}, {"backend": "FFMPEG", "open_timeout_ms": 3000, "read_timeout_ms": "3000",
                                        "buffer_size": 2, "width": 32}])
def test_video_file_by_path(clip, extra):
    cam = VideocapSource({"url": str(clip), "device_index": "not read", **extra})
    cam.open()
    try:
        assert cam._opened and cam._cap.isOpened()
        first = cam.grab()
        assert first.dtype == np.uint8 and first.shape == (48, 64, 3) and first.flags.owndata is False
        rest = levels(cam, 4)
        assert [abs(a - b) <= 2 for a, b in zip([int(first.mean())] + rest, LEVELS)] == [True] * 5
        kept = first.copy()
        for _ in range(2):
            with pytest.raises(CameraError, match=r"^VideocapSource: frame read failed \(device disconnected or "
                                                  r"stream dropped\?\)$"):
                cam.grab()
        assert cam._opened and cam._cap is not None
        assert np.array_equal(first, kept)  # later reads never touch a frame handed out
    finally:
        cam.close()
    assert cam._cap is None and not cam._opened


def test_video_over_loopback_http(http_clip):
    cam = VideocapSource({"url": http_clip, "backend": "ffmpeg", "open_timeout_ms": 5000, "read_timeout_ms": 5000})
    cam.open()
    try:
        got = levels(cam, 5)
        assert all(abs(a - b) <= 2 for a, b in zip(got, LEVELS))
    finally:
        cam.close()


def test_closed_port_fails_fast_and_hides_the_password(capfd):
    url = f"http://admin:s3cret@127.0.0.1:{free_port()}/live"
    cam = VideocapSource({"url": url, "open_timeout_ms": 2000})
    t0 = time.monotonic()
    with pytest.raises(CameraError) as exc:
        cam.open()
    assert time.monotonic() - t0 < 2.5
    assert str(exc.value) == f"VideocapSource: failed to open 스트림 '{url.replace('s3cret', '***')}'"
    assert "s3cret" not in capfd.readouterr().err
    assert cam._cap is None and not cam._opened


def test_silent_server_fails_within_the_open_time_out():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)  # accepts, never answers
    try:
        url = f"http://127.0.0.1:{listener.getsockname()[1]}/stream"
        cam = VideocapSource({"url": url, "backend": "ffmpeg", "open_timeout_ms": 800})
        t0 = time.monotonic()
        with pytest.raises(CameraError, match="failed to open 스트림"):
            cam.open()
        assert time.monotonic() - t0 < 3.0
    finally:
        listener.close()


@pytest.fixture
def stalling_url(tmp_path):
    """A loopback HTTP address that serves the first half of a 40-frame clip, then goes silent."""
    path = tmp_path / "long.avi"
    w = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"MJPG"), 10, (64, 48))
    for v in range(40):
        w.write(np.full((48, 64, 3), v * 6, np.uint8))
    w.release()
    data = path.read_bytes()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    held = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            held.append(conn)
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/x-msvideo\r\nContent-Length: %d\r\n\r\n"
                         % len(data) + data[:len(data) // 2])

    threading.Thread(target=serve, daemon=True).start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}/long.avi"
    listener.close()
    for conn in held:
        conn.close()


def test_stalled_stream_read_fails_within_the_read_time_out(stalling_url):
    cam = VideocapSource({"url": stalling_url, "backend": "ffmpeg", "open_timeout_ms": 3000,
                          "read_timeout_ms": 400})
    cam.open()
    try:
        frames = 0
        t0 = time.monotonic()
        with pytest.raises(CameraError, match="frame read failed"):
            while frames < 40:
                cam.grab()
                frames += 1
        assert 0 < frames < 40
        assert time.monotonic() - t0 < 2.5  # the back-end alone would wait about 30 s
    finally:
        cam.close()


def test_failed_open_keeps_the_capture_held_before(clip):
    cam = VideocapSource({"url": str(clip)})
    cam.open()
    try:
        cam.params["url"] = str(clip.parent / "missing.avi")
        with pytest.raises(CameraError, match=r"^VideocapSource: failed to open 스트림 '.*missing.avi'$"):
            cam.open()
        assert abs(levels(cam, 1)[0] - LEVELS[0]) <= 2
        cam.params["url"] = str(clip)
        cam.open()  # a second open replaces the capture and starts over
        assert abs(levels(cam, 1)[0] - LEVELS[0]) <= 2
    finally:
        cam.close()
        cam.close()


def test_missing_device_number():
    cam = VideocapSource({"device_index": 97, "backend": "v4l2"})
    with pytest.raises(CameraError, match=r"^VideocapSource: failed to open 장치 '97'$"):
        cam.open()


@pytest.mark.parametrize("params, source", [
    ({}, 0),
    ({"url": "3", "device_index": "bogus"}, "3"),
    ({"url": "", "device_index": 2}, 2),
    ({"device_index": " 2 "}, 2),
    ({"device_index": -1}, -1),
    ({"device_index": 1.9}, 1),
    ({"device_index": True}, 1),
    ({"device_index": "RTSP://CAM/1"}, "RTSP://CAM/1"),
    ({"device_index": "udp://@:5000"}, "udp://@:5000"),
    ({"device_index": "99999999999999999999"}, 99999999999999999999),
    ({"device_index": -10**30}, -10**30),
])
def test_source(params, source):
    got = VideocapSource(params)._source()
    assert got == source and type(got) is type(source)


@pytest.mark.parametrize("value, shown", [
    ("-1", "-1"), (" rtsp://x", " rtsp://x"), ("", ""), ("cam0", "cam0"),
    ("ftp://h:21/x", "ftp://h:21/x"),
    ("ftp://u@h/x", "ftp://u@h/x"),
    ("ftp://u:pw@h/x?a=b@c", "ftp://u:***@h/x?a=b@c"),
    ("ftp://me@corp:p@ss@h:21/x", "ftp://me@corp:***@h:21/x"),
    # passwords typed with characters that end an address's host part
    ("ftp://admin:Ad#1@h:554/s", "ftp://admin:***@h:554/s"),
    ("ftp://admin:a/b?c@h/s", "ftp://admin:***@h/s"),
])
def test_unknown_source_text(value, shown):
    with pytest.raises(CameraError) as exc:
        VideocapSource({"device_index": value}).open()
    assert str(exc.value) == "VideocapSource: unknown source '" + shown + UNKNOWN


@pytest.mark.parametrize("value, error", [(None, TypeError), ([0], TypeError), ("1.5", CameraError)])
def test_source_conversion_errors(value, error):
    with pytest.raises(error):
        VideocapSource({"device_index": value})._source()


def test_backend_table():
    assert VideocapSource({"backend": "FFmpeg"})._api_preference() == cv2.CAP_FFMPEG
    assert VideocapSource()._api_preference() == cv2.CAP_ANY
    known = "['any', 'ffmpeg', 'dshow', 'msmf', 'v4l2', 'gstreamer']"
    for value, name in [(" any", " any"), (None, "none"), ("QT", "qt")]:
        with pytest.raises(CameraError) as exc:
            VideocapSource({"backend": value, "device_index": "bad source"})._api_preference()
        assert str(exc.value) == f"VideocapSource: unknown backend='{name}'. known: {known}"
    # the source is checked before the back-end
    with pytest.raises(CameraError, match="unknown source"):
        VideocapSource({"backend": "qt", "device_index": "bad source"}).open()


def test_open_params_and_their_errors():
    assert VideocapSource()._open_params() == []
    assert VideocapSource({"read_timeout_ms": "250"})._open_params() == [cv2.CAP_PROP_READ_TIMEOUT_MSEC, 250]
    assert VideocapSource({"open_timeout_ms": 1000.7, "read_timeout_ms": 5})._open_params() == [
        cv2.CAP_PROP_OPEN_TIMEOUT_MSEC, 1000, cv2.CAP_PROP_READ_TIMEOUT_MSEC, 5]
    with pytest.raises(TypeError):
        VideocapSource({"url": "http://127.0.0.1:9/x", "open_timeout_ms": None}).open()
    with pytest.raises(ValueError):
        VideocapSource({"url": "http://127.0.0.1:9/x", "read_timeout_ms": "soon"}).open()


def test_grab_before_open_and_after_close(clip):
    cam = VideocapSource()
    assert cam.params == {} and cam._cap is None
    with pytest.raises(CameraError, match=r"^VideocapSource: call open\(\) first$"):
        cam.grab()
    cam.close()
    cam = VideocapSource({"url": str(clip)})
    cam.open()
    cam.close()
    with pytest.raises(CameraError, match=r"^VideocapSource: call open\(\) first$"):
        cam.grab()
    assert videocap_source._URL_SCHEMES == ("rtsp://", "rtsps://", "http://", "https://", "rtmp://", "udp://",
                                            "tcp://")


@pytest.mark.parametrize("key, value", [
    ("width", 10**30), ("height", -2**31 - 1), ("buffer_size", 2**31), ("open_timeout_ms", 10**30),
    ("read_timeout_ms", -10**30), ("device_index", 10**30), ("device_index", "99999999999999999999"),
])
def test_numbers_beyond_opencv_are_value_errors_naming_the_setting(clip, key, value):
    params = {key: value} if key == "device_index" else {"url": str(clip), key: value}
    cam = VideocapSource(params)
    with pytest.raises(ValueError) as exc:
        cam.open()
    assert str(exc.value) == f"VideocapSource: params['{key}']: {int(value)} is out of range for a C int"
    assert cam._cap is None and not cam._opened


CONCURRENT_OPENS = r"""
import json, sys, threading, time
from lorsa.io.camera.base import CameraError
from lorsa.io.camera.videocap_source import VideocapSource

clip, missing = sys.argv[1], sys.argv[2]
sources = [{"url": missing}] * 3 + [{"device_index": 97}, {"device_index": 98}, {"device_index": 99}, {"url": clip}]
failed = [0] * len(sources)
frames = [0] * len(sources)
end = time.monotonic() + 2.5

def opening(i):
    while time.monotonic() < end:
        cam = VideocapSource(sources[i])
        try:
            cam.open()
            frames[i] += cam.grab().shape == (48, 64, 3)
            cam.close()
        except CameraError:
            failed[i] += 1

threads = [threading.Thread(target=opening, args=(i,)) for i in range(len(sources))]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(json.dumps([failed, frames]))
"""


def test_cameras_opening_side_by_side(clip):
    # Every back-end is tried for a source that none opens, the digital-camera and FireWire ones
    # included, whose libraries keep process-wide state: opens on several threads at once used
    # to crash.
    run = subprocess.run([sys.executable, "-c", CONCURRENT_OPENS, str(clip), str(clip.parent / "missing.avi")],
                         capture_output=True, text=True, timeout=60,
                         env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert run.returncode == 0, run.stderr[-2000:]
    failed, frames = json.loads(run.stdout)
    assert all(failed[:-1]) and failed[-1] == 0 and frames[-1] > 0 and not any(frames[:-1]), run.stdout
