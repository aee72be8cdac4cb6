"""
Watch-folder source DropInboxCamera
"""
from __future__ import annotations
import collections.abc
import logging
from lorsa.io.camera.base import CameraError as CameraError
import lorsa.io.camera.push
import pathlib
from lorsa.io.camera.push import PushCamera as PushCamera
import typing
class DropInboxCamera(lorsa.io.camera.push.PushCamera):
    """
    A camera that takes image files dropped into a watched folder, each file one frame (and,
    with a camera-coupled trigger, one inspection).
    
    params: path (the folder, required), extensions, poll_ms (100), ready_policy ("stable": a
    file counts once its size held for stable_ms, 300; or a sentinel file ending sentinel_ext),
    after ("move" into processed_dir, or "delete"), max_decode_retries (3).
    CameraError when the folder is missing or unreadable.
    """
    _decode_fails: typing.Any
    _folder: typing.Any
    _processed_dir: typing.Any
    _seen: typing.Any
    _sizes: typing.Any
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def check_params(self) -> None:
        """
        Checks the settings without touching the folder: ValueError when params['path'] is missing.
        """
    def _consume(self, fpath: pathlib.Path) -> bool:
        """
        Hook: reads and decodes one ready file, emits it as a frame and disposes of it; True when a
        frame was emitted.
        """
    def _decode_failed(self, fpath: pathlib.Path, reason: str) -> bool:
        """
        Hook: counts a failed read or decode of the file (reason says which); after max_decode_retries
        the file is left alone for good. Returns False: no frame came of it.
        """
    def _dispose(self, fpath: pathlib.Path) -> None:
        """
        Hook: moves a consumed file (and its sentinel) into processed_dir, or deletes them, as after says.
        """
    def _is_ready(self, fpath: pathlib.Path) -> bool:
        """
        Hook: whether the file is complete under ready_policy (its size unchanged for stable_ms, or
        its sentinel file present).
        """
    def _prepare(self) -> None:
        """
        Checks the watched folder and sets up processed_dir; CameraError when the folder is missing.
        """
    def _receive_loop(self) -> None:
        """
        Scans the folder every poll_ms and consumes each file found, until the camera is closed.
        """
    def _release(self) -> None:
        """
        Forgets the files seen and the sizes and failures kept for them.
        """
    def _scan(self) -> collections.abc.Iterable[pathlib.Path]:
        """
        Hook: the image files in the folder not yet seen, oldest first (by modification time, then name).
        """
    @property
    def _after(self) -> str:
        ...
    @property
    def _extensions(self) -> typing.Any:
        ...
_EXTS: set
logger: logging.Logger
