"""Where a product's files live under the artifacts root.

``<root>/products/<product_id>/`` holds the definition (``product.json``), the taught
model states under ``models/``, module bundles, the training cache ``_train/``, teaching
images and the inspection history under ``logs/``.
"""
from __future__ import annotations

import fcntl
import functools
import os
import pathlib
import re
import shutil
from typing import TypeAlias

# A folder given as text or as a path object.
StrPath: TypeAlias = str | os.PathLike[str]

from lorsa import config, homepaths

PRODUCT_DEF_FILENAME = "product.json"
PRODUCTS_DIRNAME = "products"
LOGS_DIRNAME = "logs"

# Characters that no file system of the supported platforms takes in a folder name.
_FORBIDDEN_RE = re.compile(r'[/\\:*?"<>|\x00-\x1f\x7f]')

# Work folders of a product import beside the products: ``.<id>.import-<pid>-<n>`` while
# the package is unpacked and checked, ``.<id>.replaced-<pid>-<n>`` for the earlier
# product while a forced import puts the new one in its place.
_WORK_RE = re.compile(r"\.(?P<id>.+)\.(?P<kind>import|replaced)-(?P<pid>[0-9]+)-[0-9]+")


def check_product_id(product_id: object) -> str:
    """The id itself when it is a plain folder name; ValueError otherwise."""
    if not isinstance(product_id, str):
        raise ValueError(f"product id must be text, not {type(product_id).__name__}")
    bad = (
        product_id in ("", ".", "..")
        or product_id != product_id.strip()
        or product_id.endswith(".")
        or _FORBIDDEN_RE.search(product_id) is not None
        or is_work_folder(product_id)
    )
    if bad:
        raise ValueError(f"product id {product_id!r} is not a plain folder name; use letters, digits, '-', '_' or '.'")
    return product_id


def is_work_folder(name: str) -> bool:
    """Whether a folder name beside the products is an import's work folder (never a product)."""
    return _WORK_RE.fullmatch(name) is not None


def _held(folder: pathlib.Path) -> int | None:
    """A descriptor of ``folder`` holding its exclusive lock when no import holds it (its
    importer is gone), else None. The importer holds that lock for as long as it works, in
    whatever process namespace it runs, so no process id is looked at."""
    try:
        fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return None
    return fd


def sweep_work_folders(base: StrPath) -> None:
    """Cleans up after imports that ended without finishing (a crash, a kill) in the folder ``base``.

    Their unpacked packages are removed. An earlier product that a forced import had moved
    aside goes back to its place when that place is empty, and is removed when the new
    product stands there: the product is always one or the other, whole.
    """
    base = pathlib.Path(base)
    try:
        names = os.listdir(base)
    except OSError:
        return
    for name in names:
        m = _WORK_RE.fullmatch(name)
        if m is None:
            continue
        folder = base / name
        fd = _held(folder)
        if fd is None:
            continue
        try:
            if m["kind"] == "replaced" and not os.path.lexists(base / m["id"]):
                try:
                    os.rename(folder, base / m["id"])
                    continue
                except OSError:
                    pass
            if m["kind"] == "import" or os.path.lexists(base / m["id"]):
                shutil.rmtree(folder, ignore_errors=True)
        finally:
            os.close(fd)  # lets go of the lock


def _root(root: StrPath | None) -> pathlib.Path:
    if root is None:
        return pathlib.Path(config.load_config().artifacts_dir)
    return pathlib.Path(root)


def products_root(root: StrPath | None = None) -> pathlib.Path:
    """The folder that holds one folder per product."""
    return _root(root) / PRODUCTS_DIRNAME


def product_dir(product_id: str, root: StrPath | None = None) -> pathlib.Path:
    """The product's folder under the artifacts root (``root``, else the configured one)."""
    return products_root(root) / check_product_id(product_id)


@functools.lru_cache(maxsize=512)
def _logs_dir(product_id: str, root: StrPath) -> pathlib.Path:
    return product_dir(product_id, root) / LOGS_DIRNAME


def product_logs_dir(product_id: str, root: StrPath | None = None) -> pathlib.Path:
    """The product's inspection-history folder."""
    if root is None:
        root = config.load_config().artifacts_dir
    if isinstance(product_id, str) and isinstance(root, (str, pathlib.PurePath)):
        # The same Path object for the same folder: the history is read and appended to
        # per result, and a path's text form is computed once per object.
        return _logs_dir(product_id, root)
    return product_dir(product_id, root) / LOGS_DIRNAME


def train_cache_dir(module: str) -> pathlib.Path:
    """The training-data cache of one inspection module (under the per-user cache folder)."""
    return pathlib.Path(homepaths.cache_dir()) / "train" / check_product_id(module)
