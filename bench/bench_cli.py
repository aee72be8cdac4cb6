"""Start-up of the `lorsa` command: `lorsa --help` and `lorsa io --help`, in English and in
Korean, as shipped (the plain argparse tree: every command's parser built before parsing) against
a lazy tree made with argparse's public calls only, which builds in full just the command named
on the command line and gives every other command an empty parser carrying its summary line.

The lazy form is the one that would replace the plain tree if it were at least 1.3x faster on
`lorsa --help`; the rows show by how much it is (a ratio below 1.0x: the lazy form is the
quicker one). Both sides run the same package and the same `main`; only the tree differs. Each run
is a fresh interpreter, as when an engineer types the command; both outputs must be identical
before anything is timed. Besides the best wall time, the rows note the median CPU time of the
child (user + system), which a busy machine disturbs less."""
from __future__ import annotations

import os
import pathlib
import resource
import statistics
import subprocess
import sys
import time

from _common import row

SRC = pathlib.Path(__file__).resolve().parents[1] / "src"

# What the `lorsa` console script runs.
SHIPPED = "import sys; from lorsa.cli import main; sys.exit(main())"

# The same `main` with a lazy tree in place of `build_parser`.
LAZY_TREE = """\
import argparse, sys
from lorsa import __version__, cli, cmd_lang

def _io(sub, root):
    from lorsa import cmd_devices
    cmd_devices.add_parser(sub)


def _ovald(sub, root):
    from lorsa import trainguide
    trainguide.add_parser(sub)


# Each command: its name, its summary line, and what adds its parser.
COMMANDS = (
    ("serve", "run the local server and dashboard", cli._add_serve),
    ("doctor", "diagnose the installation", cli._add_doctor),
    ("help", "show this help, with worked examples", cli._add_help),
    ("models", "manage model weights", cli._add_models),
    ("product", "move a taught product between machines", cli._add_product),
    ("io", "test cameras, triggers and PLC output by hand", _io),
    ("ovald", "how to train your own anomaly model, step by step", _ovald),
)


def named_command(argv):
    # The main parser's options take no value: the first positional argument is the command.
    rest = iter(argv)
    for arg in rest:
        if arg == "--":
            return next(rest, None)
        if not arg.startswith("-"):
            return arg
    return None


def build_parser():
    wanted = named_command([a for a in sys.argv[1:] if a not in cmd_lang._FLAGS])
    parser = argparse.ArgumentParser(prog="lorsa", description="Machine vision inspection for production lines")
    parser.add_argument("--version", action="version", version=f"lorsa {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="<command>")
    for name, summary, add in COMMANDS:
        if name == wanted:
            add(sub, parser)
        else:
            sub.add_parser(name, help=summary)
    return parser


cli.build_parser = build_parser
sys.exit(cli.main())
"""


def _once(cmd: list[str], env: dict) -> tuple[float, float, str]:
    """Wall time, CPU time of the child, and its standard output."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, encoding="utf-8")
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        raise RuntimeError(f"{cmd} failed: {r.stderr}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu, r.stdout


def _pair(ours_cmd: list[str], ref_cmd: list[str], env: dict, rounds: int) -> dict:
    """Best wall time and median CPU time of each, the two run alternately (and each first every
    other round) so a busy machine hurts both alike."""
    wall = {"ours": float("inf"), "ref": float("inf")}
    cpu: dict[str, list[float]] = {"ours": [], "ref": []}
    out = {"ours": "", "ref": ""}
    order = [("ours", ours_cmd), ("ref", ref_cmd)]
    for i in range(rounds):
        for who, cmd in (order if i % 2 == 0 else order[::-1]):
            w, c, out[who] = _once(cmd, env)
            wall[who] = min(wall[who], w)
            cpu[who].append(c)
    if out["ours"] != out["ref"]:
        raise AssertionError("outputs differ")
    return {"wall": wall, "cpu": {who: statistics.median(v) for who, v in cpu.items()}}


def run(quick: bool) -> list[dict]:
    rounds = 3 if quick else 40
    rows = []
    # Bytecode is cached, as an installed package has it.
    env = {k: v for k, v in os.environ.items() if not k.startswith("LORSA_") and k != "PYTHONDONTWRITEBYTECODE"}
    env.update(PYTHONPATH=str(SRC), PYTHONIOENCODING="utf-8")
    ours_cmd = [sys.executable, "-c", SHIPPED]
    ref_cmd = [sys.executable, "-c", LAZY_TREE]
    # Compile both once, so neither pays for writing bytecode while timed.
    for cmd in (ours_cmd, ref_cmd):
        subprocess.run([*cmd, "--help"], env=env, capture_output=True)
    for args, label in ((["--help"], "lorsa --help"), (["io", "--help"], "lorsa io --help")):
        for lang in ([], ["-hangul"]):
            got = _pair([*ours_cmd, *args, *lang], [*ref_cmd, *args, *lang], env, rounds)
            cpu = got["cpu"]
            name = f"start-up: {label}{' (Korean)' if lang else ''}"
            note = (f"plain tree vs a lazy one; fresh interpreter, best of {rounds}; median CPU "
                    f"{cpu['ours'] * 1e3:.1f} vs {cpu['ref'] * 1e3:.1f} ms ({cpu['ref'] / cpu['ours']:.2f}x)")
            rows.append(row(name, got["wall"]["ours"], got["wall"]["ref"], note=note))
    return rows


if __name__ == "__main__":
    for r in run("--quick" in sys.argv):
        print(f"{r['name']:40} {r['ours_s'] * 1e3:8.1f}ms {r['ref_s'] * 1e3:8.1f}ms {r['ratio']:6.2f}x  {r['note']}")
