"""
Registry of inspection modules: the class decorator register, get and names for looking modules
up by name, and load_builtin_modules, which registers the modules that ship with the package.
"""
from __future__ import annotations
import logging
import lorsa.inspection.base
import typing
def get(name: str) -> type[lorsa.inspection.base.BaseInspector]:
    """
    The registered class of an inspection module name (ValueError for an unknown name).
    """
def load_builtin_modules() -> None:
    """
    Imports the built-in inspection modules, each of which registers its class; a module not built
    into this installation is skipped, any other import error propagates.
    """
def names() -> list[str]:
    """
    The registered inspection module names, sorted.
    """
def register[I: lorsa.inspection.base.BaseInspector](cls: type[I]) -> type[I]:
    """
    Class decorator: makes an inspection module class known under its `name` (replacing a class
    registered under that name before) and returns the class; ValueError when `name` is no non-empty text.
    """
_BUILTIN_MODULES: tuple[str, ...]
_REGISTRY: dict[str, type[lorsa.inspection.base.BaseInspector]]
logger: logging.Logger
