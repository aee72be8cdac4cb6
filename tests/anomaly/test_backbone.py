"""DINOv2 patch-feature extractor with tiny ONNX models under the real ONNX Runtime."""
import logging
import sys
import threading
import time
import types

import cv2
import numpy as np
import onnxruntime
import pytest

import lorsa.weights as weights
from lorsa.inspection.modules.patchcore import backbone as bb
from lorsa.inspection.modules.patchcore.backbone import BackboneError, DinoV2Extractor

import tiny_dino

DEFAULT_FILE = "facebook__dinov2-small.onnx"


@pytest.fixture
def wdir(tmp_path, monkeypatch):
    """The operator folder of the patchcore module; a fresh extractor cache."""
    monkeypatch.setattr(bb, "_CACHE", {})
    return tmp_path / "weights" / "patchcore"


@pytest.fixture
def model(wdir):
    return tiny_dino.build(wdir / DEFAULT_FILE)


def photo(h=150, w=190):
    y, x = np.mgrid[0:h, 0:w]
    img = np.stack([x * 255 // w, y * 255 // h, (x * y) % 251], axis=-1).astype(np.uint8)
    cv2.rectangle(img, (40, 30), (120, 100), (20, 220, 60), -1)
    return img


def ref_preprocess(image, size):
    rgb = cv2.cvtColor(image, cv2.COLOR_BGR2RGB if image.ndim == 3 else cv2.COLOR_GRAY2RGB)
    x = cv2.resize(rgb, (size, size), interpolation=cv2.INTER_AREA).astype(np.float32) / 255.0
    x = (x - bb._MEAN) / bb._STD
    return np.transpose(x, (2, 0, 1))[None].astype(np.float32)


def ref_pool(fmap, k):
    pad = k // 2
    h, w = fmap.shape[:2]
    padded = np.pad(fmap, ((pad, pad), (pad, pad), (0, 0)))
    acc = np.zeros_like(fmap)
    for dy in range(k):
        for dx in range(k):
            acc += padded[dy:dy + h, dx:dx + w, :]
    return acc / float(k * k)


def ref_extract(image, size=224, layers=(-1,), k=3):
    g = size // 14
    hs = tiny_dino.reference(ref_preprocess(image, size))
    fmap = np.stack([hs[li][:, -g * g:] for li in layers]).mean(axis=0).reshape(g, g, -1).astype(np.float32)
    return ref_pool(fmap, k) if k and k > 1 else fmap


@pytest.mark.parametrize("name,expected", [
    ("facebook/dinov2-small", DEFAULT_FILE), ("org/model:v2", "org__model__v2.onnx"), ("plain", "plain.onnx"),
])
def test_onnx_filename(name, expected):
    assert bb.onnx_filename(name) == expected


def test_is_available_without_loading_or_onnxruntime(wdir, monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    assert bb.is_available() is False
    tiny_dino.build(wdir / DEFAULT_FILE)
    assert bb.is_available() is True and bb.is_available("other/model") is False


class FakeOrt(types.ModuleType):
    """onnxruntime as seen through a CUDA build: chosen providers, real CPU sessions."""

    def __init__(self, available, used=None):
        super().__init__("onnxruntime")
        self.available, self.used = available, used
        self.asked = []

    def get_available_providers(self):
        if self.available is None:
            raise AssertionError("providers were queried")
        return list(self.available)

    def InferenceSession(self, path, providers):
        self.asked.append(list(providers))
        real = onnxruntime.InferenceSession(path, providers=["CPUExecutionProvider"])
        used = self.used

        class Session:
            def __getattr__(self, name):
                return getattr(real, name)

            def get_providers(self):
                return real.get_providers() if used is None else list(used)

        return Session()


CPU, CUDA = ["CPUExecutionProvider"], ["CUDAExecutionProvider", "CPUExecutionProvider"]


@pytest.mark.parametrize("available,device,expected,warns", [
    (None, "cpu", CPU, False),
    (CPU, "cuda", CPU, True),
    (CPU, None, CPU, False), (CPU, "auto", CPU, False), (CPU, "gpu", CPU, False),
    (CUDA, None, CUDA, False), (CUDA, "cuda", CUDA, False), (CUDA, "anything", CUDA, False),
])
def test_requested_providers(monkeypatch, lorsa_caplog, available, device, expected, warns):
    monkeypatch.setitem(sys.modules, "onnxruntime", FakeOrt(available))
    assert bb._requested_providers(device) == expected
    warned = [r.getMessage() for r in lorsa_caplog.records if r.levelno == logging.WARNING]
    assert warned == (["CUDA requested but onnxruntime-gpu is not installed; running on CPU"] if warns else [])


def test_extractor_float32(model, lorsa_caplog):
    ex = DinoV2Extractor()
    assert (ex.model_name, ex.provider, ex.device, ex._input) == (
        "facebook/dinov2-small", "CPUExecutionProvider", "cpu", "pixel_values")
    assert ex._input_dtype is np.float32 and ex.patch_size == 14 and ex.hidden == tiny_dino.C
    assert f"DINOv2 ONNX loaded: {DEFAULT_FILE} (CPUExecutionProvider)" in lorsa_caplog.messages
    assert lorsa_caplog.records[-1].name == "lorsa.patchcore.backbone"
    img = photo()
    x = ex._preprocess(img, 224)
    assert x.shape == (1, 3, 224, 224) and x.dtype == np.float32
    assert np.array_equal(x, ref_preprocess(img, 224))
    out = ex.extract(img)
    assert out.shape == (16, 16, tiny_dino.C) and out.dtype == np.float32 and out.flags.c_contiguous
    np.testing.assert_allclose(out, ref_extract(img), rtol=1e-4, atol=1e-4)
    for layers, k in [((-1, -2), 3), ((0,), None), ((2, 0, 1), 1), ((-1,), 0), ((-1,), 2)]:
        np.testing.assert_allclose(ex.extract(img, 224, layers, k), ref_extract(img, 224, layers, k),
                                   rtol=1e-4, atol=1e-4)
    grey = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
    assert np.array_equal(ex.extract(grey), ex.extract(np.repeat(grey[:, :, None], 3, axis=2)))
    assert ex.grid_for(224) == 16 and ex.grid_for(230) == 16


def test_extractor_float16_from_the_cache_folder(wdir):
    cache = weights.cache_dir("patchcore")
    tiny_dino.build(cache / "tiny__fp16.onnx", half=True)
    ex = DinoV2Extractor("tiny/fp16", "cpu")
    assert ex._input_dtype is np.float16
    out = ex.extract(photo())
    assert out.dtype == np.float32 and out.shape == (16, 16, tiny_dino.C)
    np.testing.assert_allclose(out, ref_extract(photo()), rtol=2e-2, atol=2e-2)


def test_width_not_declared_and_larger_input(wdir):
    for last in (None, 0):
        tiny_dino.build(wdir / "tiny__nowidth.onnx", out_last=last)
        ex = DinoV2Extractor("tiny/nowidth")
        assert ex.hidden == 384 and ex.extract(photo()).shape == (16, 16, tiny_dino.C)
    tiny_dino.build(wdir / "tiny__named.onnx", out_last="name")
    with pytest.raises(ValueError):
        DinoV2Extractor("tiny/named")
    tiny_dino.build(wdir / "tiny__448.onnx", size=448)
    ex = DinoV2Extractor("tiny/448")
    out = ex.extract(photo(), img_size=448)
    assert out.shape == (32, 32, tiny_dino.C)
    np.testing.assert_allclose(out, ref_extract(photo(), 448), rtol=1e-4, atol=1e-4)


def test_missing_model_and_missing_onnxruntime(wdir, monkeypatch):
    with pytest.raises(BackboneError) as exc:
        bb.get_extractor()
    assert isinstance(exc.value.__cause__, weights.WeightsNotFound)
    assert str(exc.value) == str(exc.value.__cause__) and DEFAULT_FILE in str(exc.value)
    assert bb._CACHE == {}
    tiny_dino.build(wdir / DEFAULT_FILE)
    assert isinstance(bb.get_extractor(), DinoV2Extractor)
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    with pytest.raises(BackboneError, match=r"^onnxruntime is required\. Reinstall: pip install lorsa$") as exc:
        DinoV2Extractor()
    assert isinstance(exc.value.__cause__, ImportError)
    assert issubclass(BackboneError, RuntimeError) and "백본" in BackboneError.__doc__


@pytest.mark.parametrize("used,provider,device,warned", [
    (["CPUExecutionProvider"], "CPUExecutionProvider", "cpu", True),
    ([], "CPUExecutionProvider", "cpu", True),
    (["TensorrtExecutionProvider", "CPUExecutionProvider"], "TensorrtExecutionProvider", "cuda", True),
    (CUDA, "CUDAExecutionProvider", "cuda", False),
])
def test_provider_actually_used(model, monkeypatch, lorsa_caplog, used, provider, device, warned):
    fake = FakeOrt(CUDA, used)
    monkeypatch.setitem(sys.modules, "onnxruntime", fake)
    ex = DinoV2Extractor(device="cuda")
    assert fake.asked == [CUDA] and (ex.provider, ex.device) == (provider, device)
    msg = f"CUDAExecutionProvider requested but {provider} is in use — CUDA runtime (cuBLAS/cuDNN) may be missing"
    assert (msg in lorsa_caplog.messages) == warned


def test_get_extractor_keys_and_single_load(model, monkeypatch):
    a = bb.get_extractor()
    assert bb.get_extractor(device="") is a and bb.get_extractor(device="auto") is a
    assert bb.get_extractor("facebook/dinov2-small", None) is a
    cpu, cuda = bb.get_extractor(device="cpu"), bb.get_extractor(device="cuda")
    assert len({id(a), id(cpu), id(cuda)}) == 3 and cuda.device == "cpu"
    assert set(bb._CACHE) == {(bb.DEFAULT_MODEL, "auto"), (bb.DEFAULT_MODEL, "cpu"), (bb.DEFAULT_MODEL, "cuda")}

    loads = []

    def slow(*args):
        loads.append(args)
        time.sleep(0.2)
        return DinoV2Extractor(*args)

    monkeypatch.setattr(bb, "DinoV2Extractor", slow)
    got = []
    threads = [threading.Thread(target=lambda: got.append(bb.get_extractor(device="x"))) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert loads == [(bb.DEFAULT_MODEL, "x")] and len(got) == 2 and got[0] is got[1]


def test_pooling():
    ones = np.ones((5, 5, 2), np.float32)
    p = bb._avg_pool_same(ones, 3)
    assert p.dtype == np.float32 and p.shape == ones.shape
    assert p[2, 2, 0] == 1.0 and p[0, 2, 0] == np.float32(6) / 9 and p[0, 0, 1] == np.float32(4) / 9
    rng = np.random.default_rng(0)
    fmap = rng.standard_normal((16, 16, 384)).astype(np.float32)
    for k in (1, 2, 3, 5, 40):
        assert np.array_equal(bb._avg_pool_same(fmap, k), ref_pool(fmap, k))
    f64 = fmap[:4, :6, :3].astype(np.float64)
    assert np.array_equal(bb._avg_pool_same(f64, 3), ref_pool(f64, 3))
    two = bb._avg_pool_same(ones[:3, :3], 2)
    assert two[0, 0, 0] == 0.25 and two[0, 1, 0] == 0.5 and two[1, 1, 0] == 1.0
    copy = bb._avg_pool_same(fmap, 1)
    assert np.array_equal(copy, fmap) and not np.shares_memory(copy, fmap)


def test_pooling_window_sizes_at_the_ends_of_a_c_int():
    ones = np.ones((3, 4, 2), np.float32)
    k = 2**31 - 1  # the largest window the kernel takes: every cell sums the whole map, at once
    assert np.array_equal(bb._avg_pool_same(ones, k), np.full_like(ones, np.float32(12) / np.float32(float(k) * k)))
    for big in (2**31, 2**32 + 3, 2**64 + 3):  # never taken for the small window they would wrap to
        with pytest.raises(ValueError, match="k: %d is out of range for a C int" % big):
            bb._avg_pool_same(ones, big)
    for small in (0, -2**31, -2**64):
        with pytest.raises(ValueError, match="k must be at least 1, got %d" % small):
            bb._avg_pool_same(ones, small)


@pytest.mark.parametrize("image,kw,err", [
    ("frame.png", {}, TypeError),
    (np.zeros((0, 10, 3), np.uint8), {}, ValueError),
    (np.zeros((10,), np.uint8), {}, ValueError),
    (np.zeros((10, 10, 4), np.uint8), {}, ValueError),
    (np.zeros((20, 20, 3), np.float32), {}, ValueError),
    (np.zeros((20, 20, 3), np.uint8), {"layers": ()}, ValueError),
    (np.zeros((20, 20, 3), np.uint8), {"layers": (3,)}, IndexError),
    (np.zeros((20, 20, 3), np.uint8), {"layers": (-4,)}, IndexError),
    (np.zeros((20, 20, 3), np.uint8), {"img_size": 10}, ValueError),
    (np.zeros((20, 20, 3), np.uint8), {"layers": (1.7,)}, IndexError),  # as NumPy indexing refuses them
    (np.zeros((20, 20, 3), np.uint8), {"layers": ("2",)}, IndexError),
    (np.zeros((20, 20, 3), np.uint8), {"layers": (10**30,)}, IndexError),
    (np.zeros((20, 20, 3), np.uint8), {"img_size": 224.9}, TypeError),  # as // and the resize refuse them
    (np.zeros((20, 20, 3), np.uint8), {"img_size": "224"}, TypeError),
    (np.zeros((20, 20, 3), np.uint8), {"neighborhood": 2**32 + 3}, ValueError),  # no wrap to a 3 x 3 window
    (np.zeros((20, 20, 3), np.uint8), {"neighborhood": 2**64}, ValueError),
])
def test_extract_bad_input(model, image, kw, err):
    ex = bb.get_extractor(device="cpu")
    with pytest.raises(err):
        ex.extract(image, **kw)
