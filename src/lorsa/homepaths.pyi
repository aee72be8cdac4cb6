"""
Per-user cache, data and configuration folders with environment overrides
"""
from __future__ import annotations
import typing
__all__: list[str] = ['APP_NAME', 'cache_dir', 'config_dir', 'data_dir', 'env_path', 'source_tree_root']
def _home() -> typing.Any:
    """
    The current user's home folder.
    """
def _xdg(var: str, default: str) -> typing.Any:
    """
    $var when it holds an absolute path, else the home folder joined with `default`.
    """
def cache_dir() -> typing.Any:
    """
    The per-user cache folder (never created).
    """
def config_dir() -> typing.Any:
    """
    The per-user configuration folder (never created).
    """
def data_dir() -> typing.Any:
    """
    The per-user data folder (never created).
    """
def env_path(name: str) -> typing.Any:
    """
    LORSA_<name> (or the legacy QUELBRANT_<name>, with a warning) expanded and made absolute, or None.
    """
def source_tree_root() -> typing.Any:
    """
    The development checkout's top folder when running from one, else None.
    """
APP_NAME: str
_LEGACY_ENV_PREFIX: str
