"""Inspection bases and the module registry."""
import json

import pytest

from lorsa.inspection import registry
from lorsa.inspection.base import BaseInspector, ModelState
from lorsa.schemas.common import InspectionResult, Verdict


@pytest.fixture
def clean_registry(monkeypatch):
    monkeypatch.setattr(registry, "_REGISTRY", {})
    return registry


def test_model_state_defaults_and_json_round_trip():
    s = ModelState("color")
    assert (s.module, s.product_id, s.threshold, s.params) == ("color", "unknown", 0.0, {})
    assert ModelState("a").params is not ModelState("b").params

    s = ModelState(module="color", product_id="p1", threshold=5, params={"ref_lab": [50.0, 1.5, -2.0], "x": None})
    d = s.to_dict()
    assert d == {"module": "color", "product_id": "p1", "threshold": 5.0,
                 "params": {"ref_lab": [50.0, 1.5, -2.0], "x": None}}
    back = ModelState.from_dict(json.loads(json.dumps(d)))
    assert back == s and back is not s
    assert ModelState.from_dict({"module": "count"}) == ModelState("count")
    with pytest.raises(KeyError):
        ModelState.from_dict({"product_id": "p"})


def test_python_subclass_overrides_and_registers(clean_registry):
    @clean_registry.register
    class Dummy(BaseInspector):
        name = "dummy"

        def teach(self, images, config):
            return ModelState(self.name, threshold=float(config["t"]))

        def inspect(self, image, model_state, *, with_overlay=True):
            return InspectionResult(verdict=Verdict.OK, score=0.0, threshold=model_state.threshold,
                                    module=self.name, details={"overlay": with_overlay})

    assert clean_registry.get("dummy") is Dummy
    assert clean_registry.names() == ["dummy"]
    st = Dummy().teach([], {"t": 2})
    assert isinstance(st, ModelState) and st.threshold == 2.0
    r = Dummy().inspect(None, st, with_overlay=False)
    assert r.details == {"overlay": False} and r.module == "dummy"


def test_base_hooks_are_not_implemented():
    with pytest.raises(NotImplementedError):
        BaseInspector().teach([], {})
    with pytest.raises(NotImplementedError):
        BaseInspector().inspect(None, None)
    with pytest.raises(TypeError):
        BaseInspector().inspect(None, None, False)  # with_overlay is keyword-only


def test_registry_lookup_errors_and_nameless_class(clean_registry):
    with pytest.raises(ValueError, match=r"^unknown inspection module: nope - use one of: \(none registered\)$"):
        clean_registry.get("nope")

    class NoName:
        pass

    class Inherited(BaseInspector):
        pass

    for cls in (NoName, Inherited):
        with pytest.raises(ValueError, match="has no registry name"):
            clean_registry.register(cls)
    assert clean_registry.names() == []


def test_load_builtin_modules_skips_absent_and_propagates_broken(clean_registry, monkeypatch, tmp_path):
    monkeypatch.setattr(clean_registry, "_BUILTIN_MODULES", ("lorsa.inspection.modules.not_built_here",))
    clean_registry.load_builtin_modules()
    assert clean_registry.names() == []

    # a module that exists but fails inside its own import is not hidden
    (tmp_path / "broken_inspector_mod.py").write_text("import surely_not_installed_dependency\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.setattr(clean_registry, "_BUILTIN_MODULES", ("broken_inspector_mod",))
    with pytest.raises(ModuleNotFoundError, match="surely_not_installed_dependency"):
        clean_registry.load_builtin_modules()
