"""
Min-max scaled heat-map overlay of per-pixel anomaly probabilities
"""
from __future__ import annotations
from lorsa.utils.imaging import encode_png_b64
import typing
__all__: list[str] = ['encode_png_b64', 'render_overlay']
def render_overlay(image: typing.Any, amap: typing.Any, sigma: typing.Any = 4.0) -> typing.Any:
    """
    Blend the probability map over image (8-bit BGR or grey) as a JET heat map scaled by the
    map's own minimum and maximum, after a Gaussian smoothing of sigma map pixels when sigma > 0
    (skipped when SciPy is missing); returns PNG as base64 text.
    """
