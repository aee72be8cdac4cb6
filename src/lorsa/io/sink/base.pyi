"""
Result-sink base: ResultSink, SinkError
"""
from __future__ import annotations
import lorsa.schemas.common
import typing
class SinkError(RuntimeError):
    """
    A result sink cannot reach its peer (a PLC, a relay, a ledger) or the peer refused the result.
    """
class ResultSink:
    """
    Base of every result sink: it hands each InspectionResult to the line (a PLC, a relay, a log).
    
    params is the configuration map (empty when None). Subclasses implement send();
    failures raise SinkError.
    """
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def check_params(self) -> None:
        """
        Check the settings in params without any I/O, so that a sink whose settings can never
        work is refused when it is built: ValueError or TypeError naming the setting. The base
        class accepts every map.
        """
    def close(self) -> None:
        """
        Releases the connection; safe to call twice.
        """
    def open(self) -> None:
        """
        Connects to the peer; SinkError when it cannot.
        """
    def send(self, result: lorsa.schemas.common.InspectionResult, context: dict[str, typing.Any]) -> None:
        """
        Delivers one InspectionResult; context is a dict about the frame (product_id, image).
        SinkError when the peer cannot take it.
        """
    @property
    def params(self) -> dict[str, typing.Any]:
        """
        The sink's configuration map.
        """
    @params.setter
    def params(self, arg0: dict[str, typing.Any]) -> None:
        ...
