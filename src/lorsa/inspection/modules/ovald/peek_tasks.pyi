"""
Segmentation-preview jobs of the ovald module: background child process, progress, cancel.

A preview child never outlives the interpreter: it is killed with its whole process tree on cancel,
at exit and on a SIGTERM the program has not taken over, and by the kernel if the interpreter dies.
"""
from __future__ import annotations
import collections.abc
import numpy
import os
import pathlib
import re
import subprocess
import threading
import types
import typing
class PreviewJob:
    """
    The record of one segmentation preview run.
    """
    _stage_key: str
    _stage_t0: float
    def __init__(self, job_id: str, product_id: str, status: str = 'running', stage: str = '모델 로드', current: int = 0, total: int = 0, eta_sec: float | None = None, num_classes: int | None = None, samples: list[dict[str, typing.Any]] | None = None, error: str | None = None, started_at: float | None = None, log_tail: list[str] | None = None, proc: subprocess.Popen[str] | None = None, work: str = '', _stage_key: str = '', _stage_t0: float = 0.0) -> None:
        """
        A job record; lists start empty and started_at defaults to now.
        """
    def __repr__(self) -> str:
        ...
    def to_dict(self) -> dict[str, typing.Any]:
        """
        A snapshot of the job for the web client (twelve keys).
        """
    @property
    def current(self) -> int:
        """
        Progress counter within the current stage.
        """
    @current.setter
    def current(self, arg0: int) -> None:
        ...
    @property
    def error(self) -> str | None:
        """
        Failure text of a failed run, or None.
        """
    @error.setter
    def error(self, arg0: str | None) -> None:
        ...
    @property
    def eta_sec(self) -> float | None:
        """
        Estimated seconds left, or None.
        """
    @eta_sec.setter
    def eta_sec(self, arg0: float | None) -> None:
        ...
    @property
    def job_id(self) -> str:
        """
        "pv_" and the creation time in whole milliseconds.
        """
    @job_id.setter
    def job_id(self, arg0: str) -> None:
        ...
    @property
    def log_tail(self) -> list[str]:
        """
        The latest output lines of the child.
        """
    @log_tail.setter
    def log_tail(self, arg0: list[str]) -> None:
        ...
    @property
    def num_classes(self) -> int | None:
        """
        Number of classes the child reports at the end, or None.
        """
    @num_classes.setter
    def num_classes(self, arg0: int | None) -> None:
        ...
    @property
    def proc(self) -> subprocess.Popen[str] | None:
        """
        The running child process (subprocess.Popen), or None.
        """
    @proc.setter
    def proc(self, arg0: subprocess.Popen[str] | None) -> None:
        ...
    @property
    def product_id(self) -> str:
        """
        The product the preview is for.
        """
    @product_id.setter
    def product_id(self, arg0: str) -> None:
        ...
    @property
    def samples(self) -> list[dict[str, typing.Any]]:
        """
        Result samples, maps holding PNG data URLs.
        """
    @samples.setter
    def samples(self, arg0: list[dict[str, typing.Any]]) -> None:
        ...
    @property
    def stage(self) -> str:
        """
        Label of the current stage, shown to the user.
        """
    @stage.setter
    def stage(self, arg0: str) -> None:
        ...
    @property
    def started_at(self) -> float:
        """
        Wall-clock time (seconds) the job was made.
        """
    @started_at.setter
    def started_at(self, arg0: float) -> None:
        ...
    @property
    def status(self) -> str:
        """
        "running" while the child runs, then "done", "error" or "cancelled".
        """
    @status.setter
    def status(self, arg0: str) -> None:
        ...
    @property
    def total(self) -> int:
        """
        Size of the current stage.
        """
    @total.setter
    def total(self, arg0: int) -> None:
        ...
    @property
    def work(self) -> str:
        """
        Path of the job's temporary folder.
        """
    @work.setter
    def work(self, arg0: str) -> None:
        ...
def _at_exit() -> None:
    """
    Stop every running preview and remove every job's folder (run at exit).
    """
def _b64(path: str | os.PathLike[str]) -> str:
    """
    One PNG file as a data URL.
    """
def _collect_samples(out_dir: str | os.PathLike[str]) -> list[dict[str, typing.Any]]:
    """
    The result images in out_dir as sample maps of PNG data URLs, in index order.
    """
def _env() -> dict[str, str]:
    """
    The environment of the preview child: this process's, plus UTF-8 and thread settings.
    """
def _on_sigterm(signum: int, frame: types.FrameType | None) -> None:
    """
    SIGTERM handler: stop the previews, then let the signal end the process as by default.
    """
def _reader(job: PreviewJob, out_dir: str) -> None:
    """
    Follow the child's output until it ends, then finish the job and remove its folder.
    """
def _update_progress(job: PreviewJob, stage_key: str, cur: int, total: int) -> None:
    """
    Set the stage, counters and remaining-time estimate of a job.
    """
def cancel(product_id: str) -> bool:
    """
    Stop the product's running preview (its whole process tree); True when one was stopped.
    """
def get(product_id: str) -> PreviewJob | None:
    """
    The product's latest preview job (running or finished), or None when it never had one.
    """
def start(product_id: str, images: collections.abc.Sequence[numpy.ndarray], prompt: str, *, n: int = 20, box_threshold: float = 0.25, background_prompt: str = '', max_hyper: float = 3.5, no_sam: bool = True, reuse_features: bool = False) -> PreviewJob:
    """
    Start a segmentation preview for a product (cancelling its previous one) and return the
    running job once its child process and reader thread run. images: the product's good frames
    (numpy arrays); prompt: what to find. A failure to make the work folder, write the images or
    launch the child reaches the caller; no job is registered then.
    """
_HERE: pathlib.Path
_JOBS: dict[str, PreviewJob]
_LOCK: threading.Lock
_LOGIC_DIR: pathlib.Path
_PROG_RE: re.Pattern[str]
_RESULT_RE: re.Pattern[str]
_SAMPLE_RE: re.Pattern[str]
_SCRIPT: pathlib.Path
_STAGE_LABEL: dict[str, str]
_STAGE_RE: re.Pattern[str]
_START_LOCKS: dict[str, threading.Lock]
