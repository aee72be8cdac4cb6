"""
Placing a file whole: a temporary file of the writer's own beside it, then one checked rename
"""
from __future__ import annotations
import os
def write_atomic(path: str | os.PathLike[str], data: bytes, *, replace: bool = True, mode: int = 438, sync: bool = True) -> None:
    """
    Writes `data` to `path` through a temporary file beside it and one rename, so that a reader sees
    the old file or the new one whole. A temporary file of a writer that is gone is removed on the way.
    An existing file is replaced (unless `replace` is false: FileExistsError) and keeps its permission
    bits; a new one gets `mode` less the umask. With `sync` the bytes are on disk before the rename.
    Raises OSError naming `path`: a folder, a symbolic link or another non-regular file there is
    refused, and a failed write gives the system's cause (a full disk, a file-size limit).
    """
