"""`lorsa io fake-plc`, `sink-test` and `coil-pulse` against real Modbus TCP peers on loopback."""
import socket
import time

import pytest

from lorsa.io._fieldbus_shim import unit


def _client(port):
    from pymodbus.client import ModbusTcpClient

    c = ModbusTcpClient(host="127.0.0.1", port=port, timeout=2.0)
    assert c.connect()
    return c


def _listening(port):
    with socket.socket() as s:
        s.settimeout(1.0)
        return s.connect_ex(("127.0.0.1", port)) == 0


def test_two_fake_plcs_watch_probe_and_pulse(spawn, lorsa, free_port):
    p1, p2 = free_port(), free_port()
    fake = spawn("io", "fake-plc", "--port", f"{p1}, {p2}", "--watch", "100,101", "--watch-coils", "0")
    fake.read_until(lambda l: l == "watching coils: [0]")
    assert fake.lines[:3] == [f"fake PLC on 127.0.0.1:{p1} (unit 1). Ctrl+C to stop.",
                              f"fake PLC on 127.0.0.1:{p2} (unit 1). Ctrl+C to stop.",
                              "watching registers: [100, 101]"]
    fake.read_until(lambda l: l == f"  [{p2}] coil 0 = off")
    first_pass = fake.lines[4:]
    assert first_pass == [f"  [{p1}] reg 100 = 0", f"  [{p1}] reg 101 = 0", f"  [{p1}] coil 0 = off",
                          f"  [{p2}] reg 100 = 0", f"  [{p2}] reg 101 = 0", f"  [{p2}] coil 0 = off"]

    probe = lorsa("io", "sink-test", "plc_word_sink", "--port", p2)
    assert probe.returncode == 0, probe.stderr
    lines = probe.stdout.splitlines()
    assert lines[0] == "[ok] plc_word_sink"
    assert "  port           " + str(p2) in lines and "  read_value     0" in lines
    assert "  connected      True" in lines and not any(l.lstrip().startswith("ok ") for l in lines)

    c = _client(p2)
    try:
        c.write_register(100, 2, **unit(1))
        fake.read_until(lambda l: l == f"  [{p2}] reg 100 = 2")
        c.write_register(100, 1, **unit(1))
        fake.read_until(lambda l: l == f"  [{p2}] reg 100 = 1")
    finally:
        c.close()

    pulse = lorsa("io", "coil-pulse", "--host", "127.0.0.1", "--port", p1, "--coil", 0, "--hold-ms", 1000)
    assert pulse.returncode == 0, pulse.stderr
    assert pulse.stdout == f"[ok] pulsed coil 0 on 127.0.0.1:{p1} for 1000ms\n"
    fake.read_until(lambda l: l == f"  [{p1}] coil 0 = on")
    fake.read_until(lambda l: l == f"  [{p1}] coil 0 = off")

    status, rest, err = fake.interrupt()
    assert status == 0, err
    assert rest.endswith("\nshutting down...\n")
    assert not _listening(p1) and not _listening(p2)


def test_one_port_has_no_tag_and_hints_once_about_coils(spawn, free_port):
    port = free_port()
    fake = spawn("io", "fake-plc", "--port", port, "--watch", "100")
    fake.read_until(lambda l: l == "  reg 100 = 0")
    c = _client(port)
    try:
        # A change seen on a later pass: the first pass, hint readings included, is over (a
        # fixed wait is not enough on a loaded machine).
        c.write_register(100, 7, **unit(1))
        fake.read_until(lambda l: l == "  reg 100 = 7")
        c.write_coil(3, True, **unit(1))
        fake.read_until(lambda l: l.startswith("[--] "))
        c.write_coil(5, True, **unit(1))
        time.sleep(0.6)
    finally:
        c.close()
    status, rest, err = fake.interrupt()
    assert status == 0, err
    assert fake.lines[-1] == (f"[--] coil 3 changed on port {port}, but only registers are being watched. "
                              "Add: --watch-coils 3")
    assert "[--]" not in rest


# Each refused before anything starts or is sent (the ports named here are never reached).
@pytest.mark.parametrize("args, message", [
    (["fake-plc", "--port", " , ,"], "[!!] --port needs at least one port number"),
    (["fake-plc", "--port", "5020,abc"], "[!!] --port: 'abc' is not a whole number"),
    (["fake-plc", "--port", "70000"], "[!!] --port: 70000 is out of range (1-65535)"),
    (["fake-plc", "--port", "0"], "[!!] --port: 0 is out of range (1-65535)"),
    # The fake PLC's registers and coils are 0 to 9999: an address past them is refused at once.
    (["fake-plc", "--port", "5020", "--watch", "100,20000"], "[!!] --watch: 20000 is out of range (0-9999)"),
    (["fake-plc", "--port", "5020", "--watch-coils", "10000"], "[!!] --watch-coils: 10000 is out of range (0-9999)"),
    (["fake-plc", "--port", "5020", "--unit-id", "300"], "[!!] --unit-id: 300 is out of range (0-255)"),
    (["coil-pulse", "--host", "127.0.0.1", "--port", "70000"], "[!!] --port: 70000 is out of range (1-65535)"),
    (["coil-pulse", "--host", "127.0.0.1", "--port", "5020", "--unit-id", "300"],
     "[!!] --unit-id: 300 is out of range (0-255)"),
    (["coil-pulse", "--host", "127.0.0.1", "--port", "5020", "--coil", "-1"],
     "[!!] --coil: -1 is out of range (0-65535)"),
    # A negative hold is a typo, as a negative coil is: no pulse the line would miss.
    (["coil-pulse", "--host", "127.0.0.1", "--port", "5020", "--hold-ms", "-5"],
     "[!!] --hold-ms: -5 is out of range (0-3600000)"),
    (["sink-test", "plc_word_sink", "--port", "0"], "[!!] --port: 0 is out of range (1-65535)"),
    (["sink-test", "plc_word_sink", "--port", "5020", "--unit-id", "256"],
     "[!!] --unit-id: 256 is out of range (0-255)"),
])
def test_bad_numbers_are_refused_with_one_line(lorsa, args, message):
    r = lorsa("io", *args)
    assert (r.returncode, r.stderr, r.stdout) == (1, message + "\n", "")


def test_fake_plc_port_in_use_stops_the_ones_started(lorsa, plc, free_port):
    busy = plc()
    first = free_port()
    r = lorsa("io", "fake-plc", "--port", f"{first},{busy.port}")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"[!!] port {busy.port} on 127.0.0.1 is already in use - stop what listens there, "
                        "or pick another --port\n")
    assert not _listening(first)


def test_fake_plc_bad_watch_list(lorsa, free_port):
    r = lorsa("io", "fake-plc", "--port", free_port(), "--watch", "100,1x")
    assert (r.returncode, r.stderr) == (1, "[!!] --watch: '1x' is not a whole number\n")


def test_sink_test_dedicated_option_wins_and_unreachable_is_reported(lorsa, plc, free_port):
    sim = plc()
    sim.set_coil(0, False)
    ok = lorsa("io", "sink-test", "plc_word_sink", "--param", "host=plc.invalid", "--param", "port=1",
               "--host", "127.0.0.1", "--port", sim.port, "--param", "timeout_s=1.5")
    assert ok.returncode == 0, ok.stdout + ok.stderr
    assert f"  host           127.0.0.1" in ok.stdout.splitlines()

    closed = free_port()
    bad = lorsa("io", "sink-test", "plc_word_sink", "--port", closed)
    assert bad.returncode == 1 and bad.stderr == ""
    lines = bad.stdout.splitlines()
    assert lines[0] == "[!!] plc_word_sink"
    assert "  connected      False" in lines and not any("read_value" in l for l in lines)


@pytest.mark.parametrize("sink, text", [
    ("no_such_sink", "[!!] build_sink: unknown sink type 'no_such_sink'"),
    ("ledger_feed", "[!!] ledger_feed has no connection probe"),
])
def test_sink_test_refusals(lorsa, sink, text):
    r = lorsa("io", "sink-test", sink)
    assert r.returncode == 1 and r.stdout == ""
    assert r.stderr.startswith(text) and "Traceback" not in r.stderr


def test_coil_pulse_refused_write_is_a_failure(lorsa, plc):
    sim = plc(unit_id=1)
    r = lorsa("io", "coil-pulse", "--host", "127.0.0.1", "--port", sim.port, "--unit-id", 7, "--hold-ms", 0)
    assert r.returncode == 1 and r.stdout == ""
    assert "[!!] coil 0 on 127.0.0.1:" in r.stderr and "was not switched on" in r.stderr
    assert "Traceback" not in r.stderr


def test_coil_pulse_unreachable(lorsa, free_port):
    port = free_port()
    r = lorsa("io", "coil-pulse", "--host", "127.0.0.1", "--port", port)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"[!!] cannot reach the PLC at 127.0.0.1:{port}\n")


def test_coil_pulse_without_hold_leaves_the_coil_off(lorsa, plc):
    sim = plc()
    r = lorsa("io", "coil-pulse", "--host", "127.0.0.1", "--port", sim.port, "--coil", 4, "--hold-ms", 0)
    assert r.stdout == f"[ok] pulsed coil 4 on 127.0.0.1:{sim.port} for 0ms\n", r.stderr
    assert sim.get_coil(4) is False


def test_coil_pulse_interrupted_turns_the_coil_off(spawn, plc, wait_until):
    sim = plc()
    pulse = spawn("io", "coil-pulse", "--host", "127.0.0.1", "--port", sim.port, "--coil", 2, "--hold-ms", 30000)
    assert wait_until(lambda: sim.get_coil(2), timeout=10)
    status, out, err = pulse.interrupt()
    assert status == 130 and out == ""  # as for any command ended by Ctrl+C
    assert err == f"[!!] interrupted - coil 2 on 127.0.0.1:{sim.port} switched off again\n"
    assert sim.get_coil(2) is False
