"""The unit keyword and the datastore builders follow what the installed library offers.

The installed pymodbus is one generation; the others are small stand-in packages put
first on sys.path of a fresh interpreter, so the once-per-process probe starts clean.
"""
import inspect
import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

from lorsa.io import _fieldbus_shim as shim

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"

CLIENTS = {
    "device": "def write_coil(self, address, value, *, device_id=1, no_response_expected=False): pass",
    "slave": "def write_coil(self, address, value, *, slave=1, no_response_expected=False): pass",
    "neither": "def write_coil(self, address, value, *, unit=1): pass",
}
DATASTORES = {
    "both": """
        class ModbusDeviceContext:
            def __init__(self, **kw): self.kw = kw
        class ModbusSlaveContext:
            def __init__(self, **kw): self.kw = kw
        class ModbusServerContext:
            def __init__(self, devices=None, single=True): self.kw = {"devices": devices, "single": single}
    """,
    "slave_only": """
        class ModbusSlaveContext:
            def __init__(self, **kw): self.kw = kw
        class ModbusServerContext:
            def __init__(self, slaves=None, single=True): self.kw = {"slaves": slaves, "single": single}
    """,
    "empty_device": """
        ModbusDeviceContext = None
        class ModbusSlaveContext:
            def __init__(self, **kw): self.kw = kw
        class ModbusServerContext:
            def __init__(self, slaves=None, single=True): self.kw = {"slaves": slaves, "single": single}
    """,
    "none": """
        class ModbusServerContext:
            def __init__(self, devices=None, single=True): pass
    """,
}


def fake_pymodbus(root: pathlib.Path, client: str, datastore: str = "both") -> pathlib.Path:
    pkg = root / "pymodbus"
    (pkg / "client").mkdir(parents=True)
    (pkg / "datastore").mkdir()
    (pkg / "__init__.py").write_text("")
    (pkg / "client" / "__init__.py").write_text(f"class ModbusTcpClient:\n    {CLIENTS[client]}\n")
    (pkg / "datastore" / "__init__.py").write_text(textwrap.dedent(DATASTORES[datastore]))
    return root


def run_py(code: str, *paths) -> dict:
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*map(str, paths), str(SRC)]))
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_installed_library_keyword_is_probed():
    params = inspect.signature(__import__("pymodbus.client", fromlist=["x"]).ModbusTcpClient.write_coil).parameters
    expected = "device_id" if "device_id" in params else "slave"
    assert shim.device_kwarg() == expected
    first, second = shim.unit(1), shim.unit(unit_id="7")
    assert first == {expected: 1} and second == {expected: "7"}
    assert first is not shim.unit(1)  # a new map every call


@pytest.mark.parametrize("client,expected", [("device", "device_id"), ("slave", "slave"), ("neither", "slave")])
def test_other_generations_and_the_once_per_process_memo(tmp_path, client, expected):
    root = fake_pymodbus(tmp_path, client)
    got = run_py("""
        import json
        from lorsa.io import _fieldbus_shim as shim
        import pymodbus.client as pc
        first = shim.unit(1)
        text = shim.unit("3")
        # a library swapped under a running process is not noticed: the probe ran once
        class Other:
            def write_coil(self, address, value, *, device_id=1, slave=1): pass
        pc.ModbusTcpClient = Other
        again = shim.device_kwarg()
        info = shim.device_kwarg.cache_info()
        print(json.dumps({"first": first, "text": text, "again": again, "misses": info.misses}))
    """, root)
    assert got == {"first": {expected: 1}, "text": {expected: "3"}, "again": expected, "misses": 1}


def test_without_the_library_the_module_loads_and_nothing_is_memoised(tmp_path):
    root = fake_pymodbus(tmp_path, "slave")
    got = run_py(f"""
        import json, sys
        sys.modules["pymodbus"] = None           # not installed
        from lorsa.io import _fieldbus_shim as shim
        errors = []
        for call in (lambda: shim.unit(1), lambda: shim.unit(1), shim.device_context,
                     lambda: shim.server_context(object())):
            try:
                call()
            except ImportError as e:
                errors.append(type(e).__name__)
        del sys.modules["pymodbus"]              # installed later
        sys.path.insert(0, {str(root)!r})
        print(json.dumps({{"errors": errors, "later": shim.unit(2)}}))
    """)
    assert got == {"errors": ["ModuleNotFoundError"] * 4, "later": {"slave": 2}}


@pytest.mark.parametrize("store,cls,server_kw", [
    ("both", "ModbusDeviceContext", "devices"),
    ("slave_only", "ModbusSlaveContext", "slaves"),
    ("empty_device", "ModbusSlaveContext", "slaves"),
])
def test_datastore_builders_follow_what_the_library_offers(tmp_path, store, cls, server_kw):
    root = fake_pymodbus(tmp_path, "device", store)
    got = run_py("""
        import json
        from lorsa.io import _fieldbus_shim as shim
        ctx = shim.device_context(hr="H", co="C")
        bare = shim.device_context()
        srv = shim.server_context(ctx)
        try:
            shim.device_context("H")
            positional = "accepted"
        except TypeError:
            positional = "TypeError"
        print(json.dumps({"cls": type(ctx).__name__, "kw": ctx.kw, "bare": bare.kw,
                          "server": {k: (v is ctx if k != "single" else v) for k, v in srv.kw.items()},
                          "positional": positional}))
    """, root)
    assert got == {"cls": cls, "kw": {"hr": "H", "co": "C"}, "bare": {},
                   "server": {server_kw: True, "single": True}, "positional": "TypeError"}


def test_datastore_without_either_context_class_is_an_attribute_error(tmp_path):
    root = fake_pymodbus(tmp_path, "device", "none")
    got = run_py("""
        import json
        from lorsa.io import _fieldbus_shim as shim
        try:
            shim.device_context(hr=1)
            print(json.dumps("built"))
        except AttributeError as e:
            print(json.dumps("AttributeError"))
    """, root)
    assert got == "AttributeError"


def test_installed_datastore_serves_one_unit():
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext

    ctx = shim.device_context(hr=ModbusSequentialDataBlock(1, [0] * 4))
    assert isinstance(shim.server_context(ctx=ctx), ModbusServerContext)


# -- the connected client's socket ------------------------------------------------------

@pytest.fixture
def quick_pair():
    """(the client's socket, its peer, a client whose socket was quickened)."""
    import socket
    import types

    a, b = socket.socketpair()
    with a, b:
        client = types.SimpleNamespace(socket=a)
        shim.quicken(client)
        yield a, b, client


def test_quicken_wraps_only_a_connected_socket(quick_pair):
    import types

    a, _, client = quick_pair
    quick = client.socket
    assert type(quick).__name__ == "QuickSocket" and quick.socket is a and quick.fileno() == a.fileno()
    shim.quicken(client)  # already wrapped: left as it is
    assert client.socket is quick
    for other in (None, "not a socket"):
        stand_in = types.SimpleNamespace(socket=other)
        shim.quicken(stand_in)
        assert stand_in.socket is other
    shim.quicken(types.SimpleNamespace())  # no socket at all


def test_quick_socket_sends_and_receives_as_the_socket_does(quick_pair):
    import select

    a, b, client = quick_pair
    s = client.socket
    assert s.send(b"ping") == 4 and b.recv(16) == b"ping"
    s.setblocking(False)
    s.setblocking(False)  # the mode already set: nothing to do
    assert not a.getblocking()
    with pytest.raises(BlockingIOError):  # nothing to read: the socket's own answer
        s.recv(16)
    b.sendall(b"pong")
    assert select.select([s], [], [], 1.0)[0] == [s]
    assert s.recv(2) == b"po" and s.recv(4096) == b"ng"
    assert s.send(bytearray(b"xy")) == 2 and b.recv(16) == b"xy"  # not bytes: the socket's send
    assert s.getsockname() == a.getsockname() and repr(s) == repr(a)  # the rest is the socket's
    b.close()
    assert s.recv(16) == b""  # the peer closed
    s.close()
    assert a.fileno() == -1


def test_a_link_writes_through_the_quick_socket_and_reconnects(plc):
    from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
    from lorsa.schemas.common import InspectionResult, Verdict

    sink = PlcWordSinkSink({"host": "127.0.0.1", "port": plc.port, "timeout_s": 0.5})
    sink.open()
    try:
        assert type(sink._client.socket).__name__ == "QuickSocket"
        for n in (1, 2):
            sink.send(InspectionResult(verdict=Verdict.NG, score=0.5, threshold=0.5, module="m"), {"product_id": "p"})
            assert plc.get_register(102) == n and plc.get_register(100) == 2
        broken = sink._client.socket
        broken.close()  # the link breaks: the write is retried on a fresh connection
        sink.send(InspectionResult(verdict=Verdict.OK, score=0.1, threshold=0.5, module="m"), {"product_id": "p"})
        assert plc.get_register(100) == 1 and plc.get_register(102) == 3
        assert type(sink._client.socket).__name__ == "QuickSocket" and sink._client.socket is not broken
    finally:
        sink.close()
