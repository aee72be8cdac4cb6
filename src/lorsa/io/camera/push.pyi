"""
Push sources: PushCamera and its receive queue _FrameQueue
"""
from __future__ import annotations
import logging
import lorsa.io.camera.base
from lorsa.io.camera.base import CameraError as CameraError
from lorsa.io.camera.base import Frame as Frame
from lorsa.io.camera.base import TriggerCoupledCamera as TriggerCoupledCamera
import numpy
import threading
import typing
class _FrameQueue:
    def __init__(self, max_queue: typing.Any = 4) -> None:
        ...
    def clear(self) -> None:
        ...
    def get(self, timeout_s: typing.SupportsFloat | typing.SupportsIndex) -> lorsa.io.camera.base.Frame | None:
        ...
    def put(self, item: lorsa.io.camera.base.Frame) -> None:
        ...
    def wake(self) -> None:
        ...
    @property
    def _dq(self) -> typing.Any:
        ...
    @property
    def _max(self) -> int:
        ...
    @_max.setter
    def _max(self, arg1: typing.Any) -> None:
        ...
    @property
    def dropped(self) -> int:
        ...
    @dropped.setter
    def dropped(self, arg1: typing.Any) -> None:
        ...
class PushCamera(lorsa.io.camera.base.TriggerCoupledCamera):
    """
    Base of cameras fed by a receiver thread of their own (a folder watcher, a network peer).
    
    open() starts the receiver, which hands frames over with _emit(); they wait in a queue of
    params["max_queue"] (4) frames, the oldest dropped (and counted) when it is full. Subclasses
    implement _receive_loop() and may override _prepare()/_release().
    """
    _queue: _FrameQueue
    _rx_error: typing.Any
    _rx_stop: threading.Event
    _rx_thread: threading.Thread | None
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def _emit(self, image: numpy.ndarray, meta: dict[str, typing.Any] | None = None) -> None:
        ...
    def _prepare(self) -> None:
        """
        Hook: sets the source up in open(), before the receiver thread starts; the base does nothing.
        """
    def _receive(self, timeout_s: float) -> lorsa.io.camera.base.Frame | None:
        """
        Takes the oldest queued frame, waiting at most timeout_s seconds; None when none came in time.
        """
    def _receive_loop(self) -> None:
        """
        Hook: the receiver thread's body. Hands each frame to _emit() until the camera is closed (a
        wait on the stop event ends it); subclasses implement it.
        """
    def _release(self) -> None:
        """
        Hook: releases the source once the receiver thread has ended; the base does nothing.
        """
    def _run_receiver(self) -> None:
        ...
    def close(self) -> None:
        """
        Stops the receiver thread, discards queued frames and releases the source.
        """
    def open(self) -> None:
        """
        Prepares the source and starts the receiver thread; CameraError when it cannot.
        """
    @property
    def dropped(self) -> int:
        """
        Frames dropped because the queue was full.
        """
logger: logging.Logger
