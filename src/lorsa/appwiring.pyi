"""
The application context: configuration, stores, inspection service and run engine of the server
"""
from __future__ import annotations
from lorsa.config import load_config as load_config
from lorsa.config import save_raw as save_raw
from lorsa.config import SiteConfig
from lorsa.inspection.service import InspectionService as InspectionService
from lorsa.management.product import ProductStore as ProductStore
from lorsa.management.record_vault import RecordVault as RecordVault
from lorsa.runtime.engine import RuntimeEngine as RuntimeEngine
import os
import pathlib
import typing
class AppContext:
    """
    Owns the loaded site configuration, the three stores on one artifacts root and the engine.
    """
    def __init__(self) -> None:
        ...
    def _bind_stores(self) -> None:
        """
        Builds the product store, record store and inspection service on the configured artifacts root.
        """
    def init(self) -> None:
        """
        Registers the built-in inspection modules, loads the site configuration, binds the stores on its
        artifacts root and builds the run engine. Raises what loading the configuration raises.
        """
    def shutdown(self) -> None:
        """
        Stops the engine if a run is active; the stores stay as they are.
        """
    def update_artifacts_dir(self, artifacts_dir: str | os.PathLike[str]) -> pathlib.Path:
        """
        Moves the context to the absolute folder `artifacts_dir` (made if missing): saves it in the site file,
        builds new stores and a new engine, and returns the path of the file written. Raises ValueError for a
        relative path or while a run is active, RuntimeError before init().
        """
    def update_io(self, io: dict[str, typing.Any]) -> pathlib.Path:
        """
        Replaces the site's io section with `io` (a dict), saves the site file, reloads the configuration and
        hands it to the engine; returns the path of the file written. Raises RuntimeError before init().
        """
    @property
    def config(self) -> SiteConfig | None:
        """
        The loaded site configuration (`lorsa.config.SiteConfig`), or None before init().
        """
    @config.setter
    def config(self, arg0: SiteConfig | None) -> None:
        ...
    @property
    def engine(self) -> RuntimeEngine | None:
        """
        The run engine built on the stores, or None before init().
        """
    @engine.setter
    def engine(self, arg0: RuntimeEngine | None) -> None:
        ...
    @property
    def inspection(self) -> InspectionService | None:
        """
        The inspection service over the product store, or None before init().
        """
    @inspection.setter
    def inspection(self, arg0: InspectionService | None) -> None:
        ...
    @property
    def products(self) -> ProductStore | None:
        """
        The product store on the artifacts root, or None before init().
        """
    @products.setter
    def products(self, arg0: ProductStore | None) -> None:
        ...
    @property
    def record_vault(self) -> RecordVault | None:
        """
        The record store (`RecordVault`) on the artifacts root, or None before init().
        """
    @record_vault.setter
    def record_vault(self, arg0: RecordVault | None) -> None:
        ...
def get_context() -> AppContext:
    """
    The process's one application context (an `AppContext`, empty until its init() runs).
    """
_ctx: AppContext
