"""
GenTL producer discovery: explicit path, GenICam variable, vendor install folders
"""
from __future__ import annotations
import logging
import typing
__all__: list[str] = ['discover_producers', 'logger', 'producer_summary']
def _expand(pattern: typing.Any) -> list:
    ...
def _from_env() -> list:
    ...
def _from_explicit(cti_path: typing.Any) -> list:
    ...
def _from_vendor_paths() -> list:
    ...
def discover_producers(cti_path: typing.Any = None) -> list:
    ...
def producer_summary(cti_path: typing.Any = None) -> dict:
    ...
_CTI_SUFFIX: str
_VENDOR_GLOBS: dict
logger: logging.Logger
