"""D-FINE detector runner with tiny ONNX models of the same contract, under the real ONNX Runtime."""
import logging
import sys
import threading
import time

import cv2
import numpy as np
import onnxruntime
import pytest
from PIL import Image

import lorsa.inspection.detect as detect_pkg
from lorsa.inspection.detect import detector_host as dh
from lorsa.inspection.detect.detector_host import Detection, DetectError, DfineDetector



def pillow_inputs(image, size=640):
    """The Pillow formulation of the model input."""
    rgb = cv2.cvtColor(image, cv2.COLOR_BGR2RGB if image.ndim == 3 else cv2.COLOR_GRAY2RGB)
    arr = np.asarray(Image.fromarray(rgb).resize((size, size), Image.Resampling.BILINEAR), dtype=np.float32) / 255.0
    return np.ascontiguousarray(arr.transpose(2, 0, 1)[None])


def frame(h, w, seed=0):
    """A BGR frame with structure (gradients and discs) and noise, distinct channel means."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    img = np.dstack([(x * 255 // max(w - 1, 1)), (y * 200 // max(h - 1, 1)), np.full((h, w), 90)]).astype(np.uint8)
    for _ in range(5):
        cv2.circle(img, (int(rng.integers(0, w)), int(rng.integers(0, h))), int(rng.integers(1, max(2, h // 4))),
                   tuple(int(v) for v in rng.integers(0, 256, 3)), -1)
    noise = rng.integers(-12, 13, img.shape)
    return np.clip(img.astype(int) + noise, 0, 255).astype(np.uint8)


@pytest.fixture
def probe(make_probe):
    return DfineDetector(make_probe())


# --------------------------------------------------------------------------- resize and inputs

RESIZE_CASES = [((1080, 1920), (640, 640)), ((1920, 1080), (640, 640)), ((480, 640), (640, 640)),
                ((17, 9), (640, 640)), ((1, 1), (5, 3)), ((2, 3), (1, 1)), ((641, 639), (640, 640)),
                ((333, 1000), (120, 64)), ((1000, 333), (64, 120)), ((64, 64), (200, 48)), ((300, 50), (7, 290)),
                ((97, 211), (211, 97)), ((640, 640), (640, 640)), ((5, 700), (13, 11)), ((700, 5), (11, 13))]


@pytest.mark.parametrize("src, dst", RESIZE_CASES)
def test_resize_equals_pillow_bilinear(src, dst):
    img = frame(*src, seed=sum(src))
    want = np.asarray(Image.fromarray(img).resize((dst[1], dst[0]), Image.Resampling.BILINEAR))
    assert np.array_equal(dh._pil_bilinear(img, (dst[1], dst[0])), want)
    grey = np.ascontiguousarray(img[:, :, 1])
    want = np.asarray(Image.fromarray(grey).resize((dst[1], dst[0]), Image.Resampling.BILINEAR))
    assert np.array_equal(dh._pil_bilinear(grey, (dst[1], dst[0])), want)


def test_resize_equals_pillow_on_random_sizes():
    rng = np.random.default_rng(42)
    for _ in range(60):
        h, w, oh, ow = (int(v) for v in rng.integers(1, 420, 4))
        img = rng.integers(0, 256, (h, w, 3), dtype=np.uint8)
        want = np.asarray(Image.fromarray(img).resize((ow, oh), Image.Resampling.BILINEAR))
        assert np.array_equal(dh._pil_bilinear(img, (ow, oh)), want), (h, w, oh, ow)


@pytest.mark.parametrize("shape", [(1080, 1920, 3), (1920, 1080, 3), (480, 640, 3), (37, 23, 3), (640, 640, 3),
                                   (300, 400), (300, 400, 4)])
def test_preprocess_is_byte_equal_to_the_pillow_formulation(probe, shape):
    img = frame(shape[0], shape[1], seed=shape[0])
    if len(shape) == 2:
        img = np.ascontiguousarray(img[:, :, 0])
    elif shape[2] == 4:
        img = cv2.cvtColor(img, cv2.COLOR_BGR2BGRA)
    images, sizes = probe._preprocess(img)
    want = pillow_inputs(img if img.ndim == 2 or img.shape[2] == 3 else img[:, :, :3])
    assert images.dtype == np.float32 and images.shape == (1, 3, 640, 640) and images.flags.c_contiguous
    assert images.tobytes() == want.tobytes()
    assert sizes.dtype == np.int64 and sizes.tolist() == [[shape[1], shape[0]]]


def test_preprocess_of_views_and_other_element_types(probe):
    img = frame(500, 700, seed=3)
    roi = img[30:430, 50:650]
    assert probe._preprocess(roi)[0].tobytes() == pillow_inputs(np.ascontiguousarray(roi)).tobytes()
    flipped = img[::-1, ::-1]
    assert probe._preprocess(flipped)[0].tobytes() == pillow_inputs(np.ascontiguousarray(flipped)).tobytes()
    with pytest.raises(Exception) as e:          # not 8-bit: the imaging library's own error
        probe._preprocess(img.astype(np.float64))
    assert not isinstance(e.value, DetectError)
    with pytest.raises(ValueError):
        probe._preprocess(np.zeros(10, np.uint8))


# --------------------------------------------------------------------------- detect


def test_detect_probe_model_sees_channels_scale_and_size(probe, probe_spec):
    PROBE_LABELS, PROBE_PATTERN, PROBE_PIXEL = probe_spec["labels"], probe_spec["pattern"], probe_spec["pixel"]
    img = frame(1080, 1920, seed=9)
    ref = pillow_inputs(img)
    dets = probe.detect(img, conf=0.0)
    assert [d.cls_id for d in dets] == PROBE_LABELS
    assert [d.cls_name for d in dets] == ["person", "car", "80", "toothbrush"]
    means = ref[0].reshape(3, -1).mean(axis=1)
    assert [d.conf for d in dets[:3]] == pytest.approx(means.tolist(), abs=3e-4)
    assert dets[3].conf == pytest.approx(float(ref[0, 0, PROBE_PIXEL[0], PROBE_PIXEL[1]]), abs=1e-7)
    whwh = np.array([1920, 1080, 1920, 1080], np.float32)
    assert [d.xyxy for d in dets] == [tuple(int(v) for v in row * whwh) for row in PROBE_PATTERN]
    assert all(isinstance(v, int) for d in dets for v in d.xyxy)
    assert all(d.obb is None and isinstance(d.conf, float) for d in dets)


def test_detect_grey_and_fp16_model(make_probe):
    grey = frame(240, 320, seed=4)[:, :, 2].copy()
    det16 = DfineDetector(make_probe("probe16.onnx", fp16=True))
    assert det16._image_dtype is np.float16
    det32 = DfineDetector(make_probe())
    got16, got32 = det16.detect(grey, conf=0.0), det32.detect(grey, conf=0.0)
    assert [d.conf for d in got16] == pytest.approx([d.conf for d in got32], abs=2e-3)
    assert got32[0].conf == pytest.approx(got32[1].conf) == pytest.approx(got32[2].conf)  # grey -> R = G = B


def test_detect_thresholds_order_and_coordinates(make_constant):
    name = make_constant("const.onnx", [3, 80, 0, -1], [[12.9, -3.7, 700.5, 20.2], [1, 2, 3, 4],
                                                       [-50.0, 5000.0, 10.0, 10.0], [0, 0, 1, 1]],
                         [0.5, 0.25, 0.9, -0.1])
    det = DfineDetector(name)
    img = frame(60, 80)
    f32 = [float(np.float32(v)) for v in (0.5, 0.25, 0.9)]
    assert [d.conf for d in det.detect(img)] == f32                        # model order, score >= conf
    assert [d.conf for d in det.detect(img, 0.25 + 1e-6)] == [f32[0], f32[2]]
    assert len(det.detect(img, conf=0.0)) == 3 and len(det.detect(img, conf=-1.0)) == 4
    assert det.detect(img, 0.25, iou=0.0) == det.detect(img, 0.25, iou=1.0)
    d = det.detect(img, conf=-1)
    assert d[0].xyxy == (12, -3, 700, 20)                                  # truncated, not clamped
    assert d[2].xyxy == (-50, 5000, 10, 10)
    assert [x.cls_name for x in d] == ["motorcycle", "80", "person", "-1"]
    assert det.detect(img, conf="0.6") == [d[2]]


def test_non_finite_outputs_are_dropped(make_constant, lorsa_caplog):
    nan, inf = float("nan"), float("inf")
    name = make_constant("nan.onnx", [1.0, nan, 2.0, 3.0, 4.0],
                         [[nan, 0, 1, 1], [0, 0, 1, 1], [0, 0, 5, 5], [0, inf, 1, 1], [1, 1, 2, 2]],
                         [0.9, 0.9, nan, 0.9, 0.8], label_type=np.float32)
    dets = DfineDetector(name).detect(frame(20, 20), conf=0.0)
    assert [(d.cls_id, d.xyxy) for d in dets] == [(4, (1, 1, 2, 2))]
    assert "not a finite number" in lorsa_caplog.text


@pytest.mark.parametrize("bad", [np.zeros((0, 0, 3), np.uint8), np.zeros((0,), np.uint8), [[1, 2], [3, 4]], None,
                                 "frame.png"])
def test_detect_refuses_empty_or_non_arrays(probe, bad):
    with pytest.raises(DetectError) as e:
        probe.detect(bad)
    assert str(e.value) == "detect input is empty or not an ndarray"
    assert e.value.__cause__ is None


@pytest.mark.parametrize("extra, text", [(-1, "not enough values to unpack (expected 3, got 2)"),
                                         (1, "too many values to unpack (expected 3)")])
def test_output_count_other_than_three(make_constant, extra, text):
    det = DfineDetector(make_constant("odd.onnx", [1], [[0, 0, 1, 1]], [0.5], extra_outputs=extra))
    with pytest.raises(DetectError) as e:
        det.detect(frame(10, 10))
    assert str(e.value) == "detect inference failed: " + text
    assert isinstance(e.value.__cause__, ValueError)


def test_failed_run_is_a_detect_error(make_constant):
    det = DfineDetector(make_constant("small.onnx", [1], [[0, 0, 1, 1]], [0.5], side=320))
    with pytest.raises(DetectError) as e:
        det.detect(frame(10, 10))
    assert str(e.value).startswith("detect inference failed: ")
    assert e.value.__cause__ is not None and str(e.value.__cause__) in str(e.value)


# --------------------------------------------------------------------------- construction


def test_attributes_and_log_lines(make_probe, lorsa_caplog):
    det = DfineDetector(make_probe(), device=None)
    assert (det.model, det.provider, det.device) == ("probe.onnx", "CPUExecutionProvider", "cpu")
    assert det.names == {i: n for i, n in enumerate(dh.COCO80)}
    assert isinstance(det.session, onnxruntime.InferenceSession)
    msgs = [(r.name, r.levelname, r.getMessage()) for r in lorsa_caplog.records if r.name.startswith("lorsa.detect")]
    assert msgs == [("lorsa.detect.dfine", "INFO", "D-FINE ONNX loaded: probe.onnx (CPUExecutionProvider)")]


def test_cuda_requested_without_cuda_provider(make_probe, lorsa_caplog):
    det = DfineDetector(make_probe(), "cuda")
    assert det.device == "cpu" and det.provider == "CPUExecutionProvider"
    warnings = [r.getMessage() for r in lorsa_caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["CUDA requested but onnxruntime-gpu is not installed; running on CPU"]
    assert dh._providers("cpu") == ["CPUExecutionProvider"]
    assert dh._providers(None) == ["CPUExecutionProvider"]


def test_cuda_offered_but_session_on_cpu(make_probe, lorsa_caplog, monkeypatch):
    monkeypatch.setattr(onnxruntime, "get_available_providers",
                        lambda: ["CUDAExecutionProvider", "CPUExecutionProvider"])
    assert dh._providers(None) == dh._providers("cuda") == dh._providers("gpu0") == \
        ["CUDAExecutionProvider", "CPUExecutionProvider"]
    assert dh._providers("cpu") == ["CPUExecutionProvider"]

    class CpuSession(onnxruntime.InferenceSession):
        def __init__(self, path, providers=None):
            assert providers == ["CUDAExecutionProvider", "CPUExecutionProvider"]
            super().__init__(path, providers=["CPUExecutionProvider"])

    monkeypatch.setattr(onnxruntime, "InferenceSession", CpuSession)
    det = DfineDetector(make_probe())
    assert det.device == "cpu" and det.provider == "CPUExecutionProvider"
    warnings = [r.getMessage() for r in lorsa_caplog.records if r.levelno == logging.WARNING]
    assert warnings == ["CUDAExecutionProvider requested but CPUExecutionProvider is in use — "
                        "CUDA runtime (cuBLAS/cuDNN) may be missing"]


def test_missing_model_file(weights_dir):
    import lorsa.weights as weights
    assert dh.is_available() is False and dh.available() is False and dh.is_available("nope.onnx") is False
    assert dh.is_available(None) is False       # a query never raises
    with pytest.raises(DetectError) as e:
        DfineDetector()
    assert isinstance(e.value.__cause__, weights.WeightsNotFound)
    assert str(e.value) == str(e.value.__cause__)
    assert str(e.value).startswith("'detect' weights not found: dfine_m_coco.onnx\n        looked in:\n")
    assert dh._CACHE == {}


def test_available_finds_the_default_model(weights_dir):
    (weights_dir / "detect").mkdir()
    (weights_dir / "detect" / dh.DEFAULT_WEIGHTS).write_bytes(b"not loaded by the check")
    assert dh.is_available() is True and dh.available() is True
    with pytest.raises(Exception) as e:            # a damaged file: ONNX Runtime's own error
        DfineDetector()
    assert not isinstance(e.value, DetectError)


def test_missing_onnxruntime(make_probe, monkeypatch):
    name = make_probe()
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    with pytest.raises(DetectError) as e:
        DfineDetector(name)
    assert str(e.value) == "onnxruntime is required. Reinstall: pip install lorsa"
    assert isinstance(e.value.__cause__, ImportError)
    assert dh.is_available(name) is True


# --------------------------------------------------------------------------- shared detectors


def test_get_detector_shares_per_model_and_device(make_probe):
    name = make_probe()
    auto = dh.get_detector(name)
    assert dh.get_detector(name, "auto") is auto and dh.get_detector(name, "") is auto
    assert dh.get_detector(model=name, device=None) is auto
    cpu = dh.get_detector(name, "cpu")
    assert cpu is not auto and dh.get_detector(name, "cpu") is cpu
    assert set(dh._CACHE) == {(name, "auto"), (name, "cpu")}


def test_get_detector_builds_once_under_the_lock_and_caches_no_failure(monkeypatch, weights_dir):
    built = []

    class Slow:
        def __init__(self, model, device):
            built.append((model, device))
            time.sleep(0.2)
            if model == "bad.onnx":
                raise DetectError("boom")

    monkeypatch.setattr(dh, "DfineDetector", Slow)
    got = []
    threads = [threading.Thread(target=lambda: got.append(dh.get_detector("m.onnx"))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(5)
    assert built == [("m.onnx", None)] and len(got) == 4 and all(g is got[0] for g in got)
    for _ in range(2):
        with pytest.raises(DetectError):
            dh.get_detector("bad.onnx", "cpu")
    assert built[1:] == [("bad.onnx", "cpu")] * 2 and ("bad.onnx", "cpu") not in dh._CACHE
    assert dh._LOCK.acquire(blocking=False)
    dh._LOCK.release()


# --------------------------------------------------------------------------- records and package


@pytest.mark.parametrize("given,kept", [
    ((1, 2, 3, 4), (1, 2, 3, 4)),
    ([10.9, -0.5, 30.2, -7.99], (10, 0, 30, -7)),  # truncated toward zero
    (np.array([1.5, 2.5, 3.5, 4.5]), (1, 2, 3, 4)),
    (np.array([5, 6, 7, 8], np.int64), (5, 6, 7, 8)),
    ((2**70, 0, 1, 2), (2**70, 0, 1, 2)),
])
def test_detection_box_holds_four_integers(given, kept):
    d = Detection(0, "person", 0.9, given)
    later = Detection(0, "person", 0.9, (0, 0, 0, 0))
    later.xyxy = given
    for box in (d.xyxy, later.xyxy):
        assert box == kept and type(box) is tuple and all(type(c) is int for c in box)


@pytest.mark.parametrize("given,err,match", [
    ((1, 2, 3), ValueError, "four numbers .* got 3"),
    ((1, 2, 3, 4, 5), ValueError, "four numbers .* got 5"),
    ((1, 2, float("nan"), 4), ValueError, "four finite numbers"),
    ((1, 2, float("inf"), 4), ValueError, "four finite numbers"),
    ((1, 2, True, 4), ValueError, "four finite numbers"),
    ((1, 2, "3", 4), TypeError, "must be real number, not str"),
    (None, TypeError, "not iterable"),
])
def test_detection_box_refuses_what_is_no_box(given, err, match):
    with pytest.raises(err, match=match):
        Detection(0, "person", 0.9, given)
    d = Detection(0, "person", 0.9, (1, 2, 3, 4))
    with pytest.raises(err, match=match):
        d.xyxy = given
    assert d.xyxy == (1, 2, 3, 4)


def test_detection_record_and_package_exports():
    d = Detection(1, "bicycle", 0.5, (1, 2, 3, 4))
    assert d.obb is None and d == Detection(cls_id=1, cls_name="bicycle", conf=0.5, xyxy=(1, 2, 3, 4), obb=None)
    d.obb = [0, 0, 1, 0, 1, 1, 0, 1]
    assert d != Detection(1, "bicycle", 0.5, (1, 2, 3, 4))
    for name in ("Detection", "DetectError", "DfineDetector", "get_detector", "is_available"):
        assert getattr(detect_pkg, name) is getattr(dh, name)
    assert issubclass(DetectError, RuntimeError)
    assert len(dh.COCO80) == 80 and dh.COCO80[:3] == ["person", "bicycle", "car"]
    assert dh.COCO80[78:] == ["hair drier", "toothbrush"]
    for i, n in ((3, "motorcycle"), (4, "airplane"), (57, "couch"), (58, "potted plant"), (60, "dining table"),
                 (62, "tv"), (67, "cell phone")):
        assert dh.COCO80[i] == n
    assert (dh.DEFAULT_WEIGHTS, dh._MODULE, dh._INPUT_SIZE) == ("dfine_m_coco.onnx", "detect", 640)
    assert dh.logger.name == "lorsa.detect.dfine"
