"""The whole road of one inspection through the line server, against a plain Python loop.

Road: HTTP POST /runtime/trigger -> grab from a folder camera -> colour inspection -> record
store (history line, NG frame and heat map) -> fake PLC registers over Modbus TCP.

Ours: the application context with its run engine behind the line server (threaded HTTP
server, software trigger, StillReader, the inspection service with the colour inspector,
LedgerFeed into RecordVault, PlcWordSinkSink). Reference: the same road written as a plain
Python loop over the same libraries (http.server, OpenCV, NumPy, json, pymodbus), with the
same fake PLC, doing the same work: CIEDE2000 on the mean L*a*b*, the same overlay picture
(frame scaled to 960 at most, banner, swatches) for NG frames only, pictures written to a
temporary name and renamed, the history line under a file lock, a 4-deep drop-oldest queue.

Two ways of firing: paced (one trigger, wait for its verdict, next) gives the latency-bound
rate; a burst (every trigger at once) gives the throughput, with the frames the bounded
queue dropped counted. On frames of real camera sizes the road is offered triggers at its
goal rate and then unpaced, faster than either side inspects. Per-stage rows time each
piece of the road on its own; the HTTP trigger is timed from a client process, as a line's
client is one, and again from the burst's client while the road inspects.
"""
from __future__ import annotations

import base64
import fcntl
import http.client
import json
import math
import os
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib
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
        self.posts = 0
        self.answering = 0.0  # seconds from sending a POST to having read its answer, summed

    def fire(self, i: int) -> None:
        while True:
            t0 = time.perf_counter()
            self.conn.request("POST", "/runtime/trigger", body=json.dumps({"i": i}),
                              headers={"Content-Type": "application/json"})
            resp = self.conn.getresponse()
            body = resp.read()
            self.answering += time.perf_counter() - t0
            self.posts += 1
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

def _ciede2000(c1, c2) -> float:
    """CIEDE2000 colour difference (kL = kC = kH = 1), as the colour inspector judges."""
    (L1, a1, b1), (L2, a2, b2) = (map(float, c1)), (map(float, c2))
    cab = (math.hypot(a1, b1) + math.hypot(a2, b2)) / 2.0
    g = 0.5 * (1.0 - math.sqrt(cab ** 7 / (cab ** 7 + 25.0 ** 7)))
    a1p, a2p = (1.0 + g) * a1, (1.0 + g) * a2
    c1p, c2p = math.hypot(a1p, b1), math.hypot(a2p, b2)
    h1p = math.degrees(math.atan2(b1, a1p)) % 360.0 if (b1 or a1p) else 0.0
    h2p = math.degrees(math.atan2(b2, a2p)) % 360.0 if (b2 or a2p) else 0.0
    dhp = 0.0
    if c1p * c2p:
        dhp = h2p - h1p
        dhp = dhp - 360.0 if dhp > 180.0 else dhp + 360.0 if dhp < -180.0 else dhp
    dHp = 2.0 * math.sqrt(c1p * c2p) * math.sin(math.radians(dhp / 2.0))
    lbp, cbp = (L1 + L2) / 2.0, (c1p + c2p) / 2.0
    hbp = h1p + h2p
    if c1p * c2p:
        if abs(h1p - h2p) <= 180.0:
            hbp = (h1p + h2p) / 2.0
        else:
            hbp = (h1p + h2p + 360.0) / 2.0 if h1p + h2p < 360.0 else (h1p + h2p - 360.0) / 2.0
    t = (1.0 - 0.17 * math.cos(math.radians(hbp - 30.0)) + 0.24 * math.cos(math.radians(2.0 * hbp))
         + 0.32 * math.cos(math.radians(3.0 * hbp + 6.0)) - 0.20 * math.cos(math.radians(4.0 * hbp - 63.0)))
    d_theta = 30.0 * math.exp(-(((hbp - 275.0) / 25.0) ** 2))
    rc = 2.0 * math.sqrt(cbp ** 7 / (cbp ** 7 + 25.0 ** 7))
    lm = (lbp - 50.0) ** 2
    sl, sc, sh = 1.0 + 0.015 * lm / math.sqrt(20.0 + lm), 1.0 + 0.045 * cbp, 1.0 + 0.015 * cbp * t
    rt = -math.sin(math.radians(2.0 * d_theta)) * rc
    dl, dc, dh = (L2 - L1) / sl, (c2p - c1p) / sc, dHp / sh
    return math.sqrt(dl * dl + dc * dc + dh * dh + rt * dc * dh)


def _lab_bgr(lab) -> tuple:
    px = cv2.cvtColor(np.array([[lab]], np.float32), cv2.COLOR_Lab2BGR)[0, 0]
    return tuple(int(np.clip(round(float(v) * 255.0), 0, 255)) for v in px)


def _ref_overlay(img, ref_lab, lab, de: float, ok: bool) -> str:
    """The colour inspector's picture: the frame (scaled down past 960 on its longer side)
    under a banner with both colours' swatches and the judgement, framed green or red."""
    h, w = img.shape[:2]
    f = min(1.0, 960 / max(w, h))
    fw, fh = (max(1, round(w * f)), max(1, round(h * f))) if f < 1.0 else (w, h)
    width = max(fw, 320)
    s = max(1.0, width / 640.0)
    bh, pad = round(48 * s), round(8 * s)
    canvas = np.full((fh + bh, width, 3), 32, np.uint8)
    canvas[bh:, :fw] = cv2.resize(img, (fw, fh), interpolation=cv2.INTER_AREA) if f < 1.0 else img
    sw = bh - 2 * pad
    cv2.rectangle(canvas, (pad, pad, sw, sw), _lab_bgr(ref_lab), cv2.FILLED)
    cv2.rectangle(canvas, (2 * pad + sw, pad, sw, sw), _lab_bgr(lab), cv2.FILLED)
    colour = (0, 200, 0) if ok else (0, 0, 230)
    text = f"dE {de:.2f} {'<=' if ok else '>'} {TOLERANCE:.2f}  {'OK' if ok else 'NG'}"
    cv2.putText(canvas, text, (3 * pad + 2 * sw, bh - pad - round(6 * s)), cv2.FONT_HERSHEY_SIMPLEX, 0.6 * s,
                colour, max(1, round(1.5 * s)), cv2.LINE_AA)
    cv2.rectangle(canvas, (0, 0, canvas.shape[1], canvas.shape[0]), colour, max(2, round(3 * s)))
    return base64.b64encode(cv2.imencode(".png", canvas)[1].tobytes()).decode()


def _ref_inspect(img, overlay_ok: bool = True):
    # summed in float64: a float32 sum over millions of pixels drifts by whole units of L*
    lab = cv2.cvtColor(img.astype(np.float32) / 255.0, cv2.COLOR_BGR2Lab).reshape(-1, 3).mean(axis=0, dtype=np.float64)
    ref = [float(v) for v in EXPECTED.split(",")]
    de = _ciede2000(lab, ref)
    ok = de <= TOLERANCE
    result = {"verdict": "OK" if ok else "NG", "score": round(de, 4), "threshold": TOLERANCE, "module": "color",
              "details": {"delta_e": round(de, 3), "ref_lab": ref, "measured_lab": [round(float(v), 2) for v in lab],
                          "tolerance": TOLERANCE, "reason": "color_match" if ok else "color_mismatch"},
              "overlay": ""}
    if overlay_ok or not ok:
        result["overlay"] = _ref_overlay(img, ref, lab, de, ok)
    return result


class _RefRecords:
    """The record store's work in plain Python: pictures written to a temporary name and
    renamed into place, the history line appended under a lock on the file after a check
    of its last byte (a torn line from a crash is not continued)."""

    def __init__(self, folder: Path):
        self.folder = folder
        folder.mkdir(parents=True)
        self.lock = threading.Lock()

    def _picture(self, name: str, img) -> bool:
        ok, buf = cv2.imencode(".jpg", img)
        if not ok:
            return False
        tmp = self.folder / f"{name}.{os.getpid()}.part"
        tmp.write_bytes(buf.tobytes())
        os.replace(tmp, self.folder / name)
        return True

    def append(self, result: dict, frame_id, img) -> None:
        ts = time.time()
        rec = {"ts": ts, "frame_id": frame_id, **{k: v for k, v in result.items() if k != "overlay"}}
        if result["verdict"] != "OK":
            stem = f"{int(ts * 1000)}_{frame_id}_{result['verdict']}"
            if self._picture(f"{stem}.jpg", img):
                rec["image"] = f"{stem}.jpg"
            heat = cv2.imdecode(np.frombuffer(base64.b64decode(result["overlay"]), np.uint8), cv2.IMREAD_COLOR)
            if self._picture(f"{stem}_heat.jpg", heat):
                rec["heatmap"] = f"{stem}_heat.jpg"
        line = json.dumps(rec, ensure_ascii=False)
        with self.lock:
            with open(self.folder / "results.jsonl", "a+", encoding="utf-8") as fh:
                fcntl.flock(fh, fcntl.LOCK_EX)
                end = os.fstat(fh.fileno()).st_size
                if end and os.pread(fh.fileno(), 1, end - 1) != b"\n":
                    line = "\n" + line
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
        values = (1 if result["verdict"] == "OK" else 2, min(int(result["score"] * 1000), 65535), self.seq,
                  zlib.crc32(PID.encode()) & 0xFFFF)
        for addr, v in zip((100, 101, 102, 103), values):
            self.client.write_register(addr, v, **self.kw)

    def close(self):
        self.client.close()


def _trigger_endpoint(take) -> tuple[ThreadingHTTPServer, int]:
    """(server, port) of a serving http.server endpoint that hands each POSTed map to take()
    and answers {"status": "fired"}."""

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def setup(self):
            super().setup()
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def do_POST(self):  # noqa: N802
            take(json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}"))
            body = b'{"status": "fired"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *a):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


class _Ref:
    """The road as a plain Python loop: an http.server endpoint queues triggers, one loop
    thread grabs, inspects, records and writes the PLC. As on our road, at most four
    triggers wait and a new one past them drops the oldest (counted); as on our road with
    a record store, only an NG frame, which is kept with its picture, gets an overlay."""

    def __init__(self, tmp: Path, frames: Path, plc_port: int):
        self.files = sorted(p for p in frames.iterdir() if p.suffix in (".png", ".bmp"))
        self.records = _RefRecords(tmp / "ref" / "logs")
        self.plc = _RefPlc(plc_port)
        self.triggers: queue.Queue = queue.Queue(maxsize=4)
        self.count = 0
        self.dropped_n = 0
        self.idx = 0
        self._taking = threading.Lock()
        self.server, self.port = _trigger_endpoint(self.take)
        self.running = False
        self.loop = None

    def take(self, meta: dict) -> None:
        """Queues a trigger; past four waiting, the oldest is dropped (counted)."""
        with self._taking:  # only the loop takes meanwhile, so the put below finds room
            if self.triggers.full():
                try:
                    self.triggers.get_nowait()
                    self.dropped_n += 1
                except queue.Empty:
                    pass
            self.triggers.put_nowait(meta)

    def _road(self) -> None:
        while self.running:
            try:
                meta = self.triggers.get(timeout=0.2)
            except queue.Empty:
                continue
            img = self.grab()
            result = _ref_inspect(img, overlay_ok=False)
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
        return self.count + self.dropped_n

    def dropped(self) -> int:
        return self.dropped_n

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


def _burst(road, n: int) -> tuple[float, float, int]:
    """(seconds until every trigger was inspected or dropped, seconds per POST answered,
    POSTs answered 429 and sent again)."""
    poster = _Poster(road.port)
    base = road.done()
    try:
        t0 = time.perf_counter()
        for i in range(n):
            poster.fire(i)
        if not _wait(lambda: road.done() >= base + n, 60.0):
            raise RuntimeError("burst triggers never all came through")
        return time.perf_counter() - t0, poster.answering / poster.posts, poster.refused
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


# A line's client is a process of its own: timed there, a reply is not held up by the
# server process's threads taking turns with the client for the interpreter.
_CLIENT = r"""
import http.client, json, sys, time
port, n, gap = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
total = 0.0
for i in range(n):
    t0 = time.perf_counter()
    conn.request("POST", "/runtime/trigger", body=json.dumps({"i": i}), headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    body = resp.read()
    total += time.perf_counter() - t0
    if resp.status != 200:
        raise SystemExit(f"trigger {i}: {resp.status} {body!r}")
    time.sleep(gap)
print(total / n)
"""


def _client_posts(road, n: int, gap: float) -> float:
    """Seconds per POST answered, n triggers fired `gap` seconds apart by a client process."""
    base = road.done()
    out = subprocess.run([sys.executable, "-c", _CLIENT, str(road.port), str(n), str(gap)],
                         capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError(f"the trigger client failed: {out.stderr.strip()[-500:]}")
    if not _wait(lambda: road.done() >= base + n, 20.0):
        raise RuntimeError("the client's triggers never all came through")
    return float(out.stdout)


def _picture(b64: str) -> np.ndarray:
    return cv2.imdecode(np.frombuffer(base64.b64decode(b64), np.uint8), cv2.IMREAD_COLOR)


def _check_same_judgement(ours, ref: dict, verdict: str) -> None:
    """Same verdict and colour difference, and the same overlay picture but for the text
    (OpenCV-Python 5 draws its Hershey fonts anew) and the frame's resize rounding."""
    assert ours.verdict.value == ref["verdict"] == verdict, (ours.verdict.value, ref["verdict"])
    assert abs(ours.details["delta_e"] - ref["details"]["delta_e"]) <= 0.05, (ours.details, ref["details"])
    a, b = _picture(ours.overlay), _picture(ref["overlay"])
    assert a.shape == b.shape, (a.shape, b.shape)
    diff = np.abs(a.astype(np.int16) - b).max(axis=2)
    s = max(1.0, a.shape[1] / 640.0)
    bh, pad = round(48 * s), round(8 * s)
    diff[:bh, 2 * pad + 2 * (bh - 2 * pad) + 1:-max(2, round(3 * s))] = 0  # the text of the banner
    assert np.count_nonzero(diff > 3) <= 0.01 * diff.size, f"overlays differ in {np.count_nonzero(diff > 3)} pixels"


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
    for f, verdict in zip(cam_frames, ("OK", "NG")):
        _check_same_judgement(service.inspect(PID, f, 0), _ref_inspect(f), verdict)
    t_ours = best_of(lambda: [service.inspect(PID, f, 0) for f in cam_frames], repeat=rounds) / 2
    t_ref = best_of(lambda: [_ref_inspect(f) for f in cam_frames], repeat=rounds) / 2
    rows.append(row("serve stage: colour inspection + overlay", t_ours, t_ref, note="OK and NG frame"))

    result = service.inspect(PID, bad, 1)
    vault = RecordVault(ours.artifacts / "stage")
    records = _RefRecords(ours.artifacts.parent / "stage-ref")
    ref_result = _ref_inspect(bad)

    def ours_append():
        # a frame of its own each time, as the reference's (time-stamped) picture names are
        result.inspected_at = time.time()
        vault.append(PID, result, bad)

    ours_append(), records.append(ref_result, 1, bad)
    t_ours = best_of(lambda: [ours_append() for _ in range(k)], repeat=rounds) / k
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
# Unpaced: triggers offered at this many times the goal, faster than either road inspects,
# so that each runs at its own top speed and its bounded queue drops the rest.
_UNPACED_FACTOR = 4.0


def _inspected(road) -> int:
    return road.ctx.engine.status()["triggers"]["inspected"] if isinstance(road, _Ours) else road.count


def _unpaced(road, n: int, rate: float) -> tuple[float, int, int]:
    """(seconds until every trigger had its end, inspected, dropped) for n triggers offered at `rate`."""
    inspected, dropped = _inspected(road), road.dropped()
    t = _offered(road, n, rate)
    return t, _inspected(road) - inspected, road.dropped() - dropped


def _warm(*roads) -> None:
    """Starts the roads and has each inspect two triggers (the inspector taught, the modules loaded)."""
    for road in roads:
        road.start()
    for road in roads:
        _paced(road, 2)


def _road_row(tmp: Path, shape, goal: float, n: int, rounds: int) -> list[dict]:
    """The whole road on frames of a real camera size, half NG, every verdict accounted for:
    paced at the goal rate, then unpaced (offered faster than either side inspects, the
    rounds alternating between the sides; the best round of each counts).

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
        ref = _Ref(work, frames, plc_ports[1])
        _warm(ours, ref)
        t_ours, t_ref = _offered(ours, n, goal), _offered(ref, n, goal)
        ref_inspected = ref.count - 2
        ref_dropped = ref.dropped()
        t = dict(ours.ctx.engine.status()["triggers"])
        n_ng = ours.verdicts()[2:].count("NG")
        flood = goal * _UNPACED_FACTOR
        m = int(flood * (1 if rounds == 1 else 4))
        best = {"ours": (0.0, 0, 0), "ref": (0.0, 0, 0)}
        for _ in range(rounds):
            for name, road in (("ours", ours), ("ref", ref)):
                secs, inspected, dropped = _unpaced(road, m, flood)
                if inspected / secs > (best[name][1] / best[name][0] if best[name][0] else -1.0):
                    best[name] = (secs, inspected, dropped)
        ours.stop()
        ref.stop()
        whole = ours.accounted(sims[0])  # the paced and unpaced triggers, each with its end
        verdicts = ours.verdicts()
        assert verdicts[:2] == ["OK", "NG"], verdicts[:2]  # the frames offered alternate good and bad
        t["fired"] -= 2  # the warm-up
        t["inspected"] -= 2
        # Met when the road kept up with the offered rate: every trigger inspected, none dropped
        # (the rate also counts the last verdict's latency, so it sits just under the goal).
        met = "met" if t["dropped"] == 0 and t["inspected"] == t["fired"] else "NOT met"
        rows = [row(f"serve road {w}x{h}, {goal:.0f} triggers/s, half NG", t_ours / max(t["inspected"], 1),
                    t_ref / max(ref_inspected, 1), unit="inspections", per_call=1,
                    note=f"goal {goal:.0f}/s {met}: {t['fired']} fired = {t['inspected']} inspected "
                         f"({n_ng} NG) + {t['dropped']} dropped + {t['discarded']} discarded; "
                         f"records and PLC sequence = inspected (reference: {ref_inspected} inspected + "
                         f"{ref_dropped} dropped)")]
        (s_ours, i_ours, d_ours), (s_ref, i_ref, d_ref) = best["ours"], best["ref"]
        rows.append(row(f"serve road {w}x{h}, unpaced ({flood:.0f} offered/s)", s_ours / max(i_ours, 1),
                        s_ref / max(i_ref, 1), unit="inspections", per_call=1,
                        note=f"best of {rounds}: {m} offered, {i_ours} inspected + {d_ours} dropped by the 4-deep "
                             f"drop-oldest queue, a dropped trigger never read (reference: the same queue, "
                             f"{i_ref} inspected + {d_ref} dropped); run total {whole['fired']} fired, "
                             f"records and PLC sequence = inspected"))
        return rows
    finally:
        _close_all((ours, ref), sims)


# -- one trigger source ------------------------------------------------------------------

class _MinimalLine(_Ref):
    """The smallest line that does the road's work: an http.server endpoint hands triggers
    to one inspection thread through a 4-deep queue (a trigger is answered once it has
    room, so the source fires at the line's pace and nothing is dropped); the thread reads the frame,
    takes the 8-bit L*a*b* mean with OpenCV-Python and its CIEDE2000 difference, writes an
    NG frame and its heat map with cv2.imwrite, appends one JSON line and writes four PLC
    registers with pymodbus."""

    def __init__(self, tmp: Path, frames: Path, plc_port: int):
        # Not the road's __init__: its records and its endpoint's queueing are not this line's.
        self.files = sorted(p for p in frames.iterdir() if p.suffix in (".png", ".bmp"))
        self.folder = tmp / "minimal" / "logs"
        self.folder.mkdir(parents=True)
        self.history = open(self.folder / "results.jsonl", "a", encoding="utf-8")
        self.plc = _RefPlc(plc_port)
        self.triggers: queue.Queue = queue.Queue(maxsize=4)
        self.count = self.dropped_n = self.idx = 0
        self.running = False
        self.loop: threading.Thread | None = None
        self.server, self.port = _trigger_endpoint(self.triggers.put)  # answered once there is room

    def _inspect(self, img) -> None:
        m = cv2.cvtColor(img, cv2.COLOR_BGR2Lab).reshape(-1, 3).mean(axis=0)
        lab = (m[0] * 100.0 / 255.0, m[1] - 128.0, m[2] - 128.0)
        ref = [float(v) for v in EXPECTED.split(",")]
        de = _ciede2000(lab, ref)
        ok = de <= TOLERANCE
        self.count += 1
        rec = {"ts": time.time(), "frame_id": self.count, "verdict": "OK" if ok else "NG", "score": round(de, 4),
               "threshold": TOLERANCE, "module": "color",
               "details": {"delta_e": round(de, 3), "ref_lab": ref, "measured_lab": [round(float(v), 2) for v in lab],
                           "tolerance": TOLERANCE, "reason": "color_match" if ok else "color_mismatch"}}
        if not ok:
            stem = str(self.folder / f"{int(rec['ts'] * 1000)}_{self.count}_NG")
            cv2.imwrite(stem + ".jpg", img)
            cv2.imwrite(stem + "_heat.jpg", _heat_canvas(img, ref, lab, de, ok))
            rec["image"], rec["heatmap"] = stem + ".jpg", stem + "_heat.jpg"
        self.history.write(json.dumps(rec) + "\n")
        self.history.flush()
        self.plc.send(rec)

    def _road(self) -> None:
        while self.running:
            try:
                self.triggers.get(timeout=0.2)
            except queue.Empty:
                continue
            self._inspect(self.grab())

    def verdicts(self) -> list[str]:
        return [json.loads(x)["verdict"] for x in (self.folder / "results.jsonl").read_text().splitlines()]

    def close(self):
        super().close()
        self.history.close()


def _heat_canvas(img, ref_lab, lab, de: float, ok: bool):
    """The colour inspector's picture as an image (see _ref_overlay)."""
    return _picture(_ref_overlay(img, ref_lab, lab, de, ok))


# Fires as fast as it is answered (or `gap` seconds after each answer) for `secs` seconds;
# prints "go" and "end" as it starts and stops, then the answer times and statuses.
_SOURCE = r"""
import http.client, json, sys, time
port, secs, gap = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
times, statuses = [], {}
print("go", flush=True)
end = time.perf_counter() + secs
i = 0
while time.perf_counter() < end:
    t0 = time.perf_counter()
    conn.request("POST", "/runtime/trigger", body=json.dumps({"i": i}), headers={"Content-Type": "application/json"})
    resp = conn.getresponse()
    resp.read()
    times.append(time.perf_counter() - t0)
    statuses[resp.status] = statuses.get(resp.status, 0) + 1
    if resp.status not in (200, 429):
        raise SystemExit(f"trigger {i}: {resp.status}")
    i += 1
    if gap:
        time.sleep(gap)
print("end", flush=True)
print(json.dumps({"times": times, "statuses": statuses}))
"""


_PLC_CHILD = r"""
import sys
from lorsa.io.sink.modbus_sim import ModbusServerSim
sim = ModbusServerSim(host="127.0.0.1", port=int(sys.argv[1]), unit_id=1)
sim.start()
print("ready", flush=True)
sys.stdin.read()
sim.stop()
"""


class _PlcProcess:
    """The fake PLC in a process of its own, as a line's PLC is a device of its own: in the
    road's process it would take turns with the road for the interpreter."""

    def __init__(self, port: int):
        self.port = port
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        self.proc = subprocess.Popen([sys.executable, "-c", _PLC_CHILD, str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            raise RuntimeError(f"the fake PLC did not start: {self.proc.communicate()[1][-500:]}")

    def get_register(self, address: int) -> int:
        from pymodbus.client import ModbusTcpClient

        from lorsa.io._fieldbus_shim import unit

        client = ModbusTcpClient(host="127.0.0.1", port=self.port, timeout=2.0)
        try:
            client.connect()
            return client.read_holding_registers(address, count=1, **unit(1)).registers[0]
        finally:
            client.close()

    def stop(self) -> None:
        try:
            self.proc.communicate(input="", timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def _one_source(road, secs: float, gap: float = 0.0) -> tuple[float, list[float], dict]:
    """(inspections per second while one client process fires, its answer times, answers by
    status). The rate is the road's own count over the client's firing time."""
    proc = subprocess.Popen([sys.executable, "-c", _SOURCE, str(road.port), str(secs), str(gap)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if proc.stdout.readline().strip() != "go":
            raise RuntimeError(f"the trigger source failed: {proc.stderr.read()[-500:]}")
        n0, t0 = _inspected(road), time.perf_counter()
        line = proc.stdout.readline().strip()
        n1, t1 = _inspected(road), time.perf_counter()
        # Read through the same buffered pipe as the lines above (communicate() would read
        # the pipe underneath, past what the buffer already took).
        out, err = proc.stdout.read(), proc.stderr.read()
        proc.wait(60)
        if line != "end" or proc.returncode != 0:
            raise RuntimeError(f"the trigger source failed: {err.strip()[-500:]}")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    data = json.loads(out)
    if not _wait(lambda: road.done() >= _fired(road), 30.0):
        raise RuntimeError("the source's triggers never all came through")
    return (n1 - n0) / (t1 - t0), data["times"], data["statuses"]


def _fired(road) -> int:
    return road.ctx.engine.status()["triggers"]["fired"] if isinstance(road, _Ours) else road.done()


def _pct(times: list[float], q: float) -> float:
    s = sorted(times)
    return s[min(len(s) - 1, int(q * len(s)))] if s else float("nan")


# Time between the idle road's triggers: several times one 1080p inspection and its records.
_IDLE_GAP_S = 0.15


def _one_source_rows(tmp: Path, shape, secs: float, rounds: int) -> list[dict]:
    """One trigger source firing as fast as it is answered, on frames of a real camera size,
    half NG, against the minimal line (the rounds alternate the sides; the best of each
    counts); then the answer to a trigger while both lanes inspect at capacity against the
    same request to the idle road (fired once the last frame was inspected)."""
    h, w = shape
    work = tmp / f"source_{w}x{h}"
    frames = work / "frames"
    _frames(frames, 4, shape, ".bmp")
    plc_ports = _free_port(), _free_port()
    sims = []
    ours = line = None
    try:
        sims = [_PlcProcess(p) for p in plc_ports]
        ours = _Ours(work, frames, plc_ports[0])
        line = _MinimalLine(work, frames, plc_ports[1])
        _warm(ours, line)
        best = {"ours": (0.0, [], {}), "line": (0.0, [], {})}
        for _ in range(rounds):
            for name, road in (("ours", ours), ("line", line)):
                got = _one_source(road, secs)
                if got[0] > best[name][0]:
                    best[name] = got
        # Idle: each trigger comes well after the one before it was inspected and recorded.
        _, idle, _ = _one_source(ours, max(3.0, secs / 2), _IDLE_GAP_S)
        ours.stop()
        line.stop()
        whole = ours.accounted(sims[0])
        v_line = line.verdicts()
        assert v_line[:2] == ["OK", "NG"] and ours.verdicts()[:2] == ["OK", "NG"], (v_line[:2], ours.verdicts()[:2])
        (r_ours, times, st_ours), (r_line, _, st_line) = best["ours"], best["line"]
        rows = [row(f"serve one source {w}x{h}, as fast as answered", 1.0 / max(r_ours, 1e-9),
                    1.0 / max(r_line, 1e-9), unit="inspections", per_call=1,
                    note=f"goal 1.5x; best of {rounds} x {secs:.0f} s: ours {r_ours:.1f}/s (answers {st_ours}), "
                         f"minimal line {r_line:.1f}/s (answered once its 4-deep queue has room); run total "
                         f"{whole['fired']} fired = {whole['inspected']} inspected + {whole['dropped']} dropped, "
                         f"records and PLC sequence = inspected; fake PLCs in processes of their own")]
        for q in (0.5, 0.99):
            rows.append(row(f"serve trigger answer p{q * 100:.0f}, lanes busy vs idle", _pct(times, q), _pct(idle, q),
                            note=f"ours: {len(times)} answers while one source keeps both lanes inspecting "
                                 f"({r_ours:.1f}/s) against {len(idle)} to the idle road; ratio = idle / busy"))
        return rows
    finally:
        _close_all((ours, line), sims)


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

        (t_ours, post_ours, refused), dropped = _burst(ours, n_burst), ours.dropped()
        t_ref, post_ref, _ = _burst(ref, n_burst)
        inspected, ref_inspected = n_burst - dropped, n_burst - ref.dropped()
        # Per inspected frame on both sides: frames a queue dropped make neither look faster.
        rows.append(row(f"serve road burst, {n_burst} triggers", t_ours / max(inspected, 1),
                        t_ref / max(ref_inspected, 1), unit="inspections", per_call=1,
                        note=f"{n_burst / t_ours:,.0f} triggers/s taken, {inspected} inspected, {dropped} dropped "
                             f"by the 4-deep drop-oldest queue (reference: the same queue, {ref_inspected} "
                             f"inspected, {ref.dropped()} dropped)"))
        post_gap = 0.05  # the road is idle again when the next trigger comes
        answer_ours, answer_ref = _client_posts(ours, n_paced, post_gap), _client_posts(ref, n_paced, post_gap)
        rows.append(row("serve stage: HTTP trigger (POST, keep-alive)", answer_ours, answer_ref,
                        note=f"per POST answered, a client process firing every {post_gap * 1e3:.0f} ms"))
        rows.append(row("serve stage: HTTP trigger during the burst", post_ours, post_ref,
                        note=f"per POST answered while the road inspects (ours inspected {inspected} frames "
                             f"meanwhile, the reference {ref_inspected}; ours: {refused} answered 429, sent again)"))
        ours.stop()
        ref.stop()
        rows.extend(_stage_rows(ours, ref, frames, plc_ours, rounds, k))
        rows.extend(_one_source_rows(tmp, _ROAD_GOALS[0][0], 3.0 if quick else 10.0, 1 if quick else 2))
        for shape, goal in _ROAD_GOALS:
            rows.extend(_road_row(tmp, shape, goal, int(goal) if quick else int(goal * 5), 1 if quick else 2))
        return rows
    finally:
        _close_all((ours, ref), sims)
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        shutil.rmtree(tmp, ignore_errors=True)
