"""A fake PLC: a real pymodbus TCP server on a thread of its own.

It stands in for the line's PLC in the field-test tools and the tests: the result sink
writes its holding registers, the coil trigger polls its coils, and the caller reads
(and, for tests, sets) the values directly.
"""
from __future__ import annotations

import asyncio
import inspect
import threading
import time
from collections.abc import Callable, Coroutine
from typing import Any, TypeVar

_T = TypeVar("_T")

# Holding registers and coils 0..9999, the classic PLC data-table size; an address past
# it gets the Illegal Data Address exception reply, as on a real controller.
_SIZE = 10000
_START_TIMEOUT_S = 5.0
_CALL_TIMEOUT_S = 5.0


def _shut(loop: asyncio.AbstractEventLoop, thread: threading.Thread, server: Any) -> None:
    """Stops a server thread's server (when it got one) and loop, and waits for the thread."""
    if server is not None and thread.is_alive():
        try:
            asyncio.run_coroutine_threadsafe(server.shutdown(), loop).result(_CALL_TIMEOUT_S)
        except Exception:
            pass
    try:
        loop.call_soon_threadsafe(loop.stop)
    except RuntimeError:
        pass  # the loop has ended already
    if thread.ident is not None:
        thread.join(_CALL_TIMEOUT_S)


class ModbusServerSim:
    """Modbus TCP server answering for one unit, with holding registers and coils 0..9999."""

    def __init__(self, host: str = "127.0.0.1", port: int = 5020, unit_id: int = 1) -> None:
        self.host = str(host)
        self.port = int(port)
        self.unit_id = int(unit_id)
        self._loop: asyncio.AbstractEventLoop | None = None
        self._thread: threading.Thread | None = None
        self._server: Any = None  # pymodbus ModbusTcpServer while serving
        # start() and stop() may come from any two threads: they take turns.
        self._turn = threading.Lock()

    # -- life cycle --------------------------------------------------------------

    def start(self) -> None:
        """Starts serving and returns once the server listens; RuntimeError when it cannot."""
        with self._turn:
            self._start()

    def _start(self) -> None:
        if self._thread is not None and self._thread.is_alive():
            return
        try:
            import pymodbus.server  # noqa: F401
        except ImportError as exc:
            raise RuntimeError(f"ModbusServerSim: pymodbus is not installed ({exc})") from exc

        ready = threading.Event()
        outcome: dict[str, Any] = {}
        loop = asyncio.new_event_loop()

        def serve() -> None:
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self._listen(outcome))
            except Exception as exc:  # reported to start()
                outcome["error"] = exc
            finally:
                ready.set()
            if "error" in outcome:
                loop.close()
                return
            try:
                loop.run_forever()
            finally:
                loop.close()

        thread = threading.Thread(target=serve, name=f"modbus-sim-{self.port}", daemon=True)
        try:
            thread.start()
            started = ready.wait(_START_TIMEOUT_S)
        except BaseException:
            # Ctrl+C while the server thread still builds: it is let finish and stopped before
            # the interrupt goes on, so that the interpreter never ends under it.
            self._settle(loop, thread, ready, outcome)
            raise
        if not started:
            self._settle(loop, thread, ready, outcome)
            raise RuntimeError(f"ModbusServerSim: {self.host}:{self.port} did not start within {_START_TIMEOUT_S} s")
        if "error" in outcome:
            thread.join(_START_TIMEOUT_S)
            err = outcome["error"]
            raise RuntimeError(f"ModbusServerSim: cannot serve on {self.host}:{self.port}: {err}") from err
        self._loop, self._thread, self._server = loop, thread, outcome["server"]

    @staticmethod
    def _settle(loop: asyncio.AbstractEventLoop, thread: threading.Thread, ready: threading.Event,
                outcome: dict[str, Any]) -> None:
        """Waits (bounded, through further Ctrl+C) for a server thread that start() leaves, then stops it."""
        end = time.monotonic() + _START_TIMEOUT_S
        while thread.is_alive() and not ready.is_set() and (left := end - time.monotonic()) > 0:
            try:
                ready.wait(min(left, 0.5))
            except KeyboardInterrupt:
                continue  # the first one is on its way already
        _shut(loop, thread, outcome.get("server"))

    async def _listen(self, outcome: dict[str, Any]) -> None:
        from pymodbus.server import ModbusTcpServer

        server = ModbusTcpServer(self._build_context(), address=(self.host, self.port))
        try:
            # serve_forever(background=True) only exists from 3.9 on; older releases
            # serve in a task of their own once listening.
            if "background" in inspect.signature(server.serve_forever).parameters:
                await server.serve_forever(background=True)
            else:
                if not await server.listen():
                    raise RuntimeError("could not listen, check the address and that the port is free")
        except BaseException:
            server.close()
            raise
        outcome["server"] = server

    def _build_context(self) -> Any:
        from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext

        from lorsa.io._fieldbus_shim import device_context

        # Blocks start at 1 because the library adds one to every request address.
        unit_ctx = device_context(
            hr=ModbusSequentialDataBlock(1, [0] * _SIZE),
            co=ModbusSequentialDataBlock(1, [False] * _SIZE),
        )
        kw = "devices" if "devices" in inspect.signature(ModbusServerContext.__init__).parameters else "slaves"
        # Only the configured unit answers, as on a real PLC. The keyword differs between
        # pymodbus releases, so it is passed by name.
        kwargs: dict[str, Any] = {kw: {self.unit_id: unit_ctx}, "single": False}
        return ModbusServerContext(**kwargs)

    def stop(self) -> None:
        """Stops serving and drops every client connection; safe to call twice and from any thread."""
        with self._turn:
            loop, thread, server = self._loop, self._thread, self._server
            self._loop = self._thread = self._server = None
            if loop is None or thread is None:
                return
            _shut(loop, thread, server)

    # -- data access ---------------------------------------------------------------

    def get_register(self, address: int) -> int:
        """The holding register at `address`; ValueError past the table, RuntimeError when stopped."""
        return int(self._get(3, address))

    def get_coil(self, address: int) -> bool:
        """The coil at `address`; ValueError past the table, RuntimeError when stopped."""
        return bool(self._get(1, address))

    def set_coil(self, address: int, value: object) -> None:
        """Sets the coil at `address` to bool(value), as a PLC program would; ValueError past the table."""
        self._set(5, address, bool(value))

    def _run(self, coro_fn: Callable[[], Coroutine[Any, Any, _T]]) -> _T:
        if self._loop is None:
            raise RuntimeError("ModbusServerSim: not running; call start() first")
        return asyncio.run_coroutine_threadsafe(coro_fn(), self._loop).result(_CALL_TIMEOUT_S)

    def _get(self, fc: int, address: int) -> Any:
        ctx = self._server.context

        async def read() -> Any:
            if hasattr(ctx, "async_getValues"):
                values = await ctx.async_getValues(self.unit_id, fc, int(address), 1)
            else:
                values = ctx[self.unit_id].getValues(fc, int(address), 1)
            if not isinstance(values, list):
                raise ValueError(f"ModbusServerSim: no value at address {address} ({values})")
            return values[0]

        return self._run(read)

    def _set(self, fc: int, address: int, value: object) -> None:
        ctx = self._server.context

        async def write() -> None:
            if hasattr(ctx, "async_setValues"):
                rc = await ctx.async_setValues(self.unit_id, fc, int(address), [value])
            else:
                rc = ctx[self.unit_id].setValues(fc, int(address), [value])
            if rc is not None:
                raise ValueError(f"ModbusServerSim: cannot set address {address} ({rc})")

        self._run(write)
