"""
Per-user cache, data and configuration folders of the platform (XDG on Linux), with the
environment overrides LORSA_CACHE_DIR and LORSA_CONFIG_DIR. Nothing here creates a folder.
"""
from __future__ import annotations
import pathlib
import typing
def _home() -> pathlib.Path:
    """
    The current user's home folder.
    """
def _xdg(var: str, default: str) -> pathlib.Path:
    """
    $var when it holds an absolute path, else the home folder joined with `default`.
    """
def cache_dir() -> pathlib.Path:
    """
    The per-user cache folder as a pathlib.Path: LORSA_CACHE_DIR, else the platform's (never created).
    """
def config_dir() -> pathlib.Path:
    """
    The per-user configuration folder as a pathlib.Path: LORSA_CONFIG_DIR, else the platform's (never created).
    """
def data_dir() -> pathlib.Path:
    """
    The per-user data folder as a pathlib.Path (never created).
    """
def env_path(name: str) -> pathlib.Path | None:
    """
    The path in LORSA_<name> (or the legacy QUELBRANT_<name>, with a warning), a leading ~ expanded
    and resolved to an absolute pathlib.Path; None when neither is set (or set empty).
    """
def source_tree_root() -> pathlib.Path | None:
    """
    The development checkout's top folder when running from one, else None.
    """
APP_NAME: str
_LEGACY_ENV_PREFIX: str
