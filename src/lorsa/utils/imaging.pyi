"""
Image helpers: decode, PNG/base64 encode, grey resize and validation
"""
from __future__ import annotations
import numpy
import typing
__all__: list[str] = ['decode_image', 'encode_png_b64', 'to_gray_resized', 'validate_image']
def decode_image(buf: typing.Any) -> numpy.ndarray:
    """
    Decode the bytes of an image file into a new uint8 BGR array (height x width x 3).
    """
def encode_png_b64(img: typing.Any) -> str:
    """
    PNG-encode an image and return the file as standard base64 ASCII text.
    """
def to_gray_resized(img: typing.Any, size: typing.Any = 256) -> numpy.ndarray:
    """
    Grey (for 3-D input), area-resized to size x size, as float32 divided by 255.0.
    """
def validate_image(img: typing.Any) -> None:
    """
    Raise TypeError/ValueError unless img is a non-empty 2-D or 3-D numpy array.
    """
