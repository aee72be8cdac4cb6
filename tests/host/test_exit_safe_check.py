"""The checker that holds every Python call from C++ to the support library's exit-safe forms."""
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))
import check_exit_safe  # noqa: E402


def _rules(tmp_path, body):
    f = tmp_path / "m.cpp"
    f.write_text(body, encoding="utf-8")
    return [line.split(": ")[1] for line in check_exit_safe.check_file(f, "m.cpp")]


@pytest.mark.parametrize(
    "body, expected",
    [
        ('void f(py::handle o) { o.attr("close")(); }', ["attribute"]),
        ('void f(py::handle o) { auto v = o.attr("x"); }', ["attribute"]),
        ('void f() { auto os = py::module_::import("os"); }', ["import", ]),
        ('void f(py::dict d) { auto v = d["k"]; }', ["item"]),
        ("void f(py::handle v) { auto n = v.cast<int>(); }", ["cast"]),
        ('void f(py::handle o) { if (py::hasattr(o, "x")) py::getattr(o, "x", py::none()); }', ["attribute", "attribute"]),
        ('void f(py::dict d, py::handle k) { if (d.contains(k) && py::len(d) > 1) {} }', ["compare", "size"]),
        ("void f() { py::gil_scoped_acquire g; }", ["gil"]),
        ("void f(PyObject* o) { Py_DECREF(o); }", ["c-api"]),
        ("void f(py::object o) { o.dec_ref(); }", ["release"]),
        ("void f() { try { g(); } catch (...) { log(); } }", ["catch-all"]),
        # allowed forms
        ("void f() { try { g(); } catch (...) { undo(); throw; } }", []),
        ('void f(py::handle o) { pycall_method(o, "close"); auto v = attr_of(o, "x"); }', []),
        ('void f(py::dict d, py::handle k) { if (contains(d, k) && has_attr(k, "x") && py_len(d) > 1) {} }', []),
        ("void f(PyObject* o) { exit_safe([&] { Py_DECREF(o); }); }", []),
        ('// o.attr("x")() in a comment\nvoid f() { const char* s = "py::module_::import("; }', []),
        # the module's init body runs on the importing thread; its lambdas run at call time
        ('PYBIND11_MODULE(m, mod) { mod.attr("x") = py::module_::import("os"); }', []),
        ('PYBIND11_MODULE(m, mod) { mod.def("f", [](py::handle o) { return o.attr("y"); }); }', ["attribute"]),
        ('void bind(py::module_& m) { m.attr("Z") = 1; m.def("g", [](py::handle o) { o.attr("f")(); }); }',
         ["attribute"]),
    ],
)
def test_checker_flags_plain_python_calls(tmp_path, body, expected):
    assert _rules(tmp_path, body) == expected


def test_the_package_calls_python_only_through_the_support_library():
    found = check_exit_safe.check([ROOT / "src" / "lorsa"])
    assert found == [], "\n".join(found)
