"""The scope that filters the producers' native standard-error chatter.

Most tests point the process's standard-error stream at a real file, so the descriptor
games happen on that file's descriptor and never on the test runner's own; one test
runs a child process to cover descriptor 2 itself.
"""
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from lorsa.io.camera import _stderr_hush
from lorsa.io.camera._stderr_hush import quiet_gentl_chatter


class Stream(io.TextIOWrapper):
    """A real file behind the process's stderr that counts writes and flushes."""

    def __init__(self, path):
        super().__init__(open(path, "w+b"), encoding="utf-8", newline="")
        self.path = path
        self.writes = 0
        self.flushes = 0

    def write(self, s):
        self.writes += 1
        return super().write(s)

    def flush(self):
        self.flushes += 1
        return super().flush()


@pytest.fixture
def err(monkeypatch, tmp_path):
    """The stream to install as sys.stderr. Install it in the test body: pytest's own
    output capture puts its stream back between the setup and the call."""
    s = Stream(tmp_path / "stderr.txt")
    s.install = lambda: monkeypatch.setattr(sys, "stderr", s)
    yield s
    s.close()


def text_of(stream):
    """What reached the real file (by name: inside a scope the descriptor is elsewhere)."""
    return stream.path.read_bytes().decode("utf-8")


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def test_benign_pattern():
    assert _stderr_hush.BENIGN.pattern == r"^GenTL producer does not implement \w+\s*$"
    assert _stderr_hush.BENIGN.flags == 32  # re.UNICODE only: letter case must match


def test_only_unknown_lines_come_back(err):
    err.install()
    raw = (b"GenTL producer does not implement DSGetNumFlows   \n"
           b"GenTL producer does not implement DSGetFlowInfo\r\n"
           b" GenTL producer does not implement DSGetNumFlows\n"
           b"GenTL producer does not implement two words\r\n"
           b"gentl producer does not implement DSGetNumFlows\n"
           b"   \n\n"
           b"bad \xff\xfe bytes\rlast  ")
    with quiet_gentl_chatter() as value:
        assert value is None
        os.write(err.fileno(), raw)
        assert text_of(err) == ""  # held back while the scope is open
    err.flush()
    assert text_of(err) == (" GenTL producer does not implement DSGetNumFlows\n"
                            "GenTL producer does not implement two words\n"
                            "gentl producer does not implement DSGetNumFlows\n"
                            "bad \ufffd\ufffd bytes\n"
                            "last  \n")


def test_harmless_only_writes_nothing(err):
    err.install()
    with quiet_gentl_chatter():
        os.write(err.fileno(), b"GenTL producer does not implement DSGetBufferSegmentInfo\n\n")
    assert text_of(err) == ""
    assert err.writes == 0
    assert err.flushes == 2  # before and after the block; none for a write-back


def test_host_text_written_during_the_scope_is_filtered_too(err):
    err.install()
    with quiet_gentl_chatter():
        sys.stderr.write("host line\n")
        sys.stderr.write("GenTL producer does not implement DSGetNumFlows\n")
    err.flush()
    assert text_of(err) == "host line\n"
    assert err.writes == 3  # the two lines, then one write-back


class NoFileno:
    def write(self, s):
        return len(s)

    def flush(self):
        pass


class FilenoRaises(NoFileno):
    def __init__(self, exc):
        self.exc = exc

    def fileno(self):
        raise self.exc


class FilenoIs(NoFileno):
    def __init__(self, fd):
        self.fd = fd

    def fileno(self):
        return self.fd


@pytest.mark.parametrize("stream", [
    None, NoFileno(), io.StringIO(), FilenoRaises(ValueError("closed")), FilenoRaises(OSError("no fd")),
    FilenoRaises(AttributeError("x")), FilenoIs(None), FilenoIs(-1), FilenoIs(987654),
], ids=["none", "no-fileno", "stringio", "value-error", "os-error", "attribute-error", "fd-none", "negative",
        "bad-fd"])
def test_no_usable_stderr_runs_the_block_uncaptured(monkeypatch, stream):
    monkeypatch.setattr(sys, "stderr", stream)
    before = open_fds()
    ran = []
    with quiet_gentl_chatter():
        ran.append(True)
    assert ran == [True]
    assert open_fds() == before


def test_descriptor_number_beyond_int_is_not_cut_down(monkeypatch, tmp_path):
    """A number no descriptor can have is not taken for the one it wraps to."""
    with open(tmp_path / "real", "w+b") as real:
        monkeypatch.setattr(sys, "stderr", FilenoIs((1 << 32) + real.fileno()))
        with quiet_gentl_chatter():
            os.write(real.fileno(), b"left alone\n")
        real.seek(0)
        assert real.read() == b"left alone\n"


def test_block_error_propagates_after_restore(err):
    err.install()
    fd = err.fileno()
    before = os.fstat(fd).st_ino
    with pytest.raises(KeyError, match="boom"):
        with quiet_gentl_chatter():
            os.write(fd, b"kept line\n")
            raise KeyError("boom")
    assert os.fstat(fd).st_ino == before
    assert text_of(err) == "kept line\n"


@pytest.mark.parametrize("error, propagates", [(ValueError("closed"), False), (OSError("eio"), False),
                                               (RuntimeError("odd stream"), True)])
def test_failing_flush_after_the_block(err, monkeypatch, error, propagates):
    """Flush errors after the block: value and OS errors are ignored, any other still
    leaves the descriptor restored and nothing open."""
    err.install()
    fd = err.fileno()
    inode = os.fstat(fd).st_ino
    before = open_fds()
    with pytest.raises(type(error)) if propagates else contextlib.nullcontext():
        with quiet_gentl_chatter():
            os.write(fd, b"kept\n")
            real_flush = err.flush

            def flush_once():  # the write-back's own flush works again
                monkeypatch.setattr(err, "flush", real_flush)
                raise error

            monkeypatch.setattr(err, "flush", flush_once)
    assert os.fstat(fd).st_ino == inode and open_fds() == before
    if not propagates:
        err.flush()
        assert text_of(err) == "kept\n"


def test_temporary_file_failure(err, monkeypatch):
    err.install()
    def refuse(*a, **k):
        raise OSError("no temp space")

    monkeypatch.setattr(tempfile, "TemporaryFile", refuse)
    before = open_fds()
    ran = []
    with pytest.raises(OSError, match="no temp space"):
        with quiet_gentl_chatter():
            ran.append(True)
    assert ran == []
    assert open_fds() == before


def test_other_threads_output_waits_for_the_scope(err):
    err.install()
    fd = err.fileno()
    with quiet_gentl_chatter():
        t = threading.Thread(target=os.write, args=(fd, b"from another thread\n"))
        t.start()
        t.join()
        assert text_of(err) == ""
    assert text_of(err) == "from another thread\n"


def test_nested_scopes_on_one_thread(err):
    err.install()
    fd = err.fileno()
    with quiet_gentl_chatter():
        os.write(fd, b"outer\n")
        with quiet_gentl_chatter():
            os.write(fd, b"inner\nGenTL producer does not implement DSGetNumFlows\n")
        assert text_of(err) == ""
    assert text_of(err) == "outer\ninner\n"


def test_scopes_of_two_threads_do_not_cross(err):
    """A second thread's scope waits until the first has restored the descriptor.

    Interleaved without that, the later scope would restore the earlier one's
    temporary file, already closed, and standard error would be lost for good."""
    err.install()
    fd = err.fileno()
    inode = os.fstat(fd).st_ino
    a_inside, b_tried, order = threading.Event(), threading.Event(), []

    def a():
        with quiet_gentl_chatter():
            order.append("a in")
            a_inside.set()
            b_tried.wait(5)
            time.sleep(0.05)
            os.write(fd, b"from a\n")
            order.append("a out")

    def b():
        a_inside.wait(5)
        b_tried.set()
        with quiet_gentl_chatter():
            order.append("b in")
            os.write(fd, b"from b\n")

    threads = [threading.Thread(target=a), threading.Thread(target=b)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert os.fstat(fd).st_ino == inode
    os.write(fd, b"after\n")
    assert text_of(err) == "from a\nfrom b\nafter\n"
    assert order == ["a in", "a out", "b in"]


def test_native_descriptor_two(tmp_path):
    """In a real process: native writes to descriptor 2 are filtered on the way back."""
    script = tmp_path / "child.py"
    script.write_text(
        "import os, sys\n"
        "from lorsa.io.camera._stderr_hush import quiet_gentl_chatter\n"
        "with quiet_gentl_chatter():\n"
        "    os.write(2, b'GenTL producer does not implement DSGetNumFlows\\nreal problem\\n')\n"
        "    os.write(1, b'stdout untouched\\n')\n"
        "os.write(2, b'after\\n')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    r = subprocess.run([sys.executable, str(script)], capture_output=True, env=env, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stderr == b"real problem\nafter\n"
    assert r.stdout == b"stdout untouched\n"
