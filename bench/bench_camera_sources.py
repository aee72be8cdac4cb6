"""Image sources: watch-folder throughput and push hand-over latency.

Watch folder: files already dropped into a folder are picked up, read, decoded and handed
to a consumer thread. The compiled DropInboxCamera is compared with the plain Python
formulation (os.scandir + numpy.fromfile + cv2.imdecode + queue.Queue) on the same files.
While frames decode, a second Python thread keeps counting; its rate against its idle rate
shows whether the GIL stays free during decode.

Push hand-over: the time from _emit() on the receiver thread to the waiting consumer's
_receive() returning, against a plain Python queue with the same drop-oldest behaviour
between two Python threads; frames dropped on a busy machine are counted, not waited for.
"""
from __future__ import annotations

import collections
import logging
import os
import pathlib
import queue
import shutil
import statistics
import tempfile
import threading
import time

import cv2
import numpy as np

from _common import row
from lorsa.io.camera.drop_inbox import DropInboxCamera
from lorsa.io.camera.push import PushCamera
from lorsa.io.camera.still_reader import StillReader


def _scene(h: int, w: int) -> np.ndarray:
    """A part-like picture: gradients, shapes and light noise (compresses like a photo)."""
    y, x = np.mgrid[0:h, 0:w]
    img = np.dstack([(x * 255 // max(w - 1, 1)), (y * 255 // max(h - 1, 1)), ((x + y) * 127 // max(w + h, 1))])
    img = img.astype(np.uint8)
    for i in range(12):
        cv2.circle(img, (w * (i + 1) // 13, h // 2), max(h // 10, 2), (40 * i % 255, 200, 90), -1)
    noise = np.random.default_rng(0).integers(0, 12, img.shape, dtype=np.uint8)
    return cv2.add(img, noise)


class _Counter:
    """A Python thread that counts as fast as it can until stopped."""

    def __init__(self):
        self.n = 0
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop:
            self.n += 1

    def __enter__(self):
        self._t0 = time.perf_counter()
        self._t.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._t.join()
        self.rate = self.n / (time.perf_counter() - self._t0)


def _with_counter(fn) -> tuple[float, float]:
    """Runs fn beside a counting thread; answers fn's time and the counter's rate relative
    to its rate over an equally long idle stretch right after (1.0: the GIL stayed free)."""
    with _Counter() as busy:
        t0 = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - t0
    with _Counter() as idle:
        time.sleep(max(elapsed, 0.05))
    return elapsed, busy.rate / idle.rate


def _populate(folder: pathlib.Path, data: bytes, ext: str, n: int) -> None:
    for i in range(n):
        p = folder / f"img{i:04d}{ext}"
        p.write_bytes(data)
        os.utime(p, (1_000_000 + i, 1_000_000 + i))


def _ours(folder: pathlib.Path, n: int) -> tuple[float, np.ndarray]:
    cam = DropInboxCamera({"path": str(folder), "ready_policy": "none", "after": "delete", "poll_ms": 10,
                           "max_queue": n + 1})
    t0 = time.perf_counter()
    cam.open()
    try:
        first = None
        for _ in range(n):
            f = cam._receive(30.0)
            assert f is not None, "watch folder stalled"
            if first is None:
                first = f[0]
        return time.perf_counter() - t0, first
    finally:
        cam.close()


def _reference(folder: pathlib.Path, n: int) -> tuple[float, np.ndarray]:
    exts = {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"}
    q: queue.Queue = queue.Queue()
    stop = threading.Event()

    def receiver():
        while not stop.is_set():
            entries = [e for e in os.scandir(folder)
                       if e.is_file() and os.path.splitext(e.name)[1].lower() in exts]
            entries.sort(key=lambda e: (e.stat().st_mtime, e.name))
            for e in entries:
                img = cv2.imdecode(np.fromfile(e.path, dtype=np.uint8), cv2.IMREAD_COLOR)
                os.remove(e.path)
                q.put((img, {"source_file": e.name, "source_path": e.path}))
            if not entries:
                stop.wait(0.01)

    t0 = time.perf_counter()
    t = threading.Thread(target=receiver, daemon=True)
    t.start()
    first = None
    for _ in range(n):
        img, _meta = q.get(timeout=30.0)
        if first is None:
            first = img
    elapsed = time.perf_counter() - t0
    stop.set()
    t.join()
    return elapsed, first


def _watch_folder(kind: str, data: bytes, ext: str, n: int, rounds: int) -> dict:
    root = pathlib.Path(tempfile.mkdtemp(prefix="lorsa_bench_inbox_"))
    try:
        folder = root / "inbox"
        folder.mkdir()
        # Agreement first: both formulations deliver the same picture from the same file.
        _populate(folder, data, ext, 1)
        _, a = _ours(folder, 1)
        _populate(folder, data, ext, 1)
        _, b = _reference(folder, 1)
        diff = int(np.abs(a.astype(np.int16) - b.astype(np.int16)).max())
        assert a.shape == b.shape and diff <= (2 if ext == ".jpg" else 0), f"decoders disagree by {diff}"

        best_ours = best_ref = float("inf")
        for _ in range(rounds):
            _populate(folder, data, ext, n)
            best_ours = min(best_ours, _ours(folder, n)[0])
            _populate(folder, data, ext, n)
            best_ref = min(best_ref, _reference(folder, n)[0])
        # One more pass each with a busy Python thread beside it: if decoding held the
        # GIL, that thread would stall for every decode.
        _populate(folder, data, ext, n)
        _, ours_keep = _with_counter(lambda: _ours(folder, n))
        _populate(folder, data, ext, n)
        _, ref_keep = _with_counter(lambda: _reference(folder, n))
        h, w = a.shape[:2]
        r = row(f"watch folder {kind} {w}x{h} ({n} files)", best_ours / n, best_ref / n, unit="files",
                per_call=1.0,
                note=f"a Python thread beside kept {ours_keep:.0%} of its idle pace ({ref_keep:.0%} ref)")
        return r
    finally:
        shutil.rmtree(root, ignore_errors=True)


def _decode_with_counter(kind: str, data: bytes, ext: str, rounds: int) -> dict:
    """One whole-file read and decode on the calling thread while a Python thread counts."""
    root = pathlib.Path(tempfile.mkdtemp(prefix="lorsa_bench_still_"))
    try:
        (root / f"a{ext}").write_bytes(data)
        cam = StillReader({"path": str(root)})
        cam.open()
        path = str(root / f"a{ext}")
        a = cam.grab()
        b = cv2.imdecode(np.fromfile(path, dtype=np.uint8), cv2.IMREAD_COLOR)
        assert a.shape == b.shape and int(np.abs(a.astype(np.int16) - b).max()) <= (2 if ext == ".jpg" else 0)

        def timed(fn):
            best, keep = float("inf"), 0.0
            for _ in range(rounds):
                t, k = _with_counter(fn)
                if t < best:
                    best, keep = t, k
            return best, keep

        ours, ours_keep = timed(cam.grab)
        ref, ref_keep = timed(lambda: cv2.imdecode(np.fromfile(path, dtype=np.uint8), cv2.IMREAD_COLOR))
        h, w = a.shape[:2]
        return row(f"StillReader.grab {kind} {w}x{h}, thread beside", ours, ref, unit="frames", per_call=1.0,
                   note=f"a Python thread beside kept {ours_keep:.0%} of its idle pace ({ref_keep:.0%} ref)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


class _Timed(PushCamera):
    """Emits `count` small frames stamped with perf_counter, spaced so the consumer waits."""

    def __init__(self, count: int, gap_s: float):
        super().__init__({"max_queue": _QUEUE})
        self.count = count
        self.gap_s = gap_s
        self.img = np.zeros((8, 8, 3), np.uint8)
        self.done = False

    def _receive_loop(self):
        for _ in range(self.count):
            if self._rx_stop.is_set():
                return
            time.sleep(self.gap_s)
            self._emit(self.img, {"t": time.perf_counter()})
        self.done = True


# Frames the push queue holds; when the reader falls behind (a busy machine) the oldest is
# dropped, so both sides measure the frames that arrive and count the ones dropped.
_QUEUE = 4
_STALL_S = 30.0


def _drain(take, finished) -> list[float]:
    """Latencies of the frames `take(timeout)` hands over until the producer has finished
    and nothing is left; `take` answers a perf_counter stamp, or None after the timeout."""
    out = []
    deadline = time.perf_counter() + _STALL_S
    while True:
        done = finished()  # read before the wait: None after it then means the queue is empty
        stamp = take(0.2)
        if stamp is not None:
            out.append(time.perf_counter() - stamp)
        elif done:
            return out
        assert time.perf_counter() < deadline, "push source stalled"


def _latency_ours(count: int, gap_s: float) -> tuple[list[float], int]:
    cam = _Timed(count, gap_s)
    cam.open()

    def take(timeout):
        f = cam._receive(timeout)
        if f is None:
            return None
        assert f[0] is cam.img
        return f[1]["t"]

    try:
        out = _drain(take, lambda: cam.done)
        dropped = cam.dropped
    finally:
        cam.close()
    assert len(out) + dropped == count, f"{count} emitted, {len(out)} arrived, {dropped} dropped"
    return out, dropped


class _DropOldest:
    """The push queue's behaviour in plain Python: at most `size` items, the oldest dropped
    (and counted) to make room, a reader waiting on a condition."""

    def __init__(self, size: int):
        self.items: collections.deque = collections.deque()
        self.size = size
        self.dropped = 0
        self.cond = threading.Condition()

    def put(self, item) -> None:
        with self.cond:
            if len(self.items) >= self.size:
                self.items.popleft()
                self.dropped += 1
            self.items.append(item)
            self.cond.notify()

    def get(self, timeout: float):
        with self.cond:
            if not self.cond.wait_for(lambda: self.items, timeout):
                return None
            return self.items.popleft()


def _latency_ref(count: int, gap_s: float) -> tuple[list[float], int]:
    q = _DropOldest(_QUEUE)
    img = np.zeros((8, 8, 3), np.uint8)
    finished = threading.Event()

    def producer():
        for _ in range(count):
            time.sleep(gap_s)
            q.put((img, {"t": time.perf_counter()}))
        finished.set()

    def take(timeout):
        item = q.get(timeout)
        return None if item is None else item[1]["t"]

    t = threading.Thread(target=producer, daemon=True)
    t.start()
    out = _drain(take, finished.is_set)
    t.join()
    assert len(out) + q.dropped == count, f"{count} put, {len(out)} arrived, {q.dropped} dropped"
    return out, q.dropped


def _handover_throughput(n: int) -> tuple[float, float]:
    """Same-thread put and get of n frames: the queue's own cost per frame."""
    img = np.zeros((8, 8, 3), np.uint8)
    cam = _Timed(0, 0.0)
    cam._queue._max = n
    cam._opened = True
    t0 = time.perf_counter()
    for _ in range(n):
        cam._emit(img, None)
    for _ in range(n):
        cam._receive(0.0)
    ours = (time.perf_counter() - t0) / n
    q: queue.Queue = queue.Queue(maxsize=n)
    t0 = time.perf_counter()
    for _ in range(n):
        q.put((img, {}))
    for _ in range(n):
        q.get(timeout=0.0)
    ref = (time.perf_counter() - t0) / n
    return ours, ref


def run(quick: bool) -> list[dict]:
    if quick:
        h, w, n_jpg, n_png, rounds, count = 240, 320, 4, 4, 1, 100
    else:
        h, w, n_jpg, n_png, rounds, count = 1944, 2592, 24, 12, 2, 2000
    img = _scene(h, w)
    jpg = cv2.imencode(".jpg", img, [cv2.IMWRITE_JPEG_QUALITY, 92])[1].tobytes()
    png = cv2.imencode(".png", img, [cv2.IMWRITE_PNG_COMPRESSION, 3])[1].tobytes()

    rows = [
        _watch_folder("JPEG", jpg, ".jpg", n_jpg, rounds),
        _watch_folder("PNG", png, ".png", n_png, rounds),
        _decode_with_counter("PNG", png, ".png", 3 if quick else 5),
    ]

    # Drops are counted in the row; the camera's warning per drop would only flood the table.
    push_log = logging.getLogger("lorsa.camera.push")
    level = push_log.level
    push_log.setLevel(logging.ERROR)
    try:
        ours, ours_dropped = _latency_ours(count, 0.0005)
    finally:
        push_log.setLevel(level)
    ref, ref_dropped = _latency_ref(count, 0.0005)
    rows.append(row(f"push hand-over latency, median of the frames that arrive ({count} sent)",
                    statistics.median(ours), statistics.median(ref),
                    note=f"p95 {np.percentile(ours, 95) * 1e6:.0f} us vs {np.percentile(ref, 95) * 1e6:.0f} us; "
                         f"dropped {ours_dropped} vs {ref_dropped} (queue of {_QUEUE})"))
    o, r = _handover_throughput(1000 if quick else 20000)
    rows.append(row("push put+get per frame (same thread)", o, r, unit="frames", per_call=1.0))
    return rows


if __name__ == "__main__":
    import sys

    for r in run("--quick" in sys.argv):
        print(r)
