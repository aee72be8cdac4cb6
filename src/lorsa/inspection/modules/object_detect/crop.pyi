"""
Detection crops: padded axis-aligned boxes and perspective-rectified rotated boxes
"""
from __future__ import annotations
from lorsa.inspection.detect.detector_host import Detection
import numpy
import numpy.typing
import typing
__all__: list[str] = ['Detection', 'crop_bbox', 'crop_detection', 'crop_obb']
def _order_corners(pts: typing.Any) -> numpy.typing.NDArray[numpy.float32]:
    """
    The four corners as a new float32 array in the order top-left, top-right, bottom-right, bottom-left.
    """
def _scale_about_center(pts: typing.Any, pad: typing.Any) -> typing.Any:
    """
    The corners moved away from their mean by the factor 1 + pad (pts itself when pad <= 0).
    """
def crop_bbox(image: typing.Any, xyxy: typing.Any, pad: typing.Any = 0.0) -> typing.Any:
    """
    A copy of the box (left, top, right, bottom; right and bottom exclusive) grown by pad times its side on each side and clamped to the image; None when less than 2 x 2 pixels remain.
    """
def crop_detection(image: typing.Any, det: typing.Any, mode: typing.Any = 'bbox', pad: typing.Any = 0.0) -> typing.Any:
    """
    The detection's rotated box when mode is "obb" and it has one, else its axis-aligned box.
    """
def crop_obb(image: typing.Any, obb: typing.Any, pad: typing.Any = 0.0) -> typing.Any:
    """
    The rotated box (four corners in any order) warped upright, sides scaled by 1 + pad; None when a side is shorter than 2 pixels.
    """
