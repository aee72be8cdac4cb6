"""
Trigger bases: TriggerSource, CameraCoupledTrigger, TriggerError
"""
from __future__ import annotations
import typing
__all__: list[str] = ['CameraCoupledTrigger', 'TriggerError', 'TriggerSource']
class TriggerError(RuntimeError):
    pass
class TriggerSource:
    _stop: typing.Any
    params: typing.Any
    def __init__(self, params: typing.Any = None) -> None:
        ...
    def _next_event(self, meta: typing.Any = None) -> typing.Any:
        ...
    def close(self) -> None:
        ...
    def open(self) -> None:
        ...
    def stop(self) -> None:
        ...
    def wait_for_trigger(self) -> typing.Any:
        ...
class CameraCoupledTrigger(TriggerSource):
    _camera: typing.Any
    def __init__(self, params: typing.Any = None) -> None:
        ...
    def bind_camera(self, camera: typing.Any) -> None:
        ...
    def wait_for_trigger(self) -> typing.Any:
        ...
