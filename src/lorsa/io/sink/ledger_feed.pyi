"""
LedgerFeed: results appended to the bound record store
"""
from __future__ import annotations
import lorsa.io.sink.base
import typing
__all__: list[str] = ['LedgerFeed']
class LedgerFeed(lorsa.io.sink.base.ResultSink):
    _store: typing.Any
    def __init__(self, params: typing.Any = None) -> None:
        ...
    def bind_store(self, store: typing.Any) -> None:
        ...
    def send(self, result: typing.Any, context: typing.Any) -> None:
        ...
