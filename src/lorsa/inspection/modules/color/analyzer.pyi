"""
Colour measurement: mean L*a*b* of a BGR frame and the CIEDE2000 colour difference
"""
from __future__ import annotations
import typing
__all__: list[str] = ['delta_e', 'mean_lab']
def delta_e(lab: typing.Any, reference: typing.Any) -> float:
    """
    CIEDE2000 colour difference between two L, a, b colours.
    """
def mean_lab(image: typing.Any) -> tuple:
    """
    Mean CIE L*a*b* (sRGB, D65; L 0..100) of an 8-bit BGR, BGRA or grey frame, as (L, a, b).
    """
