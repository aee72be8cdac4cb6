"""
Placing a file whole: a temporary file of the writer's own beside it, then one checked rename
"""
from __future__ import annotations
import os
import pathlib
class ProductLock:
    """
    A product folder's lock (or a run's hold on it), held from when it is made until
    release(), the end of its `with` block, or the object's end. Made by product_lock()
    and run_hold().
    """
    def __enter__(self) -> ProductLock:
        ...
    def __exit__(self, arg0: object, arg1: object, arg2: object) -> bool:
        ...
    def release(self) -> None:
        """
        Gives the lock back (again: nothing).
        """
    @property
    def held(self) -> bool:
        """
        Whether it is held still.
        """
    @property
    def path(self) -> pathlib.Path:
        """
        The lock file (a pathlib.Path), outside the products folder.
        """
def product_lock(product_dir: str | os.PathLike[str], *, timeout: float | None = None) -> ProductLock:
    """
    Takes the lock of the product folder `product_dir` and returns it held (a ProductLock, also a
    context manager): `with product_lock(d): ...`. Every writer of a product folder holds it - the
    record store while it places pictures and a history line, an import while it puts a product in
    place, a teach, an export while it takes its view - in any thread or process. Not re-entrant.
    The lock file lives outside the products folder (<artifacts>/.lorsa-locks/products/<id>.lock),
    so replacing the product folder leaves it in place. Waits without the GIL for up to `timeout` seconds (None: no
    bound); Ctrl+C on the main thread ends the wait (KeyboardInterrupt). Raises TimeoutError naming
    the product when the time passes, OSError when the lock file cannot be made.
    """
def run_active(product_dir: str | os.PathLike[str]) -> bool:
    """
    Whether a run, in this process or another, holds the product folder `product_dir` now.
    Raises OSError when its lock file cannot be opened.
    """
def run_hold(product_dir: str | os.PathLike[str], *, timeout: float | None = None) -> ProductLock:
    """
    The hold an active run keeps on its product folder (a ProductLock to release when the run
    ends; several runs may hold one product). Taken under the product's lock, waited for as
    product_lock() waits, so an import holding that lock either sees the run or keeps it waiting.
    Raises as product_lock() does.
    """
def write_atomic(path: str | os.PathLike[str], data: bytes, *, replace: bool = True, mode: int = 438, sync: bool = True) -> None:
    """
    Writes `data` to `path` through a temporary file beside it and one rename, so that a reader sees
    the old file or the new one whole. A temporary file of a writer that is gone is removed on the way.
    An existing file is replaced (unless `replace` is false: FileExistsError) and keeps its permission
    bits; a new one gets `mode` less the umask. With `sync` the bytes are on disk before the rename.
    Raises OSError naming `path`: a folder, a symbolic link or another non-regular file there is
    refused, and a failed write gives the system's cause (a full disk, a file-size limit).
    """
