"""The line server behind ``lorsa serve``.

It starts the process's application context, answers a small JSON API on the standard
library's threaded HTTP server (health, products, one captured frame, run start/stop/status
and the software trigger) and stops the run engine cleanly on Ctrl+C or SIGTERM.

Access: loopback by default. Binding anywhere else needs a token, and then every request
whose socket peer is not on loopback must carry ``Authorization: Bearer <token>``. Only the
socket's peer address counts; forwarding headers are never trusted, since any client can
write them.
"""
from __future__ import annotations

import argparse
import copy
import email.parser
import email.utils
import errno
import hmac
import io
import ipaddress
import json
import logging
import os
import re
import signal
import socket
import socketserver
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import TYPE_CHECKING, Any

from lorsa import _door
from lorsa.runtime.bursts import BurstLog
from lorsa.runtime.engine import EngineBusy, EngineError, RunStartError

if TYPE_CHECKING:
    from lorsa.appwiring import AppContext

logger = logging.getLogger("lorsa.server")

# A request body larger than this is refused before it is read (trigger metadata and run
# start bodies are a few hundred bytes).
_MAX_BODY = 1 << 20
# The metadata one trigger may carry. Only its "frame_id" (text or integer) travels on, as the
# frame id of the result that every sink and record gets; any other key is taken and dropped.
_MAX_META = 16 << 10
# A whole request (waiting for it on a kept-alive connection, its request line, headers and
# body) must arrive within this many seconds, however slowly its bytes trickle in; then the
# connection is closed and its thread goes.
_REQUEST_TIMEOUT_S = 30.0
# Connections served at once, each on a thread of its own. A line has a few clients (its
# trigger source, a dashboard, scripts); a connection past this many is answered 503 and
# closed at once, so that idle or half-open connections cannot pile up threads and memory.
_MAX_CONNECTIONS = 64
# The answer to a connection past the limit: written by the accepting thread, no request read.
_TOO_MANY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; charset=utf-8\r\n"
             b"Retry-After: 1\r\nConnection: close\r\nContent-Length: %d\r\n\r\n%s")
# serve_forever's poll slice: how soon a shutdown request is seen.
_POLL_S = 0.2
# The main thread's wait slice while serving; signals are handled between slices.
_WAIT_S = 0.5
# How long a stop waits for requests in progress (a run start opening its camera, a capture).
_REQUESTS_DONE_S = 10.0
# Paths a dashboard or a script polls; their access lines are debug-level only.
_QUIET_PATHS = frozenset({"/api/health", "/api/runtime/status"})
# Connections the listening socket holds before the server takes them: a line's clients
# open a connection per request, and the library's default of 5 makes a few of them wait
# for the kernel's SYN retry (a second or more).
_LISTEN_BACKLOG = 128
# A flood of triggers the run cannot take yet is answered 429 one by one, but logged per
# burst: the burst ends once this long passed without a 429 and a trigger is taken again.
_REFUSALS_QUIET_S = 1.0
# The trigger's request line and path, as a plain trigger request writes them.
_TRIGGER_LINE = b"POST /runtime/trigger HTTP/1.1\r\n"
_TRIGGER_REQUEST = "POST /runtime/trigger HTTP/1.1"
_TRIGGER_PATH = "/runtime/trigger"
# The reply to every trigger taken, written once.
_FIRED = json.dumps({"status": "fired"}).encode("ascii")
# Folder of the built-in folder-replay camera, under the artifacts root.
DEFAULT_FRAMES_DIR = "replay"
_IMAGE_SUFFIXES = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"}
# Colours (BGR) of the two sample parts written into an empty replay folder: a plain
# grey part and one with a visibly red cast.
_SAMPLE_FRAMES = (("part_001.png", (128, 128, 128)), ("part_002.png", (90, 90, 200)))


class HttpError(Exception):
    """A request that ends with an error status and a JSON ``detail``."""

    def __init__(self, status: int, detail: Any, headers: dict[str, str] | None = None) -> None:
        super().__init__(detail)
        self.status = status
        self.detail = detail
        self.headers = headers or {}


# -- access ------------------------------------------------------------------------------

def _parse_ip(text: str) -> ipaddress.IPv4Address | ipaddress.IPv6Address | None:
    text = text.strip()
    if text.startswith("[") and text.endswith("]"):
        text = text[1:-1]
    text = text.split("%", 1)[0]  # an IPv6 scope ("fe80::1%eth0") is not part of the address
    try:
        ip = ipaddress.ip_address(text)
    except ValueError:
        return None
    if ip.version == 6 and ip.ipv4_mapped is not None:
        ip = ip.ipv4_mapped
    return ip


def peer_is_loopback(address: str) -> bool:
    """True when a socket peer address (numeric IPv4/IPv6) is on this machine's loopback."""
    ip = _parse_ip(str(address))
    return ip is not None and ip.is_loopback


def bind_is_loopback(host: str) -> bool:
    """True when binding to ``host`` (address or name) accepts connections from this machine only.

    An empty host means every interface. A name counts as loopback only when every
    address it resolves to is a loopback address.
    """
    host = (host or "").strip()
    if not host:
        return False
    ip = _parse_ip(host)
    if ip is not None:
        return ip.is_loopback
    try:
        infos = socket.getaddrinfo(host, None)
    except OSError:
        return False
    return bool(infos) and all(peer_is_loopback(str(info[4][0])) for info in infos)


def request_allowed(peer: str, authorization: str | None, token: str | None) -> bool:
    """Whether a request from socket peer ``peer`` with this Authorization header may pass.

    Loopback peers always pass. Any other peer needs ``Bearer <token>``, compared in
    constant time; with no token configured it never passes.
    """
    if peer_is_loopback(peer):
        return True
    if not token or not authorization:
        return False
    scheme, _, credential = authorization.strip().partition(" ")
    if scheme.lower() != "bearer":
        return False
    credential = credential.strip()
    # Header text arrives decoded as Latin-1; encoding it back gives the bytes the client
    # sent, so a non-ASCII token typed as UTF-8 (curl, a browser) matches.
    try:
        sent = credential.encode("latin-1")
    except UnicodeEncodeError:
        sent = credential.encode("utf-8")
    return hmac.compare_digest(sent, token.encode("utf-8"))


def _host_of(host_header: str) -> str:
    """The name or address of a Host header, without port and brackets, lower case."""
    text = host_header.strip().lower()
    if text.startswith("["):
        return text[1:text.find("]")] if "]" in text else text[1:]
    return text.rsplit(":", 1)[0] if text.count(":") == 1 else text


def page_request_allowed(host_header: str | None, origin: str | None, own_names: frozenset[str] | set[str]) -> bool:
    """Whether a request from this machine may pass the checks against web pages.

    A page of any site open in a browser on this machine can make it send requests to the
    loopback address, where no token is asked: a cross-site request carries that site in
    its Origin header, and a DNS-rebinding page names its own host in the Host header.
    Clients other than browsers (curl, ``lorsa io trigger``, scripts) send no Origin.
    Allowed Host names: an address, "localhost" and ``own_names`` (this machine's name and
    the bind address).
    """
    if host_header:
        name = _host_of(host_header)
        if (_parse_ip(name) is None and name != "localhost" and not name.endswith(".localhost")
                and name not in own_names):
            return False
    if origin is not None:
        split = urllib.parse.urlsplit(origin.strip())
        if not host_header or split.scheme not in ("http", "https") or \
                split.netloc.lower() != host_header.strip().lower():
            return False
    return True


# -- the embedded default I/O ------------------------------------------------------------

def default_io(artifacts_dir: str | os.PathLike[str]) -> dict[str, Any]:
    """The ``io`` section used when the site file has none.

    Software trigger, a folder-replay camera on ``<artifacts>/replay`` and the log sink that
    writes every verdict into the record store: a line that needs no hardware.
    """
    frames = Path(artifacts_dir) / DEFAULT_FRAMES_DIR
    return {
        "camera": {"driver": "file", "params": {"path": str(frames), "loop": True}},
        "trigger": {"source": "software", "params": {}},
        "sinks": [{"type": "ledger_feed", "params": {}}],
    }


def _has_images(folder: Path) -> bool:
    try:
        return any(p.suffix.lower() in _IMAGE_SUFFIXES and p.is_file() for p in folder.iterdir())
    except OSError:
        return False


def _interrupted_import(exc: BaseException | None) -> bool:
    """Whether `exc` is the ImportError a compiled module's import makes of a Ctrl+C."""
    seen: set[int] = set()
    while isinstance(exc, ImportError) and id(exc) not in seen:
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return isinstance(exc, KeyboardInterrupt)


def _write_sample_frames(folder: Path) -> list[Path]:
    """Writes the sample parts into an empty replay folder so a fresh install can run at once."""
    import numpy as np
    from PIL import Image

    from lorsa import _files

    written = []
    for name, bgr in _SAMPLE_FRAMES:
        target = folder / name
        img = np.empty((120, 160, 3), np.uint8)
        img[:] = bgr[::-1]  # Pillow takes RGB
        png = io.BytesIO()
        Image.fromarray(img).save(png, format="PNG")
        _files.write_atomic(target, png.getvalue(), sync=False)
        written.append(target)
    return written


def apply_default_io(ctx: AppContext) -> dict[str, Any] | None:
    """Gives the context the embedded ``io`` section when its site document has none, and
    the embedded camera when its ``io`` section names none (a site that sets only its
    trigger or sinks keeps the folder camera).

    The site file is not written: the default lives in memory only, so the operator's file
    stays as it is. Returns a note map (frames folder, sample frames written, and
    ``camera_only`` when only the camera was added) when a default applies, else None.
    """
    config = ctx.config
    raw_io = (config.raw or {}).get("io") if config is not None else None
    camera_only = isinstance(raw_io, dict) and raw_io.get("camera") is None
    if config is None or ("io" in (config.raw or {}) and not camera_only):
        return None
    section = default_io(config.artifacts_dir)
    frames = Path(section["camera"]["params"]["path"])
    frames.mkdir(parents=True, exist_ok=True)
    samples = [] if _has_images(frames) else _write_sample_frames(frames)
    raw = copy.deepcopy(config.raw or {})
    if camera_only:
        raw["io"] = {**raw["io"], "camera": section["camera"]}
    else:
        raw["io"] = section
    config = type(config)(raw=raw, artifacts_dir=config.artifacts_dir, path=getattr(config, "path", None))
    ctx.config = config
    if ctx.engine is not None:
        ctx.engine.update_config(config)
    return {"frames": frames, "samples": samples, "camera_only": camera_only}


def check_site_io(config: Any) -> None:
    """Checks every setting of the site's ``io`` section as a run start would (each part by
    its own check, nothing opened); ValueError naming the setting and the site file."""
    from lorsa.io.factory import check_io

    raw = getattr(config, "raw", None) or {}
    section = raw.get("io") if isinstance(raw, dict) else None
    if not isinstance(section, dict):
        return
    try:
        check_io(section)
    except (ValueError, TypeError) as exc:
        where = getattr(config, "path", None)
        raise ValueError(f"io section of the site file{f' {where}' if where else ''}: {exc}") from exc


def _fire_hint(config: Any, base: str) -> str:
    """How to fire an inspection with the site's trigger source."""
    raw = getattr(config, "raw", None) or {}
    io_section = raw.get("io") if isinstance(raw, dict) else None
    trigger = io_section.get("trigger") if isinstance(io_section, dict) else None
    trigger = trigger if isinstance(trigger, dict) else {}
    source = trigger.get("source") or "software"
    given = trigger.get("params")
    params: dict[str, Any] = given if isinstance(given, dict) else {}
    if source == "coil_watch":
        coil = params.get("coil", params.get("bit", 0))
        return (f"fire a trigger:  switch coil {coil} of the PLC at {params.get('host', '127.0.0.1')}:"
                f"{params.get('port', 502)} ({params.get('edge', 'rising')} edge); by hand: lorsa io coil-pulse "
                f"--host {params.get('host', '127.0.0.1')} --port {params.get('port', 502)} --coil {coil}")
    if source == "hardware":
        return "fire a trigger:  the camera's own trigger input line fires each inspection"
    return f"fire a trigger:  lorsa io trigger --url {base}"


# -- JSON --------------------------------------------------------------------------------

def _jsonable(value: Any) -> Any:
    import enum

    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, Path):
        return str(value)
    item = getattr(value, "item", None)  # NumPy scalars
    if callable(item):
        try:
            return item()
        except Exception:
            pass
    if isinstance(value, (set, frozenset, tuple)):
        return list(value)
    return str(value)


def _dumps(payload: Any) -> bytes:
    text = json.dumps(payload, ensure_ascii=False, default=_jsonable)
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        # Text that is no Unicode (a lone surrogate) still gets a reply: escaped, as JSON allows.
        return json.dumps(payload, ensure_ascii=True, default=_jsonable).encode("ascii")


# Terminal control characters (C0, DEL, C1) written as \xNN, and the backslash doubled so
# that an escape cannot be faked: a client's text in the log cannot move the cursor or
# recolour a terminal.
_CONTROL_ESCAPES = str.maketrans({c: f"\\x{c:02x}" for c in (*range(0x20), *range(0x7F, 0xA0))} | {0x5C: "\\\\"})


def _escape_controls(text: str) -> str:
    """`text` with its terminal control characters escaped."""
    return text.translate(_CONTROL_ESCAPES)


# -- the server --------------------------------------------------------------------------

class LineServer(ThreadingHTTPServer):
    """Threaded HTTP server holding the application context and the access token."""

    daemon_threads = True
    request_queue_size = _LISTEN_BACKLOG
    # On Windows SO_REUSEADDR lets a second server bind a port already in use and share its
    # connections; there, a busy port must fail the start instead.
    allow_reuse_address = os.name != "nt"

    def __init__(self, address: tuple[str, int], ctx: AppContext, token: str | None) -> None:
        self.ctx = ctx
        self.token = token or None
        # Host names this machine answers to besides addresses and "localhost".
        self.own_names = frozenset(n.lower() for n in (socket.gethostname(), address[0]) if n)
        # Requests in progress, so that a stop waits for a run start or a trigger in hand
        # before it stops the engine; once closing, kept-alive connections get no more.
        self.closing = False
        self._busy = 0
        self._idle = threading.Condition()
        # Connections with a thread of their own; more than _MAX_CONNECTIONS are refused.
        self._connections = 0
        self._connections_lock = threading.Lock()
        self.surplus = BurstLog(logger, logging.WARNING,
                                "%s: %s (further connections past the limit are counted and summarised)",
                                "%d connections refused (503, too many connections) within %.1f s",
                                quiet_s=_REFUSALS_QUIET_S)
        self.refusals = BurstLog(logger, logging.INFO,
                                 "%s %s (the run holds all the triggers it takes; further 429 answers are "
                                 "counted and summarised)", "%d triggers answered 429 (run busy) within %.1f s",
                                 quiet_s=_REFUSALS_QUIET_S)
        host = address[0]
        if ":" in host:
            self.address_family = socket.AF_INET6
        super().__init__(address, _Handler)

    def server_bind(self) -> None:
        """Binds the listening socket (called by the constructor); OSError when the port is taken."""
        # "::" means every interface: take IPv4 clients too where the system's default is
        # IPv6 only (Windows).
        if self.address_family == socket.AF_INET6:
            try:
                self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
            except (AttributeError, OSError):
                pass
        # HTTPServer would also look up the bind address's full name (a reverse DNS query
        # that can stall the start on a line network without DNS); nothing here uses it.
        socketserver.TCPServer.server_bind(self)
        self.server_name = str(self.server_address[0])
        self.server_port = self.server_address[1]

    def process_request(self, request: Any, client_address: Any) -> None:
        """Serves a new connection on a thread of its own, or answers 503 and closes it when
        _MAX_CONNECTIONS are already served."""
        with self._connections_lock:
            taken = self._connections < _MAX_CONNECTIONS
            if taken:
                self._connections += 1
        if taken:
            try:
                super().process_request(request, client_address)
            except BaseException:
                self._connection_done()
                raise
            return
        self.surplus.hit(client_address[0], f"{_MAX_CONNECTIONS} connections are open; 503 and closed")
        body = _dumps({"detail": f"too many connections ({_MAX_CONNECTIONS} open); try again"})
        try:
            # A fresh socket's send buffer takes the short answer at once: the accepting
            # thread never waits for a client.
            request.setblocking(False)
            request.send(_TOO_MANY % (len(body), body))
        except OSError:
            pass
        self.shutdown_request(request)

    def process_request_thread(self, request: Any, client_address: Any) -> None:
        """The thread of one connection; its place counts again once it ends."""
        try:
            super().process_request_thread(request, client_address)
        finally:
            self._connection_done()

    def _connection_done(self) -> None:
        with self._connections_lock:
            self._connections -= 1
        self.surplus.calm()

    def handle_error(self, request: Any, client_address: Any) -> None:
        """A connection that fails outside a route: one log line, no trace on the console."""
        exc = sys.exc_info()[1]
        if isinstance(exc, OSError):  # the client reset, closed or timed out: its own business
            logger.debug("connection from %s ended: %s", client_address[0], exc)
        else:
            logger.error("connection from %s failed", client_address[0], exc_info=True)

    def enter_request(self) -> bool:
        """Counts a request in; False once the server is closing."""
        with self._idle:
            if self.closing:
                return False
            self._busy += 1
            return True

    def leave_request(self) -> None:
        """Counts a request out (pairs with a successful enter_request())."""
        with self._idle:
            self._busy -= 1
            self._idle.notify_all()

    def close_and_wait(self, timeout_s: float) -> bool:
        """Refuses new requests and waits up to ``timeout_s`` for those in progress."""
        with self._idle:
            self.closing = True
            done = self._idle.wait_for(lambda: self._busy == 0, timeout_s)
        self.refusals.end()
        self.surplus.end()
        return done


# A request's head: at most this many header lines, each at most this long (the standard
# library's own limits).
_MAX_HEAD_LINE = 65536
_MAX_HEADERS = 100
# A header line as clients write it: a name of visible characters, a colon, a value, and
# its line break at the end only.
_PLAIN_HEADER = re.compile(rb"([!-9;-~]+):([^\r\n]*)\r?\n")


class _Head:
    """The header lines of one request, looked up as the library's message answers them:
    names without regard to case, the first value by get, every value by get_all."""

    __slots__ = ("_items",)

    def __init__(self, items: list[tuple[str, str]]) -> None:
        self._items = items  # (name in lower case, value)

    def get(self, name: str, failobj: Any = None) -> Any:
        name = name.lower()
        for key, value in self._items:
            if key == name:
                return value
        return failobj

    def get_all(self, name: str, failobj: Any = None) -> Any:
        name = name.lower()
        found = [value for key, value in self._items if key == name]
        return found or failobj


def _read_head(rfile: Any) -> Any:
    """The header lines of a request from `rfile`, up to the empty line that ends them.

    Plain "Name: value" lines are split here; a head with anything else (a folded line, a
    line without a name) goes through the library's own parser, as before. The library's
    parser is general e-mail parsing and takes several times the rest of a small request.
    Raises http.client.LineTooLong or HTTPException as the library does.
    """
    import http.client

    lines = []
    while True:
        line = rfile.readline(_MAX_HEAD_LINE + 1)
        if len(line) > _MAX_HEAD_LINE:
            raise http.client.LineTooLong("header line")
        lines.append(line)
        if len(lines) > _MAX_HEADERS:
            raise http.client.HTTPException(f"got more than {_MAX_HEADERS} headers")
        if line in (b"\r\n", b"\n", b""):
            break
    items = []
    for line in lines[:-1]:
        m = _PLAIN_HEADER.fullmatch(line)
        if m is None:
            text = b"".join(lines).decode("iso-8859-1")
            return email.parser.Parser(_class=http.client.HTTPMessage).parsestr(text)
        items.append((m.group(1).decode("iso-8859-1").lower(), m.group(2).decode("iso-8859-1").lstrip(" \t")))
    return _Head(items)


# The Date header of replies, made once per second: (the second, its text).
_date_now: tuple[int, str] = (0, "")


class _DeadlineReader(io.RawIOBase):
    """A connection's socket read so that no read outlasts the deadline of the request in
    hand: a client trickling a byte now and then cannot hold its thread past it."""

    def __init__(self, handler: _Handler) -> None:
        super().__init__()
        self.handler = handler
        self.sock = handler.connection

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        door = self.handler.door
        if door.pending():  # bytes the trigger reader read ahead come first
            data = door.take(len(buffer))
            buffer[:len(data)] = data
            return len(data)
        left = self.handler.deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the request did not arrive in time")
        self.sock.settimeout(min(left, self.handler.request_timeout))
        return self.sock.recv_into(buffer)


class _ReplyWriter(io.RawIOBase):
    """A connection's replies: what the socket takes at once is sent keeping the GIL (a
    reply fits its buffer); the rest goes through the socket's own send, which waits with
    its time-out and raises its errors."""

    def __init__(self, handler: _Handler) -> None:
        super().__init__()
        self.handler = handler

    def writable(self) -> bool:
        return True

    def write(self, data: Any) -> int:
        data = bytes(data)
        sent = self.handler.door.send(data)
        if sent > 0 or (sent == 0 and not data):
            return sent
        return self.handler.connection.send(data)


_ROUTES: dict[tuple[str, str], str] = {
    ("GET", "/api/health"): "_health",
    ("GET", "/api/products"): "_products",
    ("POST", "/api/io/capture"): "_capture",
    ("POST", "/api/runtime/start"): "_runtime_start",
    ("GET", "/api/runtime/status"): "_runtime_status",
    ("POST", "/api/runtime/stop"): "_runtime_stop",
    ("POST", _TRIGGER_PATH): "_trigger",
}


class _Handler(BaseHTTPRequestHandler):
    """One request: access check, route, JSON in and out; errors become ``{"detail": ...}``."""

    server: LineServer
    headers: Any  # the library's message, or a _Head
    protocol_version = "HTTP/1.1"
    server_version = "lorsa"
    sys_version = ""
    timeout = _REQUEST_TIMEOUT_S
    # A buffered reply, sent when the request is done: status line, headers and body leave
    # in one write (one system call) instead of one for the headers and one for the body.
    wbufsize = -1

    # -- plumbing --

    def setup(self) -> None:
        super().setup()
        # Read at each connection, so that the time-out can be patched.
        self.request_timeout: float = _REQUEST_TIMEOUT_S
        self.connection.settimeout(self.request_timeout)
        # Every read of a request waits at most until the request's deadline.
        self.deadline = time.monotonic() + self.request_timeout
        self.rfile.close()  # the library's reader holds a reference that would keep the socket open
        self.rfile = io.BufferedReader(_DeadlineReader(self), io.DEFAULT_BUFFER_SIZE)
        # Headers and body go out as separate writes; without this, Nagle's algorithm and
        # the client's delayed ACK hold every reply back by tens of milliseconds.
        try:
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        except OSError:
            pass
        # The peer of a connection does not change: its address is read once, not per request.
        self.from_loopback = peer_is_loopback(self.client_address[0])
        self.route_path = ""  # the path of the request in hand
        # ((Host, Origin), allowed) of the connection's last request
        self._pages: tuple[tuple[str | None, str | None] | None, bool] = (None, True)
        self._fired_on: Any = None  # the engine a trigger of the request in hand was fired on
        # Plain trigger requests are read by the compiled reader while every request of the
        # connection has been one; after any other request the library's reader reads on
        # (it may hold bytes of the requests after it), taking the reader's bytes first.
        self.door = _door.Door(self.connection.fileno())
        self._door_on = True
        self.wfile.close()  # the library's writer holds a reference that would keep the socket open
        self.wfile = io.BufferedWriter(_ReplyWriter(self), io.DEFAULT_BUFFER_SIZE)

    def handle_one_request(self) -> None:
        """Reads and answers one request; a trigger it fired wakes the run once the reply is out."""
        self._fired_on = None
        # The deadline of the coming request, including the wait for it on a kept-alive connection.
        self.deadline = time.monotonic() + self.request_timeout
        try:
            if not (self._door_on and self._plain_trigger()):
                super().handle_one_request()
        finally:
            engine, self._fired_on = self._fired_on, None
            if engine is not None:
                engine.wake_trigger()

    def _plain_trigger(self) -> bool:
        """Reads the next request with the compiled reader and answers it when it is a plain
        trigger request (or the client closed the connection); False, with the bytes read
        left for the library's reader, for any other request."""
        kind, headers, body = self.door.next(self.deadline - time.monotonic(), _MAX_META)
        if kind == "eof":
            self.close_connection = True
            return True
        if kind != "trigger" or headers is None or body is None:
            self._door_on = False
            return False
        self.raw_requestline = _TRIGGER_LINE
        self.requestline = _TRIGGER_REQUEST
        self.command, self.path, self.request_version = "POST", _TRIGGER_PATH, "HTTP/1.1"
        self.close_connection = False
        self.headers = _Head([(name.lower(), value) for name, value in headers])
        self.route_path = _TRIGGER_PATH
        self._respond("POST", _TRIGGER_PATH, "", body)
        try:
            self.wfile.flush()
        except TimeoutError as exc:  # as the library's own request loop answers it
            self.log_error("Request timed out: %r", exc)
            self.close_connection = True
        return True

    def parse_request(self) -> bool:
        """The library's parse of the request line and head, with the head read by _read_head."""
        import http.client

        self.command = ""  # set in case of error on the first line
        self.request_version = version = self.default_request_version
        self.close_connection = True
        requestline = str(self.raw_requestline, "iso-8859-1").rstrip("\r\n")
        self.requestline = requestline
        words = requestline.split()
        if not words:
            return False
        if len(words) >= 3:  # enough to tell the protocol version
            version = words[-1]
            try:
                if not version.startswith("HTTP/"):
                    raise ValueError
                base_version_number = version.split("/", 1)[1]
                numbers = base_version_number.split(".")
                # One dot; major and minor are separate integers without regard to leading zeros.
                if len(numbers) != 2 or not all(n.isdigit() and len(n) <= 10 for n in numbers):
                    raise ValueError
                version_number = int(numbers[0]), int(numbers[1])
            except (ValueError, IndexError):
                self.send_error(400, f"Bad request version ({version!r})")
                return False
            if version_number >= (1, 1) and self.protocol_version >= "HTTP/1.1":
                self.close_connection = False
            if version_number >= (2, 0):
                self.send_error(505, f"Invalid HTTP version ({base_version_number})")
                return False
            self.request_version = version
        if not 2 <= len(words) <= 3:
            self.send_error(400, f"Bad request syntax ({requestline!r})")
            return False
        command, path = words[:2]
        if len(words) == 2:
            self.close_connection = True
            if command != "GET":
                self.send_error(400, f"Bad HTTP/0.9 request type ({command!r})")
                return False
        self.command, self.path = command, path
        if self.path.startswith("//"):
            # "//path" is taken by clients for another host: reduce it to one slash.
            self.path = "/" + self.path.lstrip("/")
        try:
            self.headers = _read_head(self.rfile)
        except http.client.LineTooLong as err:
            self.send_error(431, "Line too long", str(err))
            return False
        except http.client.HTTPException as err:
            self.send_error(431, "Too many headers", str(err))
            return False
        conntype = self.headers.get("Connection", "").lower()
        if conntype == "close":
            self.close_connection = True
        elif conntype == "keep-alive" and self.protocol_version >= "HTTP/1.1":
            self.close_connection = False
        expect = self.headers.get("Expect", "")
        if (expect.lower() == "100-continue" and self.protocol_version >= "HTTP/1.1"
                and self.request_version >= "HTTP/1.1"):
            return bool(self.handle_expect_100())
        return True

    def date_time_string(self, timestamp: float | None = None) -> str:
        """The Date header's text; the current one is made once per second."""
        global _date_now
        if timestamp is not None:
            return super().date_time_string(timestamp)
        second = int(time.time())
        cached = _date_now
        if cached[0] != second:
            cached = _date_now = (second, email.utils.formatdate(second, usegmt=True))
        return cached[1]

    def do_GET(self) -> None:  # noqa: N802 - the standard library's hook names
        self._dispatch("GET")

    def do_POST(self) -> None:  # noqa: N802
        self._dispatch("POST")

    def do_PUT(self) -> None:  # noqa: N802
        self._dispatch("PUT")

    def do_DELETE(self) -> None:  # noqa: N802
        self._dispatch("DELETE")

    def do_PATCH(self) -> None:  # noqa: N802
        self._dispatch("PATCH")

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002 - the standard library's signature
        if not logger.isEnabledFor(logging.INFO):
            return  # INFO off means DEBUG off too: no access line is logged, nothing to work out
        path = urllib.parse.urlsplit(getattr(self, "path", "") or "").path
        level = logging.DEBUG if path in _QUIET_PATHS else logging.INFO
        if not logger.isEnabledFor(level):
            return
        # The request line is the client's text: no terminal control characters reach the log.
        logger.log(level, "%s %s", self.client_address[0], _escape_controls(format % args))

    def log_request(self, code: int | str = "-", size: int | str = "-") -> None:
        """The access line of one answered request; a flood of 429 answers is logged per burst."""
        if getattr(self, "command", None) == "POST" and getattr(self, "route_path", None) == _TRIGGER_PATH:
            if code == 429:
                self.server.refusals.hit(self.client_address[0], _escape_controls(f'"{self.requestline}" 429'))
                return
            if code == 200:
                self.server.refusals.calm()
        super().log_request(code, size)

    def send_error(self, code: int, message: str | None = None, explain: str | None = None) -> None:
        """Errors the standard library raises itself (a malformed request line, an unknown
        method) are answered as JSON too."""
        try:
            short, _ = self.responses.get(code, ("error", ""))
        except Exception:
            short = "error"
        self.close_connection = True
        if getattr(self, "request_version", "HTTP/0.9") == "HTTP/0.9":
            # An unreadable request line leaves the 0.9 default, which would drop the status
            # line and headers; answer it as HTTP/1.0.
            self.request_version = "HTTP/1.0"
        self._send_json(code, {"detail": message or short}, head=getattr(self, "command", "") == "HEAD")

    def _send(self, status: int, body: bytes, content_type: str, headers: dict[str, str] | None = None,
              head: bool = False) -> None:
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        try:
            # Writing the reply is the client's pace again, with a time-out of its own (set
            # only when a read changed it: setting it costs a system call).
            if self.connection.gettimeout() != self.request_timeout:
                self.connection.settimeout(self.request_timeout)
            self.end_headers()
            if not head:
                self.wfile.write(body)
        except OSError as exc:
            # A client that went away or stopped reading (the socket time-out): drop it.
            logger.debug("reply to %s not delivered: %s", self.client_address[0], exc)
            self.close_connection = True

    def _send_json(self, status: int, payload: Any, headers: dict[str, str] | None = None, head: bool = False) -> None:
        self._send(status, _dumps(payload), "application/json; charset=utf-8", headers, head)

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            raise HttpError(411, "send the body with a Content-Length header")
        lengths = self.headers.get_all("Content-Length") or []
        if len(set(lengths)) > 1:
            # Which one counts is a guess a proxy in front may make the other way round.
            self.close_connection = True
            raise HttpError(400, "the request has more than one Content-Length: send one")
        length_text = lengths[0] if lengths else None
        if not length_text:
            return b""
        try:
            length = int(length_text)
        except ValueError:
            self.close_connection = True
            raise HttpError(400, f"bad Content-Length: {length_text!r}") from None
        if length < 0:
            self.close_connection = True
            raise HttpError(400, f"bad Content-Length: {length_text!r}")
        if length > _MAX_BODY:
            self.close_connection = True
            raise HttpError(413, f"request body too large ({length} bytes, at most {_MAX_BODY})")
        try:
            body = self.rfile.read(length)
        except TimeoutError:
            self.close_connection = True
            raise HttpError(408, f"the request did not arrive within {self.request_timeout:.0f} s") from None
        except OSError as exc:
            self.close_connection = True
            raise HttpError(400, f"the request body could not be read: {exc}") from None
        if len(body) < length:
            # The client closed early: a cut body is never taken for a whole one.
            self.close_connection = True
            raise HttpError(400, f"the request body ended after {len(body)} of {length} bytes")
        return body

    def _json_object(self, body: bytes, what: str) -> dict[str, Any]:
        if not body.strip():
            return {}
        try:
            value = json.loads(body.decode("utf-8"))
        except UnicodeDecodeError:
            raise HttpError(400, "request body is not UTF-8 text") from None
        except json.JSONDecodeError as exc:
            raise HttpError(400, f"request body is not valid JSON: {exc}") from None
        except RecursionError:
            raise HttpError(400, "request body is nested too deeply") from None
        except ValueError:  # an integer longer than the interpreter converts to a number
            raise HttpError(400, "request body holds an integer too long to read (at most "
                                 f"{sys.get_int_max_str_digits()} digits)") from None
        if not isinstance(value, dict):
            raise HttpError(400, f"{what} must be a JSON object, not {type(value).__name__}")
        # What is taken must be writable again as UTF-8 JSON (history lines, replies): a
        # \ud800 escape decodes to a lone surrogate, which is no Unicode text. UTF-8 itself
        # cannot carry one, so a body without escapes and with little nesting needs no test.
        if b"\\u" not in body and body.count(b"[") + body.count(b"{") <= 32:
            return value
        try:
            json.dumps(value, ensure_ascii=False).encode("utf-8")
        except UnicodeEncodeError:
            raise HttpError(400, "request body holds a \\u escape that is no character (a lone surrogate)") from None
        except RecursionError:
            raise HttpError(400, "request body is nested too deeply") from None
        return value

    def _call_route(self, name: str, query: dict[str, list[str]], body: bytes) -> Any:
        """Runs one route, counted as in progress so that a stop waits for it (bounded).

        Only the route's work is counted: reading the request and writing the reply are
        the client's pace, and a slow client must not hold up a stop.
        """
        if not self.server.enter_request():
            self.close_connection = True
            raise HttpError(503, "the server is stopping")
        try:
            return getattr(self, name)(query, body)
        finally:
            self.server.leave_request()

    def _dispatch(self, method: str) -> None:
        split = urllib.parse.urlsplit(self.path)
        self.route_path = split.path
        self._respond(method, split.path, split.query, None)

    def _respond(self, method: str, path: str, query_text: str, body: bytes | None) -> None:
        """Checks, routes and answers the request in hand; `body` None: read it from the request."""
        loopback = self.from_loopback
        # Whatever happens, the body of this request must not be read as the next request.
        body_read = body is not None
        try:
            if len(self.headers.get_all("Host") or []) > 1:
                # Which one counts is a guess a proxy in front may make the other way round.
                self.close_connection = True
                raise HttpError(400, "the request has more than one Host: send one")
            if not loopback and not request_allowed(self.client_address[0], self.headers.get("Authorization"),
                                                    self.server.token):
                raise HttpError(401, "this server needs a token from outside loopback: "
                                     "send 'Authorization: Bearer <token>'",
                                {"WWW-Authenticate": 'Bearer realm="lorsa"'})
            if loopback and not self._page_allowed(self.headers.get("Host"), self.headers.get("Origin")):
                raise HttpError(403, "requests made by web pages of other sites are refused; "
                                     "use http://127.0.0.1 or http://localhost with this server's port")
            name = _ROUTES.get((method, path))
            if name is None:
                allowed = sorted(m for (m, p) in _ROUTES if p == path)
                if allowed:
                    raise HttpError(405, f"{method} is not allowed on {path}; use {', '.join(allowed)}",
                                    {"Allow": ", ".join(allowed)})
                raise HttpError(404, f"no such path: {path}")
            if body is None:
                body = self._read_body()
                body_read = True
            query = urllib.parse.parse_qs(query_text, keep_blank_values=True) if query_text else {}
            status, payload = self._call_route(name, query, body)
            if isinstance(payload, tuple):  # (bytes, content type)
                self._send(status, payload[0], payload[1])
            else:
                self._send_json(status, payload)
        except HttpError as exc:
            if not body_read and self.headers.get("Content-Length") not in (None, "", "0"):
                self.close_connection = True
            self._send_json(exc.status, {"detail": exc.detail}, exc.headers)
        except Exception as exc:
            logger.exception("%s %s failed", method, path)
            self.close_connection = True
            self._send_json(500, {"detail": f"internal error: {type(exc).__name__}: {exc}"})

    def _page_allowed(self, host, origin) -> bool:
        # A client sends the same Host (and Origin) on every request of its connection.
        key = (host, origin)
        if self._pages[0] != key:
            self._pages = (key, page_request_allowed(host, origin, self.server.own_names))
        return self._pages[1]

    # -- helpers of the routes --

    def _ctx(self):
        ctx = self.server.ctx
        if ctx is None or getattr(ctx, "engine", None) is None:
            raise HttpError(503, "the server is not initialised")
        return ctx

    # -- routes: each returns (status, JSON payload) or (status, (bytes, content type)) --

    def _health(self, query, body):
        from lorsa import __version__

        ctx = self.server.ctx
        engine = getattr(ctx, "engine", None) if ctx is not None else None
        running = bool(engine.is_running()) if engine is not None else False
        return 200, {"status": "ok", "version": __version__, "running": running}

    def _products(self, query, body):
        ctx = self._ctx()
        return 200, {"products": list(ctx.products.ids())}

    def _capture(self, query, body):
        ctx = self._ctx()
        from lorsa.io.factory import build_camera

        io_section = (ctx.config.raw or {}).get("io") or {}
        camera_section = io_section.get("camera") if isinstance(io_section, dict) else None
        camera_section = camera_section if isinstance(camera_section, dict) else {}
        configured = camera_section.get("driver") or "file"
        driver = (query.get("driver") or [""])[-1].strip() or configured
        # The configured driver keeps its settings; another driver is built with its defaults.
        # Parameters never come from the request: a path or URL typed by a client must not
        # decide what this machine opens.
        if driver == configured:
            cfg = {"camera": {**camera_section, "driver": driver}}
        else:
            cfg = {"camera": {"driver": driver, "params": {}}}
        try:
            camera = build_camera(cfg)
        except ValueError as exc:
            raise HttpError(400, str(exc)) from None
        try:
            camera.open()
            try:
                image = camera.grab()
            finally:
                camera.close()
        except Exception as exc:
            logger.warning("capture with driver %s failed: %s", driver, exc)
            raise HttpError(503, f"capture failed: {exc}") from None
        if image is None:
            raise HttpError(504, "the camera gave no frame within its time slice")
        return 200, (_encode_jpeg(image), "image/jpeg")

    def _runtime_start(self, query, body):
        ctx = self._ctx()
        data = self._json_object(body, "the run start body")
        product_id = data.get("product_id")
        if not isinstance(product_id, str) or not product_id.strip():
            raise HttpError(400, "the body needs a 'product_id' text, e.g. {\"product_id\": \"demo\"}")
        try:
            known = ctx.products.exists(product_id)
        except ValueError as exc:
            raise HttpError(400, str(exc)) from None
        except OSError as exc:  # a name the file system refuses (too long, ...)
            raise HttpError(400, f"bad product id: {exc.strerror or exc}") from None
        if not known:
            raise HttpError(404, f"unknown product: {product_id}")
        engine = ctx.engine
        try:
            taught = engine.start(product_id)
        except EngineError as exc:
            raise HttpError(409, str(exc)) from None
        except RunStartError as exc:
            # The product's or the site's I/O or modules cannot run: nothing was started.
            raise HttpError(422, f"run start failed: {exc}") from None
        except ValueError as exc:
            status = 404 if str(exc).startswith("unknown product") else 400
            raise HttpError(status, str(exc)) from None
        except Exception as exc:
            logger.error("run start for %s failed: %s", product_id, exc)
            raise HttpError(500, f"run start failed: {exc}") from None
        # The modules whose taught state was made anew from the product's settings, and why.
        return 200, {"status": "started", "product_id": product_id, "taught": taught or []}

    def _runtime_status(self, query, body):
        return 200, self._ctx().engine.status()

    def _runtime_stop(self, query, body):
        engine = self._ctx().engine
        was_running = bool(engine.is_running())
        engine.stop()
        return 200, {"status": "stopped" if was_running else "idle"}

    def _trigger(self, query, body):
        engine = self._ctx().engine
        if len(body) > _MAX_META:
            raise HttpError(413, f"trigger metadata too large ({len(body)} bytes, at most {_MAX_META})")
        meta = self._json_object(body, "the trigger metadata")
        frame_id = meta.get("frame_id")
        if "frame_id" in meta and (isinstance(frame_id, bool) or not isinstance(frame_id, (str, int))):
            raise HttpError(400, "'frame_id' must be a text or an integer")
        try:
            # Counted and queued now, but the run is woken only once the reply is written
            # (handle_one_request): its threads starting at once would take turns with the
            # reply for the interpreter and the processors.
            engine.fire_trigger(meta, wake=False)
        except EngineBusy as exc:
            raise HttpError(429, str(exc), {"Retry-After": "1"}) from None
        except EngineError as exc:
            raise HttpError(409, str(exc)) from None
        self._fired_on = engine
        return 200, (_FIRED, "application/json; charset=utf-8")


def _encode_jpeg(image: Any) -> bytes:
    import numpy as np
    from PIL import Image

    arr = np.ascontiguousarray(image)
    if arr.ndim == 3 and arr.shape[2] == 1:
        arr = arr[:, :, 0]
    if arr.dtype != np.uint8:
        arr = np.clip(arr, 0, 255).astype(np.uint8)
    if arr.ndim == 3:
        arr = np.ascontiguousarray(arr[:, :, 2::-1])  # BGR(A) -> RGB
    out = io.BytesIO()
    Image.fromarray(arr).save(out, format="JPEG", quality=90)
    return out.getvalue()


def make_server(ctx: AppContext, host: str, port: int, token: str | None) -> LineServer:
    """A bound, not yet serving line server for ``ctx`` (OSError when the address is taken)."""
    if host.startswith("[") and host.endswith("]"):  # an IPv6 address written as in a URL
        host = host[1:-1]
    return LineServer((host, int(port)), ctx, token)


# -- start-up and shutdown ---------------------------------------------------------------

def _setup_logging(args: argparse.Namespace) -> None:
    root = logging.getLogger()
    if os.environ.get("LORSA_DEBUG"):
        level = logging.DEBUG
    else:
        name = str(getattr(args, "log_level", None) or "info").upper()
        level = logging.getLevelName(name)
        if not isinstance(level, int):
            level = logging.INFO
    if not root.handlers:
        logging.basicConfig(level=level, stream=sys.stderr,
                            format="%(asctime)s %(levelname)-7s %(name)s: %(message)s")
    logging.getLogger("lorsa").setLevel(level)
    # The Modbus library's own lines repeat what the sinks and triggers already report;
    # LORSA_DEBUG brings them back, as for the io tools.
    try:
        from lorsa.cmd_devices import quiet_library_logs
    except ImportError:
        return
    quiet_library_logs()


def _url_host(host: str) -> str:
    if host in ("", "0.0.0.0", "::"):  # every interface: this machine reaches it on loopback
        return "127.0.0.1"
    return f"[{host}]" if ":" in host else host


def _banner(ctx, server: LineServer, default: dict | None) -> str:
    host, port = server.server_address[:2]
    base = f"http://{_url_host(str(host))}:{port}"
    config = ctx.config
    site = getattr(config, "path", None)
    if site is None:
        from lorsa.config import site_path
        site = site_path()
    site = Path(site)
    artifacts = Path(config.artifacts_dir)
    history = artifacts / "products" / "<product_id>" / "logs" / "results.jsonl"
    try:
        from lorsa import __version__
    except ImportError:
        __version__ = "?"

    def kv(key, value):
        return f"  {key:<14} {value}"

    lines = [f"lorsa {__version__} line server"]
    lines.append(kv("configuration", f"{site}" + ("" if site.is_file() else " (no file yet: built-in defaults)")))
    lines.append(kv("artifacts", artifacts))
    lines.append(kv("history", history))
    if default is not None and default.get("camera_only"):
        lines.append(kv("io", "from the configuration file, with the built-in folder camera "
                              "(it names no camera; add io.camera to change it)"))
        note = " (sample parts written; replace them with your own images)" if default["samples"] else ""
        lines.append(kv("frames", f"{default['frames']}{note}"))
    elif default is not None:
        lines.append(kv("io", "built-in default: software trigger, folder camera, history log "
                              "(add an io section to the configuration file to change it)"))
        note = " (sample parts written; replace them with your own images)" if default["samples"] else ""
        lines.append(kv("frames", f"{default['frames']}{note}"))
    else:
        lines.append(kv("io", "from the configuration file"))
    ids = list(ctx.products.ids())
    lines.append(kv("products", ", ".join(ids) if ids else
                    f"none yet: put a product.json into {artifacts / 'products' / '<product_id>'}"))
    where = "loopback only" if server.token is None else "token required from outside loopback"
    shown = str(host)
    bound = f"http://[{shown}]:{port}" if ":" in shown else f"http://{shown}:{port}"
    if bound != base:  # every interface: say so, and how this machine reaches it
        where = f"every interface, {where}; on this machine {base}"
    lines.append(kv("listening", f"{bound}  ({where})"))
    pid = ids[0] if ids else "<product_id>"
    lines.append("start a run:     curl -X POST " + base + "/api/runtime/start -H 'Content-Type: application/json' "
                 + "-d '{\"product_id\": \"" + pid + "\"}'")
    lines.append(_fire_hint(config, base))
    lines.append("Ctrl+C stops the server.")
    return "\n".join(lines)


def serve_until_stopped(server: LineServer, ctx: AppContext, stop: threading.Event) -> None:
    """Serves until ``stop`` is set, then stops the HTTP side and the context, in that order.

    New requests (and so new triggers) end first and those in progress are waited for
    (bounded); then the context stops a running engine, which finishes the inspection in
    hand within its bounded waits.
    """
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": _POLL_S},
                              name="http-server", daemon=True)
    thread.start()
    try:
        while not stop.wait(_WAIT_S):
            if not thread.is_alive():
                break
    finally:
        server.shutdown()
        server.server_close()
        thread.join(5.0)
        if not server.close_and_wait(_REQUESTS_DONE_S):
            logger.warning("requests still in progress after %.0f s; stopping anyway", _REQUESTS_DONE_S)
        ctx.shutdown()


def _start_failure(exc: Exception) -> str:
    """What stopped the start, in words: a folder that cannot be used under the artifacts
    folder is named as the setting that chose it."""
    if not isinstance(exc, OSError):
        return str(exc) or type(exc).__name__
    text = f"{exc.strerror}: {os.fsdecode(exc.filename)}" if exc.strerror and exc.filename else str(exc)
    try:
        from lorsa import config

        cfg = config.load_config()
        artifacts = Path(cfg.artifacts_dir)
        failed = Path(os.fsdecode(exc.filename)) if exc.filename else None
    except (ValueError, OSError, TypeError):
        return text
    if failed is None or not (failed == artifacts or artifacts in failed.parents or failed in artifacts.parents):
        return text
    from lorsa.config import artifacts_setting

    return f"the artifacts folder {artifacts} cannot be used ({text}) - fix {artifacts_setting(cfg)}"


def run(args: argparse.Namespace) -> int:
    """``lorsa serve``: starts the application context and serves until Ctrl+C or SIGTERM.

    Reads ``args.host``, ``args.port``, ``args.token`` and ``args.reload``. Returns the exit
    status: 0 after a clean stop, 1 when the server cannot start.
    """
    host = str(getattr(args, "host", None) or "127.0.0.1")
    port = getattr(args, "port", 8000)
    token = getattr(args, "token", None) or None
    _setup_logging(args)
    if getattr(args, "reload", False):
        print("[--] --reload is not supported by this server; starting without it", file=sys.stderr)
    try:
        port = int(port)
        if not 0 <= port <= 65535:
            raise ValueError
    except (TypeError, ValueError):
        print(f"[!!] --port: {port} is out of range (0-65535; 0 takes any free port)", file=sys.stderr)
        return 1
    if not bind_is_loopback(host) and token is None:
        print(f"[!!] refusing to listen on {host or 'every interface'} without --token: outside loopback "
              "the API would be open to everyone who can reach this machine.\n"
              "     Start with --token <secret> (clients send 'Authorization: Bearer <secret>'), "
              "or bind to 127.0.0.1.", file=sys.stderr)
        return 1

    from lorsa.appwiring import get_context

    ctx = get_context()
    try:
        ctx.init()
        default = apply_default_io(ctx)
        check_site_io(ctx.config)
    except Exception as exc:
        if _interrupted_import(exc):
            # Ctrl+C while a compiled module loaded: the command's own interrupted line.
            raise KeyboardInterrupt from exc
        logger.debug("start-up failed", exc_info=True)
        print(f"[!!] cannot start: {_start_failure(exc)}", file=sys.stderr)
        return 1
    try:
        server = make_server(ctx, host, port, token)
    except OSError as exc:
        hint = " - stop what listens there, or pick another --port" if exc.errno == errno.EADDRINUSE else ""
        print(f"[!!] cannot listen on {host}:{port}: {exc.strerror or exc}{hint}", file=sys.stderr)
        ctx.shutdown()
        return 1

    print(_banner(ctx, server, default), flush=True)

    stop = threading.Event()
    previous: dict[signal.Signals, Any] = {}

    def on_signal(signum: int, frame: Any) -> None:
        # A second Ctrl+C while stopping falls through to the default handlers.
        for sig, handler in previous.items():
            signal.signal(sig, handler)
        stop.set()

    if threading.current_thread() is threading.main_thread():
        for sig in (signal.SIGINT, signal.SIGTERM):
            previous[sig] = signal.signal(sig, on_signal)
    try:
        serve_until_stopped(server, ctx, stop)
    except KeyboardInterrupt:
        # A second Ctrl+C while stopping: leave at once rather than wait out the bounded stops.
        print("\n[!!] stopped without waiting for the run to finish", file=sys.stderr, flush=True)
        return 130
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, handler)
    print("stopped.", flush=True)
    return 0
