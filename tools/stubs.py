"""Type stubs of the compiled modules: generate, and check them against the built modules.

The `.pyi` beside each compiled module starts as pybind11-stubgen's output and is then kept by
hand (real types where a binding takes or returns `object`). The check regenerates every stub
and compares the interfaces: module names, classes, their members, each function's parameters
(names, kinds, defaults) and the annotations, wherever the binding declares a type (a stub may
name the real type where the binding says `object`, and take a narrower parameter type).
Docstrings are the stub's own. `stubtest` runs mypy's stubtest over the whole package.

    python tools/stubs.py check            # exit 1 and list the differences
    python tools/stubs.py stubtest         # mypy.stubtest over the package, with the allowlist
    python tools/stubs.py new MODULE ...   # write a fresh stub for a module that has none
    python tools/stubs.py new --force MODULE ...   # ... or replace the one it has
"""
from __future__ import annotations

import ast
import enum
import importlib
import inspect
import os
import re
import subprocess
import sys
import tempfile
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
# Names the generator cannot resolve: the C++ accessor type of a returned attribute, and
# the type of threading.Lock objects held as module attributes.
_STUBGEN_ARGS = ["--ignore-invalid-expressions", "detail::", "--ignore-unresolved-names", r"_thread\.lock"]


def compiled_modules() -> list[str]:
    """Dotted names of every compiled module built in place under src/."""
    names = set()
    for so in SRC.rglob("*.so"):
        rel = so.relative_to(SRC)
        names.add(".".join(rel.parent.parts + (rel.name.split(".", 1)[0],)))
    return sorted(names)


def stub_path(module: str, root: Path = SRC) -> Path:
    return root.joinpath(*module.split(".")).with_suffix(".pyi")


def generate(modules: list[str], out_dir: Path) -> None:
    """Runs pybind11-stubgen for `modules` into `out_dir` (raises CalledProcessError on failure)."""
    cmd = [sys.executable, "-m", "pybind11_stubgen", *_STUBGEN_ARGS, "-o", str(out_dir), *modules]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(SRC), env.get("PYTHONPATH")) if p)
    subprocess.run(cmd, check=True, env=env, capture_output=True, text=True)


_VALUED = re.compile(r"^(\s*)(\w+): (.+?) = .+$")


def tidy(module: str, text: str) -> str:
    """Mends what the generator gets wrong, so a fresh stub passes mypy.

    `__all__` goes (no module has one at run time; the names it listed from other modules
    become explicit re-exports); enums made at run time are written as their members
    (`OK = 'OK'`) instead of the Enum machinery; values of annotated names are dropped (a stub declares types, and the generator
    prints some values wrongly, e.g. a one-element tuple without its comma); objects held
    under a `threading.Lock` are typed as that.
    """
    tree = ast.parse(text)
    lines = text.splitlines()
    _drop_all(tree, lines)
    live = None
    for node in sorted((n for n in tree.body if isinstance(n, ast.ClassDef)), key=lambda n: -n.lineno):
        if not any(ast.unparse(b) in ("enum.Enum", "Enum") for b in node.bases):
            continue
        if live is None:
            if str(SRC) not in sys.path:
                sys.path.insert(0, str(SRC))
            live = importlib.import_module(module)
        cls = getattr(live, node.name)
        body = [lines[node.lineno - 1]]
        if cls.__doc__ and issubclass(cls, enum.Enum) and cls.__doc__ != enum.Enum.__doc__:
            body += ['    """', *("    " + ln for ln in cls.__doc__.strip().splitlines()), '    """']
        body += [f"    {m.name} = {m.value!r}" for m in cls]
        lines[node.lineno - 1:node.end_lineno] = body
    out = []
    for line in lines:
        if line == _GONE:
            continue
        m = _VALUED.match(line)
        if m and m.group(2) != "__all__" and "ClassVar" not in m.group(3):
            line = f"{m.group(1)}{m.group(2)}: {m.group(3)}"
        if line.strip() == "__hash__: typing.ClassVar[None] = None":
            line = line.replace(" = None", "  # type: ignore[assignment]")
        out.append(line.replace("_thread.lock", "threading.Lock"))
    text = "\n".join(out) + "\n"
    if "threading.Lock" in text and "\nimport threading\n" not in text:
        text = text.replace("\nimport typing\n", "\nimport threading\nimport typing\n", 1)
    return text


_GONE = "\0"  # a line taken out, kept as a placeholder until the stub is written


def _drop_all(tree: ast.Module, lines: list[str]) -> None:
    """Drops `__all__` (the modules have none at run time) and writes the names it listed
    that come from another module as explicit re-exports (`import X as X`).

    Only top-level statements are touched, and none of them before it changes line count,
    so the tree's line numbers stay valid for the caller.
    """
    for node in tree.body:
        target = node.targets[0] if isinstance(node, ast.Assign) else getattr(node, "target", None)
        if isinstance(target, ast.Name) and target.id == "__all__":
            offered = set(ast.literal_eval(node.value)) if node.value is not None else set()
            break
    else:
        return
    for imp in tree.body:
        if isinstance(imp, ast.ImportFrom) and imp.lineno == imp.end_lineno:
            names = [f"{a.name} as {a.asname or a.name}" if (a.asname or a.name) in offered else
                     (f"{a.name} as {a.asname}" if a.asname else a.name) for a in imp.names]
            lines[imp.lineno - 1] = f"from {'.' * imp.level}{imp.module or ''} import {', '.join(names)}"
    lines[node.lineno - 1:node.end_lineno] = [_GONE] * (node.end_lineno - node.lineno + 1)


def _params(fn: ast.FunctionDef | ast.AsyncFunctionDef) -> tuple:
    a = fn.args
    out = []
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    for kind, arg, dflt in ([("posonly", x, d) for x, d in zip(a.posonlyargs, defaults)]
                            + [("pos", x, d) for x, d in zip(a.args, defaults[len(a.posonlyargs):])]):
        out.append((kind, arg.arg, None if dflt is None else ast.unparse(dflt)))
    if a.vararg:
        out.append(("*", a.vararg.arg, None))
    for arg, dflt in zip(a.kwonlyargs, a.kw_defaults):
        out.append(("kwonly", arg.arg, None if dflt is None else ast.unparse(dflt)))
    if a.kwarg:
        out.append(("**", a.kwarg.arg, None))
    return tuple(out)


def _members(body: list[ast.stmt], prefix: str) -> set[tuple]:
    found: set[tuple] = set()
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            decos = tuple(sorted(ast.unparse(d) for d in node.decorator_list if "overload" not in ast.unparse(d)))
            found.add(("def", prefix + node.name, decos, _params(node)))
        elif isinstance(node, ast.ClassDef):
            bases = tuple(ast.unparse(b) for b in node.bases)
            found.add(("class", prefix + node.name, bases))
            members = _members(node.body, prefix + node.name + ".")
            if any(b.rsplit(".", 1)[-1] == "Enum" for b in bases):
                # An enum's interface is its members; the rest is the Enum machinery.
                members = {m for m in members if m[0] == "var" and not m[1].rsplit(".", 1)[-1].startswith("_")}
            found |= members
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            if node.target.id != "__all__":  # no module has one at run time
                found.add(("var", prefix + node.target.id))
        elif isinstance(node, ast.Assign):
            for t in node.targets:
                if isinstance(t, ast.Name) and t.id != "__all__":
                    found.add(("var", prefix + t.id))
    return found


def interface(path: Path) -> set[tuple]:
    """The interface a stub file declares, without annotations or docstrings."""
    return _members(ast.parse(path.read_text(encoding="utf-8")).body, "")


def _base_names(bases: tuple) -> tuple:
    # Base classes are compared by their last dotted name: a stub may spell `enum.Enum` where
    # the generator writes the module-qualified form.
    return tuple(b.rsplit(".", 1)[-1] for b in bases)


def _normalise(items: set[tuple]) -> set[tuple]:
    out = set()
    for it in items:
        if it[0] == "class":
            out.add((it[0], it[1], _base_names(it[2])))
        else:
            out.add(it)
    return out


# Spellings of one type: the generator writes what pybind11 accepts (any float-like for a
# double, ndarray for an array), a kept stub may write the narrower form a caller passes.
_SAME = {"numpy.typing.NDArray": "numpy.ndarray", "typing.Iterator": "collections.abc.Iterator",
         "typing.Callable": "collections.abc.Callable", "typing.Sequence": "collections.abc.Sequence",
         "typing.Mapping": "collections.abc.Mapping", "typing.Iterable": "collections.abc.Iterable",
         "typing.Dict": "dict", "typing.List": "list", "typing.Tuple": "tuple",
         "_thread.lock": "threading.Lock", "pathlib.PosixPath": "pathlib.Path"}
_ANY = {"typing.Any", "object", "Any"}
_WIDE = {frozenset({"typing.SupportsFloat", "typing.SupportsIndex"}): "float",
         frozenset({"typing.SupportsInt", "typing.SupportsIndex"}): "int"}


def _members_of(node: ast.expr) -> list[ast.expr]:
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return _members_of(node.left) + _members_of(node.right)
    return [node]


def _union(node: ast.expr) -> list[tuple[str, list[ast.expr] | None]]:
    """A type as its union members, each (name, type arguments or None)."""
    out: list[tuple[str, list[ast.expr] | None]] = []
    for m in _members_of(node):
        if isinstance(m, ast.Subscript):
            args = list(m.slice.elts) if isinstance(m.slice, ast.Tuple) else [m.slice]
            name = ast.unparse(m.value)
        else:
            args, name = None, ast.unparse(m)
        name = name.removeprefix("builtins.")
        out.append((_SAME.get(name, name), args))
    names = frozenset(n for n, _ in out)
    for pair, plain in _WIDE.items():
        if pair <= names:
            out = [it for it in out if it[0] not in pair] + [(plain, None)]
    return out


def _fits(kept: ast.expr, fresh: ast.expr, narrow: bool) -> bool:
    """Whether a kept annotation says what the generated one says.

    Where the generator knows nothing (`typing.Any`), the kept stub's type stands. Otherwise
    every member of a union must be matched, with type arguments compared the same way; with
    `narrow` (a parameter), the kept stub may leave members out or take an int where a float
    goes, since every value it admits is still accepted.
    """
    k, f = _union(kept), _union(fresh)
    if any(n in _ANY for n, _ in f):
        return True

    def one(a: tuple, b: tuple) -> bool:
        if b[0] == "enum.Enum":
            return True  # the enum caster names only the base; the stub names the enum
        if a[0] != b[0]:
            return narrow and a[0] in ("int", "bool") and b[0] in ("float", "int")
        if a[1] is None or b[1] is None:
            return True
        if len(a[1]) != len(b[1]):
            return any(isinstance(x, ast.Constant) and x.value is Ellipsis for x in a[1] + b[1])
        return all(_fits(x, y, narrow) for x, y in zip(a[1], b[1]))

    if not all(any(one(a, b) for b in f) for a in k):
        return False
    return narrow or all(any(one(a, b) for a in k) for b in f)


def _typed(body: list[ast.stmt], prefix: str) -> dict[tuple, tuple[ast.expr, bool]]:
    """Every annotation a stub makes: {(name, slot): (annotation, is a parameter)}."""
    out: dict[tuple, tuple[ast.expr, bool]] = {}
    seen: dict[str, int] = {}
    for node in body:
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
            decos = [ast.unparse(d) for d in node.decorator_list]
            name = prefix + node.name + (".setter" if any(d.endswith(".setter") for d in decos) else "")
            seen[name] = seen.get(name, 0) + 1
            if seen[name] > 1:
                name += f"#{seen[name]}"
            a = node.args
            for arg in a.posonlyargs + a.args + a.kwonlyargs + [x for x in (a.vararg, a.kwarg) if x]:
                if arg.annotation is not None:
                    out[(name, arg.arg)] = (arg.annotation, True)
            if node.returns is not None:
                out[(name, "->")] = (node.returns, False)
        elif isinstance(node, ast.ClassDef):
            out.update(_typed(node.body, prefix + node.name + "."))
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            out[(prefix + node.target.id, ":")] = (node.annotation, False)
    return out


def annotation_problems(mod: str, fresh_path: Path, kept_path: Path) -> list[str]:
    """Annotations of the kept stub that disagree with what the module's bindings declare."""
    fresh = _typed(ast.parse(fresh_path.read_text(encoding="utf-8")).body, "")
    kept = _typed(ast.parse(kept_path.read_text(encoding="utf-8")).body, "")
    problems = []
    for key in sorted(fresh.keys() & kept.keys()):
        (f, param), (k, _) = fresh[key], kept[key]
        if not _fits(k, f, param):
            where = f"{key[0]}({key[1]})" if key[1] not in ("->", ":") else f"{key[0]} {key[1]}"
            problems.append(f"{mod}: {where} is {ast.unparse(k)} in the stub, {ast.unparse(f)} in the module")
    return problems


def check(modules: list[str] | None = None, stub_root: Path = SRC) -> list[str]:
    """Differences between the stubs under `stub_root` and freshly generated ones, one line each."""
    modules = modules or compiled_modules()
    problems = []
    with tempfile.TemporaryDirectory() as tmp:
        generate(modules, Path(tmp))
        for mod in modules:
            have = stub_path(mod, stub_root)
            if not have.is_file():
                problems.append(f"{mod}: no stub at {have}")
                continue
            fresh = _normalise(interface(stub_path(mod, Path(tmp))))
            kept = _normalise(interface(have))
            for item in sorted(fresh - kept, key=repr):
                problems.append(f"{mod}: the module has {item!r}, its stub does not")
            for item in sorted(kept - fresh, key=repr):
                problems.append(f"{mod}: the stub has {item!r}, the module does not")
            problems += annotation_problems(mod, stub_path(mod, Path(tmp)), have)
    return problems


ALLOWLIST = ROOT / "tools" / "stubtest-allowlist.txt"


def _pybind11_allowances() -> list[str]:
    """Allowlist entries for what no stub can say of a pybind11 class: its metaclass
    (pybind11's own, which has no importable name), and, for a class made only from C++,
    the constructor pybind11 puts in (it takes anything and raises TypeError)."""
    if str(SRC) not in sys.path:
        sys.path.insert(0, str(SRC))
    out = []
    for mod in compiled_modules():
        live = importlib.import_module(mod)
        for name, obj in vars(live).items():
            if (not isinstance(obj, type) or obj.__module__ != mod or obj.__name__ != name
                    or type(obj).__name__ != "pybind11_type"):
                continue  # not a pybind11 class, or another module's, or an alias of one
            out.append(re.escape(f"{mod}.{name}"))
            # A bound constructor is a function; without one, __init__ is the type slot.
            if isinstance(inspect.getattr_static(obj, "__init__"), types.WrapperDescriptorType):
                out.append(re.escape(f"{mod}.{name}.__init__"))
    return out


def stubtest() -> int:
    """Runs mypy.stubtest over the package: the stubs of the compiled modules and the
    Python modules checked against what they are at run time. Exit status as stubtest's."""
    with tempfile.TemporaryDirectory() as tmp:
        allow = Path(tmp) / "pybind11.txt"
        allow.write_text("\n".join(_pybind11_allowances()) + "\n", encoding="utf-8")
        cfg = Path(tmp) / "mypy.ini"
        # Notes about unchecked bodies of untyped functions are not stub errors.
        cfg.write_text("[mypy]\ndisable_error_code = annotation-unchecked\n", encoding="utf-8")
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(SRC), env.get("PYTHONPATH")) if p)
        env["MYPYPATH"] = str(SRC)
        cmd = [sys.executable, "-m", "mypy.stubtest", "lorsa", "--mypy-config-file", str(cfg),
               "--allowlist", str(ALLOWLIST), "--allowlist", str(allow)]
        return subprocess.run(cmd, cwd=tmp, env=env).returncode


def main(argv: list[str]) -> int:
    if argv[:1] == ["check"]:
        problems = check(argv[1:] or None)
        print("\n".join(problems) if problems else "stubs match the modules")
        return 1 if problems else 0
    if argv[:1] == ["stubtest"]:
        return stubtest()
    if argv[:1] == ["new"] and len(argv) > 1:
        force = "--force" in argv
        modules = [a for a in argv[1:] if a != "--force"]
        unknown = sorted(set(modules) - set(compiled_modules()))
        if unknown:
            print(f"not a compiled module under {SRC.relative_to(ROOT)}: {', '.join(unknown)} "
                  "(build it first, or check the dotted name)", file=sys.stderr)
            return 1
        with tempfile.TemporaryDirectory() as tmp:
            try:
                generate(modules, Path(tmp))
            except subprocess.CalledProcessError as e:
                last = (e.stderr or "").strip().splitlines()[-1:] or [f"exit status {e.returncode}"]
                print(f"pybind11-stubgen failed: {last[0]}", file=sys.stderr)
                return 1
            for mod in modules:
                target = stub_path(mod)
                if target.exists() and not force:
                    print(f"{target.relative_to(ROOT)} exists; edit it by hand")
                    continue
                fresh = stub_path(mod, Path(tmp)).read_text(encoding="utf-8")
                target.write_text(tidy(mod, fresh), encoding="utf-8")
                print(f"wrote {target.relative_to(ROOT)}")
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
