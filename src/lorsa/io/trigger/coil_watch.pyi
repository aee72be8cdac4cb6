"""
Coil edge trigger polled over Modbus TCP
"""
from __future__ import annotations
import logging
from lorsa.io._fieldbus_shim import unit
import lorsa.io.trigger.base
import typing
__all__: list[str] = ['CoilWatchTrigger', 'logger', 'unit']
class CoilWatchTrigger(lorsa.io.trigger.base.TriggerSource):
    _client: typing.Any
    _prev: typing.Any
    def __init__(self, params: typing.Any = None) -> None:
        ...
    def _make_client(self) -> typing.Any:
        ...
    def _read_bit(self) -> typing.Any:
        ...
    def _reconnect(self) -> bool:
        ...
    def _try_connect(self) -> bool:
        ...
    def close(self) -> None:
        ...
    def open(self) -> None:
        ...
    def wait_for_trigger(self) -> typing.Any:
        ...
    @property
    def coil(self) -> typing.Any:
        ...
    @property
    def edge(self) -> str:
        ...
    @property
    def host(self) -> str:
        ...
    @property
    def poll_s(self) -> float:
        ...
    @property
    def port(self) -> typing.Any:
        ...
    @property
    def unit_id(self) -> typing.Any:
        ...
logger: logging.Logger
