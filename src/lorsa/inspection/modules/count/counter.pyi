"""
Blob counter: Otsu binarisation by polarity, 3 x 3 opening, 8-connected components by area range
"""
from __future__ import annotations
import typing
__all__: list[str] = ['Blob', 'DEFAULT_MAX_AREA_FRAC', 'DEFAULT_MIN_AREA_FRAC', 'count_objects', 'detect_blobs']
class Blob:
    """
    One detected blob: area (pixels), bbox (x, y, w, h) and centroid (cx, cy).
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    area: typing.Any
    bbox: typing.Any
    centroid: typing.Any
    def __eq__(self, arg0: typing.Any) -> typing.Any:
        ...
    def __init__(self, area: typing.Any, bbox: typing.Any, centroid: typing.Any) -> None:
        ...
    def __repr__(self) -> str:
        ...
def _binarize(gray: typing.Any, polarity: typing.Any) -> typing.Any:
    """
    The 0/255 mask of an 8-bit grey image by Otsu's threshold and the polarity.
    """
def _to_gray(image: typing.Any) -> typing.Any:
    """
    BGR to grey for a 3-D image; any other image unchanged.
    """
def count_objects(image: typing.Any, **kwargs) -> int:
    """
    Number of blobs detect_blobs finds with the same named options.
    """
def detect_blobs(image: typing.Any, polarity: typing.Any = 'auto', min_area_frac: typing.SupportsFloat | typing.SupportsIndex = 0.001, max_area_frac: typing.SupportsFloat | typing.SupportsIndex = 0.5) -> list:
    """
    Blobs of an 8-bit BGR or grey image whose area lies within the fractions of the image area, in label order.
    """
DEFAULT_MAX_AREA_FRAC: float
DEFAULT_MIN_AREA_FRAC: float
