"""
LedgerFeed: results appended to the bound record store
"""
from __future__ import annotations
import lorsa.io.sink.base
import lorsa.schemas.common
import typing
class LedgerFeed(lorsa.io.sink.base.ResultSink):
    """
    A sink that appends every result to the record store bound with bind_store(); unbound, it
    drops results. params: ng_image_save (True: NG frames are saved with their record).
    """
    _store: typing.Any
    def __init__(self, params: dict[str, typing.Any] | None = None) -> None:
        ...
    def bind_store(self, store: typing.Any) -> None:
        """
        Sets the record store that send() appends to.
        """
    def check_params(self) -> None:
        """
        Checks the settings without any I/O: ValueError when ng_image_save is not true or false.
        """
    def send(self, result: lorsa.schemas.common.InspectionResult, context: dict[str, typing.Any]) -> None:
        """
        Appends the result for context["product_id"]; the store's errors reach the caller.
        """
