"""
Overlay picture of a colour judgement, as PNG base64 text
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
def render_overlay(image: numpy.typing.NDArray[numpy.uint8], reference: collections.abc.Sequence[float] | numpy.ndarray, measured: collections.abc.Sequence[float] | numpy.ndarray, delta_e: float, tolerance: float, passed: bool) -> str:
    """
    The frame under a banner with reference and measured swatches, ΔE against the tolerance and an OK/NG frame colour, as PNG base64 text. reference and measured are L, a, b triples; image an
    8-bit BGR or grey frame (TypeError when no numpy array, ValueError when empty or of another type).
    """
def render_picture(image: numpy.typing.NDArray[numpy.uint8], reference: collections.abc.Sequence[float] | numpy.ndarray, measured: collections.abc.Sequence[float] | numpy.ndarray, delta_e: float, tolerance: float, passed: bool) -> numpy.typing.NDArray[numpy.uint8]:
    """
    The same picture as render_overlay, as an 8-bit BGR array (no PNG made).
    """
