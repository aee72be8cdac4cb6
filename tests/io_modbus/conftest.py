"""Fixtures of the Modbus tests: a real pymodbus server on 127.0.0.1 playing the PLC."""
import socket
import sys
import threading

import pytest

from lorsa.io.sink.modbus_sim import ModbusServerSim


@pytest.fixture(autouse=True)
def _quiet_pymodbus(quiet_pymodbus):
    return quiet_pymodbus


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def port():
    return free_port()


@pytest.fixture
def plc(port):
    """A started fake PLC (unit 1) on a free loopback port."""
    sim = ModbusServerSim(host="127.0.0.1", port=port, unit_id=1)
    sim.start()
    yield sim
    sim.stop()


@pytest.fixture
def no_pymodbus(monkeypatch):
    """Makes `import pymodbus.client` fail as if the library were not installed."""
    monkeypatch.setitem(sys.modules, "pymodbus.client", None)


@pytest.fixture
def silent_listener():
    """A TCP port that accepts connections but never answers a request."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    conns = []
    stop = threading.Event()

    def accept():
        srv.settimeout(0.05)
        while not stop.is_set():
            try:
                conns.append(srv.accept()[0])
            except OSError:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    yield srv.getsockname()[1]
    stop.set()
    t.join(2)
    for c in conns:
        c.close()
    srv.close()
