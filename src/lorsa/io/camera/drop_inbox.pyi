"""
Watch-folder source DropInboxCamera
"""
from __future__ import annotations
import logging
from lorsa.io.camera.base import CameraError
import lorsa.io.camera.push
from lorsa.io.camera.push import PushCamera
import typing
__all__: list[str] = ['CameraError', 'DropInboxCamera', 'PushCamera', 'logger']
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
    def _consume(self, fpath: typing.Any) -> bool:
        ...
    def _decode_failed(self, fpath: typing.Any, reason: typing.Any) -> bool:
        ...
    def _dispose(self, fpath: typing.Any) -> None:
        ...
    def _is_ready(self, fpath: typing.Any) -> bool:
        ...
    def _prepare(self) -> None:
        ...
    def _receive_loop(self) -> None:
        ...
    def _release(self) -> None:
        ...
    def _scan(self) -> typing.Any:
        ...
    @property
    def _after(self) -> str:
        ...
    @property
    def _extensions(self) -> typing.Any:
        ...
_EXTS: set
logger: logging.Logger
