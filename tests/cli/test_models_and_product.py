"""`lorsa models` against a loopback HTTP mirror, and a `lorsa product` export/import round trip
between two artifacts folders."""
import hashlib
import json
import os
import subprocess
import sys
import threading
import zipfile
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer

import pytest


# The command with the package's weights manifest swapped for the test's own tiny one.
_WITH_MANIFEST = ("import pathlib, sys; import lorsa.weights as w; w._MANIFEST_PATH = pathlib.Path(sys.argv[1]); "
                  "from lorsa.cli import main; sys.exit(main(sys.argv[2:]))")

FILES = {"tiny.onnx": b"onnx-bytes" * 50, "labels.txt": "라벨\n".encode()}


class _Quiet(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture
def mirror(tmp_path):
    root = tmp_path / "mirror"
    root.mkdir()
    for name, data in FILES.items():
        (root / name).write_bytes(data)
    srv = ThreadingHTTPServer(("127.0.0.1", 0), partial(_Quiet, directory=str(root)))
    srv.daemon_threads = True
    srv.block_on_close = False
    t = threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    t.start()
    yield f"http://127.0.0.1:{srv.server_address[1]}/", root
    srv.shutdown()
    srv.server_close()


@pytest.fixture
def models(cli_env, tmp_path, mirror):
    manifest = tmp_path / "weights_manifest.json"
    files = {name: {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data)} for name, data in FILES.items()}
    files["labels.txt"]["needs"] = "training"
    manifest.write_text(json.dumps({"sets": {"v1": {"repo": "x/y", "tag": "t", "modules": {
        "tiny": {"files": files},
        "gone": {"files": {"absent.onnx": {"sha256": "0" * 64, "size": 3}}},
    }}}}), encoding="utf-8")

    def run(*args, env=None):
        full = dict(cli_env, LORSA_WEIGHTS_BASE_URL=mirror[0], **(env or {}))
        return subprocess.run([sys.executable, "-c", _WITH_MANIFEST, str(manifest), "models", *map(str, args)],
                              env=full, cwd=tmp_path, capture_output=True, text=True, encoding="utf-8", timeout=60)
    return run


def test_models_download_status_verify_and_path(models, cli_env):
    cache = os.path.join(cli_env["LORSA_CACHE_DIR"], "models", "v1")
    r = models("path")
    assert (r.returncode, r.stdout) == (0, cache + "\n")

    r = models("status")
    assert r.returncode == 0 and "[--] tiny: incomplete" in r.stdout

    r = models("download", "--module", "tiny", "--for", "inference")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "[ok] tiny: 1 file(s) in place\n"
    r = models("download", "--module", "tiny")
    assert r.returncode == 0 and r.stdout == "[ok] tiny: 2 file(s) in place\n"
    assert open(os.path.join(cache, "tiny", "labels.txt"), "rb").read() == FILES["labels.txt"]

    r = models("status")
    assert "[ok] tiny: ready" in r.stdout and os.path.join(cache, "tiny", "tiny.onnx") in r.stdout

    r = models("verify")
    assert r.returncode == 0 and r.stdout.splitlines()[-1] == "[ok] 2 cached file(s) match their SHA-256"
    with open(os.path.join(cache, "tiny", "tiny.onnx"), "r+b") as fh:
        fh.write(b"X")
    r = models("verify")
    assert r.returncode == 1 and "[!!] tiny/tiny.onnx" in r.stdout
    assert r.stderr.startswith("[!!] 1 of 2 cached file(s) failed")


@pytest.mark.parametrize("module, words", [("gone", "could not fetch 'absent.onnx'"), ("nosuch", "unknown module")])
def test_models_download_failures(models, module, words):
    r = models("download", "--module", module)
    assert r.returncode == 1 and r.stdout == ""
    assert "[!!] " in r.stderr and words in r.stderr and "Traceback" not in r.stderr


def test_models_import_from_a_folder(models, tmp_path, mirror, cli_env):
    r = models("import", str(mirror[1]))
    assert r.returncode == 0, r.stderr
    assert "[ok] tiny: 2 file(s) in place" in r.stdout and "[--] gone: nothing to import" in r.stdout
    assert os.path.isfile(os.path.join(cli_env["LORSA_CACHE_DIR"], "models", "v1", "tiny", "tiny.onnx"))
    r = models("import", str(tmp_path / "nowhere"))
    assert r.returncode == 1 and r.stderr.startswith("[!!] not a folder: ")
    r = models("import", str(mirror[1]), "--module", "gone")
    assert r.returncode == 1 and "'gone' file not found: absent.onnx" in r.stderr


def test_product_round_trip(lorsa, cli_env, tmp_path):
    product = tmp_path / "artifacts" / "products" / "demo"
    (product / "models").mkdir(parents=True)
    (product / "images").mkdir()
    (product / "product.json").write_text('{"product_id": "demo", "modules": ["color"]}', encoding="utf-8")
    (product / "models" / "color.json").write_text("{}", encoding="utf-8")
    (product / "images" / "a.png").write_bytes(b"png")
    (product / "logs").mkdir()
    (product / "logs" / "results.jsonl").write_text('{"ts": 1}\n', encoding="utf-8")

    r = lorsa("product", "export", "demo", "-o", "out/demo.zip")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("[ok] demo -> out/demo.zip  (3 files, ")
    with zipfile.ZipFile(tmp_path / "out" / "demo.zip") as z:
        assert sorted(z.namelist()) == ["logs/results.jsonl", "lorsa-product.json", "models/color.json", "product.json"]

    line_pc = {"LORSA_ARTIFACTS_DIR": str(tmp_path / "line_pc")}
    r = lorsa("product", "import", "out/demo.zip", env=line_pc)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[0].startswith("package: demo  (3 files, made by lorsa ")
    on_line = tmp_path / "line_pc" / "products" / "demo"
    assert (on_line / "models" / "color.json").is_file()
    (on_line / "logs" / "results.jsonl").write_text('{"ts": 2}\n', encoding="utf-8")  # the line's own history

    again = lorsa("product", "import", "out/demo.zip", env=line_pc)
    assert again.returncode == 1 and again.stderr.startswith("[!!] ") and "Traceback" not in again.stderr
    forced = lorsa("product", "import", "out/demo.zip", "--force", env=line_pc)
    assert forced.returncode == 0, forced.stderr
    beside = forced.stdout.splitlines()[-1].removeprefix("  this machine's history is kept; the package's history "
                                                         "is in ")
    assert (on_line / "logs" / "results.jsonl").read_text(encoding="utf-8") == '{"ts": 2}\n'
    assert (on_line / beside / "results.jsonl").read_text(encoding="utf-8") == '{"ts": 1}\n'
    assert lorsa("product", "import", "out/demo.zip", "--as", "demo2", env=line_pc).returncode == 0
    assert (tmp_path / "line_pc" / "products" / "demo2" / "product.json").is_file()


def test_product_refusals(lorsa, tmp_path):
    r = lorsa("product", "export", "nosuch", "-o", "x.zip")
    assert r.returncode == 1 and r.stderr.startswith("[!!] ") and "Traceback" not in r.stderr
    (tmp_path / "bad.zip").write_bytes(b"not a zip")
    r = lorsa("product", "import", "bad.zip")
    assert r.returncode == 1 and r.stderr.startswith("[!!] ") and r.stdout == ""


@pytest.mark.parametrize("args, start", [
    (["import", "missing.zip"], "[!!] cannot import the package: No such file or directory"),
    (["import", "."], "[!!] cannot import the package: Is a directory"),
    (["export", "demo", "-o", "blocker/demo.zip"], "[!!] cannot export demo: "),
])
def test_product_file_system_failures_are_one_line(lorsa, tmp_path, args, start):
    product = tmp_path / "artifacts" / "products" / "demo"
    product.mkdir(parents=True)
    (product / "product.json").write_text('{"product_id": "demo"}', encoding="utf-8")
    (tmp_path / "blocker").write_text("a file where a folder should be")
    r = lorsa("product", *args)
    assert r.returncode == 1 and r.stderr.startswith(start), r.stderr
    assert len(r.stderr.splitlines()) == 1 and "Error:" not in r.stderr
