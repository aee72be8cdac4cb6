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
