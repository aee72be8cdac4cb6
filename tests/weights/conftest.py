"""Fixtures for the weights manager: private folders, a test manifest, files and their digests."""
import hashlib
import json
import os
import random
import subprocess
import sys
import threading
import time
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from lorsa import weights as w


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class Env:
    """The folders of one test and a helper to install a manifest."""

    def __init__(self, tmp_path, monkeypatch):
        self.tmp = tmp_path
        self.cache = tmp_path / "cache"
        self.root = tmp_path / "operator"
        self.manifest_path = tmp_path / "manifest" / "weights_manifest.json"
        self._mp = monkeypatch

    def module_dir(self, module, model_set="v1"):
        return self.cache / "models" / model_set / module

    def write_manifest(self, modules=None, *, sets=None, repo="acme/weights", tag="w1"):
        """Writes the manifest (set v1 with `modules` unless `sets` is given) and drops the stored one."""
        doc = {"sets": sets} if sets is not None else {"sets": {"v1": {"repo": repo, "tag": tag, "modules": modules or {}}}}
        self.manifest_path.parent.mkdir(parents=True, exist_ok=True)
        self.manifest_path.write_text(json.dumps(doc), encoding="utf-8")
        self._mp.setattr(w, "_manifest_cache", None)
        return doc

    def spec(self, data: bytes, **extra):
        d = {"sha256": sha(data), "size": len(data)}
        d.update(extra)
        return d

    def base_url(self, url):
        self._mp.setenv("LORSA_WEIGHTS_BASE_URL", url)


@pytest.fixture
def env(tmp_path, monkeypatch):
    e = Env(tmp_path, monkeypatch)
    for var in ("LORSA_MODEL_DIR", "LORSA_WEIGHTS_BASE_URL", "QUELBRANT_CACHE_DIR"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("LORSA_CACHE_DIR", str(e.cache))
    monkeypatch.setenv("LORSA_WEIGHTS_DIR", str(e.root))
    monkeypatch.setenv("LORSA_CONFIG_DIR", str(tmp_path / "config"))
    monkeypatch.setenv("LORSA_ARTIFACTS_DIR", str(tmp_path / "artifacts"))
    monkeypatch.setattr(w, "_MANIFEST_PATH", e.manifest_path)
    monkeypatch.setattr(w, "_manifest_cache", None)
    monkeypatch.setattr(w, "MODEL_SET", "v1")
    return e


def place(path, data: bytes = b"x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def listing(folder):
    """Every entry below a folder, as sorted relative POSIX paths."""
    out = []
    for base, dirs, files in os.walk(folder):
        for n in dirs + files:
            out.append(os.path.relpath(os.path.join(base, n), folder).replace(os.sep, "/"))
    return sorted(out)


def wait_until(cond, timeout=20.0):
    """Polls `cond` until it holds; fails the test after `timeout` seconds."""
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, "timed out waiting"
        time.sleep(0.02)


def run_python(code, *args):
    """Starts `code` in a new interpreter that imports this checkout's lorsa."""
    src = os.path.dirname(os.path.dirname(w.__file__))
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=dict(os.environ, PYTHONPATH=src))


CONTENT = {"data/a.txt": b"alpha", "data/sub/b.bin": os.urandom(3000), "top.txt": b"top"}


def make_zip(path, members=CONTENT):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return path


# ---------------------------------------------------------------------------
# A loopback HTTP server with Range support and scripted misbehaviour
# ---------------------------------------------------------------------------


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        srv = self.server.owner
        path = self.path.split("?", 1)[0]
        srv.requests.append((path, dict(self.headers)))
        act = srv.script.get(path, {})
        if act.get("stall_head"):  # connected, but no reply at all
            srv.stop.wait(10)
            self.close_connection = True
            return
        if "trickle" in act:  # a body with no announced end, a few bytes at a time, for as long as it is read
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            while not srv.stop.is_set():
                try:
                    self.wfile.write(act["trickle"])
                    self.wfile.flush()
                except OSError:
                    return
                srv.stop.wait(0.02)
            return
        if "delay" in act:  # a slow server: each reply starts after a random wait of up to `delay` seconds
            time.sleep(random.uniform(0, act["delay"]))
        if "status" in act:
            return self._plain(act["status"])
        if "redirect" in act:
            self.send_response(302)
            self.send_header("Location", act["redirect"])
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        f = srv.folder / path.lstrip("/")
        if not f.is_file():
            return self._plain(404)
        data = f.read_bytes()
        start = 0
        rng = self.headers.get("Range")
        if rng and not act.get("ignore_range"):
            start = int(rng.split("=", 1)[1].split("-", 1)[0])
            if start >= len(data):
                return self._plain(416)
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
        else:
            self.send_response(200)
        body = data[start:]
        self.send_header("Content-Length", str(act.get("length", len(body))))  # "length": a reply that lies
        self.end_headers()
        if "gated" in act:  # the n-th request of this path: its first `cut` bytes, then the rest once `gate` is set
            cut, gate = act["gated"][[p for p, _ in srv.requests].count(path) - 1]
            self.wfile.write(body[:cut])
            self.wfile.flush()
            gate.wait(30)
            self.wfile.write(body[cut:])
            return
        if "cut" in act:  # a body cut off mid-stream
            self.wfile.write(body[:act["cut"]])
            self.wfile.flush()
            self.close_connection = True
            return
        if "stall" in act:  # part of the body, then silence
            self.wfile.write(body[:act["stall"]])
            self.wfile.flush()
            srv.stop.wait(10)
            self.close_connection = True
            return
        self.wfile.write(body)

    def _plain(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()


class Server:
    """Serves the files of `folder`; `script[path]` makes one path misbehave."""

    def __init__(self, folder):
        self.folder = folder
        self.script = {}
        self.requests = []
        self.stop = threading.Event()
        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.owner = self
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def url(self, path=""):
        return f"http://127.0.0.1:{self.httpd.server_address[1]}/{path}"

    def paths(self):
        return [p for p, _ in self.requests]

    def close(self):
        self.stop.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def server(tmp_path):
    folder = tmp_path / "www"
    folder.mkdir()
    s = Server(folder)
    yield s
    s.close()
