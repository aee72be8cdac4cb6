"""Every setting is checked by the part that reads it, at each door: `lorsa doctor` refuses
what a run start refuses (the same table), `lorsa serve` refuses a site `io` section that a run
could never use, and a site that names only its trigger keeps the built-in camera."""
import json
import os
from pathlib import Path

import pytest
import yaml

from lorsa import cli

from .lineprocs import COIL, COIL_REFUSED, COLOR, NEVER_WORK, Line, write_frames


@pytest.fixture
def doctor(capsys):
    """`lorsa doctor` run in this process: (status, [!!] lines)."""
    def run():
        status = cli.main(["doctor"])
        out = capsys.readouterr().out
        return status, [line.strip() for line in out.splitlines() if "[!!]" in line]
    return run


def _site(io=None, **site):
    path = Path(os.environ["LORSA_CONFIG"])
    path.parent.mkdir(parents=True, exist_ok=True)
    doc = {"site": site} if site else {}
    if io is not None:
        doc["io"] = io
    path.write_text(yaml.safe_dump(doc), encoding="utf-8")


def _product(definition):
    folder = Path(os.environ["LORSA_ARTIFACTS_DIR"]) / "products" / "demo"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "product.json").write_text(json.dumps(definition), encoding="utf-8")


# The last row fails only when the camera opens: no setting check can see it.
@pytest.mark.parametrize("definition, words", NEVER_WORK[:-1])
def test_doctor_refuses_what_a_run_start_refuses(doctor, definition, words):
    _product(definition)
    status, bad = doctor()
    assert status == 1
    assert [line for line in bad if words in line and line.startswith("[!!] product demo: ")], bad


def test_doctor_names_a_setting_changed_since_teaching_from_images(doctor):
    from lorsa.inspection import registry
    from lorsa.inspection.service import InspectionService
    from lorsa.management.product import ProductStore
    import numpy as np

    root = Path(os.environ["LORSA_ARTIFACTS_DIR"])
    _product({"modules": [{"name": "color", "config": {"tolerance": 5}}]})
    registry.load_builtin_modules()
    InspectionService(ProductStore(root), root).teach("demo", [np.full((8, 8, 3), 128, np.uint8)])
    assert doctor() == (0, [])
    _product({"modules": [{"name": "color", "config": {"tolerance": 9}}]})
    status, bad = doctor()
    assert status == 1 and len(bad) == 1
    assert "module color: settings changed since it was taught: tolerance 5 -> 9" in bad[0]
    assert "lorsa product teach demo --images" in bad[0]


def test_doctor_passes_settings_a_run_can_use(doctor, tmp_path):
    frames = tmp_path / "frames"
    write_frames(frames, [(128, 128, 128)])
    _site({"camera": {"driver": "file", "params": {"path": str(frames)}},
           "trigger": {"source": "coil_watch", "params": {**COIL, "edge": "Falling", "port": "5020"}},
           "sinks": [{"type": "ledger_feed", "params": {"ng_image_save": False}}]})
    _product({"modules": [{"name": "color", "config": {"expected": "100,-128,127", "tolerance": 0}}]})
    status, bad = doctor()
    assert (status, bad) == (0, [])


@pytest.mark.parametrize("io, words", [
    ({"camera": {"driver": "webcam"}}, "unknown camera driver 'webcam' - use one of: drop_inbox, file, harvester"),
    ({"trigger": {"source": "plc"}}, "unknown trigger source 'plc' - use one of: coil_watch, hardware, software"),
    ({"sinks": [{"type": "plc"}]}, "unknown sink type 'plc' - use one of: ledger_feed, plc_word_sink, relay_sink"),
    ({"sinks": [{"type": "ledger_feed", "params": {"ng_image_save": "maybe"}}]},
     "LedgerFeed: params['ng_image_save'] must be true or false, got 'maybe'"),
    ({"camera": {"driver": "drop_inbox", "params": {}}},
     "camera settings (driver 'drop_inbox'): DropInboxCamera: params['path'] is required"),
    *[({"trigger": {"source": "coil_watch", "params": {**COIL, key: bad}}},
       "trigger settings (source 'coil_watch'): CoilWatchTrigger: " + words) for key, bad, words in COIL_REFUSED[:3]],
])
def test_a_site_io_section_that_can_never_work_stops_serve_and_fails_doctor(doctor, tmp_path, io, words):
    _site(io)
    status, bad = doctor()
    assert status == 1 and any(words in line and "io section of the site file" in line for line in bad), bad
    line = Line(tmp_path / "line")
    try:
        line.write_site(io)
        r = line.run("serve", "--port", "0")
        assert r.returncode == 1
        assert r.stderr.strip().startswith(f"[!!] cannot start: io section of the site file {line.site}: ")
        assert words in r.stderr and "Traceback" not in r.stderr
    finally:
        line.close()


def test_doctor_names_an_artifacts_folder_serve_cannot_make(doctor, tmp_path):
    _site(artifacts_dir="/proc/lorsa-arts")
    status, bad = doctor()
    assert status == 1
    assert any(line.startswith("[!!] the artifacts folder /proc/lorsa-arts cannot be made: ")
               and "site.artifacts_dir" in line for line in bad), bad
    line = Line(tmp_path / "line")
    try:
        line.config_dir.mkdir(parents=True)
        line.site.write_text(yaml.safe_dump({"site": {"artifacts_dir": "/proc/lorsa-arts"}}), encoding="utf-8")
        r = line.run("serve", "--port", "0")
        assert r.returncode == 1 and "[!!] cannot start: the artifacts folder /proc/lorsa-arts" in r.stderr
    finally:
        line.close()


def test_doctor_calls_a_model_ready_only_when_it_loads(doctor, tmp_path, monkeypatch):
    import onnx
    from onnx import TensorProto, helper

    from lorsa import weights

    good = tmp_path / "good.onnx"
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [1])
    model = helper.make_model(helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "g", [x], [y]),
                              opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.save(model, good)
    junk = tmp_path / "junk.onnx"
    junk.write_bytes(b"hello")
    report = {"detect": {"ready": True, "files": [{"name": "model.onnx", "present": True, "path": str(junk)}]},
              "anomaly": {"ready": True, "files": [{"name": "model.onnx", "present": True, "path": str(good)}]}}
    monkeypatch.setattr(weights, "status", lambda: report)
    status, bad = doctor()
    assert status == 1
    assert [line for line in bad if "detect" in line] == [
        next(line for line in bad if line.startswith(f"[!!] detect: {junk} is not a usable ONNX model ("))]
    assert bad[-1].endswith(" - lorsa models download --module detect --force")
    assert not [line for line in bad if "anomaly" in line]


def test_a_site_naming_only_its_trigger_keeps_the_built_in_camera(tmp_path):
    line = Line(tmp_path)
    try:
        line.write_site({"trigger": {"source": "coil_watch", "params": {"host": "127.0.0.1", "port": 5999,
                                                                         "coil": 3}}})
        line.serve()
        banner = line.server_out.read_text()
        assert "from the configuration file, with the built-in folder camera" in banner
        assert "fire a trigger:  switch coil 3 of the PLC at 127.0.0.1:5999 (rising edge); by hand: " \
               "lorsa io coil-pulse --host 127.0.0.1 --port 5999 --coil 3" in banner
        assert any((line.artifacts / "replay").iterdir())
        line.write_product("demo", "50,0,0")
        assert line.call("POST", "/api/runtime/start", {"product_id": "demo"})[0] == 200
        assert line.call("POST", "/api/runtime/stop")[0] == 200
    finally:
        line.close()


def test_serve_names_the_software_trigger_command_by_default(tmp_path):
    line = Line(tmp_path)
    try:
        line.serve()
        assert f"fire a trigger:  lorsa io trigger --url {line.url}" in line.server_out.read_text()
    finally:
        line.close()
