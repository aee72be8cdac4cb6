"""
Anomaly heat-map overlay scaled by the inspection threshold, as PNG base64 text
"""
from __future__ import annotations
from lorsa.utils.imaging import encode_png_b64 as encode_png_b64
import numpy
import numpy.typing
import typing
def render_overlay(image: numpy.typing.NDArray[numpy.uint8], amap: numpy.ndarray, threshold: float) -> str:
    """
    Blend the anomaly map over image (8-bit BGR or grey) as a JET heat map whose scale runs
    from 0 (blue) through threshold (middle) to 2 x threshold (red); returns PNG as base64 text.
    amap is a non-empty 2-D float array of any size (resized to the image). TypeError when image
    or amap is no numpy array, ValueError for a bad shape or element type.
    """
