"""Ctrl+C at any moment of a command's start-up: `[!!] interrupted` and status 130, or, for the
long-running commands once up, their own clean stop; never a traceback, a crash or a lost Ctrl+C."""
import os
import re
import select
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

SRC = Path(__file__).resolve().parents[2] / "src"

# The child: Ctrl+C raises KeyboardInterrupt even when the test runner runs with SIGINT ignored;
# the interpreter's own start-up and its search for the package are not the package's, so a byte
# on the pipe named first says they are over, and then `lorsa/__main__.py` runs as `python -m lorsa`
# runs it.
_CHILD = ("import os, signal, sys, lorsa; signal.signal(signal.SIGINT, signal.default_int_handler); "
          "ready = int(sys.argv[1]); sys.argv = ['lorsa'] + sys.argv[2:]; "
          "path = os.path.join(lorsa.__path__[0], '__main__.py'); "
          "code = compile(open(path, encoding='utf-8').read(), path, 'exec'); "
          "os.write(ready, b'.'); os.close(ready); exec(code, {'__name__': '__main__'})")
# Seconds after the interpreter is up (the first lines of `__main__.py` take microseconds): the
# first ones fall into the imports, the last ones into the command's own work (or its end).
_MOMENTS = (0.01, 0.03, 0.06, 0.15, 0.3, 0.6, 1.2)


def _commands(port, plc_port, tmp_path):
    frames = tmp_path / "frames"
    frames.mkdir(exist_ok=True)
    return {
        "serve": ["serve", "--port", port],
        "fake-plc": ["io", "fake-plc", "--port", plc_port, "--watch", "100"],
        "doctor": ["doctor"],
        "models status": ["models", "status"],
        "io cameras": ["io", "cameras"],
        "io capture": ["io", "capture", "--driver", "file", "--path", frames, "-o", tmp_path / "shot.jpg"],
        "io trigger": ["io", "trigger", "--url", f"http://127.0.0.1:{port}"],
        "coil-pulse": ["io", "coil-pulse", "--host", "127.0.0.1", "--port", plc_port, "--hold-ms", 2000],
        "product export": ["product", "export", "demo", "-o", tmp_path / "demo.zip"],
    }


def _interrupt_at(args, env, cwd, moment):
    """Runs the command, sends SIGINT `moment` s after its interpreter is up. Returns
    (sent, status, stdout, stderr); `sent` is False when it had ended before."""
    ready_r, ready_w = os.pipe()
    proc = subprocess.Popen([sys.executable, "-c", _CHILD, str(ready_w), *map(str, args)], env=env, cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, encoding="utf-8",
                            pass_fds=(ready_w,))
    os.close(ready_w)
    try:
        readable, _, _ = select.select([ready_r], [], [], 60)
        assert readable, "the child's interpreter did not come up"
        os.read(ready_r, 1)
    finally:
        os.close(ready_r)
    time.sleep(moment)
    sent = proc.poll() is None
    again = False
    if sent:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            # The first press was lost: a second one must still end the command as the first should have.
            again = True
            proc.send_signal(signal.SIGINT)
    try:
        out, err = proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        return sent, "still running 60 s after Ctrl+C", out, err, again
    return sent, proc.returncode, out, err, again


# The interpreter's own import machinery can swallow an interrupt that lands inside one of its
# weak-reference callbacks (it prints it as ignored); the package cannot see that one.
_SWALLOWED = re.compile(r"Exception ignored in: <function _WeakValueDictionary[^\n]*\n"
                        r"Traceback \(most recent call last\):\n(?:  [^\n]*\n)*KeyboardInterrupt: ?\n")


def _before_the_package(err: str) -> bool:
    """Whether Ctrl+C came before the first statement of `__main__.py` ran (a loaded machine can
    hold the child back after its byte): no line of the package had run, nothing it can catch."""
    if not err.endswith("\nKeyboardInterrupt\n"):
        return False
    frames = re.findall(r'File "([^"]+)", line (\d+)', err)
    return all(not path.startswith(str(SRC)) or (path.endswith("__main__.py") and line == "0")
               for path, line in frames)


@pytest.mark.parametrize("name", ["serve", "fake-plc", "doctor", "models status", "io cameras", "io capture",
                                  "io trigger", "coil-pulse", "product export"])
def test_ctrl_c_through_start_up(cli_env, tmp_path, free_port, name):
    # Ports of their own for each moment: the moments run side by side.
    runs = [(m, _commands(free_port(), free_port(), tmp_path)[name]) for m in _MOMENTS]
    with ThreadPoolExecutor(3) as pool:
        outcomes = list(pool.map(lambda run: (run[0], *_interrupt_at(run[1], cli_env, tmp_path, run[0])), runs))
    lost = []
    for moment, sent, status, out, err, again in outcomes:
        shown = f"{name} at {moment} s: status {status}\nstdout: {out[-1500:]}\nstderr: {err[-3000:]}"
        if _before_the_package(err):
            continue
        err, swallowed = _SWALLOWED.subn("", err)
        if again or swallowed:
            lost.append(shown)
        assert "Traceback" not in err and "initialization failed" not in err, shown
        if not sent:  # it had ended before: an ordinary end
            assert status in (0, 1), shown
            continue
        interrupted = status == 130 and err.endswith("[!!] interrupted\n")
        # Once up, the long-running commands take Ctrl+C as their stop.
        stopped = status == 0 and ((name == "serve" and out.rstrip().endswith("stopped."))
                                   or (name == "fake-plc" and out.endswith("\nshutting down...\n")))
        # coil-pulse interrupted while the coil is on switches it off and says so.
        pulsed = name == "coil-pulse" and status == 1 and "[!!] interrupted - coil 0" in err
        # A command that had finished its work when the signal came ends as it would have.
        ended = status in (0, 1) and "[!!] interrupted" not in err and name not in ("serve", "fake-plc")
        assert interrupted or stopped or pulsed or ended, shown
    # A lost first press is the interpreter's rare case above, never the rule.
    assert len(lost) <= 1, "\n\n".join(lost)
