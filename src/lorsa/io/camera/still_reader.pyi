"""
Folder replay source StillReader
"""
from __future__ import annotations
import lorsa.io.camera.base
from lorsa.io.camera.base import CameraDriver as CameraDriver
from lorsa.io.camera.base import CameraError as CameraError
import numpy
import pathlib
import typing
class StillReader(lorsa.io.camera.base.CameraDriver):
    """
    A camera that replays the image files of a folder in name order, one per grab().
    
    params: path (the folder, required), loop (True: start over after the last file).
    CameraError when the folder has no images, a file cannot be read, or the files ran out.
    """
    _files: list[pathlib.Path]
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def check_params(self) -> None:
        """
        Checks the settings without touching the folder: ValueError when params['path'] is missing.
        """
    def close(self) -> None:
        """
        Ends the replay; safe to call twice.
        """
    def next_file(self) -> typing.Any:
        """
        The file the next grab() reads, taken in turn as grab() takes it; CameraError as grab().
        """
    def read_file(self, path: typing.Any) -> numpy.ndarray:
        """
        Reads and decodes a file next_file() gave (the GIL released while it reads); CameraError as grab().
        """
    def grab(self) -> numpy.ndarray:
        """
        The next image, decoded as a numpy array; CameraError when it cannot be read or the files ran out.
        """
    def open(self) -> None:
        """
        Lists the folder's images and starts at the first; CameraError when there is no folder or image.
        """
    @property
    def _idx(self) -> int:
        ...
    @_idx.setter
    def _idx(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
_EXTS: set
