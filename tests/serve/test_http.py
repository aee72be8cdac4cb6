"""The line server's HTTP API against a stand-in context: routes, errors, access."""
from __future__ import annotations

import io
import json
import socket
import threading
import time
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from lorsa import server as srv

from .conftest import free_port
from .lineprocs import COLOR, NEVER_WORK, plc_override


def test_health_and_products(serve):
    c = serve()
    status, body = c.json("GET", "/api/health")
    assert status == 200 and body["status"] == "ok" and body["running"] is False
    assert c.json("GET", "/api/products") == (200, {"products": ["demo", "other"]})


def test_run_start_status_trigger_stop(serve, fake_ctx):
    c = serve()
    engine = fake_ctx.engine
    assert c.json("POST", "/api/runtime/start", {"product_id": "demo"}) == \
        (200, {"status": "started", "product_id": "demo", "taught": []})
    status, body = c.json("GET", "/api/runtime/status")
    assert status == 200 and body["state"] == "RUNNING" and body["product_id"] == "demo"

    # The posted map travels as the trigger's metadata; an empty body is an empty map.
    assert c.json("POST", "/runtime/trigger", {"line": 3, "ok": True, "name": "부품"}) == (200, {"status": "fired"})
    assert c.json("POST", "/runtime/trigger") == (200, {"status": "fired"})
    assert engine.fired == [{"line": 3, "ok": True, "name": "부품"}, {}]
    # Each fire is queued without waking the run, which is woken once its reply is written.
    end = time.monotonic() + 5.0
    while engine.calls.count(("wake",)) < 2 and time.monotonic() < end:
        time.sleep(0.01)
    assert sorted(c for c in engine.calls if c[0] in ("fire", "wake")) == [("fire", False)] * 2 + [("wake",)] * 2

    status, body = c.json("POST", "/api/runtime/start", {"product_id": "other"})
    assert status == 409 and body["detail"] == "a run is already active"

    assert c.json("POST", "/api/runtime/stop") == (200, {"status": "stopped"})
    assert c.json("POST", "/api/runtime/stop") == (200, {"status": "idle"})
    assert not engine.is_running()


@pytest.mark.parametrize("source, detail", [
    (None, "no run is active"),
    ("coil_watch", "the configured trigger is not the software trigger (trigger.source=coil_watch)"),
])
def test_trigger_that_cannot_fire_is_an_error_with_detail(serve, fake_ctx, source, detail):
    if source is not None:
        fake_ctx.engine.trigger_source = source
        fake_ctx.engine.start("demo")
    status, body = serve().json("POST", "/runtime/trigger", {})
    assert status == 409 and body == {"detail": detail}
    assert fake_ctx.engine.fired == []


@pytest.mark.parametrize("method, path, body, status, detail_part", [
    ("POST", "/api/runtime/start", b"{not json", 400, "not valid JSON"),
    ("POST", "/api/runtime/start", b"\xff\xfe", 400, "not UTF-8"),
    ("POST", "/api/runtime/start", b"[1, 2]", 400, "must be a JSON object"),
    ("POST", "/api/runtime/start", b"{}", 400, "product_id"),
    ("POST", "/api/runtime/start", b'{"product_id": 7}', 400, "product_id"),
    ("POST", "/api/runtime/start", b'{"product_id": "nope"}', 404, "unknown product: nope"),
    ("POST", "/api/runtime/start", b'{"product_id": "../x/y"}', 400, "bad product id"),
    ("POST", "/api/runtime/start", b'{"product_id": "\\ud800"}', 400, "lone surrogate"),
    ("POST", "/api/runtime/start", b'{"product_id": "' + b"p" * 5000 + b'"}', 400, "bad product id"),
    ("POST", "/api/runtime/start", b"[" * 100_000 + b"]" * 100_000, 400, "nested too deeply"),
    ("POST", "/api/runtime/start", b'{"a": ' * 5_000 + b"1" + b"}" * 5_000, 400, "nested too deeply"),
    ("POST", "/api/runtime/start", b'{"product_id": "demo", "n": ' + b"7" * 4301 + b"}", 400,
     "integer too long to read (at most 4300 digits)"),
    ("POST", "/runtime/trigger", b'{"frame_id": ' + b"7" * 4301 + b"}", 400,
     "integer too long to read (at most 4300 digits)"),
    ("POST", "/runtime/trigger", b'"text"', 400, "must be a JSON object"),
    ("POST", "/runtime/trigger", b"{oops", 400, "not valid JSON"),
    ("POST", "/runtime/trigger", b'{"frame_id": "\\udc00x"}', 400, "lone surrogate"),
    ("POST", "/runtime/trigger", b'{"frame_id": [1]}', 400, "'frame_id' must be a text or an integer"),
    ("POST", "/runtime/trigger", b'{"note": "' + b"x" * (srv._MAX_META + 1) + b'"}', 413, "metadata too large"),
    ("GET", "/api/nothing", None, 404, "no such path: /api/nothing"),
    ("GET", "/", None, 404, "no such path: /"),
    ("GET", "/runtime/trigger", None, 405, "use POST"),
    ("DELETE", "/api/products", None, 405, "use GET"),
])
def test_bad_requests_get_4xx_with_detail(serve, fake_ctx, method, path, body, status, detail_part):
    got, headers, data = serve().request(method, path, body, {"Content-Type": "application/json"})
    assert got == status
    payload = json.loads(data)
    assert detail_part in payload["detail"]
    assert "Traceback" not in data.decode("utf-8", "replace")
    assert not fake_ctx.engine.is_running()
    if status == 405:
        assert headers["Allow"] in ("GET", "POST")


def test_engine_failure_at_start_is_500_with_detail_not_a_trace(serve, fake_ctx):
    class CameraFault(Exception):
        pass

    fake_ctx.engine.start_error = CameraFault("StillReader: no images in /nowhere")
    status, body = serve().json("POST", "/api/runtime/start", {"product_id": "demo"})
    assert status == 500 and body == {"detail": "run start failed: StillReader: no images in /nowhere"}


def test_unexpected_error_in_a_route_is_500_json(serve, fake_ctx, monkeypatch):
    monkeypatch.setattr(fake_ctx.engine, "status", lambda: 1 / 0)
    status, body = serve().json("GET", "/api/runtime/status")
    assert status == 500 and body["detail"].startswith("internal error: ZeroDivisionError")


def test_oversized_and_chunked_bodies_are_refused(serve):
    c = serve()
    status, _, data = c.request("POST", "/runtime/trigger", None,
                                {"Content-Length": str(srv._MAX_BODY + 1)})
    assert status == 413 and "too large" in json.loads(data)["detail"]
    status, _, data = c.request("POST", "/runtime/trigger", None, {"Transfer-Encoding": "chunked"})
    assert status == 411


@pytest.mark.parametrize("request_line, status", [
    (b"BLAH /api/health HTTP/1.1", 501),
    (b"GET /api/health HTTP/7.1", 505),
    (b"GET /api/health HTTP/x", 400),
])
def test_malformed_requests_are_answered_as_json(serve, request_line, status):
    c = serve()
    with socket.create_connection(("127.0.0.1", c.port), timeout=5) as s:
        s.sendall(request_line + b"\r\nHost: x\r\n\r\n")
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    head, _, body = reply.decode().partition("\r\n\r\n")
    assert head.splitlines()[0].split()[1] == str(status)
    assert "detail" in json.loads(body)


def test_keep_alive_connection_serves_several_requests(serve, fake_ctx):
    import http.client

    c = serve()
    fake_ctx.engine.start("demo")
    conn = http.client.HTTPConnection("127.0.0.1", c.port, timeout=5)
    try:
        for i in range(3):
            conn.request("POST", "/runtime/trigger", body=json.dumps({"i": i}),
                         headers={"Content-Type": "application/json"})
            resp = conn.getresponse()
            assert resp.status == 200 and json.loads(resp.read()) == {"status": "fired"}
        # an error reply whose body was read keeps the connection usable too
        conn.request("POST", "/api/runtime/start", body=b"{bad", headers={})
        resp = conn.getresponse()
        assert resp.status == 400
        resp.read()
        conn.request("GET", "/api/health")
        assert conn.getresponse().status == 200
    finally:
        conn.close()
    assert fake_ctx.engine.fired == [{"i": 0}, {"i": 1}, {"i": 2}]


# -- capture --

def _write_frames(folder, colours):
    for i, bgr in enumerate(colours):
        img = np.zeros((24, 32, 3), np.uint8)
        img[:] = bgr[::-1]
        Image.fromarray(img).save(folder / f"f{i}.png")


def test_capture_returns_a_jpeg_of_the_configured_camera(serve, fake_ctx, tmp_path):
    _write_frames(tmp_path / "frames", [(0, 0, 255)])  # pure red, BGR
    status, headers, data = serve().request("POST", "/api/io/capture?driver=file")
    assert status == 200 and headers["Content-Type"] == "image/jpeg"
    img = np.asarray(Image.open(io.BytesIO(data)).convert("RGB"))
    assert img.shape == (24, 32, 3)
    r, g, b = img.reshape(-1, 3).mean(axis=0)
    assert r > 200 and g < 50 and b < 50  # colours were swapped to RGB for the encoder


@pytest.mark.parametrize("query, status, detail_part", [
    ("?driver=nosuch", 400, "unknown camera driver"),
    ("", 503, "no images"),                       # configured file camera on an empty folder
    ("?driver=drop_inbox", 503, "capture failed"),  # another driver gets no parameters from the request
])
def test_capture_errors(serve, query, status, detail_part):
    got, _, data = serve().request("POST", "/api/io/capture" + query)
    assert got == status and detail_part in json.loads(data)["detail"]


def test_capture_takes_no_path_from_the_request(serve, fake_ctx, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    _write_frames(elsewhere, [(0, 255, 0)])
    fake_ctx.config.raw["io"]["camera"]["params"]["path"] = str(tmp_path / "missing")
    got, _, data = serve().request("POST", f"/api/io/capture?driver=file&path={elsewhere}")
    assert got == 503 and "missing" in json.loads(data)["detail"]


# -- access --

@pytest.mark.parametrize("peer, loopback", [
    ("127.0.0.1", True), ("127.3.2.1", True), ("::1", True), ("::ffff:127.0.0.1", True),
    ("10.0.0.5", False), ("192.168.1.20", False), ("::ffff:10.0.0.5", False), ("fe80::1%eth0", False),
    ("localhost", False),  # a peer is always numeric; a name is never trusted
    ("", False), ("garbage", False),
])
def test_peer_is_loopback(peer, loopback):
    assert srv.peer_is_loopback(peer) is loopback


@pytest.mark.parametrize("host, loopback", [
    ("127.0.0.1", True), ("::1", True), ("[::1]", True), ("localhost", True),
    ("0.0.0.0", False), ("::", False), ("", False), ("10.1.2.3", False),
])
def test_bind_is_loopback(host, loopback):
    assert srv.bind_is_loopback(host) is loopback


@pytest.mark.parametrize("peer, auth, token, allowed", [
    ("127.0.0.1", None, None, True),
    ("127.0.0.1", None, "s3cret", True),          # loopback needs no token
    ("10.0.0.5", None, "s3cret", False),
    ("10.0.0.5", "Bearer s3cret", "s3cret", True),
    ("10.0.0.5", "bearer  s3cret ", "s3cret", True),
    ("10.0.0.5", "Bearer s3cre", "s3cret", False),
    ("10.0.0.5", "Bearer s3cretX", "s3cret", False),
    ("10.0.0.5", "Basic s3cret", "s3cret", False),
    ("10.0.0.5", "s3cret", "s3cret", False),
    ("10.0.0.5", "Bearer ", "s3cret", False),
    ("10.0.0.5", "Bearer 토큰", "토큰", True),
    ("10.0.0.5", "Bearer anything", None, False),  # no token configured: outside is never let in
])
def test_request_allowed(peer, auth, token, allowed):
    assert srv.request_allowed(peer, auth, token) is allowed


def test_token_compared_in_constant_time(monkeypatch):
    seen = []
    real = srv.hmac.compare_digest
    monkeypatch.setattr(srv.hmac, "compare_digest", lambda a, b: seen.append((a, b)) or real(a, b))
    assert srv.request_allowed("10.0.0.5", "Bearer abc", "abc")
    assert seen == [(b"abc", b"abc")]


def test_forwarded_headers_do_not_make_a_remote_peer_local(serve, fake_ctx, monkeypatch):
    # Treat the test's own socket peer as a machine on the line network.
    monkeypatch.setattr(srv, "peer_is_loopback", lambda address: False)
    c = serve(token="s3cret")
    fake_ctx.engine.start("demo")
    spoof = {"X-Forwarded-For": "127.0.0.1", "X-Real-IP": "127.0.0.1", "Forwarded": "for=127.0.0.1",
             "Host": "localhost"}
    for path, method in (("/runtime/trigger", "POST"), ("/api/health", "GET"), ("/api/secret-probe", "GET")):
        status, headers, data = c.request(method, path, b"{}" if method == "POST" else None, spoof)
        assert status == 401 and headers["WWW-Authenticate"].startswith("Bearer")
        assert "token" in json.loads(data)["detail"]
    assert fake_ctx.engine.fired == []
    status, _, _ = c.request("POST", "/runtime/trigger", b"{}", {**spoof, "Authorization": "Bearer wrong"})
    assert status == 401
    status, _, data = c.request("POST", "/runtime/trigger", b"{}", {"Authorization": "Bearer s3cret"})
    assert status == 200 and json.loads(data) == {"status": "fired"}


def test_forwarded_header_naming_a_remote_address_does_not_lock_out_loopback(serve, fake_ctx):
    c = serve(token="s3cret")
    status, _, _ = c.request("GET", "/api/health", None, {"X-Forwarded-For": "203.0.113.9"})
    assert status == 200


def _raw(port, data: bytes, half_close=False) -> tuple[int, dict]:
    """Sends raw bytes, returns the reply's status and JSON body."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    return int(head.split()[1]), json.loads(body)


def test_non_ascii_token_sent_as_utf8_bytes_is_accepted(serve, fake_ctx, monkeypatch):
    monkeypatch.setattr(srv, "peer_is_loopback", lambda address: False)
    c = serve(token="토큰-비밀")
    fake_ctx.engine.start("demo")
    request = (b"POST /runtime/trigger HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 2\r\n"
               b"Authorization: Bearer " + "토큰-비밀".encode("utf-8") + b"\r\n\r\n{}")
    assert _raw(c.port, request) == (200, {"status": "fired"})
    wrong = request.replace("비밀".encode("utf-8"), "비빌".encode("utf-8"))
    assert _raw(c.port, wrong)[0] == 401
    assert fake_ctx.engine.fired == [{}]


def test_body_cut_short_by_the_client_is_refused_not_taken_whole(serve, fake_ctx):
    c = serve()
    fake_ctx.engine.start("demo")
    status, body = _raw(c.port, b"POST /runtime/trigger HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 40\r\n\r\n{}",
                        half_close=True)
    assert status == 400 and "ended after 2 of 40 bytes" in body["detail"]
    assert fake_ctx.engine.fired == []


@pytest.mark.parametrize("name, values, status", [
    ("Content-Length", ("2", "3"), 400), ("Content-Length", ("2", "2"), 200),
    ("Host", ("127.0.0.1", "evil.example"), 400), ("Host", ("127.0.0.1", "127.0.0.1"), 400),
])
def test_a_header_given_twice_is_refused(serve, fake_ctx, name, values, status):
    # Which one counts is a guess a proxy in front may make the other way round.
    c = serve()
    fake_ctx.engine.start("demo")
    head = b"".join(name.encode() + b": " + v.encode() + b"\r\n" for v in values)
    head += b"" if name == "Host" else b"Host: 127.0.0.1\r\n"
    head += b"" if name == "Content-Length" else b"Content-Length: 2\r\n"
    got, body = _raw(c.port, b"POST /runtime/trigger HTTP/1.1\r\nConnection: close\r\n" + head + b"\r\n{} ")
    assert got == status, body
    if status == 400:
        assert body["detail"] == f"the request has more than one {name}: send one"
        assert fake_ctx.engine.fired == []


def _connection_threads() -> int:
    return sum("process_request_thread" in t.name for t in threading.enumerate())


def _wait_for(cond, timeout_s: float = 30.0) -> bool:
    end = time.monotonic() + timeout_s
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def test_thousands_of_idle_connections_hold_a_bounded_number_of_threads(serve, fake_ctx):
    import resource

    limits = resource.getrlimit(resource.RLIMIT_NOFILE)
    soft, hard = limits
    want = 2000 + srv._MAX_CONNECTIONS + 256
    if soft < want and (hard == resource.RLIM_INFINITY or hard >= want):
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    try:
        _idle_connections_bounded(serve, min(2000, resource.getrlimit(resource.RLIMIT_NOFILE)[0]
                                             - srv._MAX_CONNECTIONS - 256))
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, limits)


def _idle_connections_bounded(serve, n: int) -> None:
    assert n >= 500, "too few file descriptors for this test"
    c = serve()
    base = _connection_threads()
    idle = []
    try:
        for _ in range(n):  # connected, never a byte sent
            idle.append(socket.create_connection(("127.0.0.1", c.port), timeout=30))
        # The connections past the limit are answered 503 and closed by the server.
        last = idle[-1]
        reply = b""
        while chunk := last.recv(4096):
            reply += chunk
        head, _, body = reply.partition(b"\r\n\r\n")
        assert head.split()[1] == b"503" and b"Connection: close" in head, reply
        assert "too many connections" in json.loads(body)["detail"]
        assert _connection_threads() - base <= srv._MAX_CONNECTIONS
        # Those served go on being served; once they close, a new client is served again.
        idle[0].sendall(b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        assert idle[0].recv(4096).startswith(b"HTTP/1.1 200")
    finally:
        for s in idle:
            s.close()
    assert _wait_for(lambda: _connection_threads() <= base)
    assert c.json("GET", "/api/health")[0] == 200


def test_a_request_trickling_in_is_cut_at_its_deadline(serve, fake_ctx, monkeypatch):
    # Each byte comes well within the time-out of one read, the whole request never does.
    monkeypatch.setattr(srv, "_REQUEST_TIMEOUT_S", 1.5)
    c = serve()
    base = _connection_threads()
    request = b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"x" * 1000
    with socket.create_connection(("127.0.0.1", c.port), timeout=30) as s:
        started = time.monotonic()
        closed_after = None
        for byte in request:
            try:
                s.sendall(bytes([byte]))
            except OSError:  # reset by the server: cut
                closed_after = time.monotonic() - started
                break
            s.settimeout(0.3)
            try:
                if s.recv(4096) == b"":
                    closed_after = time.monotonic() - started
                    break
            except TimeoutError:
                pass
            except OSError:
                closed_after = time.monotonic() - started
                break
        assert closed_after is not None, "the trickling request was never cut"
        assert 1.0 <= closed_after <= 15.0, closed_after
    assert _wait_for(lambda: _connection_threads() <= base)
    # A request in one piece is served as ever.
    assert c.json("GET", "/api/health")[0] == 200


def test_log_text_has_terminal_control_characters_escaped():
    text = "a\x1b[2J\x07\x7f\x9b\\b\u00e9"
    assert srv._escape_controls(text) == "a\\x1b[2J\\x07\\x7f\\x9b\\\\b\u00e9"


def test_control_characters_of_a_request_line_do_not_reach_the_log(serve, caplog):
    c = serve()
    with caplog.at_level("INFO", logger="lorsa.server"):
        status, _ = _raw(c.port, b"GET /x\x1b[2J\x07 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    assert status == 404
    lines = [r.getMessage() for r in caplog.records if "GET /x" in r.getMessage()]
    assert lines and not any("\x1b" in x or "\x07" in x for x in lines)


def test_client_reset_mid_request_leaves_no_trace_on_the_console(serve, capsys, caplog):
    import struct
    import time

    c = serve()
    with caplog.at_level("DEBUG", logger="lorsa.server"):
        s = socket.create_connection(("127.0.0.1", c.port), timeout=5)
        s.sendall(b"GET /api/he")
        time.sleep(0.2)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # close with a reset
        s.close()
        deadline = time.monotonic() + 5
        while not any("ended" in r.getMessage() for r in caplog.records) and time.monotonic() < deadline:
            time.sleep(0.05)
    assert any("connection from 127.0.0.1 ended" in r.getMessage() for r in caplog.records)
    assert "Traceback" not in capsys.readouterr().err
    assert c.json("GET", "/api/health")[0] == 200


@pytest.mark.parametrize("host, origin, allowed", [
    ("127.0.0.1:8000", None, True),
    ("localhost:8000", None, True),
    ("[::1]:8000", None, True),
    ("linepc:8000", None, True),                                # this machine's own name
    (None, None, True),                                         # an HTTP/1.0 client sends no Host
    ("127.0.0.1:8000", "http://127.0.0.1:8000", True),          # a page served by this server
    ("attacker.example:8000", None, False),                     # DNS rebinding
    ("127.0.0.1:8000", "https://attacker.example", False),      # a cross-site form or fetch
    ("127.0.0.1:8000", "http://127.0.0.1:9999", False),         # another local service's page
    ("127.0.0.1:8000", "null", False),                          # a sandboxed page or a file
])
def test_page_request_allowed(host, origin, allowed):
    assert srv.page_request_allowed(host, origin, frozenset({"linepc"})) is allowed


def test_cross_site_page_cannot_drive_the_loopback_api(serve, fake_ctx):
    c = serve()
    fake_ctx.engine.start("demo")
    for headers in ({"Origin": "https://attacker.example"}, {"Host": "attacker.example"}):
        status, _, data = c.request("POST", "/runtime/trigger", b"{}", headers)
        assert status == 403 and "web pages of other sites" in json.loads(data)["detail"]
        status, _, _ = c.request("POST", "/api/runtime/stop", None, headers)
        assert status == 403
    assert fake_ctx.engine.fired == [] and fake_ctx.engine.is_running()
    own = {"Origin": f"http://127.0.0.1:{c.port}", "Host": f"127.0.0.1:{c.port}"}
    assert c.request("POST", "/runtime/trigger", b"{}", own)[0] == 200


# -- run start refusals of the real engine --

def _real_ctx(tmp_path, io, modules):
    import os

    import yaml

    from lorsa.appwiring import AppContext
    from lorsa.management.product import ProductStore

    site = Path(os.environ["LORSA_CONFIG"])
    site.parent.mkdir(parents=True, exist_ok=True)
    site.write_text(yaml.safe_dump({"site": {"artifacts_dir": str(tmp_path / "art")}, "io": io}), encoding="utf-8")
    ProductStore(tmp_path / "art").save("demo", {"modules": modules})
    ProductStore(tmp_path / "art").save("first", {"modules": [{"name": "color", "config": {"expected": "50,0,0"}}]})
    ctx = AppContext()
    ctx.init()
    return ctx


def test_settings_that_can_never_work_are_refused_at_start(serve, tmp_path, caplog):
    _write_frames(tmp_path / "frames", [(0, 0, 255)])
    io = {"camera": {"driver": "file", "params": {"path": str(tmp_path / "frames")}},
          "trigger": {"source": "software"}, "sinks": [{"type": "ledger_feed"}]}
    ctx = _real_ctx(tmp_path, io, [COLOR])
    try:
        c = serve(ctx)
        seen = []
        for definition, detail_part in NEVER_WORK:
            # The status must name the product last tried, not an earlier one. Written as a
            # hand-edited file is: the store's own save refuses some of these shapes.
            (tmp_path / "art" / "products" / "demo" / "product.json").write_text(json.dumps(definition),
                                                                                  encoding="utf-8")
            status, body = c.json("POST", "/api/runtime/start", {"product_id": "demo"})
            assert status == 422, (definition, body)
            assert body["detail"].startswith("run start failed: ") and detail_part in body["detail"], body
            status, st = c.json("GET", "/api/runtime/status")
            assert st.pop("detail") == body["detail"]
            seen.append(st)
            assert not ctx.engine.is_running()
            assert c.json("POST", "/runtime/trigger", {})[0] == 409
            if definition is not NEVER_WORK[-1][0]:  # refused before anything was taught or kept
                assert not (tmp_path / "art" / "products" / "demo" / "models").exists()
        assert seen[0] == {"state": "idle", "product_id": "demo", "running": False,
                           "counts": {"total": 0, "OK": 0, "NG": 0, "ERROR": 0}, "dropped": 0, "last": None,
                           "triggers": {"fired": 0, "inspected": 0, "dropped": 0, "grab_failed": 0,
                                        "discarded": 0, "pending": 0}, "sinks": []}
        assert all(st == seen[0] for st in seen), seen  # whichever step refused it
        assert not [t.name for t in threading.enumerate() if t.name.startswith(("engine-", "heartbeat"))]
        assert "Traceback" not in caplog.text
        # Fixed settings start.
        ctx.products.save("demo", {"modules": [COLOR], **plc_override(port=free_port())})
        assert c.json("POST", "/api/runtime/start", {"product_id": "demo"})[0] == 200
        assert c.json("POST", "/api/runtime/stop")[0] == 200
    finally:
        ctx.shutdown()


def test_replies_never_fail_on_text_that_is_no_unicode():
    assert json.loads(srv._dumps({"detail": "bad \ud800 id"})) == {"detail": "bad \ud800 id"}
