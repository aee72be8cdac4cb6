"""The run engine under load and from many threads: accounting, bounds, start and stop."""
import functools
import random
import socket
import threading
import time
from types import SimpleNamespace

import cv2
import numpy as np
import pytest

from lorsa import paths
from lorsa.inspection.registry import load_builtin_modules
from lorsa.inspection.service import InspectionService
from lorsa.io.sink.base import ResultSink, SinkError
from lorsa.io.sink.modbus_sim import ModbusServerSim
from lorsa.management.product import ProductStore
from lorsa.management.record_vault import RecordVault
from lorsa.runtime import engine as engine_mod
from lorsa.runtime.engine import EngineBusy, EngineError, RuntimeEngine

GOOD = (60, 140, 200)
BAD = (200, 60, 60)


def run_threads():
    return sorted(t.name for t in threading.enumerate() if t.name.startswith(("engine-", "heartbeat")))


class SlowSink(ResultSink):
    """Takes `delay_s` per result; fails while `down`; its heartbeat write never fails."""

    def __init__(self, params=None):
        super().__init__(params)
        self.delay_s = 0.0
        self.down = False
        self.sent = []
        self.beats = 0

    def send(self, result, context):
        time.sleep(self.delay_s)
        if self.down:
            raise SinkError("SlowSink: the line is down")
        self.sent.append(result.frame_id)

    def write_heartbeat(self, value):
        self.beats += 1  # does nothing, as a disconnected PLC sink does


@pytest.fixture
def make_engine(tmp_path, monkeypatch):
    """make_engine(sinks=[...], camera=None) -> (engine, the SlowSink doubles in order)."""
    load_builtin_modules()
    frames = tmp_path / "frames"
    frames.mkdir()
    for i, colour in enumerate((GOOD, BAD)):
        cv2.imwrite(str(frames / f"{i}.png"), np.full((48, 64, 3), colour, np.uint8))
    root = tmp_path / "artifacts"
    products = ProductStore(root)
    lab = cv2.cvtColor(np.full((1, 1, 3), GOOD, np.uint8).astype(np.float32) / 255, cv2.COLOR_BGR2Lab)[0, 0]
    products.save("demo", {"modules": [{"name": "color", "config": {"expected": ",".join(f"{v:.3f}" for v in lab),
                                                                      "tolerance": 5.0}}]})
    built = []
    original = engine_mod.factory.build_sink

    def build_sink(cfg):
        if cfg["type"] == "slow":
            built.append(SlowSink(cfg.get("params")))
            return built[-1]
        return original(cfg)

    monkeypatch.setattr(engine_mod.factory, "build_sink", build_sink)
    engines = []

    def make(sinks=(), camera=None):
        if camera is not None:
            monkeypatch.setattr(engine_mod.factory, "build_camera", lambda io: camera)
        io = {"camera": {"driver": "file", "params": {"path": str(frames), "loop": True}},
              "trigger": {"source": "software"}, "sinks": list(sinks)}
        vault = RecordVault(root)
        eng = RuntimeEngine(SimpleNamespace(raw={"io": io}, artifacts_dir=root), products,
                            InspectionService(products, root), vault)
        engines.append(eng)
        return eng, built

    yield make
    for eng in engines:
        eng.stop()


def fire_until_taken(eng, n):
    """Fires n triggers, waiting a moment whenever the run holds as many as it takes."""
    fired = 0
    while fired < n:
        try:
            eng.fire_trigger({})
            fired += 1
        except EngineBusy:
            time.sleep(0.005)


def balanced(t):
    return t["pending"] >= 0 and \
        t["fired"] == t["inspected"] + t["dropped"] + t["grab_failed"] + t["discarded"] + t["pending"]


def test_start_stop_and_fire_from_four_threads_leave_no_thread_and_raise_nothing(make_engine, wait_until):
    eng, _ = make_engine([{"type": "ledger_feed"}, {"type": "slow"}])
    unexpected = []
    end = time.monotonic() + 3.0

    def worker(seed):
        rnd = random.Random(seed)
        while time.monotonic() < end:
            try:
                action = rnd.choice(("start", "fire", "fire", "stop", "status"))
                if action == "start":
                    eng.start("demo")
                elif action == "fire":
                    eng.fire_trigger({})
                elif action == "stop":
                    eng.stop()
                else:
                    assert balanced(eng.status()["triggers"])
            except EngineError:
                pass  # a refusal with a reason: already active, starting, no run, busy
            except BaseException as exc:  # noqa: BLE001 - anything else is the fault looked for
                unexpected.append(repr(exc))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    eng.stop()
    assert unexpected == []
    assert not eng.is_running() and eng.status()["running"] is False
    assert wait_until(lambda: run_threads() == [], timeout=5), run_threads()
    st = eng.status()
    assert st["state"] == "idle" and st["triggers"]["pending"] == 0 and balanced(st["triggers"])


class SlowCamera:
    """A file-less camera whose open takes until `gate` is set."""

    def __init__(self):
        self.entered, self.gate = threading.Event(), threading.Event()
        self.closed = False

    def open(self):
        self.entered.set()
        self.gate.wait(10)

    def grab(self):
        return np.full((48, 64, 3), GOOD, np.uint8)

    def close(self):
        self.closed = True


def test_status_answers_while_a_start_opens_its_io_and_stop_waits_for_that_start(make_engine, wait_until):
    camera = SlowCamera()
    eng, _ = make_engine([], camera=camera)
    starter = threading.Thread(target=eng.start, args=("demo",))
    starter.start()
    assert camera.entered.wait(5)
    t0 = time.monotonic()
    st = eng.status()
    assert time.monotonic() - t0 < 0.5 and st["running"] is False
    assert eng.is_running()  # a start in progress counts, so a shutdown stops what it starts
    with pytest.raises(EngineError, match="being started or stopped"):
        eng.start("demo")
    stopper = threading.Thread(target=eng.stop)
    stopper.start()
    time.sleep(0.3)
    assert stopper.is_alive()  # waits for the start in hand
    camera.gate.set()
    starter.join(5)
    stopper.join(15)
    assert not stopper.is_alive() and not eng.is_running() and camera.closed
    assert wait_until(lambda: run_threads() == [], timeout=5), run_threads()


def sink_balanced(st):
    """Every sink accounts for every inspected result."""
    n = st["triggers"]["inspected"]
    return all(s["delivered"] + s["failed"] + s["dropped"] + s["given_up"] + s["waiting"] == n for s in st["sinks"])


def test_a_working_sink_sets_the_pace_and_the_surplus_is_dropped_at_the_frame_queue(make_engine, lorsa_caplog):
    eng, built = make_engine([{"type": "slow"}, {"type": "ledger_feed"}])
    eng.start("demo")
    (slow,) = built
    slow.delay_s = 0.02  # slower than the line, each delivery well within the time-out
    fire_until_taken(eng, 60)
    eng.stop()
    st = eng.status()
    t = st["triggers"]
    assert t["fired"] == 60 and t["pending"] == 0 and t["discarded"] == 0 and balanced(t)
    assert t["dropped"] > 0  # the surplus went at the door, unread
    for s in st["sinks"]:
        assert (s["delivered"], s["failed"], s["dropped"], s["given_up"], s["waiting"]) == \
            (t["inspected"], 0, 0, 0, 0), s
    assert len(slow.sent) == t["inspected"] == len(eng.record_vault.tail("demo", limit=1000))
    assert "dropping results for this sink" not in lorsa_caplog.text


@pytest.mark.parametrize("fault", ["outlasts its time-out", "fails"])
def test_a_stalled_or_failing_sink_drops_for_itself_and_never_sets_the_pace(make_engine, lorsa_caplog, fault):
    stalled = fault == "outlasts its time-out"
    eng, built = make_engine([{"type": "slow", "params": {"timeout_s": 0.01} if stalled else {}},
                              {"type": "ledger_feed"}])
    eng.start("demo")
    (slow,) = built
    slow.delay_s = 0.05
    slow.down = not stalled
    started = time.monotonic()
    fire_until_taken(eng, 60)
    firing_s = time.monotonic() - started
    eng.stop()
    st = eng.status()
    t = st["triggers"]
    assert t["fired"] == 60 and t["pending"] == 0 and t["discarded"] == 0 and balanced(t)
    assert firing_s < 60 * slow.delay_s / 2  # the line went at its own pace, not the sink's
    (s_slow, s_ledger) = st["sinks"]
    assert (s_ledger["sink"], s_ledger["delivered"], s_ledger["failed"], s_ledger["dropped"]) == \
        ("LedgerFeed", t["inspected"], 0, 0)
    assert s_slow["sink"] == "SlowSink" and s_slow["dropped"] > 0
    assert (s_slow["failed"] == 0) is stalled
    assert sink_balanced(st) and s_slow["waiting"] == s_ledger["waiting"] == 0
    assert len(slow.sent) == s_slow["delivered"]
    assert len(eng.record_vault.tail("demo", limit=1000)) == t["inspected"]
    assert st["dropped"] == t["dropped"] and st["counts"]["total"] == t["inspected"]
    # warned per burst (a burst ends only after a quiet second), not per result
    drops = [r for r in lorsa_caplog.records if "dropping results for this sink" in r.getMessage()]
    assert len(drops) == 1 < s_slow["dropped"]
    caught_up = [r.getMessage() for r in lorsa_caplog.records if "caught up" in r.getMessage()]
    assert len(caught_up) == 1  # the burst's count, at the latest when the sink closes
    assert caught_up[0].startswith(f"SlowSink caught up: {s_slow['dropped']} results were dropped for it within ")


def test_fires_answered_before_a_stop_are_all_inspected(make_engine):
    eng, built = make_engine([{"type": "slow"}, {"type": "ledger_feed"}])
    for _ in range(40):
        eng.start("demo")
        for _ in range(engine_mod._PENDING_MAX):
            eng.fire_trigger({})
        eng.stop()
        st = eng.status()
        t = st["triggers"]
        assert (t["fired"], t["inspected"], t["discarded"], t["pending"]) == (4, 4, 0, 0), t
        assert [(s["delivered"], s["given_up"]) for s in st["sinks"]] == [(4, 0), (4, 0)]
    assert all(len(s.sent) == 4 for s in built)


def test_a_sink_hung_at_stop_gives_up_its_results_with_a_count_and_a_line(make_engine, monkeypatch, lorsa_caplog):
    monkeypatch.setattr(engine_mod, "_STOP_S", 1.0)
    eng, built = make_engine([{"type": "ledger_feed"}, {"type": "slow"}])
    eng.start("demo")
    (slow,) = built
    slow.delay_s = 0.4
    fire_until_taken(eng, 6)
    started = time.monotonic()
    eng.stop()
    assert time.monotonic() - started < 3.0
    st = eng.status()
    t = st["triggers"]
    assert balanced(t) and t["inspected"] == 6 and sink_balanced(st)
    ledger, hung = st["sinks"]
    assert (ledger["delivered"], ledger["given_up"], ledger["waiting"]) == (6, 0, 0)
    assert hung["given_up"] > 0 and hung["waiting"] == 0 and hung["delivered"] + hung["given_up"] == 6
    text = lorsa_caplog.text
    assert f"SlowSink: {hung['given_up']} results given up at stop" in text
    assert "sink LedgerFeed: 6 delivered, 0 failed, 0 dropped, 0 given up" in text
    assert (f"sink SlowSink: {hung['delivered']} delivered, 0 failed, 0 dropped, "
            f"{hung['given_up']} given up") in text
    assert "LedgerFeed is still" not in text  # an idle sink is not reported as busy
    time.sleep(0.5)  # the send in hand returns late: the figures stay as the stop left them
    assert eng.status()["sinks"] == st["sinks"]


class GatedCamera(SlowCamera):
    """Opens at once; each grab waits until `gate` is set."""

    def open(self):
        pass

    def grab(self):
        self.entered.set()
        self.gate.wait(10)
        return super().grab()


def test_fires_past_the_pending_bound_are_refused_and_those_left_at_stop_discarded(make_engine):
    camera = GatedCamera()
    eng, _ = make_engine([{"type": "ledger_feed"}], camera=camera)
    eng.start("demo")
    eng.fire_trigger({})
    assert camera.entered.wait(5)  # the first fire was taken; its grab hangs
    replies = []
    for _ in range(10):
        try:
            eng.fire_trigger({})
            replies.append("fired")
        except EngineBusy as exc:
            replies.append(str(exc))
    assert replies == ["fired"] * 4 + ["4 triggers are still waiting to be taken; fire again later"] * 6
    t = eng.status()["triggers"]
    assert (t["fired"], t["pending"]) == (5, 5)
    camera.gate.set()
    eng.stop()
    t = eng.status()["triggers"]
    assert t["fired"] == 5 and t["pending"] == 0 and balanced(t)
    assert t["inspected"] >= 1 and t["discarded"] == 5 - t["inspected"] - t["dropped"]


def test_a_folder_replay_reads_no_frame_the_queue_drops(make_engine, tmp_path, wait_until):
    from lorsa.io.camera.still_reader import StillReader

    reads = []

    class CountedReader(StillReader):
        def grab(self):
            reads.append(threading.current_thread().name)
            return super().grab()

    eng, _ = make_engine([{"type": "ledger_feed"}],
                         camera=CountedReader({"path": str(tmp_path / "frames"), "loop": True}))
    real_inspect = eng.inspection.inspect

    def slow(*a, **kw):
        time.sleep(0.03)
        return real_inspect(*a, **kw)

    eng.inspection.inspect = slow
    eng.start("demo")
    fire_until_taken(eng, 60)
    assert wait_until(lambda: eng.status()["triggers"]["pending"] == 0, timeout=15)
    eng.stop()
    t = eng.status()["triggers"]
    assert balanced(t) and t["pending"] == 0 and t["dropped"] > 0 and t["fired"] == 60
    # Every frame read was inspected: the triggers the queue dropped were never read.
    assert len(reads) == t["inspected"] + t["grab_failed"] and set(reads) <= {"engine-inspect-0", "engine-inspect-1"}
    assert len(eng.record_vault.tail("demo", 1000)) == t["inspected"]


def test_frames_inspected_side_by_side_are_reported_in_the_order_taken(make_engine):
    eng, built = make_engine([{"type": "slow"}, {"type": "ledger_feed"}])
    real_inspect = eng.inspection.inspect
    lanes = set()

    def uneven(product_id, image, frame_id, **kw):
        lanes.add(kw.get("lane"))
        time.sleep(0.06 if frame_id % 2 else 0.0)  # odd frames finish after the even ones behind them
        return real_inspect(product_id, image, frame_id, **kw)

    eng.inspection.inspect = uneven
    eng.start("demo")
    for i in range(16):
        while True:
            try:
                eng.fire_trigger({"frame_id": i})
                break
            except EngineBusy:
                time.sleep(0.005)
    eng.stop()
    (sink,) = built
    t = eng.status()["triggers"]
    assert balanced(t) and len(sink.sent) == t["inspected"] >= 4 and lanes == {0, 1}
    assert sink.sent == sorted(sink.sent)
    records = list(reversed(eng.record_vault.tail("demo", limit=100)))
    assert [r["frame_id"] for r in records] == sink.sent
    # the history's times follow its lines, so a reading from any record's time misses none after it
    stamps = [r["ts"] for r in records]
    assert stamps == sorted(stamps)
    for k, r in enumerate(records):
        assert [x["frame_id"] for x in reversed(eng.record_vault.tail("demo", since=r["ts"]))] == sink.sent[k:]


def test_only_a_real_delivery_ends_recovering(make_engine, monkeypatch, wait_until):
    monkeypatch.setattr(engine_mod, "Heartbeat", functools.partial(engine_mod.Heartbeat, 0.2))
    eng, built = make_engine([{"type": "slow"}])
    eng.start("demo")
    (sink,) = built
    sink.down = True
    eng.fire_trigger({})
    assert wait_until(lambda: eng.status()["state"] == "recovering", timeout=5)
    beats = sink.beats
    assert wait_until(lambda: sink.beats >= beats + 3, timeout=5)  # heartbeats went through meanwhile
    assert eng.status()["state"] == "recovering"
    sink.down = False
    eng.fire_trigger({})
    assert wait_until(lambda: eng.status()["state"] == "running", timeout=5)
    assert [(s["delivered"], s["failed"]) for s in eng.status()["sinks"]] == [(1, 1)]


def test_overlays_only_for_stored_frames_and_definitions_read_once(make_engine, monkeypatch):
    eng, _ = make_engine([{"type": "ledger_feed"}])
    service, products = eng.inspection, eng.products
    service.prepare("demo")
    reads = []
    real_get = products.get
    monkeypatch.setattr(products, "get", lambda pid: reads.append(pid) or real_get(pid))
    good, bad = np.full((48, 64, 3), GOOD, np.uint8), np.full((48, 64, 3), BAD, np.uint8)
    from lorsa.inspection.modules.color import inspector

    measured = []
    real_mean = inspector.mean_lab
    monkeypatch.setattr(inspector, "mean_lab", lambda img: measured.append(1) or real_mean(img))
    ok = service.inspect("demo", good, 1, with_overlay=None)
    ng = service.inspect("demo", bad, 2, with_overlay=None)
    assert (ok.verdict.value, ng.verdict.value) == ("OK", "NG")
    assert len(measured) == 2  # the kept NG frame is not measured a second time for its picture
    assert not ok.overlay and ng.overlay  # only the frame that is kept gets its picture
    assert service.inspect("demo", good, 3).overlay  # asked for: always
    assert not service.inspect("demo", bad, 4, with_overlay=False).overlay
    assert reads == ["demo"]  # read once for all five frames
    products.save("demo", {"modules": [{"name": "color", "config": {"expected": "0,0,0", "tolerance": 5.0}}]})
    for state in (service.models_dir("demo")).glob("*.json"):
        state.unlink()  # a changed definition and a removed state are seen at the next frame
    res = service.inspect("demo", good, 5)
    assert reads == ["demo", "demo"] and res.verdict.value == "ERROR"


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fire_each_inspected(eng, n, wait_until):
    """Fires n triggers one by one, each once the one before was inspected (so none is dropped)."""
    for _ in range(n):
        before = eng.status()["triggers"]["inspected"]
        eng.fire_trigger({})
        assert wait_until(lambda: eng.status()["triggers"]["inspected"] > before, 5)


def _lines(caplog, logger, level):
    return [r for r in caplog.records if r.name == logger and r.levelname == level]


def test_a_plc_refusing_every_write_is_logged_once_per_burst(make_engine, lorsa_caplog, wait_until):
    port = _free_port()
    plc = ModbusServerSim(host="127.0.0.1", port=port)
    plc.start()
    try:
        # Register 20000 lies past the PLC's table: every write gets an exception reply.
        eng, _ = make_engine([{"type": "plc_word_sink",
                               "params": {"host": "127.0.0.1", "port": port, "verdict_register": 20000}}])
        eng.start("demo")
        sink = eng._run.sinks[0]

        def plc_figures():
            return eng.status()["sinks"][0]

        fire_each_inspected(eng, 12, wait_until)
        assert wait_until(lambda: plc_figures()["failed"] == 12, 10)
        sink.params["verdict_register"] = 100  # the PLC takes the writes again: the burst ends
        fire_each_inspected(eng, 3, wait_until)
        assert wait_until(lambda: plc_figures()["delivered"] == 3, 10)
        assert plc.get_register(102) == 15
        sink.params["verdict_register"] = 20000  # a second burst, ended by the stop
        fire_each_inspected(eng, 5, wait_until)
        assert wait_until(lambda: plc_figures()["failed"] == 17, 10)
        eng.stop()
    finally:
        plc.stop()
    engine_lines = [r.getMessage() for r in _lines(lorsa_caplog, "lorsa.engine", "WARNING")]
    firsts = [m for m in engine_lines if m.startswith("PlcWordSinkSink could not deliver frame")]
    assert len(firsts) == 2 and all("returned an error" in m for m in firsts), engine_lines
    assert [m.split(" within")[0] for m in engine_lines if "deliveries failed" in m] == \
        ["PlcWordSinkSink: 12 deliveries failed", "PlcWordSinkSink: 5 deliveries failed"]
    assert not [r for r in lorsa_caplog.records if r.exc_info]  # a SinkError says enough
    sink_warnings = [r.getMessage() for r in _lines(lorsa_caplog, "lorsa.sink.modbus", "WARNING")]
    assert [m for m in sink_warnings if "-> reconnecting" in m] == \
        [m for m in sink_warnings if m.startswith("Modbus write failed (")]
    assert len([m for m in sink_warnings if m.endswith("-> reconnecting")]) == 2
    assert [m.split(" within")[0] for m in sink_warnings if "times within" in m] == \
        ["Modbus write failed 12 times", "Modbus write failed 5 times"]
    sink_debug = [r.msg for r in _lines(lorsa_caplog, "lorsa.sink.modbus", "DEBUG")]
    assert sink_debug.count("Modbus write failed (%s) -> reconnecting") == 15  # the rest, counted


def test_failed_history_writes_give_one_traceback_per_burst(make_engine, lorsa_caplog, wait_until):
    eng, _ = make_engine([{"type": "ledger_feed"}])
    logs = paths.product_logs_dir("demo", eng.config.artifacts_dir)
    logs.parent.mkdir(parents=True, exist_ok=True)
    logs.write_text("a file where the history folder belongs")
    eng.start("demo")

    def ledger():
        return eng.status()["sinks"][0]

    fire_each_inspected(eng, 8, wait_until)
    assert wait_until(lambda: ledger()["failed"] == 8, 10)
    logs.unlink()  # the history can be written again
    fire_each_inspected(eng, 2, wait_until)
    assert wait_until(lambda: ledger()["delivered"] == 2, 10)
    eng.stop()
    traced = [r for r in lorsa_caplog.records if r.exc_info]
    assert len(traced) == 1 and traced[0].levelname == "WARNING"
    assert traced[0].getMessage().startswith("LedgerFeed could not deliver frame")
    assert isinstance(traced[0].exc_info[1], NotADirectoryError)
    assert [r.getMessage().split(" within")[0] for r in _lines(lorsa_caplog, "lorsa.engine", "WARNING")
            if "deliveries failed" in r.getMessage()] == ["LedgerFeed: 8 deliveries failed"]
    assert len(eng.record_vault.tail("demo", limit=100)) == 2


@pytest.mark.parametrize("files, inspected", [
    # A file that cannot be read is retried by reading on: every trigger ends inspected.
    ((GOOD, BAD, None), True),
    # Nothing can be read: every trigger ends grab_failed, and the turns still pass on.
    ((None, None), False),
])
def test_a_folder_replay_read_by_both_lanes_keeps_the_order_and_the_account(make_engine, tmp_path, wait_until,
                                                                               files, inspected):
    folder = tmp_path / "replay"
    folder.mkdir()
    for i, colour in enumerate(files):
        path = folder / f"{i:02d}.png"
        if colour is None:
            path.write_bytes(b"not an image")
        else:
            cv2.imwrite(str(path), np.full((48, 64, 3), colour, np.uint8))
    from lorsa.io.camera.still_reader import StillReader

    eng, _ = make_engine([{"type": "ledger_feed"}], camera=StillReader({"path": str(folder), "loop": True}))
    eng.start("demo")
    n = 6 if inspected else 2
    fire_until_taken(eng, n)
    assert wait_until(lambda: eng.status()["triggers"]["pending"] == 0, timeout=30)
    eng.stop()
    t = eng.status()["triggers"]
    assert balanced(t) and t["pending"] == 0 and t["fired"] == n
    records = list(reversed(eng.record_vault.tail("demo", limit=100)))
    assert len(records) == t["inspected"]
    if inspected:
        assert t["grab_failed"] == 0 and t["inspected"] == n - t["dropped"]
        assert [r["frame_id"] for r in records] == sorted(r["frame_id"] for r in records)
    else:
        assert t["inspected"] == 0 and t["grab_failed"] == n - t["dropped"]
