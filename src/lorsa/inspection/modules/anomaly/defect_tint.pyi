"""
Anomaly heat-map overlay scaled by the inspection threshold
"""
from __future__ import annotations
from lorsa.utils.imaging import encode_png_b64
import typing
__all__: list[str] = ['encode_png_b64', 'render_overlay']
def render_overlay(image: typing.Any, amap: typing.Any, threshold: typing.Any) -> typing.Any:
    """
    Blend the anomaly map over image (8-bit BGR or grey) as a JET heat map whose scale runs
    from 0 (blue) through threshold (middle) to 2 x threshold (red); returns PNG as base64 text.
    """
