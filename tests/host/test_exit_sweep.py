"""Every public callable of every compiled module, driven from two daemon threads while the
interpreter ends in each of the three ways a line PC ends it: no run dies by a signal or
reports a fatal error (see exit_sweep_driver.py for the calls and their sample arguments).
Further rows drive the private entry points the public ones call, Python overrides of every
hook reached through slow descriptors with answers whose conversion is slow Python code, and
callbacks that drop last references."""
import concurrent.futures
import glob
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.abspath(os.path.join(HERE, os.pardir, os.pardir, "src"))
DRIVER = os.path.join(HERE, "exit_sweep_driver.py")
GENICAM_DOUBLES = os.path.abspath(os.path.join(HERE, os.pardir, "genicam"))

MODES = ("end", "thread exit", "sigterm")
ROUNDS = 2
PARALLEL = max(2, min(8, os.cpu_count() or 2))
# What an exit that went wrong leaves on standard error even when the status hides it.
FATAL = ("Fatal Python error", "terminate called", "FATAL: exception not rethrown", "Segmentation fault")


def compiled_modules():
    """Import paths of the compiled modules: each .so under src/lorsa with its stub beside it."""
    found = []
    for so in sorted(glob.glob(os.path.join(SRC, "lorsa", "**", "*.so"), recursive=True)):
        base = so[: so.index(".", len(os.path.dirname(so)) + 1)]
        if os.path.exists(base + ".pyi"):
            found.append(os.path.relpath(base, SRC).replace(os.sep, "."))
    return found


MODULES = compiled_modules()


def has_private(module):
    """Whether the module's stub names private callables (entry points its public ones call)."""
    stub = os.path.join(SRC, *module.split(".")) + ".pyi"
    with open(stub, encoding="utf-8") as f:
        text = f.read()
    return any(line.lstrip().startswith("def _") and not line.lstrip().startswith("def __")
               for line in text.splitlines())


# (driver arguments, rounds): every module's public callables; the private ones of the modules
# that have some; the hook and callback rows, run more often (their crashes came 1 in 4 or so).
ROWS = ([((m,), ROUNDS) for m in MODULES] + [((m, "private"), ROUNDS) for m in MODULES if has_private(m)]
        + [(("@hooks",), 4), (("@callbacks",), 4)])
ROW_IDS = [" ".join(args) for args, _ in ROWS]


@pytest.fixture(scope="module")
def sweep_runs(request, run_ended):
    """Every selected module's runs (each mode, ROUNDS times), all started at once on a pool
    of PARALLEL processes: module -> futures of (mode, returncode, stdout, stderr)."""
    name = test_exit_with_every_callable_running.__name__
    chosen = [item.callspec.params["row"] for item in request.session.items
              if getattr(item, "originalname", None) == name]
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        env = dict(os.environ, PYTHONPATH=SRC, GENICAM_DOUBLES=GENICAM_DOUBLES)
        runs = {(args, rounds): [pool.submit(run_ended, [sys.executable, DRIVER, args[0], mode, *args[1:]], mode, env)
                                 for mode in MODES for _ in range(rounds)] for args, rounds in chosen}
        yield runs


def test_every_compiled_module_is_swept():
    assert len(MODULES) >= 40, MODULES  # the stubs were found beside the built modules


@pytest.mark.parametrize("row", ROWS, ids=ROW_IDS)
def test_exit_with_every_callable_running(row, sweep_runs):
    for run in sweep_runs[row]:
        mode, code, out, err = run.result()
        shown = f"{' '.join(row[0])}, {mode}: exit status {code}\nstdout: {out[-500:]}\nstderr: {err[-3000:]}"
        assert code is not None and code >= 0, shown
        assert not any(f in err for f in FATAL), shown
        assert "Exception in thread" not in err, shown  # a driving thread that died drove nothing
        assert code == 0, shown
