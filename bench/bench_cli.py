"""Start-up of the `lorsa` command: `lorsa --help` and `lorsa io --help`, in English and in
Korean, against a plain-Python argparse program that builds a tree of the same shape with the
same texts (all of them written out as Python literals) and translates it the same way.

Each run is a fresh interpreter, as when an engineer types the command; both outputs must be
identical before anything is timed."""
from __future__ import annotations

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

from _common import row

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"

_KINDS = {
    argparse._StoreAction: "store",
    argparse._StoreTrueAction: "store_true",
    argparse._AppendAction: "append",
}


def _emit(parser: argparse.ArgumentParser, var: str, out: list[str]) -> None:
    for action in parser._actions:
        if isinstance(action, argparse._HelpAction):
            continue
        if isinstance(action, argparse._VersionAction):
            out.append(f"{var}.add_argument(*{action.option_strings!r}, action='version', version={action.version!r})")
            continue
        if isinstance(action, argparse._SubParsersAction):
            sub = var + "_s"
            out.append(f"{sub} = {var}.add_subparsers(dest={action.dest!r}, metavar={action.metavar!r}, "
                       f"required={action.required!r})")
            summaries = {c.dest: c.help for c in action._choices_actions}
            for i, (name, child) in enumerate(action.choices.items()):
                cv = f"{var}_{i}"
                fmt = "argparse.RawDescriptionHelpFormatter" if child.formatter_class is not argparse.HelpFormatter \
                    else "argparse.HelpFormatter"
                out.append(f"{cv} = {sub}.add_parser({name!r}, help={summaries.get(name)!r}, "
                           f"description={child.description!r}, formatter_class={fmt})")
                _emit(child, cv, out)
                out.append(f"{cv}.set_defaults(func=_noop)")
            continue
        kw = {"action": _KINDS[type(action)], "help": action.help}
        if action.option_strings:
            kw["dest"] = action.dest
        if action.default is not None and not isinstance(action, argparse._StoreTrueAction):
            kw["default"] = action.default
        for field in ("nargs", "choices", "metavar"):
            if field == "nargs" and isinstance(action, argparse._StoreTrueAction):
                continue
            if getattr(action, field) is not None:
                kw[field] = getattr(action, field)
        if action.required and action.option_strings:
            kw["required"] = True
        args = ", ".join(f"{k}={v!r}" for k, v in kw.items())
        if action.type is not None:
            args += f", type={action.type.__name__}"
        names = action.option_strings or [action.dest]
        out.append(f"{var}.add_argument(*{names!r}, {args})")


def _reference_source() -> str:
    """A plain-Python module with the whole tree and every text as literals."""
    sys.path.insert(0, str(SRC))
    from lorsa import cli, cmd_devices, cmd_guides, cmd_hangul, trainguide

    root = cli.build_parser()
    body: list[str] = []
    _emit(root, "p", body)
    by_text = {cmd_guides.GUIDE: cmd_hangul.CMD_GUIDES_GUIDE, cmd_devices._EXAMPLES: cmd_hangul.IO_EXAMPLES,
               cmd_devices._WALKTHROUGH: cmd_hangul.IO_WALKTHROUGH, cli._SERVE_EXAMPLES: cmd_hangul.SERVE_EXAMPLES,
               trainguide.GUIDE: cmd_hangul.OVALD_GUIDE}
    lines = [
        "import argparse, os, sys",
        f"HELP = {dict(cmd_hangul.HELP)!r}",
        f"BY_TEXT = {by_text!r}",
        "FLAGS = {'-hangul', '--hangul', '--ko', '-ko'}",
        "def _noop(args): return 0",
        "def t(text):",
        "    if not text: return text",
        "    return HELP.get(text) or BY_TEXT.get(text, text)",
        "def walk(parser, seen):",
        "    if id(parser) in seen: return",
        "    seen.add(id(parser))",
        "    if parser.description: parser.description = t(parser.description)",
        "    if parser.epilog: parser.epilog = t(parser.epilog)",
        "    for a in parser._actions:",
        "        if a.help and a.help is not argparse.SUPPRESS: a.help = t(a.help)",
        "        if isinstance(a, argparse._SubParsersAction):",
        "            for c in a._choices_actions:",
        "                if c.help: c.help = t(c.help)",
        "            for s in a.choices.values(): walk(s, seen)",
        "def build():",
        f"    p = argparse.ArgumentParser(prog='lorsa', description={root.description!r})",
        *("    " + b for b in body),
        "    return p",
        "def main():",
        "    ko = os.environ.get('LORSA_LANG', '').lower().startswith('ko')",
        "    argv = [a for a in sys.argv[1:] if a not in FLAGS]",
        "    ko = ko or len(argv) != len(sys.argv) - 1",
        "    p = build()",
        "    if ko: walk(p, set())",
        "    args = p.parse_args(argv)",
        "    return args.func(args)",
        "if __name__ == '__main__':",
        "    sys.exit(main())",
    ]
    return "\n".join(lines) + "\n"


def _once(cmd: list[str], env: dict) -> tuple[float, str]:
    t0 = time.perf_counter()
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, encoding="utf-8")
    took = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError(f"{cmd} failed: {r.stderr}")
    return took, r.stdout


def _pair(ours_cmd: list[str], ref_cmd: list[str], env: dict, rounds: int):
    """Best wall time of each, the two run alternately (and each first every other round) so a
    busy machine hurts both alike."""
    best = {"ours": float("inf"), "ref": float("inf")}
    out = {"ours": "", "ref": ""}
    order = [("ours", ours_cmd), ("ref", ref_cmd)]
    for i in range(rounds):
        for who, cmd in (order if i % 2 == 0 else order[::-1]):
            t, out[who] = _once(cmd, env)
            best[who] = min(best[who], t)
    return best["ours"], out["ours"], best["ref"], out["ref"]


def run(quick: bool) -> list[dict]:
    rounds = 3 if quick else 40
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        pathlib.Path(tmp, "ref_lorsa.py").write_text(_reference_source(), encoding="utf-8")
        # Bytecode is cached for both, as an installed package has it.
        env = {k: v for k, v in os.environ.items() if not k.startswith("LORSA_") and k != "PYTHONDONTWRITEBYTECODE"}
        env.update(PYTHONPATH=os.pathsep.join([str(SRC), tmp]), PYTHONIOENCODING="utf-8")
        # What the `lorsa` console script runs, and the same for the reference.
        ours_cmd = [sys.executable, "-c", "import sys; from lorsa.cli import main; sys.exit(main())"]
        ref_cmd = [sys.executable, "-c", "import sys; from ref_lorsa import main; sys.exit(main())"]
        # Compile both once, so neither pays for writing bytecode while timed.
        for cmd in (ours_cmd, ref_cmd):
            subprocess.run([*cmd, "--help"], env=env, capture_output=True)
        for args, label in ((["--help"], "lorsa --help"), (["io", "--help"], "lorsa io --help")):
            for lang in ([], ["-hangul"]):
                ours, ours_out, ref, ref_out = _pair([*ours_cmd, *args, *lang], [*ref_cmd, *args, *lang], env, rounds)
                if ours_out != ref_out:
                    raise AssertionError(f"{label} {lang}: outputs differ")
                name = f"start-up: {label}{' (Korean)' if lang else ''}"
                rows.append(row(name, ours, ref, note="fresh interpreter, best of %d" % rounds))
    return rows


if __name__ == "__main__":
    for r in run("--quick" in sys.argv):
        print(f"{r['name']:40} {r['ours_s'] * 1e3:8.1f}ms {r['ref_s'] * 1e3:8.1f}ms {r['ratio']:6.2f}x")
