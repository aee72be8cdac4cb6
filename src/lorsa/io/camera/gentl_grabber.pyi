"""
GenICam camera driver GentlGrabber (alias HarvesterCamera) and device enumeration
"""
from __future__ import annotations
import logging
from lorsa.io.camera._stderr_hush import quiet_gentl_chatter as quiet_gentl_chatter
import lorsa.io.camera.base
from lorsa.io.camera.base import CameraError as CameraError
from lorsa.io.camera.base import Frame as Frame
from lorsa.io.camera.base import TriggerCoupledCamera as TriggerCoupledCamera
from lorsa.io.camera.base import TriggerMode as TriggerMode
from lorsa.io.camera.cti_finder import discover_producers as discover_producers
import numpy
import re
import os
import typing
class _ModuleEventScope:
    def __enter__(self) -> None:
        ...
    def __exit__(self, arg0: typing.Any, arg1: typing.Any, arg2: typing.Any) -> bool:
        ...
    def __init__(self) -> None:
        ...
class _FetchLock:
    def __enter__(self) -> bool:
        ...
    def __exit__(self, arg0: typing.Any, arg1: typing.Any, arg2: typing.Any) -> bool:
        ...
    def __init__(self) -> None:
        ...
    def acquire(self, blocking: bool = True, timeout: typing.SupportsFloat | typing.SupportsIndex = -1.0) -> bool:
        ...
    def locked(self) -> bool:
        ...
    def release(self) -> None:
        ...
class GentlGrabber(lorsa.io.camera.base.TriggerCoupledCamera):
    """
    A GenICam camera through a GenTL producer (the harvesters library, imported on open()).
    
    params: cti_path (found automatically when absent), serial, model, vendor or index (0) to pick
    the device, num_buffers (4), features (node values to apply), trigger_line ("Line0") and
    trigger_activation ("RisingEdge") for hardware triggering. CameraError when the library,
    a producer or the device is missing, or a frame does not arrive in time.
    """
    _device_info: typing.Any
    _harvester: typing.Any
    _ia: typing.Any
    _privilege: typing.Any
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def _apply_features(self) -> None:
        """
        Hook: writes the convenience settings of params (exposure, gain, …) and params["features"]
        to the device at open().
        """
    def _apply_trigger_mode(self) -> None:
        """
        Hook: writes the current trigger mode to the device's TriggerMode, TriggerSource and
        TriggerActivation nodes.
        """
    def _enable_manual_control(self, target: str) -> None:
        """
        Hook: sets the nodes that must be off before the node target can be written (an automatic
        exposure or gain, for instance), where the device has them.
        """
    def _execute_node(self, name: str) -> bool:
        ...
    def _node_map(self) -> typing.Any:
        """
        Hook: the GenICam node map of the open device.
        """
    def _node_pixel_format(self) -> str | None:
        """
        Hook: the device's PixelFormat node value as text, or None when it cannot be read.
        """
    def _receive(self, timeout_s: float) -> lorsa.io.camera.base.Frame | None:
        """
        Fetches the device's next frame as BGR, waiting at most timeout_s seconds; None when none came
        in time. CameraError when the device fails.
        """
    def _select_device(self, devices: typing.Any) -> int:
        """
        Hook: the index, in the harvester's device list, of the camera that serial, model and vendor
        select (the first that matches); CameraError when none does.
        """
    def _select_trigger_selector(self) -> None:
        """
        Hook: points TriggerSelector at the first frame-start selector the device supports.
        """
    def _set_node(self, name: str, value: typing.Any, *, required: bool = False) -> bool:
        ...
    def _to_bgr(self, comp: typing.Any, node_fmt: str | None = None) -> numpy.ndarray:
        """
        Hook: one buffer component as an 8-bit BGR image; node_fmt is the device's pixel format, used
        when the component names none.
        """
    def close(self) -> None:
        """
        Stops acquisition and releases the device and the producer.
        """
    def open(self) -> None:
        """
        Finds and opens the device, applies features and the trigger mode, starts acquisition.
        """
    def set_trigger_mode(self, mode: lorsa.io.camera.base.TriggerMode) -> None:
        """
        Sets the TriggerMode, applied to the device at once when it is open.
        """
    @property
    def _fetch_lock(self) -> _FetchLock:
        ...
def _bit_shift(fmt: str) -> int:
    ...
def _is_timeout(exc: typing.Any) -> bool:
    ...
def _is_writable(node: typing.Any) -> bool:
    ...
def _open_acquirer(h: typing.Any, index: typing.Any) -> typing.Any:
    """
    Create the image acquirer of device `index` with the strongest privilege granted: (acquirer, privilege).
    """
def _packing_of(fmt: str) -> tuple[str, int]:
    ...
def _safe_info(obj: typing.Any, name: str) -> typing.Any:
    """
    The attribute `name` of a GenTL object, or None when the producer cannot deliver it.
    """
def _tolerate_unsupported_module_events() -> typing.Any:
    """
    Scope in which a producer's InvalidParameterException for an auxiliary module event is skipped like an unsupported event.
    """
def _unpack(data: typing.Any, bits: typing.Any, mode: str, count: typing.Any) -> numpy.ndarray:
    ...
def enumerate_devices(cti_path: str | os.PathLike[str] | None = None) -> dict[str, typing.Any]:
    """
    The GenICam devices that the installed producers see: {devices, available, reason}.
    """
_BAYER_MAP: dict
_CONVENIENCE_NODES: dict
_PACK_RE: re.Pattern
_PREREQUISITES: dict
_PRIVILEGES: tuple
_TRIGGER_SELECTORS: tuple
logger: logging.Logger
HarvesterCamera = GentlGrabber
