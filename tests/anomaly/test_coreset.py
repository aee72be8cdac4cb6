"""Greedy k-center coreset and the patch memory bank built from it."""
import os
import signal
import threading
import time

import numpy as np
import pytest

from lorsa.inspection.modules.patchcore import coreset, patch_library
from lorsa.inspection.modules.patchcore.coreset import _dist_to, greedy_coreset
from lorsa.inspection.modules.patchcore.patch_library import PatchPatchLibrary


def numpy_coreset(features, ratio=0.25, max_size=8000, seed=0):
    """The selection written with NumPy: einsum distances, minimum, argmax."""
    feats = np.ascontiguousarray(features, dtype=np.float32)
    n = feats.shape[0]
    target = min(max(1, round(n * ratio)), int(max_size))
    if target >= n:
        return list(range(n))
    sel = [int(np.random.default_rng(seed).integers(0, n))]

    def dist(p):
        d = feats - p
        return np.sqrt(np.einsum("ij,ij->i", d, d))

    md = dist(feats[sel[0]])
    for _ in range(target - 1):
        sel.append(int(np.argmax(md)))
        np.minimum(md, dist(feats[sel[-1]]), out=md)
    return sel


def picks_of(result, features):
    """Row indices of the result rows in features (rows are distinct in these inputs)."""
    lookup = {r.tobytes(): i for i, r in enumerate(features)}
    return [lookup[r.tobytes()] for r in result]


def assert_same_rows(out, ref_rows):
    """The same rows in the same order, except where two candidates were within float32
    rounding of each other; after such a near-tie the two runs may legitimately go apart."""
    assert out.shape == ref_rows.shape
    differs = np.flatnonzero(np.any(out != ref_rows, axis=1))
    if differs.size == 0:
        return
    k = differs[0]
    chosen = out[:k].astype(np.float64)
    da = np.min(np.linalg.norm(chosen - out[k], axis=1))
    db = np.min(np.linalg.norm(chosen - ref_rows[k], axis=1))
    assert abs(da - db) <= 1e-5 * max(da, db), f"pick {k}: {da} vs {db}"


def clustered(n, c, clusters, spread, seed):
    """Patch-feature-like rows: tight clusters around a few centres, a few exact repeats."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, c)).astype(np.float32) * 3
    rows = centres[rng.integers(0, clusters, n)] + spread * rng.standard_normal((n, c))
    rows[n // 2: n // 2 + 20] = rows[:20]
    return rows.astype(np.float32)


@pytest.mark.parametrize("n,c,ratio,max_size,seed,kind", [
    (3000, 384, 0.25, 200, 0, "spread"),     # threaded path
    (500, 17, 0.5, 8000, 3, "spread"),       # channel count that is no multiple of the vector width
    (5000, 64, 0.25, 300, 7, "spread"),
    (6000, 96, 0.25, 400, 1, "clustered"),   # rows skipped by the triangle inequality
    (3000, 40, 1.0, 2900, 2, "clustered"),   # down to the exact repeats (distance 0)
])
def test_picks_match_numpy(n, c, ratio, max_size, seed, kind):
    if kind == "spread":
        feats = np.random.default_rng(seed + 100).standard_normal((n, c)).astype(np.float32)
    else:
        feats = clustered(n, c, 12, 0.2, seed)
    out = greedy_coreset(feats, ratio, max_size, "cpu", seed)
    ref = numpy_coreset(feats, ratio, max_size, seed)
    assert out.shape == (len(ref), c) and out.dtype == np.float32
    assert_same_rows(out, feats[ref])


@pytest.mark.parametrize("n,expected", [(10, 2), (6, 2), (2, 1)])
def test_target_rounds_half_to_even(n, expected):
    feats = np.arange(n * 3, dtype=np.float32).reshape(n, 3)
    assert greedy_coreset(feats).shape == (expected, 3)


@pytest.mark.parametrize("feats,kw", [
    (np.ones((1, 4), np.float32), {}),
    (np.arange(20, dtype=np.float64).reshape(5, 4), {"ratio": 1.0}),
    (np.zeros((0, 4), np.float16), {}),
    (np.ones((3, 4), np.float32), {"ratio": 1e30, "max_size": 10**40}),
])
def test_nothing_dropped_returns_the_input_itself(feats, kw):
    assert greedy_coreset(feats, **kw) is feats


def test_max_size_caps_and_zero_gives_the_start_row():
    feats = np.random.default_rng(0).standard_normal((400, 8))
    assert greedy_coreset(feats, max_size=10).shape == (10, 8)
    assert greedy_coreset(feats, max_size=10**30).shape == (100, 8)
    start = int(np.random.default_rng(5).integers(0, 400))
    for cap in (0, -3, -2**63, -2**64, -10**40):
        out = greedy_coreset(feats, max_size=cap, seed=5)
        assert out.shape == (1, 8) and np.array_equal(out[0], feats[start])


def test_start_row_ties_and_repeats():
    # rows 1 and 2 are equally far from row 0; the lowest index wins
    feats = np.array([[0, 0], [3, 4], [4, 3], [1, 0], [0, 1], [1, 1], [2, 0], [0, 2]], np.float32)
    seed = next(s for s in range(100) if np.random.default_rng(s).integers(0, 8) == 0)
    out = greedy_coreset(feats, ratio=0.5, seed=seed)
    assert picks_of(out[:2], feats) == [0, 1]
    # fewer distinct rows than the target: once all distances are 0, index 0 again
    few = np.array([[0.0], [1.0], [1.0], [0.0], [0.0], [1.0]], np.float32)
    out = greedy_coreset(few, ratio=1.0, max_size=4, seed=1)
    assert out.shape == (4, 1)
    assert out[2:, 0].tolist() == [few[0, 0], few[0, 0]]


def test_input_element_type_kept_and_seed_reproducible():
    feats = np.random.default_rng(1).standard_normal((200, 6))
    a = greedy_coreset(feats, seed=4)
    assert a.dtype == np.float64 and np.array_equal(a, greedy_coreset(feats, seed=4))
    assert greedy_coreset(feats.astype(np.float16)).dtype == np.float16
    assert np.array_equal(a[0], feats[int(np.random.default_rng(4).integers(0, 200))])


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_non_finite_features_are_refused(bad):
    feats = np.random.default_rng(0).standard_normal((5000, 16)).astype(np.float32)
    feats[4321, 3] = bad
    with pytest.raises(ValueError, match="greedy_coreset: .*NaN or infinite"):
        greedy_coreset(feats)


def test_wrong_rank_is_a_value_error():
    with pytest.raises(ValueError):
        greedy_coreset(np.zeros((10, 2, 2), np.float32))


def test_dist_to_matches_numpy():
    rng = np.random.default_rng(2)
    feats = rng.standard_normal((50, 384)).astype(np.float32)
    d = _dist_to(feats, feats[7])
    diff = feats - feats[7]
    ref = np.sqrt(np.einsum("ij,ij->i", diff, diff))
    assert d.dtype == np.float32 and d.shape == (50,) and d[7] == 0
    np.testing.assert_allclose(d, ref, rtol=2e-6)
    with pytest.raises(ValueError):
        _dist_to(feats, feats[0, :10])
    rows = feats[:3].tolist()  # not an array: NumPy's own subtraction and promotion
    diff = rows - feats[0]
    assert np.array_equal(_dist_to(rows, feats[0]), np.sqrt(np.einsum("ij,ij->i", diff, diff)))


# -- memory bank ----------------------------------------------------------------------

def test_build_concatenates_and_reduces():
    rng = np.random.default_rng(3)
    maps = [rng.standard_normal((16, 16, 384)).astype(np.float32) for _ in range(10)]
    bank = PatchPatchLibrary.build(maps)
    assert bank.bank.shape == (640, 384) and bank.bank.dtype == np.float32
    assert np.array_equal(bank.bank, PatchPatchLibrary.build(maps).bank)
    all_rows = np.concatenate([m.reshape(-1, 384) for m in maps])
    assert_same_rows(bank.bank, all_rows[numpy_coreset(all_rows)])


def test_build_passes_its_settings_by_name(monkeypatch):
    seen = {}

    def fake(features, **kw):
        seen.update(kw, n=len(features))
        return features[:3]

    monkeypatch.setattr(patch_library, "greedy_coreset", fake)
    maps = [np.ones((2, 2, 4)), np.zeros((3, 4))]
    bank = PatchPatchLibrary.build(maps, coreset_ratio=0.5, coreset_max=9, device="cuda")
    assert seen == {"ratio": 0.5, "max_size": 9, "device": "cuda", "n": 7}
    assert bank.bank.dtype == np.float32 and bank.bank.shape == (3, 4)


@pytest.mark.parametrize("maps,match", [
    ([], "good-sample features are empty"),
    (None, "good-sample features are empty"),
    ([np.zeros((0, 0, 8), np.float32)], "good-sample features are empty"),
    ([np.ones((4, 4, 8)), np.ones((2, 2, 16))], "feature map 1 .*last dimension 8"),
    ([np.ones((4, 4, 8)), np.full((2, 8), np.nan)], "good-sample features contain NaN or infinite"),
    ([np.array([[[1e300, 0.0]]])], "good-sample features contain NaN or infinite"),  # beyond float32
])
@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
def test_build_refuses_bad_features(maps, match):
    with pytest.raises(ValueError, match="PatchPatchLibrary.build: " + match):
        PatchPatchLibrary.build(maps)


@pytest.mark.parametrize("maps", [np.stack([np.ones((2, 2, 3), np.float32)] * 2), np.ones((1, 2, 2, 3)),
                                  np.zeros((0, 2, 2, 3), np.float32)])
def test_one_array_in_place_of_the_list_of_maps_is_refused_in_words(maps):
    with pytest.raises(ValueError, match="PatchPatchLibrary.build: feature_maps is a list of arrays, not one array"):
        PatchPatchLibrary.build(maps)


@pytest.mark.parametrize("make", [
    lambda: PatchPatchLibrary(None),
    lambda: PatchPatchLibrary(np.array([[1.0, np.inf]])),
    lambda: PatchPatchLibrary.from_arrays({"bank": np.array([[np.nan, 0.0]], np.float32)}),
    lambda: PatchPatchLibrary.from_arrays({"bank": np.array([[1e300, 0.0]])}),  # beyond float32
])
@pytest.mark.filterwarnings("ignore:overflow encountered in cast")
def test_bank_refuses_non_finite_values(make):
    with pytest.raises(ValueError, match="PatchPatchLibrary: bank contains NaN or infinite values"):
        make()


def test_bank_copies_and_array_map_round_trip():
    src = np.arange(12, dtype=np.float32).reshape(3, 4)
    bank = PatchPatchLibrary(src)
    assert not np.shares_memory(bank.bank, src) and bank.bank.dtype == np.float32
    arrays = bank.to_arrays()
    assert list(arrays) == ["bank"] and arrays["bank"] is bank.bank
    again = PatchPatchLibrary.from_arrays(arrays)
    assert np.array_equal(again.bank, bank.bank) and not np.shares_memory(again.bank, bank.bank)
    with pytest.raises(KeyError, match="bank"):
        PatchPatchLibrary.from_arrays({})
    assert PatchPatchLibrary(np.ones((2, 2), np.float64)).bank.dtype == np.float32


def test_class_constructors_keep_the_subclass():
    class Mine(PatchPatchLibrary):
        pass

    assert type(Mine.build([np.ones((2, 2, 3))])) is Mine
    assert type(Mine.from_arrays({"bank": np.ones((1, 3))})) is Mine
    assert patch_library.greedy_coreset is coreset.greedy_coreset


def test_default_cap_on_a_large_input():
    feats = np.random.default_rng(9).random((100_000, 4), dtype=np.float32)
    out = greedy_coreset(feats)
    assert out.shape == (8000, 4)
    assert np.array_equal(out[0], feats[int(np.random.default_rng(0).integers(0, 100_000))])


def test_a_long_selection_answers_signals():
    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    feats = np.random.default_rng(4).standard_normal((60_000, 384), dtype=np.float32)
    old = signal.signal(signal.SIGUSR1, handler)
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1))
    try:
        timer.start()
        t0 = time.monotonic()
        with pytest.raises(Stop):
            greedy_coreset(feats, max_size=8000)
        assert time.monotonic() - t0 < 10
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, old)
