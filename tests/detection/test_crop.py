"""Detection crops: padded boxes, rotated boxes warped upright, and the dispatch on a detection."""
import cv2
import numpy as np
import pytest

from lorsa.inspection.detect import Detection
from lorsa.inspection.modules.object_detect import crop as C


@pytest.fixture
def img():
    """100 x 100 BGR frame whose pixel (r, c) encodes its position."""
    r, c = np.mgrid[0:100, 0:100]
    return np.dstack([r, c, (r + c) % 256]).astype(np.uint8)


def test_bbox_crop_is_a_copy_with_truncated_coordinates(img):
    out = C.crop_bbox(img, (10.9, 5.9, 20.9, 15.9))
    assert out.shape == (10, 10, 3) and out[0, 0, 0] == 5 and out[0, 0, 1] == 10
    assert out[-1, -1, 0] == 14 and out[-1, -1, 1] == 19
    assert not np.shares_memory(out, img)
    out[:] = 0
    assert img[5, 10, 1] == 10
    grey = img[:, :, 0].copy()
    assert C.crop_bbox(grey, [0, 0, 4, 3]).shape == (3, 4)
    assert C.crop_bbox(img.astype(np.float32), (0, 0, 3, 3)).dtype == np.float32


@pytest.mark.parametrize("xyxy, pad, rows, cols", [
    ((40, 40, 50, 50), 0.25, (38, 51), (38, 51)),        # 2.5 rounds to 2
    ((40, 40, 54, 54), 0.25, (36, 57), (36, 57)),        # 3.5 rounds to 4
    ((-5, -5, 10, 10), 0.0, (0, 9), (0, 9)),             # clamped at the border
    ((10, 10, 12, 12), 0.0, (10, 11), (10, 11)),         # the smallest crop
    ((40, 40, 60, 60), -0.1, (42, 57), (42, 57)),        # a negative pad shrinks
    ((90, 90, 110, 120), 0.5, (75, 99), (80, 99)),
    ((10, 10, 20, 20), 1e15, (0, 99), (0, 99)),          # a huge finite margin reaches every border
    ((10, 10, 20, 20), 1e300, (0, 99), (0, 99)),         # ... even when margin times side overflows
])
def test_bbox_margins_and_clamping(img, xyxy, pad, rows, cols):
    out = C.crop_bbox(img, xyxy, pad)
    assert (out[0, 0, 0], out[-1, -1, 0]) == rows
    assert (out[0, 0, 1], out[-1, -1, 1]) == cols


@pytest.mark.parametrize("xyxy, pad", [((10, 10, 11, 30), 0.0), ((120, 5, 140, 20), 0.0), ((5, 120, 20, 140), 0.3),
                                       ((50, 50, 50, 50), 0.0), ((60, 60, 40, 40), 0.0), ((-30, -30, -1, -1), 0.0),
                                       ((40, 40, 60, 60), -0.5), ((10, 10, 20, 20), -1e15),
                                       # the margin of a side beyond 2**53 moves the far edge below zero
                                       ((-10**20, 10, 50, 60), -1e-16), ((10, -10**20, 60, 50), -1e-16)])
def test_degenerate_boxes_give_none(img, xyxy, pad):
    assert C.crop_bbox(img, xyxy, pad) is None


@pytest.mark.parametrize("xyxy, pad", [((float("nan"), 0, 10, 10), 0.0), ((0, 0, float("inf"), 10), 0.0),
                                       ((0, 0, 10, 10), float("nan")), ((0, 0, 10, 10), float("inf")),
                                       ((np.float32("nan"), 0, 10, 10), 0.0)])
def test_non_finite_box_or_pad_is_refused(img, xyxy, pad):
    with pytest.raises(ValueError, match="finite"):
        C.crop_bbox(img, xyxy, pad)


def test_bbox_bad_arguments(img):
    with pytest.raises(ValueError):
        C.crop_bbox(img, (1, 2, 3))
    with pytest.raises(ValueError):
        C.crop_bbox(img, (1, 2, 3, 4, 5))
    with pytest.raises(ValueError):
        C.crop_bbox(img, ("a", 2, 30, 40))
    with pytest.raises(ValueError):
        C.crop_bbox(np.zeros(5, np.uint8), (0, 0, 3, 3))
    huge = C.crop_bbox(img, (0, 0, 10**30, 1e30))     # finite but far outside: clamped
    assert huge.shape == (100, 100, 3)


RECT = [(10, 20), (50, 20), (50, 40), (10, 40)]


@pytest.mark.parametrize("order", [(0, 1, 2, 3), (2, 0, 3, 1), (3, 2, 1, 0), (1, 3, 0, 2)])
def test_obb_corner_order_does_not_matter(img, order):
    pts = [RECT[i] for i in order]
    for obb in (pts, [v for p in pts for v in p], np.array(pts, np.float64)):
        out = C.crop_obb(img, obb)
        assert out.shape == (20, 40, 3)
        assert tuple(out[0, 0, :2]) == (20, 10)      # (10, 20) lands on output pixel (0, 0)
        assert tuple(out[19, 39, :2]) == (40, 50)    # (50, 40) on (39, 19)


def test_obb_pad_scales_about_the_centre(img):
    pts = np.array(RECT, np.float32)
    scaled = C._scale_about_center(pts, 0.5)
    assert scaled.dtype == np.float32
    assert scaled.tolist() == [[0, 15], [60, 15], [60, 45], [0, 45]]
    assert C._scale_about_center(pts, 0) is pts and C._scale_about_center(pts, -0.2) is pts
    out = C.crop_obb(img, RECT, 0.5)
    assert out.shape == (30, 60, 3)


def test_obb_outside_the_frame_is_black_and_full_size(img):
    out = C.crop_obb(img, [(80, 80), (130, 80), (130, 110), (80, 110)])
    assert out.shape == (30, 50, 3)
    assert out[-1, -1].tolist() == [0, 0, 0] and out[0, 0, 1] == 80


def test_rotated_box_is_rectified():
    frame = np.zeros((200, 200, 3), np.uint8)
    box = cv2.boxPoints(((100, 100), (80, 40), 30))
    cv2.fillConvexPoly(frame, box.astype(np.int32), (0, 200, 255))
    out = C.crop_obb(frame, box)
    assert sorted(out.shape[:2]) in ([40, 80], [40, 81], [41, 80], [41, 81])
    inner = out[3:-3, 3:-3]
    assert (inner == (0, 200, 255)).all(axis=2).mean() > 0.97


@pytest.mark.parametrize("side, ok", [(1.5, True), (1.49, False), (2.5, True)])
def test_obb_minimum_size(img, side, ok):
    out = C.crop_obb(img, [(10, 10), (10 + side, 10), (10 + side, 30), (10, 30)])
    assert (out is not None) == ok
    if ok:
        assert out.shape[1] == 2


def test_obb_refuses_bad_corners(img):
    with pytest.raises(ValueError):
        C.crop_obb(img, [1, 2, 3, 4, 5, 6, 7])
    with pytest.raises(ValueError, match="finite"):
        C.crop_obb(img, [(0, 0), (float("nan"), 0), (10, 10), (0, 10)])
    with pytest.raises(ValueError, match="finite"):
        C.crop_obb(img, RECT, float("inf"))
    with pytest.raises(ValueError, match="too large"):      # edge lengths overflow: no crop can be that big
        C.crop_obb(img, [(0, 0), (3e38, 0), (3e38, 3e38), (0, 3e38)])


def test_order_corners_roles_and_ties():
    pts = np.array([[50, 40], [10, 20], [10, 40], [50, 20]], np.float64)
    out = C._order_corners(pts)
    assert out.dtype == np.float32 and out.tolist() == [[10, 20], [50, 20], [50, 40], [10, 40]]
    diamond = np.array([[5, 0], [10, 5], [5, 10], [0, 5]], np.float32)  # a square turned by 45 degrees
    assert C._order_corners(diamond).tolist() == [[5, 0], [5, 0], [10, 5], [5, 10]]  # earliest wins


def test_crop_detection_dispatch(img):
    det = Detection(1, "bicycle", 0.9, (10, 10, 30, 20))
    assert C.crop_detection(img, det).shape == (10, 20, 3)
    assert C.crop_detection(img, det, "obb", 0.5).shape == (20, 40, 3)       # no obb: the box, same pad
    det.obb = [v for p in RECT for v in p]
    assert C.crop_detection(img, det, "obb").shape == (20, 40, 3)
    assert C.crop_detection(img, det, mode="OBB").shape == (10, 20, 3)

    class Duck:
        xyxy = (0, 0, 5, 5)
        obb = None
    assert C.crop_detection(img, Duck(), pad=0.0).shape == (5, 5, 3)

    class BoxOnly:                                   # the rotated box is read only in the rotated mode
        xyxy = (0, 0, 6, 4)
    assert C.crop_detection(img, BoxOnly()).shape == (4, 6, 3)
    with pytest.raises(AttributeError):
        C.crop_detection(img, BoxOnly(), "obb")
    assert C.Detection is Detection
