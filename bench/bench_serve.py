"""The whole road of one inspection through the line server, against the leanest plain line.

Road: HTTP POST /runtime/trigger -> grab from a folder camera -> colour inspection -> record
store (history line, NG frame and heat map) -> fake PLC registers over Modbus TCP.

Ours: `lorsa`'s application context with its run engine behind the line server. The
reference is the smallest plain Python line that does the same work, as a user would write
it: a single-thread http.server endpoint hands triggers to one inspection thread through a
4-deep queue (a trigger past four waiting is answered 429); the thread reads the frame with
cv2.imread, takes the 8-bit cv2.cvtColor(..., COLOR_BGR2Lab) + cv2.mean and its CIEDE2000
difference, writes an NG frame and its heat map with cv2.imwrite, appends one JSON line and
writes four PLC registers with pymodbus.

Each side runs in a process of its own, with its fake PLC in another; the trigger sources
are client processes too. The sides take turns in blocks (the order alternating block by
block) and each row prints the median of the per-block ratios with their spread (min-max):
a shared, busy machine moves both sides of a pair alike.

The per-stage rows time each piece of the road in this process against the same piece of
the plain line.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import queue
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

import cv2
import numpy as np

GOOD = (128, 128, 128)
BAD = (90, 90, 200)
EXPECTED = "53.585,0,0"
TOLERANCE = 5.0
PID = "bench"


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _frames(folder: Path, n: int, shape, every_ng: bool = False) -> list[Path]:
    """BMP frames (a folder camera hands these out about as a camera driver would: no PNG
    decode on the road), OK and NG alternating, or all NG."""
    folder.mkdir(parents=True, exist_ok=True)
    rng = np.random.default_rng(7)
    out = []
    for i in range(n):
        img = np.empty((*shape, 3), np.uint8)
        img[:] = BAD if every_ng or i % 2 else GOOD
        noise = rng.integers(-3, 4, img.shape)
        img = np.clip(img.astype(np.int16) + noise, 0, 255).astype(np.uint8)
        p = folder / f"part_{i:03d}.bmp"
        cv2.imwrite(str(p), img)
        out.append(p)
    return out


def _wait(cond, timeout: float) -> bool:
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True


# -- the plain line's pieces ------------------------------------------------------------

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


def _heat_canvas(img, ref_lab, lab, de: float, ok: bool):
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
    return canvas


def _lean_lab(img) -> tuple:
    """8-bit cvtColor + cv2.mean, scaled to L 0..100 and signed a, b."""
    m = cv2.mean(cv2.cvtColor(img, cv2.COLOR_BGR2Lab))
    return m[0] * 100.0 / 255.0, m[1] - 128.0, m[2] - 128.0


class _LeanPlc:
    def __init__(self, port: int):
        from pymodbus.client import ModbusTcpClient

        from lorsa.io._fieldbus_shim import unit

        self.kw = unit(1)
        self.client = ModbusTcpClient(host="127.0.0.1", port=port, timeout=1.0)
        self.client.connect()
        self.seq = 0

    def send(self, rec: dict) -> None:
        self.seq = (self.seq + 1) & 0xFFFF
        values = (1 if rec["verdict"] == "OK" else 2, min(int(rec["score"] * 1000), 65535), self.seq,
                  zlib.crc32(PID.encode()) & 0xFFFF)
        for addr, v in zip((100, 101, 102, 103), values):
            self.client.write_register(addr, v, **self.kw)


class _MinimalLine:
    """The leanest plain line (see the module's text)."""

    def __init__(self, work: Path, frames: Path, plc_port: int):
        from http.server import BaseHTTPRequestHandler, HTTPServer

        self.files = sorted(frames.glob("*.bmp"))
        self.folder = work / "minimal" / "logs"
        self.folder.mkdir(parents=True)
        self.history = open(self.folder / "results.jsonl", "a", encoding="utf-8")
        self.plc = _LeanPlc(plc_port)
        self.triggers: queue.Queue = queue.Queue(maxsize=4)
        self.count = self.idx = 0
        self.ref = [float(v) for v in EXPECTED.split(",")]
        line = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802
                meta = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"{}")
                try:
                    line.triggers.put_nowait(meta)
                    code, body = 200, b'{"status": "fired"}'
                except queue.Full:
                    code, body = 429, b'{"detail": "busy"}'
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *a):
                pass

        self.server = HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self._road, daemon=True).start()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def inspect(self, img) -> None:
        lab = _lean_lab(img)
        de = _ciede2000(lab, self.ref)
        ok = de <= TOLERANCE
        self.count += 1
        rec = {"ts": time.time(), "frame_id": self.count, "verdict": "OK" if ok else "NG", "score": round(de, 4),
               "threshold": TOLERANCE, "module": "color",
               "details": {"delta_e": round(de, 3), "ref_lab": self.ref, "measured_lab": [round(v, 2) for v in lab],
                           "tolerance": TOLERANCE, "reason": "color_match" if ok else "color_mismatch"}}
        if not ok:
            stem = str(self.folder / f"{int(rec['ts'] * 1000)}_{self.count}_NG")
            cv2.imwrite(stem + ".jpg", img)
            cv2.imwrite(stem + "_heat.jpg", _heat_canvas(img, self.ref, lab, de, ok))
            rec["image"], rec["heatmap"] = stem + ".jpg", stem + "_heat.jpg"
        self.history.write(json.dumps(rec) + "\n")
        self.history.flush()
        self.plc.send(rec)

    def _road(self) -> None:
        while True:
            self.triggers.get()
            img = cv2.imread(str(self.files[self.idx % len(self.files)]), cv2.IMREAD_COLOR)
            self.idx += 1
            self.inspect(img)

    def figures(self) -> dict:
        return {"inspected": self.count, "pending": self.triggers.qsize(), "dropped": 0}

    def verdicts(self) -> list[str]:
        self.history.flush()
        return [json.loads(x)["verdict"] for x in (self.folder / "results.jsonl").read_text().splitlines()]


class _OursRoad:
    """The application context with its run engine behind the line server."""

    def __init__(self, work: Path, frames: Path, plc_port: int):
        import logging

        import yaml

        logging.getLogger("lorsa").setLevel(logging.ERROR)  # 429 summaries would flood the table
        site = work / "ours" / "site.yaml"
        site.parent.mkdir(parents=True)
        self.artifacts = work / "ours" / "artifacts"
        io = {"camera": {"driver": "file", "params": {"path": str(frames), "loop": True}},
              "trigger": {"source": "software"},
              "sinks": [{"type": "ledger_feed", "params": {}},
                        {"type": "plc_word_sink", "params": {"host": "127.0.0.1", "port": plc_port}}]}
        site.write_text(yaml.safe_dump({"io": io}), encoding="utf-8")
        os.environ["LORSA_CONFIG"] = str(site)
        os.environ["LORSA_ARTIFACTS_DIR"] = str(self.artifacts)
        os.environ["LORSA_CONFIG_DIR"] = str(work / "ours" / "config")
        from lorsa import server as srv
        from lorsa.appwiring import AppContext

        self.ctx = AppContext()
        self.ctx.init()
        self.ctx.products.save(PID, {"product_id": PID, "modules": [
            {"name": "color", "config": {"expected": EXPECTED, "tolerance": TOLERANCE}}]})
        self.server = srv.make_server(self.ctx, "127.0.0.1", 0, None)
        threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True).start()
        self.port = self.server.server_address[1]
        self.ctx.engine.start(PID)

    def figures(self) -> dict:
        st = self.ctx.engine.status()
        t = st["triggers"]
        return {"inspected": t["inspected"], "pending": t["pending"], "dropped": t["dropped"],
                "fired": t["fired"], "grab_failed": t["grab_failed"], "discarded": t["discarded"],
                "sinks": [(s["delivered"], s["failed"]) for s in st["sinks"]]}

    def verdicts(self) -> list[str]:
        path = self.artifacts / "products" / PID / "logs" / "results.jsonl"
        return [json.loads(x)["verdict"] for x in path.read_text(encoding="utf-8").splitlines()]

    def stop(self) -> None:
        self.ctx.engine.stop()


def _road_main(side: str, work: str, frames: str, plc_port: int) -> None:
    """A road's process: prints its port, then answers one line per command on stdin
    ("n": its figures; "v": its verdicts, once stopped; "q": stop and leave)."""
    road = (_OursRoad if side == "ours" else _MinimalLine)(Path(work), Path(frames), plc_port)
    print(json.dumps({"port": road.port}), flush=True)
    for cmd in sys.stdin:
        cmd = cmd.strip()
        if cmd == "n":
            print(json.dumps(road.figures()), flush=True)
        elif cmd == "v":
            if isinstance(road, _OursRoad):
                road.stop()
            print(json.dumps({"verdicts": road.verdicts(), **road.figures()}), flush=True)
        elif cmd == "q":
            break


# -- the processes ----------------------------------------------------------------------

def _env() -> dict:
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


_PLC_CHILD = r"""
import sys
from lorsa.io.sink.modbus_sim import ModbusServerSim
sim = ModbusServerSim(host="127.0.0.1", port=int(sys.argv[1]), unit_id=1)
sim.start()
print("ready", flush=True)
sys.stdin.read()
print(sim.get_register(102), flush=True)
sim.stop()
"""


class _Child:
    def __init__(self, argv: list[str], first: str | None = None):
        self.proc = subprocess.Popen([sys.executable, *argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=_env())
        self.first = self.proc.stdout.readline().strip()
        if not self.first or (first is not None and self.first != first):
            self.kill()
            raise RuntimeError(f"{argv[:3]} did not start: {self.proc.stderr.read()[-800:]}")

    def ask(self, cmd: str) -> dict:
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"a road process ended: {self.proc.stderr.read()[-800:]}")
        return json.loads(line)

    def finish(self) -> str:
        try:
            out, _ = self.proc.communicate(input="q\n", timeout=20)
            return out
        except subprocess.TimeoutExpired:
            self.kill()
            return ""

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class _Road:
    """A road (ours or the minimal line) in its own process with its fake PLC in another."""

    def __init__(self, side: str, work: Path, frames: Path):
        self.side = side
        self.plc_port = _free_port()
        self.plc = _Child(["-c", _PLC_CHILD, str(self.plc_port)], "ready")
        try:
            self.child = _Child([str(Path(__file__).resolve()), "--road", side, "--work", str(work),
                                 "--frames", str(frames), "--plc", str(self.plc_port)])
        except Exception:
            self.plc.kill()
            raise
        self.port = json.loads(self.child.first)["port"]

    def figures(self) -> dict:
        return self.child.ask("n")

    def settle(self, timeout: float = 60.0) -> None:
        """Waits until every trigger taken has been inspected."""
        if not _wait(lambda: self.figures()["pending"] == 0, timeout):
            raise RuntimeError(f"{self.side}: triggers never all came through")

    def close(self) -> dict:
        """Stops the road and checks its account: every trigger taken inspected, each with its
        history line and PLC write (the PLC's sequence register holds the count)."""
        try:
            fig = self.child.ask("v")
        finally:
            self.child.finish()
            reg = self.plc.finish().strip()
        n = fig["inspected"]
        assert len(fig["verdicts"]) == n, (self.side, len(fig["verdicts"]), n)
        assert reg == str(n & 0xFFFF), (self.side, reg, n)
        if self.side == "ours":
            assert fig["pending"] == 0 and fig["fired"] == n + fig["dropped"] + fig["grab_failed"] + fig["discarded"], fig
            assert all(d == n and f == 0 for d, f in fig["sinks"]), fig["sinks"]
        return fig

    def kill(self) -> None:
        self.child.kill()
        self.plc.kill()


# One client: fires for `secs` seconds, as fast as answered (or `gap` seconds apart); a 429
# is sent again 2 ms later. Prints "go" as it starts, then the answer times and statuses.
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
    if resp.status == 429:
        time.sleep(0.002)
    i += 1
    if gap:
        time.sleep(gap)
print(json.dumps({"times": times, "statuses": statuses}))
"""

# Seconds the sources fire before the counted window opens (the lanes fill up) and after it ends.
_LEAD = 0.4


def _block(road: _Road, clients: int, secs: float, gap: float = 0.0) -> tuple[float, list[float], dict]:
    """(inspections per second over the counted window, every answer time, answers by status)
    while `clients` client processes fire at the road."""
    procs = [subprocess.Popen([sys.executable, "-c", _SOURCE, str(road.port), str(secs + 2 * _LEAD), str(gap)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(clients)]
    try:
        for p in procs:
            if p.stdout.readline().strip() != "go":
                raise RuntimeError(f"a trigger source failed: {p.stderr.read()[-500:]}")
        time.sleep(_LEAD)
        n0, t0 = road.figures()["inspected"], time.perf_counter()
        time.sleep(secs)
        n1, t1 = road.figures()["inspected"], time.perf_counter()
        times, statuses = [], {}
        for p in procs:
            out, err = p.communicate(timeout=60)
            if p.returncode != 0:
                raise RuntimeError(f"a trigger source failed: {err.strip()[-500:]}")
            data = json.loads(out.strip().splitlines()[-1])
            times += data["times"]
            for k, v in data["statuses"].items():
                statuses[k] = statuses.get(k, 0) + v
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    road.settle()
    return (n1 - n0) / (t1 - t0), times, statuses


def _pct(times: list[float], q: float) -> float:
    s = sorted(times)
    return s[min(len(s) - 1, int(q * len(s)))] if s else float("nan")


def _spread(ratios: list[float]) -> str:
    return f"median of {len(ratios)} paired blocks, spread {min(ratios):.2f}-{max(ratios):.2f}x"


def _paired_row(name: str, goal: str, roads: dict, clients: int, secs: float, blocks: int) -> tuple[dict, list]:
    """Interleaved paired blocks, ours then the line, the line then ours, ...: the row carries
    the median rate of each side and the median per-block ratio with its spread."""
    from _common import row

    ratios, rates, busy_times = [], {"ours": [], "line": []}, []
    for b in range(blocks):
        order = ("ours", "line") if b % 2 == 0 else ("line", "ours")
        got = {}
        for side in order:
            rate, times, _ = _block(roads[side], clients, secs)
            got[side] = rate
            rates[side].append(rate)
            if side == "ours":
                busy_times.append(times)
        ratios.append(got["ours"] / max(got["line"], 1e-9))
    r_ours, r_line = statistics.median(rates["ours"]), statistics.median(rates["line"])
    ratio = statistics.median(ratios)
    # The row's times are per inspection, chosen so that their quotient is the median ratio.
    r = row(name, 1.0 / max(r_ours, 1e-9), 1.0 / max(r_ours, 1e-9) * ratio, unit="inspections", per_call=1,
            note=f"{goal}; {_spread(ratios)}; ours {r_ours:.1f}/s, minimal line {r_line:.1f}/s "
                 f"({clients} client{'s' if clients > 1 else ''}, {secs:.1f} s blocks)")
    return r, busy_times


def _roads(tmp: Path, name: str, shape, every_ng: bool = False) -> tuple[Path, dict]:
    work = tmp / name
    frames = work / "frames"
    _frames(frames, 4, shape, every_ng)
    roads = {}
    try:
        for side in ("ours", "line"):
            roads[side] = _Road(side, work, frames)
        for road in roads.values():  # first use: the inspector is taught and the modules load
            _block(road, 1, 0.3)
    except Exception:
        for road in roads.values():
            road.kill()
        raise
    return work, roads


def _close(roads: dict, want_first: tuple[str, ...]) -> None:
    try:
        for side, road in roads.items():
            fig = road.close()
            assert tuple(fig["verdicts"][:len(want_first)]) == want_first, (side, fig["verdicts"][:4])
    finally:
        for road in roads.values():
            road.kill()


def _road_rows(tmp: Path, quick: bool) -> list[dict]:
    from _common import row

    secs, blocks = (1.0, 2) if quick else (4.0, 6)
    rows = []
    for shape, label in (((1080, 1920), "1920x1080"), ((1944, 2592), "2592x1944 (5 MP)")):
        _, roads = _roads(tmp, f"one_{shape[1]}", shape)
        try:
            r, busy = _paired_row(f"serve one source {label}, half NG", "goal 1.5x", roads, 1, secs, blocks)
            rows.append(r)
            if shape[0] == 1080:
                # The trigger's answer while the lanes inspect at capacity, against the idle road
                # (each trigger well after the one before it was inspected and recorded).
                idle = []
                for _ in range(blocks):
                    _, t, _ = _block(roads["ours"], 1, secs, 0.15)
                    idle.append(t)
                p95_busy = [_pct(t, 0.95) for t in busy]
                p95_idle = [_pct(t, 0.95) for t in idle]
                p50_idle = [_pct(t, 0.5) for t in idle]
                bound = statistics.median(p95_idle) + 2 * statistics.median(p50_idle)
                busy95 = statistics.median(p95_busy)
                rows.append(row("serve trigger answer p95, lanes busy vs idle bound", busy95, bound,
                                note=f"goal busy p95 <= idle p95 + 2 x idle p50 "
                                     f"({'met' if busy95 <= bound else 'NOT met'}); busy p95 per block "
                                     f"{min(p95_busy) * 1e3:.2f}-{max(p95_busy) * 1e3:.2f} ms, idle p95 "
                                     f"{min(p95_idle) * 1e3:.2f}-{max(p95_idle) * 1e3:.2f} ms, idle p50 "
                                     f"{statistics.median(p50_idle) * 1e3:.2f} ms; ratio = bound / busy p95"))
                r, _ = _paired_row("serve 4 clients 1920x1080, half NG", "goal 2x", roads, 4, secs, blocks)
                rows.append(r)
        finally:
            _close(roads, ("OK", "NG"))
    _, roads = _roads(tmp, "all_ng", (1080, 1920), every_ng=True)
    try:
        r, _ = _paired_row("serve one source 1920x1080, every frame NG", "goal 1.2x", roads, 1, secs, blocks)
        rows.append(r)
    finally:
        _close(roads, ("NG", "NG"))
    return rows


# -- the stages, in this process --------------------------------------------------------

def _stage_rows(tmp: Path, quick: bool) -> list[dict]:
    import yaml

    from _common import best_of, row
    from lorsa.inspection.modules.color.analyzer import delta_e, mean_lab
    from lorsa.management.record_vault import RecordVault

    rounds, k = (2, 3) if quick else (5, 10)
    frames = _frames(tmp / "stage_frames", 2, (1080, 1920))
    good, bad = (cv2.imread(str(p)) for p in frames)
    ref = [float(v) for v in EXPECTED.split(",")]
    rows = []

    t_ours = best_of(lambda: mean_lab(good), repeat=rounds, number=k)
    t_ref = best_of(lambda: _lean_lab(good), repeat=rounds, number=k)
    assert np.allclose(mean_lab(good), _lean_lab(good), atol=0.6), (mean_lab(good), _lean_lab(good))
    rows.append(row("serve stage: colour mean 1920x1080", t_ours, t_ref,
                    note="mean_lab (exact L*a*b*) vs 8-bit cvtColor + cv2.mean"))

    site = tmp / "stage" / "site.yaml"
    site.parent.mkdir(parents=True)
    site.write_text(yaml.safe_dump({"io": {"camera": {"driver": "file", "params": {"path": str(tmp)}}}}))
    os.environ["LORSA_CONFIG"] = str(site)
    os.environ["LORSA_ARTIFACTS_DIR"] = str(tmp / "stage" / "artifacts")
    os.environ["LORSA_CONFIG_DIR"] = str(tmp / "stage" / "config")
    from lorsa.appwiring import AppContext

    ctx = AppContext()
    ctx.init()
    ctx.products.save(PID, {"product_id": PID, "modules": [
        {"name": "color", "config": {"expected": EXPECTED, "tolerance": TOLERANCE}}]})
    service = ctx.inspection
    service.prepare(PID)

    def lean(img):
        lab = _lean_lab(img)
        de = _ciede2000(lab, ref)
        return _heat_canvas(img, ref, lab, de, False) if de > TOLERANCE else None

    for f, verdict in ((good, "OK"), (bad, "NG")):
        res = service.inspect(PID, f, 0, with_overlay=None)
        assert res.verdict.value == verdict and abs(delta_e(_lean_lab(f), ref) - res.details["delta_e"]) < 0.5
    t_ours = best_of(lambda: [service.inspect(PID, f, 0, with_overlay=None) for f in (good, bad)],
                     repeat=rounds, number=k) / 2
    t_ref = best_of(lambda: [lean(f) for f in (good, bad)], repeat=rounds, number=k) / 2
    rows.append(row("serve stage: colour inspection, NG overlay", t_ours, t_ref,
                    note="OK and NG frame; the line's overlay is its picture (no PNG)"))

    result = service.inspect(PID, bad, 1, with_overlay=None)
    vault = RecordVault(tmp / "stage" / "vault")
    folder = tmp / "stage" / "lean"
    folder.mkdir()
    history = open(folder / "results.jsonl", "a", encoding="utf-8")
    lab = _lean_lab(bad)
    de = _ciede2000(lab, ref)

    def ours_append():
        result.inspected_at = time.time()  # a name of its own each time
        vault.append(PID, result, bad)

    def lean_append():
        rec = {"ts": time.time(), "frame_id": 1, "verdict": "NG", "score": round(de, 4),
               "details": {"delta_e": round(de, 3), "measured_lab": [round(v, 2) for v in lab]}}
        stem = str(folder / f"{int(rec['ts'] * 1000)}_1_NG")
        cv2.imwrite(stem + ".jpg", bad)
        cv2.imwrite(stem + "_heat.jpg", _heat_canvas(bad, ref, lab, de, False))
        rec["image"], rec["heatmap"] = stem + ".jpg", stem + "_heat.jpg"
        history.write(json.dumps(rec) + "\n")
        history.flush()

    t_ours = best_of(ours_append, repeat=rounds, number=k)
    t_ref = best_of(lean_append, repeat=rounds, number=k)
    history.close()
    rows.append(row("serve stage: record NG (line, frame, heat map)", t_ours, t_ref,
                    note="RecordVault.append vs two cv2.imwrite + a JSON line (the line's heat map "
                         "drawn in its time, ours drawn by the inspection)"))
    return rows


def run(quick: bool) -> list[dict]:
    saved = {key: os.environ.get(key) for key in ("LORSA_CONFIG", "LORSA_ARTIFACTS_DIR", "LORSA_CONFIG_DIR")}
    tmp = Path(tempfile.mkdtemp(prefix="bench_serve_"))
    try:
        rows = _road_rows(tmp, quick)
        rows.extend(_stage_rows(tmp, quick))
        return rows
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--road", choices=("ours", "line"), required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--frames", required=True)
    ap.add_argument("--plc", type=int, required=True)
    a = ap.parse_args()
    _road_main(a.road, a.work, a.frames, a.plc)
