"""KEY=VALUE options, the key/value printer and the Modbus library's log levels."""
import logging
import math

import pytest

from lorsa import cmd_devices as cd


@pytest.mark.parametrize("text, pair", [
    ("serial=14434208", ("serial", 14434208)),
    ("exposure_us=5000", ("exposure_us", 5000)),
    ("gain=1.5", ("gain", 1.5)),
    ("enable=TRUE", ("enable", True)),
    ("off=false", ("off", False)),
    ("name=abc", ("name", "abc")),
    ("flag", ("flag", "")),
    ("url=a=b", ("url", "a=b")),
    ("  key  =  -3  ", ("key", -3)),
    ("addr=0x10", ("addr", "0x10")),
    ("n=5.0", ("n", 5.0)),
    ("big=1e3", ("big", 1000.0)),
    ("=x", ("", "x")),
])
def test_kv_pairs(text, pair):
    got = list(cd._kv([text]))
    assert got == [pair] and type(got[0][1]) is type(pair[1])


def test_kv_is_lazy_and_handles_nothing():
    assert list(cd._kv(None)) == [] and list(cd._kv([])) == []
    it = cd._kv(["a=1", "b=2"])
    assert next(it) == ("a", 1)
    assert cd._kv_dict(None) == {}
    assert cd._kv_dict(["a=1", "a=2", "b=x"]) == {"a": 2, "b": "x"}
    assert math.isnan(cd._coerce("nan")) and cd._coerce("inf") == math.inf


def test_print(capsys):
    cd._print({"host": "", "port": 502, "ok": False, "n": 0, "v": None, "a_very_long_key_name": 1},
              keys=("host", "port", "ok", "n", "v", "missing"))
    assert capsys.readouterr().out == "  port           502\n  ok             False\n  n              0\n"
    cd._print({"b": 1, "a_very_long_key_name": "x"})
    assert capsys.readouterr().out == "  b              1\n  a_very_long_key_name x\n"


def test_prefixes():
    assert (cd.OK, cd.BAD, cd.DIM) == ("[ok] ", "[!!] ", "[--] ")


@pytest.mark.parametrize("debug, quiet", [("1", False), ("", True), (None, True)])
def test_quiet_library_logs(monkeypatch, debug, quiet):
    names = ("pymodbus", "pymodbus.client", "pymodbus.transport")
    saved = {n: logging.getLogger(n).level for n in names}
    for n in names:
        logging.getLogger(n).setLevel(logging.INFO)
    if debug is None:
        monkeypatch.delenv("LORSA_DEBUG", raising=False)
    else:
        monkeypatch.setenv("LORSA_DEBUG", debug)
    try:
        cd._quiet_library_logs()
        want = logging.CRITICAL if quiet else logging.INFO
        assert [logging.getLogger(n).level for n in names] == [want] * 3
    finally:
        for n, level in saved.items():
            logging.getLogger(n).setLevel(level)
