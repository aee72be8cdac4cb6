"""Every writer of the package places its files one way: a temporary file of its own beside the
destination, a lock that tells a live writer from a gone one, and one checked rename. One table
runs each writer under the conditions that break careless writers."""
import hashlib
import io
import json
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time
import zipfile

import cv2
import numpy as np
import pytest
import yaml

SRC = os.path.join(os.path.dirname(__file__), "..", "..", "src")
TEMP_RE = re.compile(r"^\..*\.lorsa-[a-z0-9]{10}\.part$")
BIG = 200_000  # bytes of incompressible payload: past the file-size limit of the full-disk case
LIMIT = 64 * 1024

# One writer, run in a child: `kind dest tag root [force]`; prints "ok", or "refused: <message>"
# and exits 1.
_WRITER = r'''
import io, json, hashlib, os, sys
import numpy as np
kind, dest, tag, root = sys.argv[1:5]
force = len(sys.argv) > 5
seed = ord(tag)
def payload(n):
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8).tobytes()
def picture(h=300, w=300):
    return np.random.default_rng(seed).integers(0, 256, (h, w, 3), dtype=np.uint8)
try:
    if kind == "export":
        from lorsa import portability as P
        P.export_product("p" + tag, dest, root=root)
    elif kind == "import":
        from lorsa import portability as P
        P.import_product(os.path.join(root, "pkg" + tag + ".zip"), product_id=os.path.basename(dest),
                         force=force, root=os.path.dirname(os.path.dirname(dest)))
    elif kind == "record":
        from lorsa.management.record_vault import RecordVault
        from lorsa.schemas.common import InspectionResult, Verdict
        r = InspectionResult(Verdict.NG, 0.75, 0.5, "color", {"writer": tag}, "", None, 7, 0.25, 1.0)
        RecordVault(root).append("rec", r, picture())
    elif kind == "capture":
        from lorsa import _cmd_imwrite
        _cmd_imwrite.imwrite(dest, picture())
    elif kind == "site":
        from lorsa import config
        config.save_raw({"writer": tag, "pad": payload(BIG // 2).hex()})
    elif kind == "json":
        from lorsa.config import write_text_atomic
        import pathlib
        write_text_atomic(pathlib.Path(dest), json.dumps({"writer": tag, "pad": payload(BIG // 2).hex()}))
    elif kind == "weights":
        from lorsa import weights as W
        data = payload(BIG)
        W._place(lambda: io.BytesIO(data), dest, hashlib.sha256(data).hexdigest(), len(data), None)
except Exception as exc:
    print("refused:", str(exc).replace("\n", " | "), flush=True)
    sys.exit(1)
print("ok", flush=True)
'''.replace("BIG", str(BIG))


def _payload(tag, n):
    return np.random.default_rng(ord(tag)).integers(0, 256, n, dtype=np.uint8).tobytes()


def _picture(tag, h=300, w=300):
    return np.random.default_rng(ord(tag)).integers(0, 256, (h, w, 3), dtype=np.uint8)


class Case:
    """Where one writer kind writes, and how a whole file of writer `tag` looks."""

    def __init__(self, kind, tmp_path, name=None):
        self.kind = kind
        self.root = tmp_path / "root"
        self.folder = tmp_path / "out"
        self.folder.mkdir()
        self.env = dict(os.environ, PYTHONPATH=SRC, LORSA_CONFIG_DIR=str(self.folder))
        self.env.pop("LORSA_CONFIG", None)
        names = {"export": "pkg.zip", "capture": "shot.png", "site": "site.yaml", "json": "product.json",
                 "weights": "model.bin", "import": "dest", "record": "logs"}
        if kind == "import":
            self.folder = self.root / "imported" / "products"
            self.folder.mkdir(parents=True)
        if kind == "record":
            self.folder = self.root / "products" / "rec" / "logs"
        self.dest = self.folder / (name or names[kind])
        if kind in ("export", "import"):
            from lorsa import portability as P

            for tag in "AB":
                pdir = self.root / "products" / ("p" + tag)
                (pdir / "models").mkdir(parents=True)
                (pdir / "product.json").write_text(json.dumps({"product_id": "p" + tag, "modules": []}))
                (pdir / "models" / "data.bin").write_bytes(_payload(tag, BIG))
                if kind == "import":
                    P.export_product("p" + tag, self.root / f"pkg{tag}.zip", root=self.root)

    def argv(self, tag, force=False):
        return [sys.executable, "-c", _WRITER, self.kind, str(self.dest), tag, str(self.root)] + (["force"] if force else [])

    def start(self, tag, prefix=(), force=False, preexec=None):
        return subprocess.Popen([*prefix, *self.argv(tag, force)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=self.env, preexec_fn=preexec)

    def whole_from(self, tag):
        """Whether the destination holds writer `tag`'s file, whole."""
        d = self.dest
        if self.kind == "export":
            with zipfile.ZipFile(d) as z:
                assert z.testzip() is None
                return json.loads(z.read("lorsa-product.json"))["product_id"] == "p" + tag and \
                    z.read("models/data.bin") == _payload(tag, BIG)
        if self.kind == "import":
            return (d / "models" / "data.bin").read_bytes() == _payload(tag, BIG)
        if self.kind == "capture":
            return np.array_equal(cv2.imread(str(d)), _picture(tag))
        if self.kind in ("site", "json"):
            doc = yaml.safe_load(d.read_text()) if self.kind == "site" else json.loads(d.read_text())
            return doc == {"writer": tag, "pad": _payload(tag, BIG // 2).hex()}
        if self.kind == "weights":
            return d.read_bytes() == _payload(tag, BIG)
        raise AssertionError(self.kind)

    def records(self, pictured=("A", "B")):
        """The record store's lines: each of a writer in `pictured` has its own writer's picture."""
        lines = [json.loads(x) for x in (self.folder / "results.jsonl").read_text().splitlines()]
        for rec in lines:
            if rec["details"]["writer"] not in pictured:
                assert "image" not in rec, rec
                continue
            pic = cv2.imread(str(self.folder / rec["image"]))
            assert pic is not None and pic.shape == (300, 300, 3), rec
            # JPEG is lossy: the picture follows its own writer's noise, not the other's.
            mine = _picture(rec["details"]["writer"])
            other = _picture("B" if rec["details"]["writer"] == "A" else "A")
            assert np.corrcoef(pic.ravel(), mine.ravel())[0, 1] > 0.5, rec
            assert abs(np.corrcoef(pic.ravel(), other.ravel())[0, 1]) < 0.2, rec
        assert len({r.get("image") for r in lines}) == len(lines)
        return lines

    def leftovers(self):
        names = os.listdir(self.folder) if self.folder.exists() else []
        return [n for n in names if TEMP_RE.match(n) or ".import-" in n or ".replaced-" in n]


def finish(proc, timeout=120):
    out, err = proc.communicate(timeout=timeout)
    return proc.returncode, out.strip(), err


def check_outcome(rc, out, err):
    """One line on stdout, "ok" exactly when the writer succeeded; nothing on stderr."""
    assert err == "", err
    assert len(out.splitlines()) == 1, out
    assert (rc == 0) == (out == "ok"), (rc, out)


KINDS = ["export", "import", "record", "capture", "site", "json", "weights"]
REPLACING = ["export", "capture", "site", "json", "weights"]


def _unshare_prefix():
    prefix = ["unshare", "--user", "--map-root-user", "--pid", "--fork"]
    if shutil.which("unshare") is None:
        return None, "unshare is not installed"
    r = subprocess.run([*prefix, sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                       text=True, timeout=60)
    if r.returncode != 0 or r.stdout.strip() != "1":
        return None, f"PID namespaces are refused here: {r.stderr.strip() or r.stdout.strip()}"
    return prefix, ""


def _limit_file_size():
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (LIMIT, LIMIT))


def run_together(case, prefix=()):
    procs = [case.start(tag, prefix) for tag in "AB"]
    outcomes = [finish(p) for p in procs]
    for o in outcomes:
        check_outcome(*o)
    ok = [tag for tag, o in zip("AB", outcomes) if o[0] == 0]
    if case.kind == "import":
        assert len(ok) == 1, outcomes  # never merged: one product, the other import refused
        assert "already exists" in [o for o in outcomes if o[0] != 0][0][1]
    else:
        assert ok == ["A", "B"], outcomes
    if case.kind == "record":
        assert sorted(r["details"]["writer"] for r in case.records()) == ["A", "B"]
    else:
        assert any(case.whole_from(t) for t in ok)
    assert case.leftovers() == []


def scenario_two_processes(case):
    run_together(case)


def scenario_pid_namespaces(case):
    prefix, why = _unshare_prefix()
    if prefix is None:
        pytest.skip(why)
    run_together(case, prefix)


def scenario_killed_then_later_write(case):
    proc = case.start("A")
    end = time.monotonic() + 30
    while proc.poll() is None and time.monotonic() < end and not case.leftovers():
        time.sleep(0.001)
    proc.kill()
    proc.communicate(timeout=60)
    # Whatever the kill left, the destination is absent or whole.
    if case.kind == "record":
        if (case.folder / "results.jsonl").exists():
            case.records()
    elif case.dest.exists():
        assert case.whole_from("A")
    rc, out, err = finish(case.start("B", force=True))
    check_outcome(rc, out, err)
    assert rc == 0, out
    if case.kind == "record":
        assert "B" in [r["details"]["writer"] for r in case.records()]
    else:
        assert case.whole_from("B")
    assert case.leftovers() == []


def scenario_full_disk(case):
    rc, out, err = finish(case.start("A"))
    assert (rc, err) == (0, ""), (out, err)
    rc, out, err = finish(case.start("B", force=True, preexec=_limit_file_size))
    check_outcome(rc, out, err)
    if case.kind == "record":
        # A picture that cannot be written is left out; the record's line is kept.
        assert rc == 0, out
        assert [r["details"]["writer"] for r in case.records(pictured="A")] == ["A", "B"]
    else:
        assert rc == 1
        assert "File too large" in out, out
        assert case.dest.name in out or str(case.root) in out, out
        assert case.whole_from("A")  # the earlier file stands, whole
    assert case.leftovers() == []


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("scenario", [scenario_two_processes, scenario_pid_namespaces,
                                      scenario_killed_then_later_write, scenario_full_disk],
                         ids=["two-processes", "pid-namespaces", "killed-then-later-write", "full-disk"])
def test_writer_under_races_kills_and_full_disks(tmp_path, kind, scenario):
    scenario(Case(kind, tmp_path))


def _make_existing(case, what, tmp_path):
    d = case.dest
    target = tmp_path / "elsewhere.txt"
    if what == "regular":
        d.write_bytes(b"old")
        os.chmod(d, 0o640)
    elif what == "symlink":
        target.write_bytes(b"old")
        d.symlink_to(target)
    elif what == "dangling":
        d.symlink_to(target)
    elif what == "folder":
        d.mkdir()
    elif what == "fifo":
        os.mkfifo(d)
    return target


@pytest.mark.parametrize("kind", REPLACING)
@pytest.mark.parametrize("what", ["regular", "symlink", "dangling", "folder", "fifo"])
def test_writer_meets_an_existing_destination(tmp_path, kind, what):
    case = Case(kind, tmp_path)
    target = _make_existing(case, what, tmp_path)
    rc, out, err = finish(case.start("A"), timeout=120)
    check_outcome(rc, out, err)
    if what == "regular":
        assert rc == 0, out
        assert case.whole_from("A")
        assert stat.S_IMODE(case.dest.stat().st_mode) == 0o640  # the replaced file's mode is kept
    else:
        assert rc == 1, out
        cause = {"symlink": "symbolic link", "dangling": "symbolic link", "folder": "folder",
                 "fifo": "not a regular file"}[what]
        assert cause in out, out
        # What stood there stands as it was; a link is neither written through nor replaced.
        st = os.lstat(case.dest)
        kind_of = {"symlink": stat.S_ISLNK, "dangling": stat.S_ISLNK, "folder": stat.S_ISDIR,
                   "fifo": stat.S_ISFIFO}[what]
        assert kind_of(st.st_mode)
        if what == "symlink":
            assert target.read_bytes() == b"old"
        if what == "dangling":
            assert not target.exists()
    assert case.leftovers() == []


@pytest.mark.parametrize("kind", [k for k in REPLACING if k != "site"])
def test_a_final_name_near_the_limit_is_written(tmp_path, kind):
    """The temporary name's own part never pushes a long final name past NAME_MAX."""
    name = "n" * (251 - 4) + {"export": ".zip", "capture": ".png", "json": ".txt", "weights": ".bin"}[kind]
    case = Case(kind, tmp_path, name)
    rc, out, err = finish(case.start("A"))
    check_outcome(rc, out, err)
    assert rc == 0, out
    assert case.whole_from("A")
    assert os.listdir(case.folder) == [name]


def test_a_long_final_name_keeps_its_temporary_name_within_the_limit(tmp_path):
    from lorsa import _files

    dest = tmp_path / ("n" * 249)
    _files.write_atomic(dest, b"whole")
    assert dest.read_bytes() == b"whole"
    assert os.listdir(tmp_path) == [dest.name]


def test_a_live_writers_temporary_file_survives_a_sweep_and_a_gone_ones_does_not(tmp_path):
    """The lock, not the process id, tells them apart: a file whose lock is held stays."""
    import fcntl

    from lorsa import _files

    live = tmp_path / ".x.bin.lorsa-abcdefghij.part"
    gone = tmp_path / ".other-name.lorsa-0123456789.part"
    live.write_bytes(b"live")
    gone.write_bytes(b"gone")
    fd = os.open(live, os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX)
    try:
        _files.write_atomic(tmp_path / "x.bin", b"new")
        assert sorted(os.listdir(tmp_path)) == [live.name, "x.bin"]
    finally:
        os.close(fd)
    _files.write_atomic(tmp_path / "x.bin", b"newer")
    assert sorted(os.listdir(tmp_path)) == ["x.bin"]
