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
    pass
class TriggerMode(enum.Enum):
    CONTINUOUS = 'continuous'
    SOFTWARE = 'software'
    HARDWARE = 'hardware'
class Frame:
    image: typing.Any
    meta: typing.Any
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
class CameraDriver:
    _opened: bool
    params: typing.Any
    def __init__(self, params: typing.Any = None) -> None:
        ...
    def close(self) -> None:
        ...
    def grab(self) -> typing.Any:
        ...
    def open(self) -> None:
        ...
class TriggerCoupledCamera(CameraDriver):
    _pending: typing.Any
    _trigger_mode: typing.Any
    def __init__(self, params: typing.Any = None) -> None:
        ...
    def _receive(self, timeout_s: typing.SupportsFloat | typing.SupportsIndex) -> typing.Any:
        ...
    def grab(self) -> typing.Any:
        ...
    def set_trigger_mode(self, mode: typing.Any) -> None:
        ...
