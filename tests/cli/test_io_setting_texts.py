"""The `io` commands' own doors: KEY=VALUE options without "=", keys a sink does not read, a
folder camera without its folder, a peer's Modbus exception explained, a fake PLC port given twice."""
import pytest

PAIR_REFUSED = "is no KEY=VALUE pair: write the key, '=' and the value, e.g. host=192.168.0.10"


@pytest.mark.parametrize("args, option", [
    (("io", "sink-test", "plc_word_sink", "--param", "host"), "--param"),
    (("io", "capture", "--param", "=5"), "--param"),
    (("io", "trigger", "--meta", "shot"), "--meta"),
])
def test_a_pair_without_its_equals_sign_is_refused_with_the_usage(lorsa, args, option):
    r = lorsa(*args)
    assert r.returncode == 2
    assert r.stderr.startswith("usage: lorsa io ")
    assert f"error: argument {option}: " in r.stderr and PAIR_REFUSED in r.stderr


@pytest.mark.parametrize("sink, key, known", [
    ("plc_word_sink", "colour", "host, port, unit_id, timeout_s, score_scale, verdict_register"),
    ("relay_sink", "pin", "ok_pin, ng_pin"),
])
def test_sink_test_refuses_a_key_the_sink_does_not_read(lorsa, sink, key, known):
    r = lorsa("io", "sink-test", sink, "--param", f"{key}=1")
    assert r.returncode == 1
    assert r.stderr.startswith(f"[!!] --param {key}: {sink} has no setting of that name - it takes: {known}")


@pytest.mark.parametrize("params, words", [
    (("host=127.0.0.1 x",), "params['host'] must be a host name or IP address"),
    (("unit_id=true",), "params['unit_id'] must be a Modbus unit id (a whole number from 0 to 255), got True"),
    (("port=0",), "params['port'] must be a TCP port (a whole number from 1 to 65535), got 0"),
])
def test_sink_test_refuses_settings_with_the_sinks_own_words(lorsa, params, words):
    r = lorsa("io", "sink-test", "plc_word_sink", *[a for p in params for a in ("--param", p)])
    assert r.returncode == 1 and words in r.stderr and r.stderr.startswith("[!!] PlcWordSinkSink: ")


def test_sink_test_explains_a_modbus_exception_after_the_fixed_text(lorsa, plc):
    sim = plc()
    r = lorsa("io", "sink-test", "plc_word_sink", "--port", sim.port, "--param", "verdict_register=20000")
    assert r.returncode == 1
    (message,) = [line for line in r.stdout.splitlines() if line.lstrip().startswith("message")]
    fixed, _, meaning = message.partition(" (unit_id·레지스터 주소 확인) - ")
    assert "연결됨 — 그러나 슬레이브 응답 오류(unit 1): " in fixed
    assert meaning == ("Modbus exception 2 (illegal data address): unit 1 has no holding register 20000 - "
                       "check unit_id (--unit-id) and verdict_register (the register read, default 100)")


@pytest.mark.parametrize("driver", ["file", "drop_inbox"])
def test_capture_without_its_folder_names_the_option(lorsa, driver):
    r = lorsa("io", "capture", "--driver", driver)
    assert r.returncode == 1
    assert r.stderr == (f"[!!] the {driver} driver needs its folder: --path FOLDER (the camera setting "
                        "params.path, also --param path=FOLDER)\n")


def test_fake_plc_refuses_a_port_given_twice(lorsa, free_port):
    port = free_port()
    r = lorsa("io", "fake-plc", "--port", f"{port},{port}")
    assert (r.returncode, r.stderr) == (1, f"[!!] --port: {port} is given twice - each fake PLC needs a port of its own\n")
