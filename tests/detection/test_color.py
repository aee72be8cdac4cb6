"""Colour measurement, CIEDE2000, the colour overlay and the colour inspector."""
import base64
import re

import cv2
import numpy as np
import pytest

from lorsa.inspection import registry
from lorsa.inspection.base import BaseInspector, ModelState
from lorsa.inspection.modules.color import analyzer, inspector
from lorsa.inspection.modules.color.overlay import render_overlay
from lorsa.schemas.common import Verdict

# Published CIEDE2000 test data (Sharma, Wu, Dalal 2005): L1 a1 b1 L2 a2 b2 and dE00 to 4 decimals.
SHARMA = [
    (50.0000, 2.6772, -79.7751, 50.0000, 0.0000, -82.7485, 2.0425),
    (50.0000, 3.1571, -77.2803, 50.0000, 0.0000, -82.7485, 2.8615),
    (50.0000, 2.8361, -74.0200, 50.0000, 0.0000, -82.7485, 3.4412),
    (50.0000, -1.3802, -84.2814, 50.0000, 0.0000, -82.7485, 1.0000),
    (50.0000, -1.1848, -84.8006, 50.0000, 0.0000, -82.7485, 1.0000),
    (50.0000, -0.9009, -85.5211, 50.0000, 0.0000, -82.7485, 1.0000),
    (50.0000, 0.0000, 0.0000, 50.0000, -1.0000, 2.0000, 2.3669),
    (50.0000, -1.0000, 2.0000, 50.0000, 0.0000, 0.0000, 2.3669),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0009, 7.1792),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0010, 7.1792),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0011, 7.2195),
    (50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0012, 7.2195),
    (50.0000, -0.0010, 2.4900, 50.0000, 0.0009, -2.4900, 4.8045),
    (50.0000, -0.0010, 2.4900, 50.0000, 0.0010, -2.4900, 4.8045),
    (50.0000, -0.0010, 2.4900, 50.0000, 0.0011, -2.4900, 4.7461),
    (50.0000, 2.5000, 0.0000, 50.0000, 0.0000, -2.5000, 4.3065),
    (50.0000, 2.5000, 0.0000, 73.0000, 25.0000, -18.0000, 27.1492),
    (50.0000, 2.5000, 0.0000, 61.0000, -5.0000, 29.0000, 22.8977),
    (50.0000, 2.5000, 0.0000, 56.0000, -27.0000, -3.0000, 31.9030),
    (50.0000, 2.5000, 0.0000, 58.0000, 24.0000, 15.0000, 19.4535),
    (50.0000, 2.5000, 0.0000, 50.0000, 3.1736, 0.5854, 1.0000),
    (50.0000, 2.5000, 0.0000, 50.0000, 3.2972, 0.0000, 1.0000),
    (50.0000, 2.5000, 0.0000, 50.0000, 1.8634, 0.5757, 1.0000),
    (50.0000, 2.5000, 0.0000, 50.0000, 3.2592, 0.3350, 1.0000),
    (60.2574, -34.0099, 36.2677, 60.4626, -34.1751, 39.4387, 1.2644),
    (63.0109, -31.0961, -5.8663, 62.8187, -29.7946, -4.0864, 1.2630),
    (61.2901, 3.7196, -5.3901, 61.4292, 2.2480, -4.9620, 1.8731),
    (35.0831, -44.1164, 3.7933, 35.0232, -40.0716, 1.5901, 1.8645),
    (22.7233, 20.0904, -46.6940, 23.0331, 14.9730, -42.5619, 2.0373),
    (36.4612, 47.8580, 18.3852, 36.2715, 50.5065, 21.2231, 1.4146),
    (90.8027, -2.0831, 1.4410, 91.1528, -1.6435, 0.0447, 1.4441),
    (90.9257, -0.5406, -0.9208, 88.6381, -0.8985, -0.7239, 1.5381),
    (6.7747, -0.2908, -2.4247, 5.8714, -0.0985, -2.2286, 0.6377),
    (2.0776, 0.0795, -1.1350, 0.9033, -0.0636, -0.5514, 0.9082),
]


@pytest.mark.parametrize("row", SHARMA, ids=[f"pair{i + 1}" for i in range(len(SHARMA))])
def test_delta_e_matches_published_pairs(row):
    lab1, lab2, expected = row[:3], row[3:6], row[6]
    assert round(analyzer.delta_e(lab1, lab2), 4) == expected
    assert round(analyzer.delta_e(np.array(lab2), list(lab1)), 4) == expected  # symmetric, arrays accepted
    assert analyzer.delta_e(lab1, lab1) == 0.0


def test_delta_e_refuses_wrong_length():
    with pytest.raises(ValueError):
        analyzer.delta_e([50, 0], [50, 0, 0])
    with pytest.raises(TypeError):
        analyzer.delta_e(5, [50, 0, 0])


def _exact_lab(bgr):
    """Reference sRGB (D65) -> L*a*b* in float64, for one pixel."""
    c = np.array(bgr[::-1], float) / 255
    lin = np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)
    m = np.array([[0.412453, 0.357580, 0.180423], [0.212671, 0.715160, 0.072169], [0.019334, 0.119193, 0.950227]])
    x, y, z = m @ lin
    x, z = x / 0.950456, z / 1.088754
    f = lambda t: np.cbrt(t) if t > 0.008856 else 7.787 * t + 16 / 116  # noqa: E731
    return np.array([116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))])


@pytest.mark.parametrize("bgr", [(255, 255, 255), (0, 0, 0), (128, 128, 128), (10, 200, 30), (1, 2, 3),
                                 (250, 5, 128), (0, 0, 255)])
def test_mean_lab_of_uniform_frames(bgr):
    img = np.full((30, 41, 3), bgr, np.uint8)
    assert np.allclose(analyzer.mean_lab(img), _exact_lab(bgr), atol=2e-3)


def test_mean_lab_averages_grey_views_and_alpha():
    rng = np.random.default_rng(1)
    img = rng.integers(0, 256, (64, 80, 3), dtype=np.uint8)
    want = np.mean([_exact_lab(px) for px in img.reshape(-1, 3)], axis=0)
    assert np.allclose(analyzer.mean_lab(img), want, atol=2e-3)
    # a region of interest (strided view) measures as its copy
    roi = img[5:40, 7:61]
    assert analyzer.mean_lab(roi) == analyzer.mean_lab(np.ascontiguousarray(roi))
    # alpha is ignored; grey equals the same grey as BGR
    bgra = np.dstack([img, np.full(img.shape[:2], 7, np.uint8)])
    assert analyzer.mean_lab(bgra) == analyzer.mean_lab(img)
    grey = img[:, :, 1].copy()
    assert np.allclose(analyzer.mean_lab(grey), analyzer.mean_lab(cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR)), atol=2e-3)


def test_mean_lab_of_large_frames_measured_side_by_side():
    # Frames large enough to be split over helper threads, measured by three callers at once
    # (one past the crews kept for two): the same figures, bit for bit, as one caller alone.
    import threading

    rng = np.random.default_rng(3)
    frames = [rng.integers(0, 256, (720, 1280, 3), dtype=np.uint8) for _ in range(3)]
    alone = [analyzer.mean_lab(f) for f in frames]
    got = [[] for _ in frames]

    def measure(k):
        for _ in range(8):
            got[k].append(analyzer.mean_lab(frames[k]))

    threads = [threading.Thread(target=measure, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(g == [a] * 8 for g, a in zip(got, alone))


@pytest.mark.parametrize("bad, err", [([[1, 2]], TypeError), (np.zeros((4, 4, 3), np.float32), ValueError),
                                      (np.zeros((4, 4, 2), np.uint8), ValueError),
                                      (np.zeros((0, 4, 3), np.uint8), ValueError)])
def test_mean_lab_refuses(bad, err):
    with pytest.raises(err):
        analyzer.mean_lab(bad)


@pytest.mark.parametrize("passed, border", [(True, (0, 200, 0)), (False, (0, 0, 230))])
def test_render_overlay_is_png_base64_with_verdict_frame(passed, border):
    img = np.full((120, 700, 3), (40, 80, 120), np.uint8)
    text = render_overlay(img, np.array([50, 10, -5], np.float32), (52.0, 11.0, -4.0), 3.21, 5.0, passed)
    assert isinstance(text, str) and not text.startswith("data:")
    out = cv2.imdecode(np.frombuffer(base64.b64decode(text), np.uint8), cv2.IMREAD_COLOR)
    assert out.shape[1] == 700 and out.shape[0] > 120
    assert tuple(int(v) for v in out[0, 350]) == border
    # the frame itself is shown below the banner
    assert tuple(int(v) for v in out[-10, 350]) == (40, 80, 120)
    assert render_overlay(img[:, :, 0], [50, 0, 0], [50, 0, 0], 0.0, 1.0, True)


@pytest.mark.parametrize("shape, shown", [((1080, 1920), (540, 960)), ((1944, 2592), (720, 960)),
                                          ((2000, 300), (960, 144)), ((700, 960), (700, 960))])
def test_render_overlay_shows_large_frames_at_screen_size(shape, shown):
    img = np.full(shape + (3,), (40, 80, 120), np.uint8)
    img[:, : shape[1] // 2] = (200, 10, 10)
    text = render_overlay(img, [50, 0, 0], [50, 0, 0], 9.0, 5.0, False)
    out = cv2.imdecode(np.frombuffer(base64.b64decode(text), np.uint8), cv2.IMREAD_COLOR)
    banner = out.shape[0] - shown[0]
    assert banner > 0 and out.shape[1] == max(shown[1], 320)
    # both halves of the frame are still there, scaled
    assert tuple(int(v) for v in out[-10, 5]) == (200, 10, 10)
    assert tuple(int(v) for v in out[-10, shown[1] - 10]) == (40, 80, 120)


def test_render_overlay_scales_every_layout_of_a_large_frame_alike():
    rng = np.random.default_rng(7)
    img = rng.integers(0, 256, (1100, 1500, 3), np.uint8)
    args = ([50, 0, 0], [52, 1, 0], 9.0, 5.0, False)
    want = render_overlay(img, *args)
    bgra = np.dstack([img, np.full(img.shape[:2], 255, np.uint8)])
    roi = np.zeros((1200, 1600, 3), np.uint8)
    roi[50:1150, 60:1560] = img
    flipped = np.ascontiguousarray(img[::-1])[::-1]
    for view in (roi[50:1150, 60:1560], bgra[:, :, :3], flipped, np.asfortranarray(img)):
        assert render_overlay(view, *args) == want


# --------------------------------------------------------------------------- inspector


@pytest.fixture
def ci():
    return inspector.ColorInspector()


@pytest.fixture
def fake_lab(monkeypatch):
    """mean_lab answering the colour written into a frame's first pixel triple (as L, a, b)."""
    def set_labs():
        monkeypatch.setattr(inspector, "mean_lab", lambda img: tuple(float(v) for v in img.reshape(-1)[:3]))
    set_labs()

    def frame(lab):
        f = np.zeros((4, 4, 3), np.float64)
        f.reshape(-1)[:3] = lab
        return f
    return frame


def test_color_is_registered_and_derives_from_base():
    registry.load_builtin_modules()
    assert registry.get("color") is inspector.ColorInspector
    assert issubclass(inspector.ColorInspector, BaseInspector)
    assert inspector.ColorInspector.name == "color"
    assert inspector._DEFAULT_TOLERANCE == 12.0


@pytest.mark.parametrize("config, tol", [({}, 12.0), ({"tolerance": ""}, 12.0), ({"tolerance": None}, 12.0),
                                         ({"tolerance": "8"}, 8.0), ({"tolerance": 0}, 0.0)])
def test_teach_tolerance(ci, config, tol):
    st = ci.teach([], dict(config, expected="50,0,0"))
    assert st.threshold == tol and st.params["tolerance"] == tol
    assert isinstance(st.params["tolerance"], float)


def test_teach_tolerance_not_a_number(ci):
    with pytest.raises(ValueError) as ei:
        ci.teach([], {"tolerance": "abc", "expected": "50,0,0"})
    assert str(ei.value).startswith("color: `tolerance` must be a number, got 'abc'")
    assert isinstance(ei.value.__cause__, ValueError)


@pytest.mark.parametrize("config, error, text", [
    ({"tolerance": "abc", "expected": "50,0,0"}, ValueError, "color: `tolerance` must be a number, got 'abc'"),
    ({"tolerance": [5]}, TypeError, "color: `tolerance` must be a number, got [5]"),
    ({"expected": "x"}, ValueError, "color: `expected` must look like 'L,a,b'"),
    ({"expected": "50,0"}, ValueError, "color: `expected` must have three values (L, a, b)"),
    *[({"tolerance": bad}, ValueError, f"color: `tolerance` must be a colour difference of 0 or more, got {bad!r}")
      for bad in (-1.5, "-0.1", float("nan"), "inf", float("-inf"))],
    *[({"expected": bad}, ValueError, f"color: `expected` must be three finite numbers 'L,a,b', got {bad!r}")
      for bad in ("nan,0,0", "50,inf,0", "50,0,-inf")],
    *[({"expected": bad}, ValueError, f"color: `expected` lightness L must lie between 0 and 100, got {bad!r}")
      for bad in ("100.5,0,0", "-0.01,0,0")],
    ({"tolerance": "0", "expected": "0,-128,127"}, None, None),
    ({"expected": "100,0,0"}, None, None),
    ({}, None, None),  # no reference yet is no bad setting: golden samples may teach one
    ({"tolerance": "", "expected": ""}, None, None),
    ({"tolerance": "8", "expected": "50, 10, -5"}, None, None),
])
def test_check_config_refuses_what_teach_refuses_without_needing_a_reference(ci, config, error, text):
    if error is None:
        assert ci.check_config(config) is None
        return
    with pytest.raises(error) as ei:
        ci.check_config(config)
    assert str(ei.value).startswith(text)
    with pytest.raises(error, match="^" + re.escape(str(ei.value)) + "$"):
        ci.teach([], config)  # the same rule, the same words


def test_teach_from_golden_samples(ci, fake_lab):
    st = ci.teach([fake_lab((50.0, 0.0, 0.0)), fake_lab((52.0, 0.0, 0.0))], {"product_id": "p7"})
    assert isinstance(st, ModelState) and st.module == "color" and st.product_id == "p7"
    assert list(st.params) == ["ref_lab", "tolerance", "auto_ref_from", "sample_labs", "sample_spread"]
    assert st.params["ref_lab"] == [51.0, 0.0, 0.0]
    assert st.params["auto_ref_from"] == "golden_sample"
    assert st.params["sample_labs"] == [[50.0, 0.0, 0.0], [52.0, 0.0, 0.0]]
    spread = max(analyzer.delta_e(e, [51.0, 0, 0]) for e in ([50.0, 0, 0], [52.0, 0, 0]))
    assert st.params["sample_spread"] == round(spread, 3) > 0

    one = ci.teach([fake_lab((40.123456, 1.005, -2.0))], {})
    assert one.params["ref_lab"] == [40.123, 1.005, -2.0]
    assert one.params["sample_labs"] == [[40.12, 1.0, -2.0]]
    assert one.params["sample_spread"] == 0.0 and one.product_id == "unknown"


@pytest.mark.parametrize("expected, message", [
    ("50,10", "color: `expected` must have three values (L, a, b)"),
    ("50,10,-5,", "color: `expected` must look like 'L,a,b'"),
    ("a,b,c", "color: `expected` must look like 'L,a,b'"),
    ([50, 10, -5], "color: `expected` must look like 'L,a,b'"),
    ("", "color: needs a golden sample image or a reference colour (expected='L,a,b')"),
    (0, "color: needs a golden sample image or a reference colour (expected='L,a,b')"),
])
def test_teach_expected_errors(ci, expected, message):
    with pytest.raises(ValueError) as e:
        ci.teach(None, {"expected": expected})
    assert str(e.value) == message
    if "look like" in message:
        assert isinstance(e.value.__cause__, ValueError)


def test_teach_expected_alone_and_with_samples(ci, fake_lab):
    st = ci.teach([], {"expected": "50, 10,-5"})
    assert st.params == {"ref_lab": [50.0, 10.0, -5.0], "tolerance": 12.0, "auto_ref_from": None,
                         "sample_labs": [], "sample_spread": 0.0}
    assert ci.teach([], {"expected": "1e1,-1E2,-5"}).params["ref_lab"] == [10.0, -100.0, -5.0]

    st = ci.teach([fake_lab((60.0, 1.0, 1.0)), fake_lab((62.0, 1.0, 1.0))], {"expected": "50.1,10,-5"})
    assert st.params["ref_lab"] == [50.1, 10.0, -5.0]
    assert st.params["auto_ref_from"] == "golden_sample"
    assert st.params["sample_labs"] == [[60.0, 1.0, 1.0], [62.0, 1.0, 1.0]]
    # the spread is measured against the expected colour
    want = max(analyzer.delta_e(e, np.array([50.1, 10, -5], np.float32)) for e in st.params["sample_labs"])
    assert st.params["sample_spread"] == round(want, 3)


def test_teach_stops_at_a_bad_sample(ci, monkeypatch):
    measured = []
    monkeypatch.setattr(inspector, "mean_lab", lambda img: measured.append(img) or (50.0, 0.0, 0.0))
    ok = np.zeros((4, 4, 3), np.uint8)
    with pytest.raises(ValueError, match="bad image rank: ndim=1"):
        ci.teach([ok, np.zeros(5), ok], {})
    assert len(measured) == 1
    with pytest.raises(TypeError, match="image must be an np.ndarray"):
        ci.teach(["nope"], {})
    with pytest.raises(ValueError, match="empty image"):
        ci.teach([np.zeros((0, 3), np.uint8)], {"expected": "50,0,0"})


def test_inspect_untaught_gives_error_verdict(ci):
    img = np.zeros((8, 8, 3), np.uint8)
    for state in (None, ModelState("color"), ModelState("color", params={"ref_lab": None})):
        r = ci.inspect(img, state)
        assert r.verdict == Verdict.ERROR and r.module == "color"
        assert r.details["error"] == "no reference color set - run teach first"
    with pytest.raises(TypeError, match="image must be an np.ndarray"):
        ci.inspect("not an image", None)


def test_inspect_boundaries_and_rounding(ci, monkeypatch, fake_lab):
    frame = fake_lab((50.0, 0.0, 0.0))
    state = ModelState("color", params={"ref_lab": [50.0, 0.0, 0.0]})
    monkeypatch.setattr(inspector, "delta_e", lambda lab, ref: 12.0)
    r = ci.inspect(frame, state, with_overlay=False)
    assert r.verdict == Verdict.OK and r.threshold == 12.0 and r.details["tolerance"] == 12.0
    assert r.details["reason"] == "color_match"

    state.params["tolerance"] = 5.0
    monkeypatch.setattr(inspector, "delta_e", lambda lab, ref: 5.00001)
    r = ci.inspect(frame, state, with_overlay=False)
    assert r.verdict == Verdict.NG and r.score == r.threshold == 5.0
    assert r.details["reason"] == "color_mismatch"
    assert list(r.details) == ["delta_e", "ref_lab", "measured_lab", "tolerance", "reason"]


@pytest.mark.parametrize("de, score, shown", [(np.float64(24.57225), 24.5723, 24.572),
                                               (np.float64(698.2345), 698.2345, 698.235)])
def test_inspect_rounds_the_difference_to_the_nearest_decimal(ci, monkeypatch, fake_lab, de, score, shown):
    # a NumPy number from the companion is rounded by its exact value, not by NumPy's scaled rounding
    monkeypatch.setattr(inspector, "delta_e", lambda lab, ref: de)
    r = ci.inspect(fake_lab((50.0, 0.0, 0.0)), ModelState("color", params={"ref_lab": [50.0, 0.0, 0.0]}),
                   with_overlay=False)
    assert (r.score, r.details["delta_e"]) == (score, shown)
    assert type(r.details["delta_e"]) is float


def test_teach_spread_with_an_unmeasurable_first_difference_is_not_zero(ci, fake_lab, monkeypatch):
    # a NaN expected colour is refused; a companion may still measure a NaN difference
    monkeypatch.setattr(inspector, "delta_e", lambda lab, ref: float("nan") if lab[0] == 50.0 else 1.0)
    st = ci.teach([fake_lab((50.0, 0.0, 0.0)), fake_lab((52.0, 0.0, 0.0))], {"expected": "51,0,0"})
    assert np.isnan(st.params["sample_spread"])


def test_inspect_overlay_only_when_asked(ci, monkeypatch, fake_lab):
    calls = []

    class FakeOverlay:
        @staticmethod
        def render_overlay(*args):
            calls.append(args)
            return "UE5HIQ=="

    monkeypatch.setattr(inspector, "overlay_render", FakeOverlay)
    frame = fake_lab((50.0, 3.0, 0.0))
    state = ModelState("color", params={"ref_lab": [50.0, 0.0, 0.0], "tolerance": 1.0})
    r = ci.inspect(frame, state, with_overlay=False)
    assert r.overlay is None and calls == []
    r = ci.inspect(frame, state)
    assert r.overlay == "UE5HIQ=="
    image, ref, measured, de, tol, passed = calls[0]
    assert image is frame and ref.dtype == np.float32 and list(ref) == [50.0, 0.0, 0.0]
    assert measured == (50.0, 3.0, 0.0) and tol == 1.0 and passed is False
    assert de == analyzer.delta_e((50.0, 3.0, 0.0), ref)


@pytest.mark.parametrize(("with_overlay", "lab", "drawn"), [
    (None, (50.0, 0.0, 0.0), False), (None, (50.0, 3.0, 0.0), True),  # None: the NG frame's picture only
    (True, (50.0, 0.0, 0.0), True), (False, (50.0, 3.0, 0.0), False)])
def test_inspect_renders_the_picture_as_asked_and_measures_once(ci, monkeypatch, fake_lab, with_overlay, lab, drawn):
    measured = []
    monkeypatch.setattr(inspector, "mean_lab", lambda img: measured.append(1) or tuple(float(v) for v in lab))
    monkeypatch.setattr(inspector, "overlay_render", type("O", (), {"render_overlay": staticmethod(lambda *a: "pic")}))
    state = ModelState("color", params={"ref_lab": [50.0, 0.0, 0.0], "tolerance": 1.0})
    r = ci.inspect(fake_lab(lab), state, with_overlay=with_overlay)
    assert (r.verdict == Verdict.NG, r.overlay) == (lab[1] > 0, "pic" if drawn else None) and measured == [1]


@pytest.mark.parametrize("picture", ["UE5HIQ==", None, b"\x89PNG"])
def test_inspect_hands_the_overlay_on_unchanged_and_reads_with_overlay_by_truth(ci, monkeypatch, fake_lab, picture):
    monkeypatch.setattr(inspector, "overlay_render", type("O", (), {"render_overlay": staticmethod(lambda *a: picture)}))
    frame = fake_lab((50.0, 3.0, 0.0))
    state = ModelState("color", params={"ref_lab": [50.0, 0.0, 0.0], "tolerance": 1.0})
    assert ci.inspect(frame, state, with_overlay="yes").overlay is picture
    assert ci.inspect(frame, state, with_overlay="").overlay is None
    with pytest.raises(ValueError, match="truth value"):
        ci.inspect(frame, state, with_overlay=np.ones(2))


def _patch(bgr, rng, noise=2):
    base = np.full((48, 64, 3), bgr, np.int16)
    return np.clip(base + rng.integers(-noise, noise + 1, base.shape), 0, 255).astype(np.uint8)


def test_real_golden_samples_and_shifted_hue(ci):
    rng = np.random.default_rng(7)
    golden = [_patch((40, 120, 200), rng) for _ in range(3)]
    st = ci.teach(golden, {"tolerance": 3.0, "product_id": "orange"})
    assert 0 < st.params["sample_spread"] < 1.0

    r = ci.inspect(_patch((40, 120, 200), rng), st)
    assert r.verdict == Verdict.OK and r.score < 1.0 and r.overlay
    shifted = cv2.cvtColor(_patch((40, 120, 200), rng), cv2.COLOR_BGR2HSV)
    shifted[:, :, 0] = (shifted[:, :, 0].astype(int) + 12) % 180
    r = ci.inspect(cv2.cvtColor(shifted, cv2.COLOR_HSV2BGR), st, with_overlay=False)
    assert r.verdict == Verdict.NG and r.score > 3.0 and r.details["reason"] == "color_mismatch"
    # the state survives a trip through JSON
    again = ci.inspect(golden[0], ModelState.from_dict(st.to_dict()))
    assert again.verdict == Verdict.OK


def test_python_subclass_of_color_inspector(ci):
    class Tinted(inspector.ColorInspector):
        name = "tinted"

        def inspect(self, image, model_state, *, with_overlay=True):
            r = super().inspect(image, model_state, with_overlay=with_overlay)
            r.details["wrapped"] = True
            return r

    st = Tinted().teach([], {"expected": "50,0,0"})
    assert st.module == "tinted"
    r = Tinted().inspect(np.full((4, 4, 3), 119, np.uint8), st, with_overlay=False)
    assert r.details["wrapped"] and r.module == "tinted"
