"""Blob counter on drawn images, checked against the OpenCV formulation of the same steps."""
import gc
import os
import signal
import sys
import threading

import cv2
import numpy as np
import pytest

from lorsa.inspection.modules.count import counter
from lorsa.inspection.modules.count.counter import Blob, count_objects, detect_blobs


def reference(image, polarity="auto", min_area_frac=0.001, max_area_frac=0.5):
    g = cv2.cvtColor(image, cv2.COLOR_BGR2GRAY) if image.ndim == 3 else image
    g = cv2.GaussianBlur(g, (5, 5), 0)
    p = (polarity or "auto").lower()
    if p == "dark":
        bw = cv2.threshold(g, 0, 255, cv2.THRESH_BINARY_INV + cv2.THRESH_OTSU)[1]
    else:
        bw = cv2.threshold(g, 0, 255, cv2.THRESH_BINARY + cv2.THRESH_OTSU)[1]
        if p != "light" and np.count_nonzero(bw) / bw.size > 0.5:
            bw = cv2.bitwise_not(bw)
    bw = cv2.morphologyEx(bw, cv2.MORPH_OPEN, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (3, 3)))
    total = g.shape[0] * g.shape[1]
    lo, hi = max(min_area_frac * total, 1.0), max_area_frac * total
    n, _, st, ce = cv2.connectedComponentsWithStats(bw, connectivity=8)
    return [(int(st[i, 4]), tuple(int(v) for v in st[i, :4]), (int(ce[i, 0]), int(ce[i, 1])))
            for i in range(1, n) if lo <= st[i, 4] <= hi]


def as_tuples(blobs):
    return [(b.area, b.bbox, b.centroid) for b in blobs]


def random_image(rng, kind):
    h, w = (int(v) for v in rng.integers(5, 220, 2))
    if kind == "mask":
        return (rng.random((h, w)) < rng.uniform(0.2, 0.8)).astype(np.uint8) * 255
    if kind == "noise":
        return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
    img = np.full((h, w, 3), int(rng.integers(0, 256)), np.uint8)
    for _ in range(int(rng.integers(1, 40))):
        colour = tuple(int(v) for v in rng.integers(0, 256, 3))
        cv2.circle(img, (int(rng.integers(0, w)), int(rng.integers(0, h))), int(rng.integers(1, 15)), colour, -1)
    return img


@pytest.mark.parametrize("kind", ["mask", "noise", "shapes"])
def test_same_blobs_and_order_as_opencv(kind):
    rng = np.random.default_rng({"mask": 1, "noise": 2, "shapes": 3}[kind])
    for _ in range(40):
        img = random_image(rng, kind)
        for pol in ("auto", "dark", "light"):
            for lo in (0.0, 0.001):
                assert as_tuples(detect_blobs(img, pol, lo)) == reference(img, pol, lo)
    # strided views (a region of interest, a BGRA frame) give what their copies give
    img = random_image(rng, "shapes")
    roi = img[3:-2, 4:-1]
    assert as_tuples(detect_blobs(roi, "dark", 0.0)) == reference(np.ascontiguousarray(roi), "dark", 0.0)
    bgra = cv2.cvtColor(img, cv2.COLOR_BGR2BGRA)
    assert detect_blobs(bgra) == detect_blobs(img)


def tray(dark_parts=True, size=(200, 300)):
    bg, fg = (220, 210, 200), (30, 40, 50)
    if not dark_parts:
        bg, fg = fg, bg
    img = np.full(size + (3,), bg, np.uint8)
    for c in [(40, 40), (120, 60), (200, 150), (60, 150)]:
        cv2.circle(img, c, 14, fg, -1)
    cv2.circle(img, (250, 40), 12, fg, -1)   # two discs that touch count as one
    cv2.circle(img, (270, 40), 9, fg, -1)
    return img


@pytest.mark.parametrize("dark_parts, polarity", [(True, "dark"), (True, "auto"), (True, "DaRk"),
                                                  (False, "light"), (False, "auto"), (False, None),
                                                  (False, ""), (False, "whatever")])
def test_counts_parts_in_both_polarities(dark_parts, polarity):
    img = tray(dark_parts)
    rng = np.random.default_rng(5)
    specks = rng.integers(0, img.shape[0], 30), rng.integers(0, img.shape[1], 30)
    img[specks] = img[0, 0] ^ 255   # single-pixel noise vanishes in the opening
    frozen = img.copy()
    blobs = detect_blobs(img, polarity)
    assert len(blobs) == 5 == count_objects(img, polarity=polarity)
    assert np.array_equal(img, frozen)
    merged = [b for b in blobs if b.bbox[0] > 230]
    assert len(merged) == 1 and merged[0].bbox[2] > 30


def test_blob_record_and_bbox_is_width_height():
    img = np.zeros((60, 80), np.uint8)
    img[20:35, 10:40] = 255
    [b] = detect_blobs(img, "light", 0.0)
    assert b.bbox == (10, 20, 30, 15)
    assert b.centroid == (24, 27)
    assert isinstance(b.area, int) and b == Blob(area=b.area, bbox=b.bbox, centroid=b.centroid)
    b.area = 1
    assert b != Blob(area=2, bbox=b.bbox, centroid=b.centroid)
    with pytest.raises(TypeError):
        Blob(area=1, bbox=(0, 0, 1, 1))  # no defaults
    assert counter.DEFAULT_MIN_AREA_FRAC == 0.001 and counter.DEFAULT_MAX_AREA_FRAC == 0.5


def test_area_limits_are_inclusive():
    img = np.zeros((100, 100), np.uint8)
    img[30:60, 40:80] = 255
    [b] = detect_blobs(img, "light", 0.0)
    a = b.area
    assert a / 10000 * 10000 == a and (a + 1) / 10000 * 10000 == a + 1 and (a - 1) / 10000 * 10000 == a - 1
    assert len(detect_blobs(img, "light", a / 10000)) == 1
    assert detect_blobs(img, "light", (a + 1) / 10000) == []
    assert len(detect_blobs(img, "light", 0.0, a / 10000)) == 1
    assert detect_blobs(img, "light", 0.0, (a - 1) / 10000) == []
    assert detect_blobs(img, "light", 0.6, 0.5) == []  # an empty range is no error


def test_small_structures_and_uniform_images():
    img = np.zeros((60, 60), np.uint8)
    img[40:55, 5:30] = 255                 # one part
    img[5, 5] = img[30, 50] = 255          # specks
    img[5:35, 20:22] = 255                 # a line that binarises one or two pixels wide
    mask = counter._binarize(cv2.GaussianBlur(img, (5, 5), 0), "light")
    assert mask[20, 20] == 255 and mask[20, 22] == 0    # the line is in the mask ...
    [part] = detect_blobs(img, "light", 0.0)            # ... and gone after the opening
    assert part.bbox[1] >= 39
    for value in (0, 128, 255):
        flat = np.full((30, 30, 3), value, np.uint8)
        for pol in ("auto", "dark", "light"):
            assert detect_blobs(flat, pol) == []


def test_auto_inverts_only_past_half():
    gray = np.zeros((10, 10), np.uint8)
    gray[:5] = 200                          # exactly half foreground
    assert np.count_nonzero(counter._binarize(gray, "auto")) == 50
    assert np.array_equal(counter._binarize(gray, None), counter._binarize(gray, "light"))
    gray[5, 0] = 200                        # one pixel more than half
    mask = counter._binarize(gray, "auto")
    assert np.count_nonzero(mask) == 49 and mask[9, 9] == 255
    assert np.array_equal(counter._binarize(gray, "DARK"), 255 - counter._binarize(gray, "light"))


def test_to_gray():
    grey = np.zeros((4, 4), np.uint8)
    assert counter._to_gray(grey) is grey
    assert counter._to_gray(np.zeros((4, 4, 3), np.uint8)).shape == (4, 4)


def test_bad_calls():
    img = tray()
    with pytest.raises(TypeError):
        count_objects(img, polarty="dark")
    with pytest.raises(TypeError):
        count_objects()
    with pytest.raises(AttributeError):
        detect_blobs(img, 5)
    with pytest.raises(cv2.error):
        detect_blobs(np.zeros((20, 20), np.float32))
    with pytest.raises(cv2.error):
        detect_blobs(np.zeros((20, 20, 2), np.uint8))
    assert count_objects(image=img) == 5


class _Interrupted(Exception):
    pass


def test_ctrl_c_is_answered_while_the_blobs_are_built():
    img = np.zeros((1600, 1600), np.uint8)
    img.reshape(200, 8, 200, 8)[:, 2:6, :, 2:6] = 255  # 40,000 separate 4 x 4 squares
    built = []

    def on_sigint(signum, frame):
        built.append(sum(isinstance(o, Blob) for o in gc.get_objects()))
        raise _Interrupted

    go = threading.Event()
    # The signal is sent while the pixel work runs without the GIL: with a long switch
    # interval the sender gets the GIL only when detect_blobs gives it up.
    sender = threading.Thread(target=lambda: go.wait(30) and os.kill(os.getpid(), signal.SIGINT))
    old_handler, old_interval = signal.signal(signal.SIGINT, on_sigint), sys.getswitchinterval()
    try:
        sender.start()
        sys.setswitchinterval(100)
        go.set()
        with pytest.raises(_Interrupted):
            detect_blobs(img, "light", 0.0)
    finally:
        sys.setswitchinterval(old_interval)
        signal.signal(signal.SIGINT, old_handler)
        sender.join(30)
    assert 0 < built[0] < 40_000  # stopped within the loop that builds the blobs
