"""
The application context: configuration, stores, inspection service and run engine of the server
"""
from __future__ import annotations
from lorsa.config import load_config
from lorsa.config import save_raw
from lorsa.inspection.service import InspectionService
from lorsa.management.product import ProductStore
from lorsa.management.record_vault import RecordVault
from lorsa.runtime.engine import RuntimeEngine
import typing
__all__: list[str] = ['AppContext', 'InspectionService', 'ProductStore', 'RecordVault', 'RuntimeEngine', 'get_context', 'load_config', 'save_raw']
class AppContext:
    """
    Owns the loaded site configuration, the three stores on one artifacts root and the engine.
    """
    config: typing.Any
    engine: typing.Any
    inspection: typing.Any
    products: typing.Any
    record_vault: typing.Any
    def __init__(self) -> None:
        ...
    def _bind_stores(self) -> None:
        """
        Builds the product store, record store and inspection service on the configured artifacts root.
        """
    def init(self) -> None:
        """
        Registers the built-in inspection modules, loads the configuration, binds the stores, builds the engine.
        """
    def shutdown(self) -> None:
        """
        Stops a running engine.
        """
    def update_artifacts_dir(self, artifacts_dir: typing.Any) -> typing.Any:
        """
        Moves the context to a new artifacts root (not during a run): new stores and engine; returns the file.
        """
    def update_io(self, io: typing.Any) -> typing.Any:
        """
        Saves the site's io section, reloads the configuration and hands it to the engine; returns the file.
        """
def get_context() -> ...:
    """
    The process's one application context.
    """
_ctx: AppContext
