"""A short typed use of the compiled modules, checked by mypy against their stubs (not a test)."""
from __future__ import annotations

import numpy as np

from lorsa.runtime.backpressure import BackpressureQueue
from lorsa.runtime.phase_keeper import StateMachine
from lorsa.schemas.common import InspectionResult, RuntimeState, Verdict
from lorsa.utils.imaging import encode_png_b64, validate_image


def hand_over(queue: BackpressureQueue, frame: np.ndarray) -> bool:
    accepted: bool = queue.put(frame)
    dropped: int = queue.dropped
    return accepted and dropped >= 0


def verdict_code(result: InspectionResult) -> int:
    return {Verdict.OK: 1, Verdict.NG: 2, Verdict.ERROR: 3}[result.verdict]


def picture(image: np.ndarray) -> str:
    validate_image(image)
    text: str = encode_png_b64(image)
    return text


def is_running(machine: StateMachine) -> bool:
    return machine.state == RuntimeState.RUNNING
