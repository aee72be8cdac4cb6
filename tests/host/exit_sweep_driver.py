"""Drives every public callable of one compiled module from two daemon threads, in a loop,
while the interpreter ends (see test_exit_sweep.py).

Usage: exit_sweep_driver.py MODULE MODE [private], MODE one of "end" (the main script runs
out), "thread exit" (the last non-daemon thread calls sys.exit) and "sigterm" (SIGTERM, handled
by sys.exit; "ready" is written on standard output once the threads run).

The callables come from the module's stub (module functions, classes' constructors and public
methods; with "private", the private ones that public ones call as well). SAMPLES gives the
arguments of the calls that need them; the others are called without arguments (a call that
raises is fine: the loop goes on). Everything the calls write stays in a temporary folder, and
every address they may reach is on the loopback.

Two rows are not modules: "@hooks" drives Python subclasses of the compiled bases whose every
hook is reached through a slow descriptor (a Python __get__, or a property) and answers objects
with a slow __bool__/__index__/__float__; "@callbacks" drives compiled calls whose Python
callbacks (streams, progress, openers, handlers) drop the last reference to an object with a
finaliser, on eight threads.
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
PRIVATE = sys.argv[3:] == ["private"]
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

THREADS = 8 if MODULE == "@callbacks" else 2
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
                   "import_module_files": [(("nope", TMP), {"show": True})],
                   "_place": [(lambda: place_args(path), {})],
                   "_progress": [(("m.bin",), {})],
                   "_part_path": [((os.path.join(TMP, "w.bin"), {"name": "w.bin.001"}), {})],
                   "_safe_members": [((["a/b", "../c"], TMP), {})],
                   "_url": [(("r", "t", "n"), {})]}
    elif MODULE == "lorsa.io.camera.videocap_source":  # a file, never the machine's camera 0
        samples = {"VideocapSource": [(({"url": os.path.join(TMP, "missing.avi")},), {})]}
    elif MODULE == "lorsa._cmd_http":
        samples = {"post": [((f"http://127.0.0.1:{dead_port()}/x", b"{}"), {})]}
    elif MODULE == "lorsa._cmd_imwrite":
        samples = {"imwrite": [((os.path.join(TMP, "w.png"), IMG), {})]}
    return samples


class SlowStream:
    """A Python source stream that reads a real file in small pieces, dropping the last reference
    to an object with a finaliser on every read."""

    def __init__(self, path):
        self.f = open(path, "rb")
        self.held = Held()

    def read(self, n):
        self.held = Held()  # the one before goes here, its finaliser gives the GIL up
        return self.f.read(min(n, 4096))

    def close(self):
        self.f.close()


def place_args(path):
    """Arguments of weights._place: an opener, a destination of its own, the file's digest and
    size, and a progress callback that drops a last reference."""
    import hashlib
    dest = os.path.join(TMP, f"placed{threading.get_ident()}_{time.monotonic_ns()}.bin")
    digest = hashlib.sha256(open(path, "rb").read()).hexdigest()
    holder = [Held()]

    def progress(done, total):
        holder[0] = Held()

    return (lambda: SlowStream(path), dest, digest, os.path.getsize(path), progress)


# Calls left out, each with its reason: (module, "name" or "Class.method") -> why. Public calls
# all run, with SAMPLES keeping them on the temporary folder and the loopback.
EXCLUDED: dict = {
    # Ends the driving process itself (its job is to end a preview worker on SIGTERM).
    ("lorsa.inspection.modules.ovald.peek_tasks", "_on_sigterm"): "exits the process",
    # Starts a child process reading stdin for a preview: nothing of exit safety is left out.
    ("lorsa.inspection.modules.ovald.peek_tasks", "_reader"): "waits on a child's pipe for ever",
}


def skipped(name):
    """Whether a name in the stub is left out: dunders always, private names unless asked for."""
    return name.startswith("__") or (name.startswith("_") and not PRIVATE)


def public_api(stub):
    """(functions, {class: [methods]}) named in the stub, without the private ones (with them
    for a "private" row)."""
    tree = ast.parse(open(stub, encoding="utf-8").read())
    funcs, classes = [], {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and not skipped(node.name):
            funcs.append(node.name)
        elif isinstance(node, ast.ClassDef) and not skipped(node.name):
            methods = []
            for m in node.body:
                if not isinstance(m, ast.FunctionDef) or skipped(m.name) or any(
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


class SlowAnswer:
    """A hook's or a parameter's answer whose conversion is Python code that gives the GIL up."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        time.sleep(0.0002)
        return bool(self.value)

    def __index__(self):
        time.sleep(0.0002)
        return int(self.value)

    __int__ = __index__

    def __float__(self):
        time.sleep(0.0002)
        return float(self.value)


class SlowGet:
    """A hook reached through a descriptor whose __get__ is Python code that gives the GIL up: it
    answers the base's own hook, its answer wrapped for a slow conversion where it is converted."""

    def __init__(self, base, name, wrap):
        self.base, self.name, self.wrap = base, name, wrap

    def __get__(self, obj, owner=None):
        time.sleep(0.0002)
        if obj is None:
            return self
        own = getattr(self.base, self.name).__get__(obj, owner)
        return lambda *a, **k: self.wrap(own(*a, **k))


def slow_property(base, name, wrap):
    """The same hook as a property (its getter is Python code)."""
    return property(lambda self: SlowGet(base, name, wrap).__get__(self, type(self)))


# Compiled base -> {hook: how its answer is wrapped}: hooks answering bool or an integer get a
# SlowAnswer (converted by the dispatch), the others their own answer.
HOOKS = {
    ("lorsa.io.camera.base", "CameraDriver"): {"open": None, "grab": None, "close": None},
    ("lorsa.io.camera.base", "TriggerCoupledCamera"): {"open": None, "grab": None, "close": None, "_receive": None,
                                                        "set_trigger_mode": None},
    ("lorsa.io.camera.push", "PushCamera"): {"_receive_loop": None, "_prepare": None, "_release": None,
                                             "_receive": None, "grab": None},
    ("lorsa.io.camera.drop_inbox", "DropInboxCamera"): {"_scan": None, "_is_ready": SlowAnswer,
                                                        "_consume": SlowAnswer, "_decode_failed": SlowAnswer,
                                                        "_dispose": None, "_prepare": None, "_receive": None},
    ("lorsa.io.trigger.base", "TriggerSource"): {"open": None, "close": None, "stop": None,
                                                 "wait_for_trigger": None, "_next_event": None},
    ("lorsa.io.trigger.software", "SoftwareTrigger"): {"_next_event": None, "open": None, "stop": None},
    ("lorsa.io.trigger.coil_watch", "CoilWatchTrigger"): {"_make_client": None, "_try_connect": SlowAnswer,
                                                          "_reconnect": SlowAnswer, "_read_bit": None},
    ("lorsa.io.trigger.base", "CameraCoupledTrigger"): {"bind_camera": None, "wait_for_trigger": None},
    ("lorsa.io.sink.base", "ResultSink"): {"open": None, "close": None, "send": None},
    ("lorsa.io.sink.relay_sink", "RelaySinkSink"): {"_set_pin": None, "send": None},
    ("lorsa.io.sink.plc_word_sink", "PlcWordSinkSink"): {"_make_client": None, "_try_connect": SlowAnswer,
                                                         "_reconnect": SlowAnswer, "_build_writes": None,
                                                         "_write_all": None, "write_heartbeat": None},
    ("lorsa.io.camera.gentl_grabber", "GentlGrabber"): {"_select_device": SlowAnswer, "_set_node": SlowAnswer,
                                                        "_execute_node": SlowAnswer, "_node_map": None},
}


def hooked_class(module, name, hooks, as_property):
    import importlib
    base = getattr(importlib.import_module(module), name)
    body = {}
    for hook, wrap in hooks.items():
        wrap = wrap or (lambda r: r)
        body[hook] = slow_property(base, hook, wrap) if as_property else SlowGet(base, hook, wrap)
    return type(f"Slow{name}", (base,), body)


def genicam_world():
    """The GenTL test doubles in place of the camera library, with one producer and two cameras:
    the params of a GentlGrabber that opens one of them."""
    import pathlib
    sys.path.insert(0, os.environ["GENICAM_DOUBLES"])
    from genicam_doubles import DeviceInfo, World, fake_modules
    sys.modules.update(fake_modules())
    world = World.current = World(pathlib.Path(tempfile.mkdtemp(dir=TMP)))
    world.producer("acme.cti", DeviceInfo(vendor="Acme", model="CAM", serial_number="A1", tl_type="GEV"),
                   DeviceInfo(vendor="Bolt", model="BX", serial_number="B2", tl_type="U3V"))
    world.node("PixelFormat", "Mono8")
    world.node("ExposureTime", 100.0)
    return {**world.params, "serial": "B2", "exposure_us": 200}


def hook_steps():
    """Objects of every hooked class, driven through their compiled entry points."""
    inbox = still_folder()
    params = {
        "GentlGrabber": genicam_world(),
        "DropInboxCamera": {"path": inbox, "poll_ms": 5, "ready_policy": "none"},
        "CoilWatchTrigger": {"host": "127.0.0.1", "port": dead_port(), "poll_ms": 5, "timeout_s": 0.02},
        "PlcWordSinkSink": {"host": "127.0.0.1", "port": dead_port(), "timeout_s": 0.02},
    }
    classes = [hooked_class(m, n, h, p) for (m, n), h in HOOKS.items() for p in (False, True)]
    cam = hooked_class("lorsa.io.camera.base", "TriggerCoupledCamera", HOOKS[("lorsa.io.camera.base",
                                                                          "TriggerCoupledCamera")], True)()
    actions = ("open", "bind_camera", "set_trigger_mode", "grab", "fire", "wait_for_trigger", "send",
               "write_heartbeat", "test_connection", "stop", "close")
    quick = {"timeout_s": 0.01, "poll_timeout_s": 0.01}  # no wait holds a driving thread for long

    # Encoded here, on the main thread: OpenCV-Python's own calls are no part of what is swept (a
    # daemon thread inside one when the process ends takes the process down with it).
    import cv2
    png = cv2.imencode(".png", IMG[:8, :8])[1].tobytes()

    def drive(cls):
        from lorsa.io.camera.base import TriggerMode
        if "DropInbox" in cls.__name__:
            # a new file for every inbox camera (the ones before were moved away)
            with open(os.path.join(inbox, f"n{time.monotonic_ns()}.png"), "wb") as f:
                f.write(png)
        try:
            obj = cls({**quick, **params.get(cls.__mro__[1].__name__, {})})
        except Exception:
            return
        args = {"bind_camera": (cam,), "set_trigger_mode": (TriggerMode.SOFTWARE,), "send": (result(), {}),
                "fire": ({"held": Held()},), "write_heartbeat": (SlowAnswer(1),)}
        for act in actions:
            fn = getattr(obj, act, None)
            if fn is None:
                continue
            if act == "wait_for_trigger":  # a trigger that waits until it is stopped
                threading.Timer(0.02, lambda: getattr(obj, "stop", lambda: None)()).start()
            try:
                fn(*args.get(act, ()))
            except Exception:
                pass
        if isinstance(getattr(obj, "_receive", None), type(lambda: 0)):
            try:
                obj._receive(0.01)
            except Exception:
                pass

    return [lambda cls=cls: drive(cls) for cls in classes]


def callback_steps():
    """Compiled calls whose Python callbacks drop the last reference to an object with a finaliser."""
    from lorsa import weights
    from lorsa.runtime.heartbeat import Heartbeat
    from lorsa.runtime.phase_keeper import StateMachine
    from lorsa.runtime.recovery import retry_with_backoff
    from lorsa.schemas.common import RuntimeState
    path = a_file()
    holder = [Held()]

    def drop(*_):
        holder[0] = Held()
        return SlowAnswer(1)

    def place():
        weights._place(*place_args(path))

    def beat():
        hb = Heartbeat(SlowAnswer(0.001), drop)
        hb.start()
        time.sleep(0.005)
        hb.stop()

    def states():
        sm = StateMachine(drop)
        sm.transition(RuntimeState.RUNNING)
        sm.transition(RuntimeState.IDLE)

    def retried():
        def once():
            holder[0] = Held()
            raise OSError("link down")
        retry_with_backoff(once, SlowAnswer(2), SlowAnswer(0))

    return [place, beat, states, retried]


def main():
    import importlib
    if MODULE.startswith("@"):
        made = {"@hooks": hook_steps, "@callbacks": callback_steps}[MODULE]()

        def steps_for(reverse):
            return made[::-1] if reverse else made
    else:
        mod = importlib.import_module(MODULE)
        samples = build_samples()

        def steps_for(reverse):
            return calls_for(mod, samples, reverse)

    def forever(reverse):
        steps = steps_for(reverse)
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
