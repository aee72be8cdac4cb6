"""Fixtures of the GenICam tests.

`gentl` installs fake `harvesters`, `harvesters.core`, `genicam`, `genicam.gentl` and
`genicam.genapi` modules in sys.modules and returns the `World` that scripts them. Producer
discovery stays real: `cti_dir` holds real producer files that `cti_path` points at.
"""
import sys
from pathlib import Path

import pytest

# The doubles module sits beside this file (tests run with --import-mode=importlib).
sys.path.insert(0, str(Path(__file__).parent))

from genicam_doubles import (DataStream, Device, DeviceInfo, Interface, System,  # noqa: E402
                             World, fake_modules)


@pytest.fixture
def cti_dir(tmp_path):
    d = tmp_path / "producers"
    d.mkdir()
    return d


@pytest.fixture
def gentl(monkeypatch, cti_dir):
    """A fake GenTL world with one producer listing two cameras."""
    for name, mod in fake_modules().items():
        monkeypatch.setitem(sys.modules, name, mod)
    for cls in (System, Interface, Device, DataStream):
        monkeypatch.setattr(cls, "refuse_with", None)
    world = World(cti_dir)
    monkeypatch.setattr(World, "current", world)
    world.producer("vendor_a.cti",
                   DeviceInfo(vendor="Acme", model="Acme CAM-2000", serial_number="A100", tl_type="GEV",
                              display_name="Acme CAM-2000 (A100)"),
                   DeviceInfo(vendor="Bolt", model="BX-5", serial_number="B200", tl_type="U3V",
                              display_name="Bolt BX-5"))
    world.node("PixelFormat", "Mono8")
    return world


@pytest.fixture
def no_harvesters(monkeypatch):
    """The optional camera extra is not installed."""
    for name in ("harvesters", "harvesters.core", "genicam", "genicam.gentl", "genicam.genapi"):
        monkeypatch.setitem(sys.modules, name, None)


@pytest.fixture
def gg():
    from lorsa.io.camera import gentl_grabber
    return gentl_grabber


@pytest.fixture
def opened(gentl, gg):
    """An open camera on the first device of the fake world."""
    cam = gg.GentlGrabber(gentl.params)
    cam.open()
    gentl.writes.clear()
    yield cam
    cam.close()
