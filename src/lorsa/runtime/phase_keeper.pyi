"""
Run phase state machine: StateMachine and its table of allowed transitions _ALLOWED
"""
from __future__ import annotations
import enum
import logging
from lorsa.schemas.common import RuntimeState as RuntimeState
import collections.abc
import typing
class StateMachine:
    """
    Thread-safe holder of the runtime's RuntimeState, IDLE at first. Every move is logged
    and reported to on_change(previous, new) when given; an error of the callback is logged.
    """
    _on_change: collections.abc.Callable[[RuntimeState, RuntimeState], object] | None
    def __init__(self, on_change: collections.abc.Callable[[RuntimeState, RuntimeState], object] | None = None) -> None:
        ...
    def transition(self, target: RuntimeState) -> None:
        """
        Moves to `target`; a move outside _ALLOWED is warned about and made all the same.
        """
    @property
    def _state(self) -> RuntimeState:
        ...
    @_state.setter
    def _state(self, arg1: RuntimeState) -> None:
        ...
    @property
    def state(self) -> RuntimeState:
        """
        The current RuntimeState (read without the lock).
        """
_ALLOWED: dict[RuntimeState, set[RuntimeState]]
logger: logging.Logger
