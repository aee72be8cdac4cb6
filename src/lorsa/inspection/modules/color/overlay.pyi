"""
Overlay picture of a colour judgement (PNG base64 text)
"""
from __future__ import annotations
import typing
__all__: list[str] = ['render_overlay']
def render_overlay(image: typing.Any, reference: typing.Any, measured: typing.Any, delta_e: typing.Any, tolerance: typing.Any, passed: typing.Any) -> typing.Any:
    """
    The frame under a banner with reference and measured swatches, ΔE against the tolerance and an OK/NG frame colour, as PNG base64 text.
    """
