"""Modbus I/O against a loopback fake PLC: coil edge to TriggerEvent latency, and results
per second through PlcWordSinkSink, each next to a plain Python loop on pymodbus directly.

The fake PLC runs in a child process, so its event loop does not compete with the
measured code for this interpreter's GIL."""
from __future__ import annotations

import logging
import os
import pathlib
import socket
import subprocess
import sys
import threading
import time
import zlib

_SERVE = """
import logging, sys
logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
from lorsa.io.sink.modbus_sim import ModbusServerSim
sim = ModbusServerSim(host="127.0.0.1", port=int(sys.argv[1]), unit_id=1)
sim.start()
print("ready", flush=True)
sys.stdin.read()
sim.stop()
"""

from _common import best_of, row


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _plain_wait_rising(client, coil, poll_s, stop, kw):
    """The straightforward Python poll loop a line integrator would write."""
    prev = None
    while not stop.is_set():
        r = client.read_coils(coil, count=1, **kw)
        if r is not None and not r.isError() and r.bits:
            bit = bool(r.bits[0])
            if prev is False and bit:
                return {"coil": coil, "edge": "rising"}
            prev = bit
        stop.wait(poll_s)
    return None


class _RemotePlc:
    """The child-process fake PLC, driven and read over Modbus like a line PLC."""

    def __init__(self, port):
        from pymodbus.client import ModbusTcpClient

        from lorsa.io._fieldbus_shim import unit

        src = pathlib.Path(__file__).resolve().parents[1] / "src"
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(src), os.environ.get("PYTHONPATH", "")]))
        self.proc = subprocess.Popen([sys.executable, "-c", _SERVE, str(port)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, env=env, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise RuntimeError("fake PLC did not start")
        self.kw = unit(1)
        self.client = ModbusTcpClient(host="127.0.0.1", port=port, timeout=1.0)
        self.client.connect()

    def set_coil(self, address, value):
        assert not self.client.write_coil(address, bool(value), **self.kw).isError()

    def get_register(self, address):
        return self.client.read_holding_registers(address, count=1, **self.kw).registers[0]

    def stop(self):
        self.client.close()
        self.proc.stdin.close()
        self.proc.wait(10)


def _edge_latencies(sim, wait, edges, poll_s):
    """Mean seconds from setting the coil to the waiter returning, over `edges` rising edges."""
    lat = []
    for i in range(edges):
        sim.set_coil(0, False)
        t0 = [0.0]

        def flip():
            # after a few polls have seen the coil off, at a phase that varies per edge
            time.sleep(3 * poll_s + (i % 4) * poll_s / 4)
            t0[0] = time.perf_counter()
            sim.set_coil(0, True)

        th = threading.Thread(target=flip)
        th.start()
        meta = wait()
        t1 = time.perf_counter()
        th.join()
        assert meta is not None and meta["coil"] == 0 and meta["edge"] == "rising", meta
        lat.append(t1 - t0[0])
    return sum(lat) / len(lat)


def run(quick: bool) -> list[dict]:
    from pymodbus.client import ModbusTcpClient

    from lorsa.io._fieldbus_shim import unit
    from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
    from lorsa.io.trigger.coil_watch import CoilWatchTrigger
    from lorsa.schemas.common import InspectionResult, Verdict

    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    port = _free_port()
    sim = _RemotePlc(port)
    rows = []
    try:
        kw = unit(1)
        # -- coil edge latency -----------------------------------------------------------
        poll_ms = 20
        edges = 3 if quick else 20
        trig = CoilWatchTrigger({"host": "127.0.0.1", "port": port, "poll_ms": poll_ms})
        trig.open()
        ours = _edge_latencies(sim, lambda: trig.wait_for_trigger().meta, edges, poll_ms / 1000)
        trig.close()

        client = ModbusTcpClient(host="127.0.0.1", port=port, timeout=1.0)
        client.connect()
        stop = threading.Event()
        ref = _edge_latencies(sim, lambda: _plain_wait_rising(client, 0, poll_ms / 1000, stop, kw), edges,
                              poll_ms / 1000)
        rows.append(row(f"coil edge -> TriggerEvent (poll {poll_ms} ms)", ours, ref,
                        note=f"mean of {edges} edges; bound one poll + one request"))

        # -- results per second through the register sink ------------------------------------
        n = 100 if quick else 1000
        res = InspectionResult(verdict=Verdict.NG, score=0.4321, threshold=0.5, module="bench")
        ctx = {"product_id": "part-42", "image": None}
        sink = PlcWordSinkSink({"host": "127.0.0.1", "port": port})
        sink.open()
        seq = [0]

        def plain_send():
            seq[0] = (seq[0] + 1) & 0xFFFF
            score = max(min(res.score * 1000.0, 65535.0), 0.0)
            pairs = ((100, {Verdict.OK: 1, Verdict.NG: 2}.get(res.verdict, 3)), (101, int(score)),
                     (102, seq[0]), (103, zlib.crc32(str(ctx.get("product_id", "")).encode()) & 0xFFFF))
            for addr, val in pairs:
                r = client.write_register(addr, val, **unit(1))
                if r.isError():
                    raise RuntimeError(str(r))

        # agree on what lands in the PLC first
        sink.send(res, ctx)
        got = [sim.get_register(a) for a in (100, 101, 102, 103)]
        plain_send()
        assert got == [sim.get_register(a) for a in (100, 101, 102, 103)], got

        # warm both paths, then interleaved rounds in alternating order, best of each, so
        # drift of the machine hits both alike
        for _ in range(20):
            sink.send(res, ctx)
            plain_send()
        ours_s = ref_s = float("inf")
        for i in range(3 if quick else 6):
            timers = [("ours", lambda: sink.send(res, ctx)), ("ref", plain_send)]
            for name, fn in (timers if i % 2 == 0 else timers[::-1]):
                t = best_of(fn, repeat=1, number=n)
                if name == "ours":
                    ours_s = min(ours_s, t)
                else:
                    ref_s = min(ref_s, t)
        rows.append(row("PlcWordSinkSink.send (4 registers)", ours_s, ref_s, unit="results", per_call=1.0,
                        note=f"{n} results"))
        sink.close()
        client.close()
    finally:
        sim.stop()
    return rows


if __name__ == "__main__":
    import sys

    for r in run("--quick" in sys.argv):
        print(r)
