"""
HardwareTrigger: the bound camera's trigger input line fires the inspection
"""
from __future__ import annotations
import lorsa.io.trigger.base
import lorsa.io.camera.base
import typing
class HardwareTrigger(lorsa.io.trigger.base.CameraCoupledTrigger):
    """
    A trigger fired by the camera's own trigger input line: binding switches the camera to
    TriggerMode.HARDWARE, and each frame it delivers is one trigger.
    """
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def bind_camera(self, camera: lorsa.io.camera.base.TriggerCoupledCamera) -> None:
        """
        Couples the trigger to the camera and sets its trigger mode to HARDWARE.
        """
