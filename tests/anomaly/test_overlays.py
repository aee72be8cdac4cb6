"""Heat-map overlays and the grey feature map against the same work in OpenCV-Python/SciPy."""
import base64
import builtins
import sys

import cv2
import numpy as np
import pytest
from scipy.ndimage import gaussian_filter

from lorsa.inspection.modules.anomaly import defect_tint, feature
from lorsa.inspection.modules.crane import overlay


def decode(text):
    return cv2.imdecode(np.frombuffer(base64.b64decode(text, validate=True), np.uint8), cv2.IMREAD_UNCHANGED)


def photo(h=120, w=161):
    """A real picture: smooth shading, a part and noise, encoded and decoded as JPEG."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([x * 255 // w, y * 255 // h, (x + y) * 255 // (w + h)], axis=-1).astype(np.uint8)
    cv2.circle(img, (w // 2, h // 2), min(h, w) // 4, (40, 200, 90), -1)
    img = cv2.add(img, np.random.default_rng(0).integers(0, 8, img.shape, dtype=np.uint8))
    ok, buf = cv2.imencode(".jpg", img)
    return cv2.imdecode(buf, cv2.IMREAD_COLOR)


def ref_tint(image, amap, threshold):
    h, w = image.shape[:2]
    a = cv2.resize(amap, (w, h), interpolation=cv2.INTER_LINEAR)
    norm = np.clip(a / max(threshold * 2.0, 1e-6), 0.0, 1.0)
    heat = cv2.applyColorMap((norm * 255).astype(np.uint8), cv2.COLORMAP_JET)
    base = image if image.ndim == 3 else cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    return cv2.addWeighted(base, 0.6, heat, 0.4, 0)


def ref_crane(image, amap, sigma=4.0):
    a = amap.astype(np.float32)
    if sigma is not None and sigma > 0:
        a = gaussian_filter(a, sigma=sigma)
    h, w = image.shape[:2]
    a = cv2.resize(a, (w, h), interpolation=cv2.INTER_LINEAR)
    norm = (a - a.min()) / (a.max() - a.min() + 1e-8)
    heat = cv2.applyColorMap((norm * 255).astype(np.uint8), cv2.COLORMAP_JET)
    base = image if image.ndim == 3 else cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    return cv2.addWeighted(base, 0.6, heat, 0.4, 0)


def assert_close_picture(ours, ref):
    """Same picture; a resize of another OpenCV build may move a few cells across a heat level."""
    assert ours.shape == ref.shape and ours.dtype == np.uint8
    diff = np.abs(ours.astype(int) - ref)
    assert diff.max() <= 3 and np.count_nonzero(diff) <= 0.005 * diff.size


IMG = photo()
GREY = cv2.cvtColor(IMG, cv2.COLOR_BGR2GRAY)
SMALL = np.random.default_rng(1).random((16, 16)).astype(np.float32) * 1.2
FULL = np.random.default_rng(2).random(IMG.shape[:2]).astype(np.float32) * 1.2


@pytest.mark.filterwarnings("ignore:overflow encountered")  # a float16 map over a divisor beyond its range
@pytest.mark.parametrize("image", [IMG, GREY], ids=["bgr", "grey"])
@pytest.mark.parametrize("amap", [FULL, FULL.astype(np.float64), FULL.astype(np.float16)], ids=["f32", "f64", "f16"])
@pytest.mark.parametrize("threshold", [0.4, 2, 0.0, -1.0, 1e5, np.float32(0.3)])
def test_threshold_overlay_equals_opencv_python(image, amap, threshold):
    before = (image.copy(), amap.copy())
    out = decode(defect_tint.render_overlay(image, amap, threshold))
    assert np.array_equal(out, ref_tint(image, amap, threshold))
    assert np.array_equal(image, before[0]) and np.array_equal(amap, before[1])


def test_threshold_overlay_small_map_and_scale_points():
    assert_close_picture(decode(defect_tint.render_overlay(IMG, SMALL, 0.3)), ref_tint(IMG, SMALL, 0.3))
    # threshold -> middle of the scale (127), twice the threshold and more -> 255, below 0 -> 0
    base = np.zeros((1, 4, 3), np.uint8)
    out = decode(defect_tint.render_overlay(base, np.array([[0.5, 1.0, 7.0, -3.0]]), 0.5))
    jet = cv2.applyColorMap(np.array([[127, 255, 255, 0]], np.uint8), cv2.COLORMAP_JET)
    assert np.array_equal(out, cv2.addWeighted(base, 0.6, jet, 0.4, 0))
    # threshold 0: the divisor is 1e-6, so 1e-6 is already red
    out = decode(defect_tint.render_overlay(base, np.array([[1e-6, 0.0, -1.0, 1.0]]), 0))
    jet = cv2.applyColorMap(np.array([[255, 0, 0, 255]], np.uint8), cv2.COLORMAP_JET)
    assert np.array_equal(out, cv2.addWeighted(base, 0.6, jet, 0.4, 0))


def dyadic_map(h, w, dtype):
    """Scores in eighths: with scale factors that are powers of two every bilinear weight,
    product and sum is exact, so any OpenCV build resizes this map to the same values."""
    return (np.random.default_rng(h * w).integers(-4, 13, (h, w)) / 8).astype(dtype)


@pytest.mark.parametrize("image", [IMG, GREY], ids=["bgr", "grey"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("size,map_shape", [
    ((96, 128), (12, 16)),    # up 8x, rows of whole groups of 16 pixels
    ((96, 104), (12, 13)),    # up 8x, 8 pixels left over in each row
    ((96, 128), (48, 64)),    # up 2x
    ((96, 128), (96, 32)),    # up along the rows only
    ((8, 8), (1, 1)),         # a single cell
    ((1, 40), (1, 5)),        # a single row
    ((96, 128), (192, 256)),  # down 2x, which OpenCV averages by area
], ids=lambda s: "%dx%d" % s)
def test_overlays_of_a_resized_map_equal_opencv_python(image, dtype, size, map_shape):
    h, w = size
    frame = cv2.resize(image, (w, h), interpolation=cv2.INTER_AREA)
    amap = dyadic_map(*map_shape, dtype)
    assert np.array_equal(decode(defect_tint.render_overlay(frame, amap, 0.5)), ref_tint(frame, amap, 0.5))
    assert np.array_equal(decode(overlay.render_overlay(frame, amap, None)), ref_crane(frame, amap, None))
    # any other map size, larger included, is the same up to another build's resize rounding
    other = np.random.default_rng(3).random((h * 3 // 2 + 1, w * 5 // 4 + 3)).astype(dtype)
    assert_close_picture(decode(defect_tint.render_overlay(frame, other, 0.3)), ref_tint(frame, other, 0.3))


@pytest.mark.parametrize("image", [IMG, GREY], ids=["bgr", "grey"])
@pytest.mark.parametrize("sigma", [None, 0, -2.0, 1.5, 4.0])
def test_minmax_overlay_equals_opencv_scipy(image, sigma):
    out = decode(overlay.render_overlay(image, FULL, sigma))
    assert np.array_equal(out, ref_crane(image, FULL, sigma))
    assert_close_picture(decode(overlay.render_overlay(image, SMALL, sigma)), ref_crane(image, SMALL, sigma))


def test_minmax_overlay_flat_and_integer_maps():
    flat = np.full(IMG.shape[:2], 0.3, np.float32)
    out = decode(overlay.render_overlay(IMG, flat, None))
    lowest = cv2.applyColorMap(np.zeros(IMG.shape[:2], np.uint8), cv2.COLORMAP_JET)
    assert np.array_equal(out, cv2.addWeighted(IMG, 0.6, lowest, 0.4, 0))
    ints = (FULL * 100).astype(np.uint8)
    assert overlay.render_overlay(IMG, ints) == overlay.render_overlay(IMG, ints.astype(np.float32))
    assert decode(overlay.render_overlay(IMG, SMALL)).shape == IMG.shape


def test_minmax_overlay_without_scipy_draws_unsmoothed(monkeypatch):
    real_import = builtins.__import__

    def no_scipy(name, *a, **kw):
        if name.startswith("scipy"):
            raise ImportError("No module named 'scipy'")
        return real_import(name, *a, **kw)

    for mod in [m for m in sys.modules if m.startswith("scipy")]:
        monkeypatch.delitem(sys.modules, mod)
    monkeypatch.setattr(builtins, "__import__", no_scipy)
    assert overlay.render_overlay(IMG, FULL, 4.0) == overlay.render_overlay(IMG, FULL, 0)


def test_minmax_overlay_refused_sigma_is_swallowed_but_bad_comparison_is_not():
    class Odd:
        """Compares above 0, yet the filter cannot use it."""

        def __gt__(self, other):
            return True

    assert overlay.render_overlay(IMG, FULL, Odd()) == overlay.render_overlay(IMG, FULL, None)
    with pytest.raises(TypeError):
        overlay.render_overlay(IMG, FULL, "4")
    with pytest.raises(TypeError):
        defect_tint.render_overlay(IMG, FULL, "x")


@pytest.mark.parametrize("render", [
    lambda img, m: defect_tint.render_overlay(img, m, 0.5),
    lambda img, m: overlay.render_overlay(img, m),
], ids=["tint", "crane"])
@pytest.mark.parametrize("image,amap,err", [
    ([[1, 2]], FULL, TypeError),
    (IMG, [[0.1]], TypeError),
    (np.zeros((0, 5, 3), np.uint8), FULL, ValueError),
    (np.zeros((4,), np.uint8), FULL, ValueError),
    (np.zeros((4, 4, 4), np.uint8), FULL, ValueError),
    (IMG.astype(np.float32), FULL, ValueError),
    (IMG, np.zeros((0, 3), np.float32), ValueError),
    (IMG, np.zeros((3, 3, 2), np.float32), ValueError),
])
def test_overlay_bad_input(render, image, amap, err):
    with pytest.raises(err, match="render_overlay"):
        render(image, amap)


def test_overlays_take_views_and_use_the_live_encoder(monkeypatch):
    view = IMG[10:90, 20:140]
    assert np.array_equal(decode(defect_tint.render_overlay(view, FULL[10:90, 20:140], 0.4)),
                          ref_tint(np.ascontiguousarray(view), np.ascontiguousarray(FULL[10:90, 20:140]), 0.4))
    tagged = IMG.astype(np.dtype(np.uint8, metadata={"source": "camera"}))  # uint8, not the plain dtype object
    assert overlay.render_overlay(tagged, FULL) == overlay.render_overlay(IMG, FULL)
    monkeypatch.setattr(defect_tint, "encode_png_b64", lambda pic: pic)
    pic = defect_tint.render_overlay(IMG, FULL, 0.4)
    assert isinstance(pic, np.ndarray) and pic.shape == IMG.shape


@pytest.mark.parametrize("image", [IMG, GREY], ids=["bgr", "grey"])
@pytest.mark.parametrize("size", [None, 64, 161])
def test_grey_feature_map(image, size):
    out = feature.extract_feature(image) if size is None else feature.extract_feature(image, size=size)
    s = feature.FEATURE_SIZE if size is None else size
    g = image if image.ndim == 2 else cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    ref = cv2.GaussianBlur(cv2.resize(g, (s, s), interpolation=cv2.INTER_AREA).astype(np.float32) / 255.0, (5, 5), 0)
    assert out.shape == (s, s) and out.dtype == np.float32 and feature.FEATURE_SIZE == 128
    assert np.array_equal(out, ref)
    assert 0.0 <= out.min() and out.max() <= 1.0


def test_grey_feature_map_bad_input():
    with pytest.raises(TypeError):
        feature.extract_feature("image.png")
    with pytest.raises((ValueError, cv2.error)):
        feature.extract_feature(np.zeros((0, 0), np.uint8))
