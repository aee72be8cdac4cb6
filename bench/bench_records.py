"""Record store and product packages against the same work written in plain Python.

- History appends from 8 threads at once: the Python formulation builds the same record,
  runs json.dumps and appends the line under one threading.Lock and a lock on the file
  (open, lock, check the last byte, write, close). Both files must hold every line, each a
  whole JSON object.
- tail(limit=100) on a long history: the Python formulation reads the file backwards in
  64 KiB blocks, splits, decodes and json.loads each line, applying the same window and
  limit. Both must return the same records.
- Export and import of a product folder (model weights, images, small JSON files): the
  Python formulation reads each file once in 1 MiB blocks into hashlib and a zipfile entry
  deflated at the same level as ours (1), then inflates each entry once into its file,
  hashing on the way. Both packages must list the same files with the same SHA-256 and
  deflate to the same size within 1 %, and both imports must give back the same bytes.
  Ours packs and unpacks on up to four threads: it is timed pinned to one core (the
  threads share it) and on every core, each against the one-thread reference.
"""
from __future__ import annotations

import fcntl
import hashlib
import json
import os
import pathlib
import shutil
import tempfile
import threading
import zipfile

import numpy as np

from _common import best_of, core_rows, row
from lorsa import paths, portability
from lorsa.management.record_vault import RecordVault
from lorsa.schemas.common import InspectionResult, Verdict


# -- appends ----------------------------------------------------------------------------


class PyRecordStore:
    """append() as a straightforward Python class would write it."""

    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.lock = threading.Lock()

    def append(self, product_id, result, image=None):
        folder = paths.product_logs_dir(product_id, self.root)
        folder.mkdir(parents=True, exist_ok=True)
        rec = {"ts": result.inspected_at, "frame_id": result.frame_id, "verdict": result.verdict.value,
               "score": result.score, "threshold": result.threshold, "module": result.module,
               "elapsed_ms": round(result.elapsed_ms, 2),
               "details": {k: v for k, v in result.details.items() if k != "overlay"}}
        line = json.dumps(rec, ensure_ascii=False)
        with self.lock:
            with open(folder / "results.jsonl", "a+", encoding="utf-8") as fh:
                # the same guard against other processes and a torn last line
                fcntl.flock(fh, fcntl.LOCK_EX)
                end = os.fstat(fh.fileno()).st_size
                if end and os.pread(fh.fileno(), 1, end - 1) != b"\n":
                    line = "\n" + line
                fh.write(line + "\n")


def _results(n):
    out = []
    for i in range(n):
        out.append(InspectionResult(Verdict.OK if i % 7 else Verdict.NG, 0.1 + i * 1e-6, 5.0, "color",
                                    {"delta_e": 1.25 + i * 1e-3, "ref_lab": [50.1, 2.3, -4.5], "zone": "왼쪽"},
                                    "", {"x": 0, "y": 0, "w": 64, "h": 64}, i, 1.7e9 + i * 0.01, 3.21))
    return out


def _appends(store, results, threads=8):
    def work(part):
        for r in part:
            store.append(product_id="bench", result=r)

    ts = [threading.Thread(target=work, args=(results[k::threads],)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()


def _check_history(path, n):
    lines = pathlib.Path(path).read_text(encoding="utf-8").splitlines()
    assert len(lines) == n, f"{len(lines)} lines for {n} appends"
    ids = {json.loads(line)["frame_id"] for line in lines}
    assert len(ids) == n, "lines lost or merged"


def bench_appends(tmp, quick):
    n = 8 * (250 if quick else 5000)
    results = _results(n)
    rounds = 1 if quick else 3

    def fresh(kind):
        root = pathlib.Path(tmp) / f"append-{kind}"
        shutil.rmtree(root, ignore_errors=True)
        return root

    def ours():
        root = fresh("ours")
        _appends(RecordVault(root), results)
        return root

    def ref():
        root = fresh("ref")
        _appends(PyRecordStore(root), results)
        return root

    for fn in (ours, ref):
        _check_history(paths.product_logs_dir("bench", fn()) / "results.jsonl", n)
    t_ours = best_of(ours, repeat=rounds)
    t_ref = best_of(ref, repeat=rounds)
    return row(f"RecordVault.append, 8 threads, {n} lines", t_ours, t_ref, unit="lines", per_call=n,
               note="vs json.dumps + locks + append")


# -- tail -------------------------------------------------------------------------------


def _py_reversed_lines(path, block=65536):
    with open(path, "rb") as fh:
        fh.seek(0, os.SEEK_END)
        pos = fh.tell()
        carry = b""
        while pos > 0:
            step = min(block, pos)
            pos -= step
            fh.seek(pos)
            chunk = fh.read(step) + carry
            parts = chunk.split(b"\n")
            carry = parts[0]
            for piece in reversed(parts[1:]):
                piece = piece.strip()
                if piece:
                    yield piece.decode("utf-8", "replace")
        carry = carry.strip()
        if carry:
            yield carry.decode("utf-8", "replace")


def _py_tail(path, limit=100, since=None, until=None):
    out = []
    for line in _py_reversed_lines(path):
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        if not isinstance(rec, dict):
            continue
        ts = rec.get("ts")
        num = isinstance(ts, (int, float))
        if since is not None and num and ts < since:
            break
        if until is not None and num and ts >= until:
            continue
        out.append(rec)
        if len(out) >= limit:
            break
    return out


def _write_history(path, n):
    path.parent.mkdir(parents=True, exist_ok=True)
    base = 1.7e9
    with open(path, "w", encoding="utf-8") as fh:
        batch = []
        for i in range(n):
            v = "NG" if i % 13 == 0 else "OK"
            batch.append(f'{{"ts": {base + i * 0.05!r}, "frame_id": {i}, "verdict": "{v}", "score": {0.001 * (i % 997)!r}, '
                         f'"threshold": 5.0, "module": "color", "elapsed_ms": 3.21, "details": {{"delta_e": '
                         f'{0.01 * (i % 503)!r}, "ref_lab": [50.12, 2.3, -4.5], "zone": "왼쪽", "passed": true}}}}\n')
            if len(batch) >= 10000:
                fh.write("".join(batch))
                batch = []
        fh.write("".join(batch))


def bench_tail(tmp, quick):
    n = 20_000 if quick else 1_000_000
    root = pathlib.Path(tmp) / "tail"
    path = paths.product_logs_dir("bench", root) / "results.jsonl"
    _write_history(path, n)
    vault = RecordVault(root)
    rows = []
    number = 20 if quick else 200
    for label, kw in (("limit=100", {"limit": 100}), ("limit=100 in a window", {"limit": 100, "since": 1.7e9 + (n - 500) * 0.05,
                                                                                 "until": 1.7e9 + (n - 50) * 0.05})):
        ours = vault.tail("bench", **kw)
        ref = _py_tail(path, **kw)
        assert json.dumps(ours) == json.dumps(ref), "tail differs from the Python reading"
        t_ours = best_of(lambda: vault.tail("bench", **kw), repeat=3, number=number)
        t_ref = best_of(lambda: _py_tail(path, **kw), repeat=3, number=number)
        rows.append(row(f"RecordVault.tail({label}) of {n:,} lines", t_ours, t_ref, unit="records",
                        per_call=len(ours), note="vs backward reading + json.loads"))
    return rows


# -- packages ---------------------------------------------------------------------------


def _make_product(root, total_mb):
    pdir = paths.product_dir("bench", root)
    rng = np.random.default_rng(0)
    (pdir / "models").mkdir(parents=True)
    (pdir / "logs").mkdir()
    (pdir / "product.json").write_text(json.dumps({"product_id": "bench", "modules": [{"name": "color"}]}))
    budget = total_mb << 20
    # Model weights: float32 arrays, as a memory bank or network would be.
    weights = int(budget * 0.6)
    for k in range(3):
        arr = rng.standard_normal(weights // 3 // 4).astype(np.float32)
        (pdir / "models" / f"bank{k}.bin").write_bytes(arr.tobytes())
    # NG frames of the history: already-compressed JPEG bytes (random here).
    pics = budget - weights
    count = 64
    for k in range(count):
        (pdir / "logs" / f"{k}_NG.jpg").write_bytes(rng.integers(0, 256, pics // count, dtype=np.uint8).tobytes())
    lines = "".join(json.dumps({"ts": 1.7e9 + i, "frame_id": i, "verdict": "OK"}) + "\n" for i in range(20000))
    (pdir / "logs" / "results.jsonl").write_text(lines)
    for k in range(20):
        (pdir / "models" / f"state{k}.json").write_text(json.dumps({"module": "color", "params": {"k": k}}))
    return pdir


# Our packages are deflated at zlib level 1 (the fastest); the reference writes the same.
LEVEL = 1
MANIFEST = "lorsa-product.json"
BLOCK = 1 << 20


def _py_export(pdir, dest):
    """Each file read once, in 1 MiB blocks that feed both the hash and the zip entry."""
    files = sorted(p for p in pdir.rglob("*") if p.is_file())
    manifest = {"format": 1, "lorsa": "0.1.0", "product_id": "bench", "with_images": False, "files": {}}
    with zipfile.ZipFile(dest, "w", zipfile.ZIP_DEFLATED, compresslevel=LEVEL) as z:
        for p in files:
            name = p.relative_to(pdir).as_posix()
            h = hashlib.sha256()
            size = 0
            with open(p, "rb") as src, z.open(name, "w") as entry:
                while block := src.read(BLOCK):
                    h.update(block)
                    entry.write(block)
                    size += len(block)
            manifest["files"][name] = {"sha256": h.hexdigest(), "size": size}
        z.writestr(MANIFEST, json.dumps(manifest, indent=2, ensure_ascii=False))
    return manifest


def _py_import(archive, target):
    """Names checked, then each entry inflated once into its file and hashed on the way."""
    root = target.resolve()
    with zipfile.ZipFile(archive) as z:
        manifest = json.loads(z.read(MANIFEST))
        entries = [i for i in z.infolist() if i.filename != MANIFEST and not i.is_dir()]
        for info in entries:
            out = (target / info.filename).resolve()
            if root not in out.parents:
                raise ValueError(f"entry outside the folder: {info.filename}")
        got = {}
        for info in entries:
            out = target / info.filename
            out.parent.mkdir(parents=True, exist_ok=True)
            h = hashlib.sha256()
            with z.open(info) as src, open(out, "wb") as dst:
                while block := src.read(BLOCK):
                    h.update(block)
                    dst.write(block)
            got[info.filename] = h.hexdigest()
    assert got == {k: v["sha256"] for k, v in manifest["files"].items()}, "import digests differ from the manifest"
    return target


def _deflated_bytes(archive):
    with zipfile.ZipFile(archive) as z:
        return sum(i.compress_size for i in z.infolist() if i.filename != MANIFEST)


def bench_packages(tmp, quick):
    total_mb = 8 if quick else 256
    root = pathlib.Path(tmp) / "pkg"
    pdir = _make_product(root, total_mb)
    ours_zip = pathlib.Path(tmp) / "ours.zip"
    ref_zip = pathlib.Path(tmp) / "ref.zip"
    m_ours = portability.export_product("bench", ours_zip, root=root)
    m_ref = _py_export(pdir, ref_zip)
    assert m_ours["files"] == m_ref["files"], "the packages list different files or digests"
    # The same deflate level on both sides gives (nearly) the same compressed size.
    z_ours, z_ref = _deflated_bytes(ours_zip), _deflated_bytes(ref_zip)
    assert abs(z_ours - z_ref) <= 0.01 * z_ref, f"deflated sizes differ: {z_ours} vs {z_ref}"
    rounds = 1 if quick else 2
    rows = core_rows(f"export_product, {total_mb} MB folder",
                     lambda: best_of(lambda: portability.export_product("bench", ours_zip, root=root), repeat=rounds),
                     best_of(lambda: _py_export(pdir, ref_zip), repeat=rounds), unit="MB", per_call=total_mb,
                     note=f"vs zipfile level {LEVEL} + hashlib, one pass")

    other = pathlib.Path(tmp) / "import-root"

    def ours_import():
        shutil.rmtree(other, ignore_errors=True)
        return portability.import_product(ours_zip, product_id="copy", root=other)

    ref_target = pathlib.Path(tmp) / "ref-import"

    def ref_import():
        shutil.rmtree(ref_target, ignore_errors=True)
        return _py_import(ours_zip, ref_target)

    a = ours_import()
    b = ref_import()
    for name in m_ours["files"]:
        assert (a / name).read_bytes() == (b / name).read_bytes(), f"{name} differs after import"
    rows += core_rows(f"import_product, {total_mb} MB package", lambda: best_of(ours_import, repeat=rounds),
                      best_of(ref_import, repeat=rounds), unit="MB", per_call=total_mb,
                      note="vs zipfile + hashlib, one pass")
    return rows


def run(quick: bool) -> list[dict]:
    tmp = tempfile.mkdtemp(prefix="lorsa-bench-records-")
    try:
        rows = [bench_appends(tmp, quick)]
        rows += bench_tail(tmp, quick)
        rows += bench_packages(tmp, quick)
        return rows
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
