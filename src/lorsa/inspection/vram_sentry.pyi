"""
GPU memory guard: before an inference while a training holds the GPU, does the device's free
memory cover what the product's module chain is estimated to need? It only reports; refusing the
inference is the caller's decision.
"""
from __future__ import annotations
import collections.abc
import typing
def check(modules: collections.abc.Iterable[str] | None) -> dict[str, typing.Any]:
    """
    Whether the free GPU memory covers the need of a chain of module names, as a map: ok, cuda,
    required_mb and message (Korean text for the operator), plus free_mb, total_mb, used_mb and
    used_pct when a CUDA device answered. Always ok when no GPU can be queried.
    """
def gpu_status() -> dict[str, int | float] | None:
    """
    Device-wide GPU memory as a map free_mb, total_mb, used_mb (whole MB) and used_pct (one decimal),
    or None without PyTorch, without a CUDA device, or when the query fails.
    """
def required_mb(modules: collections.abc.Iterable[str] | None) -> int:
    """
    Estimated GPU need in MB of a chain of module names (or None): the largest module's need
    (a fixed default for an unknown name or an empty chain) plus a headroom.
    """
_DEFAULT_REQ_MB: int
_HEADROOM_MB: int
_MODULE_REQ_MB: dict[str, int]
