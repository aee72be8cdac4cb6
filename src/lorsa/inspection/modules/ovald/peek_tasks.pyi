"""
Segmentation-preview jobs of the ovald module: background child process, progress, cancel.

A preview child never outlives the host: it is killed with its whole process tree on cancel,
at exit and on a SIGTERM the host has not taken over, and by the kernel if the host dies.
"""
from __future__ import annotations
import pathlib
import re
import threading
import typing
__all__: list[str] = ['PreviewJob', 'cancel', 'get', 'start']
class PreviewJob:
    """
    The record of one segmentation preview run.
    """
    _stage_key: typing.Any
    _stage_t0: typing.Any
    current: typing.Any
    error: typing.Any
    eta_sec: typing.Any
    job_id: typing.Any
    log_tail: typing.Any
    num_classes: typing.Any
    proc: typing.Any
    product_id: typing.Any
    samples: typing.Any
    stage: typing.Any
    started_at: typing.Any
    status: typing.Any
    total: typing.Any
    work: typing.Any
    def __init__(self, job_id: typing.Any, product_id: typing.Any, status: typing.Any = 'running', stage: typing.Any = '모델 로드', current: typing.Any = 0, total: typing.Any = 0, eta_sec: typing.Any = None, num_classes: typing.Any = None, samples: typing.Any = None, error: typing.Any = None, started_at: typing.Any = None, log_tail: typing.Any = None, proc: typing.Any = None, work: typing.Any = '', _stage_key: typing.Any = '', _stage_t0: typing.Any = 0.0) -> None:
        """
        A job record; lists start empty and started_at defaults to now.
        """
    def __repr__(self) -> str:
        ...
    def to_dict(self) -> dict:
        """
        A snapshot of the job for the web client (twelve keys).
        """
def _at_exit() -> None:
    """
    Stop every running preview and remove every job's folder (run at exit).
    """
def _b64(path: typing.Any) -> str:
    """
    One PNG file as a data URL.
    """
def _collect_samples(out_dir: typing.Any) -> list:
    """
    The result images in out_dir as sample maps of PNG data URLs, in index order.
    """
def _env() -> dict:
    """
    The environment of the preview child: this process's, plus UTF-8 and thread settings.
    """
def _on_sigterm(signum: typing.Any, frame: typing.Any) -> None:
    """
    SIGTERM handler: stop the previews, then let the signal end the process as by default.
    """
def _reader(job: PreviewJob, out_dir: typing.Any) -> None:
    """
    Follow the child's output until it ends, then finish the job and remove its folder.
    """
def _update_progress(job: PreviewJob, stage_key: typing.Any, cur: typing.Any, total: typing.Any) -> None:
    """
    Set the stage, counters and remaining-time estimate of a job.
    """
def cancel(product_id: typing.Any) -> bool:
    """
    Stop the product's running preview (its whole process tree); True when one was stopped.
    """
def get(product_id: typing.Any) -> typing.Any:
    """
    The product's latest preview job, or None.
    """
def start(product_id: typing.Any, images: typing.Any, prompt: typing.Any, *, n: typing.Any = 20, box_threshold: typing.Any = 0.25, background_prompt: typing.Any = '', max_hyper: typing.Any = 3.5, no_sam: typing.Any = True, reuse_features: typing.Any = False) -> typing.Any:
    """
    Start a segmentation preview for a product (cancelling its previous one) and return the
    running job once its child process and reader thread run.
    """
_HERE: pathlib.PosixPath
_JOBS: dict
_LOCK: threading.Lock
_LOGIC_DIR: pathlib.PosixPath
_PROG_RE: re.Pattern
_RESULT_RE: re.Pattern
_SAMPLE_RE: re.Pattern
_SCRIPT: pathlib.PosixPath
_STAGE_LABEL: dict
_STAGE_RE: re.Pattern
