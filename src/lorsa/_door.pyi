"""
The line server's reader of plain trigger requests
"""
from __future__ import annotations
import typing
class Door:
    """
    Reads the requests of one connection (its socket's file descriptor).
    """
    def __init__(self, fd: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def next(self, timeout: typing.SupportsFloat | typing.SupportsIndex, max_body: typing.SupportsInt | typing.SupportsIndex) -> tuple[str, list[tuple[str, str]] | None, bytes | None]:
        """
        Reads the next request within `timeout` seconds without the GIL: ('trigger', [(name, value),
        ...], body) for a plain POST /runtime/trigger HTTP/1.1 request whose body is at most `max_body`
        bytes, ('eof', None, None) when the client closed the connection between requests, else
        ('other', None, None) with the bytes read kept for take().
        """
    def pending(self) -> bool:
        """
        Whether bytes read are waiting to be taken.
        """
    def send(self, data: bytes) -> int:
        """
        Sends what the connection takes at once, keeping the GIL: the bytes sent, or -1 when it would
        have to wait or failed.
        """
    def take(self, n: typing.SupportsInt | typing.SupportsIndex) -> bytes:
        """
        Up to `n` of the bytes read and not yet taken (b'' when none).
        """
