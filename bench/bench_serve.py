"""The whole road of one inspection through the line server, against a plain Python loop.

Road: HTTP POST /runtime/trigger -> grab from a folder camera -> colour inspection -> record
store (history line, NG frame and heat map) -> fake PLC registers over Modbus TCP.

Ours: the application context with its run engine behind the line server (threaded HTTP
server, software trigger, StillReader, the inspection service with the colour inspector,
LedgerFeed into RecordVault, PlcWordSinkSink). Reference: the same road written as a plain
Python loop over the same libraries (http.server, OpenCV, NumPy, json, pymodbus), with the
same fake PLC.

Two ways of firing: paced (one trigger, wait for its verdict, next) gives the latency-bound
rate; a burst (every trigger at once) gives the throughput, with the frames the bounded
queue dropped counted. Per-stage rows time each piece of the road on its own.
"""
from __future__ import annotations

import base64
import http.client
import json
import os
import queue
import shutil
import socket
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import cv2
import numpy as np
import yaml

from _common import best_of, row

GOOD = (128, 128, 128)
BAD = (90, 90, 200)
EXPECTED = "53.585,0,0"
TOLERANCE = 5.0
PID = "bench"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _frames(folder: Path, n: int, shape, ext: str = ".png") -> list[Path]:
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    out = []
    for i in range(n):
        img = np.empty((*shape, 3), np.uint8)
        img[:] = GOOD if i % 2 == 0 else BAD
        noise = rng.integers(-3, 4, img.shape)
        img = np.clip(img.astype(np.int16) + noise, 0, 255).astype(np.uint8)
        p = folder / f"part_{i:03d}{ext}"
        cv2.imwrite(str(p), img)
        out.append(p)
    return out


def _wait(cond, timeout: float) -> bool:
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.0005)
    return True


class _Poster:
    """One persistent HTTP connection posting triggers; a trigger the line cannot take yet
    (429: as many pending as it takes) is posted again a moment later."""

    def __init__(self, port: int):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        self.refused = 0

    def fire(self, i: int) -> None:
        while True:
            self.conn.request("POST", "/runtime/trigger", body=json.dumps({"i": i}),
                              headers={"Content-Type": "application/json"})
            resp = self.conn.getresponse()
            body = resp.read()
            if resp.status == 429:
                self.refused += 1
                time.sleep(0.002)
                continue
            if resp.status != 200:
                raise RuntimeError(f"trigger {i}: {resp.status} {body!r}")
            return

    def close(self) -> None:
        self.conn.close()


# -- ours -------------------------------------------------------------------------------

class _Ours:
    def __init__(self, tmp: Path, frames: Path, plc_port: int):
        from lorsa import server as srv
        from lorsa.appwiring import AppContext

        site = tmp / "ours" / "site.yaml"
        site.parent.mkdir(parents=True)
        self.artifacts = tmp / "ours" / "artifacts"
        io = {"camera": {"driver": "file", "params": {"path": str(frames), "loop": True}},
              "trigger": {"source": "software"},
              "sinks": [{"type": "ledger_feed", "params": {}},
                        {"type": "plc_word_sink", "params": {"host": "127.0.0.1", "port": plc_port}}]}
        site.write_text(yaml.safe_dump({"io": io}), encoding="utf-8")
        os.environ["LORSA_CONFIG"] = str(site)
        os.environ["LORSA_ARTIFACTS_DIR"] = str(self.artifacts)
        self.ctx = AppContext()
        self.ctx.init()
        self.ctx.products.save(PID, {"product_id": PID, "modules": [
            {"name": "color", "config": {"expected": EXPECTED, "tolerance": TOLERANCE}}]})
        self.server = srv.make_server(self.ctx, "127.0.0.1", 0, None)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
        self.thread.start()
        self.port = self.server.server_address[1]

    def start(self):
        self.ctx.engine.start(PID)

    def stop(self):
        self.ctx.engine.stop()

    def done(self) -> int:
        t = self.ctx.engine.status()["triggers"]
        return t["fired"] - t["pending"]

    def dropped(self) -> int:
        return self.ctx.engine.status()["dropped"]

    def accounted(self, plc) -> dict:
        """The run's figures, checked: every trigger has its end and every result its record and PLC write."""
        st = self.ctx.engine.status()
        t = st["triggers"]
        assert t["pending"] == 0 and t["fired"] == t["inspected"] + t["dropped"] + t["grab_failed"] + t["discarded"], t
        assert all(s["delivered"] == t["inspected"] and s["failed"] == 0 for s in st["sinks"]), st["sinks"]
        assert len(self.verdicts()) == t["inspected"] and plc.get_register(102) == t["inspected"] & 0xFFFF
        return t

    def verdicts(self) -> list[str]:
        path = self.artifacts / "products" / PID / "logs" / "results.jsonl"
        return [json.loads(x)["verdict"] for x in path.read_text(encoding="utf-8").splitlines()]

    def close(self):
        self.stop()
        self.server.shutdown()
        self.server.server_close()


# -- the plain Python loop --------------------------------------------------------------

def _ref_inspect(img, overlay_ok: bool = True):
    lab = cv2.cvtColor(img.astype(np.float32) / 255.0, cv2.COLOR_BGR2Lab).reshape(-1, 3).mean(axis=0)
    ref = np.array([float(v) for v in EXPECTED.split(",")])
    de = float(np.sqrt(((lab - ref) ** 2).sum()))
    ok = de <= TOLERANCE
    if ok and not overlay_ok:
        return {"verdict": "OK", "score": round(de, 4), "threshold": TOLERANCE, "module": "color",
                "details": {"delta_e": round(de, 3), "measured_lab": [round(float(v), 2) for v in lab],
                            "tolerance": TOLERANCE}, "overlay": ""}
    overlay = img.copy()
    cv2.rectangle(overlay, (2, 2), (overlay.shape[1] - 3, overlay.shape[0] - 3), (0, 200, 0) if ok else (0, 0, 255), 3)
    cv2.putText(overlay, f"dE {de:.2f}", (10, 30), cv2.FONT_HERSHEY_SIMPLEX, 0.8, (255, 255, 255), 2)
    png = base64.b64encode(cv2.imencode(".png", overlay)[1].tobytes()).decode()
    return {"verdict": "OK" if ok else "NG", "score": round(de, 4), "threshold": TOLERANCE, "module": "color",
            "details": {"delta_e": round(de, 3), "measured_lab": [round(float(v), 2) for v in lab],
                        "tolerance": TOLERANCE}, "overlay": png}


class _RefRecords:
    def __init__(self, folder: Path):
        self.folder = folder
        folder.mkdir(parents=True)
        self.lock = threading.Lock()

    def append(self, result: dict, frame_id, img) -> None:
        ts = time.time()
        rec = {"ts": ts, "frame_id": frame_id, **{k: v for k, v in result.items() if k != "overlay"}}
        if result["verdict"] != "OK":
            stem = f"{int(ts * 1000)}_{frame_id}_{result['verdict']}"
            if cv2.imwrite(str(self.folder / f"{stem}.jpg"), img):
                rec["image"] = f"{stem}.jpg"
            heat = cv2.imdecode(np.frombuffer(base64.b64decode(result["overlay"]), np.uint8), cv2.IMREAD_COLOR)
            if cv2.imwrite(str(self.folder / f"{stem}_heat.jpg"), heat):
                rec["heatmap"] = f"{stem}_heat.jpg"
        line = json.dumps(rec, ensure_ascii=False)
        with self.lock:
            with open(self.folder / "results.jsonl", "a", encoding="utf-8") as fh:
                fh.write(line + "\n")


class _RefPlc:
    def __init__(self, port: int):
        from pymodbus.client import ModbusTcpClient

        from lorsa.io._fieldbus_shim import unit

        self.kw = unit(1)
        self.client = ModbusTcpClient(host="127.0.0.1", port=port, timeout=1.0)
        self.client.connect()
        self.seq = 0

    def send(self, result: dict) -> None:
        self.seq = (self.seq + 1) & 0xFFFF
        values = (1 if result["verdict"] == "OK" else 2, min(int(result["score"] * 1000), 65535), self.seq, 4660)
        for addr, v in zip((100, 101, 102, 103), values):
            self.client.write_register(addr, v, **self.kw)

    def close(self):
        self.client.close()


class _Ref:
    """The road as a plain Python loop: an http.server endpoint queues triggers, one loop
    thread grabs, inspects, records and writes the PLC."""

    def __init__(self, tmp: Path, frames: Path, plc_port: int, overlay_ok: bool = True):
        self.files = sorted(p for p in frames.iterdir() if p.suffix in (".png", ".bmp"))
        self.overlay_ok = overlay_ok
        self.records = _RefRecords(tmp / "ref" / "logs")
        self.plc = _RefPlc(plc_port)
        self.triggers: queue.Queue = queue.Queue()
        self.count = 0
        self.idx = 0
        triggers = self.triggers

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def do_POST(self):  # noqa: N802
                n = int(self.headers.get("Content-Length") or 0)
                meta = json.loads(self.rfile.read(n) or b"{}")
                triggers.put(meta)
                body = b'{"status": "fired"}'
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.running = False
        self.loop = None

    def _road(self) -> None:
        while self.running:
            try:
                meta = self.triggers.get(timeout=0.2)
            except queue.Empty:
                continue
            img = self.grab()
            result = _ref_inspect(img, self.overlay_ok)
            self.records.append(result, self.count + 1, img)
            self.plc.send(result)
            self.count += 1

    def grab(self):
        img = cv2.imread(str(self.files[self.idx % len(self.files)]), cv2.IMREAD_COLOR)
        self.idx += 1
        return img

    def start(self):
        self.running = True
        self.loop = threading.Thread(target=self._road, daemon=True)
        self.loop.start()

    def stop(self):
        self.running = False
        if self.loop is not None:
            self.loop.join(5)

    def done(self) -> int:
        return self.count

    def dropped(self) -> int:
        return 0

    def verdicts(self) -> list[str]:
        path = self.records.folder / "results.jsonl"
        return [json.loads(x)["verdict"] for x in path.read_text(encoding="utf-8").splitlines()]

    def close(self):
        self.stop()
        self.plc.close()
        self.server.shutdown()
        self.server.server_close()


# -- the road, timed --------------------------------------------------------------------

def _paced(road, n: int) -> float:
    poster = _Poster(road.port)
    base = road.done()
    try:
        t0 = time.perf_counter()
        for i in range(n):
            poster.fire(i)
            if not _wait(lambda: road.done() >= base + i + 1, 20.0):
                raise RuntimeError(f"trigger {i} never became a verdict")
        return time.perf_counter() - t0
    finally:
        poster.close()


def _burst(road, n: int) -> tuple[float, float]:
    """(seconds until every trigger was inspected or dropped, seconds spent posting)."""
    poster = _Poster(road.port)
    base = road.done()
    try:
        t0 = time.perf_counter()
        for i in range(n):
            poster.fire(i)
        t_post = time.perf_counter() - t0
        if not _wait(lambda: road.done() >= base + n, 60.0):
            raise RuntimeError("burst triggers never all came through")
        return time.perf_counter() - t0, t_post
    finally:
        poster.close()


def _offered(road, n: int, rate: float) -> float:
    """Triggers offered at `rate` per second, as a line would; seconds until each has its end."""
    poster = _Poster(road.port)
    base = road.done()
    try:
        t0 = time.perf_counter()
        for i in range(n):
            delay = t0 + i / rate - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
            poster.fire(i)
        if not _wait(lambda: road.done() >= base + n, 120.0):
            raise RuntimeError("offered triggers never all came through")
        return time.perf_counter() - t0
    finally:
        poster.close()


def _stage_rows(ours: _Ours, ref: _Ref, frames: Path, plc_port: int, rounds: int, k: int) -> list[dict]:
    from lorsa.io.factory import build_camera, build_sink
    from lorsa.management.record_vault import RecordVault

    rows = []
    cam = build_camera({"camera": {"driver": "file", "params": {"path": str(frames), "loop": True}}})
    cam.open()
    try:
        cam.grab(), ref.grab()
        t_ours = best_of(lambda: [cam.grab() for _ in range(k)], repeat=rounds) / k
        t_ref = best_of(lambda: [ref.grab() for _ in range(k)], repeat=rounds) / k
        rows.append(row("serve stage: grab (folder camera)", t_ours, t_ref, note="StillReader vs cv2.imread"))
    finally:
        cam.close()

    good, bad = cam_frames = [cv2.imread(str(p)) for p in sorted(frames.glob("*.png"))[:2]]
    service = ours.ctx.inspection
    service.prepare(PID)
    got = [service.inspect(PID, f, i).verdict.value for i, f in enumerate(cam_frames)]
    assert got == [_ref_inspect(f)["verdict"] for f in cam_frames] == ["OK", "NG"], got
    t_ours = best_of(lambda: [service.inspect(PID, f, 0) for f in cam_frames], repeat=rounds) / 2
    t_ref = best_of(lambda: [_ref_inspect(f) for f in cam_frames], repeat=rounds) / 2
    rows.append(row("serve stage: colour inspection + overlay", t_ours, t_ref, note="OK and NG frame"))

    result = service.inspect(PID, bad, 1)
    vault = RecordVault(ours.artifacts / "stage")
    records = _RefRecords(ours.artifacts.parent / "stage-ref")
    ref_result = _ref_inspect(bad)
    vault.append(PID, result, bad), records.append(ref_result, 1, bad)
    t_ours = best_of(lambda: [vault.append(PID, result, bad) for _ in range(k)], repeat=rounds) / k
    t_ref = best_of(lambda: [records.append(ref_result, 1, bad) for _ in range(k)], repeat=rounds) / k
    rows.append(row("serve stage: record NG (line, frame, heat map)", t_ours, t_ref, note="RecordVault.append"))

    sink = build_sink({"type": "plc_word_sink", "params": {"host": "127.0.0.1", "port": plc_port}})
    sink.open()
    try:
        ctx = {"product_id": PID, "image": bad}
        sink.send(result, ctx), ref.plc.send(ref_result)
        t_ours = best_of(lambda: [sink.send(result, ctx) for _ in range(k)], repeat=rounds) / k
        t_ref = best_of(lambda: [ref.plc.send(ref_result) for _ in range(k)], repeat=rounds) / k
        rows.append(row("serve stage: PLC registers (4 writes)", t_ours, t_ref, note="PlcWordSinkSink.send"))
    finally:
        sink.close()
    return rows


def _close_all(roads, sims) -> None:
    """Closes whatever roads were made (a failing close does not keep the others open), then the fake PLCs."""
    for road in roads:
        if road is not None:
            try:
                road.close()
            except Exception:
                pass
    for sim in sims:
        sim.stop()


# Real frame sizes: the goal is at least this many inspections per second, half NG.
_ROAD_GOALS = (((1080, 1920), 30.0), ((1944, 2592), 10.0))


def _road_row(tmp: Path, shape, goal: float, n: int) -> dict:
    """The whole road on frames of a real camera size, half NG, every verdict accounted for.

    Frames are BMP files, so the folder camera hands them out about as a camera driver
    would (no PNG decode on the road). Both sides render an overlay only for NG frames,
    the ones that are stored with theirs.
    """
    from lorsa.io.sink.modbus_sim import ModbusServerSim

    h, w = shape
    work = tmp / f"road_{w}x{h}"
    frames = work / "frames"
    _frames(frames, 4, shape, ".bmp")
    plc_ports = _free_port(), _free_port()
    sims = [ModbusServerSim(host="127.0.0.1", port=p, unit_id=1) for p in plc_ports]
    ours = ref = None
    try:
        for sim in sims:
            sim.start()
        ours = _Ours(work, frames, plc_ports[0])
        ref = _Ref(work, frames, plc_ports[1], overlay_ok=False)
        ours.start()
        ref.start()
        _paced(ours, 2)
        _paced(ref, 2)
        t_ours, t_ref = _offered(ours, n, goal), _offered(ref, n, goal)
        ours.stop()
        ref.stop()
        t = ours.accounted(sims[0])
        t["fired"] -= 2  # the warm-up
        t["inspected"] -= 2
        verdicts = ours.verdicts()
        assert verdicts[:2] == ["OK", "NG"], verdicts[:2]  # the frames offered alternate good and bad
        rate = t["inspected"] / t_ours
        # Met when the road kept up with the offered rate: every trigger inspected, none dropped
        # (the rate also counts the last verdict's latency, so it sits just under the goal).
        met = "met" if t["dropped"] == 0 and t["inspected"] == t["fired"] else "NOT met"
        return row(f"serve road {w}x{h}, {goal:.0f} triggers/s, half NG", t_ours / max(t["inspected"], 1),
                   t_ref / n, unit="inspections", per_call=1,
                   note=f"goal {goal:.0f}/s {met}: {t['fired']} fired = {t['inspected']} inspected "
                        f"({verdicts[2:].count('NG')} NG) + {t['dropped']} dropped + {t['discarded']} discarded; "
                        "records and PLC sequence = inspected")
    finally:
        _close_all((ours, ref), sims)


def run(quick: bool) -> list[dict]:
    from lorsa.io.sink.modbus_sim import ModbusServerSim

    n_paced = 20 if quick else 200
    n_burst = 30 if quick else 300
    shape = (240, 320) if quick else (480, 640)
    rounds = 1 if quick else 3
    k = 5 if quick else 20

    saved = {key: os.environ.get(key) for key in ("LORSA_CONFIG", "LORSA_ARTIFACTS_DIR", "LORSA_CONFIG_DIR")}
    tmp = Path(tempfile.mkdtemp(prefix="bench_serve_"))
    os.environ["LORSA_CONFIG_DIR"] = str(tmp / "config")
    import logging
    logging.getLogger("lorsa").setLevel(logging.ERROR)  # the burst's drop warnings would flood the table
    plc_ours, plc_ref = _free_port(), _free_port()
    sims = [ModbusServerSim(host="127.0.0.1", port=p, unit_id=1) for p in (plc_ours, plc_ref)]
    ours = ref = None
    try:
        for s in sims:
            s.start()
        frames = tmp / "frames"
        _frames(frames, 4, shape)
        ours = _Ours(tmp, frames, plc_ours)
        ref = _Ref(tmp, frames, plc_ref)
        rows = []

        ours.start()
        ref.start()
        _paced(ours, 2)  # first use: the inspector is taught and the modules load
        _paced(ref, 2)
        t_ours = _paced(ours, n_paced)
        t_ref = _paced(ref, n_paced)
        v_ours, v_ref = ours.verdicts(), ref.verdicts()
        assert v_ours == v_ref and v_ours[:4] == ["OK", "NG", "OK", "NG"], (v_ours[:6], v_ref[:6])
        assert sims[0].get_register(102) == len(v_ours) and sims[1].get_register(102) == len(v_ref)
        rows.append(row(f"serve road paced, {n_paced} triggers", t_ours / n_paced, t_ref / n_paced,
                        unit="triggers", per_call=1, note="HTTP->grab->colour->record->PLC, one at a time"))

        (t_ours, post_ours), dropped = _burst(ours, n_burst), ours.dropped()
        (t_ref, post_ref) = _burst(ref, n_burst)
        inspected = n_burst - dropped
        # Per inspected frame: frames the queue dropped do not make our side look faster.
        rows.append(row(f"serve road burst, {n_burst} triggers", t_ours / max(inspected, 1), t_ref / n_burst,
                        unit="inspections", per_call=1,
                        note=f"{n_burst / t_ours:,.0f} triggers/s taken, {inspected} inspected, {dropped} dropped "
                             f"by the 4-deep drop-oldest queue (reference: unbounded queue, 0 dropped)"))
        rows.append(row("serve stage: HTTP trigger (POST, keep-alive)", post_ours / n_burst, post_ref / n_burst,
                        note="while the road runs; ours includes the waits of triggers answered 429"))
        ours.stop()
        ref.stop()
        rows.extend(_stage_rows(ours, ref, frames, plc_ours, rounds, k))
        for shape, goal in _ROAD_GOALS:
            rows.append(_road_row(tmp, shape, goal, int(goal) if quick else int(goal * 5)))
        return rows
    finally:
        _close_all((ours, ref), sims)
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        shutil.rmtree(tmp, ignore_errors=True)
