"""PlcWordSinkSink against a real Modbus server on 127.0.0.1 playing the line PLC."""
import logging
import math
import time
import types
import zlib

import pytest

from lorsa.io.sink.base import SinkError
from lorsa.io.sink.modbus_sim import ModbusServerSim
from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
from lorsa.schemas.common import InspectionResult, Verdict

REGS = (100, 101, 102, 103)


def result(verdict=Verdict.OK, score=0.25):
    return InspectionResult(verdict=verdict, score=score, threshold=0.5, module="patchcore")


def regs(plc, addrs=REGS):
    return [plc.get_register(a) for a in addrs]


@pytest.fixture
def sink(plc):
    s = PlcWordSinkSink({"host": "127.0.0.1", "port": plc.port, "timeout_s": 0.5})
    s.open()
    assert s._connected
    yield s
    s.close()


def sink_log(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "lorsa.sink.modbus"]


# -- the register map ------------------------------------------------------------------

@pytest.mark.parametrize("verdict,score,product,expected", [
    (Verdict.OK, 0.25, "abc", [1, 250, 1, 16834]),
    (Verdict.NG, 70.0, "", [2, 65535, 1, 0]),                 # clamped high; empty id hashes to 0
    (Verdict.ERROR, -0.5, "제품-7", [3, 0, 1, zlib.crc32("제품-7".encode()) & 0xFFFF]),
    (Verdict.NG, 0.9999, 42, [2, 999, 1, zlib.crc32(b"42") & 0xFFFF]),  # truncated, not rounded
    (Verdict.OK, math.nan, None, [1, 0, 1, zlib.crc32(b"None") & 0xFFFF]),
    (Verdict.OK, math.inf, "abc", [1, 65535, 1, 16834]),
])
def test_first_send_writes_the_four_registers(sink, plc, verdict, score, product, expected):
    sink.send(result(verdict, score), {"product_id": product, "image": None})
    assert regs(plc) == expected


def test_context_without_product_and_unknown_verdict(sink, plc):
    odd = types.SimpleNamespace(verdict="MAYBE", score=0.001)
    sink.send(odd, {})
    assert regs(plc) == [3, 1, 1, 0]
    with pytest.raises(TypeError, match=r"^PlcWordSinkSink: the result's score must be a number, got None"):
        sink.send(types.SimpleNamespace(verdict=Verdict.NG, score=None), {})
    assert regs(plc) == [3, 1, 1, 0] and sink._seq == 2   # nothing written, number used up


def test_sequence_counter_wraps_and_is_used_up_by_failed_sends(sink, plc):
    sink._seq = 65534
    sink.send(result(), {"product_id": "a"})
    assert plc.get_register(102) == 65535
    sink.send(result(), {"product_id": "a"})
    assert plc.get_register(102) == 0
    sink.params["verdict_register"] = "abc"
    with pytest.raises(ValueError, match=r"^PlcWordSinkSink: params\['verdict_register'\]"):
        sink.send(result(Verdict.NG), {"product_id": "a"})
    assert sink._seq == 1 and plc.get_register(100) == 1   # nothing written, number used up
    sink.params["verdict_register"] = "110"                    # decimal text converts
    sink.send(result(Verdict.NG), {"product_id": "a"})
    assert plc.get_register(110) == 2 and plc.get_register(102) == 2


def test_null_switches_a_register_off_but_empty_text_is_an_error(sink, plc):
    sink.send(result(Verdict.OK, 0.5), {"product_id": "abc"})
    sink.params.update(score_register=None, product_register=None)
    sink.send(result(Verdict.NG, 0.9), {"product_id": "zzz"})
    assert regs(plc) == [2, 500, 2, 16834]       # score and product kept from the first send
    assert sink._build_writes(result(), {"product_id": "x"}) == [(100, 1), (102, 2)]
    sink.params.update(verdict_register=None, seq_register=None, unit_id="no unit")
    sink.send(result(Verdict.ERROR), {})         # nothing to write, no unit named: still a normal send
    assert regs(plc) == [2, 500, 2, 16834] and sink._seq == 3
    sink.params["score_register"] = ""
    with pytest.raises(ValueError, match="^PlcWordSinkSink: "):
        sink.send(result(), {})


@pytest.mark.parametrize("value,expected", [(70000, 4464), (-1, 65535), (7, 7)])
def test_heartbeat_register_low_16_bits(sink, plc, value, expected):
    sink.params["heartbeat_register"] = 200
    sink.write_heartbeat(value)
    assert plc.get_register(200) == expected


def test_heartbeat_is_silent_without_register_or_link(plc, port, caplog):
    s = PlcWordSinkSink({"port": port, "timeout_s": 0.5})
    s.write_heartbeat(5)                         # no register configured, never opened
    s.params["heartbeat_register"] = 200
    s.write_heartbeat(5)                         # not connected
    assert plc.get_register(200) == 0
    s.params["heartbeat_register"] = "x"
    with pytest.raises(ValueError, match="^PlcWordSinkSink: "):
        s.write_heartbeat(5)


# -- without the library ---------------------------------------------------------------

def test_simulation_mode_logs_the_writes(no_pymodbus, lorsa_caplog):
    s = PlcWordSinkSink({"heartbeat_register": 200})
    s.open()
    assert (s._pymodbus_ok, s._connected, s._client) == (False, False, None)
    s.send(result(Verdict.OK, 0.25), {"product_id": "abc"})
    s.params.update(verdict_register=None, score_register=None, seq_register=None, product_register=None)
    s.send(result(), {})
    s.write_heartbeat(1)
    assert sink_log(lorsa_caplog) == [
        ("WARNING", "pymodbus is not installed -> PlcWordSinkSink runs in simulation mode (log only)", ()),
        ("INFO", "[modbus-sim] %s", ("reg[100]=1 reg[101]=250 reg[102]=1 reg[103]=16834",)),
        ("INFO", "[modbus-sim] %s", ("",)),
    ]
    st = s.test_connection()
    assert st == {"host": "127.0.0.1", "port": 502, "unit_id": 1, "connected": False, "responding": False,
                  "ok": False, "simulated": True, "read_value": None,
                  "message": "pymodbus is not installed - cannot test the connection (simulation mode)"}


# -- settings checked before a run starts -----------------------------------------------

HOST = "params['host'] must be a host name or IP address (letters, digits, '.', '-', '_' or ':'), got "

@pytest.mark.parametrize("params, error, text", [
    ({"port": 70000}, ValueError, "params['port'] must be a TCP port (a whole number from 1 to 65535), got 70000"),
    ({"port": 0}, ValueError, "params['port'] must be a TCP port (a whole number from 1 to 65535), got 0"),
    ({"port": "abc"}, ValueError, "params['port'] must be a TCP port (a whole number from 1 to 65535), got 'abc'"),
    ({"unit_id": 256}, ValueError, "params['unit_id'] must be a Modbus unit id (a whole number from 0 to 255), got 256"),
    ({"port": 1.5}, ValueError, "params['port'] must be a TCP port (a whole number from 1 to 65535), got 1.5"),
    ({"port": True}, ValueError, "params['port'] must be a TCP port (a whole number from 1 to 65535), got True"),
    ({"host": ""}, ValueError, "params['host'] must be a host name or IP address (letters, digits, '.', '-', '_' or ':'), got ''"),
    ({"host": " "}, ValueError, "params['host'] must be a host name or IP address (letters, digits, '.', '-', '_' or ':'), got ' '"),
    ({"host": 10}, ValueError, "params['host'] must be a host name or IP address (letters, digits, '.', '-', '_' or ':'), got 10"),
    ({"host": None}, ValueError, "params['host'] must be a host name or IP address (letters, digits, '.', '-', '_' or ':'), got None"),
    ({"timeout_s": 0}, ValueError, "params['timeout_s'] must be a number of seconds above 0 and at most 10"),
    ({"timeout_s": 1e9}, ValueError, "params['timeout_s'] must be a number of seconds above 0 and at most 10"),
    ({"timeout_s": "nan"}, ValueError, "params['timeout_s'] must be a number of seconds above 0 and at most 10"),
    ({"score_scale": -1}, ValueError, "params['score_scale'] must be a finite number of 0 or more, got -1"),
    ({"score_scale": "inf"}, ValueError, "params['score_scale'] must be a finite number of 0 or more, got 'inf'"),
    ({"score_register": 100}, ValueError,
     "params['score_register'] and params['verdict_register'] are both register 100; each value needs"),
    ({"verdict_register": None, "heartbeat_register": "103"}, ValueError,
     "params['heartbeat_register'] and params['product_register'] are both register 103"),
    ({"timeout_s": "soon"}, ValueError, "params['timeout_s'] must be a number of seconds above 0 and at most 10.0, got 'soon'"),
    ({"score_scale": "x"}, ValueError, "params['score_scale'] must be a finite number of 0 or more, got 'x'"),
    ({"seq_register": "abc"}, ValueError, "params['seq_register'] must be an integer register address or null"),
    ({"seq_register": ""}, ValueError, "params['seq_register'] must be an integer register address or null"),
    ({"verdict_register": -1}, ValueError,
     "params['verdict_register'] must be a register address (a whole number from 0 to 65535), got -1"),
    ({"heartbeat_register": 10**30}, ValueError,
     f"params['heartbeat_register'] must be a register address (a whole number from 0 to 65535), got {10**30}"),
    ({"product_register": [103]}, TypeError, "params['product_register'] must be an integer register address"),
    ({"host": "127.0.0.1 x"}, ValueError, HOST + "'127.0.0.1 x'"),
    ({"unit_id": True}, ValueError, "params['unit_id'] must be a Modbus unit id (a whole number from 0 to 255), got True"),
    ({"verdict_register": False}, ValueError, "params['verdict_register'] must be a register address"),
    ({"score_scale": True}, ValueError, "params['score_scale'] must be a finite number of 0 or more, got True"),
])
def test_check_params_names_a_setting_that_can_never_work(params, error, text):
    sink = PlcWordSinkSink(params)  # building checks nothing and does no I/O
    with pytest.raises(error) as ei:
        sink.check_params()
    assert str(ei.value).startswith("PlcWordSinkSink: " + text)
    assert sink._client is None


@pytest.mark.parametrize("params", [
    {}, {"port": "5020", "unit_id": 0, "timeout_s": "0.5", "score_scale": "100"},
    {"verdict_register": None, "score_register": "110", "seq_register": 65535, "heartbeat_register": 0},
    {"host": "plc.line-3", "port": 502.0, "timeout_s": 10, "score_scale": 0, "verdict_register": None,
     "heartbeat_register": 100},
])
def test_check_params_accepts_what_works(params):
    assert PlcWordSinkSink(params).check_params() is None


# -- link faults -----------------------------------------------------------------------

def test_unreachable_plc_at_open_is_a_warning(port, lorsa_caplog):
    s = PlcWordSinkSink({"port": port, "timeout_s": 0.5})
    s.open()
    assert not s._connected and s._client is not None
    msg = f"PlcWordSinkSink: cannot connect to 127.0.0.1:{port}"
    assert sink_log(lorsa_caplog) == [("WARNING", "%s -> starting disconnected (will reconnect on send)", (msg,))]
    with pytest.raises(SinkError) as ei:
        s.send(result(), {"product_id": "a"})
    assert str(ei.value) == (f"PlcWordSinkSink: not connected to 127.0.0.1:{port} "
                             "(result not written; the next result tries to reconnect)")
    s.params["strict_open"] = 1
    with pytest.raises(SinkError, match=f"^{msg}$"):
        s.open()


def test_plc_restart_loses_results_then_the_sink_resumes(sink, plc, port, lorsa_caplog):
    sink.send(result(), {"product_id": "a"})
    plc.stop()
    with pytest.raises(SinkError) as ei:
        sink.send(result(Verdict.NG), {"product_id": "a"})
    assert str(ei.value) == f"PlcWordSinkSink: reconnect failed 127.0.0.1:{port}"
    assert ei.value.__cause__ is not None
    assert [m for lvl, m, _ in sink_log(lorsa_caplog) if lvl == "WARNING"] == [
        "Modbus write failed (%s) -> reconnecting"]
    with pytest.raises(SinkError, match=r"\(result not written; the next result tries to reconnect\)$"):
        sink.send(result(Verdict.NG), {"product_id": "a"})
    back = ModbusServerSim(host="127.0.0.1", port=port, unit_id=1)
    back.start()
    try:
        sink.send(result(Verdict.ERROR, 0.5), {"product_id": "abc"})
        assert regs(back) == [3, 500, 4, 16834] and sink._connected
        # the PLC reboots between two results: the stale socket fails, one reconnect, one retry
        back.stop()
        back.start()
        sink.send(result(Verdict.OK, 0.1), {"product_id": "abc"})
        assert regs(back) == [1, 100, 5, 16834]
    finally:
        back.stop()


def test_error_reply_is_a_failure(sink, plc, lorsa_caplog):
    sink.params["verdict_register"] = 20000      # past the PLC's data table
    with pytest.raises(SinkError) as ei:
        sink.send(result(), {"product_id": "a"})
    text = str(ei.value)
    assert text.startswith("PlcWordSinkSink: write failed: write_register(20000) returned an error: ")
    assert isinstance(ei.value.__cause__, SinkError)
    assert sink._connected                        # the link itself is fine
    assert [lvl for lvl, *_ in sink_log(lorsa_caplog)] == ["WARNING"]
    assert plc.get_register(101) == 0             # later pairs not written


@pytest.mark.parametrize("plc_unit,sink_unit,ok", [(5, 5, True), (5, 1, False)])
def test_unit_id_travels_with_every_write(port, plc_unit, sink_unit, ok):
    sim = ModbusServerSim(host="127.0.0.1", port=port, unit_id=plc_unit)
    sim.start()
    try:
        s = PlcWordSinkSink({"port": port, "unit_id": sink_unit, "timeout_s": 0.5})
        s.open()
        if ok:
            s.send(result(Verdict.NG), {"product_id": "abc"})
            assert regs(sim) == [2, 250, 1, 16834]
        else:
            with pytest.raises(SinkError, match="returned an error"):
                s.send(result(Verdict.NG), {"product_id": "abc"})
        s.close()
    finally:
        sim.stop()


def test_close_drops_the_client_and_send_reconnects(sink, plc):
    class Broken:
        def close(self):
            raise OSError("socket already gone")

    old = sink._client
    sink._client = Broken()
    sink.close()
    old.close()
    assert (sink._client, sink._connected) == (None, False)
    sink.send(result(Verdict.NG), {"product_id": "abc"})
    assert sink._connected and plc.get_register(100) == 2


def test_failed_heartbeat_marks_disconnected_and_next_send_reconnects(sink, plc):
    sink.params["heartbeat_register"] = 200
    sink.write_heartbeat("not a number")
    assert not sink._connected
    sink.send(result(), {"product_id": "abc"})
    assert sink._connected and plc.get_register(100) == 1


@pytest.mark.parametrize("key,value,exc", [
    ("port", "abc", ValueError), ("unit_id", [1], TypeError), ("timeout_s", "fast", ValueError),
    ("score_scale", "x", ValueError),
])
def test_unconvertible_params_name_the_class_first(plc, key, value, exc):
    s = PlcWordSinkSink({"port": plc.port, key: value})
    with pytest.raises(exc, match=rf"^PlcWordSinkSink: params\['{key}'\]") as ei:
        if key in ("port", "timeout_s"):
            s.open()
        else:
            s.open()
            s.send(result(), {"product_id": "a"})
    assert ei.value.__cause__ is not None
    if key == "unit_id":                          # a setting fault, not a link fault: no reconnect spent
        assert s._connected and plc.get_register(100) == 0


# -- the read-only link probe ----------------------------------------------------------

def poke(port, address, value, unit=1):
    from pymodbus.client import ModbusTcpClient

    from lorsa.io._fieldbus_shim import unit as unit_kw

    c = ModbusTcpClient(host="127.0.0.1", port=port, timeout=1.0)
    assert c.connect()
    assert not c.write_register(address, value, **unit_kw(unit)).isError()
    c.close()


@pytest.mark.parametrize("reg,read", [(100, 100), (None, 0), (0, 0), (300, 300)])
def test_probe_reads_the_verdict_register_and_changes_nothing(sink, plc, reg, read):
    sink.send(result(), {"product_id": "abc"})
    poke(plc.port, read, 2)
    sink.params["verdict_register"] = reg
    before = (regs(plc), sink._seq, sink._client, sink._connected)
    st = sink.test_connection()
    assert st == {"host": "127.0.0.1", "port": plc.port, "unit_id": 1, "connected": True, "responding": True,
                  "ok": True, "simulated": False, "read_value": 2,
                  "message": f"connected and responding - 127.0.0.1:{plc.port} (unit 1)"}
    assert list(st) == ["host", "port", "unit_id", "connected", "responding", "ok", "simulated", "read_value",
                        "message"]
    assert (regs(plc), sink._seq, sink._client, sink._connected) == before


def test_probe_error_reply_unreachable_and_silent(plc, port, silent_listener):
    s = PlcWordSinkSink({"port": plc.port, "verdict_register": 20000})
    st = s.test_connection()
    assert (st["connected"], st["responding"], st["ok"], st["read_value"]) == (True, False, False, None)
    assert st["message"].startswith("연결됨 — 그러나 슬레이브 응답 오류(unit 1): ")
    assert st["message"].endswith(" (unit_id·레지스터 주소 확인)")

    plc.stop()
    st = PlcWordSinkSink({"port": plc.port}).test_connection()
    assert (st["connected"], st["ok"]) == (False, False)
    assert st["message"] == (f"cannot reach 127.0.0.1:{plc.port} - check the IP, the port, the firewall, "
                             "and that the PLC is powered on")

    st = PlcWordSinkSink({"port": silent_listener, "timeout_s": 0.1}).test_connection()
    assert (st["connected"], st["responding"], st["ok"]) == (True, False, False)
    assert st["message"].startswith(f"연결됨(127.0.0.1:{silent_listener}) — 그러나 Modbus 읽기 응답 없음: ")


def test_a_silent_plc_costs_each_request_its_time_out_once(silent_listener, lorsa_caplog):
    # The library's own retries would send every unanswered request four times.
    sink = PlcWordSinkSink({"port": silent_listener, "timeout_s": 0.4})
    sink.open()
    t0 = time.monotonic()
    with pytest.raises(SinkError, match="^PlcWordSinkSink: write failed: "):
        sink.send(InspectionResult(verdict=Verdict.OK, score=0.1, threshold=0.5, module="m"), {})
    took = time.monotonic() - t0
    assert 0.7 < took < 1.5  # the write and, after the reconnect, its one retry: 0.4 s each
    t0 = time.monotonic()
    st = sink.test_connection()
    assert not st["ok"] and time.monotonic() - t0 < 1.0
    sink.close()


class StubClient:
    """A client whose behaviour a probe case picks; it records whether it was closed."""

    def __init__(self, connect=True, reply=None, close_raises=False):
        self._connect, self._reply, self._close_raises = connect, reply, close_raises
        self.closed = False

    def connect(self):
        if isinstance(self._connect, Exception):
            raise self._connect
        return self._connect

    def read_holding_registers(self, address, count, **kw):
        return self._reply

    def close(self):
        self.closed = True
        if self._close_raises:
            raise OSError("close failed")


def stub_sink(client, **params):
    class Probed(PlcWordSinkSink):
        def _make_client(self):
            return client

    return Probed(params)


@pytest.mark.parametrize("client,keys,message", [
    (StubClient(connect=OSError("boom")), (False, False, None), "connection error: boom"),
    (StubClient(reply=types.SimpleNamespace(registers=[])), (True, True, None), "connected and responding - "),
    (StubClient(reply=types.SimpleNamespace(registers=["7"]), close_raises=True), (True, True, 7),
     "connected and responding - "),
    # no reply at all is no answer from the unit
    (StubClient(reply=None), (True, False, None), "연결됨(127.0.0.1:502) — 그러나 Modbus 읽기 응답 없음: "),
])
def test_probe_outcomes_with_stand_in_clients(client, keys, message):
    st = stub_sink(client).test_connection()
    assert (st["connected"], st["responding"], st["read_value"]) == keys
    assert st["ok"] is keys[1]
    assert st["message"].startswith(message)
    assert client.closed


def test_probe_conversion_errors(monkeypatch):
    client = StubClient(reply=types.SimpleNamespace(registers=[1]))
    with pytest.raises(ValueError, match=r"^PlcWordSinkSink: params\['port'\]"):
        stub_sink(client, port="abc").test_connection()
    assert not client.closed                      # no client made, no attempt
    with pytest.raises(ValueError, match=r"^PlcWordSinkSink: params\['verdict_register'\]"):
        stub_sink(client, verdict_register="abc").test_connection()
    assert client.closed                          # connected first, closed before the error left

