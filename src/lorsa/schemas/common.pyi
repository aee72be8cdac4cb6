"""
Shared records: Verdict, RuntimeState, InspectionResult, TriggerEvent
"""
from __future__ import annotations
import builtins
import collections.abc
import enum
import numpy
import numpy.typing
import typing
class Verdict(enum.Enum):
    """
    Outcome of one inspection: OK (good part), NG (defective part) or ERROR (the inspection failed).
    """
    OK = 'OK'
    NG = 'NG'
    ERROR = 'ERROR'
class RuntimeState(enum.Enum):
    """
    Phase of the inspection runtime: idle, running, teaching, recovering (after a fault) or error.
    """
    IDLE = 'idle'
    RUNNING = 'running'
    TEACHING = 'teaching'
    RECOVERING = 'recovering'
    ERROR = 'error'
class InspectionResult:
    """
    The outcome of inspecting one frame: verdict, score against threshold, the module that
    judged it, its details, an optional overlay picture (PNG as base64 text) and timing.
    
    details and roi default to empty maps; inspected_at defaults to the current wall-clock time.
    """
    @staticmethod
    def error(module: str, message: str) -> InspectionResult:
        """
        The result of an inspection that failed to run (verdict ERROR).
        """
    def __init__(self, verdict: Verdict, score: typing.SupportsFloat | typing.SupportsIndex, threshold: typing.SupportsFloat | typing.SupportsIndex, module: str, details: collections.abc.Mapping[str, typing.Any] | None = None, overlay: str | None = '', roi: collections.abc.Mapping[str, typing.Any] | None = None, frame_id: str | typing.SupportsIndex | None = None, inspected_at: float | None = None, elapsed_ms: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def _overlay_picture(self) -> numpy.typing.NDArray[numpy.uint8] | None:
        """
        The overlay as a BGR picture (ndarray) when the inspection made one, else None: the record
        store writes its heat map from it without a PNG round trip.
        """
    @property
    def details(self) -> dict[str, typing.Any]:
        """
        Module-specific findings (a dict; "error" holds the message of an ERROR). Another mapping
        is stored as a dict copy; TypeError for anything else.
        """
    @details.setter
    def details(self, arg1: collections.abc.Mapping[str, typing.Any] | None) -> None:
        ...
    @property
    def elapsed_ms(self) -> float:
        """
        Time the inspection took, in milliseconds.
        """
    @elapsed_ms.setter
    def elapsed_ms(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def frame_id(self) -> str | int | None:
        """
        Identifier of the inspected frame (text or integer; any integer is kept as int), None until set.
        """
    @frame_id.setter
    def frame_id(self, arg1: str | typing.SupportsIndex | None) -> None:
        ...
    @property
    def inspected_at(self) -> float:
        """
        Wall-clock time of the inspection, in seconds since the epoch.
        """
    @inspected_at.setter
    def inspected_at(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def module(self) -> str:
        """
        Name of the inspection module that made the result.
        """
    @module.setter
    def module(self, arg0: str) -> None:
        ...
    @property
    def overlay(self) -> str | None:
        """
        Overlay picture as base64 PNG text, "" when there is none, or None when none was asked for.
        """
    @overlay.setter
    def overlay(self, arg1: str | None) -> None:
        ...
    @property
    def roi(self) -> dict[str, typing.Any]:
        """
        Region inspected as a dict with x, y, w, h, or {} for the whole frame.
        """
    @roi.setter
    def roi(self, arg1: collections.abc.Mapping[str, typing.Any] | None) -> None:
        ...
    @property
    def score(self) -> float:
        """
        The module's measure for this frame, compared with threshold.
        """
    @score.setter
    def score(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def threshold(self) -> float:
        """
        The limit the score was judged against.
        """
    @threshold.setter
    def threshold(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def verdict(self) -> Verdict:
        """
        The Verdict: OK, NG or ERROR.
        """
    @verdict.setter
    def verdict(self, arg0: Verdict) -> None:
        ...
class TriggerEvent:
    """
    One trigger: a part is in front of the camera. meta describes its origin (a dict);
    ts is the wall-clock time it was taken, the current time by default.
    """
    def __init__(self, meta: collections.abc.Mapping[str, typing.Any] | None = None, ts: float | None = None) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def meta(self) -> dict[str, typing.Any]:
        """
        What the trigger source tells about the event (a dict; another mapping is stored as a dict copy).
        """
    @meta.setter
    def meta(self, arg1: collections.abc.Mapping[str, typing.Any] | None) -> None:
        ...
    @property
    def ts(self) -> float:
        """
        Wall-clock time of the event, in seconds since the epoch.
        """
    @ts.setter
    def ts(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
