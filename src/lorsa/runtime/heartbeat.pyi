"""
Liveness signal: Heartbeat with its daemon thread "heartbeat"
"""
from __future__ import annotations
import logging
import collections.abc
import threading
import typing
class Heartbeat:
    """
    Liveness signal: a daemon thread "heartbeat" that records a beat every interval_s
    seconds (2.0) and calls beat_fn(time) with it; is_alive() tells whether beats are recent.
    An error of beat_fn is logged and the beats go on.
    """
    _beat_fn: collections.abc.Callable[[float], object] | None
    _stop: threading.Event
    _thread: threading.Thread | None
    def __init__(self, interval_s: float = 2.0, beat_fn: collections.abc.Callable[[float], object] | None = None) -> None:
        ...
    def _run(self) -> None:
        ...
    def is_alive(self, max_age_s: float | None = None) -> bool:
        """
        Whether the last beat is at most `max_age_s` (default three periods) old.
        """
    def start(self) -> None:
        """
        Starts the heartbeat thread unless it is alive.
        """
    def stop(self) -> None:
        """
        Asks the thread to end and waits for it up to 2.0 s; safe to call twice and from any thread.
        """
    @property
    def _interval(self) -> float:
        ...
    @_interval.setter
    def _interval(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def _last_beat(self) -> float:
        ...
    @_last_beat.setter
    def _last_beat(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def last_beat(self) -> float:
        """
        Wall-clock time of the last beat; 0.0 before the first one.
        """
logger: logging.Logger
