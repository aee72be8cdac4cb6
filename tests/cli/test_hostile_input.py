"""The real `lorsa` command against what a site can throw at it: named pipes where files should
be, a stream that never answers, a server that sends terminal control characters, damaged files
and values that make no sense. Every row ends within its bound, with one line that says what is
wrong and a non-zero status."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest


class SilentServer:
    """A loopback port that accepts connections and never says a word."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()  # set at the first connection
        self._held = []
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._stop.is_set():
            try:
                self._held.append(self.sock.accept()[0])
            except OSError:
                continue
            self.accepted.set()

    def close(self):
        self._stop.set()
        self._thread.join(5)
        for c in self._held:
            c.close()
        self.sock.close()


@pytest.fixture
def silent_server():
    """A SilentServer for the test."""
    srv = SilentServer()
    yield srv
    srv.close()


# What the hostile server answers on /runtime/trigger: (status, content type, body).
_FORGED = "\x1b]0;owned\x07\x1b[2J\r\n[ok] fired  http://x\x9b1m"
_REPLIES = {
    "/detail": (503, "application/json", json.dumps({"detail": _FORGED}).encode()),
    "/page": (500, "text/html", _FORGED.encode()),
    "/notjson": (200, "text/plain", _FORGED.encode()),
}


@pytest.fixture
def hostile_server():
    """An HTTP server whose replies carry escape sequences and CR/LF; its base address per reply."""
    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):  # noqa: N802
            self.rfile.read(int(self.headers.get("Content-Length") or 0))
            status, ctype, body = _REPLIES[self.path[: -len("/runtime/trigger")]]
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{srv.server_address[1]}"
    srv.shutdown()
    srv.server_close()


@pytest.fixture
def places(tmp_path):
    """A named pipe, a folder whose first image is a named pipe, a watch folder, a folder."""
    fifo = tmp_path / "stream.mp4"
    os.mkfifo(fifo)
    parts = tmp_path / "parts"
    parts.mkdir()
    os.mkfifo(parts / "a.png")
    (parts / "b.png").write_bytes(b"\x89PNG not really")
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    (tmp_path / "shots").mkdir()
    return tmp_path


def run_bounded(cli_env, cwd, args, bound, stdout=subprocess.PIPE):
    """Runs `python -m lorsa args` (texts or bytes); returns (status, stdout, stderr, seconds)."""
    start = time.monotonic()
    r = subprocess.run([sys.executable, "-m", "lorsa", *args], env=cli_env, cwd=cwd, stdout=stdout,
                       stderr=subprocess.PIPE, timeout=bound + 30)
    took = time.monotonic() - start
    out = r.stdout.decode("utf-8", "replace") if r.stdout is not None else ""
    return r.returncode, out, r.stderr.decode("utf-8", "replace"), took


def one_bad_line(err):
    lines = err.splitlines()
    assert len(lines) == 1 and lines[0].startswith("[!!] "), err
    # Our words, not an exception's name.
    assert "Traceback" not in err and not re.match(r"\[!!\] \w+(Error|Exception):", lines[0]), err
    # Nothing a peer sent can act on the terminal: no control character but the line's end.
    assert not re.search(r"[\x00-\x09\x0b-\x1f\x7f\x80-\x9f]", err), repr(err)
    return lines[0]


_ROWS = [
    # (name, args (with {tmp}, {silent.port}, {hostile} filled in), bound in seconds, the line's pattern)
    ("opencv: a named pipe", ["io", "capture", "--driver", "opencv", "--path", "{tmp}/stream.mp4"], 10,
     r"VideocapSource: cannot open '.*stream\.mp4': a named pipe, not a video file or device$"),
    ("file: a named pipe among the images", ["io", "capture", "--path", "{tmp}/parts"], 10,
     r"StillReader: read failed: .*/parts/a\.png \(not a regular file"),
    ("opencv: a stream that never answers", ["io", "capture", "--driver", "opencv", "--path",
                                             "http://127.0.0.1:{silent.port}/cam"], 8,
     r"failed to open .* \(waited at most 2000 ms; for a slower stream: --param open_timeout_ms=10000\)$"),
    ("trigger: control characters in a JSON detail", ["io", "trigger", "--url", "{hostile}/detail"], 10,
     r"^\[!!\] 503: \\x1b\]0;owned\\x07\\x1b\[2J\\r\\n\[ok\] fired  http://x\\x9b1m$"),
    ("trigger: control characters in an error page", ["io", "trigger", "--url", "{hostile}/page"], 10,
     r"^\[!!\] 500: \\x1b\]0;owned"),
    ("trigger: control characters in a reply that is not JSON", ["io", "trigger", "--url", "{hostile}/notjson"],
     10, r"but the reply is not JSON: \\x1b\]0;owned\\x07"),
    ("trigger: a port past 65535", ["io", "trigger", "--url", "http://127.0.0.1:99999"], 10,
     r"--url must be an http:// or https:// address, not 'http://127\.0\.0\.1:99999' \(the port must be"),
    ("trigger: a leading blank", ["io", "trigger", "--url", " http://127.0.0.1:8000"], 10,
     r"--url must be .* \(it holds a blank or a control character\)$"),
    ("trigger: CR/LF in the address", ["io", "trigger", "--url", "http://127.0.0.1:8000/\r\nX-A: b"], 10,
     r"not 'http://127\.0\.0\.1:8000/\\r\\nX-A: b' \(it holds a blank"),
    ("trigger: a password in the address", ["io", "trigger", "--url", "http://op:s3cret@127.0.0.1:{silent.port}",
                                            "--timeout", "0.5"], 10,
     r"http://op:\*\*\*@127\.0\.0\.1"),
    ("coil-pulse: a hold past any clock", ["io", "coil-pulse", "--host", "127.0.0.1", "--hold-ms",
                                           "99999999999999"], 10,
     r"--hold-ms: 99999999999999 is more than 3600000 \(one hour\)$"),
    ("drop_inbox: a time-out that is no number", ["io", "capture", "--driver", "drop_inbox", "--path", "{tmp}/inbox",
                                                  "--param", "timeout_s=nan"], 10,
     r"'timeout_s' must be a number of seconds from 0 up, not nan"),
    ("harvester: a --path it would ignore", ["io", "capture", "--driver", "harvester", "--path", "{tmp}/parts"], 10,
     r"--path is not used by the harvester driver"),
    ("harvester: a producer that is no library", ["io", "capture", "--driver", "harvester", "--param",
                                                  "cti_path=/etc/passwd"], 20,
     r"none of the 1 producers could be opened: /etc/passwd: invalid ELF header$"),
    ("serve: a blank token", ["serve", "--token", " "], 10, r"--token must not be empty or blank$"),
]


@pytest.mark.parametrize("name, args, bound, pattern", _ROWS, ids=[r[0] for r in _ROWS])
def test_each_row_ends_in_time_with_one_clear_line(cli_env, places, silent_server, hostile_server, name, args,
                                                    bound, pattern):
    if "harvester: a producer" in name:
        pytest.importorskip("harvesters")
    filled = [a.format(tmp=places, silent=silent_server, hostile=hostile_server) for a in args]
    status, out, err, took = run_bounded(cli_env, places, filled, bound)
    assert status != 0 and took < bound, (status, took, err)
    line = one_bad_line(err)
    assert re.search(pattern, line), line
    assert "s3cret" not in err + out


def test_capture_to_a_folder_names_the_folder(cli_env, tmp_path):
    """A frame that was grabbed, written to a folder: the folder is named, not a codec lookup."""
    import cv2
    import numpy as np

    parts = tmp_path / "parts"
    parts.mkdir()
    cv2.imwrite(str(parts / "a.png"), np.zeros((4, 6, 3), np.uint8))
    (tmp_path / "shots").mkdir()
    status, out, err, _ = run_bounded(cli_env, tmp_path, ["io", "capture", "--path", "parts", "-o", "shots"], 20)
    assert status == 1 and out == ""
    assert one_bad_line(err) == "[!!] could not write shots: it is a folder - name a file in it, such as shots/capture.jpg"


def test_ctrl_c_ends_a_capture_from_a_silent_stream_at_once(spawn, silent_server):
    """Ctrl+C while the stream is being opened ends the command within the command's short open
    wait (2 s), not OpenCV's own 30 s."""
    r = spawn("io", "capture", "--driver", "opencv", "--path", f"http://127.0.0.1:{silent_server.port}/cam")
    assert silent_server.accepted.wait(20), "the capture never connected"
    start = time.monotonic()
    r.proc.send_signal(signal.SIGINT)
    r.proc.wait(timeout=30)
    assert time.monotonic() - start < 3
    assert r.proc.returncode == 130


def test_non_utf8_names_are_shown_not_refused(cli_env, tmp_path):
    """A folder or output name whose bytes are not UTF-8 is used as is and shown with escapes."""
    import cv2
    import numpy as np

    # Made under a plain name and renamed: OpenCV-Python itself cannot take such a name.
    (tmp_path / "parts").mkdir()
    cv2.imwrite(str(tmp_path / "parts" / "a.png"), np.full((4, 6, 3), 200, np.uint8))
    folder = os.fsencode(tmp_path) + b"/parts\xff"
    os.rename(tmp_path / "parts", folder)
    status, out, err, _ = run_bounded(cli_env, tmp_path, [b"io", b"capture", b"--path", folder, b"-o", b"shot\xfe.png"],
                                      20)
    assert (status, err) == (0, "") and out == "[ok] 6x4 -> shot\\udcfe.png\n"
    assert (tmp_path / os.fsdecode(b"shot\xfe.png")).is_file()
    missing = os.fsencode(tmp_path) + b"/gone\xff"
    status, out, err, _ = run_bounded(cli_env, tmp_path, [b"io", b"capture", b"--path", missing], 20)
    assert status == 1
    assert one_bad_line(err) == f"[!!] StillReader: folder not found: {tmp_path}/gone\\udcff"


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
def test_help_into_a_full_disk_fails(cli_env, tmp_path, buffered):
    """Whether the help screen fails at its write or only at the final flush, the command fails."""
    env = {k: v for k, v in cli_env.items() if k != "PYTHONUNBUFFERED"}
    if not buffered:
        env["PYTHONUNBUFFERED"] = "1"
    with open("/dev/full", "wb") as full:
        status, _, err, _ = run_bounded(env, tmp_path, ["--help"], 10, stdout=full)
    assert status != 0
    assert one_bad_line(err) == "[!!] cannot write the output: No space left on device"


@pytest.mark.parametrize("content, what", [
    (b"[1, 2]", "it must be a JSON object"),
    (b"{\"threshold\": 1}", "it must be a JSON object"),
    (b"{\"module\": \"color\", \"threshold\": \"high\"}", "damaged taught state"),
    (b"\xff\xfe", "not a readable taught state"),
    (b"[" * 100000, "not a readable taught state"),
    (b"{\"module\": ", "not a readable taught state"),
])
def test_a_damaged_taught_state_is_named_with_its_fault(tmp_path, content, what):
    from lorsa.inspection.service import InspectionService

    svc = InspectionService(products=None, root=tmp_path)
    state = svc._state_file("demo", "color")
    state.parent.mkdir(parents=True)
    state.write_bytes(content)
    with pytest.raises(ValueError) as info:
        svc.load_state("demo", "color")
    text = str(info.value)
    assert text.startswith(f"{state}: ") and what in text and "\n" not in text
    assert text.endswith("teach module color again, or remove the file")
