"""
Product packages: export, inspect and import one product as a verified zip file
"""
from __future__ import annotations
import typing
__all__: list[str] = ['FORMAT_VERSION', 'MANIFEST_NAME', 'PortabilityError', 'export_product', 'import_product', 'modules_in', 'peek']
class PortabilityError(RuntimeError):
    pass
def _check_version(archive: typing.Any) -> None:
    """
    Refuses a package whose module bundle needs a newer lorsa than this one.
    """
def _collect(product_dir: typing.Any, with_images: typing.Any) -> list:
    """
    The product's files to export, in export order.
    """
def _sha256(path: typing.Any, chunk: typing.Any = 1048576) -> str:
    """
    SHA-256 of a file's content as lowercase hexadecimal text.
    """
def _tuple(v: typing.Any) -> tuple:
    """
    A dotted version as a tuple of integers.
    """
def export_product(product_id: typing.Any, dest: typing.Any, *, with_images: typing.Any = False, root: typing.Any = None) -> dict:
    """
    Writes the product's folder as a zip package at `dest` and returns the manifest written.
    """
def import_product(archive: typing.Any, *, product_id: typing.Any = None, force: typing.Any = False, root: typing.Any = None) -> typing.Any:
    """
    Checks and unpacks a package into its product folder and returns that folder.
    """
def modules_in(manifest_or_dir: typing.Any) -> list:
    """
    The sorted, distinct inspection module names a product definition (or product folder) uses.
    """
def peek(archive: typing.Any) -> typing.Any:
    """
    The manifest of a package, without extracting anything.
    """
FORMAT_VERSION: int
MANIFEST_NAME: str
_SKIP_DIRS: set
