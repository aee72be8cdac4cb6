"""Fixtures of the line-server tests: a small stand-in context for the HTTP layer, free ports."""
from __future__ import annotations

import http.client
import json
import socket
import threading
from dataclasses import dataclass, field
from pathlib import Path

import pytest

from lorsa import server as srv
from lorsa.runtime.engine import EngineError


@pytest.fixture(autouse=True)
def _tmp_home(tmp_path, monkeypatch):
    """Every folder the package may look at lives under the test's tmp folder."""
    for name, sub in (("LORSA_CONFIG_DIR", "config"), ("LORSA_ARTIFACTS_DIR", "artifacts"),
                      ("LORSA_WEIGHTS_DIR", "weights"), ("LORSA_CACHE_DIR", "cache")):
        monkeypatch.setenv(name, str(tmp_path / sub))
    monkeypatch.setenv("LORSA_CONFIG", str(tmp_path / "config" / "site.yaml"))
    monkeypatch.delenv("LORSA_DEBUG", raising=False)


@pytest.fixture(autouse=True)
def _keep_logging():
    """run() sets up console logging as the command does; give the other tests theirs back."""
    import logging

    root = logging.getLogger()
    handlers, level = list(root.handlers), root.level
    named = [logging.getLogger(n) for n in ("lorsa", "pymodbus", "pymodbus.client", "pymodbus.transport")]
    levels = [lg.level for lg in named]
    yield
    root.handlers[:] = handlers
    root.setLevel(level)
    for lg, lv in zip(named, levels):
        lg.setLevel(lv)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class FakeConfig:
    raw: dict
    artifacts_dir: Path
    path: Path | None = None


class FakeProducts:
    def __init__(self, ids=(), root: Path | None = None):
        self._ids = sorted(ids)
        self._root = root

    def ids(self):
        return list(self._ids)

    def exists(self, pid):
        if "/" in pid or pid in ("", ".", ".."):
            raise ValueError(f"bad product id: {pid!r}")
        if self._root is not None:  # asks the file system, as the product store does
            (self._root / pid / "product.json").is_file()
        return pid in self._ids


class FakeEngine:
    """Records calls and answers like the run engine does for the server."""

    def __init__(self, trigger_source="software"):
        self.trigger_source = trigger_source
        self.product_id = None
        self.fired: list = []
        self.calls: list = []
        self.start_error: Exception | None = None

    def start(self, product_id):
        self.calls.append(("start", product_id))
        if self.start_error is not None:
            raise self.start_error
        if self.product_id is not None:
            raise EngineError("a run is already active")
        self.product_id = product_id

    def stop(self):
        self.calls.append(("stop",))
        self.product_id = None

    def is_running(self):
        return self.product_id is not None

    def update_config(self, config):
        self.calls.append(("update_config", config))

    def fire_trigger(self, meta, *, wake=True):
        if self.product_id is None:
            raise EngineError("no run is active")
        if self.trigger_source != "software":
            raise EngineError(
                f"the configured trigger is not the software trigger (trigger.source={self.trigger_source})")
        self.fired.append(meta)
        self.calls.append(("fire", wake))

    def wake_trigger(self):
        self.calls.append(("wake",))

    def status(self):
        return {"state": "RUNNING" if self.product_id else "IDLE", "product_id": self.product_id,
                "running": self.product_id is not None,
                "counts": {"total": len(self.fired), "OK": len(self.fired), "NG": 0, "ERROR": 0},
                "dropped": 0, "last": None}


@dataclass
class FakeContext:
    config: FakeConfig
    products: FakeProducts
    engine: FakeEngine = field(default_factory=FakeEngine)
    record_vault: object = None
    inspection: object = None
    shut_down: int = 0

    def shutdown(self):
        self.shut_down += 1
        if self.engine.is_running():
            self.engine.stop()


class Client:
    """Plain requests to a server on 127.0.0.1, one connection each."""

    def __init__(self, port):
        self.port = port

    def request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=5)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, dict(resp.getheaders()), data
        finally:
            conn.close()

    def json(self, method, path, body=None, headers=None):
        status, hdrs, data = self.request(method, path, body, headers)
        assert hdrs["Content-Type"].startswith("application/json"), data
        return status, json.loads(data)


@pytest.fixture
def fake_ctx(tmp_path):
    frames = tmp_path / "frames"
    frames.mkdir()
    config = FakeConfig(raw={"io": {"camera": {"driver": "file", "params": {"path": str(frames)}}}},
                        artifacts_dir=tmp_path / "artifacts")
    return FakeContext(config=config, products=FakeProducts(["demo", "other"], root=tmp_path / "products"))


@pytest.fixture
def serve(fake_ctx):
    """serve(ctx=None, token=None) -> Client for a line server on a free loopback port."""
    started = []

    def start(ctx=None, token=None):
        server = srv.make_server(ctx or fake_ctx, "127.0.0.1", 0, token)
        t = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        t.start()
        started.append((server, t))
        return Client(server.server_address[1])

    yield start
    for server, t in started:
        server.shutdown()
        server.server_close()
        t.join(5)
