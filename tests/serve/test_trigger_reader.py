"""The compiled reader of plain trigger requests: what it takes, what it leaves to the
standard library's reader, and the same answers either way on one connection."""
from __future__ import annotations

import json
import socket
import time

import pytest

from lorsa import _door

TRIGGER = (b"POST /runtime/trigger HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nAccept-Encoding: identity\r\n"
           b"Content-Length: 8\r\nContent-Type: application/json\r\n\r\n{\"i\": 1}")


@pytest.mark.parametrize("data, kind", [
    (TRIGGER, "trigger"),
    (TRIGGER.replace(b"Host: 127.0.0.1:8080\r\n", b"Host: a\r\nOrigin: http://a\r\nConnection: keep-alive\r\n"), "trigger"),
    (b"GET /api/health HTTP/1.1\r\nHost: a\r\n\r\n", "other"),
    (b"POST /runtime/trigger?x=1 HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "other"),
    (b"POST /runtime/trigger HTTP/1.0\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "other"),
    (TRIGGER.replace(b"Accept-Encoding: identity\r\n", b"X: a\r\n folded\r\n"), "other"),
    (TRIGGER.replace(b"Accept-Encoding: identity\r\n", b"X: caf\xc3\xa9\r\n"), "other"),
    (TRIGGER.replace(b"Accept-Encoding: identity\r\n", b"Transfer-Encoding: chunked\r\n"), "other"),
    (TRIGGER.replace(b"Accept-Encoding: identity\r\n", b"Expect: 100-continue\r\n"), "other"),
    (TRIGGER.replace(b"Accept-Encoding: identity\r\n", b"Connection: close\r\n"), "other"),
    (TRIGGER.replace(b"Accept-Encoding: identity\r\n", b"Host: b\r\n"), "other"),
    (TRIGGER.replace(b"Content-Length: 8\r\n", b"Content-Length: 8\r\nContent-Length: 8\r\n"), "other"),
    (TRIGGER.replace(b"Content-Length: 8", b"Content-Length: +8"), "other"),
    (TRIGGER.replace(b"Content-Length: 8", b"Content-Length: 99999"), "other"),  # above max_body
    (TRIGGER.replace(b"\r\nAccept", b"\nAccept"), "other"),  # a bare line break
    (TRIGGER[:-3], "other"),  # the body never comes whole: the time runs out
    # 99 header lines are taken; at 100 the library's reader answers "Too many headers"
    (TRIGGER.replace(b"\r\n\r\n", b"\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(95)) + b"\r\n"), "trigger"),
    (TRIGGER.replace(b"\r\n\r\n", b"\r\n" + b"".join(b"X-%d: v\r\n" % i for i in range(96)) + b"\r\n"), "other"),
    (b"", "eof"),
])
def test_next_takes_only_plain_trigger_requests_and_keeps_the_rest(data, kind):
    a, b = socket.socketpair()
    with a, b:
        a.sendall(data)
        if kind == "eof":
            a.shutdown(socket.SHUT_WR)
        door = _door.Door(b.fileno())
        got, headers, body = door.next(0.3, 1024)
        assert got == kind
        if kind == "trigger":
            assert body == b'{"i": 1}' and not door.pending()
            assert ("Content-Type", "application/json") in headers
            assert len([v for n, v in headers if n == "Host"]) == 1
        else:
            assert headers is None and body is None
            kept = b""
            while chunk := door.take(7):
                kept += chunk
            assert kept == data  # every byte read is left for the other reader, in order


def test_a_request_after_the_body_stays_for_the_next_read():
    a, b = socket.socketpair()
    with a, b:
        a.sendall(TRIGGER + b"GET /api/health HTTP/1.1\r\n")
        door = _door.Door(b.fileno())
        assert door.next(1.0, 1024)[0] == "trigger"
        assert door.pending() and door.next(0.2, 1024)[0] == "other"
        assert door.take(1000) == b"GET /api/health HTTP/1.1\r\n"


def _replies(sock: socket.socket, n: int) -> list[tuple[int, dict]]:
    """The next `n` replies on a kept-alive connection: (status, JSON body)."""
    buf, out = b"", []
    while len(out) < n:
        while b"\r\n\r\n" not in buf:
            buf += sock.recv(65536)
        head, _, buf = buf.partition(b"\r\n\r\n")
        length = int(next(line.split(b":")[1] for line in head.split(b"\r\n") if line.lower().startswith(b"content-length")))
        while len(buf) < length:
            buf += sock.recv(65536)
        out.append((int(head.split()[1]), json.loads(buf[:length])))
        buf = buf[length:]
    return out


def test_one_connection_mixing_plain_triggers_and_other_requests(serve, fake_ctx):
    c = serve()
    fake_ctx.engine.start("demo")
    folded = TRIGGER.replace(b"Accept-Encoding: identity\r\n", b"X-Note: a\r\n  b\r\n").replace(b'"i": 1', b'"i": 3')
    with socket.create_connection(("127.0.0.1", c.port), timeout=5) as s:
        # Pipelined in one write: the compiled reader takes the first two, the library's reader
        # the rest (the health check, then a folded head, then a plain trigger again).
        s.sendall(TRIGGER + TRIGGER.replace(b'"i": 1', b'"i": 2') + b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                  + folded + TRIGGER.replace(b'"i": 1', b'"i": 4'))
        got = _replies(s, 5)
    assert [status for status, _ in got] == [200, 200, 200, 200, 200]
    assert got[0][1] == got[1][1] == got[3][1] == got[4][1] == {"status": "fired"}
    assert fake_ctx.engine.fired == [{"i": 1}, {"i": 2}, {"i": 3}, {"i": 4}]


def test_a_plain_trigger_arriving_in_pieces_is_taken_whole(serve, fake_ctx):
    c = serve()
    fake_ctx.engine.start("demo")
    with socket.create_connection(("127.0.0.1", c.port), timeout=5) as s:
        for at in range(0, len(TRIGGER), 13):
            s.sendall(TRIGGER[at:at + 13])
            time.sleep(0.01)
        assert _replies(s, 1) == [(200, {"status": "fired"})]
    assert fake_ctx.engine.fired == [{"i": 1}]


def test_a_plain_trigger_from_a_page_of_another_site_is_refused(serve, fake_ctx):
    c = serve()
    fake_ctx.engine.start("demo")
    page = TRIGGER.replace(b"Host: 127.0.0.1:8080\r\n", b"Host: 127.0.0.1:8080\r\nOrigin: http://evil.example\r\n")
    with socket.create_connection(("127.0.0.1", c.port), timeout=5) as s:
        s.sendall(page)
        (status, body), = _replies(s, 1)
    assert status == 403 and "other sites" in body["detail"]
    assert fake_ctx.engine.fired == []


def test_replies_larger_than_the_socket_takes_at_once_arrive_whole():
    import io
    import threading
    import types

    from lorsa import server as srv

    a, b = socket.socketpair()
    with a, b:
        a.settimeout(5)
        handler = types.SimpleNamespace(door=_door.Door(a.fileno()), connection=a)
        out = io.BufferedWriter(srv._ReplyWriter(handler), io.DEFAULT_BUFFER_SIZE)
        reply = bytes(range(256)) * 16384  # 4 MiB: most of it waits for the reader
        got = bytearray()

        def read_all():
            while len(got) < len(reply):
                got.extend(b.recv(1 << 16))

        reader = threading.Thread(target=read_all)
        out.write(b"small")
        out.flush()
        assert b.recv(16) == b"small"
        reader.start()
        out.write(reply)
        out.flush()
        reader.join(10)
        assert bytes(got) == reply
        b.close()
        with pytest.raises(OSError):  # the peer is gone: the socket's own error
            out.write(b"x" * 100000)
            out.flush()
