"""Mistakes a typed user can make with the host API: every line marked ``# E: <code>`` must be
a mypy error of that code under ``--strict``, and no other line may be one (not a test; never run)."""
from __future__ import annotations

from pathlib import Path

import numpy as np

from lorsa.config import SiteConfig
from lorsa.inspection.service import InspectionService
from lorsa.io import factory
from lorsa.io.sink.modbus_sim import ModbusServerSim
from lorsa.management.product import ProductDefinition, ProductStore
from lorsa.management.record_vault import RecordVault
from lorsa.runtime.engine import RuntimeEngine
from lorsa.schemas.common import RuntimeState


def misuses(root: Path) -> None:
    products = ProductStore(root)
    service = InspectionService(products, root)
    engine = RuntimeEngine(SiteConfig(), products, service, RecordVault(root))
    image = np.zeros((8, 8, 3), np.uint8)

    engine.start(42)  # E: arg-type
    engine.fire_trigger("shot=1")  # E: arg-type
    definition = products.get(("demo",))  # E: arg-type
    service.teach("demo", "good-parts/")  # E: arg-type
    result = service.inspect("demo", image, "f1")
    print(result.verdcit)  # E: attr-defined
    service.inspect("demo", image, "f1", True)  # E: call-arg
    engine.update_config({"io": {}})  # E: arg-type
    status = engine.status()
    print(status["sinks"][0]["deliverd"])  # E: typeddict-item
    print(status["state"] == RuntimeState.RUNNING)  # E: comparison-overlap
    print(definition["moduls"])  # E: typeddict-item
    wrong: ProductDefinition = {"product_id": "demo", "modules": "color"}  # E: typeddict-item
    RuntimeEngine(SiteConfig(), products, service)  # E: call-arg
    factory.build_sink([{"type": "ledger_feed"}])  # E: arg-type
    ModbusServerSim(port="5020")  # E: arg-type
    print(wrong)
