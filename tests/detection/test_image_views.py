"""Every module that takes 8-bit images refuses views whose layout no kernel can address."""
import json
import time

import cv2
import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

from lorsa import _cmd_imwrite
from lorsa.inspection.base import ModelState
from lorsa.inspection.detect import detector_host
from lorsa.inspection.detect.detector_host import DfineDetector
from lorsa.inspection.modules.anomaly import defect_tint
from lorsa.inspection.modules.color import analyzer, inspector, overlay
from lorsa.inspection.modules.count import counter
from lorsa.inspection.modules.crane import overlay as crane_overlay
from lorsa.inspection.modules.object_detect import crop
from lorsa.management import roi
from lorsa.management.record_vault import RecordVault
from lorsa.schemas.common import InspectionResult, Verdict
from lorsa.utils import imaging

_PIXELS = np.arange(4096, dtype=np.uint8)


def oversized():
    """One row of 2**32 + 3 BGR pixels over a few bytes: its width is beyond a C int."""
    return as_strided(_PIXELS, shape=(1, 2**32 + 3, 3), strides=(0, 0, 1), writeable=False)


def overlapping():
    """Rows one pixel apart: each row shares all but one pixel with the next."""
    return as_strided(_PIXELS, shape=(40, 50, 3), strides=(3, 3, 1), writeable=False)


def broadcast():
    """One row repeated by a zero row step."""
    return np.broadcast_to(_PIXELS[:150].reshape(1, 50, 3), (40, 50, 3))


STATE = ModelState("color", params={"ref_lab": [50.0, 0.0, 0.0], "tolerance": 5.0})
AMAP = np.zeros((8, 8), np.float32)
OBB = [0, 0, 8, 0, 8, 6, 0, 6]

MODULES = {
    "imaging.encode_png_b64": lambda img, ctx: imaging.encode_png_b64(img),
    "imaging.to_gray_resized": lambda img, ctx: imaging.to_gray_resized(img, 16),
    "color.mean_lab": lambda img, ctx: analyzer.mean_lab(img),
    "color.render_overlay": lambda img, ctx: overlay.render_overlay(img, (50, 0, 0), (50, 0, 0), 0.0, 1.0, True),
    "color.inspect": lambda img, ctx: inspector.ColorInspector().inspect(img, STATE),
    "color.teach": lambda img, ctx: inspector.ColorInspector().teach([img], {}),
    "count.detect_blobs": lambda img, ctx: counter.detect_blobs(img),
    "count.count_objects": lambda img, ctx: counter.count_objects(img, polarity="dark"),
    "detector.detect": lambda img, ctx: ctx["detector"]().detect(img),
    "detector._pil_bilinear": lambda img, ctx: detector_host._pil_bilinear(img, (8, 8)),
    "crop.crop_obb": lambda img, ctx: crop.crop_obb(img, OBB),
    "anomaly.defect_tint": lambda img, ctx: defect_tint.render_overlay(img, AMAP, 0.5),
    "crane.overlay": lambda img, ctx: crane_overlay.render_overlay(img, AMAP, 0.0),
    "roi.render_zone_map": lambda img, ctx: roi.render_zone_map(img, [{"name": "a", "verdict": "OK"}]),
    "camera capture imwrite": lambda img, ctx: _cmd_imwrite.imwrite(ctx["tmp"] / "f.png", img),
}

LAYOUTS = {
    "oversized": (oversized, "image too large: shape \\(1, 4294967299, 3\\) has a dimension beyond the C int range"),
    "overlapping": (overlapping, "overlap in memory \\(shape \\(40, 50, 3\\), strides \\(3, 3, 1\\)\\)"),
    "broadcast": (broadcast, "overlap in memory"),
}


@pytest.fixture
def ctx(make_probe, tmp_path):
    return {"detector": lambda: DfineDetector(make_probe()), "tmp": tmp_path}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("module", MODULES)
def test_unaddressable_views_are_refused_clearly(module, layout, ctx):
    make, text = LAYOUTS[layout]
    t0 = time.monotonic()
    with pytest.raises(ValueError, match=text):
        MODULES[module](make(), ctx)
    assert time.monotonic() - t0 < 10  # refused before any copy of the whole view


@pytest.mark.parametrize("module", MODULES)
def test_flipped_views_still_work(module, ctx):
    frame = np.ascontiguousarray(np.broadcast_to(_PIXELS[:150].reshape(1, 50, 3), (40, 50, 3)))
    frame = (frame + np.arange(40, dtype=np.uint8)[:, None, None] * 5)[::-1, ::-1]
    MODULES[module](frame, ctx)


# Other element types go to OpenCV-Python, which reads a dimension beyond a C int as a
# small or negative one and crashes: such views are refused before the hand-over.
GENERIC = {
    "count.detect_blobs": lambda img, ctx: counter.detect_blobs(img),
    "count.count_objects": lambda img, ctx: counter.count_objects(img, polarity="light"),
    "count._to_gray": lambda img, ctx: counter._to_gray(img),
    "count._binarize": lambda img, ctx: counter._binarize(img, "auto"),
    "detector.detect": lambda img, ctx: ctx["detector"]().detect(img),
}
STEPS = {"oversized": ((1, 2**32 + 3, 3), (0, 0, 1)), "overlapping": ((40, 50, 3), (3, 3, 1)),
         "broadcast": ((40, 50, 3), (0, 3, 1)), "tall": ((2**31, 2, 3), (0, 3, 1))}


@pytest.mark.parametrize("dtype", [np.uint8, np.int8, np.uint16, np.int32, np.float32, np.float64])
@pytest.mark.parametrize("layout", STEPS)
@pytest.mark.parametrize("call", GENERIC)
def test_views_of_any_element_type_are_refused_before_opencv_python(call, layout, dtype, ctx):
    shape, steps = STEPS[layout]
    base = np.arange(4096).astype(dtype)
    view = as_strided(base, shape=shape, strides=tuple(s * base.itemsize for s in steps), writeable=False)
    text = "overlap in memory" if layout in ("overlapping", "broadcast") else "image too large"
    with pytest.raises(ValueError, match=text):
        GENERIC[call](view, ctx)


@pytest.mark.parametrize("dtype", [np.uint16, np.float32])
def test_other_element_types_still_reach_opencv_python(dtype):
    frame = np.zeros((30, 30, 3), dtype)
    assert counter._to_gray(frame).shape == (30, 30)
    assert counter._to_gray(frame[::-1, ::2]).shape == (30, 15)  # flipped and strided views are fine
    with pytest.raises(cv2.error):  # Otsu's threshold is 8-bit only: OpenCV's own error, unchanged
        counter.detect_blobs(frame[:, :, 0])


def test_record_store_keeps_the_line_without_the_picture(tmp_path):
    vault = RecordVault(str(tmp_path))
    for make, _ in LAYOUTS.values():
        vault.append("demo", InspectionResult(Verdict.NG, 0.9, 0.5, "color", {}, "", None, 1, 0.5, 1.0), make())
    lines = (tmp_path / "products" / "demo" / "logs" / "results.jsonl").read_text(encoding="utf-8").splitlines()
    assert len(lines) == 3 and all("image" not in json.loads(line) for line in lines)
