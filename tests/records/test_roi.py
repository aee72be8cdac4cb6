import base64
import re

import cv2
import numpy as np
import pytest

from lorsa.management.roi import _VERDICT_COLOR, apply_roi, check_roi, render_zone_map


@pytest.fixture
def img():
    return np.arange(100 * 100 * 3, dtype=np.uint32).astype(np.uint8).reshape(100, 100, 3)


def decode(b64):
    return cv2.imdecode(np.frombuffer(base64.b64decode(b64), np.uint8), cv2.IMREAD_UNCHANGED)


@pytest.mark.parametrize("roi, rows, cols", [
    ({"x": -10, "w": 50}, (0, 100), (0, 50)),
    ({"x": 80, "w": 50}, (0, 100), (80, 100)),
    ({"w": 30}, (0, 100), (0, 30)),
    ({"x": 10.9, "y": -0.5, "w": "20", "h": 5}, (0, 5), (10, 30)),
    ({"x": -(10 ** 30), "w": 10 ** 30}, (0, 100), (0, 100)),  # far beyond the frame, as exact integers
])
def test_apply_roi_cuts_a_view(img, roi, rows, cols):
    cut = apply_roi(img, roi)
    assert np.array_equal(cut, img[rows[0]:rows[1], cols[0]:cols[1]])
    assert np.shares_memory(cut, img)


@pytest.mark.parametrize("roi", [None, {}, {"x": 100}, {"w": 0}, {"h": -3}, {"y": 200}, {"x": 10 ** 30},
                                 {"w": -(10 ** 30)}])
def test_apply_roi_whole_image_is_the_same_object(img, roi):
    assert apply_roi(img, roi) is img


def test_apply_roi_writes_through_and_grey_works(img):
    grey = img[:, :, 0].copy()
    apply_roi(grey, {"x": 1, "y": 1, "w": 2, "h": 2})[:] = 7
    assert (grey[1:3, 1:3] == 7).all() and grey[0, 0] == 0


@pytest.mark.parametrize("roi, exc", [({"x": "1.5"}, ValueError), ({"x": None}, TypeError), ({"w": [1]}, TypeError),
                                      ([1, 2], AttributeError)])
def test_apply_roi_bad_regions(img, roi, exc):
    with pytest.raises(exc):
        apply_roi(img, roi)


def test_apply_roi_needs_two_dimensions():
    with pytest.raises(ValueError):
        apply_roi(np.zeros(5, np.uint8), {"x": 1})


def test_zone_map_draws_boxes_and_leaves_the_frame(img):
    before = img.copy()
    out = decode(render_zone_map(img, [{"name": "a", "verdict": "NG", "roi": {"x": 10, "y": 10, "w": 50, "h": 50}},
                                       {"name": "b", "verdict": "ok"}]))
    assert np.array_equal(img, before)
    assert tuple(out[10, 30]) == (90, 90, 255)  # top edge of the NG box
    assert tuple(out[50, 1]) == (200, 200, 200)  # whole-frame box of an unknown verdict, one pixel in


def test_zone_map_grey_input_and_default_colour(img):
    grey = np.zeros((60, 80), np.uint8)
    out = decode(render_zone_map(grey, []))
    assert out.shape == (60, 80, 3) and not out.any()
    out = decode(render_zone_map(grey, [{"name": "z", "roi": {"x": 500, "y": 500}}]))  # outside: clipped, no error
    out = decode(render_zone_map(grey, [{"name": "z"}]))
    assert tuple(out[30, 1]) == _VERDICT_COLOR["OK"]


def test_verdict_colours():
    assert _VERDICT_COLOR == {"OK": (0, 255, 255), "NG": (90, 90, 255), "ERROR": (71, 181, 255)}


@pytest.mark.parametrize("roi, text", [
    ({"w": 0}, "roi: 'w' must be 1 pixel or more, got 0"),
    ({"x": 4, "y": 4, "w": 10, "h": -3}, "roi: 'h' must be 1 pixel or more, got -3"),
    ({"x": -100, "w": 50}, "roi: the region (x -100, y 0, w 50, h "),
    ({"x": 0, "y": -10 ** 30, "h": 10 ** 30}, "lies outside any frame"),
    ({"x": "a"}, "roi: 'x' must be a whole number of pixels, got 'a'"),
])
def test_check_roi_refuses_a_region_that_can_cut_no_frame(roi, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        check_roi(roi)


@pytest.mark.parametrize("roi", [None, {}, {"x": -5, "w": 6}, {"x": 10 ** 30}, {"w": 1, "h": "2"}])
def test_check_roi_accepts_a_region_some_frame_can_have(roi):
    assert check_roi(roi) is None  # a region beyond a frame's far edges is known only with the frame
