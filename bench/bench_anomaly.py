"""Anomaly building blocks against the same work written with NumPy/OpenCV-Python.

- Greedy k-center coreset on float32 patch embeddings: the NumPy formulation is one
  difference array, einsum("ij,ij->i"), np.minimum and np.argmax per pick. The picks must be
  the same up to float32 near-ties (two candidates within rounding may swap; the runs may
  then go apart, so only the prefix up to such a tie is compared). Two kinds of rows:
  i.i.d. Gaussian ("spread", every row is read on every pick) and clustered like the patch
  features of good parts ("patch", where most rows are skipped once the clusters have
  picks). On the realistic 205,000 x 384 -> 8,000 the NumPy loop would take many minutes:
  it runs the first picks only and its time is scaled to all 8,000 (each of its picks costs
  the same pass). Ours runs twice, pinned to one core and on every core the process may use,
  and the two rows stand side by side: the threads must never make it slower than one core.
- Neighbourhood pooling of a patch-feature map (zero padded k x k mean) against np.pad and
  k^2 shifted additions: bit-identical.
- Both heat-map overlays up to the finished picture (the PNG encoder is the same call on both
  sides and is left out by routing the picture past it), against cv2.resize / NumPy scaling
  / applyColorMap / addWeighted (and SciPy's gaussian_filter for the crane map), on a colour
  and on a grey frame. The end-to-end row with the PNG encoding shows how much the encoder
  dominates.
"""
from __future__ import annotations

import time

import cv2
import numpy as np
from scipy.ndimage import gaussian_filter

from _common import best_of, core_rows, row
from lorsa.inspection.modules.anomaly import defect_tint
from lorsa.inspection.modules.crane import overlay
from lorsa.inspection.modules.patchcore import backbone, coreset
from lorsa.utils import imaging


def _np_coreset(features, target, seed=0):
    feats = np.ascontiguousarray(features, dtype=np.float32)
    n = feats.shape[0]
    sel = [int(np.random.default_rng(seed).integers(0, n))]

    def dist(p):
        d = feats - p
        return np.sqrt(np.einsum("ij,ij->i", d, d))

    md = dist(feats[sel[0]])
    for _ in range(target - 1):
        sel.append(int(np.argmax(md)))
        np.minimum(md, dist(feats[sel[-1]]), out=md)
    return sel


def _picks(result, features, count):
    lookup = {r.tobytes(): i for i, r in enumerate(features)}
    return [lookup[r.tobytes()] for r in result[:count]]


def _check_picks(ours, ref, feats):
    """Same picks, or a divergence that starts at a float32 near-tie."""
    for k, (a, b) in enumerate(zip(ours, ref)):
        if a != b:
            chosen = feats[ours[:k]].astype(np.float64)
            da = np.min(np.linalg.norm(chosen - feats[a], axis=1))
            db = np.min(np.linalg.norm(chosen - feats[b], axis=1))
            if abs(da - db) > 1e-5 * max(da, db):
                raise AssertionError(f"coreset pick {k} differs: {a} vs {b} ({da} vs {db})")
            return f"same picks up to a near-tie at pick {k}"
    return "same picks"


def _features(n, c, kind, seed):
    """Rows to sample: "spread" is i.i.d. Gaussian (no structure to exploit); "patch" is
    like patch features of good parts, tight clusters of similar patches."""
    rng = np.random.default_rng(seed)
    if kind == "spread":
        return rng.standard_normal((n, c), dtype=np.float32)
    centres = rng.standard_normal((max(2, n // 400), c), dtype=np.float32)
    rows = centres[rng.integers(0, len(centres), n)]
    rows += np.float32(0.35) * rng.standard_normal((n, c), dtype=np.float32)
    return rows


def _coreset_rows(quick: bool) -> list[dict]:
    cases = ([(4000, 384, 200, "spread", None), (4000, 384, 200, "patch", None)] if quick else
             [(20000, 384, 2000, "spread", None), (20000, 384, 2000, "patch", None),
              (205000, 384, 8000, "patch", 60)])
    rows = []
    for n, c, target, kind, ref_picks in cases:
        feats = _features(n, c, kind, n)
        out = coreset.greedy_coreset(feats, ratio=1.0, max_size=target)
        k = ref_picks or target
        t0 = time.perf_counter()
        ref = _np_coreset(feats, k)
        ref_s = (time.perf_counter() - t0) * (target / k)
        note = _check_picks(_picks(out, feats, k), ref, feats)
        if ref_picks:
            note += f" (NumPy timed on {k} picks, scaled to {target})"
        rep = 1 if quick else 3
        rows += core_rows(f"coreset {n}x{c} {kind} -> {target}",
                          lambda: best_of(lambda: coreset.greedy_coreset(feats, ratio=1.0, max_size=target), rep),
                          ref_s, unit="picks", per_call=target, note=note)
    return rows


def _ref_pool(fmap, k):
    pad = k // 2
    h, w = fmap.shape[:2]
    padded = np.pad(fmap, ((pad, pad), (pad, pad), (0, 0)))
    acc = np.zeros_like(fmap)
    for dy in range(k):
        for dx in range(k):
            acc += padded[dy:dy + h, dx:dx + w, :]
    return acc / float(k * k)


def _pool_rows(quick: bool) -> list[dict]:
    rows = []
    for g, k in ([(16, 3)] if quick else [(16, 3), (32, 3), (32, 5)]):
        fmap = np.random.default_rng(g).standard_normal((g, g, 384)).astype(np.float32)
        if not np.array_equal(backbone._avg_pool_same(fmap, k), _ref_pool(fmap, k)):
            raise AssertionError("pooling differs from the NumPy formulation")
        rep = 5 if quick else 50
        rows.append(row(f"patch pooling {g}x{g}x384 k={k}", best_of(lambda: backbone._avg_pool_same(fmap, k), rep),
                        best_of(lambda: _ref_pool(fmap, k), rep), note="bit-identical"))
    return rows


def _blend(image, norm):
    heat = cv2.applyColorMap((norm * 255).astype(np.uint8), cv2.COLORMAP_JET)
    base = image if image.ndim == 3 else cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    return cv2.addWeighted(base, 0.6, heat, 0.4, 0)


def _ref_tint(image, amap, threshold):
    h, w = image.shape[:2]
    a = cv2.resize(amap, (w, h), interpolation=cv2.INTER_LINEAR)
    return _blend(image, np.clip(a / max(threshold * 2.0, 1e-6), 0.0, 1.0))


def _ref_crane(image, amap, sigma=4.0):
    a = amap.astype(np.float32)
    if sigma is not None and sigma > 0:
        a = gaussian_filter(a, sigma=sigma)
    h, w = image.shape[:2]
    a = cv2.resize(a, (w, h), interpolation=cv2.INTER_LINEAR)
    return _blend(image, (a - a.min()) / (a.max() - a.min() + 1e-8))


def _frame(h, w):
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([x * 255 // w, y * 255 // h, (x + y) * 255 // (w + h)], axis=-1).astype(np.uint8)
    img[h // 4: h // 2, w // 3: w // 2] = (30, 200, 90)
    return img


def _overlay_rows(quick: bool) -> list[dict]:
    h, w = (256, 320) if quick else (1024, 1280)
    img = _frame(h, w)
    grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    rng = np.random.default_rng(5)
    full = rng.random((h, w)).astype(np.float32) * 1.3
    small = rng.random((64, 64)).astype(np.float32) * 1.3
    # (label, frame, map, crane sigma): a map of the frame's size (compared bit for bit) and a
    # patch-grid map, on a colour and on a grey frame. The crane map is smoothed only at
    # patch-grid size here: a full-size smoothing is SciPy's time on both sides.
    cases = [("full-size map", img, full, None), ("64x64 map", img, small, 4.0),
             ("64x64 map, grey frame", grey, small, 4.0)]
    rep = 3 if quick else 20
    rows = []
    kernels = [("defect_tint", defect_tint, lambda f, m, s: defect_tint.render_overlay(f, m, 0.4),
                lambda f, m, s: _ref_tint(f, m, 0.4)),
               ("crane", overlay, lambda f, m, s: overlay.render_overlay(f, m, s),
                lambda f, m, s: _ref_crane(f, m, s))]
    for name, module, ours_fn, ref_fn in kernels:
        real_encode = module.encode_png_b64
        module.encode_png_b64 = lambda pic: pic  # the picture itself, past the shared encoder
        try:
            for label, frame, amap, sigma in cases:
                pic, ref = ours_fn(frame, amap, sigma), ref_fn(frame, amap, sigma)
                diff = np.abs(pic.astype(int) - ref)
                if amap.shape == frame.shape[:2] and diff.max() != 0:
                    raise AssertionError(f"{name} overlay differs from OpenCV-Python")
                if diff.max() > 3 or np.count_nonzero(diff) > 0.005 * diff.size:
                    raise AssertionError(f"{name} overlay differs from OpenCV-Python beyond the resize")
                note = "bit-identical" if diff.max() == 0 else "same but resize rounding of another OpenCV"
                what = label + (f", sigma {sigma:g}" if name == "crane" and sigma else "")
                rows.append(row(f"{name} overlay picture {w}x{h}, {what}",
                                best_of(lambda: ours_fn(frame, amap, sigma), rep),
                                best_of(lambda: ref_fn(frame, amap, sigma), rep), unit="Mpx", per_call=h * w / 1e6,
                                note=note))
        finally:
            module.encode_png_b64 = real_encode
        rows.append(row(f"{name} overlay with PNG {w}x{h}", best_of(lambda: ours_fn(img, small, 4.0), max(3, rep // 2)),
                        best_of(lambda: imaging.encode_png_b64(ref_fn(img, small, 4.0)), max(3, rep // 2)),
                        note="PNG encoding dominates; same encoder on both sides"))
    return rows


def run(quick: bool) -> list[dict]:
    return _coreset_rows(quick) + _pool_rows(quick) + _overlay_rows(quick)
