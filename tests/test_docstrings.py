"""Every public module, class, function, method and property of the package says what it is."""
import importlib
import inspect
import pkgutil

import pytest

import lorsa

# `python -m lorsa` runs the command line on import.
_SKIP = {"lorsa.__main__"}
MODULES = ["lorsa"] + sorted(m.name for m in pkgutil.walk_packages(lorsa.__path__, "lorsa.") if m.name not in _SKIP)


def _documented(obj) -> bool:
    doc = getattr(obj, "__doc__", None)
    if inspect.isclass(obj) and doc is not None:
        # A class without its own docstring shows its base's (or type's) text.
        doc = obj.__dict__.get("__doc__")
    return bool((doc or "").strip())


def _undocumented(name: str) -> list[str]:
    mod = importlib.import_module(name)
    missing = [] if _documented(mod) else [name]
    for key, obj in vars(mod).items():
        if key.startswith("_") or inspect.ismodule(obj) or getattr(obj, "__module__", None) != name:
            continue
        if not (inspect.isclass(obj) or callable(obj)):
            continue
        if not _documented(obj):
            missing.append(f"{name}.{key}")
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                if attr.startswith("_") or isinstance(member, type):
                    continue
                if inspect.isclass(obj) and issubclass(obj, BaseException) and attr in ("args", "with_traceback"):
                    continue
                if callable(member) or isinstance(member, (property, staticmethod, classmethod)) \
                        or type(member).__name__ in ("property", "getset_descriptor", "member_descriptor"):
                    if isinstance(member, (staticmethod, classmethod)):
                        member = member.__func__
                    if not (getattr(member, "__doc__", None) or "").strip():
                        missing.append(f"{name}.{key}.{attr}")
    return missing


@pytest.mark.parametrize("name", MODULES)
def test_public_names_have_docstrings(name):
    assert _undocumented(name) == []
