#!/usr/bin/env python3
"""The type rule of the exit-safety design: module code holds Python only through the support
library's handles, so it names none of pybind11's object types and calls none of pybind11's
or the C API's functions that run Python code. Where it holds, a new call site cannot slip past
the rule the way one slips past a pattern checker (an operator, a plain call of a held object,
a conversion, an iteration, a dropped reference all need one of these names first).

Usage: check_handle_types.py [ROOT ...]   (default: src/lorsa). Exit status 1 on findings;
--summary prints the count per file instead of every finding.

What it reads: C++ sources with comments and literals blanked (as check_exit_safe.py does).
The support library (src/lorsa/_native/) is where the handles are built and is not read.
Binding declarations are module code's own business and pass: PYBIND11_MODULE, py::class_,
py::init, py::arg, py::return_value_policy, py::keep_alive, py::call_guard, py::doc, py::smart_holder,
py::module_local, py::is_method, py::name, py::sibling and py::scope; and pybind11's C++ exceptions
that carry a text only (py::value_error, ...).

The suite runs this check on the tree and on a table of the forms of calling Python
(tests/host/test_handle_types.py).
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

_HERE = Path(__file__).resolve().parent
if str(_HERE) not in sys.path:
    sys.path.insert(0, str(_HERE))
import check_exit_safe as _ces  # noqa: E402  (its reader and its report)

blank = _ces.blank

# The support library: the one place that names pybind11's types.
SUPPORT_DIR = "_native/"

# pybind11 names module code may still use: declarations of what a module offers (and a size type).
BINDING = {"class_", "init", "arg", "arg_v", "return_value_policy", "keep_alive", "call_guard", "doc",
           "module_local", "is_method", "name", "sibling", "scope", "dynamic_attr", "multiple_inheritance",
           "pos_only", "kw_only", "prepend", "is_operator", "is_final", "custom_type_setup", "smart_holder",
           "ssize_t", "trampoline_self_life_support", "overload_cast", "const_",
           # C++ exceptions that carry a text only (pybind11 raises them as Python errors)
           "value_error", "type_error", "index_error", "key_error", "stop_iteration", "import_error",
           "attribute_error", "buffer_error", "builtin_exception", "cast_error"}

RULES: list[tuple[str, re.Pattern[str]]] = [
    # py::object, py::list, py::str(x), py::isinstance(...), py::module_::import, py::cast<T>, ...
    ("pybind11 name", re.compile(r"\b(?:py|pybind11)\s*::\s*(~?\w+)")),
    # another spelling of the namespace
    ("pybind11 alias", re.compile(r"\bnamespace\s+\w+\s*=\s*(?:::)?pybind11\b|\busing\s+namespace\s+(?:::)?pybind11\b")),
    # the C API's calls and reference counting (PyObject_Call, PyNumber_Add, Py_DECREF, ...)
    ("C API", re.compile(r"\b(?:Py[A-Z][A-Za-z0-9]*_\w+|Py_[A-Z]\w*)\s*\(")),
    # pybind11's members that run Python: .attr(), .cast<>(), .contains(), .equal(), .format(), ...
    # (`.ptr()` without arguments: OpenCV's row pointers are `.ptr<T>(row)`; a lock's or a unique
    # pointer's `.release()` is no Python object's, and module code reaches none to release)
    ("pybind11 member", re.compile(r"\.\s*(?:attr|cast|contains|equal|format|dec_ref|inc_ref)\s*[<(]|\.\s*ptr\s*\(\s*\)")),
    # a caught error's traceback (error_value / error_type_of give its objects as handles)
    ("pybind11 member", re.compile(r"(?:\.|->)\s*trace\s*\(\s*\)")),
]


def check_text(text: str, rel: str = "m.cpp") -> list[str]:
    s = blank(text)
    found = []
    for rule, pat in RULES:
        for m in pat.finditer(s):
            if rule == "pybind11 name" and m.group(1) in BINDING:
                continue
            line = s.count("\n", 0, m.start()) + 1
            found.append(f"{rel}:{line}: {rule}: {m.group(0).strip()}")
    return found


def check(roots: list[Path]) -> list[str]:
    found: list[str] = []
    for path, rel in _ces.cpp_sources(roots):
        if not rel.startswith(SUPPORT_DIR):
            found += check_text(path.read_text(encoding="utf-8"), rel)
    return found


def main(argv: list[str]) -> int:
    summary = "--summary" in argv
    roots = [Path(a) for a in argv if a != "--summary"] or [_HERE.parent / "src" / "lorsa"]
    found = check(roots)
    if summary:
        per: dict[str, int] = {}
        for f in found:
            per[f.split(":", 1)[0]] = per.get(f.split(":", 1)[0], 0) + 1
        for name, n in sorted(per.items(), key=lambda kv: -kv[1]):
            print(f"{n:6d}  {name}")
    return _ces.report(found, "use(s) of pybind11's types or the C API outside the support library", each=not summary)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
