"""Hashing, verification, sources, the weights request and whole / resumable placing."""
import hashlib
import http.client
import io
import os
import re
import sys
import urllib.error

import pytest

from lorsa import weights as w

from .conftest import listing, place, sha

BLOCK = 1 << 20


def test_sha256_and_verify(tmp_path):
    f = place(tmp_path / "model.onnx", b"hello")
    assert w.sha256(f) == w.sha256(str(f), chunk=2) == sha(b"hello")
    w.verify(f, sha(b"hello"), 5)
    w.verify(f, sha(b"hello"))  # no size: digest only
    with pytest.raises(w.ChecksumMismatch) as ei:
        w.verify(f, sha(b"hello"), 6)
    assert str(ei.value) == "model.onnx: size 5 != expected 6"
    with pytest.raises(w.ChecksumMismatch) as ei:
        w.verify(f, "ab" * 32, 5)
    assert str(ei.value) == f"model.onnx: sha256 {sha(b'hello')[:16]}\u2026 != expected {'ab' * 8}\u2026"
    with pytest.raises(FileNotFoundError):
        w.sha256(tmp_path / "nope")


def test_sources_and_mirror_address(env, monkeypatch):
    assert w._url("o/r", "t1", "m.onnx").endswith("o/r/releases/download/t1/m.onnx")
    mirror = w._url("o/r", "t1", "m.onnx")
    assert w._sources("o/r", "t1", "m.onnx", {}) == [mirror]
    assert w._sources("o/r", "t1", "m.onnx", {"origin": ""}, True) == [mirror]
    assert w._sources("o/r", "t1", "m.onnx", {"origin": "http://up/m"}) == ["http://up/m", mirror]
    assert w._sources("o/r", "t1", "m.onnx", {"origin": "http://up/m"}, mirror_first=True) == [mirror, "http://up/m"]
    assert w._sources("o/r", "t1", "m.onnx", {"origin": mirror}) == [mirror, mirror]
    monkeypatch.setenv("LORSA_WEIGHTS_BASE_URL", "")
    assert w._url("o/r", "t1", "m.onnx") == mirror
    monkeypatch.setenv("LORSA_WEIGHTS_BASE_URL", "http://h/base///")
    assert w._url("o/r", "t1", "m.onnx") == "http://h/base/m.onnx"
    monkeypatch.setenv("LORSA_WEIGHTS_BASE_URL", "file:///srv/w")
    assert w._url("o/r", "t1", "m.onnx") == "file:///srv/w/m.onnx"


@pytest.mark.parametrize("value", ["ftp://h/w", "/srv/w", "javascript:x", "gopher://h"])
def test_base_url_takes_only_http_https_and_file(env, monkeypatch, value):
    monkeypatch.setenv("LORSA_WEIGHTS_BASE_URL", value)
    with pytest.raises(w.WeightsError, match="LORSA_WEIGHTS_BASE_URL"):
        w._url("o/r", "t", "m.onnx")


def test_place_streams_verifies_and_renames(tmp_path):
    data = os.urandom(2 * BLOCK + 5)
    src = place(tmp_path / "src" / "m.onnx", data)
    calls = []
    dest = tmp_path / "cache" / "sub" / "m.onnx"
    w._place(lambda: w._request(src.as_uri()), dest, sha(data), len(data), lambda d, t: calls.append((d, t)))
    assert dest.read_bytes() == data
    assert calls == [(BLOCK, len(data)), (2 * BLOCK, len(data)), (len(data), len(data))]
    assert listing(dest.parent) == ["m.onnx"]
    # Any readable stream works as a source (a plain Python one included).
    dest2 = tmp_path / "cache" / "m2.onnx"
    w._place(lambda: io.BytesIO(data), dest2, sha(data), len(data), None)
    assert dest2.read_bytes() == data


def test_place_empty_source(tmp_path):
    calls = []
    dest = tmp_path / "e.bin"
    w._place(lambda: io.BytesIO(b""), dest, sha(b""), 0, lambda d, t: calls.append(d))
    assert dest.read_bytes() == b"" and calls == []
    with pytest.raises(w.ChecksumMismatch):
        w._place(lambda: io.BytesIO(b""), tmp_path / "f.bin", sha(b""), 1, None)


@pytest.mark.parametrize("good_size", [True, False])
def test_place_failure_keeps_existing_file_and_leaves_no_temporary(tmp_path, good_size):
    dest = place(tmp_path / "m.onnx", b"old")
    with pytest.raises(w.ChecksumMismatch) as ei:
        w._place(lambda: io.BytesIO(b"new!"), dest, sha(b"other") if good_size else sha(b"new!"),
                 4 if good_size else 5, None)
    assert re.match(r"\.m\.onnx\.lorsa-[a-z0-9]{10}\.part: ", str(ei.value))  # the writer's own file
    assert dest.read_bytes() == b"old"
    assert listing(tmp_path) == ["m.onnx"]


def test_a_folder_removed_under_a_download_gives_one_clear_error(tmp_path):
    """A purge that takes the module folder while a download starts: the error names the file."""
    folder = tmp_path / "m"

    def opener():
        os.rmdir(folder)  # as a purge would, between the folder's making and the writer's file
        return io.BytesIO(b"x")

    with pytest.raises(FileNotFoundError) as ei:
        w._place(opener, folder / "a.onnx", sha(b"x"), 1, None)
    assert ei.value.filename == str(folder / "a.onnx")
    assert str(ei.value) == f"[Errno 2] cannot write it: its folder was removed meanwhile: '{folder / 'a.onnx'}'"


def test_place_opener_or_stream_failure_removes_temporary(tmp_path):
    class Broken(io.RawIOBase):
        def read(self, n=-1):
            raise OSError("disk went away")

    with pytest.raises(OSError, match="went away"):
        w._place(lambda: Broken(), tmp_path / "m.onnx", sha(b""), 0, None)
    with pytest.raises(urllib.error.URLError):
        w._place(lambda: w._request((tmp_path / "missing").as_uri()), tmp_path / "m.onnx", sha(b""), 0, None)
    assert listing(tmp_path) == []


def test_request_statuses_headers_and_redirects(server, tmp_path):
    place(server.folder / "f.bin", b"payload")
    with w._request(server.url("f.bin")) as r:
        assert r.status == 200 and r.read() == b"payload"
    assert server.requests[-1][1]["User-Agent"] == "lorsa"
    for code in (404, 500, 416):
        server.script["/bad"] = {"status": code}
        with pytest.raises(urllib.error.HTTPError) as ei:
            w._request(server.url("bad"))
        assert ei.value.code == code
    server.script["/moved"] = {"redirect": "/f.bin"}
    assert w._request(server.url("moved")).read() == b"payload"
    assert server.paths()[-2:] == ["/moved", "/f.bin"]
    assert server.requests[-1][1]["User-Agent"] == "lorsa"
    # A redirect never leaves the address's own scheme.
    secret = place(tmp_path / "secret.txt", b"local")
    server.script["/evil"] = {"redirect": secret.as_uri()}
    with pytest.raises(urllib.error.URLError) as ei:
        w._request(server.url("evil"))
    assert not isinstance(ei.value, urllib.error.HTTPError)


def test_request_unreachable_and_unknown_schemes(tmp_path):
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    with pytest.raises(urllib.error.URLError) as ei:
        w._request(f"http://127.0.0.1:{port}/x")
    assert isinstance(ei.value.reason, ConnectionRefusedError)
    with pytest.raises(urllib.error.URLError, match="unknown url type"):
        w._request("ftp://127.0.0.1/x")
    with pytest.raises(urllib.error.URLError) as ei:
        w._request((tmp_path / "nope.bin").as_uri())
    assert isinstance(ei.value.reason, FileNotFoundError)


# ---------------------------------------------------------------------------
# Resumable transfer
# ---------------------------------------------------------------------------

@pytest.fixture
def big(server):
    data = os.urandom(3 * BLOCK + 123)
    place(server.folder / "big.onnx", data)
    return data


def _resume(server, tmp_path, data, calls=None):
    dest = tmp_path / "cache" / "big.onnx"
    cb = (lambda d, t: calls.append(d)) if calls is not None else None
    w._place_resumable(server.url("big.onnx"), dest, sha(data), len(data), cb)
    return dest


def _partial(tmp_path, data):
    return place(tmp_path / "cache" / "big.onnx.resume", data)


def test_resumable_fresh_and_resumed(server, tmp_path, big):
    dest = _resume(server, tmp_path, big)
    assert dest.read_bytes() == big and "Range" not in server.requests[-1][1]
    dest.unlink()
    _partial(tmp_path, big[:1000])
    calls = []
    _resume(server, tmp_path, big, calls)
    assert server.requests[-1][1]["Range"] == "bytes=1000-"
    assert calls[0] == 1000 + BLOCK and calls[-1] == len(big)
    assert dest.read_bytes() == big and listing(dest.parent) == ["big.onnx"]


def test_one_core_places_the_same_files(server, tmp_path, big):
    # Confined to one core, the copy writes and hashes on the caller's own thread.
    cpus = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(cpus)})
    try:
        src = place(tmp_path / "src" / "m.onnx", big)
        for n, opener in enumerate((lambda: w._request(src.as_uri()), lambda: io.BytesIO(big))):
            calls = []
            dest = tmp_path / "cache" / f"m{n}.onnx"
            w._place(opener, dest, sha(big), len(big), lambda d, t: calls.append(d))
            assert dest.read_bytes() == big and calls[-1] == len(big)
        _partial(tmp_path, big[:BLOCK + 5])
        assert _resume(server, tmp_path, big).read_bytes() == big
        assert server.requests[-1][1]["Range"] == f"bytes={BLOCK + 5}-"
        _partial(tmp_path, b"X" * 1000)  # a wrong head is still found
        with pytest.raises(w.ChecksumMismatch):
            _resume(server, tmp_path, big)
        # A kept head with nothing after it (an empty 206), long enough to be hashed in several
        # slices between looks at Ctrl+C: a sparse file of zeros.
        size = 512 * BLOCK
        with open(tmp_path / "cache" / "big.onnx.resume", "wb") as f:
            f.truncate(size)
        zeros, digest = bytes(BLOCK), hashlib.sha256()
        for _ in range(512):
            digest.update(zeros)
        server.script["/big.onnx"] = {"status": 206}
        dest = tmp_path / "cache" / "big.onnx"
        w._place_resumable(server.url("big.onnx"), dest, digest.hexdigest(), size, None)
        assert dest.stat().st_size == size
        dest.unlink()
    finally:
        os.sched_setaffinity(0, cpus)


def test_server_ignoring_range_rewrites_from_the_start(server, tmp_path, big):
    server.script["/big.onnx"] = {"ignore_range": True}
    _partial(tmp_path, b"garbage-head")
    calls = []
    dest = _resume(server, tmp_path, big, calls)
    assert calls[0] == BLOCK  # counted from 0
    assert dest.read_bytes() == big


def test_416_with_a_complete_partial_file(server, tmp_path, big):
    _partial(tmp_path, big)
    calls = []
    dest = _resume(server, tmp_path, big, calls)
    assert server.requests[-1][1]["Range"] == f"bytes={len(big)}-"
    assert calls == [] and dest.read_bytes() == big


def test_416_with_a_short_partial_file_propagates(server, tmp_path, big):
    server.script["/big.onnx"] = {"status": 416}
    part = _partial(tmp_path, big[:10])
    with pytest.raises(urllib.error.HTTPError) as ei:
        _resume(server, tmp_path, big)
    assert ei.value.code == 416 and part.read_bytes() == big[:10]


def test_too_long_partial_is_dropped(server, tmp_path, big):
    _partial(tmp_path, big + b"extra")
    dest = _resume(server, tmp_path, big)
    assert "Range" not in server.requests[-1][1] and dest.read_bytes() == big


def test_corrupt_resume_is_deleted(server, tmp_path, big):
    part = _partial(tmp_path, b"X" * 1000)  # wrong head: the appended whole cannot match
    with pytest.raises(w.ChecksumMismatch) as ei:
        _resume(server, tmp_path, big)
    assert str(ei.value).startswith("big.onnx.resume: sha256 ")
    assert not part.exists() and not (tmp_path / "cache" / "big.onnx").exists()


def test_cut_body_keeps_what_arrived_then_resumes(server, tmp_path, big):
    server.script["/big.onnx"] = {"cut": BLOCK + 77}
    with pytest.raises(http.client.IncompleteRead):
        _resume(server, tmp_path, big)
    part = tmp_path / "cache" / "big.onnx.resume"
    assert part.stat().st_size == BLOCK + 77 and not (tmp_path / "cache" / "big.onnx").exists()
    server.script.clear()
    dest = _resume(server, tmp_path, big)
    assert server.requests[-1][1]["Range"] == f"bytes={BLOCK + 77}-"
    assert dest.read_bytes() == big


@pytest.mark.parametrize("act,kept", [({"stall": 5000}, 5000), ({"stall_head": True}, None)])
def test_stalled_server_times_out(server, tmp_path, big, monkeypatch, act, kept):
    monkeypatch.setattr(w, "_WAIT_S", 0.5)
    server.script["/big.onnx"] = act
    with pytest.raises(TimeoutError) as ei:
        _resume(server, tmp_path, big)
    assert not isinstance(ei.value, urllib.error.URLError)  # a wait after connecting, not an unreachable host
    part = tmp_path / "cache" / "big.onnx.resume"
    assert (part.stat().st_size if part.exists() else None) == kept


def test_place_whole_from_http_errors_leave_nothing(server, tmp_path, big):
    server.script["/big.onnx"] = {"cut": 100}
    with pytest.raises(http.client.IncompleteRead):
        w._place(lambda: w._request(server.url("big.onnx")), tmp_path / "c" / "big.onnx", sha(big), len(big), None)
    assert listing(tmp_path / "c") == []


# ---------------------------------------------------------------------------
# Progress line
# ---------------------------------------------------------------------------

class Tty(io.StringIO):
    def isatty(self):
        return True


def test_progress_line_on_a_terminal_only(monkeypatch):
    tty = Tty()
    monkeypatch.setattr(sys, "stderr", tty)
    cb = w._progress("m.onnx")
    cb(50 * BLOCK, 100 * BLOCK)
    cb(0, 0)
    assert tty.getvalue() == "\r  m.onnx     50.0 / 100.0MB   50.0%\r  m.onnx      0.0 / 0.0MB    0.0%"
    plain = io.StringIO()
    monkeypatch.setattr(sys, "stderr", plain)
    w._progress("m.onnx")(1, 2)
    assert plain.getvalue() == ""


def test_oversized_source_is_cut_short_and_refused(tmp_path):
    class Endless(io.RawIOBase):
        def read(self, n=-1):
            return b"z" * n

    with pytest.raises(w.ChecksumMismatch, match=r"size \d+ != expected 10$"):
        w._place(lambda: Endless(), tmp_path / "m.onnx", sha(b"z" * 10), 10, None)
    assert listing(tmp_path) == []


def test_206_with_an_empty_body_places_the_kept_file(server, tmp_path, big):
    _partial(tmp_path, big)
    # The server answers the open range with an empty 206 instead of 416.
    server.script["/big.onnx"] = {"status": 206}
    dest = _resume(server, tmp_path, big)
    assert dest.read_bytes() == big


def test_redirect_to_another_scheme_is_refused(server):
    server.script["/up"] = {"redirect": "https://127.0.0.1:9/x"}
    with pytest.raises(urllib.error.URLError, match="redirect refused"):
        w._request(server.url("up"))


def test_tls_certificates_are_verified(tmp_path):
    import shutil
    import ssl
    import subprocess
    import threading
    from http.server import ThreadingHTTPServer

    from .conftest import Handler

    if not shutil.which("openssl"):
        pytest.skip("needs the openssl command")
    key, cert = tmp_path / "k.pem", tmp_path / "c.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True, timeout=60)
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True)
    httpd.daemon_threads = True
    t = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    t.start()
    try:
        with pytest.raises(urllib.error.URLError) as ei:
            w._request(f"https://127.0.0.1:{httpd.server_address[1]}/x")
        assert not isinstance(ei.value, urllib.error.HTTPError)
        assert "certificate" in str(ei.value.reason).lower()
    finally:
        httpd.shutdown()
        httpd.server_close()


def test_resume_through_a_redirect_keeps_the_range(server, tmp_path, big):
    server.script["/moved.onnx"] = {"redirect": "/big.onnx"}
    _partial(tmp_path, big[:4096])
    dest = tmp_path / "cache" / "big.onnx"
    w._place_resumable(server.url("moved.onnx"), dest, sha(big), len(big), None)
    assert server.paths()[-2:] == ["/moved.onnx", "/big.onnx"]
    assert server.requests[-1][1]["Range"] == "bytes=4096-" and server.requests[-1][1]["User-Agent"] == "lorsa"
    assert dest.read_bytes() == big


# ---------------------------------------------------------------------------
# Ctrl+C during long transfers and extractions
# ---------------------------------------------------------------------------

_INTERRUPTED = r'''
import os, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from lorsa import weights as w

kind, tmp = sys.argv[1], sys.argv[2]
HUGE = 1 << 38  # sparse: costs no disk, but hashing it would take minutes


class Endless(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_GET(self):
        if self.headers.get("Range"):  # a short tail after a huge kept head
            self.send_response(206)
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.write(b"tail")
            return
        self.send_response(200)
        self.send_header("Content-Length", str(1 << 40))
        self.end_headers()
        try:
            while True:  # blocks keep coming, each well within a wait
                self.wfile.write(b"z" * 16384)
                time.sleep(0.002)
        except OSError:
            pass


httpd = ThreadingHTTPServer(("127.0.0.1", 0), Endless)
httpd.daemon_threads = True
threading.Thread(target=httpd.serve_forever, daemon=True).start()
url = f"http://127.0.0.1:{httpd.server_address[1]}/m.onnx"
dest = os.path.join(tmp, "m.onnx")
try:
    print("go", flush=True)
    if kind == "whole":
        w._place(lambda: w._request(url), dest, "0" * 64, 1 << 40, None)
    elif kind == "resumed":
        with open(dest + ".resume", "wb") as f:
            f.truncate(HUGE)
        w._place_resumable(url, dest, "0" * 64, HUGE + 4, None)
    elif kind == "fifo":  # a file:// source whose writer stalls after a few bytes
        src = os.path.join(tmp, "pipe.onnx")
        os.mkfifo(src)

        def stall():
            with open(src, "wb") as f:
                f.write(b"a few bytes")
                f.flush()
                time.sleep(120)

        threading.Thread(target=stall, daemon=True).start()
        w._place(lambda: w._request("file://" + src), dest, "0" * 64, 1 << 20, None)
    elif kind == "sha256":
        with open(dest, "wb") as f:
            f.truncate(HUGE)
        w.sha256(dest)
    else:  # an archive whose one member never ends
        import tarfile
        src = os.path.join(tmp, "huge.tar")
        os.mkfifo(src)

        def feed():
            fd = os.open(src, os.O_WRONLY)
            info = tarfile.TarInfo("huge.bin")
            info.size = HUGE
            os.write(fd, info.tobuf(format=tarfile.GNU_FORMAT))
            try:
                while True:
                    os.write(fd, bytes(16384))
                    time.sleep(0.002)
            except OSError:
                pass

        threading.Thread(target=feed, daemon=True).start()
        w._extract_archive(src, os.path.join(tmp, "c"), {}, False)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(3)
'''


@pytest.mark.parametrize("kind", ["whole", "resumed", "fifo", "sha256", "extract"])
def test_ctrl_c_ends_a_long_transfer_or_extraction_promptly(tmp_path, kind):
    import signal
    import subprocess
    import time

    src = os.path.dirname(os.path.dirname(w.__file__))
    proc = subprocess.Popen([sys.executable, "-c", _INTERRUPTED, kind, str(tmp_path)], stdout=subprocess.PIPE,
                            text=True, env=dict(os.environ, PYTHONPATH=src))
    try:
        assert proc.stdout.readline().strip() == "go"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        assert proc.wait(10) == 3
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        for name in ("m.onnx", "m.onnx.resume"):  # huge sparse files: no copying tool should meet them
            (tmp_path / name).unlink(missing_ok=True)
