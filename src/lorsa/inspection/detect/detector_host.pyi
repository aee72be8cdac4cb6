"""
D-FINE object detector through ONNX Runtime: Detection, DetectError, DfineDetector, get_detector
"""
from __future__ import annotations
import logging
import numpy
import threading
import typing
__all__: list[str] = ['COCO80', 'DEFAULT_WEIGHTS', 'DetectError', 'Detection', 'DfineDetector', 'available', 'get_detector', 'is_available', 'logger']
class DetectError(RuntimeError):
    pass
class Detection:
    """
    One detected object: cls_id, cls_name, conf, xyxy (pixels, truncated) and obb (rotated box corners, or None).
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    cls_id: typing.Any
    cls_name: typing.Any
    conf: typing.Any
    obb: typing.Any
    xyxy: typing.Any
    def __eq__(self, arg0: typing.Any) -> typing.Any:
        ...
    def __init__(self, cls_id: typing.Any, cls_name: typing.Any, conf: typing.Any, xyxy: typing.Any, obb: typing.Any = None) -> None:
        ...
    def __repr__(self) -> str:
        ...
class DfineDetector:
    """
    A D-FINE ONNX model loaded on the CPU or CUDA; detect() yields Detection records.
    """
    _image_dtype: typing.Any
    device: typing.Any
    model: typing.Any
    names: typing.Any
    provider: typing.Any
    session: typing.Any
    def __init__(self, model: typing.Any = 'dfine_m_coco.onnx', device: typing.Any = None) -> None:
        ...
    def _preprocess(self, image: typing.Any) -> tuple:
        """
        The model inputs for one image: the 1 x 3 x S x S RGB float tensor and [[width, height]].
        """
    def detect(self, image: typing.Any, conf: typing.Any = 0.25, iou: typing.Any = 0.45) -> list:
        """
        Objects whose score is at least conf, in the model's order (iou is accepted and has no effect).
        """
def _pil_bilinear(image: typing.Any, size: tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex]) -> numpy.ndarray:
    """
    Bilinear resize of an 8-bit grey or 3-channel picture to (width, height), equal to Pillow's BILINEAR.
    """
def _providers(device: typing.Any) -> list:
    """
    The ONNX Runtime execution providers to request for a device text (cpu, cuda, or automatic).
    """
def available() -> bool:
    """
    Whether the default model file can be found.
    """
def get_detector(model: typing.Any = 'dfine_m_coco.onnx', device: typing.Any = None) -> typing.Any:
    """
    The process-wide detector for (model, device), built on first use.
    """
def is_available(model: typing.Any = 'dfine_m_coco.onnx') -> bool:
    """
    Whether the model file can be found (without loading it).
    """
COCO80: list
DEFAULT_WEIGHTS: str
_CACHE: dict
_INPUT_SIZE: int
_LOCK: threading.Lock
_MODULE: str
logger: logging.Logger
