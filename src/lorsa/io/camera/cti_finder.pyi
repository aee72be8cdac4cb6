"""
GenTL producer discovery: explicit path, GenICam variable, vendor install folders
"""
from __future__ import annotations
import logging
import os
import typing
def _expand(pattern: typing.Any) -> list:
    ...
def _from_env() -> list:
    ...
def _from_explicit(cti_path: typing.Any) -> list:
    ...
def _from_vendor_paths() -> list:
    ...
def discover_producers(cti_path: str | os.PathLike[str] | None = None) -> list[dict[str, str]]:
    """
    The installed GenTL producers as [{"vendor", "path"}], each file once: those at cti_path (a
    file or folder) when given, else those named by the GenICam variables and the vendors' folders.
    """
def producer_summary(cti_path: str | os.PathLike[str] | None = None) -> dict[str, typing.Any]:
    """
    A report for the user: producers, count, genicam_env, known_vendors and a hint.
    """
_CTI_SUFFIX: str
_VENDOR_GLOBS: dict
logger: logging.Logger
