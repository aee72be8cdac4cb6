"""
Coil edge trigger polled over Modbus TCP
"""
from __future__ import annotations
import logging
from lorsa.io._fieldbus_shim import unit as unit
import lorsa.io.trigger.base
import lorsa.schemas.common
import typing
class CoilWatchTrigger(lorsa.io.trigger.base.TriggerSource):
    """
    A trigger that polls one PLC coil over Modbus TCP and fires once per change in the chosen
    direction.
    
    params: host (127.0.0.1), port (502), unit_id, coil (or bit, 0), poll_ms (20),
    edge ("rising" or "falling"). A lost link is reconnected while polling goes on.
    """
    _client: typing.Any
    _prev: typing.Any
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def _make_client(self) -> typing.Any:
        """
        Hook: a new Modbus TCP client for host, port and timeout_s (not yet connected).
        """
    def _read_bit(self) -> bool | None:
        """
        Hook: the coil's state read once (Read Coils), or None when it could not be read; any true
        value counts as on.
        """
    def _reconnect(self) -> bool:
        """
        Hook: closes the client and connects a new one; True when the link is up again.
        """
    def _try_connect(self) -> bool:
        """
        Hook: connects the client; True when the link is up, False (logged) when not.
        """
    def check_params(self) -> None:
        """
        Checks every setting without connecting, so that a trigger that could never fire is refused
        when it is built: ValueError or TypeError naming a host that is no host name or address, a port
        outside 1 to 65535, a unit outside 0 to 255, a coil outside 0 to 65535, a boolean where a
        number is asked, a time-out outside (0, 10] s, a poll period outside 0 to 3600000 ms, or an
        edge other than "rising" or "falling".
        """
    def close(self) -> None:
        """
        Stops waiting and closes the connection.
        """
    def open(self) -> None:
        """
        Connects to the PLC (a failure is retried while waiting); TriggerError without pymodbus.
        """
    def wait_for_trigger(self) -> lorsa.schemas.common.TriggerEvent | None:
        """
        Polls until the coil changes in the chosen direction and returns a TriggerEvent, or None once stopped.
        """
    @property
    def coil(self) -> int:
        """
        Address of the watched coil.
        """
    @property
    def edge(self) -> str:
        """
        The change that fires: "rising" or "falling".
        """
    @property
    def host(self) -> str:
        """
        The PLC's address.
        """
    @property
    def poll_s(self) -> float:
        """
        Seconds between two reads of the coil.
        """
    @property
    def port(self) -> int:
        """
        The PLC's Modbus TCP port.
        """
    @property
    def unit_id(self) -> int:
        """
        The Modbus unit that is read.
        """
logger: logging.Logger
