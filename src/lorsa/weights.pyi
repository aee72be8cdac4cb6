"""
Model weights manager: manifest, lookup, verified downloads, archives, import and purge
"""
from __future__ import annotations
import collections.abc
import os
import pathlib
import typing
class WeightsError(RuntimeError):
    """
    A model file could not be found or provided: the manifest is missing or
    names no such set or module, a download or import failed, or the disk
    has too little room. The base of the module's other errors.
    """
class WeightsNotFound(WeightsError):
    """
    A model file stands at none of its search places; the message lists them and the
    commands that provide the file.
    """
class ChecksumMismatch(WeightsError):
    """
    A file's size or SHA-256 digest differs from the manifest (a damaged or foreign file).
    """
class _Response:
    """
    The body of one weights request, read block by block.
    """
    def __enter__(self) -> typing.Any:
        ...
    def __exit__(self, *args, **kwargs) -> bool:
        ...
    def close(self) -> None:
        """
        Ends the transfer.
        """
    def getcode(self) -> int:
        ...
    def read(self, size: typing.Any = -1) -> bytes:
        """
        Up to `size` bytes; empty at the end.
        """
    def readable(self) -> bool:
        ...
    @property
    def code(self) -> int:
        ...
    @property
    def status(self) -> int:
        ...
    @property
    def url(self) -> str:
        ...
class _LocalFile:
    """
    A local file read block by block.
    """
    def __enter__(self) -> typing.Any:
        ...
    def __exit__(self, *args, **kwargs) -> bool:
        ...
    def close(self) -> None:
        """
        Closes the file.
        """
    def read(self, size: typing.Any = -1) -> bytes:
        """
        Up to `size` bytes; empty at the end.
        """
    def readable(self) -> bool:
        ...
def _extract_archive(src: typing.Any, dest: typing.Any, spec: typing.Any, show: bool) -> None:
    """
    Unpacks a zip or tar archive into its folder under dest unless its stamp holds the archive's digest; one unpacking per folder at a time.
    """
def _fetch_parts(base_url: str, dest: typing.Any, meta: typing.Any, show: bool) -> None:
    """
    Fetches a split file part by part from base_url, joins, verifies and places it at dest (or takes the verified file another writer placed meanwhile); its parts are then removed.
    """
def _part_path(dest: typing.Any, part: typing.Any) -> typing.Any:
    """
    Where a part of a split file is kept.
    """
def _place(src_open: typing.Any, dest: typing.Any, expected: typing.Any, size: typing.Any, on_progress: typing.Any) -> None:
    """
    Streams src_open() into a temporary file beside dest, verifies it, then renames it to dest.
    """
def _place_resumable(url: str, dest: typing.Any, expected: typing.Any, size: typing.Any, on_progress: typing.Any) -> None:
    """
    Fetches an http(s) address into dest through a kept '.resume' file, resuming with a Range request.
    """
def _progress(name: typing.Any) -> typing.Any:
    """
    A progress callback (done, total) that draws one line on standard error when it is a terminal.
    """
def _request(url: str) -> typing.Any:
    """
    Sends the weights request (GET, User-Agent 'lorsa', bounded waits) and returns the response stream; file:// addresses are read from the local disk.
    
    Raises urllib.error.HTTPError for a status outside 2xx and URLError when the address cannot be reached.
    """
def _safe_members(names: typing.Any, dest: typing.Any) -> None:
    """
    Refuses (WeightsError) the first archive entry name that would land outside dest.
    """
def _sources(repo: typing.Any, tag: typing.Any, name: typing.Any, meta: typing.Any, mirror_first: bool = False) -> list:
    """
    The addresses to fetch a file from, in the order to try.
    """
def _url(repo: typing.Any, tag: typing.Any, name: typing.Any) -> str:
    """
    The mirror address of a file (or LORSA_WEIGHTS_BASE_URL joined with its name).
    """
def _write_notices(module: typing.Any, files: typing.Any, dest: typing.Any) -> None:
    """
    Writes LICENSES.txt into dest for every file that carries a licence.
    """
def available(module: str, filename: str, model_set: str | None = None) -> bool:
    """
    Whether a module's model file stands at one of its search places; never raises.
    """
def cache_dir(module: str, model_set: str | None = None) -> pathlib.Path:
    """
    The module's cache folder: <user cache>/models/<set>/<module> (not created).
    """
def check_disk(module: str, needs: str | None = None, model_set: str | None = None) -> None:
    """
    Refuses (WeightsError) a download when the cache's volume has less than twice its size free.
    """
def download_module(module: str, model_set: str | None = None, force: bool = False, show: bool = True, needs: str | None = None, mirror_first: bool = False) -> list[pathlib.Path]:
    """
    Makes every selected file of a module available: present files are kept, missing ones are fetched from their sources and verified, archives unpacked, licence notices written.

A manifest that gives one name in the module's cache folder to two things (a file, a part, an unpacking folder or stamp, the licence notice) is refused (WeightsError) before anything is fetched.
    
    Returns one path per selected file, in manifest order.
    """
def ensure(module: str, model_set: str | None = None, download: bool = True) -> None:
    """
    Downloads a module's weights when any file is missing, unless downloads are off (download=False or LORSA_MODEL_DIR set); WeightsNotFound then.
    """
def import_module_files(module: str, source: str | os.PathLike[str], model_set: str | None = None, force: bool = False, show: bool = True, needs: str | None = None) -> list[pathlib.Path]:
    """
    Fills a module's cache folder from a folder (flat, or with a sub-folder named after the module), verifying every file; returns the cache paths.

A manifest whose names collide in the cache folder is refused (WeightsError) before anything is copied.
    """
def known_modules(model_set: str | None = None) -> list[str]:
    """
    The module names of a model set, sorted.
    """
def manifest(model_set: str | None = None) -> dict[str, typing.Any]:
    """
    The set entry of the weights manifest (a map with 'repo', 'tag' and 'modules').
    
    The manifest file is read and checked once per process; WeightsError when it is missing, damaged
(not UTF-8 JSON, or a value of the wrong type: the message names the key) or the set is not listed.
    """
def model_path(module: str, filename: str, model_set: str | None = None) -> pathlib.Path:
    """
    Path of a module's model file (operator folder first, then the cache).
    
    WeightsNotFound lists every place looked in and the commands that provide the file.
    """
def module_files(module: str, model_set: str | None = None) -> dict[str, dict[str, typing.Any]]:
    """
    Every file of a module as a map from file name to file spec, in manifest order.
    """
def module_files_for(module: str, needs: str | None = None, model_set: str | None = None) -> dict[str, dict[str, typing.Any]]:
    """
    The module's files selected by purpose ('inference' or 'training'); unmarked files always count.
    """
def module_size(module: str, needs: str | None = None, model_set: str | None = None) -> int:
    """
    Total bytes of the selected files of a module, present or not.
    """
def purge(modules: collections.abc.Iterable[str] | None = None, model_set: str | None = None) -> int:
    """
    Removes module cache folders (every module of the set when none are named); returns the bytes freed.
    """
def search_paths(module: str, filename: str, model_set: str | None = None) -> list[pathlib.Path]:
    """
    The two places a model file is looked for: the operator folder, then the cache.
    """
def sha256(path: str | os.PathLike[str], chunk: typing.SupportsInt | typing.SupportsIndex = 1048576) -> str:
    """
    SHA-256 of a file as 64 lower-case hexadecimal digits, read `chunk` bytes at a time.
    """
def status(model_set: str | None = None) -> dict[str, typing.Any]:
    """
    Per module (sorted): 'ready' and one row per file with 'name', 'size', 'present' and 'path'.
    """
def verify(path: str | os.PathLike[str], expected: str, size: int | None = None) -> None:
    """
    Checks a file's length (when `size` is given) and then its SHA-256; ChecksumMismatch otherwise.
    """
MODEL_SET: str
_MANIFEST_PATH: pathlib.PosixPath
_RESUME_MIN: int
_WAIT_S: float
_manifest_cache = None
