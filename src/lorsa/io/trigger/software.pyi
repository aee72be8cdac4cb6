"""
SoftwareTrigger: inspections fired on request from any thread
"""
from __future__ import annotations
import lorsa.io.trigger.base
import lorsa.schemas.common
import typing
class _FireQueue:
    def __init__(self) -> None:
        ...
    def empty(self) -> bool:
        ...
    def get_nowait(self) -> typing.Any:
        ...
    def put(self, item: typing.Any, notify: bool = True) -> None:
        ...
    def qsize(self) -> int:
        ...
    def wake(self) -> None:
        ...
class SoftwareTrigger(lorsa.io.trigger.base.TriggerSource):
    """
    A trigger fired on request: any thread calls fire(), the waiting runtime takes one event per fire.
    """
    _q: _FireQueue
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def fire(self, metadata: dict[str, typing.Any] | None = None, wake: bool = True) -> None:
        """
        Queues one trigger whose event carries a copy of metadata (a dict, empty by default).

        With wake=False the waiting runtime is not woken now: call wake() once the caller's own
        work is done (a reply written); the fire is taken by the end of the runtime's 0.2 s
        wait slice at the latest even without it.
        """
    def wake(self) -> None:
        """
        Wakes the waiting runtime for fires queued with wake=False; harmless when none is queued.
        """
    def wait_for_trigger(self) -> lorsa.schemas.common.TriggerEvent | None:
        """
        Returns the TriggerEvent of the next fire(), or None once stopped.
        """
