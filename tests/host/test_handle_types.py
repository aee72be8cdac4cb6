"""The type rule's check: module code that calls Python in any of the ways the pattern checker
cannot see names one of pybind11's types or the C API first, and the check finds it."""
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import check_handle_types  # noqa: E402

# Every form of calling Python from C++: each one, written in module code, is found.
FORMS = {
    "plain call of a held object": "void f(py::object fn) { fn(1); }",
    "call of an attribute": 'void f(Ref o) { o.attr("close")(); }',
    "attribute read": 'void f(Ref o) { auto v = o.attr("x"); }',
    "attribute write": 'void f(Ref o, Ref v) { o.attr("x") = v; }',
    "item with a literal key": 'void f(py::dict d) { auto v = d["k"]; }',
    "item with a variable key": "void f(py::dict d, Ref k) { auto v = d[k]; }",
    "item assignment": "void f(py::dict d, Ref k, Ref v) { d[k] = v; }",
    "arithmetic operator": "auto f(py::int_ a, py::int_ b) { return a + b; }",
    "comparison operator": "bool f(py::int_ a, py::int_ b) { return a < b; }",
    "equality": "bool f(Ref a, Ref b) { return a.equal(b); }",
    "str conversion": "auto f(Ref v) { return py::str(v); }",
    "int conversion": "auto f(Ref v) { return py::int_(v); }",
    "float conversion": "auto f(Ref v) { return py::float_(v); }",
    "bool conversion": "auto f(Ref v) { return py::bool_(v); }",
    "isinstance": "bool f(Ref v, Ref t) { return py::isinstance(v, t); }",
    "range-for over an object": "void f(py::iterable xs) { for (auto x : xs) use(x); }",
    "print": "void f(Ref v) { py::print(v); }",
    "hash": "auto f(Ref v) { return py::hash(v); }",
    "raw C-API call": "void f(Ref o) { PyObject_CallNoArgs(o.get()); }",
    "raw reference release": "void f(PyObject* o) { Py_DECREF(o); }",
    "member reassignment dropping a reference": "struct S { py::object held; void reset() { held = {}; } };",
    "clear() dropping references": "struct S { std::vector<py::object> kept; void drop() { kept.clear(); } };",
    "the namespace spelt out": "void f(pybind11::handle o) { use(o); }",
    "another alias of the namespace": "namespace pb = pybind11; void f() {}",
    "eval": 'void f() { py::eval("1 + 1"); }',
    "str.format": 'auto f(Ref v) { return py::str("{}").format(v); }',
    "cast": "int f(Ref v) { return v.cast<int>(); }",
}


def test_module_code_holds_python_only_through_handles():
    found = check_handle_types.check([ROOT / "src" / "lorsa"])
    assert found == [], "\n".join(found[:40])


def test_the_table_holds_every_form():
    assert len(FORMS) == 27


@pytest.mark.parametrize("body", FORMS.values(), ids=FORMS.keys())
def test_each_form_in_module_code_is_found(body):
    assert check_handle_types.check_text(body) != []


@pytest.mark.parametrize("body", [
    # what a module declares about itself, and code that holds no Python at all
    'PYBIND11_MODULE(m, mod) { py::class_<T, py::smart_holder>(mod, "T").def(py::init<>()); '
    'mod.def("f", &f, py::arg("x"), py::return_value_policy::move); }',
    "int twice(int x) { return 2 * x; }  // py::object in a comment",
    'const char* s = "py::eval(PyObject_Call(";',
])
def test_declarations_and_plain_cpp_pass(body):
    assert check_handle_types.check_text(body) == []


def test_the_support_library_is_not_read(tmp_path):
    (tmp_path / "_native").mkdir()
    (tmp_path / "_native" / "support.cpp").write_text("py::object f(py::handle o) { return o.attr(\"x\"); }")
    (tmp_path / "m.cpp").write_text("py::object f();")
    assert [f.split(":")[0] for f in check_handle_types.check([tmp_path])] == ["m.cpp"]
