"""
Product packages: export, inspect and import one product as a verified zip file.

A package holds the product folder's files and a manifest (MANIFEST_NAME) with each file's
SHA-256 and size; an import checks every file before it replaces the product folder.
"""
from __future__ import annotations
import collections.abc
import os
import pathlib
import typing
class PortabilityError(RuntimeError):
    """
    A package cannot be made or taken: no such product, not a lorsa package, a damaged or
    incomplete package, an unsupported format or lorsa version, or a product that exists already.
    """
def _check_version(archive: str | os.PathLike[str]) -> None:
    """
    Refuses a package whose module bundle needs a newer lorsa than this one.
    """
def _collect(product_dir: str | os.PathLike[str], with_images: bool) -> list[pathlib.Path]:
    """
    The product's files to export, in export order.
    """
def _sha256(path: str | os.PathLike[str], chunk: int = 1048576) -> str:
    """
    SHA-256 of a file's content as lowercase hexadecimal text.
    """
def _tuple(v: object) -> tuple[int, ...]:
    """
    A dotted version as a tuple of integers.
    """
def export_product(product_id: str, dest: str | os.PathLike[str], *, with_images: bool = False, root: str | os.PathLike[str] | None = None) -> dict[str, typing.Any]:
    """
    Writes product `product_id`'s folder under `root` (default: the configured artifacts folder) as a
    zip package at `dest` (parent folders made) and returns the manifest written (a dict). Images and
    training folders go in only `with_images`. The package appears whole or not at all. Raises
    PortabilityError for a missing or empty product, one without product.json or whose product.json
    does not parse (naming the file, line and column), one an import replaced while it was packed,
    and for a destination that is empty or a folder, device, FIFO or socket (nothing is written);
    OSError when a folder cannot be listed or reading or writing fails; KeyboardInterrupt on Ctrl+C
    (no package is left).
    """
def import_product(archive: str | os.PathLike[str], *, product_id: str | None = None, force: bool = False, root: str | os.PathLike[str] | None = None) -> pathlib.Path:
    """
    Checks and unpacks the package `archive` into its product folder under `root` and returns that
    folder (a pathlib.Path). `product_id` imports it under another id; `force` replaces an existing
    product (files the package lacks are kept) but never its history: the product's logs folder stays
    as it is, and the package's own history goes beside it into logs/imported/<package file name>-
    <UTC time, YYYYMMDDTHHMMSSZ>. A new product takes the package's history as its own. Nothing is put
    in place unless every file matches the manifest; the last step waits for the product's lock, and
    works on the product as it stands then. Raises PortabilityError for a foreign, damaged, incomplete
    or too new package, one without a product.json or whose product.json does not parse, an entry
    that would land outside the folder, an id that is no UTF-8 text, a product whose run is active,
    or an existing product without `force` (also one another import puts there meanwhile); OSError
    when writing fails; KeyboardInterrupt on Ctrl+C (nothing is put in place).
    """
def modules_in(manifest_or_dir: collections.abc.Mapping[str, typing.Any] | str | os.PathLike[str]) -> list[str]:
    """
    The sorted, distinct inspection module names a product uses. `manifest_or_dir` is a product
    definition (a mapping) or a product folder whose product.json is read; an empty list when the
    folder has no readable definition.
    """
def peek(archive: str | os.PathLike[str]) -> dict[str, typing.Any]:
    """
    The manifest (a dict, as stored) of the package file `archive`, without extracting anything.
    Raises PortabilityError when it is no readable zip file or no lorsa package, or when its
    manifest is no JSON object of UTF-8 text; OSError when it cannot be opened.
    """
FORMAT_VERSION: int
MANIFEST_NAME: str
_SKIP_DIRS: set[str]
