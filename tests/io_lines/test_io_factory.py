"""The I/O factory: every camera, sink and trigger key, built lazily."""
import importlib.util
import json
import os
import subprocess
import sys
import types
from pathlib import Path

import pytest

import lorsa
from lorsa.io import factory
from lorsa.io.sink.ledger_feed import LedgerFeed
from lorsa.io.sink.relay_sink import RelaySinkSink
from lorsa.io.trigger.hardware import HardwareTrigger
from lorsa.io.trigger.software import SoftwareTrigger

# Components whose modules live elsewhere in the package: the real module when it is
# built, a stand-in of the same name otherwise.
ELSEWHERE = {
    "lorsa.io.camera.gentl_grabber": "GentlGrabber",
    "lorsa.io.camera.still_reader": "StillReader",
    "lorsa.io.camera.videocap_source": "VideocapSource",
    "lorsa.io.camera.drop_inbox": "DropInboxCamera",
    "lorsa.io.sink.plc_word_sink": "PlcWordSinkSink",
    "lorsa.io.trigger.coil_watch": "CoilWatchTrigger",
}


def _importable(path):
    try:
        return importlib.util.find_spec(path) is not None
    except ImportError:
        return False


@pytest.fixture
def components(monkeypatch):
    """Module path -> class for every key, standing in for modules not built yet."""
    classes = {}
    for path, name in ELSEWHERE.items():
        if _importable(path):
            try:
                classes[path] = getattr(importlib.import_module(path), name)
                continue
            except ImportError:
                pass
        mod = types.ModuleType(path)
        cls = type(name, (), {"__init__": lambda self, params=None: setattr(self, "params", params)})
        setattr(mod, name, cls)
        monkeypatch.setitem(sys.modules, path, mod)
        classes[path] = cls
    return classes


@pytest.mark.parametrize(
    "cfg, module",
    [
        ({"camera": {"driver": "harvester", "params": {"serial": 123}}}, "lorsa.io.camera.gentl_grabber"),
        ({"camera": {"driver": "file", "params": {"path": "/tmp/x"}}}, "lorsa.io.camera.still_reader"),
        ({"camera": {"driver": "opencv", "params": {"device_index": 0}}}, "lorsa.io.camera.videocap_source"),
        ({"camera": {"driver": "drop_inbox", "params": {"path": "/tmp/in"}}}, "lorsa.io.camera.drop_inbox"),
        ({"camera": {"params": {"path": "/tmp/x"}}}, "lorsa.io.camera.still_reader"),
        ({"camera": {"driver": None}}, "lorsa.io.camera.still_reader"),
        ({}, "lorsa.io.camera.still_reader"),
    ],
)
def test_build_camera_by_driver_key(components, cfg, module):
    cam = factory.build_camera(cfg)
    assert type(cam) is components[module]
    given = (cfg.get("camera") or {}).get("params") or {}
    assert cam.params == given


@pytest.mark.parametrize(
    "cfg, cls",
    [
        ({"type": "relay_sink", "params": {"ok_pin": 4}}, RelaySinkSink),
        ({"type": "ledger_feed", "params": {"ng_image_save": False}}, LedgerFeed),
        ({"type": "ledger_feed"}, LedgerFeed),
        ({"type": "plc_word_sink", "params": {"host": "127.0.0.1", "port": 1502}}, "lorsa.io.sink.plc_word_sink"),
    ],
)
def test_build_sink_by_type_key(components, cfg, cls):
    sink = factory.build_sink(cfg)
    cls = components.get(cls, cls)
    assert type(sink) is cls and sink.params == (cfg.get("params") or {})


@pytest.mark.parametrize(
    "cfg, cls",
    [
        ({"trigger": {"source": "software"}}, SoftwareTrigger),
        ({"trigger": {"source": "hardware", "params": {"line": "Line1"}}}, HardwareTrigger),
        ({"trigger": {"source": "coil_watch", "params": {"coil": 5}}}, "lorsa.io.trigger.coil_watch"),
        ({}, SoftwareTrigger),
        ({"camera": {"driver": "file"}, "trigger": None}, SoftwareTrigger),
    ],
)
def test_build_trigger_by_source(components, cfg, cls):
    trig = factory.build_trigger(cfg)
    cls = components.get(cls, cls)
    assert type(trig) is cls and trig.params == ((cfg.get("trigger") or {}).get("params") or {})


@pytest.mark.parametrize(
    "build, cfg, text",
    [
        (factory.build_camera, {"camera": {"driver": "usb"}},
         "build_camera: unknown camera driver 'usb' - use one of: drop_inbox, file, harvester, opencv"),
        (factory.build_camera, {"camera": {"driver": "File"}}, "unknown camera driver 'File'"),
        (factory.build_sink, {"type": "mqtt"},
         "build_sink: unknown sink type 'mqtt' - use one of: ledger_feed, plc_word_sink, relay_sink"),
        (factory.build_sink, {"params": {}}, "build_sink: unknown sink type None"),
        (factory.build_trigger, {"trigger": {"source": "timer"}},
         "build_trigger: unknown trigger source 'timer' - use one of: coil_watch, hardware, software"),
        (factory.build_camera, ["camera"], "build_camera: the configuration must be a map"),
        (factory.build_camera, {"camera": "file"}, "build_camera: the 'camera' section must be a map"),
        (factory.build_camera, {"camera": {"driver": "file", "params": [1]}}, "build_camera: 'params' must be a map"),
        (factory.build_sink, None, "build_sink: the configuration must be a map"),
        (factory.build_sink, {"type": ["relay_sink"]}, "build_sink: unknown sink type"),
        (factory.build_trigger, {"trigger": {"source": "software", "params": "x"}}, "'params' must be a map"),
    ],
)
def test_unknown_keys_and_bad_configuration_are_value_errors(components, build, cfg, text):
    with pytest.raises(ValueError) as info:
        build(cfg)
    assert str(info.value).startswith(text) or text in str(info.value)


def test_components_get_their_own_params_map(components):
    cfg = {"camera": {"driver": "harvester", "params": {"serial": "A1"}}}
    cam = factory.build_camera(cfg)
    # a hardware trigger writes its line into the camera's map at run start
    HardwareTrigger({"line": "Line2"}).bind_camera(
        types.SimpleNamespace(params=cam.params, set_trigger_mode=lambda mode: None))
    assert cam.params == {"serial": "A1", "trigger_line": "Line2"}
    assert cfg["camera"]["params"] == {"serial": "A1"}  # the configuration stays as loaded


def test_factory_imports_no_component_until_asked():
    code = (
        "import json, sys, lorsa.io.factory as f\n"
        "mods = lambda: sorted(m for m in sys.modules if m.startswith('lorsa.io.') and m != 'lorsa.io.factory')\n"
        "before = mods()\n"
        "f.build_sink({'type': 'relay_sink'})\n"
        "print(json.dumps([before, mods()]))\n"
    )
    src = str(Path(lorsa.__file__).resolve().parents[1])
    env = {**os.environ, "PYTHONPATH": src}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env).stdout
    before, after = json.loads(out)
    assert before == []
    assert "lorsa.io.sink.relay_sink" in after
    assert not [m for m in after if ".camera." in m or ".trigger." in m]
