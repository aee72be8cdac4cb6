"""
PLC register result sink over Modbus TCP
"""
from __future__ import annotations
import logging
from lorsa.io._fieldbus_shim import unit as unit
import lorsa.io.sink.base
import lorsa.schemas.common
import typing
class PlcWordSinkSink(lorsa.io.sink.base.ResultSink):
    """
    A sink that writes every verdict to the line PLC's holding registers over Modbus TCP: verdict
    code (1 OK, 2 NG, 3 ERROR), score times score_scale (1000), a sequence counter and the
    product code, one write per register.
    
    params: host (127.0.0.1), port (502), unit_id, verdict_register (100), score_register (101),
    seq_register (102), product_register (103), heartbeat_register, strict_open (False: start
    disconnected and reconnect on the next send when the PLC is down). Without pymodbus the
    writes are only logged. SinkError when the PLC cannot be reached or a write fails again
    on a fresh connection.
    """
    _client: typing.Any
    _connected: bool
    _pymodbus_ok: bool
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def _build_writes(self, result: lorsa.schemas.common.InspectionResult, context: dict[str, typing.Any]) -> list[tuple[int, int]]:
        """
        Hook: the (register, value) pairs that report one result: verdict code, score, sequence number
        and product code, each where its register is set.
        """
    def _make_client(self) -> typing.Any:
        """
        Hook: a new Modbus TCP client for host, port and timeout_s (not yet connected).
        """
    def _reconnect(self) -> bool:
        """
        Hook: closes the client and connects a new one; True when the link is up again.
        """
    def _reg(self, key: str, default: int | None) -> int | None:
        """
        Hook: the register address set under key in params (else default), as an integer; None when
        that write is switched off. ValueError for a value that is no integer.
        """
    def _try_connect(self) -> bool:
        """
        Hook: connects the client; True when the link is up, False (logged) when not.
        """
    def _write_all(self, writes: list[tuple[int, int]]) -> None:
        """
        Hook: writes each (register, value) pair with Write Single Register; SinkError when one fails.
        """
    def check_params(self) -> None:
        """
        Checks every setting without connecting: ValueError or TypeError naming a value that does
        not convert, a host that is no host name or address, a port that is no whole number from 1 to
        65535, a unit outside 0 to 255, a boolean where a number is asked, a time-out outside (0, 10] s, a negative score scale, or a register
        address outside 0 to 65535 or used twice.
        """
    def close(self) -> None:
        """
        Closes the connection; safe to call twice.
        """
    def open(self) -> None:
        """
        Connects to the PLC; with strict_open a failed connection raises SinkError.
        """
    def send(self, result: lorsa.schemas.common.InspectionResult, context: dict[str, typing.Any]) -> None:
        """
        Writes the result's registers (product code from context["product_id"]); SinkError when it cannot.
        """
    def test_connection(self) -> dict[str, typing.Any]:
        """
        Connects and reads the verdict register once; returns a status dict (host, port, unit_id,
        connected, responding, ok, simulated, read_value, message); an unreachable PLC is reported there.
        """
    def write_heartbeat(self, value: int) -> None:
        """
        Writes value (low 16 bits) to heartbeat_register when one is set and the PLC is connected;
        a failure only marks the link for reconnection.
        """
    @property
    def _seq(self) -> int:
        ...
    @_seq.setter
    def _seq(self, arg0: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def host(self) -> str:
        """
        The PLC's address.
        """
    @property
    def port(self) -> int:
        """
        The PLC's Modbus TCP port.
        """
    @property
    def unit_id(self) -> int:
        """
        The Modbus unit the writes address.
        """
_U16_MAX: int
_VERDICT_CODE: dict[lorsa.schemas.common.Verdict, int]
logger: logging.Logger
