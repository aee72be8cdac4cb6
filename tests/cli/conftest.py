"""Fixtures of the command-line tests: the real `lorsa` command in subprocesses, with every
per-user folder moved into the test's temporary folder."""
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2] / "src"

# Runs the command with Ctrl+C delivered as KeyboardInterrupt even when the test runner was
# started with SIGINT ignored (background jobs), which the child would otherwise inherit.
_WITH_SIGINT = ("import signal, sys, runpy; signal.signal(signal.SIGINT, signal.default_int_handler); "
                "sys.argv = ['lorsa'] + sys.argv[1:]; runpy.run_module('lorsa', run_name='__main__')")


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# The children a test ran: on failure each one's status, standard output and standard error
# are added to the report, so that every assertion on a child shows what the child said.
_CHILDREN = pytest.StashKey[list]()
_SHOWN_TAIL = 4000


def _said(child) -> str:
    if isinstance(child, Running):
        status = child.proc.poll()
        out = "\n".join(child.lines) + "\n" + child.rest_text
        err = child.stderr_text if child.stderr_text is not None else (
            child.proc.stderr.read() if status is not None and not child.proc.stderr.closed else "(still running)")
        args = child.proc.args
    else:
        status, out, err, args = child.returncode, child.stdout, child.stderr, child.args
    out = out.decode("utf-8", "replace") if isinstance(out, bytes) else (out or "")
    err = err.decode("utf-8", "replace") if isinstance(err, bytes) else (err or "")
    return (f"$ {args!r}\nstatus {status}\n--- stdout ---\n{out[-_SHOWN_TAIL:]}\n"
            f"--- stderr ---\n{err[-_SHOWN_TAIL:]}\n")


@pytest.fixture(autouse=True)
def _children_shown_on_failure(request, monkeypatch):
    """Records every child a test of this folder runs (subprocess.run, spawn)."""
    children: list = []
    request.node.stash[_CHILDREN] = children
    real_run = subprocess.run

    def run(*args, **kwargs):
        try:
            result = real_run(*args, **kwargs)
        except subprocess.TimeoutExpired as exc:
            children.append(subprocess.CompletedProcess(exc.cmd, "timed out", exc.output, exc.stderr))
            raise
        children.append(result)
        return result

    monkeypatch.setattr(subprocess, "run", run)
    return children


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when == "call" and report.failed:
        for i, child in enumerate(item.stash.get(_CHILDREN, [])):
            report.sections.append((f"child {i + 1}", _said(child)))


@pytest.fixture
def free_port():
    """free_port() -> a loopback port nobody listens on right now."""
    return _free_port


@pytest.fixture
def cli_env(tmp_path, monkeypatch):
    """Environment of the child: src on the path, LORSA_* folders in tmp, English, quiet."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("LORSA_", "QUELBRANT_", "GENICAM_GENTL"))}
    home = tmp_path / "home"
    home.mkdir()
    env.update({
        "PYTHONPATH": str(SRC),
        "PYTHONIOENCODING": "utf-8",
        "HOME": str(home),
        "LORSA_CONFIG_DIR": str(tmp_path / "config"),
        "LORSA_CONFIG": str(tmp_path / "config" / "site.yaml"),
        "LORSA_ARTIFACTS_DIR": str(tmp_path / "artifacts"),
        "LORSA_WEIGHTS_DIR": str(tmp_path / "weights"),
        "LORSA_CACHE_DIR": str(tmp_path / "cache"),
    })
    for key in ("LORSA_CONFIG_DIR", "LORSA_CONFIG", "LORSA_ARTIFACTS_DIR", "LORSA_WEIGHTS_DIR", "LORSA_CACHE_DIR"):
        monkeypatch.setenv(key, env[key])
    return env


@pytest.fixture
def lorsa(cli_env, tmp_path):
    """lorsa(*args, env=None, timeout=20) -> CompletedProcess of `python -m lorsa args` (text)."""
    def run(*args, env=None, timeout=20, cwd=None):
        full = dict(cli_env, **(env or {}))
        return subprocess.run([sys.executable, "-m", "lorsa", *map(str, args)], env=full, cwd=cwd or tmp_path,
                              capture_output=True, text=True, encoding="utf-8", timeout=timeout)
    return run


class Running:
    """A long-running `lorsa` child whose standard output is read line by line.

    A reader thread hands the lines over through a queue: a selector on the pipe would miss
    lines that an earlier readline already pulled into the text buffer."""

    def __init__(self, args, env, cwd):
        self.proc = subprocess.Popen([sys.executable, "-u", "-c", _WITH_SIGINT, *map(str, args)], env=env, cwd=cwd,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8")
        self.lines = []
        self.stderr_text = None  # kept once read, for the report of a failed test
        self.rest_text = ""
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._pump, daemon=True)
        self._reader.start()

    def _pump(self):
        for raw in self.proc.stdout:
            self._queue.put(raw)
        self._queue.put(None)

    def read_until(self, predicate, timeout=10.0):
        """Reads lines until one satisfies predicate; returns it (fails on time-out or exit)."""
        end = time.monotonic() + timeout
        while (left := end - time.monotonic()) > 0:
            try:
                raw = self._queue.get(timeout=left)
            except queue.Empty:
                break
            if raw is None:
                self._queue.put(None)  # the end stays visible to later calls
                break
            line = raw.rstrip("\n")
            self.lines.append(line)
            if predicate(line):
                return line
        raise AssertionError(f"no matching line; seen: {self.lines!r}; stderr: {self._stderr_now()}")

    def _stderr_now(self):
        if self.proc.poll() is None:
            return "(running)"
        if self.stderr_text is None:
            self.stderr_text = self.proc.stderr.read()
        return self.stderr_text

    def interrupt(self, timeout=30.0):
        """Ctrl+C; returns (status, rest of stdout, stderr)."""
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=timeout)
        self._reader.join(timeout=timeout)
        rest = []
        while (raw := self._queue.get_nowait()) is not None:
            rest.append(raw)
        self._queue.put(None)
        self.rest_text = "".join(rest)
        self.stderr_text = self.proc.stderr.read()
        return self.proc.returncode, self.rest_text, self.stderr_text

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self._reader.join(timeout=10)
        for stream in (self.proc.stdout, self.proc.stderr):
            stream.close()


@pytest.fixture
def spawn(cli_env, tmp_path, _children_shown_on_failure):
    """spawn(*args) -> Running; every child left running is killed at the end of the test."""
    started = []

    def start(*args, env=None):
        r = Running(args, dict(cli_env, **(env or {})), tmp_path)
        started.append(r)
        _children_shown_on_failure.append(r)
        return r

    yield start
    for r in started:
        r.kill()


@pytest.fixture
def plc():
    """An in-process fake PLC on a free loopback port (the peer the commands talk to)."""
    from lorsa.io.sink.modbus_sim import ModbusServerSim

    sims = []

    def make(unit_id=1):
        sim = ModbusServerSim(host="127.0.0.1", port=_free_port(), unit_id=unit_id)
        sim.start()
        sims.append(sim)
        return sim

    yield make
    for sim in sims:
        sim.stop()
