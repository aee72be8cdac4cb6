"""
Modbus library compatibility for the client and the server side
"""
from __future__ import annotations
import typing
def device_context(*args, **kwargs) -> typing.Any:
    """
    A new datastore context of one unit, built from the library's own block keywords.
    """
def device_kwarg() -> str:
    """
    The unit keyword that the installed client's requests take: "device_id" or "slave" (decided once per process).
    """
def server_context(ctx: typing.Any) -> typing.Any:
    """
    A new ModbusServerContext serving `ctx` as its single unit.
    """
def unit(unit_id: int) -> dict[str, int]:
    """
    A new one-entry map naming the Modbus unit under the keyword the installed library expects.
    """
