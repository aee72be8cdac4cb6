"""
DINOv2 patch-feature extractor on ONNX Runtime: one image becomes a grid of patch features.
The ONNX file is found by the weights manager under the module key "patchcore"; a missing file
or a missing ONNX Runtime is a BackboneError, never a download.
"""
from __future__ import annotations
import collections.abc
import logging
from lorsa import weights as weights
import numpy
import numpy.typing
import threading
import typing
class BackboneError(RuntimeError):
    """
    백본 로드/추출 오류 (모델 파일 부재·onnxruntime 미설치 등).
    """
class DinoV2Extractor:
    """
    DINOv2 patch 임베딩 추출기 (ONNX). patch grid 단위 특징을 반환.
    """
    _input: str
    _input_dtype: type[numpy.floating[typing.Any]]
    def __init__(self, model_name: str = 'facebook/dinov2-small', device: str | None = None) -> None:
        """
        Load the model's ONNX file: "cpu" forces the CPU, anything else takes CUDA when offered.
        BackboneError when ONNX Runtime is missing or the model file is not found.
        """
    def _preprocess(self, image: numpy.typing.NDArray[numpy.uint8], img_size: int) -> numpy.typing.NDArray[numpy.float32]:
        """
        The model input (1, 3, img_size, img_size) float32 for a BGR or grey uint8 image.
        """
    def extract(self, image: numpy.typing.NDArray[numpy.uint8], img_size: int = 224, layers: collections.abc.Sequence[int] = (-1,), neighborhood: int | None = 3) -> numpy.typing.NDArray[numpy.float32]:
        """
        Patch-feature map (img_size // 14, img_size // 14, C) float32 of an 8-bit BGR or grey image:
        the mean of the given layers' patch tokens, pooled over a neighborhood x neighborhood window
        when > 1 (a window beyond the C int range is a ValueError). Errors of the inference session
        pass unchanged.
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
    def grid_for(self) -> collections.abc.Callable[[int], int]:
        """
        A function mapping an img_size to its patch grid (img_size // patch_size).
        """
    @property
    def hidden(self) -> int:
        """
        Feature width C of the model's patch tokens.
        """
    @hidden.setter
    def hidden(self, arg0: int) -> None:
        ...
    @property
    def model_name(self) -> str:
        """
        The model id the extractor was built for.
        """
    @model_name.setter
    def model_name(self, arg0: str) -> None:
        ...
    @property
    def patch_size(self) -> int:
        """
        Side of one patch in pixels (14).
        """
    @patch_size.setter
    def patch_size(self, arg0: int) -> None:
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
def _avg_pool_same(fmap: numpy.ndarray, k: int) -> numpy.ndarray:
    """
    k x k mean filter with stride 1 over an (H, W, C) map, zero-padded, divisor k*k; same shape.
    A k below 1 or beyond the C int range is a ValueError.
    """
def _requested_providers(device: str | None) -> list[str]:
    """
    ONNX Runtime providers to ask for, in order of preference, for a device text (or None).
    """
def get_extractor(model_name: str = 'facebook/dinov2-small', device: str | None = None) -> DinoV2Extractor:
    """
    The process-wide DinoV2Extractor for (model, device), loaded once under the module lock;
    raises what the constructor raises (nothing is cached then).
    """
def is_available(model_name: str = 'facebook/dinov2-small') -> bool:
    """
    Whether the weights manager finds the model's ONNX file (never loads it).
    """
def onnx_filename(model_name: str) -> str:
    """
    File name of a model's ONNX file: '/' and ':' become '__', plus '.onnx'.
    """
DEFAULT_MODEL: str
_CACHE: dict[tuple[str, str], DinoV2Extractor]
_LOCK: threading.Lock
_MEAN: numpy.typing.NDArray[numpy.float32]
_MODULE: str
_STD: numpy.typing.NDArray[numpy.float32]
logger: logging.Logger
