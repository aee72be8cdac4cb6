"""Image helpers against the same work written with OpenCV-Python.

A camera frame (2448 x 2048 BGR, 8 bit) goes through `to_gray_resized` (grey, area resize
to 256 x 256, float32 / 255) and `encode_png_b64` (PNG, base64 text); the reference is
cv2.cvtColor + cv2.resize + astype / 255.0, and cv2.imencode + base64.b64encode.
"""
from __future__ import annotations

import base64

import cv2
import numpy as np

from _common import best_of, row
from lorsa.utils import imaging


def _frame(h: int, w: int) -> np.ndarray:
    """A frame with smooth shading, edges and sensor noise, closer to a camera image than
    pure noise (which no PNG encoder can compress)."""
    rng = np.random.default_rng(2024)
    y, x = np.mgrid[0:h, 0:w]
    base = np.stack([(x * 255 // w), (y * 255 // h), ((x + y) * 255 // (w + h))], axis=-1)
    img = base.astype(np.int16)
    img[h // 4: h // 2, w // 3: w // 2] = (30, 200, 90)
    img += rng.integers(-6, 7, img.shape, dtype=np.int16)
    return np.clip(img, 0, 255).astype(np.uint8)


def _ref_gray(img: np.ndarray, size: int = 256) -> np.ndarray:
    g = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    return cv2.resize(g, (size, size), interpolation=cv2.INTER_AREA).astype(np.float32) / 255.0


def _ref_png_b64(img: np.ndarray) -> str:
    ok, buf = cv2.imencode(".png", img)
    if not ok:
        raise ValueError("PNG encode failed")
    return base64.b64encode(buf).decode("ascii")


def run(quick: bool) -> list[dict]:
    h, w = (512, 612) if quick else (2048, 2448)
    img = _frame(h, w)
    mpix = h * w / 1e6
    label = f"{w}x{h}"
    rows = []

    ours = imaging.to_gray_resized(img)
    ref = _ref_gray(img)
    if ours.shape != ref.shape or ours.dtype != ref.dtype or not np.array_equal(ours, ref):
        raise AssertionError(f"to_gray_resized differs from OpenCV-Python (max {np.abs(ours - ref).max()})")
    rep = 3 if quick else 15
    rows.append(row(f"imaging.to_gray_resized {label}->256", best_of(lambda: imaging.to_gray_resized(img), rep),
                    best_of(lambda: _ref_gray(img), rep), unit="Mpx", per_call=mpix, note="bit-identical"))

    ours = imaging.encode_png_b64(img)
    ref = _ref_png_b64(img)
    same_bytes = ours == ref
    if not same_bytes:
        # Another libpng/zlib may pack the same pixels differently; the pixels must agree.
        a = cv2.imdecode(np.frombuffer(base64.b64decode(ours), np.uint8), cv2.IMREAD_UNCHANGED)
        if not np.array_equal(a, img):
            raise AssertionError("encode_png_b64 does not round-trip the frame")
    rep = 2 if quick else 5
    rows.append(row(f"imaging.encode_png_b64 {label}", best_of(lambda: imaging.encode_png_b64(img), rep),
                    best_of(lambda: _ref_png_b64(img), rep), unit="Mpx", per_call=mpix,
                    note="same text" if same_bytes else "same pixels"))
    return rows
