"""Hostile and damaged input to the weights manager, through its functions and the real `lorsa models`
command: servers that trickle or lie about the length, broken manifests, manifest names that
collide with the module folder's own files, and two provisioners racing (one of them killed)."""
import io
import json
import os
import random
import signal
import subprocess
import sys
import tarfile
import time

import pytest

from lorsa import weights as w

from .conftest import listing, place, sha

A = b"model-a" * 100
SHORT = b"fourteen bytes"  # as small as a manifest's test entry: a trickle passes it within a few writes

# The command with the package's weights manifest swapped for the test's own.
_WITH_MANIFEST = ("import pathlib, sys; import lorsa.weights as w; w._MANIFEST_PATH = pathlib.Path(sys.argv[1]); "
                  "from lorsa.cli import main; sys.exit(main(sys.argv[2:]))")


def lorsa_models(env, *args, timeout=60):
    """Runs `lorsa models ARGS` in a new interpreter with the test's manifest and folders."""
    src = os.path.dirname(os.path.dirname(w.__file__))
    return subprocess.run([sys.executable, "-c", _WITH_MANIFEST, str(env.manifest_path), "models", *map(str, args)],
                          env=dict(os.environ, PYTHONPATH=src), capture_output=True, text=True, timeout=timeout)


def test_models_import_refuses_an_empty_folder_name(env):
    """The real `python -m lorsa` refuses an import from an empty folder name instead of using the
    current folder."""
    src = os.path.dirname(os.path.dirname(w.__file__))
    place(env.tmp / "a.onnx", A)  # what the current folder holds must not be taken
    r = subprocess.run([sys.executable, "-m", "lorsa", "models", "import", ""], cwd=env.tmp,
                       env=dict(os.environ, PYTHONPATH=src), capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == "[!!] no folder given: name the folder that holds the model files\n"
    assert not env.cache.exists()


# ---------------------------------------------------------------------------
# Servers that send more than the manifest's size, or announce another length
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("act, said", [
    ({"trickle": b"xyz"}, None),            # no length, a body that never ends
    ({"trickle": b"x" * 5000}, None),       # the same, in bigger pieces
    ({"length": 400}, 400),                 # a Content-Length above the manifest's size
    ({"length": 13}, 13),                   # and one below it
])
def test_download_stops_at_the_expected_size(env, server, act, said):
    place(server.folder / "a.onnx", SHORT)
    env.base_url(server.url())
    env.write_manifest({"m": {"files": {"a.onnx": env.spec(SHORT)}}})
    server.script["/a.onnx"] = act
    started = time.monotonic()
    with pytest.raises(w.ChecksumMismatch) as ei:
        w._place(lambda: w._request(server.url("a.onnx")), env.tmp / "c" / "a.onnx", sha(SHORT), len(SHORT), None)
    assert time.monotonic() - started < 5
    # More than expected: stopped one byte past it; a length announced: refused before the body.
    assert str(ei.value).endswith(f".part: size {said or len(SHORT) + 1} != expected {len(SHORT)}")
    assert listing(env.tmp / "c") == []

    # The real command: one failure per source, bounded in time, nothing left in the cache.
    started = time.monotonic()
    r = lorsa_models(env, "download", "--module", "m", timeout=30)
    assert time.monotonic() - started < 20
    assert r.returncode == 1 and r.stdout == "" and "Traceback" not in r.stderr
    assert r.stderr.startswith("  a.onnx  <- " + server.url("a.onnx") + "  [mirror]\n")
    assert "[!!] could not fetch 'a.onnx' from any source:\n" in r.stderr
    assert f".part: size {said or len(SHORT) + 1} != expected {len(SHORT)}\n" in r.stderr
    assert listing(env.module_dir("m")) == []


def test_resumed_download_checks_the_announced_rest(env, server, monkeypatch):
    data = os.urandom(3000)
    place(server.folder / "big.onnx", data)
    dest = env.tmp / "c" / "big.onnx"
    place(dest.parent / "big.onnx.resume", data[:1000])
    server.script["/big.onnx"] = {"length": 5000}  # the 206 reply announces more than the 2000 bytes left
    with pytest.raises(w.ChecksumMismatch, match=r"^big\.onnx\.resume: size 6000 != expected 3000$"):
        w._place_resumable(server.url("big.onnx"), dest, sha(data), len(data), None)
    assert server.requests[-1][1]["Range"] == "bytes=1000-"
    server.script.clear()
    w._place_resumable(server.url("big.onnx"), dest, sha(data), len(data), None)  # the kept head is still good
    assert dest.read_bytes() == data


# ---------------------------------------------------------------------------
# Damaged manifests: one line naming the file and the key
# ---------------------------------------------------------------------------

def _doc(files=None, **set_entry):
    entry = {"repo": "acme/w", "tag": "t1", "modules": {"m": {"files": files if files is not None else {"a.onnx": {"sha256": sha(A), "size": len(A)}}}}}
    entry.update(set_entry)
    return json.dumps({"sets": {"v1": entry}})


_F = "sets['v1']['modules']['m']['files']['a.onnx']"

BROKEN = {
    "no repo": (_doc(repo=None), "sets['v1'] has no 'repo' (the release that holds the mirror copies)"),
    "huge size": (_doc({"a.onnx": {"sha256": sha(A), "size": 10 ** 30}}),
                  f"{_F}['size'] must be a whole number of bytes from 0 to 9223372036854775807, not {10 ** 30}"),
    "size of many digits": (_doc({"a.onnx": {"sha256": sha(A), "size": 10 ** 200}}),
                            f"{_F}['size'] must be a whole number of bytes from 0 to 9223372036854775807, "
                            "not a number of about 201 digits"),
    "size as text": (_doc({"a.onnx": {"sha256": sha(A), "size": "700"}}),
                     f"{_F}['size'] must be a whole number of bytes from 0 to 9223372036854775807, not '700'"),
    "negative size": (_doc({"a.onnx": {"sha256": sha(A), "size": -1}}),
                      f"{_F}['size'] must be a whole number of bytes from 0 to 9223372036854775807, not -1"),
    "digest as number": (_doc({"a.onnx": {"sha256": 5, "size": 1}}), f"{_F}['sha256'] must be text, not 5"),
    "part without digest": (_doc({"a.onnx": {"sha256": sha(A), "size": 1, "parts": [{"name": "p1", "size": 1}]}}),
                            f"{_F}['parts'][0] has no 'sha256'"),
    "parts as a map": (_doc({"a.onnx": {"sha256": sha(A), "parts": {"name": "p1"}}}),
                       f"{_F}['parts'] must be a list of parts, not {{'name': 'p1'}}"),
    "archive as a list": (_doc({"a.onnx": {"sha256": sha(A), "archive": ["x"]}}),
                          f"{_F}['archive'] must be an object (where to unpack it), not ['x']"),
    "licence as text": (_doc({"a.onnx": {"sha256": sha(A), "license": "MIT"}}),
                        f"{_F}['license'] must be an object (its name, source and notice), not 'MIT'"),
    "file spec as text": (_doc({"a.onnx": "x"}), f"{_F} must be an object (the file's sha256, size, ...), not 'x'"),
    "module without files": (json.dumps({"sets": {"v1": {"modules": {"m": {}}}}}), "sets['v1']['modules']['m'] has no 'files'"),
    "files as a list": (_doc([]), "sets['v1']['modules']['m']['files'] must be an object of file names, not []"),
    "sets as a list": (json.dumps({"sets": []}), "'sets' must be an object of model sets, not []"),
    "document as a list": ("[]", "the document must be a JSON object, not []"),
    "not JSON": ("{nope", "is not valid JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    "not UTF-8": (b"\xff\xfe{}", "is not UTF-8 text: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    "nested too deep": ("[" * 100000 + "]" * 100000, "is nested too deep to read: "),
    "number past the digit limit": ('{"sets": {"v1": {"x": ' + "9" * 5000 + "}}}", "cannot be read: Exceeds the limit"),
}


@pytest.mark.parametrize("case", sorted(BROKEN))
def test_a_damaged_manifest_is_one_line_naming_the_file_and_the_key(env, server, case):
    content, words = BROKEN[case]
    env.manifest_path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(content, bytes):
        env.manifest_path.write_bytes(content)
    else:
        env.manifest_path.write_text(content, encoding="utf-8")
    env.base_url(server.url())
    sep = " " if words.startswith(("is ", "cannot ")) else ": "
    expected = f"weights manifest {env.manifest_path}{sep}{words}"

    with pytest.raises(w.WeightsError) as ei:
        w.download_module("m", show=False)
    assert str(ei.value).startswith(expected) and "\n" not in str(ei.value)
    if case != "no repo":  # the set is fine for listing; only a download needs the release
        with pytest.raises(w.WeightsError):
            w.status()
        assert w._manifest_cache is None  # nothing damaged is kept

    r = lorsa_models(env, "download", "--module", "m")
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.startswith("[!!] " + expected) and r.stderr.count("\n") == 1
    assert server.requests == [] and not env.cache.exists()


# ---------------------------------------------------------------------------
# Manifest names that collide with the module folder's own files
# ---------------------------------------------------------------------------

def _collides(name, first, second):
    return (f"weights manifest {{path}}: module 'm' gives the name '{name}' in its cache folder to {first} and to "
            f"{second} (one would overwrite or delete the other)")


COLLIDING = {
    "part named like its own file": (
        {"a.onnx": {"sha256": sha(A), "size": len(A), "parts": [{"name": "a.onnx", "sha256": sha(A), "size": len(A)}]}},
        _collides("a.onnx", "the file 'a.onnx'", "a part of 'a.onnx'")),
    "part named like another file": (
        {"a.onnx": {"sha256": sha(A), "size": len(A), "parts": [{"name": "b.onnx", "sha256": sha(A), "size": len(A)}]},
         "b.onnx": {"sha256": sha(A), "size": len(A)}},
        _collides("b.onnx", "the file 'b.onnx'", "a part of 'a.onnx'")),
    "the licence notice": (
        {"LICENSES.txt": {"sha256": sha(A), "size": len(A)}},
        _collides("LICENSES.txt", "the licence notice", "the file 'LICENSES.txt'")),
    "an unpacking stamp": (
        {"set.zip": {"sha256": sha(A), "size": 1, "archive": {"extract_to": "images"}},
         "images.extracted": {"sha256": sha(A), "size": len(A)}},
        _collides("images.extracted", "the file 'images.extracted'", "the unpacking stamp of 'set.zip'")),
    "the stamp of a default folder": (
        {"set.zip": {"sha256": sha(A), "size": 1, "archive": {"x": 1}},
         "set.extracted": {"sha256": sha(A), "size": len(A)}},
        _collides("set.extracted", "the file 'set.extracted'", "the unpacking stamp of 'set.zip'")),
    "an unpacking folder": (
        {"set.zip": {"sha256": sha(A), "size": 1, "archive": {"extract_to": "a.onnx"}},
         "a.onnx": {"sha256": sha(A), "size": len(A)}},
        _collides("a.onnx", "the file 'a.onnx'", "the folder 'set.zip' is unpacked into")),
    "a partial download": (
        {"a.onnx": {"sha256": sha(A), "size": len(A)}, "a.onnx.resume": {"sha256": sha(A), "size": len(A)}},
        _collides("a.onnx.resume", "the file 'a.onnx.resume'", "the partial download of 'a.onnx'")),
}


@pytest.mark.parametrize("road", ["download", "import"])
@pytest.mark.parametrize("case", sorted(COLLIDING))
def test_names_colliding_with_the_module_folder_are_refused_before_anything_is_fetched(env, server, case, road):
    files, message = COLLIDING[case]
    for name in files:
        place(server.folder / name, A)
    env.base_url(server.url())
    env.write_manifest({"m": {"files": files}})
    with pytest.raises(w.WeightsError) as ei:
        if road == "download":
            w.download_module("m", show=False)
        else:
            w.import_module_files("m", server.folder, show=False)
    assert str(ei.value) == message.format(path=env.manifest_path)
    assert server.requests == [] and not env.cache.exists()


def test_parts_shared_by_two_files_are_no_collision(env, server):
    pieces = [b"same-head" * 10, b"tail-1", b"tail-2"]
    parts = [{"name": n, "sha256": sha(d), "size": len(d)} for n, d in zip(["head", "t1", "t2"], pieces)]
    for spec, data in zip(parts, pieces):
        place(server.folder / spec["name"], data)
    one, two = pieces[0] + pieces[1], pieces[0] + pieces[2]
    env.base_url(server.url())
    env.write_manifest({"m": {"files": {"one": env.spec(one, parts=parts[:2]), "two": env.spec(two, parts=[parts[0], parts[2]])}}})
    w.download_module("m", show=False)
    assert (env.module_dir("m") / "one").read_bytes() == one and (env.module_dir("m") / "two").read_bytes() == two
    assert listing(env.module_dir("m")) == ["one", "two"]


# ---------------------------------------------------------------------------
# Two provisioners at once, one of them killed
# ---------------------------------------------------------------------------

_DOWNLOAD = """
import sys
from lorsa import weights as w
w._MANIFEST_PATH = sys.argv[1]
print("ready", flush=True)
sys.stdin.readline()
w.download_module("m", show=False)
"""


def _start(code, *args):
    src = os.path.dirname(os.path.dirname(w.__file__))
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, PYTHONPATH=src))


def _go(*procs):
    """Lets the processes start their work together, once each has loaded the module."""
    for p in procs:
        assert p.stdout.readline() == b"ready\n"
    for p in procs:
        p.stdin.write(b"go\n")
        p.stdin.flush()


def test_two_downloads_of_one_split_file_both_succeed_and_leave_no_part(env, server):
    whole = os.urandom(6 * 40000)
    pieces = [whole[i:i + 40000] for i in range(0, len(whole), 40000)]
    parts = [{"name": f"a.onnx.{i:03d}", "sha256": sha(p), "size": len(p)} for i, p in enumerate(pieces, 1)]
    for spec, data in zip(parts, pieces):
        place(server.folder / spec["name"], data)
        server.script["/" + spec["name"]] = {"delay": 0.08}  # replies come in a shuffled order
    env.base_url(server.url())
    env.write_manifest({"m": {"files": {"a.onnx": env.spec(whole, parts=parts)}}})
    cache = env.module_dir("m")
    for _ in range(8):
        w.purge()
        procs = [_start(_DOWNLOAD, env.manifest_path) for _ in range(2)]
        _go(*procs)
        results = [(p.wait(30), p.stderr.read().decode()) for p in procs]
        assert results == [(0, ""), (0, "")]
        assert (cache / "a.onnx").read_bytes() == whole
        assert listing(cache) == ["a.onnx"]  # no part, joined or temporary file left behind


_EXTRACT = """
import sys
from lorsa import weights as w
print("ready", flush=True)
sys.stdin.readline()
w._extract_archive(sys.argv[1], sys.argv[2], {"sha256": sys.argv[3]}, False)
"""


def test_an_interrupted_unpacking_never_leaves_a_short_member_under_a_valid_stamp(tmp_path):
    members = {f"images/m{i}.bin": os.urandom(3 << 20) for i in range(6)}
    src = tmp_path / "set.tar"
    with tarfile.open(src, "w") as tar:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    digest = w.sha256(src)
    dest = tmp_path / "cache"
    out, stamp = dest / "set", dest / "set.extracted"

    def whole():
        return all((out / n).is_file() and (out / n).read_bytes() == d for n, d in members.items())

    rng = random.Random(7)
    for _ in range(12):
        procs = [_start(_EXTRACT, src, dest, digest) for _ in range(2)]
        _go(*procs)
        time.sleep(rng.uniform(0, 0.12))
        victim = rng.choice(procs)
        victim.send_signal(signal.SIGKILL)
        for p in procs:
            p.wait(30)
        survivor = procs[1 - procs.index(victim)]
        assert survivor.returncode == 0, survivor.stderr.read().decode()
        # Whatever the order, a stamp that names the archive stands only over the whole archive.
        if stamp.is_file() and stamp.read_text(encoding="utf-8") == digest:
            assert whole()
        w._extract_archive(src, dest, {"sha256": digest}, False)
        assert whole() and stamp.read_text(encoding="utf-8") == digest
        # Beside them at most the stamp's temporary file of the killed writer, which the next
        # provisioning of the module sweeps away.
        others = [n for n in os.listdir(dest) if n not in ("set", "set.extracted")]
        assert all(n.startswith(".set.extracted.lorsa-") and n.endswith(".part") for n in others)
        # The next round starts over from a damaged folder and no stamp.
        (out / "images" / "m0.bin").write_bytes(b"short")
        stamp.unlink()
