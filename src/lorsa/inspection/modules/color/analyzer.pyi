"""
Colour measurement: mean L*a*b* of a BGR frame and the CIEDE2000 colour difference
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
def delta_e(lab: collections.abc.Sequence[float] | numpy.ndarray, reference: collections.abc.Sequence[float] | numpy.ndarray) -> float:
    """
    CIEDE2000 colour difference between two colours, each three numbers L, a, b (ValueError or
    TypeError otherwise).
    """
def mean_lab(image: numpy.typing.NDArray[numpy.uint8]) -> tuple[float, float, float]:
    """
    Mean CIE L*a*b* (sRGB, D65; L 0..100) of an 8-bit BGR, BGRA or grey frame, as (L, a, b).
    TypeError when image is no numpy array, ValueError for another element type, channel count or
    an empty image.
    """
