"""The compiled modules' type stubs: present, in step with the modules, and good enough for mypy."""
import importlib
import importlib.util
import os
import re
import socket
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
_spec = importlib.util.spec_from_file_location("lorsa_stubs_tool", ROOT / "tools" / "stubs.py")
stubs = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(stubs)


def test_every_compiled_module_has_a_stub_and_the_package_is_marked_typed():
    modules = stubs.compiled_modules()
    assert len(modules) > 40, "the compiled modules were not found under src/"
    assert [m for m in modules if not stubs.stub_path(m).is_file()] == []
    assert (stubs.SRC / "lorsa" / "py.typed").is_file()


def test_stubs_declare_what_the_modules_offer():
    assert stubs.check() == []


def test_check_reports_a_binding_changed_without_its_stub(tmp_path):
    mod = "lorsa.runtime.backpressure"
    kept = stubs.stub_path(mod, tmp_path)
    kept.parent.mkdir(parents=True)
    text = stubs.stub_path(mod).read_text(encoding="utf-8")
    assert "def put(self, item" in text
    kept.write_text(text.replace("def put(self, item", "def put(self, frame"), encoding="utf-8")
    problems = stubs.check([mod], stub_root=tmp_path)
    assert any("BackpressureQueue.put" in p and "'item'" in p for p in problems)
    assert any("BackpressureQueue.put" in p and "'frame'" in p for p in problems)


@pytest.mark.parametrize("old,new,reported", [
    # a return type that is not what the binding returns
    ("def put(self, item: typing.Any) -> bool:", "def put(self, item: typing.Any) -> str:",
     "BackpressureQueue.put ->"),
    # a parameter the binding does not take
    ("def _dropped(self, arg1: typing.SupportsInt | typing.SupportsIndex)", "def _dropped(self, arg1: int | str)",
     "BackpressureQueue._dropped.setter(arg1)"),
    # a property that says less than the binding gives
    ("def dropped(self) -> int:", "def dropped(self) -> bool:", "BackpressureQueue.dropped ->"),
])
def test_check_compares_annotations(tmp_path, old, new, reported):
    mod = "lorsa.runtime.backpressure"
    kept = stubs.stub_path(mod, tmp_path)
    kept.parent.mkdir(parents=True)
    text = stubs.stub_path(mod).read_text(encoding="utf-8")
    assert old in text
    kept.write_text(text.replace(old, new, 1), encoding="utf-8")
    problems = stubs.check([mod], stub_root=tmp_path)
    assert [p for p in problems if reported in p] and len(problems) == 1, problems


def test_stubtest_passes_over_the_package():
    res = subprocess.run([sys.executable, str(ROOT / "tools" / "stubs.py"), "stubtest"], cwd=ROOT,
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr[-2000:]


def test_no_stub_declares_an_all_the_module_lacks():
    for mod in stubs.compiled_modules():
        assert not hasattr(importlib.import_module(mod), "__all__")
        assert "__all__" not in stubs.stub_path(mod).read_text(encoding="utf-8"), mod


@pytest.mark.parametrize("argv", [["new", "--force", "lorsa.no_such_module"], ["new", "lorsa.runtime.nope"]])
def test_new_for_an_unknown_module_says_so_in_one_line(argv):
    res = subprocess.run([sys.executable, str(ROOT / "tools" / "stubs.py"), *argv], cwd=ROOT,
                         capture_output=True, text=True, timeout=60)
    assert res.returncode == 1 and res.stdout == ""
    assert res.stderr.count("\n") == 1 and argv[-1] in res.stderr and "Traceback" not in res.stderr


def test_a_hook_override_typed_against_the_base_is_an_error(tmp_path):
    """The hooks' types are checked for an overrider: a wrong one is a mypy error."""
    script = tmp_path / "wrong_override.py"
    script.write_text(
        "from lorsa.io.camera.base import Frame, TriggerCoupledCamera\n"
        "from lorsa.io.sink.relay_sink import RelaySinkSink\n\n\n"
        "class Cam(TriggerCoupledCamera):\n"
        "    def _receive(self, timeout_s: str) -> Frame | None:\n"
        "        return None\n\n\n"
        "class Relay(RelaySinkSink):\n"
        "    def _set_pin(self, pin: str, state: bool) -> None:\n"
        "        pass\n", encoding="utf-8")
    res = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict", "--config-file", "",
                          str(script)], cwd=tmp_path, env={**os.environ, "MYPYPATH": str(stubs.SRC)},
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 1
    assert res.stdout.count("violates the Liskov substitution principle") == 2, res.stdout


def test_mypy_passes_over_the_host_files_and_a_typed_usage():
    res = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental"], cwd=ROOT,
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr


# Errors inside the package are its own business here, as for any installed package: the
# typed user's script is what is checked.
_STRICT_CONFIG = """\
[mypy]
python_version = 3.12
mypy_path = {src}
strict = True
show_error_codes = True
show_column_numbers = False

[mypy-lorsa.*]
follow_imports = silent
ignore_errors = True
"""
_USER_SCRIPTS = ("typed_usage_strict.py", "typed_misuse.py")


@pytest.fixture(scope="module")
def strict_errors(tmp_path_factory):
    """{script name: {line: [error codes]}} of one `mypy --strict` run over the user scripts."""
    config = tmp_path_factory.mktemp("mypy") / "strict.ini"
    config.write_text(_STRICT_CONFIG.format(src=stubs.SRC), encoding="utf-8")
    res = subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(config), "--no-incremental",
                          "--cache-dir", str(config.parent / "cache"),
                          *(str(ROOT / "tests" / name) for name in _USER_SCRIPTS)],
                         cwd=ROOT, capture_output=True, text=True, timeout=300)
    found: dict[str, dict[int, list[str]]] = {name: {} for name in _USER_SCRIPTS}
    for m in re.finditer(r"^(?:.*[/\\])?([\w.]+\.py):(\d+): error: .*\[([\w-]+)\]$", res.stdout, re.M):
        found.setdefault(m[1], {}).setdefault(int(m[2]), []).append(m[3])
    assert set(found) == set(_USER_SCRIPTS), res.stdout + res.stderr  # nothing outside the scripts
    return found


def test_a_typed_line_script_passes_mypy_strict(strict_errors):
    assert strict_errors["typed_usage_strict.py"] == {}


def test_a_typed_line_script_runs_as_its_types_say(tmp_path):
    # The same script, run: the figures it reads by their typed keys are the engine's.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    env = {**os.environ, "PYTHONPATH": str(stubs.SRC), "LORSA_CONFIG_DIR": str(tmp_path / "config"),
           "LORSA_ARTIFACTS_DIR": str(tmp_path / "artifacts"), "LORSA_CACHE_DIR": str(tmp_path / "cache"),
           "LORSA_WEIGHTS_DIR": str(tmp_path / "weights")}
    res = subprocess.run([sys.executable, str(ROOT / "tests" / "typed_usage_strict.py"), str(tmp_path / "line"),
                          str(port)], capture_output=True, text=True, timeout=60, env=env)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "LedgerFeed: 4 delivered, 0 failed" in res.stdout


def test_each_misuse_of_the_host_api_is_a_mypy_error(strict_errors):
    text = (ROOT / "tests" / "typed_misuse.py").read_text(encoding="utf-8").splitlines()
    expected = {n: m[1] for n, line in enumerate(text, 1) if (m := re.search(r"# E: ([\w-]+)$", line))}
    assert len(expected) >= 8
    got = strict_errors["typed_misuse.py"]
    assert got == {n: [code] for n, code in expected.items()}
