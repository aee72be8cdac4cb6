"""
Registry of inspection modules: register (class decorator), get, names, load_builtin_modules
"""
from __future__ import annotations
import logging
import lorsa.inspection.modules.color.inspector
import typing
__all__: list[str] = ['get', 'load_builtin_modules', 'logger', 'names', 'register']
def get(name: str) -> typing.Any:
    """
    The registered class of an inspection module name (ValueError for an unknown name).
    """
def load_builtin_modules() -> None:
    """
    Imports the built-in inspection modules, each of which registers its class.
    """
def names() -> list:
    """
    The registered inspection module names, sorted.
    """
def register(cls: typing.Any) -> typing.Any:
    """
    Class decorator: makes an inspection module class known under its `name`; returns the class.
    """
_BUILTIN_MODULES: tuple
_REGISTRY: dict
logger: logging.Logger
