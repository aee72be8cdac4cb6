"""
Camera bases: CameraDriver, TriggerCoupledCamera, Frame, TriggerMode, CameraError
"""
from __future__ import annotations
import builtins
import collections.abc
import enum
import numpy
import typing
class CameraError(RuntimeError):
    """
    A camera cannot be opened, lost its connection, or gave no frame in time.
    """
class TriggerMode(enum.Enum):
    """
    How a camera takes pictures: continuous (free run), software (on a command) or hardware (on a line signal).
    """
    CONTINUOUS = 'continuous'
    SOFTWARE = 'software'
    HARDWARE = 'hardware'
class Frame:
    """
    One frame of a trigger-coupled camera: the image and a dict describing its origin.
    It unpacks and indexes like the pair (image, meta).
    """
    def __getitem__(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> typing.Any:
        ...
    def __init__(self, image: numpy.ndarray, meta: dict[str, typing.Any] | None = None) -> None:
        ...
    def __iter__(self) -> collections.abc.Iterator[typing.Any]:
        ...
    def __len__(self) -> int:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def image(self) -> numpy.ndarray:
        """
        The picture (a numpy array).
        """
    @image.setter
    def image(self, arg0: numpy.ndarray) -> None:
        ...
    @property
    def meta(self) -> dict[str, typing.Any]:
        """
        Where the frame came from (a dict).
        """
    @meta.setter
    def meta(self, arg0: dict[str, typing.Any]) -> None:
        ...
class CameraDriver:
    """
    Base of every camera: open(), grab() one image, close().
    
    params is the camera's configuration map (empty when None). Subclasses implement grab();
    the base raises NotImplementedError. Failures raise CameraError.
    """
    _opened: bool
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def close(self) -> None:
        """
        Releases the camera; safe to call twice.
        """
    def grab(self) -> numpy.ndarray:
        """
        Takes one image and returns it as a numpy array; CameraError on failure.
        """
    def open(self) -> None:
        """
        Connects to the camera; CameraError when it cannot.
        """
    @property
    def params(self) -> dict[str, typing.Any]:
        """
        The camera's configuration map.
        """
    @params.setter
    def params(self, arg0: dict[str, typing.Any]) -> None:
        ...
class TriggerCoupledCamera(CameraDriver):
    """
    Base of cameras whose frames arrive on their own (pushed by the device or a peer), so a
    CameraCoupledTrigger can take each arrival as a trigger. Subclasses implement _receive().
    """
    _pending: Frame | None
    _trigger_mode: TriggerMode
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def _receive(self, timeout_s: float) -> Frame | None:
        """
        Hook: waits at most timeout_s seconds for the next frame and returns it as a Frame, or None
        when none came in time. grab() and a camera-coupled trigger call it; subclasses implement it.
        """
    def grab(self) -> numpy.ndarray:
        """
        The frame a trigger already took, else the next one within params["timeout_s"] (5 s);
        CameraError when none arrives in time.
        """
    def set_trigger_mode(self, mode: TriggerMode) -> None:
        """
        Sets the TriggerMode; the base only remembers it, drivers that can apply it do.
        """
