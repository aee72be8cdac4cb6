"""Start/stop and open/close of the Modbus pieces driven from two threads at once."""
import threading
import time

from lorsa.io.sink.modbus_sim import ModbusServerSim
from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
from lorsa.schemas.common import InspectionResult, Verdict


def _race(seconds, *pairs):
    """Runs each (first, second) pair in a loop on its own thread; answers the errors raised."""
    errors = []
    end = time.monotonic() + seconds

    def drive(first, second):
        while time.monotonic() < end:
            for step in (first, second):
                try:
                    step()
                except Exception as exc:  # noqa: BLE001 - collected and judged by the caller
                    errors.append(exc)

    threads = [threading.Thread(target=drive, args=pair) for pair in pairs]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    return errors


def test_fake_plc_start_and_stop_from_two_threads(port):
    sim = ModbusServerSim(host="127.0.0.1", port=port, unit_id=1)
    errors = _race(1.5, (sim.start, sim.stop), (sim.stop, sim.start))
    sim.stop()
    sim.stop()
    assert errors == []
    assert sim._thread is None
    sim.start()  # the port is free again
    try:
        sim.set_coil(3, True)
        assert sim.get_coil(3) is True
    finally:
        sim.stop()


def test_plc_sink_open_close_and_send_from_two_threads(plc, port):
    sink = PlcWordSinkSink({"host": "127.0.0.1", "port": port, "timeout_s": 0.5})
    result = InspectionResult(Verdict.OK, 0.25, 0.5, "color")

    def send():
        sink.send(result, {"product_id": "p"})

    errors = _race(1.0, (sink.open, sink.close), (send, sink.close))
    sink.close()
    sink.close()
    # A send that meets a closed link is a SinkError, nothing else.
    from lorsa.io.sink.base import SinkError
    assert all(isinstance(e, SinkError) for e in errors), errors
    sink.open()
    send()
    assert plc.get_register(100) == 1
    sink.close()
