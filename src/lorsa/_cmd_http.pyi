"""
The bounded HTTP request of `lorsa io trigger`
"""
from __future__ import annotations
import typing
def post(url: str, body: bytes, content_type: str, timeout: typing.SupportsFloat | typing.SupportsIndex, limit: typing.SupportsInt | typing.SupportsIndex) -> dict:
    """
    POSTs `body` to `url` (http or https; redirects followed), the whole request held to `timeout`
    seconds and the reply read up to `limit` bytes. Answers a dict: `status` (the reply's HTTP status,
    None without one), `body` (bytes), `error` ('' on a whole reply; 'unreachable', 'timeout', 'cut',
    'too_large' or 'failed') and `reason` (the client's words for the failure). Raises ValueError for
    a time-out that is not above 0, and KeyboardInterrupt on Ctrl+C.
    """
