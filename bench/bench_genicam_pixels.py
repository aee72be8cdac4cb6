"""GenICam pixel-format conversion: GentlGrabber._to_bgr against NumPy + OpenCV-Python.

The reference does the same work the straightforward way: the packed layouts unpacked
with NumPy slicing and bit operations, shifted and narrowed to 8 bits, then cv2.cvtColor.
Packed formats are fed as raw packed bytes, 16-bit formats as 16-bit samples.
"""
from __future__ import annotations

import re
import time
import types

import cv2
import numpy as np

from _common import best_of, row

_PACK_RE = re.compile(r"(\d+)(p|Packed)$")
_BAYER = {"BayerRG": cv2.COLOR_BayerBG2BGR, "BayerBG": cv2.COLOR_BayerRG2BGR,
          "BayerGR": cv2.COLOR_BayerGB2BGR, "BayerGB": cv2.COLOR_BayerGR2BGR}


def _packing(fmt):
    m = _PACK_RE.search(fmt.split("_", 1)[0])
    if not m:
        return "none", 0
    return ("lsb" if m.group(2) == "p" else "gvsp"), int(m.group(1))


def _ref_unpack(data, bits, mode, count):
    if bits == 12:
        need = (count + 1) // 2 * 3
        b = data[:need].reshape(-1, 3).astype(np.uint16)
        b0, b1, b2 = b[:, 0], b[:, 1], b[:, 2]
        if mode == "lsb":
            p0 = b0 | ((b1 & 15) << 8)
            p1 = (b1 >> 4) | (b2 << 4)
        else:
            p0 = (b0 << 4) | (b1 & 15)
            p1 = (b2 << 4) | (b1 >> 4)
        return np.stack([p0, p1], axis=1).reshape(-1)[:count]
    need = (count + 3) // 4 * 5
    b = data[:need].reshape(-1, 5).astype(np.uint16)
    b0, b1, b2, b3, b4 = (b[:, i] for i in range(5))
    p = np.stack([b0 | ((b1 & 3) << 8), (b1 >> 2) | ((b2 & 15) << 6),
                  (b2 >> 4) | ((b3 & 63) << 4), (b3 >> 6) | (b4 << 2)], axis=1)
    return p.reshape(-1)[:count]


def _ref_to_bgr(data, h, w, fmt, ncomp):
    need = h * w * ncomp
    mode, bits = _packing(fmt)
    if mode != "none":
        data = (_ref_unpack(data, bits, mode, need) >> max(bits - 8, 0)).astype(np.uint8)
    elif data.dtype != np.uint8:
        digits = re.findall(r"\d+", fmt)
        shift = min(max(int(digits[-1]) - 8, 0), 8) if digits else 0
        data = ((data >> shift) if shift else data).astype(np.uint8)
    arr = data[:need].reshape((h, w, ncomp) if ncomp > 1 else (h, w))
    base = _PACK_RE.sub("", fmt.split("_", 1)[0]).rstrip("0123456789")
    if base.startswith("Bayer"):
        return cv2.cvtColor(arr, _BAYER[base])
    if base.startswith("Mono"):
        return cv2.cvtColor(arr, cv2.COLOR_GRAY2BGR)
    if base.startswith("RGB"):
        return cv2.cvtColor(arr, cv2.COLOR_RGB2BGR)
    if base.startswith("BGR"):
        return arr.copy()
    raise ValueError(fmt)


def _pack12(s, lsb):
    s = s.reshape(-1, 2).astype(np.uint16)
    p0, p1 = s[:, 0], s[:, 1]
    if lsb:
        b = [p0 & 0xFF, (p0 >> 8) | ((p1 & 15) << 4), p1 >> 4]
    else:
        b = [p0 >> 4, (p0 & 15) | ((p1 & 15) << 4), p1 >> 4]
    return np.stack(b, axis=1).astype(np.uint8).reshape(-1)


def _pack10(s):
    s = s.reshape(-1, 4).astype(np.uint16)
    p0, p1, p2, p3 = (s[:, i] for i in range(4))
    b = [p0 & 0xFF, (p0 >> 8) | ((p1 & 63) << 2), (p1 >> 6) | ((p2 & 15) << 4), (p2 >> 4) | ((p3 & 3) << 6), p3 >> 2]
    return np.stack(b, axis=1).astype(np.uint8).reshape(-1)


def _payload(fmt, h, w, rng):
    n = h * w
    if fmt in ("Mono8", "BayerRG8"):
        return rng.integers(0, 256, n, dtype=np.uint8), 1
    if fmt in ("RGB8", "BGR8"):
        return rng.integers(0, 256, n * 3, dtype=np.uint8), 3
    if fmt == "Mono12":
        return rng.integers(0, 4096, n, dtype=np.uint16), 1
    if fmt in ("Mono12p", "BayerRG12p"):
        return _pack12(rng.integers(0, 4096, n, dtype=np.uint16), True), 1
    if fmt == "Mono12Packed":
        return _pack12(rng.integers(0, 4096, n, dtype=np.uint16), False), 1
    if fmt == "Mono10p":
        return _pack10(rng.integers(0, 1024, n, dtype=np.uint16)), 1
    raise ValueError(fmt)


FORMATS = ["Mono8", "Mono12", "Mono12p", "Mono12Packed", "Mono10p", "BayerRG8", "BayerRG12p", "RGB8", "BGR8"]


def _timed(fn, repeat):
    # The module's OpenCV and OpenCV-Python keep separate worker pools whose threads
    # spin for a while after each call; let the other pool settle before timing.
    time.sleep(0.05)
    fn()
    return best_of(fn, repeat=repeat)


def _compare(ours, ref, rounds, repeat):
    """Best times of both sides, timed in alternating rounds so that a burst of load on
    the machine falls on both alike (the 8-bit paths run at memory speed on both sides,
    where such bursts decide a single round)."""
    t_ours = t_ref = float("inf")
    for _ in range(rounds):
        t_ours = min(t_ours, _timed(ours, repeat))
        t_ref = min(t_ref, _timed(ref, repeat))
    return t_ours, t_ref


def run(quick: bool) -> list[dict]:
    from lorsa.io.camera.gentl_grabber import GentlGrabber

    h, w = (256, 320) if quick else (2048, 2448)
    rounds, repeat = (1, 2) if quick else (6, 5)
    cam = GentlGrabber()
    rng = np.random.default_rng(7)
    rows = []
    for fmt in FORMATS:
        data, ncomp = _payload(fmt, h, w, rng)
        comp = types.SimpleNamespace(data=data, width=w, height=h, data_format=fmt, num_components_per_pixel=ncomp)
        ours = cam._to_bgr(comp)
        ref = _ref_to_bgr(data, h, w, fmt, ncomp)
        if ours.shape != ref.shape or not np.array_equal(ours, ref):
            raise AssertionError(f"{fmt}: compiled and reference conversions differ")
        t_ours, t_ref = _compare(lambda: cam._to_bgr(comp), lambda: _ref_to_bgr(data, h, w, fmt, ncomp),
                                 rounds, repeat)
        mb = data.nbytes / 1e6
        rows.append(row(f"genicam _to_bgr {fmt} {w}x{h}", t_ours, t_ref, unit="MB", per_call=mb,
                        note="payload"))
    return rows
