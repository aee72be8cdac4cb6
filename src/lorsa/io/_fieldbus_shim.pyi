"""
Modbus library compatibility for the client and the server side
"""
from __future__ import annotations
import socket
import typing
class QuickSocket:
    """
    A client's connected socket whose sends and ready receives keep the GIL; the rest
    is the socket's own.
    """
    def __getattr__(self, name: str) -> typing.Any:
        ...
    def __repr__(self) -> str:
        ...
    def fileno(self) -> int:
        ...
    def recv(self, size: int) -> bytes:
        ...
    def send(self, data: bytes | bytearray | memoryview) -> int:
        ...
    def setblocking(self, flag: bool) -> None:
        ...
    @property
    def socket(self) -> socket.socket:
        """
        The socket itself.
        """
def device_context(*args, **kwargs) -> typing.Any:
    """
    A new datastore context of one unit, built from the library's own block keywords.
    """
def device_kwarg() -> str:
    """
    The unit keyword that the installed client's requests take: "device_id" or "slave" (decided once per process).
    """
def quicken(client: typing.Any) -> None:
    """
    After a connect: wraps the sync TCP client's socket in a QuickSocket (anything else is left).
    """
def server_context(ctx: typing.Any) -> typing.Any:
    """
    A new ModbusServerContext serving `ctx` as its single unit.
    """
def unit(unit_id: int) -> dict[str, int]:
    """
    A new one-entry map naming the Modbus unit under the keyword the installed library expects.
    """
