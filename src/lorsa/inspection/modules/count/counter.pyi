"""
Blob counter: Otsu binarisation by polarity, 3 x 3 opening, 8-connected components by area range
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
class Blob:
    """
    One detected blob: area (pixels), bbox (x, y, w, h) and centroid (cx, cy).
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, arg0: object) -> bool:
        ...
    def __init__(self, area: int, bbox: tuple[int, int, int, int], centroid: tuple[int, int]) -> None:
        """
        A blob record from its three fields.
        """
    def __repr__(self) -> str:
        ...
    @property
    def area(self) -> int:
        """
        Number of pixels of the blob.
        """
    @area.setter
    def area(self, arg0: int) -> None:
        ...
    @property
    def bbox(self) -> tuple[int, int, int, int]:
        """
        Bounding box (x, y, w, h) in pixels, left top corner first.
        """
    @bbox.setter
    def bbox(self, arg0: tuple[int, int, int, int]) -> None:
        ...
    @property
    def centroid(self) -> tuple[int, int]:
        """
        Centre of mass (cx, cy) in whole pixels, truncated.
        """
    @centroid.setter
    def centroid(self, arg0: tuple[int, int]) -> None:
        ...
def _binarize(gray: numpy.typing.NDArray[numpy.uint8], polarity: str | None) -> numpy.typing.NDArray[numpy.uint8]:
    """
    The 0/255 mask of an 8-bit grey image by Otsu's threshold and the polarity. An array that
    OpenCV cannot address (a dimension beyond a C int, overlapping elements) is a ValueError.
    """
def _to_gray(image: numpy.ndarray) -> numpy.ndarray:
    """
    BGR to grey for a 3-D image; any other image unchanged. A 3-D array that OpenCV cannot
    address (a dimension beyond a C int, overlapping elements) is a ValueError.
    """
def count_objects(image: numpy.ndarray, **kwargs: typing.Any) -> int:
    """
    Number of blobs detect_blobs finds; further options are passed to it by name.
    """
def detect_blobs(image: numpy.ndarray, polarity: str | None = 'auto', min_area_frac: typing.SupportsFloat | typing.SupportsIndex = 0.001, max_area_frac: typing.SupportsFloat | typing.SupportsIndex = 0.5) -> list[Blob]:
    """
    Blobs of an 8-bit BGR or grey image whose area lies within the fractions of the image area,
    in label order (an image without objects gives an empty list). polarity: "dark" for objects
    darker than the background, "light" for lighter ones, anything else ("auto") takes the
    minority side of Otsu's threshold as the objects. Other element types and layouts go through
    OpenCV-Python (its cv2.error reaches the caller); an array with a dimension beyond a C int, or
    whose elements overlap in memory, is a ValueError.
    """
DEFAULT_MAX_AREA_FRAC: float
DEFAULT_MIN_AREA_FRAC: float
