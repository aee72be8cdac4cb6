"""
Writes one captured frame to an image file and checks that it landed
"""
from __future__ import annotations
import typing
__all__: list[str] = ['imwrite']
def imwrite(path: typing.Any, frame: typing.Any) -> None:
    """
    Writes `frame` to `path` (format from the extension); OSError when the file was not written.
    """
