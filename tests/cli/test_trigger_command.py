"""`lorsa io trigger` against a small local HTTP server that answers like (and unlike) a line server."""
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

# base path -> (status, content type, body); the command appends /runtime/trigger.
REPLIES = {
    "/ok": (200, "application/json", b'{"status": "queued"}'),
    "/bare": (200, "application/json", b"{}"),
    "/busy": (409, "application/json", b'{"detail": "no run is active"}'),
    "/nested": (400, "application/json", '{"detail": {"message": "트리거 소스가 software 가 아님", "code": 3}}'.encode()),
    "/nomsg": (422, "application/json", b'{"detail": {"field": "meta"}}'),
    "/html": (502, "text/html", b"<html><body>Bad gateway</body></html>"),
    "/plain": (200, "text/plain", b"fired!"),
    "/list": (200, "application/json", b"[1, 2]"),
    "/errlist": (500, "application/json", b'["boom"]'),
    "/longko": (200, "text/plain; charset=utf-8", ("가" * 250).encode()),
}


class _Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.seen.append((self.path, self.headers.get("Content-Type"), json.loads(body)))
        base = self.path[: -len("/runtime/trigger")] if self.path.endswith("/runtime/trigger") else "?"
        if base == "/slow":
            time.sleep(1.5)
            status, ctype, payload = 200, "application/json", b"{}"
        else:
            status, ctype, payload = REPLIES.get(base, (404, "text/plain", b"not here"))
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        try:
            self.wfile.write(payload)
        except OSError:
            pass

    def log_message(self, *args):
        pass


@pytest.fixture
def server():
    srv = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    srv.daemon_threads = True
    srv.block_on_close = False
    srv.seen = []
    t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    t.start()
    yield srv
    srv.shutdown()
    srv.server_close()


def _base(srv, path=""):
    return f"http://127.0.0.1:{srv.server_address[1]}{path}"


def test_success_posts_the_meta_as_json(lorsa, server):
    url = _base(server, "/ok")
    r = lorsa("io", "trigger", "--url", url + "//", "--meta", "lot=A7", "--meta", "n=5", "--meta", "n=6",
              "--meta", "flag=TRUE", "--meta", "x=1.5")
    assert (r.returncode, r.stdout, r.stderr) == (0, f"[ok] queued  {url}/runtime/trigger\n", "")
    assert server.seen == [("/ok/runtime/trigger", "application/json", {"lot": "A7", "n": 6, "flag": True, "x": 1.5})]


def test_success_without_status_says_fired_and_empty_body(lorsa, server):
    r = lorsa("io", "trigger", "--url", _base(server, "/bare"))
    assert r.stdout == f"[ok] fired  {_base(server, '/bare')}/runtime/trigger\n"
    assert server.seen[0][2] == {}


@pytest.mark.parametrize("path, line", [
    ("/busy", "[!!] 409: no run is active"),
    ("/nested", "[!!] 400: 트리거 소스가 software 가 아님"),
    ("/nomsg", '[!!] 422: {"field": "meta"}'),
    ("/html", "[!!] 502: <html><body>Bad gateway</body></html>"),
    ("/errlist", '[!!] 500: ["boom"]'),
])
def test_error_replies(lorsa, server, path, line):
    r = lorsa("io", "trigger", "--url", _base(server, path))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", line + "\n")


@pytest.mark.parametrize("path, words", [
    ("/plain", "but the reply is not JSON: fired!"),
    ("/list", "but the reply is not a JSON object: [1, 2]"),
    ("/longko", "but the reply is not JSON: " + "가" * 200),
])
def test_success_status_with_an_unusable_reply_is_a_failure(lorsa, server, path, words):
    r = lorsa("io", "trigger", "--url", _base(server, path))
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr == f"[!!] 200 from {_base(server, path)}/runtime/trigger {words}\n"


def test_no_reply_within_the_timeout(lorsa, server):
    r = lorsa("io", "trigger", "--url", _base(server, "/slow"), "--timeout", "0.5")
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith(f"[!!] no reply from {_base(server, '/slow')}/runtime/trigger within 0.5 s")
    assert "Traceback" not in r.stderr


def test_closed_port(lorsa, free_port):
    url = f"http://127.0.0.1:{free_port()}"
    r = lorsa("io", "trigger", "--url", url)
    assert r.returncode == 1 and r.stdout == ""
    first, second = r.stderr.splitlines()
    assert first.startswith(f"[!!] cannot reach {url}/runtime/trigger: ") and "refused" in first.lower()
    assert second == "        is `lorsa serve` running there?"
