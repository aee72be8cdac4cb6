"""
RecordVault: the per-product inspection history (one JSON line per result) with its NG/ERROR images
"""
from __future__ import annotations
import os
import pathlib
import typing

import numpy
import numpy.typing

from lorsa.schemas.common import InspectionResult
class _ReversedLines:
    """
    Lines of a file, last line first, read lazily.
    """
    def __iter__(self) -> _ReversedLines:
        ...
    def __next__(self) -> str:
        ...
    def close(self) -> None:
        """
        Stops the reading and closes the file.
        """
class RecordVault:
    """
    The inspection history of every product under one artifacts root.
    
    `root` is the artifacts folder; each product's history lives in its logs folder
    (`lorsa.paths.product_logs_dir`). A product id that is no plain folder name
    raises ValueError; file errors raise OSError.
    """
    _root: str | os.PathLike[str]
    def __init__(self, root: str | os.PathLike[str]) -> None:
        """
        A record store on the artifacts folder `root`.
        """
    def _log_dir(self, product_id: str) -> pathlib.Path:
        """
        The product's logs folder, created when missing.
        """
    def append(self, product_id: str, result: InspectionResult, image: numpy.typing.NDArray[numpy.uint8] | None = None) -> None:
        """
        Records one `InspectionResult` of product `product_id`: for NG and ERROR the frame `image`
        (a numpy image, cropped to the result's region) and its heat map as JPEG files, then one line
        in the product's history. Pictures are named <ms>_<frame id>_<verdict>.jpg (and _heat.jpg),
        with _2, _3, ... added when a picture of another record already has that name; none is
        ever replaced. NumPy scalars in `details` are written as the Python numbers they hold.
        Raises ValueError for a bad product id; TypeError, before any file is written, when `details`
        holds a value without a JSON form; OSError when writing the history line fails.
        The pictures and the line go in under the product's lock (lorsa._files.product_lock), which an
        import takes too. A line lands whole or not at all: a write that fails (a full disk, a file-size
        limit) is taken back before the error is raised, and a torn last line left by a writer that was
        killed is cut off before the next line is written.
        """
    def clear_logs(self, product_id: str) -> int:
        """
        Removes the product's stored images and its history file, keeping the folder; returns how many
        images were removed.
        """
    def delete(self, product_id: str) -> bool:
        """
        Removes the product's whole logs folder (history and images); True when it existed,
        False when it did not or the id is no plain folder name.
        """
    def image_path(self, product_id: str, filename: str) -> pathlib.Path | None:
        """
        The `pathlib.Path` of a stored image of the product by its file name (any folder part is
        dropped), or None when there is none.
        """
    def tail(self, product_id: str, limit: int = 100, since: float | None = None, until: float | None = None) -> list[dict[str, typing.Any]]:
        """
        Up to `limit` history records (dicts) of the product, newest first; with `since` / `until`
        (Unix seconds) only those with since <= ts < until. Damaged lines are passed over. A `since`
        reading ends at the first record more than five seconds older than `since`, so lines written
        slightly out of time order are still found.
        """
def _crop(image: numpy.typing.NDArray[numpy.uint8], roi: dict[str, typing.Any] | None) -> numpy.typing.NDArray[numpy.uint8]:
    """
    The part of the frame to store for region `roi` (clamped; at least one pixel; the whole frame
    when the region is absent or empty).
    """
def _reversed_lines(path: str | os.PathLike[str], block: int = 65536) -> _ReversedLines:
    """
    The file's non-blank lines as text, last line first, read backwards in blocks of `block` bytes.
    """
