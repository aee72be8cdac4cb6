"""Pixel-format conversion of GenTL image components to 8-bit BGR."""
import sys
import types

import cv2
import numpy as np
import pytest

from lorsa.io.camera.base import CameraError

TOO_BIG = ("페이로드가 예상보다 큽니다: {n} vs {need} ({fmt}). 알려지지 않은 팩 포맷일 수 있습니다 — "
           "카메라 PixelFormat 을 Mono8/BayerXX8 로 바꾸거나 params.pixel_format 으로 지정하세요.")
UNSUPPORTED_PACK = ("지원하지 않는 팩 포맷: {bits}비트 {mode}. 카메라 PixelFormat 을 Mono8/BayerXX8 또는 "
                    "Mono12p 계열로 바꾸세요 (params.pixel_format 으로 지정 가능).")
UNSUPPORTED_FMT = ("지원하지 않는 PixelFormat: {fmt} (채널 {n}개). 카메라에서 Mono8/BayerXX8/RGB8/BGR8 중 "
                   "하나로 설정하거나 params.pixel_format 를 지정하세요.")


def comp(data, w, h, fmt="Mono8", ncomp=1):
    return types.SimpleNamespace(data=data, width=w, height=h, data_format=fmt, num_components_per_pixel=ncomp)


@pytest.fixture
def cam(gg):
    return gg.GentlGrabber()


# --- packers: the camera side of the layouts -----------------------------------------

def pack12(samples, lsb):
    s = np.asarray(samples, np.uint16)
    if s.size % 2:
        s = np.append(s, 0)
    p0, p1 = s[0::2], s[1::2]
    if lsb:
        b = [p0 & 0xFF, (p0 >> 8) | ((p1 & 15) << 4), p1 >> 4]
    else:
        b = [p0 >> 4, (p0 & 15) | ((p1 & 15) << 4), p1 >> 4]
    return np.stack(b, axis=1).astype(np.uint8).reshape(-1)


def pack10(samples):
    s = np.asarray(samples, np.uint16)
    s = np.concatenate([s, np.zeros(-s.size % 4, np.uint16)])
    p0, p1, p2, p3 = (s[i::4] for i in range(4))
    b = [p0 & 0xFF, (p0 >> 8) | ((p1 & 63) << 2), (p1 >> 6) | ((p2 & 15) << 4), (p2 >> 4) | ((p3 & 3) << 6),
         p3 >> 2]
    return np.stack(b, axis=1).astype(np.uint8).reshape(-1)


# --- format names ----------------------------------------------------------------------

@pytest.mark.parametrize("fmt, packing, shift", [
    ("Mono12p", ("lsb", 12), 4), ("BayerRG12Packed", ("gvsp", 12), 4), ("Mono10p", ("lsb", 10), 2),
    ("Mono10Packed", ("gvsp", 10), 2), ("RGB8Packed", ("gvsp", 8), 0), ("Mono12", ("none", 0), 4),
    ("Mono8", ("none", 0), 0), ("YCbCr422_8", ("none", 0), 0), ("Mono10", ("none", 0), 2),
    ("Mono16", ("none", 0), 8), ("Mono99", ("none", 0), 8), ("RGBa8", ("none", 0), 0), ("Bayer", ("none", 0), 0),
    ("Mono12p_8", ("lsb", 12), 0), ("Mono١٢p", ("lsb", 12), 4),  # Arabic-Indic digits are digits to `re`
    ("Mono4294967296p", ("lsb", 4294967296), 8), ("Mono99999999999999999999p", ("lsb", 99999999999999999999), 8),
    ("Bayer0012p", ("lsb", 12), 4),
])
def test_format_name_readings(gg, fmt, packing, shift):
    assert gg._packing_of(fmt) == packing
    assert gg._bit_shift(fmt) == shift


def test_module_tables(gg):
    assert gg._PACK_RE.pattern == r"(\d+)(p|Packed)$"
    # OpenCV names a Bayer code after the second row of the 2x2 cell: an RGGB sensor
    # ("BayerRG" in GenICam) is OpenCV's BayerBG.
    assert gg._BAYER_MAP == {"BayerRG": "COLOR_BayerBG2BGR", "BayerBG": "COLOR_BayerRG2BGR",
                             "BayerGR": "COLOR_BayerGB2BGR", "BayerGB": "COLOR_BayerGR2BGR"}


# --- _unpack -----------------------------------------------------------------------------

@pytest.mark.parametrize("raw, bits, mode, count, expected", [
    ([0x12, 0x34, 0x56], 12, "lsb", 2, [0x412, 0x563]),
    ([0x12, 0x34, 0x56], 12, "gvsp", 2, [0x124, 0x563]),
    ([0x12, 0x34, 0x56], 12, "none", 2, [0x124, 0x563]),
    ([1, 2, 3, 4, 5], 10, "lsb", 4, [0x201, 0xC0, 0x40, 0x14]),
    ([0xFF] * 5, 10, "lsb", 4, [0x3FF] * 4),
    ([0x12, 0x34, 0x56] * 2, 12, "lsb", 3, [0x412, 0x563, 0x412]),
    ([1, 2, 3, 4, 5] * 2, 10, "lsb", 5, [0x201, 0xC0, 0x40, 0x14, 0x201]),
])
def test_unpack_groups(gg, raw, bits, mode, count, expected):
    out = gg._unpack(np.array(raw, np.uint8), bits, mode, count)
    assert out.dtype == np.uint16
    assert out.tolist() == expected


@pytest.mark.parametrize("bits, mode, count, need", [(12, "lsb", 3, 6), (12, "gvsp", 4, 6), (10, "lsb", 5, 10)])
def test_unpack_short_payload(gg, bits, mode, count, need):
    with pytest.raises(CameraError) as e:
        gg._unpack(np.zeros(need - 1, np.uint8), bits, mode, count)
    assert str(e.value) == f"{bits}-bit packed payload too small: {need - 1} < {need}"


@pytest.mark.parametrize("bits, mode", [(10, "gvsp"), (8, "gvsp"), (14, "lsb"), (16, "lsb"), (10**20, "lsb"),
                                        (-10**20, "gvsp")])
def test_unpack_unsupported(gg, bits, mode):
    with pytest.raises(CameraError) as e:
        gg._unpack(np.zeros(100, np.uint8), bits, mode, 4)
    assert str(e.value) == UNSUPPORTED_PACK.format(bits=bits, mode=mode)


@pytest.mark.parametrize("bits, mode", [(12, "lsb"), (12, "gvsp"), (10, "lsb")])
def test_unpack_round_trip_large(gg, bits, mode):
    # Large and odd enough to run in parallel stripes with a partial last group.
    rng = np.random.default_rng(1)
    count = 300_001
    samples = rng.integers(0, 1 << bits, count, dtype=np.uint16)
    raw = pack10(samples) if bits == 10 else pack12(samples, mode == "lsb")
    assert np.array_equal(gg._unpack(raw, bits, mode, count), samples)


# --- _to_bgr: sizes ----------------------------------------------------------------------

@pytest.mark.parametrize("n, error", [(100, None), (139, None), (140, "big"), (99, "small")])
def test_unpacked_payload_size(cam, n, error):
    c = comp(np.arange(n, dtype=np.uint8), 10, 10)
    if error is None:
        out = cam._to_bgr(c)
        assert out.shape == (10, 10, 3) and out[9, 9, 0] == 99
        return
    with pytest.raises(CameraError) as e:
        cam._to_bgr(c)
    text = TOO_BIG.format(n=n, need=100, fmt="Mono8") if error == "big" else f"payload size mismatch: {n} < 100 (Mono8)"
    assert str(e.value) == text


@pytest.mark.parametrize("fmt, value, expected", [
    ("Mono12", 0xABC, 0xAB), ("Mono16", 0xABCD, 0xAB), ("Mono10", 0x3FC, 0xFF), ("Mono8", 0x1FF, 0xFF),
])
def test_16bit_samples_are_shifted_by_their_depth(cam, fmt, value, expected):
    out = cam._to_bgr(comp(np.full(12, value, np.uint16), 4, 3, fmt))
    assert out.dtype == np.uint8 and (out == expected).all()


@pytest.mark.parametrize("fmt, pack, shift", [
    ("Mono12p", lambda s: pack12(s, True), 4), ("Mono12Packed", lambda s: pack12(s, False), 4),
    ("Mono10p", pack10, 2),
])
def test_packed_bytes_and_already_unpacked_words_agree(cam, fmt, pack, shift):
    rng = np.random.default_rng(2)
    bits = 12 if "12" in fmt else 10
    samples = rng.integers(0, 1 << bits, 7 * 5, dtype=np.uint16)
    expected = cv2.cvtColor((samples >> shift).astype(np.uint8).reshape(5, 7), cv2.COLOR_GRAY2BGR)
    assert np.array_equal(cam._to_bgr(comp(pack(samples), 7, 5, fmt)), expected)
    # The consumer library may hand the same frame over already expanded to 16 bits.
    assert np.array_equal(cam._to_bgr(comp(samples, 7, 5, fmt)), expected)


def test_harvesters_expanded_payloads(cam):
    """What the installed harvesters hands over for packed formats converts like the raw bytes."""
    pfnc = pytest.importorskip("harvesters.util.pfnc")
    rng = np.random.default_rng(3)
    h, w = 6, 8
    for fmt, raw in [("Mono12p", pack12(rng.integers(0, 4096, h * w), True)),
                     ("Mono12Packed", pack12(rng.integers(0, 4096, h * w), False)),
                     ("Mono10p", pack10(rng.integers(0, 1024, h * w))),
                     ("BayerRG12p", pack12(rng.integers(0, 4096, h * w), True))]:
        expanded = pfnc.Dictionary.get_proxy(symbolic=fmt).expand(raw)
        assert expanded.dtype == np.uint16
        assert np.array_equal(cam._to_bgr(comp(expanded, w, h, fmt)), cam._to_bgr(comp(raw, w, h, fmt)))
    # harvesters also unpacks Mono10Packed, which the byte unpacker refuses.
    samples = rng.integers(0, 1024, h * w).astype(np.uint16)
    raw = np.stack([samples[0::2] >> 2, (samples[0::2] & 3) | ((samples[1::2] & 3) << 4), samples[1::2] >> 2],
                   axis=1).astype(np.uint8).reshape(-1)
    expanded = pfnc.Dictionary.get_proxy(symbolic="Mono10Packed").expand(raw)
    assert np.array_equal(expanded, samples)
    out = cam._to_bgr(comp(expanded, w, h, "Mono10Packed"))
    assert np.array_equal(out[..., 0], (samples >> 2).astype(np.uint8).reshape(h, w))
    with pytest.raises(CameraError, match="^지원하지 않는 팩 포맷: 10비트 gvsp"):
        cam._to_bgr(comp(raw, w, h, "Mono10Packed"))


@pytest.mark.parametrize("fmt, n, error", [
    ("Mono12p", 17, "12-bit packed payload too small: 17 < 18"),
    ("RGB8Packed", 100, UNSUPPORTED_PACK.format(bits=8, mode="gvsp")),
    ("Mono99999999999999999999p", 100, UNSUPPORTED_PACK.format(bits=99999999999999999999, mode="lsb")),
])
def test_packed_byte_payload_errors(cam, fmt, n, error):
    with pytest.raises(CameraError) as e:
        cam._to_bgr(comp(np.zeros(n, np.uint8), 4, 3, fmt))
    assert str(e.value) == error


def test_short_16bit_payload_under_a_packed_name(cam):
    with pytest.raises(CameraError) as e:
        cam._to_bgr(comp(np.zeros(11, np.uint16), 4, 3, "Mono12p"))
    assert str(e.value) == "payload size mismatch: 11 < 12 (Mono12p)"


@pytest.mark.parametrize("fmt, text", [
    ("Mono8", "payload size mismatch: 10 < 18446744073709551616 (Mono8)"),
    ("Mono12p", "12-bit packed payload too small: 10 < 27670116110564327424"),
    ("Mono10p", "10-bit packed payload too small: 10 < 23058430092136939520"),
])
def test_sizes_beyond_any_payload_are_exact(cam, fmt, text):
    # 2^33 x 2^31 samples wraps to 0 in 64-bit arithmetic: the check must not.
    with pytest.raises(CameraError) as e:
        cam._to_bgr(comp(np.zeros(10, np.uint8), 1 << 31, 1 << 33, fmt))
    assert str(e.value) == text


@pytest.mark.parametrize("w, h, ncomp, fmt, text", [
    (2, 10**30, 1, "Mono8", "payload size mismatch: 10 < 2000000000000000000000000000000 (Mono8)"),
    (10**25, 1, 3, "RGB8", "payload size mismatch: 10 < 30000000000000000000000000 (RGB8)"),
    (2, 1, 10**30, "YUV422_8", "payload size mismatch: 10 < 2000000000000000000000000000000 (YUV422_8)"),
    (10**30, 1, 1, "Mono12p", "12-bit packed payload too small: 10 < 1500000000000000000000000000000"),
])
def test_sizes_past_64_bits_are_the_cameras_errors(cam, w, h, ncomp, fmt, text):
    with pytest.raises(CameraError) as e:
        cam._to_bgr(comp(np.zeros(10, np.uint8), w, h, fmt, ncomp))
    assert str(e.value) == text


@pytest.mark.parametrize("fmt, dtype", [("Mono8", np.uint8), ("BGR8", np.uint8), ("Mono12", np.uint16),
                                        ("Mono12p", np.uint8), ("BGR12p", np.uint8), ("BayerRG10p", np.uint8)])
@pytest.mark.parametrize("h, w", [(0, 4), (4, 0)])
def test_frame_without_pixels_is_refused(cam, fmt, dtype, h, w):
    """Never an empty image nor an OpenCV error: the camera's own error, packed or not."""
    with pytest.raises(CameraError) as e:
        cam._to_bgr(comp(np.zeros(6, dtype), w, h, fmt, 3 if fmt.startswith("BGR") else 1))
    assert str(e.value) == TOO_BIG.format(n=6, need=0, fmt=fmt)


def test_foreign_byte_order_16bit_payload(cam):
    samples = np.arange(12, dtype=np.uint16) << 4
    out = cam._to_bgr(comp(samples.astype(">u2"), 4, 3, "Mono12"))
    assert out[..., 0].reshape(-1).tolist() == list(range(12))


def guarded(nbytes):
    """A byte array whose last byte sits right before a page that may not be read."""
    import ctypes
    import mmap

    page = mmap.PAGESIZE
    pages = (nbytes + page - 1) // page + 1
    m = mmap.mmap(-1, pages * page)
    addr = ctypes.addressof(ctypes.c_char.from_buffer(m))
    libc = ctypes.CDLL(None, use_errno=True)
    assert libc.mprotect(ctypes.c_void_p(addr + (pages - 1) * page), ctypes.c_size_t(page), 0) == 0
    return np.frombuffer(m, np.uint8, nbytes, (pages - 1) * page - nbytes)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="guard page through mprotect")
@pytest.mark.parametrize("fmt, dtype, ncomp", [
    ("Mono12p", np.uint8, 1), ("Mono12Packed", np.uint8, 1), ("Mono10p", np.uint8, 1), ("BayerGB12p", np.uint8, 1),
    ("RGB12p", np.uint8, 3), ("Mono8", np.uint8, 1), ("BayerRG8", np.uint8, 1), ("BGR8", np.uint8, 3),
    ("RGBa8", np.uint8, 4), ("Mono12", np.uint16, 1), ("BayerRG12p", np.uint16, 1),
])
@pytest.mark.parametrize("h, w", [(1, 1), (3, 7), (5, 1001), (301, 1001)])
def test_payload_ending_at_an_unreadable_page(gg, cam, fmt, dtype, ncomp, h, w):
    """A payload of exactly the bytes the frame needs is never read past its end
    (odd sample counts end packed payloads mid-group)."""
    need = h * w * ncomp
    mode, bits = gg._packing_of(fmt)
    if dtype == np.uint8 and mode != "none":
        nbytes = (need + 1) // 2 * 3 if bits == 12 else (need + 3) // 4 * 5
    else:
        nbytes = need * np.dtype(dtype).itemsize
    data = guarded(nbytes).view(dtype)
    data[:] = 0x5A
    cam._to_bgr(comp(data, w, h, fmt, ncomp))
    with pytest.raises(CameraError, match="too small|size mismatch"):
        cam._to_bgr(comp(data[:-1], w, h, fmt, ncomp))


# --- _to_bgr: colours and families -------------------------------------------------------

CELLS = {"BayerRG": "RG/GB", "BayerBG": "BG/GR", "BayerGR": "GR/BG", "BayerGB": "GB/RG"}


def mosaic(family, colour, h=8, w=10):
    """A uniform scene of `colour` (B, G, R) sampled as the GenICam name lays out the cell."""
    rows = CELLS[family].split("/")
    out = np.zeros((h, w), np.uint8)
    for dy in range(2):
        for dx in range(2):
            out[dy::2, dx::2] = colour["BGR".index(rows[dy][dx])]
    return out


@pytest.mark.parametrize("family", list(CELLS))
@pytest.mark.parametrize("colour", [(0, 0, 200), (200, 0, 0), (0, 200, 0)])
def test_bayer_scene_keeps_its_colour(cam, family, colour):
    out = cam._to_bgr(comp(mosaic(family, colour).reshape(-1), 10, 8, family + "8"))
    assert out.shape == (8, 10, 3)
    assert out[2:-2, 2:-2].reshape(-1, 3).tolist() == [list(colour)] * 24


def test_packed_bayer_red_scene(cam):
    red = mosaic("BayerRG", (0, 0, 200)).astype(np.uint16) << 4
    out = cam._to_bgr(comp(pack12(red.reshape(-1), True), 10, 8, "BayerRG12p"))
    assert out[4, 4].tolist() == [0, 0, 200]


def test_node_format_is_trusted_over_the_buffer(cam):
    c = comp(mosaic("BayerRG", (0, 0, 200)).reshape(-1), 10, 8, "BayerBG8")
    assert cam._to_bgr(c, "BayerRG8")[4, 4].tolist() == [0, 0, 200]
    assert cam._to_bgr(c, None)[4, 4].tolist() == [200, 0, 0]
    assert cam._to_bgr(c, "")[4, 4].tolist() == [200, 0, 0]


def test_bayer_cv_code_overrides_the_map(gg, monkeypatch):
    c = comp(mosaic("BayerRG", (0, 0, 200)).reshape(-1), 10, 8, "BayerRG8")
    # Forcing OpenCV's BayerRG (a BGGR cell) on an RGGB sensor swaps red and blue.
    assert gg.GentlGrabber({"bayer_cv_code": "COLOR_BayerRG2BGR"})._to_bgr(c)[4, 4].tolist() == [200, 0, 0]
    cam = gg.GentlGrabber({"bayer_cv_code": ""})
    assert cam._to_bgr(c)[4, 4].tolist() == [0, 0, 200]
    # Read at each conversion, and applied to families the map lacks.
    monkeypatch.setattr(gg, "_BAYER_MAP", {})
    with pytest.raises(CameraError) as e:
        cam._to_bgr(c)
    assert str(e.value) == "unsupported Bayer format: BayerRG8"
    cam.params["bayer_cv_code"] = "COLOR_BayerBG2BGR"
    assert cam._to_bgr(c)[4, 4].tolist() == [0, 0, 200]


@pytest.mark.parametrize("code, text", [("COLOR_BayerXY2BGR", "COLOR_BayerXY2BGR"), (46, "46")])
def test_unknown_conversion_code(gg, code, text):
    cam = gg.GentlGrabber({"bayer_cv_code": code})
    with pytest.raises(CameraError) as e:
        cam._to_bgr(comp(np.zeros(80, np.uint8), 10, 8, "BayerGB8"))
    assert str(e.value) == f"unknown OpenCV conversion code: {text}"


@pytest.mark.parametrize("fmt, ncomp, code", [
    ("Mono8", 1, cv2.COLOR_GRAY2BGR), ("RGB8", 3, cv2.COLOR_RGB2BGR), ("RGBa8", 4, cv2.COLOR_RGBA2BGR),
    ("BGRa8", 4, cv2.COLOR_BGRA2BGR), ("RGBA8", 4, cv2.COLOR_RGBA2BGR), ("BGR8", 3, None),
    ("BayerGR8", 1, cv2.COLOR_BayerGB2BGR),
])
# odd; serial and parallel stripes; a result over 8 MiB, which is written around the caches
@pytest.mark.parametrize("h, w", [(1, 1), (3, 17), (61, 1001), (513, 517), (1543, 1813)])
def test_families_give_fresh_bgr(cam, fmt, ncomp, code, h, w):
    data = np.random.default_rng(4).integers(0, 256, h * w * ncomp, dtype=np.uint8)
    arr = data.reshape((h, w, ncomp) if ncomp > 1 else (h, w))
    expected = arr.copy() if code is None else cv2.cvtColor(arr, code)
    out = cam._to_bgr(comp(data, w, h, fmt, ncomp))
    assert out.dtype == np.uint8 and out.flags.c_contiguous
    assert np.array_equal(out, expected)
    assert not np.shares_memory(out, data)


# OpenCV's code for each GenICam family (OpenCV names the cell's second row).
CV_BAYER = {"BayerRG": cv2.COLOR_BayerBG2BGR, "BayerBG": cv2.COLOR_BayerRG2BGR,
            "BayerGR": cv2.COLOR_BayerGB2BGR, "BayerGB": cv2.COLOR_BayerGR2BGR}


@pytest.mark.parametrize("family", list(CELLS))
# tiny, edges, one and two blocks of 32 and 64 with their tails, parallel
@pytest.mark.parametrize("h, w", [(1, 1), (2, 2), (1, 7), (5, 1), (6, 2), (2, 9), (3, 3), (3, 34), (5, 40),
                                  (4, 66), (7, 67), (9, 130), (11, 131), (600, 451)])
def test_bayer_matches_opencv_bit_for_bit(cam, family, h, w):
    rng = np.random.default_rng(h * 1000 + w)
    # Random samples, and the extremes where a rounded mean of four is easiest to get wrong.
    for data in (rng.integers(0, 256, (h, w), dtype=np.uint8), rng.choice(np.uint8([0, 1, 254, 255]), (h, w))):
        expected = cv2.cvtColor(data, CV_BAYER[family])
        assert np.array_equal(cam._to_bgr(comp(data.reshape(-1), w, h, family + "8")), expected)


def test_packed_rgb_is_unpacked_then_swapped(cam):
    rgb = np.random.default_rng(5).integers(0, 4096, 4 * 6 * 3, dtype=np.uint16)
    out = cam._to_bgr(comp(pack12(rgb, True), 6, 4, "RGB12p", 3))
    assert np.array_equal(out, (rgb >> 4).astype(np.uint8).reshape(4, 6, 3)[..., ::-1])


@pytest.mark.parametrize("fmt, ncomp, code", [
    ("BGR12p", 3, None), ("RGBa10p", 4, cv2.COLOR_RGBA2BGR), ("BGRa12Packed", 4, cv2.COLOR_BGRA2BGR),
    ("BayerGB10p", 1, cv2.COLOR_BayerGR2BGR), ("Mono10p", 1, cv2.COLOR_GRAY2BGR), ("RGB12Packed", 3, cv2.COLOR_RGB2BGR),
])
@pytest.mark.parametrize("h, w", [(3, 5), (513, 517)])  # small and serial; large, parallel, odd
def test_every_family_from_packed_bytes(cam, fmt, ncomp, code, h, w):
    bits = 12 if "12" in fmt else 10
    samples = np.random.default_rng(6).integers(0, 1 << bits, h * w * ncomp, dtype=np.uint16)
    raw = pack10(samples) if bits == 10 else pack12(samples, fmt.endswith("p"))
    arr = (samples >> (bits - 8)).astype(np.uint8).reshape((h, w, ncomp) if ncomp > 1 else (h, w))
    expected = arr if code is None else cv2.cvtColor(arr, code)
    assert np.array_equal(cam._to_bgr(comp(raw, w, h, fmt, ncomp)), expected)


@pytest.mark.parametrize("fmt, ncomp", [("YCbCr422_8", 2), ("YUV422_8", 2), ("Coord3D_C16", 1)])
def test_unsupported_formats_name_the_channels(cam, fmt, ncomp):
    data = np.zeros(12 * ncomp, np.uint16 if fmt.endswith("16") else np.uint8)
    with pytest.raises(CameraError) as e:
        cam._to_bgr(comp(data, 4, 3, fmt, ncomp))
    assert str(e.value) == UNSUPPORTED_FMT.format(fmt=fmt, n=ncomp)


def test_component_defaults(cam):
    c = types.SimpleNamespace(data=np.full(12, 7, np.uint8), width=4, height=3)
    assert (cam._to_bgr(c) == 7).all()  # no data_format, no count: Mono8, one component
    c.num_components_per_pixel = 0
    c.data_format = "Mono8"
    assert cam._to_bgr(c).shape == (3, 4, 3)
    c.num_components_per_pixel = 1.0  # harvesters reports a float
    assert cam._to_bgr(c).shape == (3, 4, 3)
    c.data = None
    with pytest.raises(CameraError) as e:
        cam._to_bgr(c)
    assert str(e.value) == "empty payload (unsupported payload type?)"


@pytest.mark.parametrize("broken", ["data", "data_format", "num_components_per_pixel"])
def test_unreadable_component_attribute_propagates(cam, broken):
    """Only a missing attribute takes the default; a failing one is not taken for missing."""
    class Comp:
        width, height, data_format, num_components_per_pixel = 4, 3, "Mono8", 1
        data = np.zeros(12, np.uint8)

    def fail(self):
        raise RuntimeError("buffer already requeued")

    setattr(Comp, broken, property(fail))
    with pytest.raises(RuntimeError, match="^buffer already requeued$"):
        cam._to_bgr(Comp())


@pytest.mark.parametrize("fmt, ncomp", [("Mono8", 3), ("BayerRG8", 3), ("BGRa8", 2), ("Mono8", 513)])
def test_opencv_refusal_passes_through(cam, fmt, ncomp):
    # 513 channels is past OpenCV's limit: refused, never taken for a one-channel frame
    with pytest.raises(cv2.error):
        cam._to_bgr(comp(np.zeros(12 * ncomp, np.uint8), 4, 3, fmt, ncomp))


def test_conversion_releases_the_gil(cam):
    """Another Python thread keeps running while a large frame converts."""
    import threading
    import time

    h, w = 2048, 2448
    c = comp(pack12(np.zeros(h * w, np.uint16), True), w, h, "BayerRG12p")
    ticks, spans = [], []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.perf_counter())

    t = threading.Thread(target=spin)
    t.start()
    try:
        for _ in range(5):
            t0 = time.perf_counter()
            cam._to_bgr(c)
            spans.append((t0, time.perf_counter()))
    finally:
        stop.set()
        t.join()
    inside = sum(1 for x in ticks for a, b in spans if a < x < b)
    assert inside > 50


def test_frames_from_two_threads_at_once(cam):
    """Large frames converted on two threads at once (one of them on the other's stripes'
    pool) come out whole and right."""
    import threading

    rng = np.random.default_rng(8)
    h, w = 1030, 1283
    cases = [(rng.integers(0, 256, (h, w), dtype=np.uint8), "BayerGB8", 1, cv2.COLOR_BayerGR2BGR),
             (rng.integers(0, 256, (h, w, 3), dtype=np.uint8), "RGB8", 3, cv2.COLOR_RGB2BGR)]
    wrong = []

    def convert(data, fmt, ncomp, code):
        expected = cv2.cvtColor(data, code)
        for _ in range(20):
            if not np.array_equal(cam._to_bgr(comp(data.reshape(-1), w, h, fmt, ncomp)), expected):
                wrong.append(fmt)

    threads = [threading.Thread(target=convert, args=case) for case in cases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_forked_child_converts_and_the_process_exits(tmp_path):
    """The conversion's threads neither stay behind in a forked child nor keep a process
    from ending."""
    import os
    import subprocess

    script = tmp_path / "fork.py"
    script.write_text(
        "import os, types, warnings, cv2, numpy as np\n"
        "from lorsa.io.camera.gentl_grabber import GentlGrabber\n"
        "h, w = 1024, 1536\n"
        "a = np.random.default_rng(3).integers(0, 256, (h, w), dtype=np.uint8)\n"
        "c = types.SimpleNamespace(data=a.reshape(-1), width=w, height=h, data_format='BayerRG8',"
        " num_components_per_pixel=1)\n"
        "expected = cv2.cvtColor(a, cv2.COLOR_BayerBG2BGR)\n"
        "cam = GentlGrabber()\n"
        "assert np.array_equal(cam._to_bgr(c), expected)\n"
        "warnings.simplefilter('ignore', DeprecationWarning)  # fork of a threaded process\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    ok = all(np.array_equal(cam._to_bgr(c), expected) for _ in range(3))\n"
        "    os._exit(0 if ok else 3)\n"
        "assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 0\n"
        "assert np.array_equal(cam._to_bgr(c), expected)\n"
        "print('done')\n")
    env = dict(os.environ)
    done = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "done\n"


def test_frames_of_the_simulated_producer(gg, monkeypatch):
    """Frames of the simulated producer shipped with the genicam wheel, end to end:
    found through the GenICam variable, loaded quietly, converted as the camera reports them."""
    genicam = pytest.importorskip("genicam")
    core = pytest.importorskip("harvesters.core")
    from pathlib import Path

    from lorsa.io.camera._stderr_hush import quiet_gentl_chatter
    from lorsa.io.camera.cti_finder import discover_producers

    folder = Path(genicam.__file__).parent
    if not (folder / "viky.cti").is_file():
        pytest.skip("this genicam release ships no simulated producer")
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(folder))
    producers = [p["path"] for p in discover_producers() if p["vendor"] == "env:GENICAM_GENTL64_PATH"]
    assert str(folder / "viky.cti") in producers

    h = core.Harvester()
    try:
        with quiet_gentl_chatter():
            h.add_file(str(folder / "viky.cti"), check_existence=True, check_validity=True)
            h.update()
        ia = h.create(0)
        try:
            nm = ia.remote_device.node_map
            cam = gg.GentlGrabber()
            for fmt in ("RGBa8", "Mono8"):
                nm.PixelFormat.value = fmt
                ia.start()
                try:
                    with ia.fetch(timeout=5) as buf:
                        c = buf.payload.components[0]
                        n = int(c.num_components_per_pixel)
                        raw = c.data.reshape(c.height, c.width, n) if n > 1 else c.data.reshape(c.height, c.width)
                        code = cv2.COLOR_RGBA2BGR if n == 4 else cv2.COLOR_GRAY2BGR
                        expected = cv2.cvtColor(raw, code)
                        out = cam._to_bgr(c, nm.PixelFormat.value)
                        assert not np.shares_memory(out, c.data)
                        assert out.shape == (c.height, c.width, 3)
                        assert np.array_equal(out, expected)
                finally:
                    ia.stop()
        finally:
            ia.destroy()
    finally:
        h.reset()
