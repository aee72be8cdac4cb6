"""
RelaySinkSink: OK/NG output pins, each write reported in the log
"""
from __future__ import annotations
import logging
import lorsa.io.sink.base
import typing
__all__: list[str] = ['RelaySinkSink', 'logger']
class RelaySinkSink(lorsa.io.sink.base.ResultSink):
    def __init__(self, params: typing.Any = None) -> None:
        ...
    def _set_pin(self, pin: typing.Any, state: typing.Any) -> None:
        ...
    def send(self, result: typing.Any, context: typing.Any) -> None:
        ...
logger: logging.Logger
