"""
D-FINE object detector through ONNX Runtime: the Detection record, the DetectError type, the
DfineDetector runner and get_detector, the process-wide detector cache. The model file is found by
the weights manager under the module key "detect"; it is never fetched here.
"""
from __future__ import annotations
import collections.abc
import logging
import numpy
import numpy.typing
import threading
import typing
class DetectError(RuntimeError):
    """
    Detector failure: ONNX Runtime missing, model file not found, bad input or a failed inference.
    The lower error, where there is one, is chained as the cause.
    """
class Detection:
    """
    One detected object: cls_id, cls_name, conf, xyxy (pixels, truncated) and obb (rotated box corners, or None).
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, arg0: object) -> bool:
        ...
    def __init__(self, cls_id: int, cls_name: str, conf: float, xyxy: collections.abc.Iterable[typing.SupportsFloat | typing.SupportsIndex], obb: collections.abc.Sequence[float] | None = None) -> None:
        """
        A detection record from its fields, by position or by name.
        """
    def __repr__(self) -> str:
        ...
    @property
    def cls_id(self) -> int:
        """
        Class index as the model gives it (0-based).
        """
    @cls_id.setter
    def cls_id(self, arg0: int) -> None:
        ...
    @property
    def cls_name(self) -> str:
        """
        Class name: COCO80[cls_id], or the decimal text of cls_id outside 0..79.
        """
    @cls_name.setter
    def cls_name(self, arg0: str) -> None:
        ...
    @property
    def conf(self) -> float:
        """
        The model's score for this object.
        """
    @conf.setter
    def conf(self, arg0: float) -> None:
        ...
    @property
    def obb(self) -> collections.abc.Sequence[float] | None:
        """
        Rotated box as eight floats (four x, y corners), or None; this detector always leaves it None.
        """
    @obb.setter
    def obb(self, arg0: collections.abc.Sequence[float] | None) -> None:
        ...
    @property
    def xyxy(self) -> tuple[int, int, int, int]:
        """
        Box (left, top, right, bottom) in pixels of the image given to detect, truncated toward
        zero, neither rounded nor clamped. Set from any four numbers, it keeps them truncated to
        integers; ValueError for another count or a number that is not finite.
        """
    @xyxy.setter
    def xyxy(self, arg1: collections.abc.Iterable[typing.SupportsFloat | typing.SupportsIndex]) -> None:
        ...
class DfineDetector:
    """
    A D-FINE ONNX model loaded on the CPU or CUDA; detect() yields Detection records.
    """
    _image_dtype: type[numpy.floating[typing.Any]]
    def __init__(self, model: str = 'dfine_m_coco.onnx', device: str | None = None) -> None:
        """
        Load the model file `model` (looked up by the weights manager) on `device`: "cpu" forces the CPU,
        anything else takes CUDA when ONNX Runtime offers it. DetectError when ONNX Runtime is missing
        or the model file is not found.
        """
    def _preprocess(self, image: numpy.ndarray) -> tuple[numpy.typing.NDArray[numpy.float32], numpy.typing.NDArray[numpy.int64]]:
        """
        The model inputs for one image: the 1 x 3 x S x S RGB float tensor and [[width, height]].
        """
    def detect(self, image: numpy.ndarray, conf: float = 0.25, iou: float = 0.45) -> list[Detection]:
        """
        Objects of an 8-bit BGR or grey image whose score is at least conf, as Detection records in the
        model's order (iou is accepted and has no effect). DetectError for an empty or non-array image
        and for a failed inference.
        """
    @property
    def device(self) -> str:
        """
        "cuda" when the provider is a CUDA or TensorRT one, else "cpu".
        """
    @device.setter
    def device(self, arg0: str) -> None:
        ...
    @property
    def model(self) -> str:
        """
        The model file name the detector was built for.
        """
    @model.setter
    def model(self, arg0: str) -> None:
        ...
    @property
    def names(self) -> dict[int, str]:
        """
        Class name by class index (0..79, from COCO80).
        """
    @names.setter
    def names(self, arg0: dict[int, str]) -> None:
        ...
    @property
    def provider(self) -> str:
        """
        The execution provider the session uses ("CPUExecutionProvider" when it reports none).
        """
    @provider.setter
    def provider(self, arg0: str) -> None:
        ...
    @property
    def session(self) -> typing.Any:
        """
        The ONNX Runtime inference session of the model.
        """
    @session.setter
    def session(self, arg0: typing.Any) -> None:
        ...
def _pil_bilinear(image: numpy.typing.NDArray[numpy.uint8], size: tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex]) -> numpy.typing.NDArray[numpy.uint8]:
    """
    Bilinear resize of an 8-bit grey or 3-channel picture to (width, height), equal to Pillow's BILINEAR.
    """
def _providers(device: str | None) -> list[str]:
    """
    The ONNX Runtime execution providers to request for a device text (cpu, cuda, or automatic).
    """
def available() -> bool:
    """
    Whether the default model file can be found.
    """
def get_detector(model: str = 'dfine_m_coco.onnx', device: str | None = None) -> DfineDetector:
    """
    The process-wide DfineDetector for (model, device), built on first use under the module lock;
    raises what the constructor raises (nothing is cached then).
    """
def is_available(model: str = 'dfine_m_coco.onnx') -> bool:
    """
    Whether the model file can be found by the weights manager; never loads it and never raises.
    """
COCO80: list[str]
DEFAULT_WEIGHTS: str
_CACHE: dict[tuple[str, str], DfineDetector]
_INPUT_SIZE: int
_LOCK: threading.Lock
_MODULE: str
logger: logging.Logger
