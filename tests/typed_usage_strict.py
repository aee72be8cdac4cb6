"""A line script as a typed user writes it: checked with ``mypy --strict`` and run for real.

Run with the artifacts folder as its one argument (the test does so in a temporary folder):
it writes a product, teaches its colour check, runs a line on a replayed folder with a
fake PLC beside the history, fires triggers, reads the status and inspects one frame
directly. It prints one summary line and exits 0 when every figure adds up.
"""
from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np
import numpy.typing as npt

from lorsa import paths
from lorsa.config import SiteConfig
from lorsa.inspection.registry import load_builtin_modules
from lorsa.inspection.service import InspectionService
from lorsa.io import factory
from lorsa.io.sink.modbus_sim import ModbusServerSim
from lorsa.management.product import ModuleEntry, ProductDefinition, ProductStore
from lorsa.management.record_vault import RecordVault
from lorsa.runtime.engine import EngineBusy, RunStatus, RuntimeEngine, SinkFigures, TriggerFigures
from lorsa.schemas.common import InspectionResult, Verdict

GREY: tuple[int, int, int] = (128, 128, 128)
RED_CAST: tuple[int, int, int] = (90, 90, 200)


def part(bgr: tuple[int, int, int]) -> npt.NDArray[np.uint8]:
    image = np.empty((48, 64, 3), np.uint8)
    image[:] = bgr
    return image


def write_frames(folder: Path) -> None:
    import cv2

    folder.mkdir(parents=True, exist_ok=True)
    for i, bgr in enumerate((GREY, RED_CAST)):
        cv2.imwrite(str(folder / f"part_{i}.png"), part(bgr))


def define_product(products: ProductStore, plc_port: int) -> ProductDefinition:
    colour: ModuleEntry = {"name": "color", "config": {"expected": "53.6,0,0", "tolerance": 5}}
    definition: ProductDefinition = {
        "product_id": "demo",
        "name": "Demo part",
        "modules": [colour],
        "io": {"sinks": [{"type": "ledger_feed", "params": {}},
                         {"type": "plc_word_sink", "params": {"host": "127.0.0.1", "port": plc_port}}]},
    }
    products.save("demo", definition)
    return products.get("demo")


def module_names(definition: ProductDefinition) -> list[str]:
    names: list[str] = []
    for entry in definition.get("modules", []):
        names.append(entry if isinstance(entry, str) else entry.get("name", "?"))
    return names


def fire(engine: RuntimeEngine, shots: int) -> int:
    fired = 0
    while fired < shots:
        try:
            engine.fire_trigger({"frame_id": f"shot-{fired}", "by": "script"})
            fired += 1
        except EngineBusy:
            time.sleep(0.01)
    return fired


def wait_inspected(engine: RuntimeEngine, n: int, timeout_s: float = 10.0) -> RunStatus:
    end = time.monotonic() + timeout_s
    status = engine.status()
    while status["triggers"]["inspected"] < n and time.monotonic() < end:
        time.sleep(0.02)
        status = engine.status()
    return status


def balanced(triggers: TriggerFigures) -> bool:
    accounted = triggers["inspected"] + triggers["dropped"] + triggers["grab_failed"] + triggers["discarded"]
    return triggers["fired"] == accounted + triggers["pending"]


def sink_line(figures: SinkFigures) -> str:
    return f"{figures['sink']}: {figures['delivered']} delivered, {figures['failed']} failed"


def verdict_of(result: InspectionResult) -> str:
    code = {Verdict.OK: "pass", Verdict.NG: "reject", Verdict.ERROR: "check the line"}[result.verdict]
    return f"{result.frame_id}: {code} (score {result.score:.2f} against {result.threshold:.2f})"


def main(root: Path, plc_port: int) -> int:
    load_builtin_modules()
    frames = root / "replay"
    write_frames(frames)
    config = SiteConfig(raw={"io": {"camera": {"driver": "file", "params": {"path": str(frames), "loop": True}},
                                    "trigger": {"source": "software"}}},
                        artifacts_dir=root)
    products = ProductStore(root)
    definition = define_product(products, plc_port)
    service = InspectionService(products, root)
    states = service.teach("demo", [part(GREY)])
    engine = RuntimeEngine(config, products, service, RecordVault(root))

    camera = factory.build_camera(config.io)  # the same camera a run builds
    camera.open()
    try:
        first = camera.grab()
    finally:
        camera.close()

    plc = ModbusServerSim(host="127.0.0.1", port=plc_port, unit_id=1)
    plc.start()
    try:
        engine.start("demo")
        try:
            fired = fire(engine, 4)
            status = wait_inspected(engine, fired)
        finally:
            engine.stop()
        end = time.monotonic() + 5.0
        while plc.get_register(102) < fired and time.monotonic() < end:  # the PLC sink's own pace
            time.sleep(0.02)
        sequence = plc.get_register(102)
    finally:
        plc.stop()
    final = engine.status()

    result = service.inspect("demo", first, "direct", with_overlay=False)
    last = final["last"]
    lines = [verdict_of(result), *(sink_line(s) for s in final["sinks"])]
    ok = (
        module_names(definition) == ["color"]
        and [s.module for s in states] == ["color"]
        and final["state"] == "idle"
        and not final["running"]
        and status["running"]
        and balanced(final["triggers"])
        and final["counts"]["total"] == final["triggers"]["inspected"] == fired
        and final["counts"]["OK"] + final["counts"]["NG"] + final["counts"]["ERROR"] == fired
        and last is not None and last["frame_id"] == f"shot-{fired - 1}"
        and all(s["delivered"] == fired for s in final["sinks"])
        and sequence == fired
        and "detail" not in final
        and paths.product_logs_dir("demo", root).is_dir()
    )
    print("; ".join(lines))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]), int(sys.argv[2])))
