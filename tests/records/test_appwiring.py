import os
import pathlib

import pytest
import yaml

from lorsa import appwiring, config
from lorsa.appwiring import AppContext, get_context


class FakeEngine:
    """Stands in for the run engine where only the context's calls matter."""

    instances = []

    def __init__(self, cfg, products, inspection, record_vault):
        self.args = (cfg, products, inspection, record_vault)
        self.running = False
        self.calls = []
        FakeEngine.instances.append(self)

    def is_running(self):
        self.calls.append("is_running")
        return self.running

    def stop(self):
        self.calls.append("stop")

    def update_config(self, cfg):
        self.calls.append(("update_config", cfg))


@pytest.fixture
def site(tmp_path):
    path = pathlib.Path(os.environ["LORSA_CONFIG"])
    path.parent.mkdir(parents=True, exist_ok=True)
    doc = {"site": {"artifacts_dir": str(tmp_path / "art1"), "line": "A"}, "io": {"camera": {"driver": "file"},
                                                                            "old": 1},
           "other": {"keep": True}}
    path.write_text(yaml.safe_dump(doc), encoding="utf-8")
    return path


@pytest.fixture
def fake_engine(monkeypatch):
    FakeEngine.instances = []
    monkeypatch.setattr(appwiring, "RuntimeEngine", FakeEngine)
    return FakeEngine


def read(path):
    return yaml.safe_load(path.read_text(encoding="utf-8"))


def test_one_context_empty_until_init():
    ctx = get_context()
    assert ctx is get_context() is appwiring._ctx
    fresh = AppContext()
    assert [fresh.config, fresh.products, fresh.record_vault, fresh.inspection, fresh.engine] == [None] * 5
    fresh.shutdown()  # nothing to stop
    for call in (lambda: fresh.update_io({}), lambda: fresh.update_artifacts_dir("/x")):
        with pytest.raises(RuntimeError, match="^configuration is not initialised$"):
            call()


def test_init_wires_everything_on_one_root(site, fake_engine, tmp_path):
    ctx = AppContext()
    ctx.init()
    root = tmp_path / "art1"
    assert ctx.config.artifacts_dir == root
    assert ctx.products.root == root and ctx.record_vault._root == root and ctx.inspection.root == root
    assert ctx.inspection.products is ctx.products
    assert fake_engine.instances[-1].args == (ctx.config, ctx.products, ctx.inspection, ctx.record_vault)
    from lorsa.inspection import registry
    assert "color" in registry.names()


def test_update_io_replaces_the_section(site, fake_engine):
    ctx = AppContext()
    ctx.init()
    engine = ctx.engine
    old_cfg = ctx.config
    new_io = {"trigger": {"source": "software"}}
    path = ctx.update_io(new_io)
    assert path == site
    doc = read(site)
    assert doc["io"] == new_io and doc["other"] == {"keep": True} and doc["site"]["line"] == "A"
    assert old_cfg.raw["io"]["old"] == 1  # the loaded configuration is never changed in place
    assert ctx.engine is engine and engine.calls == [("update_config", ctx.config)]
    assert ctx.config.raw["io"] == new_io


def test_update_io_without_engine(site):
    ctx = AppContext()
    ctx.config = config.load_config()
    ctx.update_io({"x": 1})
    assert read(site)["io"] == {"x": 1}


def test_update_artifacts_dir(site, fake_engine, tmp_path, monkeypatch):
    ctx = AppContext()
    ctx.init()
    before = (ctx.products, ctx.record_vault, ctx.inspection, ctx.engine)
    target = tmp_path / "new" / "deep"
    assert ctx.update_artifacts_dir(str(target)) == site
    assert target.is_dir()
    doc = read(site)
    assert doc["site"] == {"artifacts_dir": str(target), "line": "A"}
    after = (ctx.products, ctx.record_vault, ctx.inspection, ctx.engine)
    assert all(a is not b for a, b in zip(before, after))
    assert ctx.products.root == target and ctx.record_vault._root == target and ctx.inspection.root == target
    assert ctx.engine.args == (ctx.config, ctx.products, ctx.inspection, ctx.record_vault)
    # a tilde is expanded before the test and saved expanded
    monkeypatch.setenv("HOME", str(tmp_path / "h"))
    ctx.update_artifacts_dir("~/arts")
    assert read(site)["site"]["artifacts_dir"] == str(tmp_path / "h" / "arts")


def test_update_artifacts_dir_adds_a_site_section(site, fake_engine, tmp_path):
    site.write_text(yaml.safe_dump({"io": {}}), encoding="utf-8")
    ctx = AppContext()
    ctx.init()
    ctx.update_artifacts_dir(str(tmp_path / "a"))
    assert read(site)["site"] == {"artifacts_dir": str(tmp_path / "a")}


def test_update_artifacts_dir_refusals(site, fake_engine, tmp_path):
    ctx = AppContext()
    ctx.init()
    before = site.read_bytes()
    with pytest.raises(ValueError) as ei:
        ctx.update_artifacts_dir("relative/dir")
    assert str(ei.value) == "artifacts path must be absolute: relative/dir"
    ctx.engine.running = True
    with pytest.raises(ValueError, match="^cannot change the artifacts path while a run is active; stop the run first$"):
        ctx.update_artifacts_dir(str(tmp_path / "never"))
    assert not (tmp_path / "never").exists() and site.read_bytes() == before


def test_failed_store_binding_keeps_all_three_old_stores(site, fake_engine, tmp_path, monkeypatch):
    ctx = AppContext()
    ctx.init()
    before = (ctx.products, ctx.record_vault, ctx.inspection)

    def broken(products, root):
        raise OSError("cannot build the service")

    monkeypatch.setattr(appwiring, "InspectionService", broken)
    with pytest.raises(OSError):
        ctx.update_artifacts_dir(str(tmp_path / "other"))
    assert (ctx.products, ctx.record_vault, ctx.inspection) == before
    assert ctx.products.root == ctx.record_vault._root == ctx.inspection.root == tmp_path / "art1"


def test_shutdown_stops_only_a_running_engine(site, fake_engine):
    ctx = AppContext()
    ctx.init()
    ctx.shutdown()
    assert ctx.engine.calls == ["is_running"]
    ctx.engine.running = True
    ctx.shutdown()
    assert ctx.engine.calls == ["is_running", "is_running", "stop"]
    assert ctx.config is not None  # the context stays ready


def test_a_run_start_racing_the_artifacts_switch_leaves_no_run_behind(site, tmp_path, monkeypatch):
    """Forced rounds: a start lands between the switch's is-running test and its new engine."""
    import threading
    import time

    import cv2
    import numpy as np

    from lorsa.runtime.engine import EngineError

    frames = tmp_path / "frames"
    frames.mkdir()
    cv2.imwrite(str(frames / "0.png"), np.full((8, 8, 3), 128, np.uint8))
    site.write_text(yaml.safe_dump({"site": {"artifacts_dir": str(tmp_path / "art0")},
                                    "io": {"camera": {"driver": "file", "params": {"path": str(frames)}},
                                           "trigger": {"source": "software"}, "sinks": []}}), encoding="utf-8")
    ctx = AppContext()
    ctx.init()
    real_save = appwiring.save_raw
    in_switch = threading.Event()

    def slow_save(raw):
        in_switch.set()  # past the is-running test: a start now would have been orphaned
        time.sleep(0.02)
        return real_save(raw)

    monkeypatch.setattr(appwiring, "save_raw", slow_save)
    engines = []
    outcomes = {"started": 0, "refused": 0}
    try:
        for k in range(40):
            root = tmp_path / f"art{k + 1}"
            ctx.products.save("demo", {"modules": [{"name": "color", "config": {"expected": "50,0,0", "tolerance": 5}}]})
            old = ctx.engine
            engines.append(old)
            in_switch.clear()
            results = {}

            def start():
                in_switch.wait(2)
                try:
                    old.start("demo")
                    results["start"] = "started"
                except EngineError as exc:
                    results["start"] = str(exc)

            starter = threading.Thread(target=start)
            starter.start()
            try:
                ctx.update_artifacts_dir(str(root))
                results["switch"] = "switched"
            except ValueError as exc:
                results["switch"] = str(exc)
            starter.join(10)
            if old.is_running():
                # The start won: the switch must have been refused, and the context still holds it.
                assert results["switch"].startswith("cannot change the artifacts path") and ctx.engine is old
                outcomes["started"] += 1
                ctx.shutdown()
            else:
                assert results["switch"] == "switched" and ctx.engine is not old
                assert results["start"] in ("a run is being started or stopped",
                                            "the artifacts folder was changed meanwhile; start the run again")
                outcomes["refused"] += 1
            assert not any(e.is_running() for e in engines if e is not ctx.engine)
    finally:
        ctx.shutdown()
    assert not any(e.is_running() for e in engines) and not ctx.engine.is_running()
    assert outcomes["refused"] > 0
