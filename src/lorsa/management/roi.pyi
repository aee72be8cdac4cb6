"""
Region of interest: apply_roi cuts a frame to its region, render_zone_map draws zone verdicts
"""
from __future__ import annotations
import typing

import numpy
import numpy.typing
def apply_roi(image: numpy.typing.NDArray[typing.Any], roi: dict[str, typing.Any] | None) -> numpy.typing.NDArray[typing.Any]:
    """
    The frame `image` (a numpy image) cut to region `roi` (a dict with `x`, `y`, `w`, `h` in pixels,
    clamped to the frame) as a view sharing its pixels; the frame itself when the region is absent,
    empty or cuts nothing. Raises ValueError for an image without two dimensions.
    """
def check_roi(roi: dict[str, typing.Any] | None) -> None:
    """
    Check a region of interest (a dict with `x`, `y`, `w`, `h` in pixels, or None) without a frame:
    ValueError or TypeError naming a value that is no whole number, a width or height below 1, or
    a region that lies outside any frame (left of or above its corner).
    """
def render_zone_map(image: numpy.typing.NDArray[typing.Any], zones: list[dict[str, typing.Any]]) -> str:
    """
    A copy of the frame with one box and label per zone, coloured by verdict, as PNG base64 text.
    `zones` is a list of dicts with `roi`, `verdict` and optionally `name`. Raises ValueError for an
    image without two dimensions.
    """
_VERDICT_COLOR: dict[str, tuple[int, int, int]]
