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

# base path -> (Content-Length or None, chunk, chunks at most, pause between them) of a 200
# reply that goes wrong: a byte every 0.2 s, a size past any trigger reply (announced, or
# sent until the client stops reading), a body cut off after 10 of its 100 bytes.
_MISBEHAVING = {
    "/trickle": (1000, b" ", 200, 0.2),
    "/huge": (600_000_000, b" " * 65536, 1, 0),
    "/endless": (None, b" " * 65536, 1024, 0),
    "/cut": (100, b'{"status": ', 1, 0),
}


def _send_bounded(write, chunk: bytes, count: int, pause: float) -> None:
    """Writes `chunk` up to `count` times, `pause` seconds apart, until the client hangs up."""
    for _ in range(count):
        try:
            write(chunk)
        except OSError:
            return
        time.sleep(pause)


class _Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        self.server.seen.append((self.path, self.headers.get("Content-Type"), json.loads(body)))
        base = self.path[: -len("/runtime/trigger")] if self.path.endswith("/runtime/trigger") else "?"
        if base in _MISBEHAVING:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            length, chunk, count, pause = _MISBEHAVING[base]
            if length is not None:
                self.send_header("Content-Length", str(length))
            self.end_headers()
            self.wfile.flush()
            _send_bounded(self.wfile.write, chunk, count, pause)
            return
        if base == "/silent":
            time.sleep(30)
            return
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


@pytest.mark.parametrize("path, timeout, words", [
    ("/trickle", "1.5", "the reply from {url} did not finish within 1.5 s"),
    ("/huge", "30", "200 from {url} but the reply is larger than 1048576 bytes, more than a trigger reply can be"),
    ("/endless", "30", "200 from {url} but the reply is larger than 1048576 bytes, more than a trigger reply can be"),
    ("/cut", "30", "the reply from {url} broke off: transfer closed with 89 bytes remaining to read"),
])
def test_a_misbehaving_reply_ends_within_the_timeout_with_one_line(lorsa, server, path, timeout, words):
    url = _base(server, path) + "/runtime/trigger"
    start = time.monotonic()
    r = lorsa("io", "trigger", "--url", _base(server, path), "--timeout", timeout, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "[!!] " + words.format(url=url) + "\n")
    assert time.monotonic() - start < 15


@pytest.mark.parametrize("args, line", [
    (["--timeout", "0"], "[!!] --timeout must be a number of seconds above 0, not 0.0"),
    (["--timeout", "-2"], "[!!] --timeout must be a number of seconds above 0, not -2.0"),
    (["--timeout", "inf"], "[!!] --timeout must be a number of seconds above 0, not inf"),
    (["--timeout", "nan"], "[!!] --timeout must be a number of seconds above 0, not nan"),
    (["--url", "ftp://127.0.0.1/"], "[!!] --url must be an http:// or https:// address, not 'ftp://127.0.0.1/'"),
    (["--url", "127.0.0.1:8000"], "[!!] --url must be an http:// or https:// address, not '127.0.0.1:8000'"),
    (["--url", "http://[::1"], "[!!] --url must be an http:// or https:// address, not 'http://[::1'"),
])
def test_arguments_that_cannot_make_a_request(lorsa, args, line):
    r = lorsa("io", "trigger", *args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", line + "\n")


def test_ctrl_c_ends_the_wait_for_a_reply(spawn, server, wait_until):
    waiting = spawn("io", "trigger", "--url", _base(server, "/silent"), "--timeout", "60")
    assert wait_until(lambda: server.seen, timeout=20)
    start = time.monotonic()
    status, out, err = waiting.interrupt()
    assert (status, out, err) == (130, "", "[!!] interrupted\n")
    assert time.monotonic() - start < 10
