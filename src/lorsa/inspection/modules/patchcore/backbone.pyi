"""
DINOv2 patch-feature extractor on ONNX Runtime
"""
from __future__ import annotations
import collections.abc
import logging
from lorsa import weights
import numpy
import threading
import typing
__all__: list[str] = ['BackboneError', 'DEFAULT_MODEL', 'DinoV2Extractor', 'get_extractor', 'is_available', 'logger', 'onnx_filename', 'weights']
class BackboneError(RuntimeError):
    """
    백본 로드/추출 오류 (모델 파일 부재·onnxruntime 미설치 등).
    """
class DinoV2Extractor:
    """
    DINOv2 patch 임베딩 추출기 (ONNX). patch grid 단위 특징을 반환.
    """
    _input: typing.Any
    _input_dtype: typing.Any
    device: typing.Any
    hidden: typing.Any
    model_name: typing.Any
    patch_size: typing.Any
    provider: typing.Any
    session: typing.Any
    def __init__(self, model_name: typing.Any = 'facebook/dinov2-small', device: typing.Any = None) -> None:
        """
        Load the model's ONNX file (CUDA when offered, else CPU).
        """
    def _preprocess(self, image: typing.Any, img_size: typing.Any) -> numpy.ndarray:
        """
        The model input (1, 3, img_size, img_size) float32 for a BGR or grey uint8 image.
        """
    def extract(self, image: typing.Any, img_size: typing.Any = 224, layers: typing.Any = (-1,), neighborhood: typing.Any = 3) -> numpy.ndarray:
        """
        Patch-feature map (img_size // 14, img_size // 14, C) float32: the mean of the given
        layers' patch tokens, pooled over a neighborhood x neighborhood window when > 1.
        """
    @property
    def grid_for(self) -> collections.abc.Callable:
        """
        A function mapping an img_size to its patch grid (img_size // patch_size).
        """
def _avg_pool_same(fmap: typing.Any, k: typing.Any) -> typing.Any:
    """
    k x k mean filter with stride 1 over an (H, W, C) map, zero-padded, divisor k*k; same shape.
    """
def _requested_providers(device: typing.Any) -> list:
    """
    ONNX Runtime providers to ask for, in order of preference, for a device text (or None).
    """
def get_extractor(model_name: typing.Any = 'facebook/dinov2-small', device: typing.Any = None) -> typing.Any:
    """
    The process-wide extractor for (model, device); loaded once, under the module lock.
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
_CACHE: dict
_LOCK: threading.Lock
_MEAN: numpy.ndarray
_MODULE: str
_STD: numpy.ndarray
logger: logging.Logger
