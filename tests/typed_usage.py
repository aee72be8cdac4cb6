"""A short typed use of the compiled modules, checked by mypy against their stubs (not a test)."""
from __future__ import annotations

from typing import Any

import numpy as np

from lorsa.io.camera.base import CameraDriver, Frame, TriggerCoupledCamera, TriggerMode
from lorsa.io.camera.still_reader import StillReader
from lorsa.io.sink.base import ResultSink
from lorsa.io.trigger.base import TriggerSource
from lorsa.io.trigger.hardware import HardwareTrigger
from lorsa.io.trigger.software import SoftwareTrigger
from lorsa.runtime.backpressure import BackpressureQueue
from lorsa.runtime.heartbeat import Heartbeat
from lorsa.runtime.phase_keeper import StateMachine
from lorsa.schemas.common import InspectionResult, RuntimeState, TriggerEvent, Verdict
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


def start(machine: StateMachine) -> None:
    machine.transition(RuntimeState.RUNNING)


def replay_one(folder: str) -> np.ndarray:
    camera: CameraDriver = StillReader({"path": folder, "loop": False})
    camera.open()
    try:
        return camera.grab()
    finally:
        camera.close()


class FakeCamera(TriggerCoupledCamera):
    """A camera whose frames a test hands in."""

    def _receive(self, timeout_s: Any) -> Frame | None:
        return Frame(np.zeros((2, 2, 3), np.uint8), {"source": "test"})


def hardware_triggered(camera: FakeCamera) -> dict[str, Any]:
    trigger = HardwareTrigger()
    trigger.bind_camera(camera)
    camera.set_trigger_mode(TriggerMode.HARDWARE)
    event = trigger.wait_for_trigger()
    return {} if event is None else event.meta


def fire_and_take(trigger: SoftwareTrigger) -> float | None:
    trigger.fire({"by": "operator"})
    source: TriggerSource = trigger
    event: TriggerEvent | None = source.wait_for_trigger()
    return None if event is None else event.ts


class CountingSink(ResultSink):
    """Counts the NG results it is sent."""

    ng = 0

    def send(self, result: InspectionResult, context: dict[str, Any]) -> None:
        if result.verdict is Verdict.NG:
            self.ng += 1


def report(sink: ResultSink, image: np.ndarray) -> None:
    result = InspectionResult(Verdict.OK, 0.1, 0.5, "color", details={"mean": 3.0}, frame_id=7)
    sink.send(result, {"product_id": "P1", "image": image})


def pulse(beats: list[float]) -> bool:
    heart = Heartbeat(interval_s=0.5, beat_fn=beats.append)
    heart.start()
    try:
        return heart.is_alive(max_age_s=2.0)
    finally:
        heart.stop()
