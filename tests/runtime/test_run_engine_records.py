"""The run engine behind the application context: a product's runs end to end into its history, PLC and sinks."""
import json
import os
import pathlib
import socket
import threading
import time

import cv2
import numpy as np
import pytest
import yaml

from lorsa.appwiring import AppContext
from lorsa.inspection.modules.color.analyzer import mean_lab
from lorsa.io.sink.base import ResultSink, SinkError
from lorsa.management.product import ProductStore
from lorsa.runtime import engine as engine_mod
from lorsa.runtime.engine import EngineError, RunStartError

pytestmark = pytest.mark.usefixtures("isolated_home", "quiet_pymodbus")

GOOD = (60, 140, 200)  # BGR of a good part
BAD = (200, 60, 60)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def frames(tmp_path):
    """A replay folder: good, bad, good."""
    d = tmp_path / "frames"
    d.mkdir()
    for i, colour in enumerate((GOOD, BAD, GOOD)):
        cv2.imwrite(str(d / f"{i}.jpg"), np.full((48, 64, 3), colour, np.uint8))
    return d


def reference(frames):
    lab = mean_lab(cv2.imread(str(frames / "0.jpg")))
    return ",".join(f"{v:.2f}" for v in lab)


def write_site(tmp_path, frames, sinks, trigger=None):
    path = pathlib.Path(os.environ["LORSA_CONFIG"])
    path.parent.mkdir(parents=True, exist_ok=True)
    doc = {"site": {"artifacts_dir": str(tmp_path / "artifacts")},
           "io": {"camera": {"driver": "file", "params": {"path": str(frames)}},
                  "trigger": trigger or {"source": "software"},
                  "sinks": sinks}}
    path.write_text(yaml.safe_dump(doc), encoding="utf-8")
    return path


def add_product(root, frames, pid="demo", **extra):
    definition = {"name": "Demo part", "modules": [{"name": "color", "config": {"expected": reference(frames),
                                                                              "tolerance": 5.0}}],
                  "roi": {"x": 8, "y": 8, "w": 32, "h": 24}}
    definition.update(extra)
    ProductStore(root).save(pid, definition)


@pytest.fixture
def ctx():
    c = AppContext()
    yield c
    c.shutdown()


def test_road_of_one_inspection(tmp_path, frames, ctx, wait_until):
    from lorsa.io.sink.modbus_sim import ModbusServerSim

    port = free_port()
    plc = ModbusServerSim(host="127.0.0.1", port=port, unit_id=1)
    plc.start()
    try:
        write_site(tmp_path, frames, [{"type": "plc_word_sink", "params": {"host": "127.0.0.1", "port": port}},
                                      {"type": "ledger_feed", "params": {}}])
        add_product(tmp_path / "artifacts", frames)
        ctx.init()
        ctx.engine.start("demo")
        assert ctx.engine.status()["state"] == "running"
        for i in range(3):
            ctx.engine.fire_trigger({"frame_id": f"f{i}"})
            assert wait_until(lambda: len(ctx.record_vault.tail("demo")) == i + 1, timeout=10)
        records = ctx.record_vault.tail("demo")
        assert [r["verdict"] for r in records] == ["OK", "NG", "OK"]
        assert [r["frame_id"] for r in records] == ["f2", "f1", "f0"]
        ng = records[1]
        image = ctx.record_vault.image_path("demo", ng["image"])
        assert image is not None and cv2.imread(str(image)).shape == (24, 32, 3)  # cut to the region
        assert ctx.record_vault.image_path("demo", ng["heatmap"]) is not None
        # each sink delivers at its own pace: the PLC's writes may follow the history's line
        assert wait_until(lambda: [plc.get_register(a) for a in (100, 102)] == [1, 3], timeout=5)  # OK, seq 3
        status = ctx.engine.status()
        assert status["counts"] == {"total": 3, "OK": 2, "NG": 1, "ERROR": 0}
        assert status["last"]["frame_id"] == "f2" and status["product_id"] == "demo"
        # the taught state was kept in the product's models folder at run start
        state = json.loads((tmp_path / "artifacts/products/demo/models/color.json").read_text())
        assert state["module"] == "color" and state["product_id"] == "demo"
        ctx.shutdown()
        assert not ctx.engine.is_running() and ctx.engine.status()["state"] == "idle"
    finally:
        plc.stop()


class FlakySink(ResultSink):
    """Fails while `down` is set."""

    def __init__(self, params=None):
        super().__init__(params)
        self.down = True
        self.sent = []

    def send(self, result, context):
        if self.down:
            raise SinkError("FlakySink: the line is down")
        self.sent.append(result.frame_id)


class HangingSink(ResultSink):
    """Blocks in send until released."""

    def __init__(self, params=None):
        super().__init__(params)
        self.release = threading.Event()
        self.closed = threading.Event()

    def send(self, result, context):
        self.release.wait(30)

    def close(self):
        self.closed.set()


class BeatSink(ResultSink):
    def __init__(self, params=None):
        super().__init__(params)
        self.beats = []
        self.sent = []

    def send(self, result, context):
        self.sent.append(result.frame_id)

    def write_heartbeat(self, value):
        self.beats.append(value)


@pytest.fixture
def test_sinks(monkeypatch):
    """Sink types "flaky", "hanging" and "beat" built as the doubles above; `built` maps type to sink."""
    built = {}
    kinds = {"flaky": FlakySink, "hanging": HangingSink, "beat": BeatSink}
    original = engine_mod.factory.build_sink

    def build_sink(cfg):
        if cfg["type"] in kinds:
            built[cfg["type"]] = kinds[cfg["type"]](cfg.get("params"))
            return built[cfg["type"]]
        return original(cfg)

    monkeypatch.setattr(engine_mod.factory, "build_sink", build_sink)
    return built


def states(caplog):
    return [r.getMessage().rsplit(" ", 1)[-1] for r in caplog.records
            if r.name == "lorsa.state" and "->" in r.getMessage()]


def test_failing_and_hanging_sinks_hold_up_nothing(tmp_path, frames, ctx, test_sinks, monkeypatch, wait_until,
                                                   lorsa_caplog):
    monkeypatch.setattr(engine_mod, "_STOP_S", 1.0)
    write_site(tmp_path, frames, [{"type": "hanging"}, {"type": "flaky"}, {"type": "ledger_feed"}, {"type": "beat"}])
    add_product(tmp_path / "artifacts", frames)
    ctx.init()
    ctx.engine.start("demo")
    beat, flaky, hanging = test_sinks["beat"], test_sinks["flaky"], test_sinks["hanging"]
    assert wait_until(lambda: beat.beats, timeout=5)  # the heartbeat beats at once
    ctx.engine.fire_trigger(None)
    ctx.engine.fire_trigger({})
    assert wait_until(lambda: beat.sent == [1, 2], timeout=10)  # frame ids count the run's frames
    assert wait_until(lambda: len(ctx.record_vault.tail("demo")) == 2, timeout=5)
    assert wait_until(lambda: ctx.engine.status()["state"] == "recovering", timeout=5)
    assert "the line is down" in lorsa_caplog.text
    flaky.down = False
    ctx.engine.fire_trigger({})
    assert wait_until(lambda: flaky.sent == [3], timeout=10)
    assert wait_until(lambda: ctx.engine.status()["state"] == "running", timeout=5)
    assert states(lorsa_caplog) == ["running", "recovering", "running"]
    # the hanging sink still holds its first result: stop waits for it only so long
    started = time.monotonic()
    ctx.engine.stop()
    assert time.monotonic() - started < 3.0
    assert len(ctx.record_vault.tail("demo")) == 3 and ctx.engine.status()["state"] == "idle"
    assert not hanging.closed.is_set()
    hanging.release.set()  # once its send returns, it is closed
    assert wait_until(hanging.closed.is_set, timeout=5)


def test_stop_inspects_what_was_grabbed_and_records_whole_lines(tmp_path, frames, ctx, wait_until):
    write_site(tmp_path, frames, [{"type": "ledger_feed"}])
    add_product(tmp_path / "artifacts", frames)
    ctx.init()
    slow = ctx.inspection.inspect
    ctx.inspection.inspect = lambda *a, **k: (time.sleep(0.2), slow(*a, **k))[1]
    ctx.engine.start("demo")
    for _ in range(3):
        ctx.engine.fire_trigger({})
    assert wait_until(lambda: ctx.engine.status()["counts"]["total"] >= 1, timeout=5)
    ctx.engine.stop()  # two frames still wait in the queue or are being inspected
    assert [r["frame_id"] for r in ctx.record_vault.tail("demo")] == [3, 2, 1]
    text = (tmp_path / "artifacts/products/demo/logs/results.jsonl").read_text(encoding="utf-8")
    assert [json.loads(line)["frame_id"] for line in text.splitlines()] == [1, 2, 3]
    with pytest.raises(EngineError, match="^no run is active$"):
        ctx.engine.fire_trigger({})


def test_an_inspection_outlasting_stop_is_not_recorded(tmp_path, frames, ctx, monkeypatch, wait_until):
    monkeypatch.setattr(engine_mod, "_STOP_S", 0.3)
    write_site(tmp_path, frames, [{"type": "ledger_feed"}])
    add_product(tmp_path / "artifacts", frames)
    ctx.init()
    slow = ctx.inspection.inspect
    entered, done = threading.Event(), threading.Event()

    def inspect(*a, **k):
        entered.set()
        time.sleep(1.0)
        try:
            return slow(*a, **k)
        finally:
            done.set()

    ctx.inspection.inspect = inspect
    ctx.engine.start("demo")
    ctx.engine.fire_trigger({})
    assert entered.wait(5)
    started = time.monotonic()
    ctx.engine.stop()
    assert time.monotonic() - started < 2.0
    assert done.wait(5)
    time.sleep(0.2)
    assert ctx.record_vault.tail("demo") == []
    assert ctx.engine.status()["counts"]["total"] == 0


class FlakyCamera:
    """A frame source whose grab fails while `down` is set."""

    def __init__(self):
        self.down = False

    def open(self):
        pass

    def close(self):
        pass

    def grab(self):
        if self.down:
            raise RuntimeError("FlakyCamera: no frame")
        return np.full((48, 64, 3), GOOD, np.uint8)


def test_camera_failures_go_through_recovering_and_back(tmp_path, frames, ctx, monkeypatch, wait_until,
                                                        lorsa_caplog):
    camera = FlakyCamera()
    monkeypatch.setattr(engine_mod.factory, "build_camera", lambda io: camera)
    monkeypatch.setattr(engine_mod, "_GRAB_RETRIES", 1)
    monkeypatch.setattr(engine_mod, "_GRAB_BACKOFF_S", 0.01)
    write_site(tmp_path, frames, [{"type": "ledger_feed"}])
    add_product(tmp_path / "artifacts", frames)
    ctx.init()
    ctx.engine.start("demo")
    camera.down = True
    ctx.engine.fire_trigger({})
    assert wait_until(lambda: ctx.engine.status()["state"] == "error", timeout=5)
    camera.down = False
    ctx.engine.fire_trigger({})
    assert wait_until(lambda: len(ctx.record_vault.tail("demo")) == 1, timeout=5)
    assert ctx.engine.status()["state"] == "running"
    ctx.engine.stop()
    assert states(lorsa_caplog) == ["running", "recovering", "error", "recovering", "running", "idle"]


def test_run_refusals(tmp_path, frames, ctx):
    write_site(tmp_path, frames, [])
    add_product(tmp_path / "artifacts", frames)
    ctx.init()
    eng = ctx.engine
    with pytest.raises(EngineError, match="^no run is active$"):
        eng.fire_trigger({})
    with pytest.raises(ValueError, match="^unknown product: nope$"):
        eng.start("nope")
    with pytest.raises(ValueError, match="^unknown product: ../x$"):
        eng.start("../x")
    eng.start("demo")
    with pytest.raises(EngineError, match="^a run is already active$"):
        eng.start("demo")
    eng.stop()
    eng.stop()  # idempotent
    assert eng.status() == {"state": "idle", "product_id": "demo", "running": False,
                            "counts": {"total": 0, "OK": 0, "NG": 0, "ERROR": 0}, "dropped": 0, "last": None,
                            "triggers": {"fired": 0, "inspected": 0, "dropped": 0, "grab_failed": 0,
                                         "discarded": 0, "pending": 0},
                            "sinks": []}


def test_product_io_overrides_the_site_trigger(tmp_path, frames, ctx):
    write_site(tmp_path, frames, [])
    add_product(tmp_path / "artifacts", frames,
                io={"trigger": {"source": "coil_watch", "params": {"host": "127.0.0.1", "port": free_port(),
                                                                     "poll_ms": 20}}})
    ctx.init()
    ctx.engine.start("demo")
    try:
        with pytest.raises(EngineError) as ei:
            ctx.engine.fire_trigger({})
        assert str(ei.value) == "the configured trigger is not the software trigger (trigger.source=coil_watch)"
    finally:
        ctx.engine.stop()


def test_new_io_applies_from_the_next_run(tmp_path, frames, ctx, wait_until):
    write_site(tmp_path, frames, [])
    add_product(tmp_path / "artifacts", frames)
    ctx.init()
    ctx.engine.start("demo")
    ctx.update_io({"camera": {"driver": "file", "params": {"path": str(frames)}},
                   "trigger": {"source": "software"}, "sinks": [{"type": "ledger_feed"}]})
    ctx.engine.fire_trigger({})  # the running cycle keeps its sinks: nothing recorded
    assert wait_until(lambda: ctx.engine.status()["counts"]["total"] == 1, timeout=10)
    assert ctx.record_vault.tail("demo") == []
    ctx.engine.stop()
    ctx.engine.start("demo")
    ctx.engine.fire_trigger({})
    assert wait_until(lambda: len(ctx.record_vault.tail("demo")) == 1, timeout=10)


def test_untaught_module_refuses_the_start_and_one_untaught_meanwhile_gives_error_results(
        tmp_path, frames, ctx, wait_until):
    write_site(tmp_path, frames, [{"type": "ledger_feed"}])
    store = ProductStore(tmp_path / "artifacts")
    store.save("raw", {"modules": [{"name": "color", "config": {}}]})
    ctx.init()
    with pytest.raises(RunStartError, match="color: needs a golden sample image or a reference colour"):
        ctx.engine.start("raw")  # cannot be taught without images: every part would be ERROR
    state = tmp_path / "artifacts/products/raw/models/color.json"
    assert not state.exists() and ctx.engine.status()["state"] == "idle"
    store.save("raw", {"modules": [{"name": "color", "config": {"expected": "50,0,0"}}]})
    ctx.engine.start("raw")
    state.unlink()  # the taught state goes during the run: the frames are inspected as untaught
    ctx.engine.fire_trigger({})
    assert wait_until(lambda: len(ctx.record_vault.tail("raw")) == 1, timeout=10)
    rec = ctx.record_vault.tail("raw")[0]
    assert rec["verdict"] == "ERROR" and "image" in rec


def test_fires_queued_without_waking_are_all_inspected(tmp_path, frames, ctx, wait_until):
    # As the line server fires: counted at once, the run woken after the reply (or by the
    # end of the trigger's wait slice when no wake comes); a stop right after loses none.
    write_site(tmp_path, frames, [{"type": "ledger_feed", "params": {}}])
    add_product(tmp_path / "artifacts", frames)
    ctx.init()
    ctx.engine.start("demo")
    ctx.engine.fire_trigger({"frame_id": "woken"}, wake=False)
    assert ctx.engine.status()["triggers"]["fired"] == 1
    ctx.engine.wake_trigger()
    assert wait_until(lambda: len(ctx.record_vault.tail("demo")) == 1, timeout=10)
    ctx.engine.fire_trigger({"frame_id": "unwoken"}, wake=False)
    assert wait_until(lambda: len(ctx.record_vault.tail("demo")) == 2, timeout=10)
    ctx.engine.fire_trigger({"frame_id": "stopped"}, wake=False)
    ctx.engine.stop()
    ctx.engine.wake_trigger()  # no run: nothing to wake
    t = ctx.engine.status()["triggers"]
    assert (t["fired"], t["inspected"], t["discarded"], t["pending"]) == (3, 3, 0, 0)
    assert [r["frame_id"] for r in ctx.record_vault.tail("demo")] == ["stopped", "unwoken", "woken"]


def test_a_run_holds_its_product_from_start_to_stop(tmp_path, frames, ctx, monkeypatch):
    from lorsa import _files
    write_site(tmp_path, frames, [])
    add_product(tmp_path / "artifacts", frames)
    ctx.init()
    pdir = ctx.products.path("demo")
    ctx.engine.start("demo")
    try:
        assert _files.run_active(pdir)
    finally:
        ctx.engine.stop()
    assert not _files.run_active(pdir)
    # a start that waits too long for the product's lock (an import putting it in place) is
    # refused, and holds nothing
    monkeypatch.setattr(engine_mod, "_HOLD_WAIT_S", 0.2)
    with _files.product_lock(pdir):
        with pytest.raises(RunStartError, match=r"^product 'demo' is busy: "):
            ctx.engine.start("demo")
    assert not _files.run_active(pdir) and not ctx.engine.is_running()
    # a start refused while it is built lets go of its hold too
    (pdir / "product.json").write_text('{"modules": [{"name": "nope"}]}', encoding="utf-8")
    with pytest.raises(RunStartError):
        ctx.engine.start("demo")
    assert not _files.run_active(pdir)
