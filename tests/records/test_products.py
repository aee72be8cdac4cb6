import json

import cv2
import numpy as np
import pytest

from lorsa import paths
from lorsa.inspection import registry
from lorsa.inspection.service import InspectionService
from lorsa.management.product import ProductStore
from lorsa.schemas.common import Verdict


@pytest.fixture
def store(root):
    return ProductStore(root)


def test_store_round_trip(store, root):
    assert store.ids() == [] and not store.exists("a")
    path = store.save("b", {"name": "부품", "modules": []})
    store.save("a", {"modules": ["color"]})
    assert path == root / "products" / "b" / "product.json"
    assert json.loads(path.read_text(encoding="utf-8")) == {"name": "부품", "modules": [], "product_id": "b"}
    assert store.ids() == ["a", "b"] and store.get("a")["modules"] == ["color"]
    (root / "products" / "no-definition").mkdir()
    assert store.ids() == ["a", "b"]


@pytest.mark.parametrize("pid", ["nope", "../b", ""])
def test_unknown_products(store, pid):
    assert not store.exists(pid)
    with pytest.raises(ValueError, match="unknown product"):
        store.get(pid)


@pytest.mark.parametrize("pid", ["..", "a/b", "a\\b", "x:y", " lead", "dot.", "nul\0"])
def test_paths_refuse_ids_that_are_no_folder_name(store, root, pid):
    with pytest.raises(ValueError):
        paths.product_dir(pid, root)
    with pytest.raises(ValueError):
        store.save(pid, {"modules": []})


def test_service_teaches_on_the_region_and_keeps_states(store, root):
    registry.load_builtin_modules()
    frame = np.zeros((40, 40, 3), np.uint8)
    frame[10:20, 10:20] = (60, 140, 200)  # the good colour only inside the region
    store.save("p", {"modules": [{"name": "color", "config": {"tolerance": 3.0}}],
                     "roi": {"x": 10, "y": 10, "w": 10, "h": 10}})
    service = InspectionService(store, root)
    states = service.teach("p", [frame])
    assert states[0].product_id == "p"
    kept = json.loads((root / "products/p/models/color.json").read_text())
    assert kept["module"] == "color"
    res = service.inspect("p", frame, frame_id="x1", with_overlay=False)
    assert res.verdict == Verdict.OK
    assert res.roi == {"x": 10, "y": 10, "w": 10, "h": 10} and res.frame_id == "x1"
    assert res.elapsed_ms > 0 and res.inspected_at > 1e9
    bad = frame.copy()
    bad[10:20, 10:20] = (200, 60, 60)
    assert service.inspect("p", bad, frame_id=2).verdict == Verdict.NG


def test_service_unknown_module_is_an_error_result(store, root):
    store.save("p", {"modules": [{"name": "no-such-module"}]})
    res = InspectionService(store, root).inspect("p", np.zeros((8, 8, 3), np.uint8), frame_id=1)
    assert res.verdict == Verdict.ERROR and res.frame_id == 1


@pytest.mark.parametrize("roi", [{"x": 500, "w": 10}, {"y": 8}])
def test_a_region_that_misses_the_frame_is_an_error_naming_it(store, root, roi):
    registry.load_builtin_modules()
    store.save("p", {"modules": [{"name": "color", "config": {"expected": "0,0,0"}}], "roi": roi})
    res = InspectionService(store, root).inspect("p", np.zeros((8, 12, 3), np.uint8), frame_id=1)
    assert res.verdict == Verdict.ERROR and res.roi == {} and res.frame_id == 1
    assert res.details["error"] == f"roi: the region {roi} lies outside the 12x8 frame"


def test_a_module_that_fails_to_run_is_run_once_per_frame(store, root, monkeypatch):
    from lorsa.inspection.base import BaseInspector

    calls = []

    class Boom(BaseInspector):
        name = "boom"

        def inspect(self, image, model_state, *, with_overlay=True):
            calls.append(with_overlay)
            raise RuntimeError("boom")

    monkeypatch.setattr(registry, "_REGISTRY", {"boom": Boom})
    store.save("p", {"modules": ["boom"]})
    # None: the overlay only of a kept frame; a failed run has none to give and is not repeated.
    res = InspectionService(store, root).inspect("p", np.zeros((8, 8, 3), np.uint8), frame_id=1, with_overlay=None)
    assert res.verdict == Verdict.ERROR and res.details["error"] == "boom"
    assert calls == [None]  # asked as the service was: the picture only of a kept frame
