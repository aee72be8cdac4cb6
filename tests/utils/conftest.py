"""Fixtures for the image helpers and the per-user folders."""
import logging
import sys

import numpy as np
import pytest

# Every variable the folder rules read, cleared so the machine's own environment never leaks in.
FOLDER_VARS = (
    "LORSA_CACHE_DIR", "LORSA_CONFIG_DIR", "LORSA_DATA_DIR",
    "QUELBRANT_CACHE_DIR", "QUELBRANT_CONFIG_DIR", "QUELBRANT_DATA_DIR",
    "LOCALAPPDATA", "APPDATA", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
)


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A clean environment: a fresh home folder, a fresh working folder, no folder variables."""
    for var in FOLDER_VARS:
        monkeypatch.delenv(var, raising=False)
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    return h.resolve()


@pytest.fixture
def on_platform(monkeypatch):
    """Pretend to run on another platform, as the module sees it at call time."""
    def set_platform(name):
        monkeypatch.setattr(sys, "platform", name)
    return set_platform


@pytest.fixture
def homepaths_log(caplog):
    caplog.set_level(logging.DEBUG, logger="lorsa.homepaths")
    return caplog


@pytest.fixture(scope="session")
def bgr():
    """A small 8-bit BGR image with structure in every channel."""
    rng = np.random.default_rng(7)
    img = rng.integers(0, 256, (48, 64, 3), dtype=np.uint8)
    img[10:20, 5:40] = (0, 128, 255)
    return img
