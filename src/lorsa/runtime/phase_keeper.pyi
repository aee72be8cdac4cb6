"""
Run phase state machine: StateMachine and its table of allowed transitions _ALLOWED
"""
from __future__ import annotations
import enum
import logging
from lorsa.schemas.common import RuntimeState
import typing
__all__: list[str] = ['RuntimeState', 'StateMachine', 'logger']
class StateMachine:
    """
    Thread-safe holder of the runtime's RuntimeState, IDLE at first. Every move is logged
    and reported to on_change(previous, new) when given; an error of the callback is logged.
    """
    _on_change: typing.Any
    def __init__(self, on_change: typing.Any = None) -> None:
        ...
    def transition(self, target: typing.Any) -> None:
        """
        Moves to `target`; a move outside _ALLOWED is warned about and made all the same.
        """
    @property
    def _state(self) -> enum.Enum:
        ...
    @_state.setter
    def _state(self, arg1: typing.Any) -> None:
        ...
    @property
    def state(self) -> enum.Enum:
        """
        The current RuntimeState (read without the lock).
        """
_ALLOWED: dict
logger: logging.Logger
