"""Real processes of a test line: `lorsa serve`, `lorsa io fake-plc`, `lorsa io trigger`, ... on 127.0.0.1."""
from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import numpy as np
import yaml
from PIL import Image

SRC = Path(__file__).resolve().parents[2] / "src"
# Start-up imports the whole package on a possibly loaded 2-core machine.
START_TIMEOUT_S = 30.0


def free_ports(n: int) -> list[int]:
    socks = []
    try:
        for _ in range(n):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def wait_for(cond, timeout: float, step: float = 0.05, what: str = "condition"):
    end = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(step)


def write_frames(folder: Path, colours_bgr) -> list[Path]:
    folder.mkdir(parents=True, exist_ok=True)
    paths = []
    for i, bgr in enumerate(colours_bgr):
        img = np.empty((48, 64, 3), np.uint8)
        img[:] = bgr[::-1]
        p = folder / f"frame_{i:03d}.png"
        Image.fromarray(img).save(p)
        paths.append(p)
    return paths


COLOR = {"name": "color", "config": {"expected": "50,0,0"}}
PLC = {"type": "plc_word_sink", "params": {"host": "127.0.0.1", "timeout_s": 0.2}}


def plc_override(**params):
    """A product's io section: the record-store sink and a PLC sink with these params."""
    return {"io": {"sinks": [{"type": "ledger_feed"}, {**PLC, "params": {**PLC["params"], **params}}]}}


# A coil trigger that can work, and each of its settings that cannot, with the words of the refusal.
COIL = {"host": "127.0.0.1", "port": 5020, "coil": 0, "edge": "rising", "timeout_s": 0.2}
COIL_REFUSED = [
    ("edge", "sideways", "params['edge'] must be \"rising\" or \"falling\", got 'sideways'"),
    ("edge", "", "params['edge'] must be \"rising\" or \"falling\", got ''"),
    ("coil", -1, "params['coil'] must be a coil address (a whole number from 0 to 65535), got -1"),
    ("coil", 70000, "params['coil'] must be a coil address (a whole number from 0 to 65535), got 70000"),
    ("coil", True, "params['coil'] must be a coil address (a whole number from 0 to 65535), got True"),
    ("port", 0, "params['port'] must be a TCP port (a whole number from 1 to 65535), got 0"),
    ("unit_id", 300, "params['unit_id'] must be a Modbus unit id (a whole number from 0 to 255), got 300"),
    ("host", "", "params['host'] must be a host name or IP address (letters, digits, '.', '-', '_' or ':'), got ''"),
    ("host", "127.0.0.1 x", "params['host'] must be a host name or IP address"),
    ("poll_ms", True, "params['poll_ms'] must be a number of milliseconds from 0 to 3600000, got True"),
    ("timeout_s", 0, "params['timeout_s'] must be a number of seconds above 0 and at most 10.0, got 0"),
]

# Settings that can never work, each refused at the start with a detail that names it.
NEVER_WORK = [
    ({"modules": []}, "'modules' lists no inspection module"),
    ({"modules": [{"name": "no_such_module"}]}, "unknown inspection module: no_such_module - use one of: color"),
    ({"modules": [{"name": "color", "config": {"expected": "50,0,0", "tolerance": "abc"}}]},
     "color: `tolerance` must be a number, got 'abc'"),
    ({"modules": [{"name": "color", "config": {"expected": "x"}}]}, "color: `expected` must look like 'L,a,b'"),
    ({"modules": [COLOR], "roi": {"x": "a"}}, "roi: 'x' must be a whole number of pixels, got 'a'"),
    ({"modules": [COLOR], "roi": [0, 0, 8, 8]}, "'roi' must be a map of x, y, w and h"),
    ({"modules": [COLOR], **plc_override(port=70000)}, "params['port'] must be a TCP port (a whole number from 1 to 65535), got 70000"),
    ({"modules": [COLOR], **plc_override(seq_register="abc")},
     "params['seq_register'] must be an integer register address or null, got 'abc'"),
    ({"modules": [{"name": "color", "config": {"expected": "nan,0,0"}}]},
     "color: `expected` must be three finite numbers 'L,a,b', got 'nan,0,0'"),
    ({"modules": [{"name": "color", "config": {"expected": "0,inf,0"}}]}, "color: `expected` must be three finite"),
    ({"modules": [{"name": "color", "config": {"expected": "120,0,0"}}]},
     "color: `expected` lightness L must lie between 0 and 100, got '120,0,0'"),
    ({"modules": [{"name": "color", "config": {"expected": "-1,0,0"}}]}, "color: `expected` lightness L must lie"),
    # An empty `expected` is no colour: with nothing taught, nothing to judge against.
    ({"modules": [{"name": "color", "config": {"expected": ""}}]},
     "color: needs a golden sample image or a reference colour (expected='L,a,b')"),
    ({"modules": ["color"]}, "color: needs a golden sample image or a reference colour"),
    *[({"modules": [{"name": "color", "config": {"expected": "50,0,0", "tolerance": bad}}]},
       f"color: `tolerance` must be a colour difference of 0 or more, got {bad!r}") for bad in (-1, "nan", "inf")],
    ({"modules": "color"}, "'modules' must be a list of inspection modules, each a name or a map"),
    ({"modules": [COLOR], "roi": {"w": 0, "h": 8}}, "roi: 'w' must be 1 pixel or more, got 0"),
    ({"modules": [COLOR], "roi": {"w": 8, "h": -8}}, "roi: 'h' must be 1 pixel or more, got -8"),
    ({"modules": [COLOR], "roi": {"x": -20, "w": 10}}, "lies outside any frame"),
    ({"modules": [COLOR], "io": {"sinks": [{"type": "relay_sink", "params": {"ok_pin": "x"}}]}},
     "RelaySinkSink: params['ok_pin'] must be an integer pin number, got 'x'"),
    ({"modules": [COLOR], "io": {"sinks": {"type": "ledger_feed"}}}, "'sinks' must be a list of sink maps"),
    ({"modules": [COLOR], **plc_override(host="")}, "params['host'] must be a host name or IP address (letters, digits, '.', '-', '_' or ':'), got ''"),
    ({"modules": [COLOR], **plc_override(host=["plc"])}, "params['host'] must be a host name or IP address"),
    ({"modules": [COLOR], **plc_override(port=1.5)}, "params['port'] must be a TCP port (a whole number from 1 to 65535), got 1.5"),
    ({"modules": [COLOR], **plc_override(port=True)}, "params['port'] must be a TCP port (a whole number from 1 to 65535), got True"),
    ({"modules": [COLOR], **plc_override(score_register=100)},
     "params['score_register'] and params['verdict_register'] are both register 100"),
    ({"modules": [COLOR], **plc_override(score_scale=-1)}, "params['score_scale'] must be a finite number of 0 or more"),
    ({"modules": [COLOR], **plc_override(timeout_s=1e9)},
     "params['timeout_s'] must be a number of seconds above 0 and at most 10"),
    *[({"modules": [COLOR], "io": {"trigger": {"source": "coil_watch", "params": {**COIL, key: bad}}}},
       "trigger settings (source 'coil_watch'): CoilWatchTrigger: " + words)
      for key, bad, words in COIL_REFUSED],
    ({"modules": [COLOR], "io": {"camera": {"driver": "file", "params": {"path": ""}}}},
     "camera settings (driver 'file'): StillReader: params['path'] is required: the folder of images to replay"),
    ({"modules": [COLOR], "io": {"camera": {"driver": "webcam"}}},
     "unknown camera driver 'webcam' - use one of: drop_inbox, file, harvester, opencv"),
    ({"modules": [COLOR], "io": {"trigger": {"source": "plc"}}},
     "unknown trigger source 'plc' - use one of: coil_watch, hardware, software"),
    ({"modules": [COLOR], "io": {"sinks": [{"type": "plc"}]}},
     "unknown sink type 'plc' - use one of: ledger_feed, plc_word_sink, relay_sink"),
    ({"modules": [COLOR], "io": {"sinks": [{"type": "ledger_feed", "params": {"ng_image_save": "maybe"}}]}},
     "LedgerFeed: params['ng_image_save'] must be true or false, got 'maybe'"),
    ({"modules": [COLOR], "io": {"sinks": [{"type": "relay_sink", "params": {"ng_pin": True}}]}},
     "RelaySinkSink: params['ng_pin'] must be an integer pin number, got True"),
    ({"modules": [COLOR], **plc_override(host="127.0.0.1 x")},
     "params['host'] must be a host name or IP address (letters, digits, '.', '-', '_' or ':'), got '127.0.0.1 x'"),
    ({"modules": [COLOR], **plc_override(unit_id=300)},
     "params['unit_id'] must be a Modbus unit id (a whole number from 0 to 255), got 300"),
    ({"modules": [{"name": "color", "config": {"expected": "50,500,0"}}]},
     "color: `expected` a* must lie between -128 and 127, got '50,500,0'"),
    ({"modules": [{"name": "color", "config": {"expected": "50,0,-129"}}]},
     "color: `expected` b* must lie between -128 and 127, got '50,0,-129'"),
    ({"modules": [{"name": "color", "config": {"expected": "50,0,0", "tolerance": True}}]},
     "color: `tolerance` must be a colour difference of 0 or more (a number), got True"),
    # Opening the camera fails: refused at the last step, leaving the same state as the others.
    ({"modules": [COLOR], "io": {"camera": {"params": {"path": "/nonexistent/frames"}}}}, "/nonexistent/frames"),
]


class Line:
    """Environment and processes of one test line; every process is stopped at close()."""

    def __init__(self, tmp: Path):
        self.tmp = tmp
        self.config_dir = tmp / "config"
        self.site = self.config_dir / "site.yaml"
        self.artifacts = tmp / "artifacts"
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("LORSA_", "QUELBRANT_"))}
        self.env.update({
            "PYTHONPATH": str(SRC), "PYTHONUNBUFFERED": "1",
            "LORSA_CONFIG_DIR": str(self.config_dir), "LORSA_CONFIG": str(self.site),
            "LORSA_ARTIFACTS_DIR": str(self.artifacts), "LORSA_WEIGHTS_DIR": str(tmp / "weights"),
            "LORSA_CACHE_DIR": str(tmp / "cache"), "HOME": str(tmp / "home"),
            "XDG_CONFIG_HOME": str(tmp / "home" / ".config"), "XDG_DATA_HOME": str(tmp / "home" / ".local"),
            "XDG_CACHE_HOME": str(tmp / "home" / ".cache"),
        })
        self.procs: list[tuple[subprocess.Popen, object]] = []
        self.port: int | None = None
        self.server: subprocess.Popen | None = None
        self.server_out: Path | None = None

    # -- files --

    def write_site(self, io: dict) -> None:
        self.config_dir.mkdir(parents=True, exist_ok=True)
        self.site.write_text(yaml.safe_dump({"io": io}), encoding="utf-8")

    def write_product(self, pid: str, expected: str, tolerance: float = 5.0, **extra) -> Path:
        folder = self.artifacts / "products" / pid
        folder.mkdir(parents=True, exist_ok=True)
        definition = {"product_id": pid, "name": pid,
                      "modules": [{"name": "color", "config": {"expected": expected, "tolerance": tolerance}}],
                      **extra}
        path = folder / "product.json"
        path.write_text(json.dumps(definition), encoding="utf-8")
        return path

    def logs(self, pid: str) -> Path:
        return self.artifacts / "products" / pid / "logs"

    def history(self, pid: str) -> list[dict]:
        path = self.logs(pid) / "results.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines() if line.strip()]

    # -- processes --

    def spawn(self, *args: str, name: str) -> tuple[subprocess.Popen, Path]:
        out = self.tmp / f"{name}.out"
        fh = open(out, "wb")
        p = subprocess.Popen([sys.executable, "-m", "lorsa", *args], env=self.env, cwd=self.tmp,
                             stdout=fh, stderr=subprocess.STDOUT)
        self.procs.append((p, fh))
        return p, out

    def run(self, *args: str, timeout: float = 30.0) -> subprocess.CompletedProcess:
        return subprocess.run([sys.executable, "-m", "lorsa", *args], env=self.env, cwd=self.tmp,
                              capture_output=True, text=True, timeout=timeout)

    def serve(self, *extra: str) -> subprocess.Popen:
        (self.port,) = free_ports(1)
        self.server, self.server_out = self.spawn("serve", "--port", str(self.port), *extra, name="serve")
        wait_for(lambda: self.server.poll() is not None or self._healthy(), START_TIMEOUT_S, 0.1, "lorsa serve")
        assert self.server.poll() is None, self.server_out.read_text()
        return self.server

    def _healthy(self) -> bool:
        try:
            return self.call("GET", "/api/health")[0] == 200
        except OSError:
            return False

    @property
    def url(self) -> str:
        return f"http://127.0.0.1:{self.port}"

    def call(self, method: str, path: str, body=None, headers=None, timeout: float = 10.0):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                raw = resp.read()
                status, ctype = resp.status, resp.headers.get("Content-Type", "")
        except urllib.error.HTTPError as exc:
            raw, status, ctype = exc.read(), exc.code, exc.headers.get("Content-Type", "")
        return status, (json.loads(raw) if ctype.startswith("application/json") else raw)

    def fake_plc(self, *ports: int, watch="100,101,102,103", coils="") -> tuple[subprocess.Popen, Path]:
        args = ["io", "fake-plc", "--port", ",".join(map(str, ports)), "--watch", watch]
        if coils:
            args += ["--watch-coils", coils]
        p, out = self.spawn(*args, name=f"fake-plc-{ports[0]}")
        wait_for(lambda: p.poll() is not None or out.read_text().count("fake PLC on") == len(ports),
                 START_TIMEOUT_S, 0.1, "fake PLC start")
        assert p.poll() is None, out.read_text()
        return p, out

    def terminate(self, p: subprocess.Popen, timeout: float) -> float:
        """SIGTERM, then the seconds until the process ended (kill after `timeout`)."""
        t0 = time.monotonic()
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(5)
            raise AssertionError(f"process did not end within {timeout} s of SIGTERM")
        return time.monotonic() - t0

    def close(self) -> None:
        for p, fh in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p, fh in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
            fh.close()


def read_registers(port: int, first: int = 100, count: int = 4) -> list[int]:
    """Holding registers of a fake PLC, read with a plain Modbus client."""
    from pymodbus.client import ModbusTcpClient

    from lorsa.io._fieldbus_shim import unit

    client = ModbusTcpClient(host="127.0.0.1", port=port, timeout=2.0)
    try:
        assert client.connect()
        reply = client.read_holding_registers(first, count=count, **unit(1))
        return list(reply.registers)
    finally:
        client.close()


def reg_lines(out: Path, port: int | None = None) -> dict[int, list[int]]:
    """Register change lines printed by `lorsa io fake-plc`, per address, in order."""
    seen: dict[int, list[int]] = {}
    tag = f"[{port}] " if port is not None else ""
    for line in out.read_text().splitlines():
        line = line.strip()
        if tag and not line.startswith(tag):
            continue
        line = line[len(tag):]
        if line.startswith("reg ") and " = " in line:
            addr, value = line[4:].split(" = ")
            seen.setdefault(int(addr), []).append(int(value))
    return seen
