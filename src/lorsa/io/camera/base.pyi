"""
Camera bases: CameraDriver, TriggerCoupledCamera, Frame, TriggerMode, CameraError
"""
from __future__ import annotations
import builtins
import collections.abc
import enum
import typing
__all__: list[str] = ['CameraDriver', 'CameraError', 'Frame', 'TriggerCoupledCamera', 'TriggerMode']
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
    def __init__(self, image: typing.Any, meta: typing.Any = None) -> None:
        ...
    def __iter__(self) -> collections.abc.Iterator:
        ...
    def __len__(self) -> int:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def image(self) -> typing.Any:
        """
        The picture (a numpy array).
        """
    @image.setter
    def image(self, arg0: typing.Any) -> None:
        ...
    @property
    def meta(self) -> typing.Any:
        """
        Where the frame came from (a dict).
        """
    @meta.setter
    def meta(self, arg0: typing.Any) -> None:
        ...
class CameraDriver:
    """
    Base of every camera: open(), grab() one image, close().
    
    params is the camera's configuration map (empty when None). Subclasses implement grab();
    the base raises NotImplementedError. Failures raise CameraError.
    """
    _opened: bool
    def __init__(self, params: typing.Any = None) -> None:
        ...
    def close(self) -> None:
        """
        Releases the camera; safe to call twice.
        """
    def grab(self) -> typing.Any:
        """
        Takes one image and returns it as a numpy array; CameraError on failure.
        """
    def open(self) -> None:
        """
        Connects to the camera; CameraError when it cannot.
        """
    @property
    def params(self) -> typing.Any:
        """
        The camera's configuration map.
        """
    @params.setter
    def params(self, arg0: typing.Any) -> None:
        ...
class TriggerCoupledCamera(CameraDriver):
    """
    Base of cameras whose frames arrive on their own (pushed by the device or a peer), so a
    CameraCoupledTrigger can take each arrival as a trigger. Subclasses implement _receive().
    """
    _pending: typing.Any
    _trigger_mode: typing.Any
    def __init__(self, params: typing.Any = None) -> None:
        ...
    def _receive(self, timeout_s: typing.SupportsFloat | typing.SupportsIndex) -> typing.Any:
        ...
    def grab(self) -> typing.Any:
        """
        The frame a trigger already took, else the next one within params["timeout_s"] (5 s);
        CameraError when none arrives in time.
        """
    def set_trigger_mode(self, mode: typing.Any) -> None:
        """
        Sets the TriggerMode; the base only remembers it, drivers that can apply it do.
        """
