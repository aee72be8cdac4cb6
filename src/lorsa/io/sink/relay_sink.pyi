"""
RelaySinkSink: OK/NG output pins, each write reported in the log
"""
from __future__ import annotations
import logging
import lorsa.io.sink.base
import lorsa.schemas.common
import typing
class RelaySinkSink(lorsa.io.sink.base.ResultSink):
    """
    A sink that shows each verdict on two output pins, ok_pin (0) and ng_pin (1), OK pin first;
    each pin write is reported in the log. ValueError or TypeError for a pin that is not an integer.
    """
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def _set_pin(self, pin: int, state: bool) -> None:
        """
        Hook: drives one output pin high (True) or low (False); the base reports it in the log.
        """
    def check_params(self) -> None:
        """
        Checks both pins without any I/O: ValueError or TypeError naming a pin that is not an integer.
        """
    def send(self, result: lorsa.schemas.common.InspectionResult, context: dict[str, typing.Any]) -> None:
        """
        Sets the OK pin on an OK verdict, else the NG pin, and clears the other.
        """
logger: logging.Logger
