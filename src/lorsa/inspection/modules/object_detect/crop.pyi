"""
Detection crops: padded axis-aligned boxes and perspective-rectified rotated boxes
"""
from __future__ import annotations
import collections.abc
from lorsa.inspection.detect.detector_host import Detection as Detection
import numpy
import numpy.typing
import typing
def _order_corners(pts: numpy.ndarray) -> numpy.typing.NDArray[numpy.float32]:
    """
    The four corners as a new float32 array in the order top-left, top-right, bottom-right, bottom-left.
    """
def _scale_about_center(pts: numpy.typing.NDArray[numpy.float32], pad: float) -> numpy.typing.NDArray[numpy.float32]:
    """
    The corners moved away from their mean by the factor 1 + pad (pts itself when pad <= 0).
    """
def crop_bbox(image: numpy.ndarray, xyxy: collections.abc.Sequence[float], pad: float = 0.0) -> numpy.ndarray | None:
    """
    A copy of the box (left, top, right, bottom; right and bottom exclusive) grown by pad times its side on each side and clamped to the image; None when less than 2 x 2 pixels remain. ValueError for an
    xyxy of other than four finite numbers or a pad that is no finite number.
    """
def crop_detection(image: numpy.ndarray, det: Detection, mode: str = 'bbox', pad: float = 0.0) -> numpy.ndarray | None:
    """
    The crop of a Detection (any object with xyxy and obb): its rotated box when mode is exactly
    "obb" and obb is not None, else its axis-aligned box; what crop_obb or crop_bbox returns.
    """
def crop_obb(image: numpy.ndarray, obb: collections.abc.Sequence[float] | collections.abc.Sequence[collections.abc.Sequence[float]] | numpy.ndarray, pad: float = 0.0) -> numpy.ndarray | None:
    """
    The rotated box (four corners in any order) warped upright, sides scaled by 1 + pad; None when a side is shorter than 2 pixels. obb is eight numbers, flat or as four (x, y) pairs; ValueError
    for another count or corners that are no finite numbers.
    """
