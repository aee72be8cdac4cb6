"""Drives every public callable of one compiled module from two daemon threads, in a loop,
while the interpreter ends (see test_exit_sweep.py).

Usage: exit_sweep_driver.py MODULE MODE, MODE one of "end" (the main script runs out),
"thread exit" (the last non-daemon thread calls sys.exit) and "sigterm" (SIGTERM, handled by
sys.exit; "ready" is written on standard output once the threads run).

The callables come from the module's stub (module functions, classes' constructors and public
methods). SAMPLES gives the arguments of the calls that need them; the others are called
without arguments (a call that raises is fine: the loop goes on). Everything the calls write
stays in a temporary folder, and every address they may reach is on the loopback.
"""
import ast
import gc
import io
import logging
import os
import signal
import socket
import sys
import tempfile
import threading
import time

MODULE, MODE = sys.argv[1], sys.argv[2]
TMP = tempfile.mkdtemp(prefix="lorsa-sweep-")
for _var in ("HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "LORSA_CONFIG_DIR", "LORSA_CACHE_DIR",
             "LORSA_WEIGHTS_DIR", "LORSA_MODEL_DIR", "LORSA_ARTIFACTS_DIR"):
    os.environ[_var] = os.path.join(TMP, _var.lower())
    os.makedirs(os.environ[_var], exist_ok=True)
os.environ["LORSA_CONFIG"] = os.path.join(TMP, "site.yaml")
os.environ["LORSA_WEIGHTS_BASE_URL"] = "http://127.0.0.1:9/"
for _var in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
    os.environ[_var] = "http://127.0.0.1:9"
os.environ["no_proxy"] = os.environ["NO_PROXY"] = "127.0.0.1,localhost"
os.chdir(TMP)
logging.disable(logging.CRITICAL)

# What the calls print goes nowhere; "ready" goes to the real standard output.
READY_FD = os.dup(1)
_null = os.open(os.devnull, os.O_WRONLY)
os.dup2(_null, 1)
sys.stdout = io.TextIOWrapper(io.FileIO(1, "w", closefd=False), write_through=True)

import numpy as np  # noqa: E402

THREADS = 2
IMG = np.random.default_rng(1).integers(0, 256, (48, 64, 3), dtype=np.uint8)


class Held:
    """An object holding an open file whose finaliser closes it (it gives the GIL up)."""

    def __init__(self):
        self.f = open(os.devnull, "rb")

    def __del__(self):
        self.f.close()
        time.sleep(0.0005)


def dead_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def result():
    from lorsa.schemas.common import InspectionResult, Verdict
    return InspectionResult(Verdict.NG, 0.7, 0.5, "color", frame_id="f1")


def product_root():
    """A data root holding product "demo" with a few model files."""
    import pathlib
    root = pathlib.Path(tempfile.mkdtemp(dir=TMP))
    pdir = root / "products" / "demo"
    (pdir / "models").mkdir(parents=True)
    (pdir / "product.json").write_text('{"product_id": "demo"}')
    for i in range(12):
        (pdir / "models" / f"m{i}.bin").write_bytes(os.urandom(30000))
    return root


def still_folder():
    import cv2
    folder = tempfile.mkdtemp(dir=TMP)
    for i in range(3):
        cv2.imwrite(os.path.join(folder, f"f{i}.png"), np.full((8, 8, 3), i, np.uint8))
    return folder


def a_file():
    path = os.path.join(TMP, "blob.bin")
    with open(path, "wb") as f:
        f.write(os.urandom(200000))
    return path


def raising_on_change(prev, new):
    f = open(os.devnull, "rb")  # held by the error's frame until the error goes
    raise ValueError(f"no move to {new}")


def flaky():
    time.sleep(0.0005)
    raise OSError("link down")


def build_samples():
    """MODULE -> {callable name: [(args, kwargs), ...]}; a class's constructor is its class name,
    a method is "Class.method". Built in the child, after the temporary folder is made."""
    n = iter(range(10**9))
    samples = {}
    if MODULE == "lorsa.portability":
        root = product_root()
        from lorsa.portability import export_product
        package = root / "first.zip"
        export_product("demo", package, root=root)
        samples = {
            # each export goes to a name of its own
            "export_product": [(lambda: ("demo", root / f"out{next(n)}.zip"), {"root": root})],
            "import_product": [((package,), {"product_id": "copy", "force": True, "root": root})],
            "peek": [((package,), {})],
            "modules_in": [((root / "products" / "demo",), {})],
        }
    elif MODULE == "lorsa.management.record_vault":
        vault = tempfile.mkdtemp(dir=TMP)
        samples = {
            "RecordVault": [((vault,), {})],
            "RecordVault.append": [(("p", result(), IMG), {})],
            "RecordVault.tail": [(("p", 20), {})],
            "RecordVault.clear_logs": [(("q",), {})],
            "RecordVault.remove": [(("q",), {})],
        }
    elif MODULE == "lorsa.inspection.modules.patchcore.coreset":
        feats = np.random.default_rng(2).random((20000, 64), dtype=np.float32)
        samples = {"greedy_coreset": [((feats, 0.05), {})]}
    elif MODULE == "lorsa.io.camera.still_reader":
        samples = {"StillReader": [(({"path": still_folder()},), {})]}
    elif MODULE == "lorsa.io.trigger.software":
        samples = {"SoftwareTrigger.fire": [(({"held": Held()},), {}), ((), {})]}
    elif MODULE == "lorsa.io.trigger.hardware":
        samples = {"HardwareTrigger": [(({"poll_timeout_s": 0.01},), {})]}
    elif MODULE == "lorsa.io.sink.relay_sink":
        samples = {"RelaySinkSink.send": [((result(), {}), {})]}
    elif MODULE == "lorsa.io.sink.plc_word_sink":
        samples = {"PlcWordSinkSink": [(({"host": "127.0.0.1", "port": dead_port(), "timeout_s": 0.02},), {})],
                   "PlcWordSinkSink.send": [((result(), {"product_id": "p"}), {})]}
    elif MODULE == "lorsa.runtime.phase_keeper":
        from lorsa.schemas.common import RuntimeState
        samples = {"StateMachine": [((raising_on_change,), {})],
                   "StateMachine.transition": [((RuntimeState.RUNNING,), {}), ((RuntimeState.RECOVERING,), {})]}
    elif MODULE == "lorsa.runtime.backpressure":
        samples = {"BackpressureQueue": [((2, "drop_oldest"), {})],
                   "BackpressureQueue.put": [((Held(),), {})], "BackpressureQueue.get": [((0.01,), {})]}
    elif MODULE == "lorsa.runtime.heartbeat":
        samples = {"Heartbeat": [((0.01, lambda t: Held()), {})]}
    elif MODULE == "lorsa.runtime.recovery":
        samples = {"retry_with_backoff": [((flaky, 3, 0.0), {})]}
    elif MODULE == "lorsa.utils.imaging":
        import base64
        import cv2
        png = cv2.imencode(".png", IMG)[1].tobytes()
        samples = {"encode_png_b64": [((IMG,), {})], "to_gray_resized": [((IMG, 32), {})],
                   "decode_image": [((png,), {}), ((base64.b64encode(png),), {})], "validate_image": [((IMG,), {})]}
    elif MODULE == "lorsa.management.roi":
        roi = {"x": 2, "y": 3, "w": 30, "h": 20}
        samples = {"apply_roi": [((IMG, roi), {})],
                   "render_zone_map": [((IMG, [{"roi": roi, "verdict": "NG", "name": "left"}]), {})]}
    elif MODULE == "lorsa.inspection.modules.color.analyzer":
        samples = {"mean_lab": [((IMG,), {})], "delta_e": [(((50.0, 0.0, 0.0), (40.0, 1.0, 2.0)), {})]}
    elif MODULE == "lorsa.inspection.modules.count.counter":
        samples = {"count_objects": [((IMG,), {})], "detect_blobs": [((IMG,), {})]}
    elif MODULE == "lorsa.inspection.modules.ovald.peek_tasks":
        samples = {"start": [(("p", [IMG], "thing"), {})], "cancel": [(("p",), {})], "get": [(("p",), {})]}
    elif MODULE == "lorsa.weights":
        path = a_file()
        samples = {"sha256": [((path,), {})], "verify": [((path, "0" * 64), {})],
                   "import_module_files": [(("nope", TMP), {"show": True})]}
    elif MODULE == "lorsa.io.camera.videocap_source":  # a file, never the machine's camera 0
        samples = {"VideocapSource": [(({"url": os.path.join(TMP, "missing.avi")},), {})]}
    elif MODULE == "lorsa._cmd_http":
        samples = {"post": [((f"http://127.0.0.1:{dead_port()}/x", b"{}"), {})]}
    elif MODULE == "lorsa._cmd_imwrite":
        samples = {"imwrite": [((os.path.join(TMP, "w.png"), IMG), {})]}
    return samples


# Calls left out, each with its reason: (module, "name" or "Class.method") -> why. Empty:
# every call runs, with SAMPLES keeping it on the temporary folder and the loopback.
EXCLUDED: dict = {}


def public_api(stub):
    """(functions, {class: [methods]}) named in the stub, without the private ones."""
    tree = ast.parse(open(stub, encoding="utf-8").read())
    funcs, classes = [], {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            funcs.append(node.name)
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            methods = []
            for m in node.body:
                if not isinstance(m, ast.FunctionDef) or m.name.startswith("_") or any(
                        (isinstance(d, ast.Name) and d.id == "property")
                        or (isinstance(d, ast.Attribute) and d.attr in ("setter", "getter", "deleter"))
                        for d in m.decorator_list):
                    continue
                methods.append(m.name)
            classes[node.name] = list(dict.fromkeys(methods))
    return funcs, classes


def args_of(sample):
    args, kwargs = sample
    return (args() if callable(args) else args), kwargs


def calls_for(mod, samples, reverse):
    """The loop body of one driving thread: every call once."""
    spec_path = mod.__file__
    stub = spec_path[: spec_path.index(".", len(os.path.dirname(spec_path)) + 1)] + ".pyi"
    funcs, classes = public_api(stub)
    steps = []
    for name in funcs:
        if (MODULE, name) in EXCLUDED:
            continue
        fn = getattr(mod, name)
        for sample in samples.get(name, [((), {})]):
            steps.append(lambda fn=fn, sample=sample: (lambda a, k: fn(*a, **k))(*args_of(sample)))
    for cname, methods in classes.items():
        cls = getattr(mod, cname)

        def drive_class(cls=cls, cname=cname, methods=methods):
            for ctor in samples.get(cname, [((), {})]):
                a, k = args_of(ctor)
                try:
                    obj = cls(*a, **k)
                except Exception:
                    continue
                for m in methods:
                    if (MODULE, f"{cname}.{m}") in EXCLUDED:
                        continue
                    for sample in samples.get(f"{cname}.{m}", [((), {})]):
                        a, k = args_of(sample)
                        try:
                            getattr(obj, m)(*a, **k)
                        except Exception:
                            pass
                del obj

        steps.append(drive_class)
    return steps[::-1] if reverse else steps


def main():
    import importlib
    mod = importlib.import_module(MODULE)
    samples = build_samples()

    def forever(reverse):
        steps = calls_for(mod, samples, reverse)
        while True:
            for step in steps:
                try:
                    step()
                except BaseException:
                    pass

    for k in range(THREADS):
        threading.Thread(target=forever, args=(k == 1,), daemon=True).start()
    time.sleep(0.4)


main()


class CollectedAtExit:
    # Finalised by the last collection of the shutdown: its sleep gives the daemon threads
    # time to ask for the GIL back while the interpreter is ending them.
    def __del__(self, sleep=time.sleep):
        sleep(0.2)


gc.disable()  # a collection on a daemon thread would finalise it there instead
c = CollectedAtExit()
c.cycle = c
del c

if MODE == "thread exit":
    last = threading.Thread(target=lambda: (time.sleep(0.1), sys.exit(0)))
    last.start()
elif MODE == "sigterm":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    os.write(READY_FD, b"ready\n")
    while True:
        time.sleep(1)
