"""A taught state and the product's settings never disagree silently: a changed setting is
taught anew where no images are needed, and refused, with what changed, where they are."""
import json
import subprocess
import sys

import numpy as np
import pytest

from lorsa.inspection import registry
from lorsa.inspection.service import InspectionService, SettingsChanged
from lorsa.management.product import ProductStore
from lorsa.schemas.common import Verdict

GREY = np.full((24, 24, 3), 128, np.uint8)  # L about 53.6, a = b = 0


@pytest.fixture
def product(root):
    registry.load_builtin_modules()
    store = ProductStore(root)

    def define(**config):
        store.save("p", {"modules": [{"name": "color", "config": config}]})
        return InspectionService(store, root)

    return define


def _state(root):
    return json.loads((root / "products/p/models/color.json").read_text(encoding="utf-8"))


# Each row: the settings taught first, the settings after the edit, and the verdict the grey
# part must get after the next start.
@pytest.mark.parametrize("first, then, verdict, changed", [
    ({"expected": "53.6,0,0", "tolerance": 5}, {"expected": "20,-40,40", "tolerance": 5}, "NG", "expected"),
    ({"expected": "20,-40,40", "tolerance": 5}, {"expected": "53.6,0,0", "tolerance": 5}, "OK", "expected"),
    ({"expected": "60,0,0", "tolerance": 5}, {"expected": "60,0,0", "tolerance": 100}, "OK", "tolerance"),
    ({"expected": "60,0,0", "tolerance": 100}, {"expected": "60,0,0", "tolerance": 5}, "NG", "tolerance"),
    ({"expected": "60,0,0"}, {"expected": "60,0,0", "tolerance": 1}, "NG", "tolerance"),
    ({"expected": "60,0,0", "tolerance": 1}, {"expected": "60,0,0"}, "OK", "tolerance"),
])
def test_a_changed_setting_is_taught_anew_at_the_next_start(product, root, first, then, verdict, changed):
    product(**first).prepare("p")
    service = product(**then)
    taught = service.prepare("p")
    assert [t["module"] for t in taught] == ["color"] and changed in taught[0]["why"]
    assert service.inspect("p", GREY, with_overlay=False).verdict == Verdict[verdict]
    assert _state(root)["taught_from"] == {"config": then, "images": 0}
    assert service.prepare("p") == []  # taught once, then kept


def test_first_start_and_unchanged_settings(product, root):
    service = product(expected="53.6,0,0", tolerance=5)
    assert service.prepare("p") == [{"module": "color", "why": "not taught yet"}]
    before = (root / "products/p/models/color.json").stat().st_mtime_ns
    # 5 and 5.0 are the same setting: nothing is taught again
    assert product(expected="53.6,0,0", tolerance=5.0).prepare("p") == []
    assert (root / "products/p/models/color.json").stat().st_mtime_ns == before


def test_a_state_taught_from_images_is_refused_when_its_settings_change(product, root):
    service = product(tolerance=5)
    service.teach("p", [GREY, GREY])
    assert _state(root)["taught_from"] == {"config": {"tolerance": 5}, "images": 2}
    assert product(tolerance=5).prepare("p") == []
    kept = _state(root)
    with pytest.raises(SettingsChanged) as info:
        product(tolerance=8).prepare("p")
    text = str(info.value)
    for words in ("product 'p'", "module color", "tolerance 5 -> 8", "good sample images",
                  "lorsa product teach p --images"):
        assert words in text
    assert _state(root) == kept  # nothing kept anew
    # Taught again from the images, the product runs with the new setting.
    product(tolerance=8).teach("p", [GREY])
    assert product(tolerance=8).prepare("p") == []


@pytest.mark.parametrize("legacy, then, outcome", [
    # A state kept without its settings (older files, packages): the colour state tells.
    ({"ref_lab": [53.6, 0.0, 0.0], "tolerance": 5.0, "auto_ref_from": None},
     {"expected": "53.6,0,0", "tolerance": 5}, "kept"),
    ({"ref_lab": [53.6, 0.0, 0.0], "tolerance": 5.0, "auto_ref_from": None},
     {"expected": "20,-40,40", "tolerance": 5}, "taught"),
    ({"ref_lab": [53.6, 0.0, 0.0], "tolerance": 5.0, "auto_ref_from": None},
     {"expected": "53.6,0,0", "tolerance": 9}, "taught"),
    ({"ref_lab": [53.6, 0.0, 0.0], "auto_ref_from": None}, {"expected": "53.6,0,0"}, "kept"),
    ({"ref_lab": [53.6, 0.0, 0.0], "tolerance": 5.0, "auto_ref_from": "golden_sample",
      "sample_labs": [[53.6, 0.0, 0.0]]}, {"tolerance": 5}, "kept"),
    ({"ref_lab": [53.6, 0.0, 0.0], "tolerance": 5.0, "auto_ref_from": "golden_sample",
      "sample_labs": [[53.6, 0.0, 0.0]]}, {"tolerance": 7}, "refused"),
])
def test_a_state_without_its_record_is_judged_by_what_it_holds(product, root, legacy, then, outcome):
    service = product(**then)
    state_file = root / "products/p/models/color.json"
    state_file.parent.mkdir(parents=True)
    state_file.write_text(json.dumps({"module": "color", "product_id": "p", "threshold": 5.0, "params": legacy}))
    if outcome == "refused":
        with pytest.raises(SettingsChanged, match="tolerance: taught 5, now 7"):
            service.prepare("p")
        return
    taught = service.prepare("p")
    assert [t["module"] for t in taught] == ([] if outcome == "kept" else ["color"])
    if outcome == "taught":
        assert _state(root)["taught_from"]["config"] == then


def test_a_setting_changed_during_a_run_is_taught_before_the_next_frame(product, root):
    service = product(expected="53.6,0,0", tolerance=5)
    service.prepare("p")
    assert service.inspect("p", GREY, with_overlay=False).verdict == Verdict.OK
    ProductStore(root).save("p", {"modules": [{"name": "color", "config": {"expected": "20,-40,40", "tolerance": 5}}]})
    assert service.inspect("p", GREY, with_overlay=False).verdict == Verdict.NG
    # One taught from images cannot be: each frame is ERROR, saying why.
    service.teach("p", [GREY])
    ProductStore(root).save("p", {"modules": [{"name": "color", "config": {"tolerance": 1}}]})
    res = service.inspect("p", GREY, with_overlay=False)
    assert res.verdict == Verdict.ERROR and "lorsa product teach p --images" in res.details.get("error", str(res.details))


def test_a_damaged_definition_names_file_line_and_column(product, root):
    service = product(expected="53.6,0,0")
    (root / "products/p/product.json").write_text('{"product_id": "p",\n "modules": [}\n', encoding="utf-8")
    with pytest.raises(ValueError) as info:
        service.prepare("p")
    assert str(info.value).startswith(str(root / "products/p/product.json") + ": the product definition is not valid JSON")
    assert "line 2 column 14" in str(info.value) and "fix the file" in str(info.value)


def test_product_teach_command(product, root, isolated_home, tmp_path, monkeypatch):
    import cv2

    monkeypatch.setenv("LORSA_ARTIFACTS_DIR", str(root))
    product(tolerance=5)
    good = tmp_path / "good"
    good.mkdir()
    cv2.imwrite(str(good / "a.png"), GREY)

    def lorsa(*args):
        p = subprocess.run([sys.executable, "-m", "lorsa", "product", "teach", *args], capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr

    code, out = lorsa("p")  # no reference and no images: the module says what it needs
    assert code == 1 and "needs a golden sample image" in out
    code, out = lorsa("p", "--images", str(good))
    assert code == 0 and "module color taught from 1 good part images" in out
    assert _state(root)["taught_from"] == {"config": {"tolerance": 5}, "images": 1}
    code, out = lorsa("nope")
    assert code == 1 and "unknown product: nope" in out
