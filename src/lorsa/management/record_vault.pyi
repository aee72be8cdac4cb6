"""
RecordVault: the per-product inspection history with NG/ERROR images
"""
from __future__ import annotations
import typing
__all__: list[str] = ['RecordVault']
class _ReversedLines:
    """
    Lines of a file, last line first, read lazily.
    """
    def __iter__(self) -> typing.Any:
        ...
    def __next__(self) -> typing.Any:
        ...
    def close(self) -> None:
        """
        Stops the reading and closes the file.
        """
class RecordVault:
    """
    The inspection history of every product under one artifacts root.
    """
    _root: typing.Any
    def __init__(self, root: typing.Any) -> None:
        ...
    def _log_dir(self, product_id: typing.Any) -> typing.Any:
        """
        The product's logs folder, created when missing.
        """
    def append(self, product_id: typing.Any, result: typing.Any, image: typing.Any = None) -> None:
        """
        Records one result: the NG/ERROR frame and heat map as JPEG files, then one history line.
        """
    def clear_logs(self, product_id: typing.Any) -> int:
        """
        Removes the product's images and history file; answers how many images went.
        """
    def delete(self, product_id: typing.Any) -> bool:
        """
        Removes the product's whole logs folder; True when it existed.
        """
    def image_path(self, product_id: typing.Any, filename: typing.Any) -> typing.Any:
        """
        The path of a stored image by its file name, or None when there is none.
        """
    def tail(self, product_id: typing.Any, limit: typing.Any = 100, since: typing.Any = None, until: typing.Any = None) -> list:
        """
        Up to `limit` records, newest first, with since <= ts < until when those are given.
        """
def _crop(image: typing.Any, roi: typing.Any) -> typing.Any:
    """
    The part of the frame to store for region `roi` (clamped; at least one pixel; the whole frame
    when the region is absent or empty).
    """
def _reversed_lines(path: typing.Any, block: typing.Any = 65536) -> _ReversedLines:
    """
    The file's non-blank lines as text, last line first, read backwards in blocks of `block` bytes.
    """
