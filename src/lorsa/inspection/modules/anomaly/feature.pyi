"""
Grey feature map of the simple anomaly inspector
"""
from __future__ import annotations
from lorsa.utils.imaging import to_gray_resized as to_gray_resized
import numpy
import numpy.typing
import typing
def extract_feature(image: numpy.typing.NDArray[numpy.uint8], size: int = 128) -> numpy.typing.NDArray[numpy.float32]:
    """
    The feature map of an 8-bit BGR or grey image: grey, area-resized to size x size, float32 in
    0..1, blurred by a 5 x 5 Gaussian. TypeError when image is no numpy array.
    """
FEATURE_SIZE: int
