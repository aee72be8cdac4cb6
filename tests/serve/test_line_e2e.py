"""The whole line through real processes on 127.0.0.1: `lorsa serve`, fake PLCs, triggers."""
from __future__ import annotations

import http.client
import io
import json
import signal
import socket
import threading
import time

import numpy as np
import pytest
from PIL import Image

from .lineprocs import NEVER_WORK, Line, free_ports, read_registers, reg_lines, wait_for, write_frames

GOOD = (128, 128, 128)   # BGR of a good part
BAD = (90, 90, 200)      # BGR of a part with a red cast
# A stop must come within the engine's bounded waits (trigger slice, queue slice, joins).
STOP_LIMIT_S = 15.0


@pytest.fixture
def line(tmp_path):
    ln = Line(tmp_path)
    yield ln
    ln.close()


def expected_of(bgr) -> str:
    from lorsa.inspection.modules.color.analyzer import mean_lab

    img = np.empty((8, 8, 3), np.uint8)
    img[:] = bgr
    return ",".join(f"{float(v):.3f}" for v in mean_lab(img))


def _io(frames, trigger, *sinks):
    return {"camera": {"driver": "file", "params": {"path": str(frames), "loop": True}},
            "trigger": trigger, "sinks": [{"type": "ledger_feed", "params": {}}, *sinks]}


def _plc_sink(port):
    return {"type": "plc_word_sink", "params": {"host": "127.0.0.1", "port": port}}


def _intact(line, pid):
    """Every history line is a whole JSON object and every image it names decodes."""
    path = line.logs(pid) / "results.jsonl"
    raw = path.read_bytes()
    assert raw.endswith(b"\n")
    records = [json.loads(x) for x in raw.decode("utf-8").splitlines()]
    for rec in records:
        assert isinstance(rec, dict) and rec["verdict"] in ("OK", "NG", "ERROR")
        for key in ("image", "heatmap"):
            if key in rec:
                with Image.open(line.logs(pid) / rec[key]) as im:
                    im.load()
    leftovers = [p.name for p in line.logs(pid).iterdir()
                 if not (p.name == "results.jsonl" or p.name.endswith(".jpg"))]
    assert leftovers == []
    return records


def test_software_trigger_runs_the_road_to_history_and_plc(line):
    (plc_port,) = free_ports(1)
    frames = line.tmp / "frames"
    write_frames(frames, [GOOD, GOOD, BAD])
    line.write_site(_io(frames, {"source": "software"}, _plc_sink(plc_port)))
    line.write_product("demo", expected_of(GOOD))
    plc, plc_out = line.fake_plc(plc_port)
    line.serve()

    # No run yet: the trigger is refused with a reason, never a silent success.
    r = line.run("io", "trigger", "--url", line.url)
    assert r.returncode == 1 and "409" in r.stderr and "no run is active" in r.stderr

    assert line.call("POST", "/api/runtime/start", {"product_id": "demo"}) == \
        (200, {"status": "started", "product_id": "demo", "taught": [{"module": "color", "why": "not taught yet"}]})
    for i in range(3):
        r = line.run("io", "trigger", "--url", line.url + "//", "--meta", f"n={i}")
        assert r.returncode == 0 and r.stdout.startswith("[ok] fired") and r.stdout.strip().endswith(
            "/runtime/trigger"), r
        wait_for(lambda: len(line.history("demo")) == i + 1, 20, what=f"history line {i + 1}")
        # fake-plc prints what changed since its last look (every 0.2 s): let it see each result
        wait_for(lambda: reg_lines(plc_out).get(102, [])[-1:] == [i + 1], 10, what=f"sequence {i + 1} printed")

    records = line.history("demo")
    assert [rec["verdict"] for rec in records] == ["OK", "OK", "NG"]
    assert all(rec["module"] == "color" for rec in records)
    assert "image" not in records[0] and "image" not in records[1]
    with Image.open(line.logs("demo") / records[2]["image"]) as im:
        assert im.size == (64, 48)
    assert records[2]["score"] > records[2]["threshold"] >= records[0]["score"]

    regs = wait_for(lambda: (lambda v: v if v[2] == 3 else None)(read_registers(plc_port)), 10,
                    what="sequence 3 in register 102")
    assert regs[0] == 2 and regs[1] > 0                      # NG, scaled score
    seen = reg_lines(plc_out)
    assert seen[100] == [0, 1, 2] and seen[102] == [0, 1, 2, 3]

    status, body = line.call("GET", "/api/runtime/status")
    assert status == 200 and body["running"] is True and body["product_id"] == "demo"
    assert body["counts"]["total"] == 3 and body["counts"]["NG"] == 1 and body["last"]["verdict"] == "NG"

    assert line.terminate(line.server, STOP_LIMIT_S) < STOP_LIMIT_S
    assert line.server.returncode == 0
    _intact(line, "demo")


def test_a_setting_edited_between_runs_takes_effect_at_the_next_start(line):
    frames = line.tmp / "frames"
    write_frames(frames, [GOOD])
    line.write_site(_io(frames, {"source": "software"}))
    line.write_product("demo", expected_of(GOOD), tolerance=5)
    line.serve()

    def one_run():
        status, body = line.call("POST", "/api/runtime/start", {"product_id": "demo"})
        assert status == 200, body
        before = len(line.history("demo"))
        assert line.call("POST", "/runtime/trigger", {}) == (200, {"status": "fired"})
        wait_for(lambda: len(line.history("demo")) == before + 1, 20, what="one history line")
        assert line.call("POST", "/api/runtime/stop") == (200, {"status": "stopped"})
        return body["taught"], line.history("demo")[-1]["verdict"]

    assert one_run() == ([{"module": "color", "why": "not taught yet"}], "OK")
    assert one_run() == ([], "OK")
    line.write_product("demo", "20,-40,40", tolerance=5)   # the line engineer's edit
    taught, verdict = one_run()
    assert verdict == "NG" and taught[0]["module"] == "color" and "expected" in taught[0]["why"]
    line.write_product("demo", "20,-40,40", tolerance=100)
    taught, verdict = one_run()
    assert verdict == "OK" and "tolerance 5 -> 100" in taught[0]["why"]


def test_coil_trigger_fires_inspections_and_software_trigger_is_refused(line):
    trig_port, sink_port = free_ports(2)
    frames = line.tmp / "frames"
    write_frames(frames, [BAD])
    line.write_site(_io(frames, {"source": "coil_watch",
                                 "params": {"host": "127.0.0.1", "port": trig_port, "coil": 0}},
                        _plc_sink(sink_port)))
    line.write_product("part-7", expected_of(GOOD))
    plc, plc_out = line.fake_plc(trig_port, sink_port, coils="0")
    line.serve()
    assert line.call("POST", "/api/runtime/start", {"product_id": "part-7"})[0] == 200

    status, body = line.call("POST", "/runtime/trigger", {"x": 1})
    assert status == 409 and "not the software trigger" in body["detail"] and "coil_watch" in body["detail"]
    r = line.run("io", "trigger", "--url", line.url)
    assert r.returncode == 1 and "not the software trigger" in r.stderr

    for i in range(2):
        r = line.run("io", "coil-pulse", "--host", "127.0.0.1", "--port", str(trig_port), "--coil", "0",
                     "--hold-ms", "600")  # long enough for the 0.2 s watch of fake-plc to print it
        assert r.returncode == 0, r
        wait_for(lambda: len(line.history("part-7")) == i + 1, 20, what=f"history line {i + 1}")
    assert [rec["verdict"] for rec in line.history("part-7")] == ["NG", "NG"]
    wait_for(lambda: reg_lines(plc_out, sink_port).get(102, [])[-1:] == [2], 10, what="sequence 2 on the sink PLC")
    assert "coil 0 = on" in plc_out.read_text()

    assert line.terminate(line.server, STOP_LIMIT_S) < STOP_LIMIT_S and line.server.returncode == 0
    records = _intact(line, "part-7")
    assert all("image" in rec for rec in records)


def test_fresh_machine_runs_on_the_embedded_default(line):
    line.serve()
    banner = wait_for(lambda: (lambda t: t if "Ctrl+C" in t else None)(line.server_out.read_text()), 10,
                      what="start-up lines")
    head = banner.splitlines()[:12]
    assert any("configuration" in x and str(line.site) in x for x in head)
    assert any("artifacts" in x and str(line.artifacts) in x for x in head)
    assert any("history" in x and "results.jsonl" in x for x in head)
    assert any(f"lorsa io trigger --url {line.url}" in x for x in head)
    assert not line.site.exists()

    assert line.call("GET", "/api/products") == (200, {"products": []})
    status, jpeg = line.call("POST", "/api/io/capture?driver=file")
    assert status == 200 and Image.open(io.BytesIO(jpeg)).format == "JPEG"

    status, body = line.call("POST", "/api/runtime/start", {"product_id": "demo"})
    assert status == 404 and body["detail"] == "unknown product: demo"

    samples = sorted((line.artifacts / "replay").glob("*.png"))
    good = np.asarray(Image.open(samples[0]).convert("RGB"))[0, 0][::-1]
    line.write_product("demo", expected_of(tuple(int(v) for v in good)))
    assert line.call("GET", "/api/products") == (200, {"products": ["demo"]})
    assert line.call("POST", "/api/runtime/start", {"product_id": "demo"})[0] == 200
    for i in range(2):
        assert line.run("io", "trigger", "--url", line.url).returncode == 0
        wait_for(lambda: len(line.history("demo")) == i + 1, 20, what=f"history line {i + 1}")
    assert [rec["verdict"] for rec in line.history("demo")] == ["OK", "NG"]
    assert line.call("POST", "/api/runtime/stop") == (200, {"status": "stopped"})
    assert line.call("GET", "/api/runtime/status")[1]["running"] is False
    t0 = time.monotonic()
    line.server.send_signal(signal.SIGINT)  # Ctrl+C
    assert line.server.wait(STOP_LIMIT_S) == 0 and time.monotonic() - t0 < STOP_LIMIT_S
    assert line.server_out.read_text().rstrip().endswith("stopped.")


def _flood(line, seconds: float, clients: int = 4, body: bytes = b"{}") -> dict:
    """Clients posting triggers as fast as they can for `seconds`: replies counted by status."""
    import http.client

    replies: dict = {}
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def client():
        conn = None
        while time.monotonic() < end:
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", line.port, timeout=10)
                conn.request("POST", "/runtime/trigger", body=body, headers={"Content-Type": "application/json"})
                resp = conn.getresponse()
                resp.read()
                key = resp.status
                if resp.will_close:
                    conn.close()
                    conn = None
            except OSError:  # the server has gone (SIGTERM)
                key = "error"
                conn = None
                time.sleep(0.05)
            with lock:
                replies[key] = replies.get(key, 0) + 1
        if conn is not None:
            conn.close()

    threads = [threading.Thread(target=client, daemon=True) for _ in range(clients)]
    for t in threads:
        t.start()
    return {"threads": threads, "replies": replies}


def _wait_flood(flood) -> dict:
    for t in flood["threads"]:
        t.join(30)
        assert not t.is_alive()
    return flood["replies"]


def _noisy_line(line, plc_port):
    frames = line.tmp / "frames"
    big = np.random.default_rng(3).integers(0, 255, (600, 800, 3), np.uint8)
    frames.mkdir()
    for i in range(4):
        Image.fromarray(big).save(frames / f"noisy_{i}.png")
    line.write_site(_io(frames, {"source": "software"}, _plc_sink(plc_port)))
    line.write_product("busy", expected_of(GOOD), tolerance=1.0)  # every frame NG: an image per result


def _start_busy_line(line) -> int:
    """A running line of NG frames to the history and a fake PLC; the PLC's port."""
    (plc_port,) = free_ports(1)
    _noisy_line(line, plc_port)
    line.fake_plc(plc_port)
    line.serve()
    assert line.call("POST", "/api/runtime/start", {"product_id": "busy"})[0] == 200
    return plc_port


@pytest.mark.parametrize("how", ["sigterm", "stop endpoint"])
def test_flooded_line_accounts_for_every_trigger_through_a_stop(line, how):
    plc_port = _start_busy_line(line)
    flood = _flood(line, 3.0)
    wait_for(lambda: len(line.history("busy")) >= 2, 20, what="the first inspections")
    if how == "sigterm":
        assert line.terminate(line.server, STOP_LIMIT_S) < STOP_LIMIT_S
        assert line.server.returncode == 0
        replies = _wait_flood(flood)
        out = line.server_out.read_text()
        summary = [x for x in out.splitlines() if "run stopped for product busy:" in x]
        assert len(summary) == 1, out[-2000:]
        figures = {}
        for part in summary[0].split(":")[-1].split(","):
            n, key = part.split()
            figures[key] = int(n)
        sinks = _sink_figures(out)
    else:
        assert line.call("POST", "/api/runtime/stop") == (200, {"status": "stopped"})
        replies = _wait_flood(flood)
        status, body = line.call("GET", "/api/runtime/status")
        assert status == 200 and body["running"] is False and body["state"] == "idle"
        figures = body["triggers"]
        assert figures["pending"] == 0
        assert body["counts"]["total"] == body["counts"]["NG"] == figures["inspected"]
        assert [s["sink"] for s in body["sinks"]] == ["LedgerFeed", "PlcWordSinkSink"]
        assert all(s["waiting"] == 0 for s in body["sinks"])
        sinks = {s["sink"]: s for s in body["sinks"]}
        # the figures stay until the next start, which begins at zero
        assert line.call("GET", "/api/runtime/status")[1]["triggers"] == figures
        assert line.call("POST", "/api/runtime/start", {"product_id": "busy"})[0] == 200
        fresh = line.call("GET", "/api/runtime/status")[1]
        assert fresh["triggers"]["fired"] == 0 and fresh["counts"]["total"] == 0
        assert line.call("POST", "/api/runtime/stop")[0] == 200
    assert figures["fired"] == figures["inspected"] + figures["dropped"] + figures["grab_failed"] \
        + figures["discarded"]
    # Every "fired" reply is a trigger the server counted; the rest were refused with a reason.
    assert replies.get(200, 0) >= figures["inspected"] >= 2
    assert set(replies) <= {200, 429, 409, 503, "error"}, replies
    # The flood was held to what the line can take: refused at the door (429) or taken and
    # dropped by the frame queue, unread and counted.
    assert replies.get(429, 0) > 0 or figures["dropped"] > 0
    assert replies[200] <= figures["fired"] <= replies[200] + replies.get("error", 0)
    # Every sink accounts for every inspected result, each at its own pace.
    ledger, plc = sinks["LedgerFeed"], sinks["PlcWordSinkSink"]
    for s in (ledger, plc):
        assert s["delivered"] + s["failed"] + s["dropped"] + s["given_up"] == figures["inspected"], s
        assert s["failed"] == s["given_up"] == 0
    records = _intact(line, "busy")
    assert len(records) == ledger["delivered"] >= 2
    assert all(rec["verdict"] == "NG" and "image" in rec for rec in records)
    assert read_registers(plc_port)[2] == plc["delivered"] & 0xFFFF  # the PLC saw every result it was sent
    log = line.server_out.read_text()
    assert "Traceback" not in log
    # drops are summarised, not one line per frame
    assert log.count("backpressure: dropping") <= max(1, figures["dropped"] // 2 + 1)
    for name, s in sinks.items():
        assert log.count(f"{name} is ") <= max(1, s["dropped"] // 2 + 1)


def test_a_flood_with_working_sinks_loses_no_verdict_after_inspection(line):
    plc_port = _start_busy_line(line)
    replies = _wait_flood(_flood(line, 4.0, clients=6))
    assert line.call("POST", "/api/runtime/stop", timeout=20) == (200, {"status": "stopped"})
    body = line.call("GET", "/api/runtime/status")[1]
    t = body["triggers"]
    assert t["fired"] == replies.get(200, 0) and t["grab_failed"] == t["discarded"] == t["pending"] == 0, t
    assert t["fired"] == t["inspected"] + t["dropped"]
    # The surplus went at the door: refused (429) or dropped by the frame queue, unread.
    assert replies.get(429, 0) + t["dropped"] > 0, (replies, t)
    ledger, plc = body["sinks"]
    for s in (ledger, plc):
        assert (s["delivered"], s["failed"], s["dropped"], s["given_up"], s["waiting"]) == \
            (t["inspected"], 0, 0, 0, 0), s
    assert len(_intact(line, "busy")) == t["inspected"] >= 10
    assert read_registers(plc_port)[2] == t["inspected"] & 0xFFFF
    log = line.server_out.read_text()
    assert "dropping results for this sink" not in log and "Traceback" not in log


class SilentPlc:
    """A peer that accepts connections and never answers a request."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        self.held = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        self.sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                self.held.append(self.sock.accept()[0])
            except OSError:
                pass

    def close(self):
        self.stop.set()
        self.thread.join(2)
        for s in self.held:
            s.close()
        self.sock.close()


@pytest.fixture
def silent_plc():
    made = []
    yield lambda port: made.append(SilentPlc(port)) or made[-1]
    for plc in made:
        plc.close()


def test_failing_and_hanging_plc_do_not_stop_the_run(line, silent_plc):
    dead_port, hang_port, good_port = free_ports(3)
    silent_plc(hang_port)
    frames = line.tmp / "frames"
    write_frames(frames, [GOOD])
    hanging = _plc_sink(hang_port)
    hanging["params"]["timeout_s"] = 0.2  # keeps the test short; the wait is bounded either way
    line.write_site(_io(frames, {"source": "software"},
                        _plc_sink(dead_port), hanging, _plc_sink(good_port)))
    line.write_product("demo", expected_of(GOOD))
    line.fake_plc(good_port)
    line.serve()
    status, body = line.call("POST", "/api/runtime/start", {"product_id": "demo"})
    assert status == 200, body
    for i in range(2):
        assert line.call("POST", "/runtime/trigger", {})[0] == 200
        wait_for(lambda: len(line.history("demo")) == i + 1, 30, what=f"history line {i + 1}")
    wait_for(lambda: read_registers(good_port)[2] == 2, 15, what="the working PLC's sequence 2")
    body = wait_for(lambda: (lambda b: b if sum(s["delivered"] + s["failed"] for s in b["sinks"]) == 8 else None)(
        line.call("GET", "/api/runtime/status")[1]), 15, what="every sink's figures")
    assert body["running"] is True and body["counts"]["total"] == 2
    assert [(s["sink"], s["delivered"], s["failed"], s["dropped"]) for s in body["sinks"]] == [
        ("LedgerFeed", 2, 0, 0), ("PlcWordSinkSink", 0, 2, 0), ("PlcWordSinkSink", 0, 2, 0),
        ("PlcWordSinkSink", 2, 0, 0)]
    # The dead and the hanging PLC still fail: the run stays RECOVERING, also across the
    # heartbeats, which deliver nothing and so prove nothing.
    time.sleep(2.5)
    assert line.call("GET", "/api/runtime/status")[1]["state"] == "recovering"
    assert line.terminate(line.server, STOP_LIMIT_S) < STOP_LIMIT_S
    log = line.server_out.read_text()
    assert "running -> recovering" in log and "recovering -> running" not in log
    assert "Traceback" not in log


def _sink_figures(log: str) -> dict:
    """The per-sink lines of a run's stop: {sink: {"delivered": n, ...}} (the last of each)."""
    out = {}
    for x in log.splitlines():
        if " sink " in x and " given up" in x and ": " in x:
            head, _, tail = x.rpartition(": ")
            name = head.rsplit(" ", 1)[-1]
            figs = {}
            for part in tail.split(","):
                n, key = part.split(None, 1)
                figs[key.strip().replace(" ", "_")] = int(n)
            out[name] = figs
    return out


def test_same_frame_id_flood_leaves_one_picture_per_record(line):
    _start_busy_line(line)
    replies = _wait_flood(_flood(line, 3.0, clients=8, body=b'{"frame_id": "PART-1"}'))
    assert replies.get(200, 0) >= 10, replies
    assert line.call("POST", "/api/runtime/stop", timeout=20) == (200, {"status": "stopped"})
    body = line.call("GET", "/api/runtime/status")[1]
    records = _intact(line, "busy")
    ledger = body["sinks"][0]
    assert len(records) == ledger["delivered"] == body["triggers"]["inspected"] - ledger["dropped"]
    assert all(r["frame_id"] == "PART-1" and r["verdict"] == "NG" for r in records)
    images, heats = [r["image"] for r in records], [r["heatmap"] for r in records]
    assert len(set(images)) == len(set(heats)) == len(records)
    pictures = sorted(p.name for p in line.logs("busy").glob("*.jpg"))
    assert pictures == sorted(images + heats)  # nothing replaced, nothing orphaned
    stamps = [r["ts"] for r in records]
    assert stamps == sorted(stamps)  # two lanes, one time order


def test_fires_answered_before_a_stop_are_all_inspected(line):
    frames = line.tmp / "frames"
    write_frames(frames, [GOOD, BAD])
    line.write_site(_io(frames, {"source": "software"}))
    line.write_product("demo", expected_of(GOOD))
    line.serve()
    rounds = 25
    for k in range(rounds):
        assert line.call("POST", "/api/runtime/start", {"product_id": "demo"})[0] == 200
        for _ in range(3):
            assert line.call("POST", "/runtime/trigger", {})[0] == 200
        assert line.call("POST", "/api/runtime/stop") == (200, {"status": "stopped"})
        t = line.call("GET", "/api/runtime/status")[1]["triggers"]
        assert (t["fired"], t["inspected"], t["discarded"], t["pending"]) == (3, 3, 0, 0), (k, t)
    assert len(line.history("demo")) == 3 * rounds
    assert "discarded" not in line.server_out.read_text().replace("0 discarded", "")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_silent_plc_keeps_the_history_at_line_pace_and_its_losses_are_counted_at_exit(line, silent_plc, sig):
    (plc_port,) = free_ports(1)
    silent_plc(plc_port)  # every write waits out the sink's time-out: seconds per result
    frames = line.tmp / "frames"
    write_frames(frames, [GOOD, BAD])
    line.write_site(_io(frames, {"source": "software"}, _plc_sink(plc_port)))
    line.write_product("demo", expected_of(GOOD))
    line.serve()
    assert line.call("POST", "/api/runtime/start", {"product_id": "demo"})[0] == 200
    answered = 0
    end = time.monotonic() + 3.0
    while time.monotonic() < end:  # 20 fires a second
        answered += line.call("POST", "/runtime/trigger", {})[0] == 200
        time.sleep(0.05)
    # The history keeps the line's pace: every inspected result is recorded at once.
    body = wait_for(lambda: (lambda b: b if b["sinks"][0]["delivered"] == b["triggers"]["inspected"] else None)(
        line.call("GET", "/api/runtime/status")[1]), 10, what="the history to catch up")
    t = body["triggers"]
    assert t["fired"] == answered and t["inspected"] >= answered * 0.8, t
    assert len(line.history("demo")) == t["inspected"]
    plc = body["sinks"][1]
    assert plc["sink"] == "PlcWordSinkSink" and plc["dropped"] > 0 and plc["delivered"] == 0
    assert plc["failed"] + plc["dropped"] + plc["given_up"] + plc["waiting"] == t["inspected"]

    line.server.send_signal(sig)  # SIGTERM, or Ctrl+C
    assert line.server.wait(STOP_LIMIT_S) == 0
    log = line.server_out.read_text()
    figures = _sink_figures(log)
    inspected = t["inspected"]
    assert figures["LedgerFeed"] == {"delivered": inspected, "failed": 0, "dropped": 0, "given_up": 0}
    p = figures["PlcWordSinkSink"]
    assert p["delivered"] + p["failed"] + p["dropped"] + p["given_up"] == inspected and p["given_up"] > 0, p
    assert f"PlcWordSinkSink: {p['given_up']} results given up at stop" in log
    assert "LedgerFeed is still" not in log and "Traceback" not in log


def test_a_ten_second_flood_past_a_hung_plc_logs_its_drops_in_a_few_lines(line, silent_plc):
    (plc_port,) = free_ports(1)
    silent_plc(plc_port)
    frames = line.tmp / "frames"
    write_frames(frames, [GOOD, BAD])
    hung = _plc_sink(plc_port)
    hung["params"]["timeout_s"] = 0.2
    line.write_site(_io(frames, {"source": "software"}, hung))
    line.write_product("demo", expected_of(GOOD))
    line.serve()
    assert line.call("POST", "/api/runtime/start", {"product_id": "demo"})[0] == 200
    started = time.monotonic()
    replies = _wait_flood(_flood(line, 10.0))
    flood_s = time.monotonic() - started
    assert line.call("POST", "/api/runtime/stop", timeout=20) == (200, {"status": "stopped"})
    body = line.call("GET", "/api/runtime/status")[1]
    t = body["triggers"]
    ledger, plc = body["sinks"]
    # The hung PLC did not set the pace: the history kept every inspected result.
    assert ledger["delivered"] == t["inspected"] == len(line.history("demo")) > 10 * flood_s, (t, replies)
    assert plc["delivered"] == 0 and plc["dropped"] > 100, plc
    log = line.server_out.read_text().splitlines()
    behind = [x for x in log if "PlcWordSinkSink is " in x and "results behind" in x]
    caught_up = [x for x in log if "PlcWordSinkSink caught up" in x]
    assert 1 <= len(behind) <= 3 and len(caught_up) <= 3, behind + caught_up
    assert not any("Traceback" in x for x in log)


def test_token_and_bind_rules_of_the_real_command(line):
    r = line.run("serve", "--host", "0.0.0.0", "--port", "1")
    assert r.returncode == 1 and "--token" in r.stderr and "refusing" in r.stderr
    line.serve("--token", "s3cret")
    # Loopback peers need no token, whatever a forwarding header claims.
    assert line.call("GET", "/api/health", headers={"X-Forwarded-For": "203.0.113.7"})[0] == 200
    assert "s3cret" not in line.server_out.read_text()
    assert line.terminate(line.server, STOP_LIMIT_S) < STOP_LIMIT_S


def _burst_total(log: str) -> tuple[int, int]:
    """(bursts, 429 answers) as the server's log tells them: one line when a burst begins,
    one with its count when it ends (a burst of one has only the first)."""
    bursts = total = 0
    pending = False  # a burst began and has no count line yet
    for text in log.splitlines():
        if '" 429 (the run holds all the triggers it takes' in text:
            total += pending
            bursts, pending = bursts + 1, True
        elif "triggers answered 429 (run busy) within" in text:
            assert pending, log
            total += int(text.split("triggers answered 429")[0].split()[-1])
            pending = False
    return bursts, total + pending


def _fed_inbox(line, plc_port, per_s: float):
    """A line whose camera reads at the trigger, so that fires wait for it: a watch folder
    into which a feeder drops a frame every 1/per_s seconds. Returns the feeder's stop event."""
    inbox, spare = line.tmp / "inbox", line.tmp / "spare"
    inbox.mkdir()
    spare.mkdir()
    io = _io(inbox, {"source": "software"}, _plc_sink(plc_port))
    io["camera"] = {"driver": "drop_inbox", "params": {"path": str(inbox), "after": "delete", "ready_policy": "none",
                                                       "poll_ms": 10}}
    line.write_site(io)
    line.write_product("busy", expected_of(GOOD), tolerance=1.0)
    frame = _png(np.full((60, 80, 3), BAD, np.uint8))
    stop = threading.Event()

    def feed():
        i = 0
        while not stop.wait(1.0 / per_s):
            i += 1
            tmp = spare / f"f{i:06d}.png"
            tmp.write_bytes(frame)
            tmp.replace(inbox / tmp.name)  # whole files only

    threading.Thread(target=feed, daemon=True).start()
    return stop


def _png(img) -> bytes:
    out = io.BytesIO()
    Image.fromarray(img[:, :, ::-1]).save(out, format="PNG")
    return out.getvalue()


def test_a_flood_of_refused_triggers_is_logged_per_burst(line):
    (plc_port,) = free_ports(1)
    feeder = _fed_inbox(line, plc_port, per_s=20)
    line.fake_plc(plc_port)
    line.serve()
    assert line.call("POST", "/api/runtime/start", {"product_id": "busy"})[0] == 200
    replies = _wait_flood(_flood(line, 2.0))
    refused = replies.get(429, 0)
    assert refused > 50, replies
    time.sleep(1.2)  # a quiet second: the next trigger taken ends the burst
    for _ in range(100):
        status = line.call("POST", "/runtime/trigger", {})[0]
        if status == 200:
            break
        refused += status == 429
        time.sleep(0.1)
    assert status == 200
    assert line.call("POST", "/api/runtime/stop")[0] == 200
    feeder.set()
    log = line.server_out.read_text()
    bursts, total = _burst_total(log)
    assert 1 <= bursts <= 2 and total == refused, log[-3000:]
    assert sum('" 429' in x or "answered 429" in x for x in log.splitlines()) <= 2 * bursts
    assert "Traceback" not in log


def test_clients_opening_a_connection_per_request_are_not_held_at_the_listen_queue(line):
    line.serve()
    waits: list[float] = []
    failures: list[BaseException] = []

    def client():
        for _ in range(40):
            t0 = time.monotonic()
            try:
                conn = http.client.HTTPConnection("127.0.0.1", line.port, timeout=10)
                conn.request("GET", "/api/health", headers={"Connection": "close"})
                conn.getresponse().read()
                conn.close()
            except OSError as exc:
                failures.append(exc)
            waits.append(time.monotonic() - t0)

    threads = [threading.Thread(target=client, daemon=True) for _ in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not failures and len(waits) == 32 * 40
    # A connection the listen queue has no room for waits for the client's SYN retry (1 s).
    assert max(waits) < 1.0, sorted(waits)[-5:]


def test_each_setting_that_can_never_work_is_a_422_naming_it(line):
    frames = line.tmp / "frames"
    write_frames(frames, [GOOD])
    line.write_site(_io(frames, {"source": "software"}))
    line.serve()
    folder = line.artifacts / "products" / "demo"
    folder.mkdir(parents=True)
    states = []
    for definition, detail_part in NEVER_WORK:
        (folder / "product.json").write_text(json.dumps(definition), encoding="utf-8")
        status, body = line.call("POST", "/api/runtime/start", {"product_id": "demo"})
        assert status == 422 and detail_part in body["detail"], (definition, body)
        st = line.call("GET", "/api/runtime/status")[1]
        assert st.pop("detail") == body["detail"]
        states.append(st)
        assert line.call("POST", "/runtime/trigger", {})[0] == 409
    assert states[0]["state"] == "idle" and states[0]["running"] is False
    assert all(st == states[0] for st in states)
    assert line.history("demo") == []
    log = line.server_out.read_text()
    assert "Traceback" not in log
