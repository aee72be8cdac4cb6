"""Damaged settings and wrong values as a newcomer meets them: one line that names the file or
setting and says what to do, never an exception's class name."""
import re
import socket
from pathlib import Path

import pytest

_CLASS_NAME = re.compile(r"\b[A-Z][a-z]+(Error|Exception|Response)\b")


def _site(cli_env, text):
    site = Path(cli_env["LORSA_CONFIG"])
    site.parent.mkdir(parents=True, exist_ok=True)
    site.write_text(text, encoding="utf-8")
    return site


def _in_the_way(cli_env):
    """An artifacts_dir below a regular file: it can never be made."""
    blocker = Path(cli_env["HOME"]) / "a-file"
    blocker.write_text("x")
    return str(blocker / "artifacts")


# (site file text or None, command, expected status, the one [!!] line: parts it holds)
@pytest.mark.parametrize("site, args, words", [
    ("io:\n  camera: {driver: file\n", ["serve", "--port", "0"],
     ["[!!] cannot start: ", "site.yaml: the site file is not valid YAML at line 3", "fix it there"]),
    ("io:\n  camera: {driver: file\n", ["doctor"],
     ["[!!] configuration: ", "site.yaml: the site file is not valid YAML at line 3"]),
    ("site:\n  artifacts_dir: {blocked}\n", ["serve", "--port", "0"],
     ["[!!] cannot start: the artifacts folder ", "cannot be used", "fix site.artifacts_dir in ", "site.yaml"]),
    ("site:\n  artifacts_dir: {blocked}\n", ["doctor"],
     ["[!!] the artifacts folder ", "is not a folder", "fix site.artifacts_dir in ", "site.yaml"]),
    (None, ["serve", "--port", "70000"], ["[!!] --port: 70000 is out of range (0-65535"]),
    (None, ["product", "import", "x.zip", "--as", "bad id"],
     ["[!!] --as: product id 'bad id' is not a plain folder name; use letters, digits, '-', '_' or '.'"]),
    (None, ["product", "export", "../demo", "-o", "x.zip"],
     ["[!!] product id '../demo' is not a plain folder name; use letters"]),
])
def test_damaged_input_is_one_line_naming_it(lorsa, cli_env, site, args, words):
    if site is not None:
        _site(cli_env, site.replace("{blocked}", _in_the_way(cli_env)))
    r = lorsa(*args, timeout=60)
    assert r.returncode == 1
    bad = [line for line in (r.stdout + r.stderr).splitlines() if "[!!]" in line]
    assert len(bad) == 1 and all(w in bad[0] for w in words), bad
    assert "Traceback" not in r.stderr and not _CLASS_NAME.search(bad[0])


def test_serve_on_a_busy_port_says_how_to_fix_it(lorsa):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        r = lorsa("serve", "--port", port, timeout=60)
    assert r.returncode == 1
    assert r.stderr.rstrip().endswith(f"[!!] cannot listen on 127.0.0.1:{port}: Address already in use - "
                                      "stop what listens there, or pick another --port")


@pytest.mark.parametrize("option, code, name", [
    (["--unit-id", "9"], 4, "server device failure"),     # a unit the PLC does not answer for
    (["--coil", "20000"], 2, "illegal data address"),     # past the PLC's table
])
def test_a_modbus_exception_reply_is_explained(lorsa, plc, option, code, name):
    sim = plc(unit_id=1)
    r = lorsa("io", "coil-pulse", "--host", "127.0.0.1", "--port", sim.port, *option)
    assert r.returncode == 1 and r.stdout == ""
    first = r.stderr.splitlines()[0]
    assert first.endswith(f"was not switched on: the PLC answered Modbus exception {code} ({name}) - "
                          "check the unit id (--unit-id) and the coil address (--coil)")


def test_download_with_nothing_to_fetch_is_not_a_success(lorsa):
    r = lorsa("models", "download", "--for", "training", timeout=60)
    assert r.returncode == 0 and "[ok]" not in r.stdout
    assert all(line.startswith("[--] ") and line.endswith(": no files for training - nothing was fetched")
               for line in r.stdout.splitlines()) and r.stdout


def test_serve_on_every_interface_names_its_bind_address(spawn, free_port):
    port = free_port()
    server = spawn("serve", "--host", "0.0.0.0", "--port", port, "--token", "a-long-secret")
    line = server.read_until(lambda l: "listening" in l, timeout=60)
    assert line.split() == ["listening", f"http://0.0.0.0:{port}", "(every", "interface,", "token", "required",
                            "from", "outside", "loopback;", "on", "this", "machine", f"http://127.0.0.1:{port})"]


@pytest.mark.parametrize("args, words", [
    (["io", "fake-plc", "--help"], ["(default: 5020)", "(default: 127.0.0.1)", "the Modbus unit that answers"]),
    (["io", "coil-pulse", "--help"], ["(default: 502)", "(default: 200)", "(default: 0)"]),
    (["io", "trigger", "--help"], ["(default: http://127.0.0.1:8000)", "(default: 5.0)"]),
    (["serve", "--help"], ["console (default: info)"]),
    (["io", "capture", "--help"], ["_processed"]),
    (["-ko", "io", "coil-pulse", "--help"], ["(기본값: 502)", "(기본값: 200)"]),
])
def test_help_shows_defaults(lorsa, args, words):
    r = lorsa(*args, env={"COLUMNS": "300"})
    assert r.returncode == 0
    flat = " ".join(r.stdout.split())
    assert all(w in flat for w in words), flat
