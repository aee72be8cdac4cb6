"""
Trigger bases: TriggerSource, CameraCoupledTrigger, TriggerError
"""
from __future__ import annotations
import lorsa.io.camera.base
import lorsa.schemas.common
import threading
import typing
class TriggerError(RuntimeError):
    """
    A trigger source cannot be opened or lost its signal (a camera, a PLC or an I/O line).
    """
class TriggerSource:
    """
    Base of every trigger source: it tells the runtime when a part is in front of the camera.
    
    params is the configuration map (empty when None). Subclasses implement wait_for_trigger();
    stop() makes a waiting call return None. Failures raise TriggerError.
    """
    _stop: threading.Event
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def _next_event(self, meta: dict[str, typing.Any] | None = None) -> lorsa.schemas.common.TriggerEvent:
        """
        Hook: the TriggerEvent for one trigger, carrying meta (a new dict when None) and the current
        time; wait_for_trigger() returns what it gives.
        """
    def close(self) -> None:
        """
        Stops the source and releases what it holds.
        """
    def open(self) -> None:
        """
        Starts the source (clears its stop flag); TriggerError when it cannot.
        """
    def stop(self) -> None:
        """
        Makes a waiting wait_for_trigger() return None; callable from any thread.
        """
    def wait_for_trigger(self) -> lorsa.schemas.common.TriggerEvent | None:
        """
        Blocks until the next trigger and returns its TriggerEvent, or None once stopped.
        """
    @property
    def params(self) -> dict[str, typing.Any]:
        """
        The trigger's configuration map.
        """
    @params.setter
    def params(self, arg0: dict[str, typing.Any]) -> None:
        ...
class CameraCoupledTrigger(TriggerSource):
    """
    A trigger that fires when the bound TriggerCoupledCamera receives a frame; that frame
    becomes the camera's next grab() and the event carries its meta.
    """
    _camera: lorsa.io.camera.base.TriggerCoupledCamera | None
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def bind_camera(self, camera: lorsa.io.camera.base.TriggerCoupledCamera) -> None:
        """
        Couples the trigger to the camera whose frames it waits for (call before waiting).
        """
    def wait_for_trigger(self) -> lorsa.schemas.common.TriggerEvent | None:
        """
        Waits for the camera's next frame in slices of params["poll_timeout_s"] (0.5 s) and returns
        a TriggerEvent with the frame's meta, or None once stopped; TriggerError without a camera.
        """
