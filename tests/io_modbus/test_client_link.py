"""The device-link hooks both Modbus clients share: how the client is built, one connection
attempt, and a reconnect that drops the old socket. A stand-in client library records what
the components ask of it."""
import os
import pathlib
import subprocess
import sys
import time
import types

import pytest

from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
from lorsa.io.trigger.coil_watch import CoilWatchTrigger

OPEN_WARNING = {
    PlcWordSinkSink: "%s -> starting disconnected (will reconnect on send)",
    CoilWatchTrigger: "CoilWatchTrigger: cannot connect to %s:%d - will retry while polling",
}
LOGGER = {PlcWordSinkSink: "lorsa.sink.modbus", CoilWatchTrigger: "lorsa.trigger.coil_watch"}


@pytest.fixture
def library(monkeypatch):
    """A stand-in `pymodbus.client` whose clients record how they were built and used."""

    class ModbusTcpClient:
        made = []
        connect_result = True

        def __init__(self, *args, **kwargs):
            self.args, self.kwargs = args, kwargs
            self.connects = 0
            self.closed = False
            ModbusTcpClient.made.append(self)

        def connect(self):
            self.connects += 1
            if isinstance(self.connect_result, Exception):
                raise self.connect_result
            return self.connect_result

        def close(self):
            self.closed = True

    mod = types.ModuleType("pymodbus.client")
    mod.ModbusTcpClient = ModbusTcpClient
    monkeypatch.setitem(sys.modules, "pymodbus.client", mod)
    return ModbusTcpClient


@pytest.mark.parametrize("cls", [PlcWordSinkSink, CoilWatchTrigger])
def test_client_is_built_with_host_port_timeout_and_no_library_retries(library, cls):
    link = cls({"host": "plc-7", "port": "1502", "timeout_s": "0.25", "unit_id": 3})
    link.open()
    (client,) = library.made
    assert client.args == () and client.kwargs == {"host": "plc-7", "port": 1502, "timeout": 0.25, "retries": 0}
    assert type(client.kwargs["port"]) is int and client.connects == 1
    # the settings are read again for every new client
    link.params.update(host=10, port=2.9, timeout_s=3)
    assert link._make_client().kwargs == {"host": "10", "port": 2, "timeout": 3.0, "retries": 0}


@pytest.mark.parametrize("cls", [PlcWordSinkSink, CoilWatchTrigger])
def test_reconnect_closes_the_old_client_and_tries_a_new_one_once(library, cls):
    link = cls({"port": 1502})
    link.open()
    old = link._client
    library.connect_result = False
    assert link._reconnect() is False
    assert old.closed and link._client is not old and link._client.connects == 1
    library.connect_result = True
    assert link._reconnect() is True
    if cls is PlcWordSinkSink:
        assert link._connected


@pytest.mark.parametrize("cls", [PlcWordSinkSink, CoilWatchTrigger])
def test_a_connect_that_raises_is_a_debug_line_and_a_disconnected_start(library, cls, lorsa_caplog):
    library.connect_result = OSError("refused by test")
    link = cls({"port": 1502})
    link.open()
    assert link._try_connect() is False and link._client is not None
    lines = [(r.levelname, r.msg, r.args) for r in lorsa_caplog.records if r.name == LOGGER[cls]]
    assert [(lvl, msg) for lvl, msg, _ in lines] == [
        ("DEBUG", "Modbus 연결 예외: %s"), ("WARNING", OPEN_WARNING[cls]), ("DEBUG", "Modbus 연결 예외: %s")]
    assert str(lines[0][2][0]) == "refused by test"


@pytest.mark.parametrize("cls", [PlcWordSinkSink, CoilWatchTrigger])
def test_python_subclass_hooks_are_reached_from_reconnect(library, cls):
    class Counted(cls):
        def _make_client(self):
            self.made = getattr(self, "made", 0) + 1
            return super()._make_client()

        def _try_connect(self):
            self.tried = getattr(self, "tried", 0) + 1
            return super()._try_connect()

    link = Counted({"port": 1502})
    assert link._reconnect() is True and (link.made, link.tried) == (1, 1)


def test_coil_pulse_against_a_silent_plc_waits_each_write_once(silent_listener):
    src = pathlib.Path(__file__).resolve().parents[2] / "src"
    t0 = time.monotonic()
    r = subprocess.run([sys.executable, "-m", "lorsa", "io", "coil-pulse", "--host", "127.0.0.1",
                        "--port", str(silent_listener), "--coil", "0", "--hold-ms", "0"],
                       capture_output=True, text=True, timeout=60, env={**os.environ, "PYTHONPATH": str(src)})
    took = time.monotonic() - t0
    assert r.returncode == 1, r
    assert took < 9.0  # the on and the off write, 2.0 s each, plus start-up; four times that before
