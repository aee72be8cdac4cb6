"""
Shared records: Verdict, RuntimeState, InspectionResult, TriggerEvent
"""
from __future__ import annotations
import builtins
import enum
import typing
__all__: list[str] = ['InspectionResult', 'RuntimeState', 'TriggerEvent', 'Verdict']
class Verdict(enum.Enum):
    OK = 'OK'
    NG = 'NG'
    ERROR = 'ERROR'
class RuntimeState(enum.Enum):
    IDLE = 'idle'
    RUNNING = 'running'
    TEACHING = 'teaching'
    RECOVERING = 'recovering'
    ERROR = 'error'
class InspectionResult:
    details: typing.Any
    frame_id: typing.Any
    module: str
    overlay: typing.Any
    roi: typing.Any
    verdict: enum.Enum
    @staticmethod
    def error(module: str, message: str) -> InspectionResult:
        """
        The result of an inspection that failed to run (verdict ERROR).
        """
    def __init__(self, verdict: enum.Enum, score: typing.SupportsFloat | typing.SupportsIndex, threshold: typing.SupportsFloat | typing.SupportsIndex, module: str, details: typing.Any = None, overlay: typing.Any = '', roi: typing.Any = None, frame_id: typing.Any = None, inspected_at: typing.Any = None, elapsed_ms: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def elapsed_ms(self) -> float:
        ...
    @elapsed_ms.setter
    def elapsed_ms(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def inspected_at(self) -> float:
        ...
    @inspected_at.setter
    def inspected_at(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def score(self) -> float:
        ...
    @score.setter
    def score(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def threshold(self) -> float:
        ...
    @threshold.setter
    def threshold(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class TriggerEvent:
    meta: typing.Any
    def __init__(self, meta: typing.Any = None, ts: typing.Any = None) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def ts(self) -> float:
        ...
    @ts.setter
    def ts(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
