"""The compiled modules' type stubs: present, in step with the modules, and good enough for mypy."""
import importlib.util
import subprocess
import sys
from pathlib import Path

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


def test_mypy_passes_over_the_host_files_and_a_typed_usage():
    res = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental"], cwd=ROOT,
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
