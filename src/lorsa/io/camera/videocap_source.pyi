"""
Video-capture source VideocapSource (devices and network streams)
"""
from __future__ import annotations
import lorsa.io.camera.base
from lorsa.io.camera.base import CameraDriver as CameraDriver
from lorsa.io.camera.base import CameraError as CameraError
import numpy
import typing
class _Capture:
    def get(self, prop_id: typing.SupportsInt | typing.SupportsIndex) -> float:
        ...
    def getBackendName(self) -> str:
        ...
    def isOpened(self) -> bool:
        ...
class VideocapSource(lorsa.io.camera.base.CameraDriver):
    """
    A camera read through OpenCV video capture: a local device or a network stream.
    
    params: url (an rtsp/http/... stream) or device_index (0), backend ("any"),
    buffer_size (1, so grab() returns a recent frame). CameraError when it cannot open or read.
    """
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def _api_preference(self) -> int:
        ...
    def _open_params(self) -> list[int]:
        ...
    def _source(self) -> str | int:
        ...
    def close(self) -> None:
        """
        Releases the capture; safe to call twice.
        """
    def grab(self) -> numpy.ndarray:
        """
        Reads one frame as a numpy array; CameraError when the device or stream gives none.
        """
    def open(self) -> None:
        """
        Opens the stream or device; CameraError for an unknown source or backend, or when it cannot open.
        """
    @property
    def _cap(self) -> _Capture | None:
        ...
_URL_SCHEMES: tuple
