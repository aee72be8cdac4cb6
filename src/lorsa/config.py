"""Site configuration: the site file ``site.yaml``, the artifacts root and the weights folder.

Every answer is computed afresh from the environment on each call, so a process (or a test)
that changes ``LORSA_CONFIG``, ``LORSA_ARTIFACTS_DIR`` or ``LORSA_WEIGHTS_DIR`` is seen at once.
"""
from __future__ import annotations

import os
import pathlib
import stat
from dataclasses import dataclass, field
from typing import Any

import yaml

from lorsa import homepaths


def _env(name: str) -> str | None:
    value = os.environ.get(name)
    return value or None


def _absolute(text: str) -> pathlib.Path:
    return pathlib.Path(os.path.expanduser(text)).resolve()


def weights_root() -> pathlib.Path:
    """The folder of hand-placed model weights (``LORSA_WEIGHTS_DIR``, else ``<data>/weights``)."""
    value = _env("LORSA_WEIGHTS_DIR")
    if value:
        return _absolute(value)
    return pathlib.Path(homepaths.data_dir()) / "weights"


def site_path() -> pathlib.Path:
    """The site file: ``LORSA_CONFIG`` when set, else ``site.yaml`` in the configuration folder."""
    value = _env("LORSA_CONFIG")
    if value:
        return _absolute(value)
    return pathlib.Path(homepaths.config_dir()) / "site.yaml"


def _default_artifacts_dir() -> pathlib.Path:
    value = _env("LORSA_ARTIFACTS_DIR")
    if value:
        return _absolute(value)
    return pathlib.Path(homepaths.data_dir()) / "artifacts"


@dataclass
class SiteConfig:
    """The loaded site document (``raw``) and the artifacts root it names."""

    raw: dict[str, Any] = field(default_factory=dict)
    artifacts_dir: pathlib.Path = field(default_factory=_default_artifacts_dir)
    path: pathlib.Path | None = None

    @property
    def io(self) -> dict[str, Any]:
        """The machine-level I/O section (camera, trigger, sinks); empty when the file has none."""
        section = self.raw.get("io")
        return section if isinstance(section, dict) else {}


def artifacts_setting(cfg: SiteConfig) -> str:
    """The setting that chose the artifacts folder of `cfg`, as a person would look for it (for a
    message that says what to fix)."""
    site = cfg.raw.get("site") if isinstance(cfg.raw, dict) else None
    if isinstance(site, dict) and site.get("artifacts_dir"):
        return f"site.artifacts_dir in {cfg.path}"
    if os.environ.get("LORSA_ARTIFACTS_DIR"):
        return "LORSA_ARTIFACTS_DIR"
    return "the default: set site.artifacts_dir in the site file or LORSA_ARTIFACTS_DIR"


def _configured_artifacts_dir(raw: dict[str, Any], path: pathlib.Path) -> pathlib.Path | None:
    """The artifacts root a site document names (None: it names none), after checking the
    shape of the settings read from it: a wrong one is a ValueError naming the key and the
    file, rather than a setting silently ignored or taken as something else."""
    if not isinstance(raw, dict):
        raise ValueError(f"{path}: the site file must hold a mapping at its top level")
    site = raw.get("site")
    if site is not None and not isinstance(site, dict):
        raise ValueError(f"{path}: 'site' must be a mapping of settings, not {site!r}")
    io = raw.get("io")
    if io is not None and not isinstance(io, dict):
        raise ValueError(f"{path}: 'io' must be a mapping (camera, trigger, outputs), not {io!r}")
    configured = (site or {}).get("artifacts_dir")
    if configured is None or configured == "":
        return None
    if not isinstance(configured, str):
        raise ValueError(f"{path}: 'site.artifacts_dir' must be a folder path, not {configured!r}")
    expanded = pathlib.Path(os.path.expanduser(configured))
    if not expanded.is_absolute():
        raise ValueError(f"{path}: 'site.artifacts_dir' must be an absolute path, not {configured!r}")
    return expanded.resolve()


def _read_site_text(path: pathlib.Path) -> str | None:
    """The site file's text, or None when there is no file at `path` (an empty document).

    Only a missing file counts as none: a path that cannot be reached (a folder on the way that
    is a file, a loop of links, no permission), a folder or a device in its place, or a file that
    is not UTF-8 text is a ValueError naming the file and the cause, never an empty configuration.
    """
    named = " (named by LORSA_CONFIG)" if _env("LORSA_CONFIG") else ""
    try:
        st = path.stat()
    except FileNotFoundError:
        return None
    except OSError as exc:
        raise ValueError(f"{path}: the site file{named} cannot be reached: {exc.strerror}") from exc
    if not stat.S_ISREG(st.st_mode):
        what = "a folder" if stat.S_ISDIR(st.st_mode) else "no regular file"
        raise ValueError(f"{path}: the site file{named} is {what}")
    try:
        data = path.read_bytes()
    except OSError as exc:
        raise ValueError(f"{path}: the site file{named} cannot be read: {exc.strerror}") from exc
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise ValueError(f"{path}: the site file{named} is not UTF-8 text (byte 0x{data[exc.start]:02x} at "
                         f"offset {exc.start}{_encoding_hint(data)}); save it as UTF-8") from exc


def _encoding_hint(data: bytes) -> str:
    """A word on what a text that is not UTF-8 probably is: UTF-16 shows by its byte-order mark."""
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        return ", it looks like UTF-16"
    return ""


def _yaml_where(exc: Exception) -> str:
    """ " at line L, column C: <problem>" of a YAML error (lines counted from 1)."""
    mark = getattr(exc, "problem_mark", None)
    problem = getattr(exc, "problem", None) or ""
    where = f" at line {mark.line + 1}, column {mark.column + 1}" if mark is not None else ""
    return f"{where}: {problem}" if problem else where


def load_config() -> SiteConfig:
    """Reads the site file (a missing file is an empty document) and returns a ``SiteConfig``.

    The artifacts root is ``site.artifacts_dir`` of the file, else ``LORSA_ARTIFACTS_DIR``, else
    ``artifacts`` in the per-user data folder. A site file whose settings have the wrong shape
    (``site`` or ``io`` that is no mapping, an artifacts folder that is no absolute path), a
    site path that is no file or cannot be reached, or a file that is not UTF-8 text, raises
    ValueError naming the file and the cause.
    """
    path = site_path()
    raw: dict[str, Any] = {}
    text = _read_site_text(path)
    if text is not None:
        try:
            loaded = yaml.safe_load(text)
        except yaml.YAMLError as exc:
            raise ValueError(f"{path}: the site file is not valid YAML{_yaml_where(exc)} - fix it there") from exc
        raw = {} if loaded is None else loaded
    artifacts = _configured_artifacts_dir(raw, path) or _default_artifacts_dir()
    return SiteConfig(raw=raw, artifacts_dir=artifacts, path=path)


def save_raw(raw: dict[str, Any]) -> pathlib.Path:
    """Writes the whole site document atomically (temporary file beside it, then rename).

    A document that load_config would refuse is refused (ValueError) before anything is written.
    """
    path = site_path()
    _configured_artifacts_dir(raw, path)
    path.parent.mkdir(parents=True, exist_ok=True)
    text = yaml.safe_dump(raw, allow_unicode=True, sort_keys=False, default_flow_style=False)
    # A new site file is readable by its owner only, as before; a kept one keeps its mode.
    write_text_atomic(path, text, hidden=True, sync=True, mode=0o600)
    return path


def write_text_atomic(path: pathlib.Path, text: str, *, hidden: bool = False, sync: bool = True,
                      mode: int = 0o666) -> None:
    """Writes ``text`` as UTF-8 to ``path`` through a temporary file of this writer beside it and
    one checked rename (``lorsa._files.write_atomic``).

    A reader sees the old file or the new one, never a part; an existing file keeps its
    permission bits, a new one gets ``mode`` less the umask. A folder, a symbolic link or
    another non-regular file at ``path`` is refused (OSError naming it), as is every failed
    write, with its cause. ``sync`` puts the text on disk before the rename. ``hidden`` is
    kept for callers: every temporary name starts with a dot.
    """
    from lorsa import _files

    _files.write_atomic(path, text.encode("utf-8"), mode=mode, sync=sync)
