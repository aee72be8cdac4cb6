"""
Retry with exponential back-off: retry_with_backoff
"""
from __future__ import annotations
import logging
import collections.abc
import threading
import typing
def retry_with_backoff(action: collections.abc.Callable[[], object], max_retries: int = 5, backoff_s: typing.SupportsFloat | typing.SupportsIndex = 1.0, stop_event: threading.Event | None = None, label: str = 'operation') -> bool:
    """
    Runs `action` until it returns, up to `max_retries` attempts, waiting `backoff_s` after the
    first failure and twice as long after each further one (at most 30 s a wait). True when an
    attempt succeeded; False when the attempts ran out or `stop_event` was set.
    """
logger: logging.Logger
