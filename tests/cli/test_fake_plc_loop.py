"""The fake-PLC watch loop in-process, with scripted fake PLCs: what each pass prints, the
every-interface warning, Ctrl+C and errors while watching."""
import argparse
import time

import pytest

from lorsa import cmd_devices
from lorsa.io.sink import modbus_sim


class ScriptedSim:
    """Serves nothing: each pass reads the next scripted register value."""
    made = []

    def __init__(self, host, port, unit_id):
        self.host, self.port, self.unit_id = host, port, unit_id
        self.reads = 0
        self.stopped = False
        ScriptedSim.made.append(self)

    def start(self):
        pass

    def stop(self):
        self.stopped = True

    def get_register(self, address):
        values = ScriptedSim.script
        value = values[min(self.reads, len(values) - 1)]
        self.reads += 1
        if isinstance(value, Exception):
            raise value
        return value

    def get_coil(self, address):
        return False


@pytest.fixture
def scripted(monkeypatch):
    ScriptedSim.made = []
    monkeypatch.setattr(modbus_sim, "ModbusServerSim", ScriptedSim)
    calls = []

    def sleep(s):
        calls.append(s)
        if len(calls) >= ScriptedSim.passes:
            raise KeyboardInterrupt

    monkeypatch.setattr(time, "sleep", sleep)
    return calls


def _args(**kw):
    base = dict(host="127.0.0.1", port="5020", unit_id=1, watch="100", watch_coils="0")
    base.update(kw)
    return argparse.Namespace(**base)


def test_changes_only_warning_first_and_ctrl_c(scripted, capsys):
    ScriptedSim.script, ScriptedSim.passes = [1, 2, 1, 1], 4
    assert cmd_devices.cmd_fake_plc(_args(host="0.0.0.0")) == 0
    assert capsys.readouterr().out.splitlines() == [
        "[--] listening on every interface. Anyone who can reach this host can write to these registers.",
        "fake PLC on 0.0.0.0:5020 (unit 1). Ctrl+C to stop.",
        "watching registers: [100]",
        "watching coils: [0]",
        "  reg 100 = 1",
        "  coil 0 = off",
        "  reg 100 = 2",
        "  reg 100 = 1",
        "",
        "shutting down...",
    ]
    assert scripted == [0.2] * 4 and all(s.stopped for s in ScriptedSim.made)


def test_an_error_while_watching_stops_every_fake_plc(scripted):
    ScriptedSim.script, ScriptedSim.passes = [1, ValueError("no value at address 100")], 10
    with pytest.raises(ValueError, match="no value"):
        cmd_devices.cmd_fake_plc(_args(port="5020,5030"))
    assert [s.port for s in ScriptedSim.made] == [5020, 5030]
    assert all(s.stopped for s in ScriptedSim.made)
