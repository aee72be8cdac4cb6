"""Builds the run's camera, trigger and result sinks from the ``io`` configuration.

Each key names a module and a class; the module is imported only when that key is
built, so a site that never uses a driver needs none of its libraries.
"""
from __future__ import annotations

import importlib
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from lorsa.io.camera.base import CameraDriver
    from lorsa.io.sink.base import ResultSink
    from lorsa.io.trigger.base import TriggerSource

_CAMERA_DRIVERS: dict[str, tuple[str, str]] = {
    "harvester": ("lorsa.io.camera.gentl_grabber", "GentlGrabber"),
    "file": ("lorsa.io.camera.still_reader", "StillReader"),
    "opencv": ("lorsa.io.camera.videocap_source", "VideocapSource"),
    "drop_inbox": ("lorsa.io.camera.drop_inbox", "DropInboxCamera"),
}
_DEFAULT_CAMERA_DRIVER = "file"

_SINK_TYPES: dict[str, tuple[str, str]] = {
    "plc_word_sink": ("lorsa.io.sink.plc_word_sink", "PlcWordSinkSink"),
    "relay_sink": ("lorsa.io.sink.relay_sink", "RelaySinkSink"),
    "ledger_feed": ("lorsa.io.sink.ledger_feed", "LedgerFeed"),
}

# The settings each sink reads (its `params` keys), for the commands that take them one by one.
_SINK_PARAM_KEYS: dict[str, tuple[str, ...]] = {
    "plc_word_sink": ("host", "port", "unit_id", "timeout_s", "score_scale", "verdict_register", "score_register",
                      "seq_register", "product_register", "heartbeat_register", "strict_open"),
    "relay_sink": ("ok_pin", "ng_pin"),
    "ledger_feed": ("ng_image_save",),
}

_TRIGGER_SOURCES: dict[str, tuple[str, str]] = {
    "coil_watch": ("lorsa.io.trigger.coil_watch", "CoilWatchTrigger"),
    "software": ("lorsa.io.trigger.software", "SoftwareTrigger"),
    "hardware": ("lorsa.io.trigger.hardware", "HardwareTrigger"),
}
# Needs no line hardware, like the "file" camera.
_DEFAULT_TRIGGER_SOURCE = "software"


def _section(who: str, cfg: Any, key: str | None) -> Mapping[str, Any]:
    if not isinstance(cfg, Mapping):
        raise ValueError(f"{who}: the configuration must be a map, not {type(cfg).__name__}")
    if key is None:
        return cfg
    section = cfg.get(key)
    if section is None:
        return {}
    if not isinstance(section, Mapping):
        raise ValueError(f"{who}: the '{key}' section must be a map, not {type(section).__name__}")
    return section


def _params(who: str, section: Mapping[str, Any]) -> dict[str, Any]:
    params = section.get("params")
    if params is None:
        return {}
    if not isinstance(params, Mapping):
        raise ValueError(f"{who}: 'params' must be a map, not {type(params).__name__}")
    # The component gets a map of its own: what it adds at run time (a hardware trigger
    # writes its line into the camera's params) must not leak into the configuration.
    return dict(params)


def _build(who: str, what: str, table: dict[str, tuple[str, str]], key: Any, params: dict[str, Any]) -> Any:
    if not isinstance(key, str) or key not in table:
        known = ", ".join(sorted(table))
        raise ValueError(f"{who}: unknown {what} {key!r} - use one of: {known}")
    module_path, class_name = table[key]
    cls = getattr(importlib.import_module(module_path), class_name)
    return cls(params)


def _build_keyed(who: str, cfg: Any, section_key: str, field: str, default: str, what: str,
                 table: dict[str, tuple[str, str]]) -> Any:
    section = _section(who, cfg, section_key)
    key = section.get(field)
    if key is None:
        key = default
    return _build(who, what, table, key, _params(who, section))


def _checked(part: Any, cfg: Any, section_key: str, field: str, default: str) -> None:
    """Runs the part's own check of its settings (where it has one); a refusal keeps its type
    and words, after the section and key that chose the part."""
    check = getattr(part, "check_params", None)
    if check is None:
        return
    key = _section("check_io", cfg, section_key).get(field) or default
    try:
        check()
    except (ValueError, TypeError) as exc:
        # The part names its setting; the section says where that setting lives.
        raise type(exc)(f"{section_key} settings ({field} {key!r}): {exc}") from exc


def build_camera(cfg: Mapping[str, Any]) -> CameraDriver:
    """An unopened camera for ``cfg["camera"]`` (``driver``, default "file", and ``params``).

    ValueError for an unknown driver or a section that is not a map; the driver's settings
    are checked by check_io().
    """
    return _build_keyed("build_camera", cfg, "camera", "driver", _DEFAULT_CAMERA_DRIVER, "camera driver",
                        _CAMERA_DRIVERS)


def build_sink(cfg: Mapping[str, Any]) -> ResultSink:
    """An unopened result sink for ``cfg`` (``type`` and ``params``), its settings checked.

    ValueError (or TypeError) naming a setting that can never work.
    """
    who = "build_sink"
    section = _section(who, cfg, None)
    sink = _build(who, "sink type", _SINK_TYPES, section.get("type"), _params(who, section))
    sink.check_params()
    return sink


def sink_param_keys(key: Any) -> tuple[str, ...] | None:
    """The ``params`` keys the sink of type `key` reads; None for a type not known here."""
    return _SINK_PARAM_KEYS.get(key) if isinstance(key, str) else None


def build_sinks(cfg: Mapping[str, Any]) -> list[ResultSink]:
    """The unopened result sinks of ``cfg["sinks"]`` (a list of sink maps; none when absent), each checked.

    ValueError when ``sinks`` is not a list, or as build_sink() for one of them.
    """
    sinks = _section("build_sinks", cfg, None).get("sinks")
    if sinks is None:
        return []
    if not isinstance(sinks, (list, tuple)):
        raise ValueError("build_sinks: 'sinks' must be a list of sink maps, e.g. [{\"type\": \"ledger_feed\"}], "
                         f"not {type(sinks).__name__}")
    return [build_sink(s) for s in sinks]


def build_trigger(cfg: Mapping[str, Any]) -> TriggerSource:
    """An unopened trigger for ``cfg["trigger"]`` (``source``, default "software", and ``params``).

    ValueError for an unknown source or a section that is not a map; the source's settings
    are checked by check_io().
    """
    return _build_keyed("build_trigger", cfg, "trigger", "source", _DEFAULT_TRIGGER_SOURCE, "trigger source",
                        _TRIGGER_SOURCES)


def check_io(cfg: Mapping[str, Any]) -> None:
    """Builds the camera, trigger and sinks of an ``io`` section without opening anything, so
    that every setting is checked by the part that reads it: what serve's start, a run start
    and ``lorsa doctor`` refuse alike. ValueError (or TypeError) naming the setting."""
    check_parts(cfg, build_camera(cfg), build_trigger(cfg))
    build_sinks(cfg)


def check_parts(cfg: Mapping[str, Any], camera: Any, trigger: Any) -> None:
    """Runs the checks of a camera and a trigger built from `cfg` (sinks are checked as they
    are built); ValueError (or TypeError) naming the setting after its section."""
    _checked(camera, cfg, "camera", "driver", _DEFAULT_CAMERA_DRIVER)
    _checked(trigger, cfg, "trigger", "source", _DEFAULT_TRIGGER_SOURCE)
