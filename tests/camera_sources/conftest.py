"""Fixtures for the image-source tests: real image files of several kinds."""

import cv2
import numpy as np
import pytest


def encode(img, ext, params=()):
    ok, buf = cv2.imencode(ext, img, list(params))
    assert ok
    return buf.tobytes()


def colour_image(h=24, w=32, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)


@pytest.fixture
def image_kinds():
    """(file suffix, file bytes, expected BGR image) for every kind the sources must read."""
    colour = colour_image(seed=1)
    grey = colour_image(seed=2)[:, :, 0].copy()
    bgra = np.dstack([colour_image(seed=3), np.full((24, 32), 128, np.uint8)])
    deep = (colour_image(seed=4).astype(np.uint16) * 257)
    smooth = np.zeros((24, 32, 3), np.uint8)
    smooth[:, :, 1] = 90
    return {
        "colour_png": (".png", encode(colour, ".png"), colour),
        "grey_png": (".png", encode(grey, ".png"), cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR)),
        "alpha_png": (".png", encode(bgra, ".png"), bgra[:, :, :3]),
        "jpeg": (".jpg", encode(smooth, ".jpg", [cv2.IMWRITE_JPEG_QUALITY, 100]), smooth),
        "tiff16": (".tiff", encode(deep, ".tiff"), (deep >> 8).astype(np.uint8)),
        "bmp": (".bmp", encode(colour, ".bmp"), colour),
    }


@pytest.fixture
def until(wait_until):
    """until(cond, timeout=3.0): polls cond until it holds or the time is up."""
    return wait_until


@pytest.fixture
def png():
    """png(img) -> PNG file bytes."""
    return lambda img: encode(img, ".png")
