"""Type stubs of the compiled modules: generate, and check them against the built modules.

The `.pyi` beside each compiled module starts as pybind11-stubgen's output and is then kept by
hand (real types where a binding takes or returns `object`). The check regenerates every stub
and compares the interfaces only: module names, classes, their members, and each function's
parameters (names, kinds, defaults). Annotations and docstrings are the stub's own.

    python tools/stubs.py check            # exit 1 and list the differences
    python tools/stubs.py new MODULE ...   # write a fresh stub for a module that has none
    python tools/stubs.py new --force MODULE ...   # ... or replace the one it has
"""
from __future__ import annotations

import ast
import enum
import importlib
import os
import re
import subprocess
import sys
import tempfile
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

    Enums made at run time are written as their members (`OK = 'OK'`) instead of the Enum
    machinery; values of annotated names are dropped (a stub declares types, and the generator
    prints some values wrongly, e.g. a one-element tuple without its comma); objects held
    under a `threading.Lock` are typed as that.
    """
    tree = ast.parse(text)
    lines = text.splitlines()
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
            found.add(("var", prefix + node.target.id))
        elif isinstance(node, ast.Assign):
            for t in node.targets:
                if isinstance(t, ast.Name):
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
    return problems


def main(argv: list[str]) -> int:
    if argv[:1] == ["check"]:
        problems = check(argv[1:] or None)
        print("\n".join(problems) if problems else "stubs match the modules")
        return 1 if problems else 0
    if argv[:1] == ["new"] and len(argv) > 1:
        force = "--force" in argv
        modules = [a for a in argv[1:] if a != "--force"]
        with tempfile.TemporaryDirectory() as tmp:
            generate(modules, Path(tmp))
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
