"""Image helpers: decode, PNG/base64 encode, grey resize and validation."""
import base64
import threading
import time

import cv2
import numpy as np
import pytest

from lorsa.utils import imaging as im

DECODE_FAILED = "image decode failed: unsupported format or corrupt data"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def encoded(ext, img):
    ok, buf = cv2.imencode(ext, img)
    assert ok
    return buf.tobytes()


def reference_gray(img, size=256):
    g = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY) if img.ndim == 3 else img
    return cv2.resize(g, (size, size), interpolation=cv2.INTER_AREA).astype(np.float32) / 255.0


# --- decode_image -----------------------------------------------------------------------

@pytest.mark.parametrize("ext,exact", [(".png", True), (".bmp", True), (".jpg", False)])
def test_decode_formats(bgr, ext, exact):
    out = im.decode_image(encoded(ext, bgr))
    assert out.shape == bgr.shape and out.dtype == np.uint8
    assert out.flags.writeable
    if exact:
        np.testing.assert_array_equal(out, bgr)
    else:
        # Lossy: the same picture as OpenCV-Python's decoder gives, up to rounding.
        ref = cv2.imdecode(np.frombuffer(encoded(ext, bgr), np.uint8), cv2.IMREAD_COLOR)
        assert np.abs(out.astype(int) - ref).max() <= 2


@pytest.mark.parametrize("variant", ["gray", "bgra", "16bit"])
def test_decode_always_gives_8bit_bgr(bgr, variant):
    if variant == "gray":
        src = bgr[..., 1].copy()
        expected = np.dstack([src] * 3)
    elif variant == "bgra":
        src = np.dstack([bgr, np.full(bgr.shape[:2], 77, np.uint8)])
        expected = bgr
    else:
        src = bgr.astype(np.uint16) * 257
        expected = bgr
    out = im.decode_image(encoded(".png", src))
    assert out.shape == bgr.shape and out.dtype == np.uint8
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda b: np.frombuffer(b, np.uint8)])
def test_decode_takes_any_bytes_like_buffer(bgr, wrap):
    np.testing.assert_array_equal(im.decode_image(buf=wrap(encoded(".png", bgr))), bgr)


@pytest.mark.parametrize("data", [
    b"",
    b"plain text, not an image\n",
    "truncated-png",
    "png-header-only",
])
def test_decode_failure_is_a_value_error(bgr, data):
    png = encoded(".png", bgr)
    if data == "truncated-png":
        data = png[: len(png) // 2]
    elif data == "png-header-only":
        data = png[:8]
    with pytest.raises(ValueError) as ei:
        im.decode_image(data)
    assert str(ei.value) == DECODE_FAILED


@pytest.mark.parametrize("buf,err", [
    ("text", TypeError),
    (None, TypeError),
    (np.zeros(64, np.uint8)[::2], (ValueError, BufferError)),  # not one block of bytes
])
def test_decode_rejects_non_buffers_cleanly(buf, err):
    with pytest.raises(err):
        im.decode_image(buf)


# --- encode_png_b64 -----------------------------------------------------------------------

@pytest.mark.parametrize("shape", [(48, 64, 3), (48, 64), (48, 64, 4), (1, 1, 3)])
def test_encode_is_plain_base64_of_a_png(bgr, shape):
    img = np.resize(bgr, shape).astype(np.uint8)
    text = im.encode_png_b64(img)
    assert isinstance(text, str) and text.isascii()
    assert "\n" not in text and not text.startswith("data:")
    raw = base64.b64decode(text, validate=True)
    assert raw.startswith(PNG_SIGNATURE)
    assert base64.b64encode(raw).decode("ascii") == text  # standard alphabet with padding
    back = cv2.imdecode(np.frombuffer(raw, np.uint8), cv2.IMREAD_UNCHANGED)
    np.testing.assert_array_equal(back, img)


def test_base64_padding_for_every_length_remainder(bgr):
    remainders = set()
    for n in range(1, 13):
        text = im.encode_png_b64(bgr[:n, :n])
        raw = base64.b64decode(text, validate=True)
        assert base64.b64encode(raw).decode("ascii") == text
        remainders.add(len(raw) % 3)
    assert remainders == {0, 1, 2}


def test_encode_round_trips_through_decode(bgr):
    before = bgr.copy()
    out = im.decode_image(base64.b64decode(im.encode_png_b64(img=bgr)))
    np.testing.assert_array_equal(out, bgr)
    np.testing.assert_array_equal(bgr, before)


@pytest.mark.parametrize("dtype", ["<u2", ">u2"])
def test_encode_keeps_16bit_values_whatever_the_byte_order(bgr, dtype):
    img = (bgr.astype(np.uint16) * 251).astype(dtype)
    raw = base64.b64decode(im.encode_png_b64(img))
    back = cv2.imdecode(np.frombuffer(raw, np.uint8), cv2.IMREAD_UNCHANGED)
    assert back.dtype == np.uint16
    np.testing.assert_array_equal(back, img.astype(np.uint16))


def unaligned(a):
    """The same pixels at an odd address."""
    raw = np.frombuffer(b"\0" + a.tobytes(), np.uint8)[1:]
    out = raw.view(a.dtype).reshape(a.shape)
    assert not out.flags.aligned or a.itemsize == 1
    return out


VIEWS = {
    "roi": lambda img: img[5:40, 7:50],
    "transposed": lambda img: img.transpose(1, 0, 2),
    "every-other-column": lambda img: img[:, ::2],
    "reversed-rows": lambda img: img[::-1],
    "reversed-channels": lambda img: img[..., ::-1],
    "unaligned-16bit": lambda img: unaligned(img.astype(np.uint16) * 257),
    "big-endian-transposed": lambda img: (img.astype(np.uint16) * 257).astype(">u2").transpose(1, 0, 2),
}


@pytest.mark.parametrize("view", VIEWS)
def test_a_view_gives_what_its_copy_gives(bgr, view):
    v = VIEWS[view](bgr)
    copy = np.ascontiguousarray(v, dtype=v.dtype.newbyteorder("="))
    assert im.encode_png_b64(v) == im.encode_png_b64(copy)
    np.testing.assert_array_equal(im.to_gray_resized(v, 16), im.to_gray_resized(copy, 16))


@pytest.mark.parametrize("img,err", [
    ([[1, 2], [3, 4]], TypeError),
    (np.zeros((4, 4, 3), np.int64), ValueError),
    (np.zeros((4, 4, 3), object), ValueError),
    (np.zeros((2, 2, 2, 3), np.uint8), ValueError),
    (np.zeros((4, 4, 2), np.uint8), cv2.error),  # PNG has no two-channel form
    (np.zeros((0, 4, 3), np.uint8), cv2.error),
])
def test_encode_refusals_raise_cleanly(img, err):
    with pytest.raises(err):
        im.encode_png_b64(img)


# --- to_gray_resized ----------------------------------------------------------------------

def test_to_gray_resized_defaults(bgr):
    img = cv2.resize(bgr, (640, 480))
    before = img.copy()
    out = im.to_gray_resized(img)
    assert out.shape == (256, 256) and out.dtype == np.float32
    assert out.min() >= 0.0 and out.max() <= 1.0
    np.testing.assert_array_equal(img, before)


@pytest.mark.parametrize("shape,dtype,size", [
    ((480, 640, 3), np.uint8, 256),
    ((480, 640, 3), np.uint8, 64),
    ((100, 300, 3), np.uint8, 256),     # stretched to a square
    ((48, 64), np.uint8, 32),           # grey input: no colour conversion
    ((2048, 2448, 3), np.uint8, 256),   # camera frame, whole-factor height reduction
    ((512, 700, 4), np.uint8, 64),      # BGRA
    ((512, 700, 3), np.uint16, 128),    # 16-bit: values reach 257
    ((512, 700), np.float32, 64),
    ((512, 100, 3), np.uint8, 128),     # widened horizontally
    ((600, 610), np.float64, 64),
])
def test_to_gray_resized_matches_opencv_python(shape, dtype, size):
    rng = np.random.default_rng(sum(shape) + size)
    if np.dtype(dtype).kind == "f":
        img = (rng.random(shape) * 255).astype(dtype)
    else:
        img = rng.integers(0, np.iinfo(dtype).max, shape, endpoint=True).astype(dtype)
    out = im.to_gray_resized(img, size=size)
    assert out.shape == (size, size) and out.dtype == np.float32
    np.testing.assert_array_equal(out, reference_gray(img, size))


def test_to_gray_resized_of_views_and_numpy_sizes(bgr):
    roi = bgr[3:45, 10:60]
    np.testing.assert_array_equal(im.to_gray_resized(roi, np.int64(16)), reference_gray(roi, 16))
    flipped = bgr[::-1, ::-1]
    np.testing.assert_array_equal(im.to_gray_resized(flipped, 16), reference_gray(flipped.copy(), 16))


@pytest.mark.parametrize("img,size,err", [
    (np.zeros((8, 8, 3), np.uint8), 0, cv2.error),
    (np.zeros((8, 8, 3), np.uint8), -4, cv2.error),
    (np.zeros((8, 8, 3), np.uint8), 2.5, TypeError),
    (np.zeros((8, 8, 3), np.uint8), 2**40, ValueError),
    (np.zeros((8, 8, 1), np.uint8), 4, cv2.error),   # three dimensions but one channel
    (np.zeros((0, 8, 3), np.uint8), 4, cv2.error),
    (np.zeros((8, 8, 3), np.int32), 4, cv2.error),
    ("not an image", 4, TypeError),
])
def test_to_gray_resized_refusals_raise_cleanly(img, size, err):
    with pytest.raises(err):
        im.to_gray_resized(img, size)


# --- validate_image -----------------------------------------------------------------------

class Sub(np.ndarray):
    pass


@pytest.mark.parametrize("img,err,text", [
    ([1, 2, 3], TypeError, "image must be an np.ndarray, got <class 'list'>"),
    (None, TypeError, "image must be an np.ndarray, got <class 'NoneType'>"),
    (np.zeros(5), ValueError, "bad image rank: ndim=1"),
    (np.zeros(0), ValueError, "bad image rank: ndim=1"),  # rank is checked before emptiness
    (np.zeros((2, 2, 2, 2)), ValueError, "bad image rank: ndim=4"),
    (np.zeros((0, 10)), ValueError, "empty image"),
    (np.zeros((4, 0, 3)), ValueError, "empty image"),
])
def test_validate_image_refusals(img, err, text):
    with pytest.raises(err) as ei:
        im.validate_image(img)
    assert str(ei.value) == text


@pytest.mark.parametrize("img", [
    np.zeros((8, 8, 3)),                       # any dtype
    np.zeros((8, 8, 5), np.uint8),             # any channel count
    np.zeros((8, 8), np.uint8).T,              # any layout
    np.zeros((4, 4), np.uint8).view(Sub),      # subclasses pass
])
def test_validate_image_accepts(img):
    assert im.validate_image(img=img) is None


# --- threads ------------------------------------------------------------------------------

def test_pixel_work_lets_other_threads_run():
    """While a large PNG encodes and decodes, another Python thread keeps running."""
    rng = np.random.default_rng(3)
    img = rng.integers(0, 256, (2048, 2048, 3), dtype=np.uint8)
    raw = base64.b64decode(im.encode_png_b64(img))
    ticks = 0
    stop = threading.Event()

    def spin():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1

    def share_of_time_spinning(fn):
        """Spinner ticks during fn, against what it manages while this thread sleeps."""
        t0, b0 = time.perf_counter(), ticks
        time.sleep(0.05)
        rate = (ticks - b0) / (time.perf_counter() - t0)
        t0, b0 = time.perf_counter(), ticks
        fn()
        return (ticks - b0) / (rate * (time.perf_counter() - t0))

    t = threading.Thread(target=spin, daemon=True)
    t.start()
    try:
        # Holding the GIL would leave the spinner one switch interval (5 ms) per call.
        assert share_of_time_spinning(lambda: im.encode_png_b64(img)) > 0.3
        assert share_of_time_spinning(lambda: im.decode_image(raw)) > 0.3
    finally:
        stop.set()
        t.join(2)


def test_concurrent_calls_agree(bgr):
    big = cv2.resize(bgr, (1224, 1024))
    want = (im.encode_png_b64(bgr), im.to_gray_resized(big, size=128))
    results = [None] * 6

    def work(i):
        results[i] = [(im.encode_png_b64(bgr), im.to_gray_resized(big, size=128)) for _ in range(5)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    for per_thread in results:
        for text, gray in per_thread:
            assert text == want[0]
            np.testing.assert_array_equal(gray, want[1])
