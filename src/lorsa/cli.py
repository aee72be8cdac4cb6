"""The ``lorsa`` main command: serve, doctor, help, models, product, io and ovald.

Start-up stays light: only ``argparse`` and the language switch are loaded to build the main
parser, a command's own parser is made (and `io`'s or `ovald`'s module loaded) when that
command is used, and each command imports what it needs when it runs, so ``lorsa --help`` and
``lorsa io --help`` cost no more than a plain parser tree.
"""
import argparse
import os
import sys

from lorsa import __version__, cmd_lang

OK, BAD, DIM = "[ok] ", "[!!] ", "[--] "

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


# -- serve -------------------------------------------------------------------------------


def cmd_serve(args) -> int:
    """Starts the line server, or prints its examples page with ``lorsa serve help``."""
    if args.action == "help":
        _out(cmd_lang.guide("cli._SERVE_EXAMPLES", _SERVE_EXAMPLES))
        return 0
    from lorsa import server

    return server.run(args)


# -- help --------------------------------------------------------------------------------


def cmd_help(args) -> int:
    """Prints the main help and the installation-check guide."""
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


def cmd_doctor(args) -> int:
    """Versions, libraries, folders in use and the weights of every inspection module."""
    import platform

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
        _out(f"  weights        {config.weights_root()}")
        _out(f"  cache          {homepaths.cache_dir()}")
    except Exception as exc:  # a broken site file is a finding, not a crash
        _out(f"  {BAD}configuration: {exc}")
        status = 1

    _out("inspection module weights:")
    try:
        from lorsa import weights

        report = weights.status()
    except Exception as exc:
        _out(f"  {DIM}cannot check weights: {exc}")
        return status
    for module, info in report.items():
        if info.get("ready"):
            _out(f"  {OK}{module}: ready")
        else:
            missing = [row["name"] for row in info.get("files", []) if not row.get("present")]
            _out(f"  {DIM}{module}: missing {', '.join(missing)} - lorsa models download --module {module}")
    return status


# -- models ------------------------------------------------------------------------------


def _place_each(chosen, place) -> int:
    """Runs `place(weights, module)` for the chosen modules (default: all), reporting the files
    each put in place; `place` returns None for a module it passes over. A WeightsError ends the run."""
    from lorsa import weights

    try:
        for module in chosen or weights.known_modules():
            paths = place(weights, module)
            if paths is not None:
                _out(f"{OK}{module}: {len(paths)} file(s) in place")
    except weights.WeightsError as exc:
        _err(f"{BAD}{exc}")
        return 1
    return 0


def cmd_models_download(args) -> int:
    return _place_each(args.module, lambda weights, module: weights.download_module(
        module, force=args.force, needs=args.needs, mirror_first=args.mirror_first))


def cmd_models_import(args) -> int:
    from pathlib import Path

    source = Path(os.path.expanduser(args.folder))
    if not source.is_dir():
        _err(f"{BAD}not a folder: {source}")
        return 1

    def place(weights, module):
        files = weights.module_files_for(module, args.needs)
        # Without --module, a module none of whose files are in the folder is simply not on this drive.
        if not args.module and not any((source / n).is_file() or (source / module / n).is_file() for n in files):
            _out(f"{DIM}{module}: nothing to import from {source}")
            return None
        return weights.import_module_files(module, str(source), needs=args.needs)

    return _place_each(args.module, place)


def cmd_models_path(args) -> int:
    from pathlib import Path

    from lorsa import homepaths, weights

    _out(str(Path(homepaths.cache_dir()) / "models" / weights.MODEL_SET))
    return 0


def cmd_models_status(args) -> int:
    from lorsa import weights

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


def cmd_models_verify(args) -> int:
    from pathlib import Path

    from lorsa import weights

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


def _artifacts_root():
    from lorsa import config

    return config.load_config().artifacts_dir


def cmd_product_export(args) -> int:
    from lorsa import portability

    try:
        manifest = portability.export_product(args.product_id, args.out, with_images=args.with_images,
                                              root=_artifacts_root())
    except portability.PortabilityError as exc:
        _err(f"{BAD}{exc}")
        return 1
    except OSError as exc:
        _err(f"{BAD}cannot export {args.product_id}: {_os_text(exc)}")
        return 1
    files = manifest.get("files", {})
    size = sum(int(f.get("size", 0)) for f in files.values())
    _out(f"{OK}{args.product_id} -> {args.out}  ({len(files)} files, {size} bytes"
         f"{', with images' if args.with_images else ''})")
    return 0


def cmd_product_import(args) -> int:
    from lorsa import portability

    try:
        manifest = portability.peek(args.archive)
        _out(f"package: {manifest.get('product_id')}  ({len(manifest.get('files', {}))} files, "
             f"made by lorsa {manifest.get('lorsa')})")
        folder = portability.import_product(args.archive, product_id=args.product_id, force=args.force,
                                            root=_artifacts_root())
    except portability.PortabilityError as exc:
        _err(f"{BAD}{exc}")
        return 1
    except OSError as exc:
        _err(f"{BAD}cannot import the package: {_os_text(exc)}")
        return 1
    _out(f"{OK}imported into {folder}")
    return 0


# -- the tree ----------------------------------------------------------------------------


# A command's parser is made the first time it is looked up: ``lorsa --help`` needs only the
# main parser and one summary line per command, ``lorsa io --help`` only the `io` branch.
# Until then ``add_parser`` hands out a _Recorded stand-in that keeps the calls made on it.


class _Recorded:
    """The calls made on a sub-command's parser before the parser itself exists."""

    def __init__(self, kwargs: dict):
        self.kwargs = kwargs
        self.calls: list = []

    def add_argument(self, *args, **kwargs) -> None:
        self.calls.append(("add_argument", args, kwargs))

    def set_defaults(self, **kwargs) -> None:
        self.calls.append(("set_defaults", (), kwargs))

    def add_subparsers(self, **kwargs) -> "_RecordedSubParsers":
        sub = _RecordedSubParsers()
        self.calls.append(("add_subparsers", sub, kwargs))
        return sub

    def make(self, parser_class) -> argparse.ArgumentParser:
        parser = parser_class(**self.kwargs)
        for method, args, kwargs in self.calls:
            if method == "add_subparsers":
                # Its own sub-commands wait for their first use in turn.
                action = parser.add_subparsers(action=_LazySubParsers, **kwargs)
                for name, recorded in args.parsers:
                    action.add_parser(name, _recorded=recorded, **recorded.kwargs)
            else:
                getattr(parser, method)(*args, **kwargs)
        return parser


class _RecordedSubParsers:
    """``add_subparsers`` of a parser not made yet: the sub-commands added to it, recorded."""

    def __init__(self):
        self.parsers: list = []

    def add_parser(self, name: str, **kwargs) -> _Recorded:
        recorded = _Recorded(kwargs)
        self.parsers.append((name, recorded))
        return recorded


class _Parsers(dict):
    """Name -> parser, each parser made from its recorded calls when first looked up."""

    def __init__(self, action):
        super().__init__()
        self._action = action
        self._when_made: list = []

    def __getitem__(self, name):
        value = dict.__getitem__(self, name)
        if isinstance(value, _Branch):
            value = value.record(self._action, name)
        if isinstance(value, _Recorded):
            value = value.make(self._action._parser_class)
            dict.__setitem__(self, name, value)
            for hook in self._when_made:
                hook(value)
        return value

    def get(self, name, default=None):
        return self[name] if name in self else default

    def values(self):
        return [self[name] for name in self]

    def items(self):
        return [(name, self[name]) for name in self]

    def made_so_far(self, when_made):
        """The parsers made already; `when_made(parser)` is called for each one made later."""
        self._when_made.append(when_made)
        return [v for v in dict.values(self) if not isinstance(v, (_Recorded, _Branch))]


class _Branch:
    """A command whose parser another module attaches: that module is loaded only when needed."""

    def __init__(self, attach):
        self.attach = attach

    def record(self, action, name: str) -> _Recorded:
        stand_in = _RecordedSubParsers()
        self.attach(stand_in)
        (got, recorded), = stand_in.parsers
        if got != name:
            raise RuntimeError(f"the {name!r} branch attached {got!r}")
        recorded.kwargs.pop("help", None)
        if recorded.kwargs.get("prog") is None:
            recorded.kwargs["prog"] = f"{action._prog_prefix} {name}"
        return recorded


class _LazySubParsers(argparse._SubParsersAction):
    """Sub-parsers whose parsers are made on first use (summary lines are kept at once)."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._name_parser_map = self.choices = _Parsers(self)

    def add_parser(self, name, _recorded=None, **kwargs):
        if kwargs.get("aliases"):
            return super().add_parser(name, **kwargs)
        kwargs.pop("aliases", None)
        if kwargs.get("prog") is None:
            kwargs["prog"] = f"{self._prog_prefix} {name}"
        if name in self._name_parser_map:
            raise argparse.ArgumentError(self, argparse._("conflicting subparser: %s") % name)
        if "help" in kwargs:
            self._choices_actions.append(self._ChoicesPseudoAction(name, (), kwargs.pop("help")))
        if _recorded is None:
            _recorded = _Recorded(kwargs)
        else:
            _recorded.kwargs = kwargs
        dict.__setitem__(self._name_parser_map, name, _recorded)
        return _recorded

    def add_branch(self, name: str, help: str, attach) -> None:
        """A command whose `attach(sub)` adds its parser; its summary line is `help`."""
        if name in self._name_parser_map:
            raise argparse.ArgumentError(self, argparse._("conflicting subparser: %s") % name)
        self._choices_actions.append(self._ChoicesPseudoAction(name, (), help))
        dict.__setitem__(self._name_parser_map, name, _Branch(attach))



def build_parser() -> argparse.ArgumentParser:
    """The whole parser tree, texts in English (``translate_parser`` swaps them for Korean); each
    command's parser is made when that command is first looked up."""
    parser = argparse.ArgumentParser(prog="lorsa", description="Machine vision inspection for production lines")
    parser.add_argument("--version", action="version", version=f"lorsa {__version__}")
    sub = parser.add_subparsers(action=_LazySubParsers, dest="command", metavar="<command>")

    p = sub.add_parser("serve", help="run the local server and dashboard")
    p.add_argument("action", nargs="?", choices=["help"],
                   help="`help` shows worked examples instead of starting the server")
    p.add_argument("--host", default="127.0.0.1", help="bind address (default: 127.0.0.1)")
    p.add_argument("--port", type=int, default=8000, help="bind port (default: 8000)")
    p.add_argument("--token", default=None, help="require this token when not on loopback")
    p.add_argument("--reload", action="store_true", help="reload on code changes (development)")
    p.add_argument("--log-level", default="info", choices=["critical", "error", "warning", "info", "debug"])
    p.set_defaults(func=cmd_serve)

    p = sub.add_parser("doctor", help="diagnose the installation")
    p.set_defaults(func=cmd_doctor)

    p = sub.add_parser("help", help="show this help, with worked examples")
    p.set_defaults(func=cmd_help, _parser=parser)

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
    p = msub.add_parser("path", help="print the cache directory")
    p.set_defaults(func=cmd_models_path)
    p = msub.add_parser("status", help="what is downloaded and where")
    p.set_defaults(func=cmd_models_status)
    p = msub.add_parser("verify", help="re-check SHA-256 of cached files")
    p.set_defaults(func=cmd_models_verify)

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
    p.set_defaults(func=cmd_product_import)

    # The summary lines are the ones these modules give their commands (checked by the tests).
    sub.add_branch("io", "test cameras, triggers and PLC output by hand", _attach_io)
    sub.add_branch("ovald", "how to train your own anomaly model, step by step", _attach_ovald)
    return parser


def _attach_io(sub) -> None:
    from lorsa import cmd_devices

    cmd_devices.add_parser(sub)


def _attach_ovald(sub) -> None:
    from lorsa import trainguide

    trainguide.add_parser(sub)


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


def main(argv=None) -> int:
    """Runs one ``lorsa`` command and returns its exit status (``SystemExit`` from the parser aside).

    Output closed or cut off (``lorsa doctor | head -1``) ends the command quietly, as other
    command-line tools end."""
    _closed_outputs_to_devnull()
    try:
        try:
            return _run(argv)
        finally:
            # A reader that went away is found here, not by the flush at exit.
            sys.stdout.flush()
    except BrokenPipeError:
        _discard_stdout()
        return _BROKEN_PIPE_STATUS


def _run(argv) -> int:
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
    except KeyboardInterrupt:
        _err(f"{BAD}interrupted")
        return 130
    except BrokenPipeError:
        raise
    except Exception as exc:
        # An unforeseen failure is still a message, not a stack trace; LORSA_DEBUG shows the trace.
        if os.environ.get("LORSA_DEBUG"):
            raise
        _err(f"{BAD}{type(exc).__name__}: {exc}")
        return 1


if __name__ == "__main__":
    sys.exit(main())
