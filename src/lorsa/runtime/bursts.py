"""Logging of events that come in floods: one line when a burst begins, one when it ends.

The frame queue warns about its drops the same way (the first drop of a burst, then
nothing until the consumer has caught up): a flood of refused requests or of failed
deliveries must not write one log line per event, yet every event stays counted.
"""
from __future__ import annotations

import logging
import threading
import time
from typing import Any


class BurstLog:
    """Logs one kind of event once per burst instead of once per event.

    `hit(*args)` counts one event; the first event of a burst is logged as ``first % args``
    at `level` (with the traceback of the exception being handled when `traceback` is
    true). `calm()` says that the cause is over for now (a request taken, a delivery that
    worked): once no event has come for `quiet_s` seconds, the burst ends with the one line
    ``summary % (events, seconds)`` when it held more than its first event. `end()` ends a
    burst at once (at a stop). Safe to call from any thread.
    """

    def __init__(self, logger: logging.Logger, level: int, first: str, summary: str, quiet_s: float = 0.0) -> None:
        self.logger = logger
        self.level = level
        self.first = first
        self.summary = summary
        self.quiet_s = quiet_s
        self._lock = threading.Lock()
        self._events = 0      # events of the burst in progress; 0: no burst
        self._began = 0.0     # monotonic time of its first event
        self._last = 0.0      # and of its latest

    def hit(self, *args: Any, traceback: bool = False) -> bool:
        """Counts one event; True when it began a burst and was logged."""
        now = time.monotonic()
        with self._lock:
            began = self._events == 0
            if began:
                self._began = now
            self._events += 1
            self._last = now
        if began:
            self.logger.log(self.level, self.first, *args, exc_info=traceback)
        return began

    def calm(self) -> None:
        """The cause is over for now: ends the burst once `quiet_s` passed without an event."""
        if not self._events:  # the common case, without the lock
            return
        self._close(time.monotonic() - self.quiet_s)

    def end(self) -> None:
        """Ends the burst in progress at once, with its summary line."""
        self._close(float("inf"))

    def _close(self, quiet_since: float) -> None:
        with self._lock:
            events = self._events
            if not events or self._last > quiet_since:
                return
            seconds = self._last - self._began
            self._events = 0
        if events > 1:
            self.logger.log(self.level, self.summary, events, seconds)
