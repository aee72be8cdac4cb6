"""Weights transfers and archive extraction against the same work in plain Python.

Transfers: a file served over loopback HTTP (whole, and resumed from its middle) and read
from a file:// folder is placed in the cache and verified by size and SHA-256. The
reference is urllib.request read in 1 MiB blocks, each hashed with hashlib as it is
written to a temporary file (a kept head is hashed from disk first), then an atomic
rename: like ours, each byte is read once. Ours is timed on one core and on every core.
Extraction: an archive of 2,000 small files, against zipfile / tarfile (with the data
filter) after the same member-name check.
"""
from __future__ import annotations

import hashlib
import io
import os
import pathlib
import resource
import shutil
import socket
import tarfile
import tempfile
import threading
import time
import urllib.request
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from _common import core_rows, row
from lorsa import weights as w

BLOCK = 1 << 20


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.server.root / self.path.lstrip("/")
        size = path.stat().st_size
        start = 0
        rng = self.headers.get("Range")
        if rng:
            start = int(rng.split("=", 1)[1].split("-", 1)[0])
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        else:
            self.send_response(200)
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        with open(path, "rb") as f:
            self.connection.sendfile(f, start, size - start)  # the server is never the bottleneck


def _serve(root: pathlib.Path):
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    httpd.daemon_threads = True
    httpd.root = root
    threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    return httpd


def _ref_place(url: str, dest: pathlib.Path, expected: str, size: int, range_from: int = 0) -> None:
    """The plain Python formulation: a kept head hashed from disk, then every new block
    hashed as it is written (each byte read once, as ours does), synced, then the rename."""
    req = urllib.request.Request(url, headers={"User-Agent": "lorsa"})
    part = dest.with_name(dest.name + (".resume" if range_from else f".{os.getpid()}.part"))
    h = hashlib.sha256()
    if range_from:
        req.add_header("Range", f"bytes={range_from}-")
        with open(part, "rb") as f:
            while block := f.read(BLOCK):
                h.update(block)
    with urllib.request.urlopen(req, timeout=60) as resp, open(part, "ab" if range_from else "wb") as f:
        while block := resp.read(BLOCK):
            h.update(block)
            f.write(block)
        # On disk before it takes its name, as ours is: a crash never leaves a named torn file.
        f.flush()
        os.fsync(f.fileno())
    if part.stat().st_size != size:
        raise ValueError("size")
    if h.hexdigest() != expected:
        raise ValueError("digest")
    os.replace(part, dest)


def _best(fn, setup, repeat: int) -> float:
    best = float("inf")
    for _ in range(repeat):
        setup()
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def _maxrss_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def _transfers(tmp: pathlib.Path, quick: bool) -> list[dict]:
    mib = 16 if quick else 256
    size = mib * BLOCK
    www = tmp / "www"
    www.mkdir()
    src = www / "model.onnx"
    with open(src, "wb") as f:
        chunk = os.urandom(BLOCK)
        for i in range(mib):
            f.write(chunk[i % 7:] + chunk[: i % 7])
    digest = w.sha256(src)
    cache = tmp / "cache"
    cache.mkdir()
    ours_dest, ref_dest = cache / "ours.onnx", cache / "ref.onnx"
    httpd = _serve(www)
    url = f"http://127.0.0.1:{httpd.server_address[1]}/model.onnx"
    rep = 3
    rows = []
    try:
        def clear():  # every run starts from an empty cache and settled page cache
            for p in cache.iterdir():
                p.unlink()
            os.sync()

        # Ours receives, writes and hashes on three threads: each row comes pinned to one
        # core and on every core (the server's threads keep every core either way). Both
        # sides check size and SHA-256 on every run and raise on a mismatch.
        t_ref = _best(lambda: _ref_place(url, ref_dest, digest, size), clear, rep)
        rss0 = _maxrss_mb()
        pair = core_rows(f"weights HTTP download+verify {mib} MiB",
                         lambda: _best(lambda: w._place(lambda: w._request(url), ours_dest, digest, size, None), clear,
                                       rep), t_ref, unit="MB", per_call=mib)
        rss_growth = _maxrss_mb() - rss0
        pair[-1]["note"] = "; ".join(x for x in (pair[-1]["note"], f"peak RSS +{rss_growth:.0f} MB") if x)
        rows += pair

        half = size // 2
        with open(src, "rb") as f:
            head = f.read(half)

        def seed():
            clear()
            (cache / "ours.onnx.resume").write_bytes(head)
            (cache / "ref.onnx.resume").write_bytes(head)
            os.sync()

        t_ref = _best(lambda: _ref_place(url, ref_dest, digest, size, half), seed, rep)
        rows += core_rows(f"weights HTTP resumed at 50% {mib} MiB",
                          lambda: _best(lambda: w._place_resumable(url, ours_dest, digest, size, None), seed, rep),
                          t_ref, unit="MB", per_call=mib)

        furl = src.as_uri()
        t_ref = _best(lambda: _ref_place(furl, ref_dest, digest, size), clear, rep)
        rows += core_rows(f"weights file:// copy+verify {mib} MiB",
                          lambda: _best(lambda: w._place(lambda: w._request(furl), ours_dest, digest, size, None),
                                        clear, rep), t_ref, unit="MB", per_call=mib)
        _ref_place(furl, ref_dest, digest, size)
        w._place(lambda: w._request(furl), ours_dest, digest, size, None)
        if w.sha256(ours_dest) != digest or w.sha256(ref_dest) != digest:
            raise AssertionError("a placed file differs from the source")
    finally:
        httpd.shutdown()
        httpd.server_close()
    return rows


def _ref_extract(src: pathlib.Path, out: pathlib.Path) -> None:
    out.mkdir(parents=True, exist_ok=True)
    root = out.resolve()
    if zipfile.is_zipfile(src):
        with zipfile.ZipFile(src) as z:
            for n in z.namelist():
                t = (out / n).resolve()
                if t != root and root not in t.parents:
                    raise ValueError(n)
            z.extractall(out)
        return
    with tarfile.open(src) as t:
        for n in t.getnames():
            p = (out / n).resolve()
            if p != root and root not in p.parents:
                raise ValueError(n)
        t.extractall(out, filter="data")


def _extraction(tmp: pathlib.Path, quick: bool) -> list[dict]:
    n = 300 if quick else 2000
    files = {f"set/class{i % 10}/img{i:05d}.png": os.urandom(200 + (i * 37) % 1800) for i in range(n)}
    rows = []
    zpath = tmp / "imgs.zip"
    with zipfile.ZipFile(zpath, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            z.writestr(name, data)
    tpath = tmp / "imgs.tar.gz"
    with tarfile.open(tpath, "w:gz") as t:
        for name, data in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    rep = 1 if quick else 3
    for label, src in (("zip", zpath), ("tar.gz", tpath)):
        ours_root, ref_root = tmp / f"ours-{label}", tmp / f"ref-{label}"

        t_ours = _best(lambda: w._extract_archive(src, ours_root, {"extract_to": "x"}, False),
                       lambda: shutil.rmtree(ours_root, ignore_errors=True), rep)
        t_ref = _best(lambda: _ref_extract(src, ref_root / "x"), lambda: shutil.rmtree(ref_root, ignore_errors=True), rep)
        for name, data in list(files.items())[:: max(1, n // 50)]:
            if (ours_root / "x" / name).read_bytes() != data or (ref_root / "x" / name).read_bytes() != data:
                raise AssertionError(f"extracted content differs: {name}")
        rows.append(row(f"weights extract {label} {n} files", t_ours, t_ref, unit="files", per_call=n))
    return rows


def run(quick: bool) -> list[dict]:
    with tempfile.TemporaryDirectory(prefix="lorsa-bench-weights-") as d:
        tmp = pathlib.Path(d)
        return _transfers(tmp, quick) + _extraction(tmp, quick)


if __name__ == "__main__":
    for r in run(quick=False):
        print(r)
