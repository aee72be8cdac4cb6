"""
GPU memory guard: does the device's free memory cover the module chain's estimated need?
"""
from __future__ import annotations
import typing
__all__: list[str] = ['check', 'gpu_status', 'required_mb']
def check(modules: typing.Any) -> dict:
    """
    Status map: whether the free GPU memory covers the chain's need (always ok when the guard is inactive).
    """
def gpu_status() -> typing.Any:
    """
    Device-wide free_mb, total_mb, used_mb and used_pct, or None when no CUDA device can be queried.
    """
def required_mb(modules: typing.Any) -> int:
    """
    Estimated GPU need in MB of a module chain: the largest module's need plus the headroom.
    """
_DEFAULT_REQ_MB: int
_HEADROOM_MB: int
_MODULE_REQ_MB: dict
