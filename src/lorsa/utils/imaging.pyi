"""
Image helpers shared by the package: decoding image files, PNG as base64 text (the form of
overlay pictures), the grey resized float map and the image check of the inspection modules.
"""
from __future__ import annotations
import collections.abc
import numpy
import numpy.typing
import typing
def decode_image(buf: collections.abc.Buffer) -> numpy.typing.NDArray[numpy.uint8]:
    """
    Decode the bytes (any bytes-like object) of an image file into a new uint8 BGR array
    (height x width x 3). ValueError when the bytes are empty or no picture OpenCV can read.
    """
def encode_png_b64(img: numpy.ndarray) -> str:
    """
    PNG-encode an image (8- or 16-bit, grey, BGR or BGRA) and return the file as standard base64
    ASCII text without a data-URI prefix. TypeError when img is no numpy array, ValueError for an
    element type, shape or channel count PNG cannot hold.
    """
def to_gray_resized(img: numpy.ndarray, size: int = 256) -> numpy.typing.NDArray[numpy.float32]:
    """
    Grey (for 3-D input), area-resized to size x size, as float32 divided by 255.0.
    TypeError when img is no numpy array, ValueError for a size out of range.
    """
def validate_image(img: object) -> None:
    """
    Check an image given to an inspection module: TypeError unless img is a numpy array,
    ValueError unless it has 2 or 3 dimensions and is not empty; returns None.
    """
