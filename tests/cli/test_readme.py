"""The README's main-job block and the site file's `io` section, as a reader copies them: taken
from README.md and `lorsa io help --walkthrough`, run in bash against real servers and fake PLCs."""
import http.client
import json
import re
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest
import yaml
from PIL import Image

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"


def _fenced(text: str, lang: str) -> list[str]:
    return re.findall(rf"^```{lang}\n(.*?)^```$", text, flags=re.S | re.M)


def _main_job(port: int, plc_port: int, demo: Path) -> str:
    """The README's main-job block with its own ports and folder put in where the README says."""
    (block,) = [b for b in _fenced(README.read_text(encoding="utf-8"), "bash") if "PLC_PORT=" in b]
    first, rest = block.split("\n", 1)
    assert first.startswith("PORT=8000 PLC_PORT=5030 ")  # the one place to change them
    return f"PORT={port} PLC_PORT={plc_port}\n" + rest.replace("/tmp/lorsa-demo", str(demo))


@pytest.fixture
def checkout(tmp_path, cli_env):
    """A folder standing in for the checkout the README runs in: `.venv/bin/lorsa` runs this one."""
    where = tmp_path / "checkout"
    launcher = where / ".venv" / "bin" / "lorsa"
    launcher.parent.mkdir(parents=True)
    launcher.write_text(f"#!{sys.executable}\nimport sys\nfrom lorsa.cli import main\nsys.exit(main())\n")
    launcher.chmod(0o755)
    env = {k: v for k, v in cli_env.items() if not k.startswith("LORSA_")}
    return where, env


def _call(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=None if body is None else json.dumps(body),
                     headers={"Content-Type": "application/json"})
        resp = conn.getresponse()
        return resp.status, json.loads(resp.read() or b"null")
    finally:
        conn.close()


def _bash(script: str, cwd: Path, env: dict, timeout: float = 120) -> subprocess.CompletedProcess:
    return subprocess.run(["bash", "-c", script], cwd=cwd, env=env, capture_output=True, text=True,
                          encoding="utf-8", timeout=timeout)


def _wait_listening(server, port, timeout=60.0):
    server.read_until(lambda l: "listening" in l and f":{port} " in l, timeout=timeout)


def test_main_job_runs_end_to_end_on_free_ports(checkout, tmp_path, free_port):
    where, env = checkout
    demo = tmp_path / "demo"
    r = _bash(_main_job(free_port(), free_port(), demo), where, env)
    assert r.returncode == 0
    history = [json.loads(x) for x in (demo / "artifacts/products/demo/logs/results.jsonl").read_text().splitlines()]
    assert [rec["verdict"] for rec in history] == ["OK", "NG", "OK", "NG"]
    assert [rec["frame_id"] for rec in history] == ["shot-1", "shot-2", "shot-3", "shot-4"]  # the demo's --meta
    assert "[!!]" not in r.stdout + r.stderr
    assert "reg 102 = 4" in (demo / "plc.log").read_text()


def test_main_job_stops_at_its_check_when_another_server_holds_the_port(checkout, spawn, tmp_path, free_port):
    where, env = checkout
    port = free_port()
    # Another line server on the demo's port, with a run of its own product.
    other = tmp_path / "other"
    frames = other / "frames"
    frames.mkdir(parents=True)
    Image.fromarray(np.full((48, 64, 3), 128, np.uint8)).save(frames / "part.png")
    (other / "site.yaml").write_text(yaml.safe_dump({"io": {
        "camera": {"driver": "file", "params": {"path": str(frames)}},
        "trigger": {"source": "software"},
        "sinks": [{"type": "ledger_feed", "params": {}}]}}), encoding="utf-8")
    product = other / "artifacts/products/line-7"
    product.mkdir(parents=True)
    (product / "product.json").write_text(json.dumps({
        "product_id": "line-7", "modules": [{"name": "color", "config": {"expected": "53.6,0,0", "tolerance": 5}}]}))
    server = spawn("serve", "--port", port, env={"LORSA_CONFIG": str(other / "site.yaml"),
                                                 "LORSA_ARTIFACTS_DIR": str(other / "artifacts")})
    _wait_listening(server, port)
    assert _call(port, "POST", "/api/runtime/start", {"product_id": "line-7"})[0] == 200
    before = _call(port, "GET", "/api/runtime/status")[1]

    demo = tmp_path / "demo"
    began = time.monotonic()
    r = _bash(_main_job(port, free_port(), demo), where, env)
    # The demo's server says the port is taken and exits: the wait ends then, not after 30 s.
    assert time.monotonic() - began < 10
    assert r.returncode != 0
    assert "[!!] the demo's lorsa serve or fake PLC is not up" in r.stdout
    assert "Address already in use" in r.stdout + r.stderr
    assert not (demo / "artifacts/products/demo").exists()  # it stopped before writing its product

    after = _call(port, "GET", "/api/runtime/status")[1]
    assert after["running"] is True and after["product_id"] == "line-7"
    assert after["triggers"]["fired"] == before["triggers"]["fired"] == 0
    assert not (product / "logs/results.jsonl").exists()
    assert server.proc.poll() is None


def _site_sources(lorsa) -> dict[str, str]:
    """The io section as the README shows it and as the walkthrough prints it."""
    (readme,) = _fenced(README.read_text(encoding="utf-8"), "yaml")
    guide = lorsa("io", "help", "--walkthrough")
    assert guide.returncode == 0
    lines = guide.stdout.splitlines()
    start = lines.index("    io:")
    block = []
    for line in lines[start:]:
        if line.strip() and not line.startswith("    "):
            break
        block.append(line[4:])
    return {"README": readme, "walkthrough": "\n".join(block).strip() + "\n"}


def test_readme_and_walkthrough_show_the_same_io_section(lorsa):
    sources = {name: yaml.safe_load(text) for name, text in _site_sources(lorsa).items()}
    for doc in sources.values():
        doc["io"]["camera"]["params"].pop("path")
    assert sources["README"] == sources["walkthrough"]


@pytest.mark.parametrize("source", ["README", "walkthrough"])
def test_the_shown_io_section_runs_a_coil_triggered_line(lorsa, spawn, cli_env, tmp_path, free_port, source):
    text = _site_sources(lorsa)[source]
    trig, sink, port = free_port(), free_port(), free_port()
    frames = tmp_path / "parts"
    frames.mkdir()
    Image.fromarray(np.full((48, 64, 3), 128, np.uint8)).save(frames / "part.png")
    text = re.sub(r"path: [^,}]+", f"path: {frames}", text)
    text = text.replace("port: 5020", f"port: {trig}").replace("port: 5030", f"port: {sink}")
    Path(cli_env["LORSA_CONFIG"]).parent.mkdir(parents=True, exist_ok=True)
    Path(cli_env["LORSA_CONFIG"]).write_text(text, encoding="utf-8")
    # A product without io of its own: the site's sinks apply.
    product = Path(cli_env["LORSA_ARTIFACTS_DIR"]) / "products" / "demo"
    product.mkdir(parents=True)
    (product / "product.json").write_text(json.dumps({
        "product_id": "demo", "modules": [{"name": "color", "config": {"expected": "53.6,0,0", "tolerance": 5}}]}))

    plcs = spawn("io", "fake-plc", "--port", f"{trig},{sink}", "--watch-coils", "0", "--watch", "100,101,102,103")
    plcs.read_until(lambda l: l.startswith("watching coils"))
    server = spawn("serve", "--port", port)
    _wait_listening(server, port)
    assert _call(port, "POST", "/api/runtime/start", {"product_id": "demo"}) == \
        (200, {"status": "started", "product_id": "demo", "taught": [{"module": "color", "why": "not taught yet"}]})
    pulse = lorsa("io", "coil-pulse", "--host", "127.0.0.1", "--port", trig, "--coil", 0, "--hold-ms", 600)
    assert pulse.returncode == 0
    plcs.read_until(lambda l: l == f"  [{sink}] reg 102 = 1", timeout=30)
    history = product / "logs" / "results.jsonl"
    end = time.monotonic() + 20
    while not history.exists() and time.monotonic() < end:
        time.sleep(0.1)
    assert [json.loads(x)["verdict"] for x in history.read_text().splitlines()] == ["OK"]


def test_a_product_whose_sinks_keep_no_history_is_warned_at_start(spawn, cli_env, free_port):
    port, plc_port = free_port(), free_port()
    product = Path(cli_env["LORSA_ARTIFACTS_DIR"]) / "products" / "press-2"
    product.mkdir(parents=True)
    (product / "product.json").write_text(json.dumps({
        "product_id": "press-2", "modules": [{"name": "color", "config": {"expected": "53.6,0,0", "tolerance": 5}}],
        "io": {"sinks": [{"type": "plc_word_sink", "params": {"host": "127.0.0.1", "port": plc_port}}]}}))
    server = spawn("serve", "--port", port)
    _wait_listening(server, port)
    assert _call(port, "POST", "/api/runtime/start", {"product_id": "press-2"})[0] == 200
    assert _call(port, "POST", "/api/runtime/stop")[0] == 200
    status, _, err = server.interrupt()
    assert status == 0
    warned = [l for l in err.splitlines() if "keep no history" in l]
    assert len(warned) == 1 and "product press-2:" in warned[0] and "ledger_feed" in warned[0]
