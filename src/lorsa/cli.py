"""The ``lorsa`` main command: serve, doctor, help, models, product, io and ovald.

The parser tree is built whole on every call: `io`'s and `ovald`'s modules import nothing beyond
the standard library when loaded, and each command imports what it needs when it runs, so a help
screen loads no library of the package's dependencies.
"""
import sys

# The status of a command ended by Ctrl+C, as for a program ended by SIGINT.
_INTERRUPTED_STATUS = 130


def _is_interrupt(exc: BaseException | None) -> bool:
    """Whether `exc` is Ctrl+C: a KeyboardInterrupt, or the ImportError that the import of a
    compiled module makes of one that came while it loaded."""
    seen: set[int] = set()
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, KeyboardInterrupt):
            return True
        if not isinstance(exc, ImportError):
            return False
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return False


def _say_interrupted() -> int:
    """Prints the interrupted line (without loading any module for it) and returns 130."""
    try:
        sys.stderr.write("[!!] interrupted\n")
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError):  # no standard error to write to
        pass
    return _INTERRUPTED_STATUS


# Ctrl+C while the modules below load, before `main` runs, ends the command as at any later moment.
try:
    import argparse
    import os
    import signal
    from collections.abc import Callable, Sequence
    from typing import TYPE_CHECKING, Any, Protocol, cast

    from lorsa import __version__, cmd_lang
except BaseException as _exc:
    if not _is_interrupt(_exc):
        raise
    raise SystemExit(_say_interrupted()) from None

if TYPE_CHECKING:
    from types import FrameType

    from _typeshed import SupportsWrite


def _on_ctrl_c(signum: int, frame: "FrameType | None") -> None:
    """Ctrl+C as Python's own handler takes it, except where the interrupt would be swallowed
    (printed as "Exception ignored" and lost): inside a finaliser or the import system's
    weak-reference callback it is asked for again, and so raised once that has returned."""
    code = frame.f_code if frame is not None else None
    if code is not None and (code.co_name == "__del__" or (
            code.co_name == "cb" and code.co_filename == "<frozen importlib._bootstrap>")):
        import _thread

        _thread.interrupt_main(signal.SIGINT)  # handled at the next check, not within this call
        return
    raise KeyboardInterrupt


try:
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, _on_ctrl_c)
except ValueError:  # imported on another thread than the main one: the signals are not ours to set
    pass

_SERVE_EXAMPLES = """\
Run the dashboard and the inspection server on this machine.

    lorsa serve

  Then open http://127.0.0.1:8000 in a browser.


1. ANOTHER PORT
---------------

  When 8000 is taken, or another instance already runs here:

    lorsa serve --port 8010


2. ACCESS FROM OTHER MACHINES ON THE LINE
-----------------------------------------

  Bind to every interface and require a token:

    lorsa serve --host 0.0.0.0 --token change-me-to-a-long-secret

  Outside loopback a token is required: without one the dashboard and the API
  would be open to everyone who can reach this machine.


3. A QUIETER OR A LOUDER CONSOLE
--------------------------------

  Quieter (polling requests are hidden already):

    lorsa serve --log-level warning

  Louder: hidden polling lines and raw library errors come back:

    set LORSA_DEBUG=1           (command prompt)
    $env:LORSA_DEBUG = "1"      (PowerShell)
    lorsa serve


4. TWO SERVERS AT ONCE
----------------------

  Each needs its own LORSA_CONFIG_DIR and LORSA_ARTIFACTS_DIR besides its own
  port: saving the machine I/O on one would otherwise change the other.
  LORSA_CACHE_DIR (downloaded models) is safe, and usually better shared.

    lorsa serve --port 8010


5. WHERE THINGS ARE KEPT
------------------------

  settings    site.yaml under %APPDATA%, in the lorsa folder
  artifacts   images and logs collected during runs
  cache       downloaded ONNX weights

Stop the server with Ctrl+C in its terminal. "lorsa serve --help" lists every option."""

# Optional libraries: (import name, what it gives, command that installs it).
_OPTIONAL = (
    ("harvesters", "GenICam cameras", 'pip install "lorsa[genicam]"'),
    ("genicam", "GenICam node access", 'pip install "lorsa[genicam]"'),
    ("torch", "GPU memory check, training", "pip install torch  (a CUDA build, see pytorch.org)"),
)
_REQUIRED = ("numpy", "onnxruntime", "pymodbus", "PIL", "scipy", "yaml")


def _err(text: str) -> None:
    sys.stderr.write(text + "\n")


def _out(text: str = "") -> None:
    sys.stdout.write(text + "\n")


# The line prefixes "[ok] ", "[!!] " and "[--] " are `cmd_devices`' `OK`, `BAD` and `DIM`; each
# handler that prints one imports them when it runs, so a help screen does not load that module.


# -- serve -------------------------------------------------------------------------------


def cmd_serve(args: argparse.Namespace) -> int:
    """``lorsa serve``: runs the line server (``lorsa.server.run``) with the parsed options and
    returns its exit status; ``lorsa serve help`` prints the worked examples instead."""
    if args.action == "help":
        _out(cmd_lang.guide("cli._SERVE_EXAMPLES", _SERVE_EXAMPLES))
        return 0
    if args.token is not None and not args.token.strip():
        # A blank token would be "required" and yet guessed by anyone.
        from lorsa.cmd_devices import BAD

        _err(f"{BAD}--token must not be empty or blank")
        return 1
    from lorsa import server

    return server.run(args)


# -- help --------------------------------------------------------------------------------


def cmd_help(args: argparse.Namespace) -> int:
    """``lorsa help``: prints the main help screen and the installation-check guide; returns 0."""
    from lorsa import cmd_guides

    args._parser.print_help()
    _out()
    _out(cmd_lang.guide("cmd_guides.GUIDE", cmd_guides.GUIDE))
    return 0


# -- doctor ------------------------------------------------------------------------------


def _version_of(dist: str) -> str | None:
    from importlib import metadata

    try:
        return metadata.version(dist)
    except metadata.PackageNotFoundError:
        return None


def _present(module: str) -> bool:
    from importlib.util import find_spec

    try:
        return find_spec(module) is not None
    except (ImportError, ValueError):
        return False


def _unusable_folder(folder: Any) -> str | None:
    """Why a folder the server writes into cannot be used, or None. Where the folder does not
    exist yet, a probe folder is made and removed again in the nearest part that exists, as
    the server would make it (permission bits alone say nothing in /proc or on a read-only
    mount); the folder itself is not created."""
    import tempfile
    from pathlib import Path

    path = Path(folder)
    probe = path
    while not probe.exists():  # the nearest part that exists is where the folder would be made
        if probe.parent == probe:
            break
        probe = probe.parent
    if not probe.is_dir():
        return f"{path} cannot be made: {probe} is not a folder"
    try:
        os.rmdir(tempfile.mkdtemp(prefix=".lorsa-doctor-", dir=probe))
    except OSError as exc:
        verb = "written" if probe == path else "made"
        return f"{path} cannot be {verb}: {exc.strerror or exc} in {probe}"
    return None


def _site_io_problems(cfg: Any) -> list[str]:
    """What a serve start or a run start would refuse in the site's ``io`` section and in each
    product's settings (its inspection modules, region and own ``io``), one line each, checked
    by the parts that read them; nothing is opened."""
    from lorsa import server
    from lorsa.io.factory import check_io

    problems = []
    raw = cfg.raw if isinstance(cfg.raw, dict) else {}
    site_io = raw.get("io")
    if site_io is None:
        site_io = server.default_io(cfg.artifacts_dir)
    elif isinstance(site_io, dict) and site_io.get("camera") is None:
        site_io = {**site_io, "camera": server.default_io(cfg.artifacts_dir)["camera"]}
    try:
        server.check_site_io(type(cfg)(raw={**raw, "io": site_io}, artifacts_dir=cfg.artifacts_dir, path=cfg.path))
    except (ValueError, TypeError) as exc:
        problems.append(str(exc))
        return problems  # every run start would be refused for the same reason
    products = cfg.artifacts_dir / "products"
    if not products.is_dir():
        return problems
    from lorsa.inspection import registry
    from lorsa.inspection.service import InspectionService
    from lorsa.management.product import ProductStore
    from lorsa.runtime.engine import _merge

    registry.load_builtin_modules()
    store = ProductStore(cfg.artifacts_dir)
    service = InspectionService(store, cfg.artifacts_dir)
    for product_id in store.ids():
        try:
            # The product's modules, their taught states against its settings (a module that
            # a run start would have to teach anew from images is refused there) and its io.
            service.verify(product_id)
            check_io(_merge(site_io, store.get(product_id).get("io") or {}))
        except (ValueError, TypeError, OSError) as exc:
            problems.append(f"product {product_id}: {exc}")
    return problems


def _not_a_model(path: Any) -> str | None:
    """Why a model file cannot be loaded (an ONNX file that onnxruntime cannot parse), or None."""
    if not str(path).lower().endswith(".onnx"):
        return None
    try:
        import onnxruntime  # type: ignore[import-untyped]

        onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    except ImportError:
        return None  # the library line above says it is missing
    except Exception as exc:  # the runtime's own error types: any failure to load is the finding
        first = str(exc).strip().splitlines()[0] if str(exc).strip() else type(exc).__name__
        return f"{path} is not a usable ONNX model ({first[:200]})"
    return None


def cmd_doctor(args: argparse.Namespace) -> int:
    """``lorsa doctor``: prints the versions, the libraries present, the folders in use, the
    settings as serve and a run start check them, and the weights of every inspection module.
    Returns 1 when a required library is missing, the site configuration cannot be read or
    used, a setting would be refused, or a model file it would call ready is no model; else 0."""
    import platform

    from lorsa.cmd_devices import BAD, DIM, OK

    status = 0
    _out(f"lorsa {__version__}  (Python {platform.python_version()}, {sys.platform})")
    _out("libraries:")
    for module in _REQUIRED:
        dist = {"PIL": "Pillow", "yaml": "PyYAML"}.get(module, module)
        version = _version_of(dist)
        if _present(module):
            _out(f"  {OK}{dist} {version or ''}".rstrip())
        else:
            _out(f"  {BAD}{dist} missing - pip install {dist}")
            status = 1
    for module, what, fix in _OPTIONAL:
        if _present(module):
            _out(f"  {OK}{module} {_version_of(module) or ''}".rstrip() + f"  ({what})")
        else:
            _out(f"  {DIM}{module} not installed ({what}) - {fix}")

    _out("folders:")
    try:
        from lorsa import config, homepaths

        site = config.site_path()
        _out(f"  config file    {site}" + ("" if site.is_file() else "  (not created yet)"))
        cfg = config.load_config()
        _out(f"  artifacts      {cfg.artifacts_dir}")
        problem = _unusable_folder(cfg.artifacts_dir)
        if problem:
            _out(f"  {BAD}the artifacts folder {problem} - fix {config.artifacts_setting(cfg)}")
            status = 1
        _out(f"  weights        {config.weights_root()}")
        _out(f"  cache          {homepaths.cache_dir()}")
    except Exception as exc:  # a broken site file is a finding, not a crash
        _out(f"  {BAD}configuration: {exc}")
        status = 1
        cfg = None

    if cfg is not None:
        _out("settings (as serve and a run start check them):")
        try:
            problems = _site_io_problems(cfg)
        except Exception as exc:  # a setting no check foresaw is still a finding
            problems = [f"cannot check the settings: {exc}"]
        for problem in problems:
            _out(f"  {BAD}{problem}")
        if problems:
            status = 1
        else:
            _out(f"  {OK}site io section and products")

    _out("inspection module weights:")
    try:
        from lorsa import weights

        report = weights.status()
    except Exception as exc:
        _out(f"  {DIM}cannot check weights: {exc}")
        return status
    for module, info in report.items():
        damaged = [why for why in (_not_a_model(row.get("path")) for row in info.get("files", [])
                                   if row.get("present") and row.get("path")) if why]
        if info.get("ready") and damaged:
            for why in damaged:
                _out(f"  {BAD}{module}: {why} - lorsa models download --module {module} --force")
            status = 1
        elif info.get("ready"):
            _out(f"  {OK}{module}: ready")
        else:
            missing = [row["name"] for row in info.get("files", []) if not row.get("present")]
            _out(f"  {DIM}{module}: missing {', '.join(missing)} - lorsa models download --module {module}")
    return status


# -- models ------------------------------------------------------------------------------


def _place_each(chosen: Sequence[str] | None, place: Callable[[Any, str], Sequence[str] | None],
                needs: str | None = None) -> int:
    """Runs `place(weights, module)` for the chosen modules (default: all), reporting the files
    each put in place (`needs`: the use they were chosen for); `place` returns None for a module
    it passes over. A WeightsError ends the run."""
    from lorsa import weights
    from lorsa.cmd_devices import BAD, OK

    from lorsa.cmd_devices import DIM

    try:
        for module in chosen or weights.known_modules():
            paths = place(weights, module)
            if paths is None:
                continue
            if paths:
                _out(f"{OK}{module}: {len(paths)} file(s) in place")
            else:  # nothing that use needs: no success to report
                _out(f"{DIM}{module}: no files{' for ' + needs if needs else ''} - nothing was fetched")
    except weights.WeightsError as exc:
        _err(f"{BAD}{exc}")
        return 1
    return 0


def cmd_models_download(args: argparse.Namespace) -> int:
    """``lorsa models download``: fetches the weights of the ``--module`` modules (default: all),
    only what ``--for`` needs, again with ``--force``, from the mirror first with ``--mirror-first``.
    Prints one line per module; returns 1 after the first module that fails, else 0."""
    return _place_each(args.module, lambda weights, module: weights.download_module(
        module, force=args.force, needs=args.needs, mirror_first=args.mirror_first), args.needs)


def cmd_models_import(args: argparse.Namespace) -> int:
    """``lorsa models import FOLDER``: copies the model files of the ``--module`` modules (default:
    every module with a file in the folder, directly or in a sub-folder named after the module)
    into the cache, checked against the manifest. Returns 1 when the folder is missing or a module
    fails, else 0."""
    from pathlib import Path

    from lorsa.cmd_devices import BAD, DIM

    if not args.folder:  # Path("") is the current folder, which nobody named
        _err(f"{BAD}no folder given: name the folder that holds the model files")
        return 1
    source = Path(os.path.expanduser(args.folder))
    if not source.is_dir():
        _err(f"{BAD}not a folder: {source}")
        return 1

    def place(weights: Any, module: str) -> Sequence[str] | None:
        files = weights.module_files_for(module, args.needs)
        # Without --module, a module none of whose files are in the folder is simply not on this drive.
        if not args.module and not any((source / n).is_file() or (source / module / n).is_file() for n in files):
            _out(f"{DIM}{module}: nothing to import from {source}")
            return None
        return weights.import_module_files(module, str(source), needs=args.needs)

    return _place_each(args.module, place, args.needs)


def cmd_models_path(args: argparse.Namespace) -> int:
    """``lorsa models path``: prints the folder that holds the downloaded weights; returns 0."""
    from pathlib import Path

    from lorsa import homepaths, weights

    _out(str(Path(homepaths.cache_dir()) / "models" / weights.MODEL_SET))
    return 0


def cmd_models_status(args: argparse.Namespace) -> int:
    """``lorsa models status``: prints, per module, whether its weights are ready and where each
    file is. Returns 1 when the manifest cannot be read, else 0."""
    from lorsa import weights
    from lorsa.cmd_devices import BAD, DIM, OK

    try:
        report = weights.status()
    except weights.WeightsError as exc:
        _err(f"{BAD}{exc}")
        return 1
    for module, info in report.items():
        _out(f"{OK if info.get('ready') else DIM}{module}: {'ready' if info.get('ready') else 'incomplete'}")
        for row in info.get("files", []):
            where = row.get("path") if row.get("present") else "missing"
            _out(f"    {row['name']:<32} {where}")
    return 0


def cmd_models_verify(args: argparse.Namespace) -> int:
    """``lorsa models verify``: checks every cached weight file against its SHA-256 in the manifest.
    Returns 1 when a file does not match (or the manifest cannot be read), else 0."""
    from pathlib import Path

    from lorsa import weights
    from lorsa.cmd_devices import BAD, DIM, OK

    bad = checked = 0
    try:
        for module in weights.known_modules():
            for name, spec in weights.module_files(module).items():
                path = Path(weights.cache_dir(module)) / name
                if not path.is_file():
                    continue
                if not spec.get("sha256"):
                    _out(f"{DIM}{module}/{name}: the manifest holds no SHA-256 for it")
                    continue
                checked += 1
                try:
                    weights.verify(str(path), spec["sha256"], spec.get("size"))
                    _out(f"{OK}{module}/{name}")
                except weights.ChecksumMismatch as exc:
                    bad += 1
                    _out(f"{BAD}{module}/{name}: {exc}")
    except weights.WeightsError as exc:
        _err(f"{BAD}{exc}")
        return 1
    if bad:
        _err(f"{BAD}{bad} of {checked} cached file(s) failed - fetch them again with "
             "lorsa models download --force")
        return 1
    _out(f"{OK}{checked} cached file(s) match their SHA-256" if checked else f"{DIM}no cached files to check")
    return 0


# -- product -----------------------------------------------------------------------------


def _os_text(exc: OSError) -> str:
    """"Is a directory: x.zip" rather than the "[Errno 21] ..." form."""
    if exc.strerror and exc.filename:
        return f"{exc.strerror}: {exc.filename}"
    return str(exc)


def _artifacts_root() -> Any:
    from lorsa import config

    return config.load_config().artifacts_dir


def _package_step(step: Callable[[], Any], cannot: str) -> Any:
    """Runs one step on a product package and returns its result; a refused package or a file
    error is reported on standard error (the latter after `cannot`) and gives None."""
    from lorsa import portability
    from lorsa.cmd_devices import BAD

    try:
        return step()
    except (portability.PortabilityError, ValueError) as exc:  # a refused package or product id
        _err(f"{BAD}{exc}")
    except OSError as exc:
        _err(f"{BAD}{cannot}: {_os_text(exc)}")
    return None


def cmd_product_export(args: argparse.Namespace) -> int:
    """``lorsa product export ID -o FILE``: packs the taught product into one .zip (the teaching
    images only with ``--with-images``). Returns 1 when the product cannot be packed or the file
    written, else 0."""
    from lorsa import portability
    from lorsa.cmd_devices import OK

    manifest = _package_step(lambda: portability.export_product(
        args.product_id, args.out, with_images=args.with_images, root=_artifacts_root()),
        f"cannot export {args.product_id}")
    if manifest is None:
        return 1
    files = manifest.get("files", {})
    size = sum(int(f.get("size", 0)) for f in files.values())
    _out(f"{OK}{args.product_id} -> {args.out}  ({len(files)} files, {size} bytes"
         f"{', with images' if args.with_images else ''})")
    return 0


def _plain_id(text: str) -> bool:
    """Whether a new product id keeps to the rule the refusals state: letters, digits, '-', '_'
    and '.' (the store's own check, which also takes older ids, comes after)."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:  # undecodable bytes: the package's own check says so in its words
        return True
    return bool(text) and all(c.isalnum() or c in "-_." for c in text)


def cmd_product_import(args: argparse.Namespace) -> int:
    """``lorsa product import FILE``: loads a product package made elsewhere, under ``--as`` ID if
    given, replacing an existing product only with ``--force``. Returns 1 when the package is refused
    or cannot be read, else 0."""
    from lorsa import portability
    from lorsa.cmd_devices import BAD, OK

    if args.product_id is not None and not _plain_id(args.product_id):
        _err(f"{BAD}--as: product id {args.product_id!r} is not a plain folder name; "
             "use letters, digits, '-', '_' or '.'")
        return 1

    beside_before: set[str] = set()

    def step() -> Any:
        manifest = portability.peek(args.archive)
        _out(f"package: {manifest.get('product_id')}  ({len(manifest.get('files', {}))} files, "
             f"made by lorsa {manifest.get('lorsa')})")
        root = _artifacts_root()
        if args.force:
            beside_before.update(_imported_histories(args.product_id or manifest.get("product_id"), root))
        return portability.import_product(args.archive, product_id=args.product_id, force=args.force, root=root)

    folder = _package_step(step, "cannot import the package")
    if folder is None:
        return 1
    _out(f"{OK}imported into {folder}")
    if args.force:
        for name in sorted(set(_imported_histories(folder.name, folder.parent.parent)) - beside_before):
            _out(f"  this machine's history is kept; the package's history is in logs/imported/{name}")
    return 0


def _good_images(folder: str) -> list[Any] | None:
    """The images of a folder (in name order), or None after saying on standard error why
    there are none to teach from."""
    import pathlib

    from lorsa.cmd_devices import BAD
    from lorsa.io.camera.still_reader import _EXTS
    from lorsa.utils.imaging import decode_image

    base = pathlib.Path(folder)
    if not base.is_dir():
        _err(f"{BAD}--images: {folder!r} is not a folder; name the folder that holds the good part images")
        return None
    images = []
    for f in sorted(p for p in base.iterdir() if p.suffix.lower() in _EXTS and p.is_file()):
        try:
            images.append(decode_image(f.read_bytes()))
        except (OSError, ValueError) as exc:
            _err(f"{BAD}--images: cannot read {f}: {_os_text(exc) if isinstance(exc, OSError) else exc}")
            return None
    if not images:
        _err(f"{BAD}--images: {folder!r} holds no image ({', '.join(sorted(_EXTS))})")
        return None
    return images


def cmd_product_teach(args: argparse.Namespace) -> int:
    """``lorsa product teach ID [--images FOLDER]``: teaches every inspection module of the product
    again, from the good part images in FOLDER or from its settings alone, and keeps the states with
    the settings they were taught from. Returns 1 when the product or a module refuses, else 0."""
    from lorsa.cmd_devices import BAD, OK
    from lorsa.inspection import registry
    from lorsa.inspection.service import InspectionService
    from lorsa.management.product import ProductStore

    root = _artifacts_root()
    products = ProductStore(root)
    try:
        known = products.exists(args.product_id)
    except OSError as exc:  # a name the file system refuses (too long, ...)
        _err(f"{BAD}bad product id: {_os_text(exc)}")
        return 1
    if not known:
        _err(f"{BAD}unknown product: {args.product_id}")
        return 1
    images: list[Any] = []
    if args.images is not None:
        found = _good_images(args.images)
        if found is None:
            return 1
        images = found
    registry.load_builtin_modules()
    try:
        states = InspectionService(products, root).teach(args.product_id, images)
    except (ValueError, TypeError) as exc:
        _err(f"{BAD}{args.product_id}: {exc}")
        return 1
    source = f"{len(images)} good part images" if images else "its settings alone"
    for state in states:
        _out(f"{OK}{args.product_id}: module {state.module} taught from {source}")
    return 0


def _imported_histories(product_id: Any, root: Any) -> list[str]:
    """The package histories that forced imports have kept beside the product's own history."""
    from lorsa import paths

    try:
        return [p.name for p in (paths.product_logs_dir(product_id, root) / "imported").iterdir()]
    except (OSError, ValueError, TypeError):
        return []


# -- the tree ----------------------------------------------------------------------------


class _SubCommands(Protocol):
    """What a command's parser is added to: the object ``add_subparsers()`` returns."""

    def add_parser(self, name: str, **kwargs: Any) -> argparse.ArgumentParser: ...


def _add_serve(sub: _SubCommands, root: argparse.ArgumentParser) -> None:
    p = sub.add_parser("serve", help="run the local server and dashboard")
    p.add_argument("action", nargs="?", choices=["help"],
                   help="`help` shows worked examples instead of starting the server")
    p.add_argument("--host", default="127.0.0.1", help="bind address (default: 127.0.0.1)")
    p.add_argument("--port", type=int, default=8000, help="bind port (default: 8000)")
    p.add_argument("--token", default=None, help="require this token when not on loopback")
    p.add_argument("--reload", action="store_true", help="reload on code changes (development)")
    p.add_argument("--log-level", default="info", choices=["critical", "error", "warning", "info", "debug"],
                   help="how much the server writes to its console")
    p.set_defaults(func=cmd_serve)


def _add_doctor(sub: _SubCommands, root: argparse.ArgumentParser) -> None:
    sub.add_parser("doctor", help="diagnose the installation").set_defaults(func=cmd_doctor)


def _add_help(sub: _SubCommands, root: argparse.ArgumentParser) -> None:
    sub.add_parser("help", help="show this help, with worked examples").set_defaults(func=cmd_help, _parser=root)


def _add_models(sub: _SubCommands, root: argparse.ArgumentParser) -> None:
    models = sub.add_parser("models", help="manage model weights")
    msub = models.add_subparsers(dest="models_command", metavar="<action>", required=True)
    p = msub.add_parser("download", help="fetch weights over the network")
    p.add_argument("--module", action="append", help="repeatable; default: all")
    p.add_argument("--force", action="store_true", help="re-download even if present")
    p.add_argument("--for", dest="needs", choices=["inference", "training"],
                   help="fetch only what that use needs. Training assets are much larger")
    p.add_argument("--mirror-first", action="store_true", help="try our mirror before the original source")
    p.set_defaults(func=cmd_models_download)
    p = msub.add_parser("import", help="load weights from a folder (offline sites)")
    p.add_argument("folder", help="folder holding the model files")
    p.add_argument("--module", action="append", help="repeatable; default: all")
    p.add_argument("--for", dest="needs", choices=["inference", "training"],
                   help="import only what that use needs. Training assets are much larger")
    p.set_defaults(func=cmd_models_import)
    msub.add_parser("path", help="print the cache directory").set_defaults(func=cmd_models_path)
    msub.add_parser("status", help="what is downloaded and where").set_defaults(func=cmd_models_status)
    msub.add_parser("verify", help="re-check SHA-256 of cached files").set_defaults(func=cmd_models_verify)


def _add_product(sub: _SubCommands, root: argparse.ArgumentParser) -> None:
    product = sub.add_parser("product", help="move a taught product between machines")
    psub = product.add_subparsers(dest="product_command", metavar="<action>", required=True)
    p = psub.add_parser("export", help="pack a taught product into one file")
    p.add_argument("product_id")
    p.add_argument("-o", "--out", required=True, help="the .zip to write")
    p.add_argument("--with-images", action="store_true",
                   help="include the teaching images. They are factory photos - off by default")
    p.set_defaults(func=cmd_product_export)
    p = psub.add_parser("import", help="load a product package made elsewhere")
    p.add_argument("archive")
    p.add_argument("--as", dest="product_id", default=None, help="store it under a different product id")
    p.add_argument("--force", action="store_true", help="replace an existing product")
    p.epilog = _own_text(_IMPORT_FORCE_TEXT)
    p.set_defaults(func=cmd_product_import)
    p = psub.add_parser("teach", help=_own_text("teach a product's inspection modules again"))
    p.add_argument("product_id")
    p.add_argument("--images", default=None, metavar="FOLDER",
                   help=_own_text("a folder of good part images to teach from; without it, each module is "
                                  "taught from its settings alone"))
    p.set_defaults(func=cmd_product_teach)


_IMPORT_FORCE_TEXT = (
    "With --force the package's files replace the product's, other files stay. This machine's history "
    "(logs/) stays the product's history; the package's history is kept beside it in "
    "logs/imported/<package file name>-<UTC time>/. Refused while the product's run is active.")

# Help texts of this command's own that the shared Korean table does not hold.
OWN_TEXTS_KO = {
    _IMPORT_FORCE_TEXT:
        "--force 를 주면 패키지의 파일이 제품의 파일을 대신하고, 다른 파일은 남는다. 이 PC 의 이력(logs/)은 "
        "그대로 제품의 이력으로 남고, 패키지의 이력은 그 옆 logs/imported/<패키지 파일 이름>-<UTC 시각>/ 에 "
        "보관한다. 제품의 실행이 돌고 있는 동안에는 거부한다.",
    "teach a product's inspection modules again": "제품의 검사 모듈을 다시 학습한다",
    "a folder of good part images to teach from; without it, each module is taught from its settings alone":
        "학습에 쓸 양품 이미지 폴더. 없으면 각 모듈을 설정만으로 학습한다",
}


def _own_text(english: str) -> str:
    return OWN_TEXTS_KO[english] if cmd_lang.is_ko() else english


# What adds each of the main command's own commands, in the order of the help screen (`io` and
# `ovald` follow, added by their modules); each is given the sub-parsers and the main parser.
_COMMANDS = (_add_serve, _add_doctor, _add_help, _add_models, _add_product)


class _UnwrittenOutput(Exception):
    """Standard output (or a help screen) could not be written, for another reason than a reader
    gone away."""


class _HelpFormatter(argparse.HelpFormatter):
    """Each option's help ends with its default, unless it has none worth showing or its text
    gives it already."""

    def _get_help_string(self, action: argparse.Action) -> str | None:
        text = action.help or ""
        default = action.default
        if (not action.option_strings or default is None or default is False or default == ""
                or default is argparse.SUPPRESS or "default" in text.lower() or "%(default)" in text
                or "기본" in text):
            return action.help
        return (text + " " if text else "") + str(cmd_lang.t("(default: %(default)s)"))


class _Parser(argparse.ArgumentParser):
    """The parser of every ``lorsa`` command: a help screen or usage text that cannot be written
    (a full disk) fails the command, where argparse itself passes over it in silence. Help
    screens show the options' defaults."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("formatter_class", _HelpFormatter)
        super().__init__(*args, **kwargs)

    def _print_message(self, message: str, file: "SupportsWrite[str] | None" = None) -> None:
        if not message:
            return
        out = file or sys.stderr
        if out is None:
            return
        try:
            out.write(message)
        except BrokenPipeError:
            raise
        except OSError as exc:
            raise _UnwrittenOutput(exc.strerror or str(exc)) from exc


def build_parser() -> argparse.ArgumentParser:
    """The whole ``lorsa`` parser tree, texts in English (``cmd_lang.translate_parser`` swaps them
    for Korean)."""
    parser = _Parser(prog="lorsa", description="Machine vision inspection for production lines")
    parser.add_argument("--version", action="version", version=f"lorsa {__version__}")
    # Its sub-parsers are _Parser too; the modules that add commands take any argparse parser.
    sub = cast("argparse._SubParsersAction[argparse.ArgumentParser]",
               parser.add_subparsers(dest="command", metavar="<command>"))
    for add in _COMMANDS:
        add(sub, parser)
    from lorsa import cmd_devices, trainguide

    cmd_devices.add_parser(sub)
    trainguide.add_parser(sub)
    return parser


# The status of a command whose reader went away, as for a program ended by SIGPIPE.
_BROKEN_PIPE_STATUS = 141


def _closed_outputs_to_devnull() -> None:
    """A command started with its output closed (``>&-``) runs with that output discarded."""
    for name in ("stdout", "stderr"):
        if getattr(sys, name) is None:
            setattr(sys, name, open(os.devnull, "w", encoding="utf-8"))


def _discard_stdout() -> None:
    """What is still buffered for a reader that went away goes nowhere, also at exit."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):  # no file behind sys.stdout (a test's capture)
        pass


# The status of a command whose output could not be written (a full disk, ``> /dev/full``).
_UNWRITTEN_STATUS = 1


def _flush_stdout() -> None:
    """Flushes standard output; a write error there is raised as ``_UnwrittenOutput``, so that it
    is not taken for an error of the command."""
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise _UnwrittenOutput(exc.strerror or str(exc)) from exc


def _ignore_late_interrupts() -> None:
    """The command has its status: a Ctrl+C while the interpreter ends changes nothing (it would
    end the process by the signal instead, its status and last lines lost)."""
    try:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:  # not the main thread: the signals are not ours to set
        pass


def main(argv: Sequence[str] | None = None) -> int:
    """Runs one ``lorsa`` command and returns its exit status (``SystemExit`` from the parser aside).

    Output closed or cut off (``lorsa doctor | head -1``) ends the command quietly, as other
    command-line tools end; output that could not be written (a full disk) ends it with status 1,
    also after a help screen."""
    try:
        _closed_outputs_to_devnull()
        try:
            status = _run(argv)
        finally:
            # A reader that went away, or a full disk, is found here, not by the flush at exit.
            _flush_stdout()
        if argv is None:
            _ignore_late_interrupts()
        return status
    except BrokenPipeError:
        _discard_stdout()
        return _BROKEN_PIPE_STATUS
    except _UnwrittenOutput as exc:
        _discard_stdout()
        try:
            from lorsa.cmd_devices import BAD

            _err(f"{BAD}cannot write the output: {exc}")
        except OSError:
            pass
        return _UNWRITTEN_STATUS
    except BaseException as exc:
        # Ctrl+C at any moment: while the parser is built, a command's modules load or it runs.
        if not _is_interrupt(exc):
            raise
        return _say_interrupted()


def _run(argv: Sequence[str] | None) -> int:
    argv = cmd_lang.consume_lang_flags(sys.argv[1:] if argv is None else argv)
    parser = build_parser()
    cmd_lang.translate_parser(parser)
    args = parser.parse_args(argv)
    func = getattr(args, "func", None)
    if func is None:
        parser.print_help()
        return 0
    try:
        return int(func(args) or 0)
    except BrokenPipeError:
        raise
    except Exception as exc:
        # An unforeseen failure is still a message, not a stack trace; LORSA_DEBUG shows the trace.
        # Ctrl+C while a compiled module loads arrives here as an ImportError: `main` reports it.
        if os.environ.get("LORSA_DEBUG") or _is_interrupt(exc):
            raise
        from lorsa.cmd_devices import BAD

        # The error's own words; its class name only when it has none.
        _err(f"{BAD}{_os_text(exc) if isinstance(exc, OSError) else str(exc) or type(exc).__name__}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
