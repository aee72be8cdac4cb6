"""Detection and rule-based inspection kernels against their Pillow/OpenCV-Python/NumPy formulations.

- D-FINE input: a 1920 x 1080 BGR frame to the 1 x 3 x 640 x 640 RGB float tensor. Reference: OpenCV
  BGR->RGB, Pillow BILINEAR resize, float32 / 255, transpose; the bytes must be identical.
- Blob counting of a 5 MP frame (grey, 5 x 5 Gaussian, Otsu, 3 x 3 opening, 8-connected components with
  statistics, area filter), and of a frame holding 90,000 small parts, where building the blob records
  dominates. Reference: the same OpenCV-Python calls and a Python loop; same blobs.
- Colour measurement of a 5 MP frame (mean CIE L*a*b*). Reference: OpenCV's float BGR->Lab and a NumPy
  mean; both agree to 0.2 (OpenCV's float path quantises its tables).
"""
from __future__ import annotations

import os
import tempfile
from pathlib import Path

import cv2
import numpy as np
import onnx
from onnx import TensorProto, helper
from PIL import Image

from _common import best_of, row


def _frame(h: int, w: int, parts: int = 0, seed: int = 7) -> np.ndarray:
    """Shaded frame with sensor noise and, optionally, dark round parts on a light tray."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w]
    img = np.dstack([150 + x * 60 // w, 170 + y * 50 // h, np.full((h, w), 190)]).astype(np.uint8)
    r = max(4, min(h, w) // 150)
    for _ in range(parts):
        cv2.circle(img, (int(rng.integers(0, w)), int(rng.integers(0, h))), int(rng.integers(r, 3 * r)),
                   (40, 60, 70), -1)
    noise = rng.integers(-10, 11, img.shape, dtype=np.int16)
    return np.clip(img.astype(np.int16) + noise, 0, 255).astype(np.uint8)


def _tiny_model(path: Path) -> None:
    """A model with the detector's inputs and outputs that answers constants."""
    consts = [("labels", np.zeros((1, 1), np.int64)), ("boxes", np.zeros((1, 1, 4), np.float32)),
              ("scores", np.zeros((1, 1), np.float32))]
    nodes = [helper.make_node("Constant", [], [n], value=onnx.numpy_helper.from_array(a, n)) for n, a in consts]
    outs = [helper.make_tensor_value_info(n, helper.np_dtype_to_tensor_dtype(a.dtype), list(a.shape)) for n, a in consts]
    ins = [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, 640, 640]),
           helper.make_tensor_value_info("orig_target_sizes", TensorProto.INT64, [1, 2])]
    model = helper.make_model(helper.make_graph(nodes, "bench", ins, outs), opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    path.parent.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(path))


def _ref_preprocess(image: np.ndarray, size: int = 640) -> np.ndarray:
    rgb = cv2.cvtColor(image, cv2.COLOR_BGR2RGB)
    arr = np.asarray(Image.fromarray(rgb).resize((size, size), Image.Resampling.BILINEAR), dtype=np.float32) / 255.0
    return np.ascontiguousarray(arr.transpose(2, 0, 1)[None])


def _ref_blobs(image: np.ndarray, min_frac: float = 0.001, max_frac: float = 0.5) -> list:
    g = cv2.GaussianBlur(cv2.cvtColor(image, cv2.COLOR_BGR2GRAY), (5, 5), 0)
    bw = cv2.threshold(g, 0, 255, cv2.THRESH_BINARY + cv2.THRESH_OTSU)[1]
    if np.count_nonzero(bw) / bw.size > 0.5:
        bw = cv2.bitwise_not(bw)
    bw = cv2.morphologyEx(bw, cv2.MORPH_OPEN, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (3, 3)))
    total = g.shape[0] * g.shape[1]
    lo, hi = max(min_frac * total, 1.0), max_frac * total
    n, _, st, ce = cv2.connectedComponentsWithStats(bw, connectivity=8)
    return [(int(st[i, 4]), tuple(int(v) for v in st[i, :4]), (int(ce[i, 0]), int(ce[i, 1])))
            for i in range(1, n) if lo <= st[i, 4] <= hi]


def _ref_mean_lab(image: np.ndarray) -> np.ndarray:
    lab = cv2.cvtColor(image.astype(np.float32) / 255.0, cv2.COLOR_BGR2Lab)
    return lab.reshape(-1, 3).mean(axis=0, dtype=np.float64)


def _bench_preprocess(quick: bool) -> dict:
    from lorsa.inspection.detect import detector_host

    h, w = (540, 960) if quick else (1080, 1920)
    img = _frame(h, w, parts=20)
    saved = {k: os.environ.get(k) for k in ("LORSA_WEIGHTS_DIR", "LORSA_CACHE_DIR")}
    with tempfile.TemporaryDirectory() as tmp:
        try:
            os.environ["LORSA_WEIGHTS_DIR"] = str(Path(tmp) / "weights")
            os.environ["LORSA_CACHE_DIR"] = str(Path(tmp) / "cache")
            _tiny_model(Path(tmp) / "weights" / "detect" / "bench.onnx")
            det = detector_host.DfineDetector("bench.onnx", "cpu")
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
    ours = det._preprocess(img)[0]
    if ours.tobytes() != _ref_preprocess(img).tobytes():
        raise AssertionError("D-FINE input tensor differs from the Pillow formulation")
    rep = 3 if quick else 20
    return row(f"detector._preprocess {w}x{h}->640", best_of(lambda: det._preprocess(img), rep),
               best_of(lambda: _ref_preprocess(img), rep), unit="Mpx", per_call=h * w / 1e6, note="identical bytes")


def run(quick: bool) -> list[dict]:
    from lorsa.inspection.modules.color.analyzer import mean_lab
    from lorsa.inspection.modules.count.counter import detect_blobs

    rows = [_bench_preprocess(quick)]

    h, w = (486, 648) if quick else (1944, 2592)
    label = f"{w}x{h}"
    img = _frame(h, w, parts=60 if quick else 300)
    ours = [(b.area, b.bbox, b.centroid) for b in detect_blobs(img)]
    if ours != _ref_blobs(img):
        raise AssertionError("blob counter disagrees with the OpenCV formulation")
    rep = 2 if quick else 10
    rows.append(row(f"counter.detect_blobs {label}", best_of(lambda: detect_blobs(img), rep),
                    best_of(lambda: _ref_blobs(img), rep), unit="Mpx", per_call=h * w / 1e6,
                    note=f"same {len(ours)} blobs"))

    # Many small parts: the cost is in building the blob records.
    side = 800 if quick else 2400
    dots = np.full((side, side), 200, np.uint8)
    dots.reshape(side // 8, 8, side // 8, 8)[:, 2:6, :, 2:6] = 40
    dots = cv2.cvtColor(dots, cv2.COLOR_GRAY2BGR)
    ours = [(b.area, b.bbox, b.centroid) for b in detect_blobs(dots, min_area_frac=0.0)]
    if ours != _ref_blobs(dots, min_frac=0.0):
        raise AssertionError("blob counter disagrees with the OpenCV formulation on many blobs")
    rows.append(row(f"counter.detect_blobs {side}x{side}, {len(ours)} blobs",
                    best_of(lambda: detect_blobs(dots, min_area_frac=0.0), rep),
                    best_of(lambda: _ref_blobs(dots, min_frac=0.0), rep), unit="Mpx", per_call=side * side / 1e6,
                    note=f"same {len(ours)} blobs"))

    ours_lab = np.array(mean_lab(img))
    if not np.allclose(ours_lab, _ref_mean_lab(img), atol=0.2):
        raise AssertionError(f"mean_lab {ours_lab} far from OpenCV's {_ref_mean_lab(img)}")
    rows.append(row(f"analyzer.mean_lab {label}", best_of(lambda: mean_lab(img), rep),
                    best_of(lambda: _ref_mean_lab(img), rep), unit="Mpx", per_call=h * w / 1e6,
                    note="agrees within 0.2"))
    return rows
