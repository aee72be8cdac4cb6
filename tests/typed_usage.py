"""A short typed use of the compiled modules, checked by mypy against their stubs (not a test).

Its subclasses override every hook of every base with the types the bases pass, as a typed
driver, trigger or sink of a user would.
"""
from __future__ import annotations

import pathlib
from collections.abc import Iterable, Mapping
from typing import Any

import numpy as np

from lorsa.inspection.base import BaseInspector, ModelState
from lorsa.inspection.detect.detector_host import Detection
from lorsa.inspection.modules.patchcore.patch_library import PatchPatchLibrary
from lorsa.io.camera.base import CameraDriver, Frame, TriggerCoupledCamera, TriggerMode
from lorsa.io.camera.drop_inbox import DropInboxCamera
from lorsa.io.camera.gentl_grabber import GentlGrabber
from lorsa.io.camera.push import PushCamera
from lorsa.io.camera.still_reader import StillReader
from lorsa.io.sink.base import ResultSink
from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
from lorsa.io.sink.relay_sink import RelaySinkSink
from lorsa.io.trigger.base import CameraCoupledTrigger, TriggerSource
from lorsa.io.trigger.coil_watch import CoilWatchTrigger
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

    def _receive(self, timeout_s: float) -> Frame | None:
        return Frame(np.zeros((2, 2, 3), np.uint8), {"source": "test"})

    def set_trigger_mode(self, mode: TriggerMode) -> None:
        super().set_trigger_mode(mode)


class BlankCamera(CameraDriver):
    """A camera that gives black frames."""

    def open(self) -> None:
        self._opened = True

    def grab(self) -> np.ndarray:
        return np.zeros((4, 4, 3), np.uint8)

    def close(self) -> None:
        self._opened = False


class TickCamera(PushCamera):
    """A pushed source that emits one frame per tick until closed."""

    def _prepare(self) -> None:
        self.ticks = 0

    def _receive_loop(self) -> None:
        self._emit(np.zeros((2, 2), np.uint8), {"tick": self.ticks})

    def _release(self) -> None:
        self.ticks = -1

    def _receive(self, timeout_s: float) -> Frame | None:
        return super()._receive(min(timeout_s, 0.1))


class PickyInbox(DropInboxCamera):
    """A watch folder that takes PNG files only and keeps what it consumed."""

    def _scan(self) -> Iterable[pathlib.Path]:
        return [p for p in super()._scan() if p.suffix == ".png"]

    def _is_ready(self, fpath: pathlib.Path) -> bool:
        return fpath.stat().st_size > 0

    def _consume(self, fpath: pathlib.Path) -> bool:
        return super()._consume(fpath)

    def _decode_failed(self, fpath: pathlib.Path, reason: str) -> bool:
        return super()._decode_failed(fpath, reason.upper())

    def _dispose(self, fpath: pathlib.Path) -> None:
        fpath.unlink()


class LabCamera(GentlGrabber):
    """A GenICam camera of one lab: its first device, its own pixel handling."""

    def _select_device(self, devices: Any) -> int:
        return 0

    def _node_map(self) -> Any:
        return super()._node_map()

    def _enable_manual_control(self, target: str) -> None:
        super()._enable_manual_control(target)

    def _apply_features(self) -> None:
        super()._apply_features()

    def _select_trigger_selector(self) -> None:
        super()._select_trigger_selector()

    def _apply_trigger_mode(self) -> None:
        super()._apply_trigger_mode()

    def _node_pixel_format(self) -> str | None:
        return "Mono8"

    def _to_bgr(self, comp: Any, node_fmt: str | None = None) -> np.ndarray:
        return super()._to_bgr(comp, node_fmt or "Mono8")

    def _receive(self, timeout_s: float) -> Frame | None:
        return super()._receive(timeout_s)


class CountedTrigger(TriggerSource):
    """A trigger that fires three times, each event numbered."""

    def open(self) -> None:
        super().open()
        self.left = 3

    def close(self) -> None:
        super().close()

    def stop(self) -> None:
        super().stop()

    def wait_for_trigger(self) -> TriggerEvent | None:
        if self.left <= 0:
            return None
        self.left -= 1
        return self._next_event({"n": self.left})

    def _next_event(self, meta: dict[str, Any] | None = None) -> TriggerEvent:
        event = super()._next_event(meta)
        event.meta["by"] = "counter"
        return event


class LoggedCoupling(CameraCoupledTrigger):
    """A camera-coupled trigger that remembers the camera it was bound to."""

    def bind_camera(self, camera: TriggerCoupledCamera) -> None:
        self.camera_seen = camera
        super().bind_camera(camera)


class PolledCoil(CoilWatchTrigger):
    """A coil trigger whose link and bit come from a test."""

    def _make_client(self) -> Any:
        return object()

    def _try_connect(self) -> bool:
        return True

    def _reconnect(self) -> bool:
        return self._try_connect()

    def _read_bit(self) -> bool | None:
        return True


class QuietPlc(PlcWordSinkSink):
    """A PLC sink that writes the verdict register only and keeps the writes."""

    def _reg(self, key: str, default: int | None) -> int | None:
        return super()._reg(key, default) if key == "verdict_register" else None

    def _make_client(self) -> Any:
        return super()._make_client()

    def _try_connect(self) -> bool:
        return True

    def _reconnect(self) -> bool:
        return True

    def _build_writes(self, result: InspectionResult, context: dict[str, Any]) -> list[tuple[int, int]]:
        return [(100, 1 if result.verdict is Verdict.OK else 2)]

    def _write_all(self, writes: list[tuple[int, int]]) -> None:
        self.written = list(writes)


class LampRelay(RelaySinkSink):
    """Output pins as lamps."""

    def _set_pin(self, pin: int, state: bool) -> None:
        self.lamps = {pin: state}


class MeanInspector(BaseInspector):
    """Judges a frame by its mean grey value."""

    name = "mean"

    def teach(self, images: Iterable[np.ndarray] | None, config: Mapping[str, Any]) -> ModelState:
        return ModelState("mean", threshold=float(config.get("limit", 128)))

    def inspect(self, image: np.ndarray, model_state: ModelState | None, *,
                with_overlay: bool | None = True) -> InspectionResult:
        score = float(image.mean())
        limit = 128.0 if model_state is None else model_state.threshold
        return InspectionResult(Verdict.NG if score > limit else Verdict.OK, score, limit, self.name)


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

    def open(self) -> None:
        self.ng = 0

    def close(self) -> None:
        pass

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


def box_width(det: Detection) -> int:
    left, _top, right, _bottom = det.xyxy
    return right - left


def bank_of(maps: list[np.ndarray]) -> PatchPatchLibrary:
    return PatchPatchLibrary.build(maps, coreset_ratio=0.5)
