"""Frame receive: software trigger, fetch time-outs and faults, conversion inside the
buffer scope, frame meta and the acquisition lock."""
import logging
import threading
import time

import cv2
import numpy as np
import pytest

from genicam_doubles import Component, GenTLError, NotAvailableException, TimeoutException, mono8


@pytest.fixture
def TriggerMode():
    from lorsa.io.camera.base import TriggerMode
    return TriggerMode


def test_receive_needs_an_open_camera(gentl, gg):
    cam = gg.GentlGrabber(gentl.params)
    with pytest.raises(gg.CameraError, match=r"^GentlGrabber: call open\(\) first$"):
        cam._receive(0.1)
    cam.open()
    cam.close()
    with pytest.raises(gg.CameraError, match=r"^GentlGrabber: call open\(\) first$"):
        cam._receive(0.1)


def test_grab_returns_a_fresh_bgr_image(opened, gentl):
    comp = mono8(value=77)
    gentl.frame(comp)
    opened.params["timeout_s"] = 0.25
    image = opened.grab()
    # The double overwrites its pixels when the buffer is handed back, as a producer reusing it would.
    assert gentl.queued and gentl.queued[0].queued and (comp.data == 0xEE).all()
    assert image.shape == (4, 6, 3) and image.dtype == np.uint8 and (image == 77).all()
    assert gentl.fetch_timeouts == [0.25]


def test_timeout_gives_nothing_and_releases_the_lock(opened, gentl, lorsa_caplog):
    gentl.fetches.append(TimeoutException("GenTL timeout"))
    assert opened._receive(0.5) is None
    assert opened._fetch_lock.locked() is False
    assert lorsa_caplog.records == []
    gentl.frame(mono8())
    assert opened._receive(0.5) is not None


def test_fetch_fault_is_acquisition_error(opened, gentl, gg):
    lost = GenTLError("device lost")
    gentl.fetches.append(lost)
    with pytest.raises(gg.CameraError) as info:
        opened._receive(0.5)
    assert str(info.value) == "frame acquisition failed (device disconnected or cabling?): device lost"
    assert info.value.__cause__ is lost
    assert opened._fetch_lock.locked() is False


@pytest.mark.parametrize("mode, fired", [("SOFTWARE", 2), ("CONTINUOUS", 0), ("HARDWARE", 0)])
def test_software_trigger_fires_before_every_fetch(opened, gentl, TriggerMode, mode, fired):
    gentl.command("TriggerSoftware")
    opened.set_trigger_mode(getattr(TriggerMode, mode))
    gentl.frame(mono8())
    opened._receive(0.1)
    opened._receive(0.1)  # times out: the trigger still fired
    assert gentl.executed == ["TriggerSoftware"] * fired


@pytest.mark.parametrize("node, buffer_fmt, expected", [
    ("Mono8", "Mono8", {"pixel_format": "Mono8"}),
    ("Mono8", "Mono8Custom", {"pixel_format": "Mono8", "buffer_pixel_format": "Mono8Custom"}),
    (GenTLError("unreadable"), "Mono8", {"pixel_format": "Mono8"}),
    (None, None, {"pixel_format": ""}),  # node absent, buffer without a format name
])
def test_meta_pixel_formats(opened, gentl, node, buffer_fmt, expected):
    if node is None:
        del gentl.nodes["PixelFormat"]
    elif isinstance(node, Exception):
        gentl.node("PixelFormat", unreadable=True)
    else:
        gentl.node("PixelFormat", node)
    comp = mono8()
    if buffer_fmt is None:
        del comp.data_format
    else:
        comp.data_format = buffer_fmt
    opened._to_bgr = lambda comp, node_fmt=None: np.zeros((1, 1, 3), np.uint8)
    gentl.frame(comp)
    _, meta = opened._receive(0.1)
    assert {k: v for k, v in meta.items() if "format" in k} == expected
    assert list(meta)[:2] == ["pixel_format", "device_serial"]


@pytest.mark.parametrize("info, expected", [
    (dict(timestamp_ns=0, timestamp=12345, frame_id=0), {"device_timestamp_ns": 12345, "device_frame_id": 0}),
    (dict(timestamp_ns=987654321, timestamp=5, frame_id=3), {"device_timestamp_ns": 987654321, "device_frame_id": 3}),
    (dict(timestamp_ns=NotAvailableException("no"), timestamp=0, frame_id=NotAvailableException("no")), {}),
    (dict(timestamp_ns=None, timestamp=None, frame_id=None), {}),
])
def test_meta_timestamp_and_frame_id(opened, gentl, info, expected):
    gentl.frame(mono8(), **info)
    _, meta = opened._receive(0.1)
    assert meta == {"pixel_format": "Mono8", "device_serial": "A100", **expected}


def test_device_without_serial_number(opened, gentl):
    opened._device_info = {"vendor": "V", "model": "M", "serial_number": None, "tl_type": None}
    gentl.frame(mono8())
    assert opened._receive(0.1)[1]["device_serial"] is None


def test_node_format_is_trusted_over_the_buffer_name(opened, gentl, gg):
    rng = np.random.default_rng(1)
    mosaic = rng.integers(0, 256, 8 * 8, dtype=np.uint8)
    gentl.node("PixelFormat", "BayerRG8")
    gentl.frame(Component(mosaic.copy(), 8, 8, "BayerBG8"))
    image, meta = opened._receive(0.1)
    assert (meta["pixel_format"], meta["buffer_pixel_format"]) == ("BayerRG8", "BayerBG8")
    probe = Component(mosaic.copy(), 8, 8, "BayerBG8")
    assert np.array_equal(image, opened._to_bgr(probe, "BayerRG8"))
    assert not np.array_equal(image, opened._to_bgr(probe))
    # bayer_cv_code is read at each conversion
    opened.params["bayer_cv_code"] = "COLOR_BayerGR2BGR"
    gentl.frame(Component(mosaic.copy(), 8, 8, "BayerBG8"))
    forced, _ = opened._receive(0.1)
    assert np.array_equal(forced, cv2.cvtColor(mosaic.reshape(8, 8), cv2.COLOR_BayerGR2BGR))


@pytest.mark.parametrize("fmt, ncomp", [("BGR8", 3), ("RGB8", 3), ("Mono8", 1)])
def test_converted_image_never_shares_the_producer_buffer(opened, gentl, fmt, ncomp):
    data = np.arange(4 * 6 * ncomp, dtype=np.uint8)
    gentl.node("PixelFormat", fmt)
    gentl.frame(Component(data, 6, 4, fmt, ncomp))
    image, _ = opened._receive(0.1)
    assert image.shape == (4, 6, 3) and not np.shares_memory(image, data)


@pytest.mark.parametrize("comp, error, match", [
    (Component(np.zeros(48, np.uint8), 6, 4, "YCbCr422_8", 2), "CameraError",
     "^지원하지 않는 PixelFormat: YCbCr422_8 \\(채널 2개\\)"),
    # Refused inside the compiled conversion itself (a C++ exception, not a Python error).
    (Component(np.zeros(48, np.uint8), 6, -4, "Mono8", 1), Exception, None),
])
def test_conversion_error_passes_unchanged_and_buffer_is_returned(opened, gentl, gg, comp, error, match):
    gentl.node("PixelFormat", comp.data_format)
    gentl.frame(comp)
    with pytest.raises(getattr(gg, error) if isinstance(error, str) else error, match=match):
        opened._receive(0.1)
    assert len(gentl.queued) == 1 and opened._fetch_lock.locked() is False
    gentl.node("PixelFormat", "Mono8")
    gentl.frame(mono8())
    assert opened._receive(0.1) is not None


def test_packed_and_wide_payloads(opened, gentl):
    # 12-bit LSB packed bytes and the same samples as harvesters hands them over unpacked.
    packed = np.array([0x12, 0x34, 0x56] * 12, np.uint8)
    gentl.node("PixelFormat", "Mono12p")
    gentl.frame(Component(packed, 6, 4, "Mono12p"))
    gentl.frame(Component(np.array([0x412, 0x563] * 12, np.uint16), 6, 4, "Mono12p"))
    first, _ = opened._receive(0.1)
    second, _ = opened._receive(0.1)
    assert np.array_equal(first, second)
    assert first[0, :2, 0].tolist() == [0x41, 0x56]


def test_fetch_lock_serialises_callers_and_releases_the_gil(opened, gentl):
    inside = threading.Event()
    release = threading.Event()
    order = []

    def slow_fetch(*, timeout=0):
        order.append("fetch-start")
        inside.set()
        assert release.wait(5)
        order.append("fetch-end")
        raise TimeoutException("timeout")

    opened._ia.fetch = slow_fetch
    first = threading.Thread(target=opened._receive, args=(1.0,))
    first.start()
    assert inside.wait(5)
    second = threading.Thread(target=opened._receive, args=(1.0,))
    second.start()
    time.sleep(0.05)  # the second caller is now blocked on the lock, without the GIL
    assert opened._fetch_lock.acquire(blocking=False) is False
    assert order == ["fetch-start"]
    release.set()
    first.join(5)
    second.join(5)
    assert order == ["fetch-start", "fetch-end", "fetch-start", "fetch-end"]
    assert opened._fetch_lock.locked() is False


def test_receive_logs_nothing(opened, gentl, lorsa_caplog):
    gentl.frame(mono8())
    opened._receive(0.1)
    assert [r for r in lorsa_caplog.records if r.levelno >= logging.DEBUG and r.name.startswith("lorsa")] == []


@pytest.mark.parametrize("timeout_s", [0.0, -1.0, float("nan")])
def test_no_time_left_is_the_shortest_wait_never_an_endless_one(opened, gentl, timeout_s):
    # The consumer library reads a fetch time-out of 0 or below as "wait for ever".
    assert opened._receive(timeout_s) is None
    gentl.frame(mono8())
    assert opened._receive(timeout_s) is not None
    assert len(gentl.fetch_timeouts) == 2 and all(0 < t <= 0.01 for t in gentl.fetch_timeouts)


def test_fetch_lock_waits_are_bounded(opened):
    lock = opened._fetch_lock
    assert lock.acquire() is True
    for timeout, low in [(0.0, 0.0), (0.25, 0.25)]:
        start = time.monotonic()
        assert lock.acquire(timeout=timeout) is False
        assert low <= time.monotonic() - start < low + 1.0
    threading.Timer(0.25, lock.release).start()
    assert lock.acquire(timeout=5.0) is True  # woken by the release, not by its time-out
    lock.release()
    assert lock.locked() is False
