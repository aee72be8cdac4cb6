"""
Region of interest: apply_roi cuts a frame to its region, render_zone_map draws zone verdicts
"""
from __future__ import annotations
import typing
__all__: list[str] = ['apply_roi', 'render_zone_map']
def apply_roi(image: typing.Any, roi: typing.Any) -> typing.Any:
    """
    The frame cut to region `roi` as a view sharing its pixels; the frame itself when the region
    is absent, empty or cuts nothing.
    """
def render_zone_map(image: typing.Any, zones: typing.Any) -> str:
    """
    A copy of the frame with one box and label per zone, coloured by verdict, as PNG base64 text.
    """
_VERDICT_COLOR: dict
