"""Manifest, search order, lookups and the status map."""
import json

import pytest

from lorsa import weights as w

from .conftest import place


def test_module_constants_and_error_types():
    assert w.MODEL_SET == "v1"
    assert w._RESUME_MIN == 268435456
    assert issubclass(w.WeightsError, RuntimeError)
    assert issubclass(w.WeightsNotFound, w.WeightsError)
    assert issubclass(w.ChecksumMismatch, w.WeightsError)
    assert w._MANIFEST_PATH.name == "weights_manifest.json" and w._MANIFEST_PATH.parent.name == "data"


def test_shipped_manifest_lists_the_inference_models(monkeypatch):
    monkeypatch.setattr(w, "_manifest_cache", None)
    assert w._MANIFEST_PATH.is_file()
    doc = json.loads(w._MANIFEST_PATH.read_text(encoding="utf-8"))
    files = doc["sets"]["v1"]["modules"]
    assert "facebook__dinov2-small.onnx" in files["patchcore"]["files"]
    assert "dfine_m_coco.onnx" in files["detect"]["files"]
    # Digests are never made up: a listed digest is a full SHA-256 text.
    for mod in files.values():
        for spec in mod["files"].values():
            assert "sha256" not in spec or len(spec["sha256"]) == 64
    assert w.known_modules() == ["detect", "patchcore"]


def test_manifest_sets_and_modules(env):
    env.write_manifest({"m": {"files": {"a.onnx": {"sha256": "0" * 64, "size": 3}}}})
    assert w.manifest()["repo"] == "acme/weights"
    assert w.manifest("") is w.manifest(None)
    with pytest.raises(w.WeightsError) as ei:
        w.manifest("v2")
    assert str(ei.value) == "unknown model set 'v2'. known: ['v1']"
    with pytest.raises(w.WeightsError) as ei:
        w.module_files("zz")
    assert str(ei.value) == "unknown module 'zz'. known: ['m']"
    env.write_manifest(sets={})
    with pytest.raises(w.WeightsError, match=r"known: \[\]$"):
        w.manifest()


def test_manifest_missing_then_restored_and_stored_for_the_process(env):
    with pytest.raises(w.WeightsError) as ei:
        w.manifest()
    assert str(ei.value) == f"weights manifest is missing from the package: {env.manifest_path}"
    assert w._manifest_cache is None
    env.write_manifest({"m": {"files": {}}})
    assert w.known_modules() == ["m"]
    env.manifest_path.unlink()
    assert w.known_modules() == ["m"]  # stored for the life of the process


def test_bad_json_is_a_weights_error_naming_the_file(env):
    env.manifest_path.parent.mkdir(parents=True)
    env.manifest_path.write_text("{nope", encoding="utf-8")
    with pytest.raises(w.WeightsError) as ei:
        w.manifest()
    assert str(ei.value).startswith(f"weights manifest {env.manifest_path} is not valid JSON: Expecting ")
    assert isinstance(ei.value.__cause__, json.JSONDecodeError)
    assert w._manifest_cache is None
    env.write_manifest({"m": {"files": {}}})
    assert w.known_modules() == ["m"]  # the mended file is read on the next call


def test_selection_by_purpose_and_size(env):
    env.write_manifest({"m": {"files": {
        "a": {"size": 1, "needs": "inference"},
        "b": {"size": 2, "needs": "training"},
        "c": {"size": 4},
        "d": {"size": 8, "needs": None},
        "e": {},
    }}})
    assert list(w.module_files_for("m")) == ["a", "b", "c", "d", "e"]
    assert list(w.module_files_for("m", "inference")) == ["a", "c", "e"]
    assert list(w.module_files_for("m", needs="training")) == ["b", "c", "e"]
    assert w.module_files_for("m") is w.module_files("m")
    assert w.module_size("m") == 15
    assert w.module_size("m", "inference") == 5


def test_search_order_and_lookup(env):
    first, second = w.search_paths("m", "f.onnx")
    assert first == env.root / "m" / "f.onnx"
    assert second == env.cache / "models" / "v1" / "m" / "f.onnx"
    assert w.cache_dir("m", "") == w.cache_dir("m") == env.cache / "models" / "v1" / "m"
    assert w.cache_dir("m", "v9") == env.cache / "models" / "v9" / "m"
    assert not w.available("m", "f.onnx")
    second.mkdir(parents=True)  # a folder at a candidate counts as absent
    assert not w.available("m", "f.onnx")
    second.rmdir()
    place(second)
    assert w.model_path("m", "f.onnx") == second and w.available("m", "f.onnx")
    place(first)
    assert w.model_path("m", "f.onnx") == first  # the operator folder wins


def test_not_found_message_without_any_manifest(env):
    with pytest.raises(w.WeightsNotFound) as ei:
        w.model_path("patchcore", "facebook__dinov2-small.onnx")
    lines = str(ei.value).split("\n")
    assert lines == [
        "'patchcore' weights not found: facebook__dinov2-small.onnx",
        "        looked in:",
        f"          {env.root / 'patchcore' / 'facebook__dinov2-small.onnx'}",
        f"          {env.cache / 'models' / 'v1' / 'patchcore' / 'facebook__dinov2-small.onnx'}",
        "        fix: lorsa models download --module patchcore",
        "          or lorsa models import <folder>",
    ]


@pytest.mark.parametrize("module,filename,model_set", [
    ("..", "f", None), ("m", "../f", None), ("m", "/etc/passwd", None), ("m", "", None),
    ("a/b", "f", None), ("m", "f\0x", None), ("m", "f", "../v1"), ("m", ".", None), ("m\\x", "f", None),
])
def test_names_that_are_not_plain_are_refused(env, module, filename, model_set):
    with pytest.raises(w.WeightsError, match="plain name"):
        w.search_paths(module, filename, model_set)
    with pytest.raises(w.WeightsError, match="plain name"):
        w.model_path(module, filename, model_set)
    assert w.available(module, filename, model_set) is False


def test_status(env):
    env.write_manifest({
        "b": {"files": {"x.onnx": {"size": 5}, "t.bin": {"size": 7, "needs": "training"}}},
        "a": {"files": {}},
    })
    place(env.root / "b" / "x.onnx", b"tiny")  # content is never looked at
    st = w.status()
    assert list(st) == ["a", "b"]
    assert st["a"] == {"ready": True, "files": []}
    assert st["b"] == {"ready": False, "files": [
        {"name": "x.onnx", "size": 5, "present": True, "path": str(env.root / "b" / "x.onnx")},
        {"name": "t.bin", "size": 7, "present": False, "path": None},
    ]}
    place(w.cache_dir("b") / "t.bin")
    assert w.status()["b"]["ready"] is True
