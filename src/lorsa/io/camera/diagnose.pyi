"""
Step-by-step camera diagnosis: dependency, producer, enumeration, connection, features, capture
"""
from __future__ import annotations
import logging
from lorsa.io.camera.base import CameraDriver as CameraDriver
from lorsa.io.camera.base import CameraError as CameraError
import lorsa.io.camera.base
import typing
def _device_data(camera: typing.Any) -> dict:
    ...
def _diagnose_gentl(cam_cfg: typing.Any) -> list:
    ...
def _diagnose_open_and_grab(camera: typing.Any, driver: typing.Any) -> list:
    ...
def _finish(driver: typing.Any, steps: list) -> dict:
    ...
def _grab_step(camera: typing.Any) -> dict:
    ...
def _node_step(camera: typing.Any) -> typing.Any:
    ...
def _step(name: str, ok: bool, detail: typing.Any = '', hint: typing.Any = '', data: typing.Any = None) -> dict:
    ...
def diagnose(camera: lorsa.io.camera.base.CameraDriver, cam_cfg: dict[str, typing.Any]) -> dict[str, typing.Any]:
    """
    Diagnose one camera built from `cam_cfg` (not yet opened): a report of the steps that ran.
    """
logger: logging.Logger
