"""
Grey feature map of the simple anomaly inspector
"""
from __future__ import annotations
from lorsa.utils.imaging import to_gray_resized
import numpy
import typing
__all__: list[str] = ['FEATURE_SIZE', 'extract_feature', 'to_gray_resized']
def extract_feature(image: typing.Any, size: typing.Any = 128) -> numpy.ndarray:
    """
    Grey (for BGR input), area-resized to size x size, float32 in 0..1, blurred by a 5 x 5 Gaussian.
    """
FEATURE_SIZE: int
