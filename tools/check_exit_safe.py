#!/usr/bin/env python3
"""Finds Python calls made from C++ that do not go through the support library.

Any compiled call can run on a daemon thread, and the interpreter ends such a thread during
finalisation by unwinding its stack when it asks for the GIL back. A Python call made from
C++ (a call, an attribute read or write, an import, an item access, a conversion that may
run ``__index__``/``__float__``/``__fspath__``, a dropped reference) may run Python code that
gives the GIL up, so every one goes through the support library (``src/lorsa/_native/support.*``):
``pycall``, ``pycall_method``, ``attr_of``, ``attr_or``, ``has_attr``, ``set_attr``,
``self_module``, ``contains``, ``py_equal``, ``item_of``,
``set_item``, ``py_len``, ``list_of``, ``cast_to``, ``release_exit_safe``, ``GilAcquire`` /
``GilRelease``, or a C-API call wrapped in ``exit_safe(...)``. A ``catch (...)`` must rethrow:
it would otherwise hold or swallow that unwinding ("FATAL: exception not rethrown").

Usage: check_exit_safe.py [ROOT ...]   (default: src/lorsa). Exit status 1 on findings.

What it reads: C++ sources with comments and literals blanked. Calls of a plain
``py::object`` variable (``fn(x)``) cannot be told from C++ calls by reading, so the
forms above are what it holds the code to.
"""
from __future__ import annotations

import re
import sys
from pathlib import Path

# The support library itself: where the exit-safe forms are built.
SUPPORT = ("_native/support.hpp", "_native/support.cpp")

# Places allowed to use a plain form, each with its reason. Keep this list short.
EXCEPTIONS: dict[str, str] = {
    # The exit-safe text caster converts call arguments on entry, while the caller's
    # thread holds the GIL in a call it made itself; it runs no Python code.
    "_native/text_caster.hpp": "argument caster: str/bytes checks only",
}

RULES: list[tuple[str, re.Pattern[str], str]] = [
    ("import", re.compile(r"\bpy::module_?::import\s*\("), "self_module(path)"),
    ("attribute", re.compile(r"\.attr\s*\("), "attr_of / pycall_method / set_attr"),
    ("item", re.compile(r"\[\s*(?:\"|py::str\b|py::int_\b)"), "item_of / set_item"),
    ("attribute", re.compile(r"\bpy::(?:getattr|hasattr|setattr)\s*\("), "attr_of / attr_or / has_attr / set_attr"),
    ("compare", re.compile(r"\.(?:contains|equal)\s*\("), "contains(container, item) / py_equal(a, b)"),
    ("size", re.compile(r"\bpy::(?:len|iter|repr)\s*\("), "py_len / list_of / py_repr"),
    ("cast", re.compile(r"(?:\.cast\s*<|\bpy::cast\s*<)"), "cast_to<T>(v), py_int, py_float, py_str"),
    ("gil", re.compile(r"\b(?:PyGILState_\w+|gil_scoped_\w+|PyEval_SaveThread|PyEval_RestoreThread)\b"),
     "GilAcquire / GilRelease"),
    ("c-api", re.compile(
        r"\b(?:PyObject_Call\w*|PyObject_Vectorcall\w*|PyObject_GetAttr\w*|PyObject_SetAttr\w*|"
        r"PyObject_Str|PyObject_Repr|PyObject_IsTrue|PyObject_GetItem|PyObject_SetItem|"
        r"PyObject_Size|PyObject_Length|PyObject_GetIter|PyIter_Next|PyNumber_\w+|"
        r"PyObject_RichCompare\w*|PySequence_\w+|PyMapping_\w+|Py_X?DECREF|Py_CLEAR|"
        r"PyImport_\w+|PyOS_FSPath|PyUnicode_FSConverter)\s*\("),
        "the support library's helper, or the call inside exit_safe(...)"),
    ("release", re.compile(r"\.dec_ref\s*\("), "release_exit_safe"),
    ("catch-all", re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)"), "rethrow with `throw;`, or catch a named type"),
]


def blank(src: str) -> str:
    """The source with comments, string and character literals blanked (lengths and
    newlines kept, the quotes left standing)."""
    out: list[str] = []
    i, n = 0, len(src)
    while i < n:
        if src.startswith("//", i):
            j = src.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif src.startswith("/*", i):
            j = src.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", src[i:j]))
            i = j
        elif src.startswith('R"', i) and (i == 0 or not (src[i - 1].isalnum() or src[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', src[i:])
            if m is None:
                out.append(src[i])
                i += 1
                continue
            end = src.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('"' + re.sub(r"[^\n]", " ", src[i + 1:j - 1]) + '"')
            i = j
        elif src[i] in "\"'":
            q = src[i]
            j = i + 1
            while j < n and src[j] != q and src[j] != "\n":
                j += 2 if src[j] == "\\" else 1
            out.append(q + " " * (j - i - 1) + (q if j < n else ""))
            i = j + 1
        else:
            out.append(src[i])
            i += 1
    return "".join(out)


def _close(s: str, start: int, open_ch: str, close_ch: str) -> int:
    """Index of the bracket that closes the one at `start`."""
    depth = 0
    for j in range(start, len(s)):
        if s[j] == open_ch:
            depth += 1
        elif s[j] == close_ch:
            depth -= 1
            if depth == 0:
                return j
    return len(s) - 1


_LAMBDA = re.compile(r"\[[^\[\]{};]*\]\s*(?:\([^()]*(?:\([^()]*\)[^()]*)*\))?\s*(?:mutable\s*)?(?:->\s*[\w:<>,\s*&]+)?\{")


def _init_spans(s: str) -> list[tuple[int, int]]:
    """Code that runs once, on the importing thread: the module's init body and functions
    that take the module being built (`py::module_& m`), minus the lambdas defined there
    (bound functions' bodies run at call time, on any thread)."""
    heads = list(re.finditer(r"PYBIND11_MODULE\s*\([^)]*\)\s*\{", s))
    heads += list(re.finditer(r"\b\w[\w:<>]*\s+\w+\s*\([^()]*\bpy::module_\s*&\s*\w+[^()]*\)\s*\{", s))
    spans: list[tuple[int, int]] = []
    for h in heads:
        a = h.end() - 1
        b = _close(s, a, "{", "}")
        holes = []
        for lm in _LAMBDA.finditer(s, a + 1, b):
            la = lm.end() - 1
            holes.append((lm.start(), _close(s, la, "{", "}")))
        cur = a
        for la, lb in holes:
            if la < cur:
                continue
            spans.append((cur, la))
            cur = lb + 1
        spans.append((cur, b))
    return spans


def _exit_safe_spans(s: str) -> list[tuple[int, int]]:
    spans = []
    for m in re.finditer(r"\bexit_safe\s*\(", s):
        a = m.end() - 1
        spans.append((m.start(), _close(s, a, "(", ")")))
    return spans


def _handler_rethrows(s: str, at: int) -> bool:
    brace = s.find("{", at)
    if brace < 0:
        return False
    body = s[brace:_close(s, brace, "{", "}") + 1]
    return re.search(r"\bthrow\s*;", body) is not None or "park_thread_forever" in body


def check_file(path: Path, rel: str) -> list[str]:
    s = blank(path.read_text(encoding="utf-8"))
    allowed = _init_spans(s) + _exit_safe_spans(s)
    found = []
    for rule, pat, hint in RULES:
        for m in pat.finditer(s):
            if rule == "catch-all":
                if _handler_rethrows(s, m.end()):
                    continue
            elif any(a <= m.start() <= b for a, b in allowed):
                continue
            line = s.count("\n", 0, m.start()) + 1
            found.append(f"{rel}:{line}: {rule}: use {hint}")
    return found


def cpp_sources(roots: list[Path]):
    """(path, path relative to its root) of every C++ source and header below the roots, in order."""
    for root in roots:
        for path in sorted(root.rglob("*")):
            if path.suffix in (".cpp", ".hpp"):
                yield path, path.relative_to(root).as_posix()


def check(roots: list[Path]) -> list[str]:
    found: list[str] = []
    for path, rel in cpp_sources(roots):
        if rel not in SUPPORT and rel not in EXCEPTIONS:
            found += check_file(path, rel)
    return found


def report(found: list[str], what: str, each: bool = True) -> int:
    """Prints the findings (unless `each` is false) and how many there are (`what` names one
    kind); answers the exit status."""
    for f in found if each else ():
        print(f)
    if found:
        print(f"{len(found)} {what}", file=sys.stderr)
        return 1
    return 0


def main(argv: list[str]) -> int:
    roots = [Path(a) for a in argv] or [Path(__file__).resolve().parent.parent / "src" / "lorsa"]
    return report(check(roots), "Python call(s) from C++ outside the support library's exit-safe forms")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
