"""
Min-max scaled heat-map overlay of per-pixel anomaly probabilities
"""
from __future__ import annotations
from lorsa.utils.imaging import encode_png_b64 as encode_png_b64
import numpy
import numpy.typing
import typing
def render_overlay(image: numpy.typing.NDArray[numpy.uint8], amap: numpy.ndarray, sigma: float | None = 4.0) -> str:
    """
    Blend the probability map over image (8-bit BGR or grey) as a JET heat map scaled by the
    map's own minimum and maximum, after a Gaussian smoothing of sigma map pixels when sigma > 0
    (skipped when SciPy is missing); returns PNG as base64 text. amap is a non-empty 2-D array of
    any size (resized to the image). TypeError when image or amap is no numpy array, ValueError
    for a bad shape or element type.
    """
