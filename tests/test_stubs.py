"""The compiled modules' type stubs: present, in step with the modules, and good enough for mypy."""
import importlib
import importlib.util
import os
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
