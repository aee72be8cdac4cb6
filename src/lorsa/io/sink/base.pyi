"""
Result-sink base: ResultSink, SinkError
"""
from __future__ import annotations
import typing
__all__: list[str] = ['ResultSink', 'SinkError']
class SinkError(RuntimeError):
    pass
class ResultSink:
    params: typing.Any
    def __init__(self, params: typing.Any = None) -> None:
        ...
    def close(self) -> None:
        ...
    def open(self) -> None:
        ...
    def send(self, result: typing.Any, context: typing.Any) -> None:
        ...
