"""Every public callable of every compiled module, driven from two daemon threads while the
interpreter ends in each of the three ways a line PC ends it: no run dies by a signal or
reports a fatal error (see exit_sweep_driver.py for the calls and their sample arguments)."""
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


@pytest.fixture(scope="module")
def sweep_runs(request, run_ended):
    """Every selected module's runs (each mode, ROUNDS times), all started at once on a pool
    of PARALLEL processes: module -> futures of (mode, returncode, stdout, stderr)."""
    name = test_exit_with_every_callable_running.__name__
    chosen = [item.callspec.params["module"] for item in request.session.items
              if getattr(item, "originalname", None) == name]
    with concurrent.futures.ThreadPoolExecutor(PARALLEL) as pool:
        env = dict(os.environ, PYTHONPATH=SRC, GENICAM_DOUBLES=GENICAM_DOUBLES)
        runs = {m: [pool.submit(run_ended, [sys.executable, DRIVER, m, mode], mode, env)
                    for mode in MODES for _ in range(ROUNDS)] for m in chosen}
        yield runs


def test_every_compiled_module_is_swept():
    assert len(MODULES) >= 40, MODULES  # the stubs were found beside the built modules


@pytest.mark.parametrize("module", MODULES)
def test_exit_with_every_callable_running(module, sweep_runs):
    for run in sweep_runs[module]:
        mode, code, out, err = run.result()
        shown = f"{module}, {mode}: exit status {code}\nstdout: {out[-500:]}\nstderr: {err[-3000:]}"
        assert code is not None and code >= 0, shown
        assert not any(f in err for f in FATAL), shown
        assert code == 0, shown
