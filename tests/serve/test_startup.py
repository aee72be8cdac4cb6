"""Start-up pieces of the line server: the embedded default I/O, refusals, the stop sequence."""
from __future__ import annotations

import argparse
import threading
import time

import numpy as np
import pytest
from PIL import Image

from lorsa import server as srv

from .conftest import Client, FakeConfig, FakeContext, FakeProducts


def _ctx(tmp_path, raw):
    return FakeContext(config=FakeConfig(raw=raw, artifacts_dir=tmp_path / "art", path=tmp_path / "site.yaml"),
                       products=FakeProducts())


def test_default_io_applies_in_memory_when_the_site_has_no_io(tmp_path):
    ctx = _ctx(tmp_path, {"site": {"name": "line 1"}})
    before = ctx.config
    note = srv.apply_default_io(ctx)
    frames = tmp_path / "art" / "replay"
    assert note["frames"] == frames and len(note["samples"]) == 2
    io = ctx.config.raw["io"]
    assert io["camera"] == {"driver": "file", "params": {"path": str(frames), "loop": True}}
    assert io["trigger"]["source"] == "software"
    assert [s["type"] for s in io["sinks"]] == ["ledger_feed"]
    assert ctx.config.raw["site"] == {"name": "line 1"} and ctx.config.artifacts_dir == tmp_path / "art"
    assert "io" not in before.raw                       # the loaded document was not changed in place
    assert ctx.engine.calls == [("update_config", ctx.config)]
    assert not (tmp_path / "site.yaml").exists()        # nothing written to the operator's file
    colours = [np.asarray(Image.open(p)).reshape(-1, 3).mean(axis=0) for p in note["samples"]]
    assert not np.allclose(colours[0], colours[1])      # one plain part and one off-colour part
    assert not list(frames.glob("*.part"))


def test_default_io_keeps_the_operators_frames(tmp_path):
    frames = tmp_path / "art" / "replay"
    frames.mkdir(parents=True)
    Image.fromarray(np.zeros((4, 4, 3), np.uint8)).save(frames / "mine.jpg")
    note = srv.apply_default_io(_ctx(tmp_path, {}))
    assert note["samples"] == [] and sorted(p.name for p in frames.iterdir()) == ["mine.jpg"]


def test_site_io_section_wins_over_the_default(tmp_path):
    camera = {"driver": "opencv", "params": {"url": 0}}
    ctx = _ctx(tmp_path, {"io": {"trigger": {"source": "coil_watch"}, "camera": camera}})
    assert srv.apply_default_io(ctx) is None
    assert ctx.config.raw == {"io": {"trigger": {"source": "coil_watch"}, "camera": camera}}
    assert ctx.engine.calls == [] and not (tmp_path / "art").exists()


def test_a_site_io_section_without_a_camera_keeps_the_built_in_one(tmp_path):
    ctx = _ctx(tmp_path, {"io": {"trigger": {"source": "coil_watch"}}})
    note = srv.apply_default_io(ctx)
    assert note["camera_only"] is True and note["samples"]
    assert ctx.config.raw == {"io": {"trigger": {"source": "coil_watch"},
                                     "camera": srv.default_io(tmp_path / "art")["camera"]}}


@pytest.mark.parametrize("host", ["0.0.0.0", "::", "10.20.30.40"])
def test_non_loopback_bind_without_token_refuses_to_start(host, capsys, monkeypatch):
    # The context must not even be initialised: refusing happens first.
    monkeypatch.setitem(__import__("sys").modules, "lorsa.appwiring", None)
    args = argparse.Namespace(host=host, port=8000, token=None, reload=False)
    assert srv.run(args) == 1
    err = capsys.readouterr().err
    assert "--token" in err and "refusing" in err


def test_stop_sequence_ends_http_then_the_context_within_bounds(fake_ctx):
    server = srv.make_server(fake_ctx, "127.0.0.1", 0, None)
    client = Client(server.server_address[1])
    fake_ctx.engine.start("demo")
    stop = threading.Event()
    t = threading.Thread(target=srv.serve_until_stopped, args=(server, fake_ctx, stop), daemon=True)
    t.start()
    assert client.json("GET", "/api/health")[0] == 200
    t0 = time.monotonic()
    stop.set()
    t.join(5)
    assert not t.is_alive() and time.monotonic() - t0 < 3
    assert fake_ctx.shut_down == 1 and not fake_ctx.engine.is_running()
    with pytest.raises(OSError):
        client.request("GET", "/api/health")


def test_port_in_use_is_a_message_and_status_1(capsys):
    import socket

    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        args = argparse.Namespace(host="127.0.0.1", port=busy.getsockname()[1], token=None, reload=True)
        assert srv.run(args) == 1
    err = capsys.readouterr().err
    assert "cannot listen on 127.0.0.1:" in err and "--reload is not supported" in err
    assert "Traceback" not in err


def test_unreadable_site_file_is_a_message_and_status_1(tmp_path, capsys):
    site = tmp_path / "config" / "site.yaml"
    site.parent.mkdir(parents=True)
    site.write_text("- just\n- a list\n", encoding="utf-8")
    assert srv.run(argparse.Namespace(host="127.0.0.1", port=0, token=None, reload=False)) == 1
    err = capsys.readouterr().err
    assert err.startswith("[!!] cannot start:") and "mapping" in err


def test_stop_waits_for_a_run_start_in_progress_then_stops_that_run(fake_ctx):
    entered, gate = threading.Event(), threading.Event()
    real_start = fake_ctx.engine.start

    def slow_start(pid):  # a camera that takes its time to open
        entered.set()
        gate.wait(5)
        real_start(pid)

    fake_ctx.engine.start = slow_start
    server = srv.make_server(fake_ctx, "127.0.0.1", 0, None)
    client = Client(server.server_address[1])
    stop = threading.Event()
    t = threading.Thread(target=srv.serve_until_stopped, args=(server, fake_ctx, stop), daemon=True)
    t.start()
    replies = []
    c = threading.Thread(target=lambda: replies.append(client.json("POST", "/api/runtime/start",
                                                                   {"product_id": "demo"})), daemon=True)
    c.start()
    assert entered.wait(5)
    stop.set()
    time.sleep(0.5)
    assert t.is_alive() and fake_ctx.shut_down == 0   # the start in hand is waited for
    gate.set()
    t.join(5)
    c.join(5)
    assert replies == [(200, {"status": "started", "product_id": "demo", "taught": []})]
    assert fake_ctx.shut_down == 1 and not fake_ctx.engine.is_running()


def test_kept_alive_connection_gets_no_trigger_in_once_stopping(fake_ctx):
    import http.client

    server = srv.make_server(fake_ctx, "127.0.0.1", 0, None)
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    fake_ctx.engine.start("demo")
    conn = http.client.HTTPConnection("127.0.0.1", server.server_address[1], timeout=5)
    try:
        conn.request("POST", "/runtime/trigger", body=b"{}")
        assert conn.getresponse().read() == b'{"status": "fired"}'
        assert server.close_and_wait(1.0)
        conn.request("POST", "/runtime/trigger", body=b"{}")
        resp = conn.getresponse()
        assert resp.status == 503 and b"stopping" in resp.read()
    finally:
        conn.close()
        server.shutdown()
        server.server_close()
    assert fake_ctx.engine.fired == [{}]


def test_a_client_slow_to_send_its_body_does_not_hold_up_the_stop(fake_ctx):
    import socket

    server = srv.make_server(fake_ctx, "127.0.0.1", 0, None)
    fake_ctx.engine.start("demo")
    stop = threading.Event()
    t = threading.Thread(target=srv.serve_until_stopped, args=(server, fake_ctx, stop), daemon=True)
    t.start()
    with socket.create_connection(("127.0.0.1", server.server_address[1]), timeout=5) as s:
        # Headers promise a body that never comes; the handler sits reading it.
        s.sendall(b"POST /runtime/trigger HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{")
        time.sleep(0.5)
        t0 = time.monotonic()
        stop.set()
        t.join(8)
        assert not t.is_alive() and time.monotonic() - t0 < 3
    assert fake_ctx.shut_down == 1 and fake_ctx.engine.fired == []
