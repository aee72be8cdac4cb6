"""
Bounded frame queue with drop policies: BackpressureQueue
"""
from __future__ import annotations
import logging
import typing
class BackpressureQueue:
    """
    Thread-safe bounded queue of frames between acquisition and inspection.
    
    max_queue: the capacity (at least 1). policy: what put() does when the queue is full:
    "drop_oldest" drops the head, "drop_newest" drops the offered item, anything else waits
    for room. Every drop is counted in `dropped`.
    """
    _closed: bool
    _policy: str
    def __init__(self, max_queue: int = 4, policy: str = 'drop_oldest') -> None:
        ...
    def close(self) -> None:
        """
        Marks the queue closed and wakes every waiter.
        """
    def get(self, timeout: float | None = 0.5) -> typing.Any:
        """
        Takes the head item, waiting once for up to `timeout` seconds; None when there is none.
        """
    def put(self, item: typing.Any) -> bool:
        """
        Offers one item; False only when the 'drop_newest' policy dropped it.
        """
    @property
    def _dq(self) -> tuple:
        ...
    @property
    def _dropped(self) -> int:
        ...
    @_dropped.setter
    def _dropped(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def _max(self) -> int:
        ...
    @_max.setter
    def _max(self, arg1: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    @property
    def dropped(self) -> int:
        """
        Items dropped since construction.
        """
logger: logging.Logger
