"""Module download, import from a folder, ensure and purge."""
import http.client
import io
import os
import re
import signal
import sys
import threading
import time

import pytest

from lorsa import weights as w

from .conftest import listing, make_zip, place, run_python, sha, wait_until

A = b"model-a" * 100
B = b"model-b" * 50


@pytest.fixture
def mirror(env, tmp_path):
    """A file:// mirror folder holding a.onnx and b.onnx, and a manifest for module m."""
    folder = tmp_path / "mirror"
    place(folder / "a.onnx", A)
    place(folder / "b.onnx", B)
    env.base_url(folder.as_uri())
    env.write_manifest({"m": {"files": {
        "a.onnx": env.spec(A, license={"name": "MIT"}),
        "b.onnx": env.spec(B, needs="training"),
    }}})
    return folder


def test_download_from_a_file_mirror(env, mirror, capsys):
    out = w.download_module("m")
    cache = env.module_dir("m")
    assert out == [cache / "a.onnx", cache / "b.onnx"]
    assert (cache / "a.onnx").read_bytes() == A and (cache / "b.onnx").read_bytes() == B
    err = capsys.readouterr()
    assert err.out == ""
    assert err.err == (f"  a.onnx  <- {mirror.as_uri()}/a.onnx  [mirror]\n\n"
                       f"  b.onnx  <- {mirror.as_uri()}/b.onnx  [mirror]\n\n")
    assert "a.onnx" in (cache / "LICENSES.txt").read_text(encoding="utf-8")
    # Second run: everything present, nothing fetched.
    assert w.download_module("m", show=True) == out
    assert capsys.readouterr().err == "  a.onnx  already present\n  b.onnx  already present\n"
    assert w.status()["m"]["ready"] is True


def test_download_selection_operator_folder_and_force(env, mirror, capsys):
    hand = place(env.root / "m" / "a.onnx", b"hand-placed")
    assert w.download_module("m", needs="inference", show=False) == [hand]
    assert listing(env.module_dir("m")) == ["LICENSES.txt"]
    out = w.download_module("m", force=True, show=False, needs="inference")
    assert out == [env.module_dir("m") / "a.onnx"] and hand.read_bytes() == b"hand-placed"
    assert capsys.readouterr().err == ""


def test_empty_selection(env, mirror):
    env.write_manifest({"m": {"files": {"t": {"size": 10 ** 18, "sha256": "0" * 64, "needs": "training"}}}})
    assert w.download_module("m", needs="inference") == []
    assert not env.cache.exists()


def test_origin_then_mirror_and_the_failure_message(env, server, capsys, monkeypatch):
    place(server.folder / "mirror" / "a.onnx", A)
    env.base_url(server.url("mirror"))
    origin = server.url("up/a.onnx")
    env.write_manifest({"m": {"files": {"a.onnx": env.spec(A, origin=origin)}}})
    server.script["/up/a.onnx"] = {"status": 404}
    assert w.download_module("m") == [env.module_dir("m") / "a.onnx"]
    assert capsys.readouterr().err == (f"  a.onnx  <- {origin}  [origin]\n\n"
                                       f"  a.onnx  <- {server.url('mirror/a.onnx')}  [mirror]  (retrying elsewhere)\n\n")
    w.purge()
    # Mirror first; the mirror answers 500 and the origin serves a wrong file.
    server.script["/mirror/a.onnx"] = {"status": 500}
    place(server.folder / "up" / "a.onnx", B)
    server.script.pop("/up/a.onnx")
    with pytest.raises(w.WeightsError) as ei:
        w.download_module("m", mirror_first=True, show=False)
    assert re.fullmatch(re.escape(
        "could not fetch 'a.onnx' from any source:\n"
        f"        {server.url('mirror/a.onnx')} -> HTTP 500\n"
        f"        {origin} -> .a.onnx.lorsa-") + "[a-z0-9]{10}" + re.escape(
        f".part: size {len(B)} != expected {len(A)}\n"
        "        offline? use `lorsa models import <folder>`"), str(ei.value))
    assert listing(env.module_dir("m")) == []


def test_credentials_in_the_base_address_are_masked(env, server, capsys):
    env.base_url(server.url().replace("http://", "http://user:s3cret@"))
    env.write_manifest({"m": {"files": {"a.onnx": env.spec(A)}}})
    with pytest.raises(w.WeightsError) as ei:
        w.download_module("m")
    masked = server.url("a.onnx").replace("http://", "http://user:***@")
    assert capsys.readouterr().err == f"  a.onnx  <- {masked}  [mirror]\n\n"
    assert f"        {masked} -> HTTP 404\n" in str(ei.value) and "s3cret" not in str(ei.value)


_SECOND_WRITER = """
import sys
from lorsa import weights as w
w._MANIFEST_PATH, w._RESUME_MIN = sys.argv[1], int(sys.argv[2])
w.download_module("m", show=False)
"""


@pytest.mark.parametrize("road", ["whole", "resumable"])
@pytest.mark.parametrize("second", ["thread", "process"])
def test_two_writers_of_one_file_never_leave_a_bad_file(env, server, monkeypatch, road, second):
    tail = 1000
    data = os.urandom(2 * (1 << 20) + tail)  # whole blocks, then the tail
    place(server.folder / "a.onnx", data)
    env.base_url(server.url())
    env.write_manifest({"m": {"files": {"a.onnx": env.spec(data)}}})
    resume_min = 1 if road == "resumable" else 1 << 40
    monkeypatch.setattr(w, "_RESUME_MIN", resume_min)
    # A slow server: the first reply holds back its tail, the second sends nothing, each until its gate opens.
    first_gate, second_gate = threading.Event(), threading.Event()
    server.script["/a.onnx"] = {"gated": [(len(data) - tail, first_gate), (0, second_gate)]}
    cache = env.module_dir("m")
    final = cache / "a.onnx"
    errors = []

    def download():
        try:
            w.download_module("m", show=False)
        except Exception as e:  # reported by the assertions below
            errors.append(e)

    first = threading.Thread(target=download)
    other = proc = None
    try:
        first.start()
        wait_until(lambda: any(f.stat().st_size == len(data) - tail for f in cache.glob("*a.onnx.*")))
        if second == "thread":
            other = threading.Thread(target=download)
            other.start()
        else:
            proc = run_python(_SECOND_WRITER, env.manifest_path, resume_min)
        wait_until(lambda: len(server.requests) == 2)
        time.sleep(0.5)  # the second writer opens its file
        first_gate.set()
        first.join(30)
        assert w.sha256(final) == env.spec(data)["sha256"]  # complete the moment it takes its name
        second_gate.set()
        if other:
            other.join(30)
        else:
            assert proc.wait(30) == 0
        assert errors == []
        assert final.read_bytes() == data and listing(cache) == ["a.onnx"]
    finally:
        first_gate.set()
        second_gate.set()
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()


_STALLED_WRITER = """
import io, sys, time
from lorsa import weights as w


class Stalls(io.RawIOBase):
    sent = False

    def read(self, n=-1):
        if not self.sent:
            self.sent = True
            return b"x" * 10
        time.sleep(120)
        return b""


w._place(Stalls, sys.argv[1], "0" * 64, 100, None)
"""


@pytest.mark.parametrize("road", ["download", "import"])
def test_temporaries_of_dead_writers_go_at_the_next_provisioning(env, mirror, road):
    cache = env.module_dir("m")
    killed, alive = run_python(_STALLED_WRITER, cache / "a.onnx"), run_python(_STALLED_WRITER, cache / "b.onnx")
    try:
        wait_until(lambda: len(list(cache.glob("*.part"))) == 2)
        killed.send_signal(signal.SIGKILL)
        killed.wait(30)
        assert len(list(cache.glob(".a.onnx.lorsa-*.part"))) == 1
        if road == "download":
            w.download_module("m", show=False)
        else:
            w.import_module_files("m", mirror, show=False)
        left = listing(cache)
        assert [n for n in left if n.startswith(".a.onnx.")] == []  # the killed writer's files went
        assert [n for n in left if n.startswith(".b.onnx.lorsa-")] != []  # a running writer's stays
    finally:
        for p in (killed, alive):
            p.kill()
            p.wait()


@pytest.mark.parametrize("road", ["download", "import"])
def test_size_less_entry_downloads_and_imports_alike(env, mirror, monkeypatch, road):
    env.write_manifest({"m": {"files": {"a.onnx": {"sha256": sha(A), "size": None}, "b.onnx": {"sha256": sha(B)}}}})

    class Tty(io.StringIO):
        def isatty(self):
            return True

    tty = Tty()
    monkeypatch.setattr(sys, "stderr", tty)
    out = w.download_module("m") if road == "download" else w.import_module_files("m", mirror)
    assert [p.read_bytes() for p in out] == [A, B]
    assert "0.0 / 0.0MB  100.0%" in tty.getvalue()  # the total is the length the source gives
    w.purge()
    env.write_manifest({"m": {"files": {"a.onnx": {"sha256": sha(B), "size": None}}}})
    with pytest.raises(w.WeightsError, match=r"\.a\.onnx\.lorsa-[a-z0-9]{10}\.part: sha256"):  # the digest decides
        w.download_module("m", show=False) if road == "download" else w.import_module_files("m", mirror, show=False)


def test_size_less_entry_disk_check_counts_the_reply(env, server):
    place(server.folder / "a.onnx", A)
    env.base_url(server.url())
    env.write_manifest({"m": {"files": {"a.onnx": {"sha256": sha(A), "size": None}}}})
    server.script["/a.onnx"] = {"length": 10 ** 15}
    with pytest.raises(w.WeightsError, match=r"^not enough disk space for 'm': need about 1862645\.1GB free"):
        w.download_module("m", show=False)
    assert listing(env.module_dir("m")) == []


def test_unreachable_source_reason(env, tmp_path):
    env.base_url((tmp_path / "nowhere").as_uri())
    env.write_manifest({"m": {"files": {"a.onnx": env.spec(A)}}})
    with pytest.raises(w.WeightsError, match=r"a\.onnx -> \[Errno 2\] No such file or directory"):
        w.download_module("m", show=False)


def test_mid_body_failure_does_not_fall_through(env, server):
    place(server.folder / "a.onnx", A)
    place(server.folder / "mirror" / "a.onnx", A)
    env.base_url(server.url("mirror"))
    env.write_manifest({"m": {"files": {"a.onnx": env.spec(A, origin=server.url("a.onnx"))}}})
    server.script["/a.onnx"] = {"cut": 10}
    with pytest.raises(http.client.IncompleteRead):
        w.download_module("m", show=False)
    assert "/mirror/a.onnx" not in server.paths()


def test_parts_from_the_mirror_whole_from_the_origin(env, server, capsys):
    whole = os.urandom(5000)
    pieces = [whole[:2000], whole[2000:4000], whole[4000:]]
    parts = [{"name": f"a.onnx.{i:03d}", "sha256": sha(p), "size": len(p)} for i, p in enumerate(pieces, 1)]
    for spec, data in zip(parts, pieces):
        place(server.folder / "rel" / spec["name"], data)
    place(server.folder / "up" / "a.onnx", whole)
    env.base_url(server.url("rel/"))
    origin = server.url("up/a.onnx")
    env.write_manifest({"m": {"files": {"a.onnx": env.spec(whole, origin=origin, parts=parts)}}})
    w.download_module("m", mirror_first=True)
    assert (env.module_dir("m") / "a.onnx").read_bytes() == whole
    assert listing(env.module_dir("m")) == ["a.onnx"]
    err = capsys.readouterr().err
    assert err == (f"  a.onnx  <- {server.url('rel/a.onnx')}  [mirror]\n"
                   + "".join(f"    part {i}/3  <- {server.url('rel/' + p['name'])}\n\n" for i, p in enumerate(parts, 1))
                   + "\n")
    w.purge()
    server.requests.clear()
    w.download_module("m", show=False)  # origin first: fetched whole
    assert server.paths() == ["/up/a.onnx"]


def test_split_parts_reuse_and_repair(env, server, capsys, tmp_path):
    whole = os.urandom(3000)
    pieces = [whole[:1000], whole[1000:2000], whole[2000:]]
    parts = [{"name": f"p{i}", "sha256": sha(p), "size": len(p)} for i, p in enumerate(pieces, 1)]
    for spec, data in zip(parts, pieces):
        place(server.folder / spec["name"], data)
    dest = tmp_path / "c" / "w.bin"
    place(dest.parent / "p1", pieces[0])
    place(dest.parent / "p2", b"corrupt")
    w._fetch_parts(server.url(), dest, {"parts": parts, "sha256": sha(whole), "size": 3000}, True)
    assert dest.read_bytes() == whole and listing(dest.parent) == ["w.bin"]
    assert server.paths() == ["/p2", "/p3"]
    assert capsys.readouterr().err == (f"    part 1/3  p1  already present\n"
                                       f"    part 2/3  <- {server.url('p2')}\n\n"
                                       f"    part 3/3  <- {server.url('p3')}\n\n")
    # Parts that match but join to the wrong whole stay for the next run; no joined file is left.
    dest.unlink()
    with pytest.raises(w.ChecksumMismatch, match=r"\.w\.bin\.lorsa-[a-z0-9]{10}\.part: sha256"):
        w._fetch_parts(server.url(), dest, {"parts": parts, "sha256": "0" * 64}, False)
    assert listing(dest.parent) == ["p1", "p2", "p3"]
    assert capsys.readouterr().err == ""
    with pytest.raises(w.WeightsError, match="part name"):
        w._fetch_parts(server.url(), dest, {"parts": [{"name": "../x", "sha256": "0", "size": 1}], "sha256": "0"}, False)


def test_transfer_choice_by_size_and_scheme(env, server, monkeypatch):
    place(server.folder / "a.onnx", A)
    env.base_url(server.url())
    env.write_manifest({"m": {"files": {"a.onnx": env.spec(A)}}})
    used = []
    real_place, real_resumable = w._place, w._place_resumable
    monkeypatch.setattr(w, "_place", lambda *a: (used.append("place"), real_place(*a)))
    monkeypatch.setattr(w, "_place_resumable", lambda *a: (used.append("resume"), real_resumable(*a)))
    monkeypatch.setattr(w, "_RESUME_MIN", len(A))
    w.download_module("m", show=False)
    w.purge()
    monkeypatch.setattr(w, "_RESUME_MIN", len(A) + 1)
    w.download_module("m", show=False)
    w.purge()
    monkeypatch.setattr(w, "_RESUME_MIN", 1)
    env.base_url(server.url().replace("http://", "HTTP://"))  # the scheme in any letter case
    w.download_module("m", show=False)
    w.purge()
    env.base_url((server.folder).as_uri())  # file:// never resumes
    w.download_module("m", show=False)
    assert used == ["resume", "place", "resume", "place"]


def test_resumable_download_survives_a_cut_and_continues(env, server, monkeypatch):
    data = os.urandom(1 << 20 | 999)
    place(server.folder / "big.onnx", data)
    env.base_url(server.url())
    env.write_manifest({"m": {"files": {"big.onnx": env.spec(data)}}})
    monkeypatch.setattr(w, "_RESUME_MIN", 1000)
    server.script["/big.onnx"] = {"cut": 5000}
    with pytest.raises(http.client.IncompleteRead):
        w.download_module("m", show=False)
    assert (env.module_dir("m") / "big.onnx.resume").stat().st_size == 5000
    server.script.clear()
    w.download_module("m", show=False)
    assert server.requests[-1][1]["Range"] == "bytes=5000-"
    assert listing(env.module_dir("m")) == ["big.onnx"]


def test_disk_check(env, mirror):
    env.write_manifest({"m": {"files": {"a.onnx": {"sha256": sha(A), "size": 10 ** 18, "needs": "training"}}}})
    place(env.root / "m" / "a.onnx", A)  # present files still count
    env.cache.mkdir()
    with pytest.raises(w.WeightsError) as ei:
        w.download_module("m")
    msg = str(ei.value)
    assert msg.startswith("not enough disk space for 'm': need about 1862645149.2GB free, ")
    assert f"GB available at {env.cache}\n        (twice the download size" in msg
    w.check_disk("m", needs="inference")  # selects nothing: no check


def test_missing_digest_is_a_clear_error_and_hand_placed_files_still_work(env, mirror, capsys):
    env.write_manifest({"m": {"files": {"a.onnx": {"size": None}}}})
    with pytest.raises(w.WeightsError, match="has no sha256 digest"):
        w.download_module("m", show=False)
    with pytest.raises(w.WeightsError, match="has no sha256 digest"):
        w.import_module_files("m", mirror, show=False)
    assert listing(env.module_dir("m")) == []
    hand = place(env.root / "m" / "a.onnx")
    assert w.download_module("m", show=False) == [hand]
    assert w.model_path("m", "a.onnx") == hand


@pytest.mark.parametrize("files", [
    {"../a.onnx": {"sha256": "0" * 64, "size": 1}},
    {"a.onnx": {"sha256": "0" * 64, "size": 1, "parts": [{"name": "../p", "sha256": "0", "size": 1}]}},
    {"a.zip": {"sha256": "0" * 64, "size": 1, "archive": {"extract_to": "../../x"}}},
    {"a.zip": {"sha256": "0" * 64, "size": 1, "archive": {"extract_to": ""}}},
])
def test_bad_names_from_the_manifest_are_refused_first(env, mirror, files):
    env.write_manifest({"m": {"files": files}})
    for op in (lambda: w.download_module("m", show=False), lambda: w.import_module_files("m", mirror, show=False)):
        with pytest.raises(w.WeightsError, match="plain name"):
            op()
    assert not env.cache.exists()


def test_download_extracts_archives_also_when_present(env, tmp_path, capsys):
    (tmp_path / "src").mkdir()
    arc = make_zip(tmp_path / "src" / "imgs.zip")
    data = arc.read_bytes()
    env.write_manifest({"m": {"files": {"imgs.zip": env.spec(data, archive={"extract_to": "imgs"})}}})
    place(env.root / "m" / "imgs.zip", data)
    w.download_module("m")
    cache = env.module_dir("m")
    assert (cache / "imgs" / "top.txt").read_bytes() == b"top"
    assert (cache / "imgs.extracted").read_text(encoding="utf-8") == sha(data)
    assert capsys.readouterr().err == f"  imgs.zip  already present\n    extracting -> {cache / 'imgs'}\n"


# ---------------------------------------------------------------------------
# Import from a folder
# ---------------------------------------------------------------------------

def test_import_layouts_and_results(env, mirror, tmp_path, capsys):
    src = tmp_path / "usb"
    place(src / "a.onnx", A)
    place(src / "m" / "a.onnx", b"other")
    place(src / "m" / "b.onnx", B)
    place(env.root / "m" / "a.onnx", A)  # the operator folder is not looked at
    cache = env.module_dir("m")
    assert w.import_module_files("m", src) == [cache / "a.onnx", cache / "b.onnx"]
    assert (cache / "a.onnx").read_bytes() == A  # the flat layout wins
    assert capsys.readouterr().err == f"  a.onnx  <- {src / 'a.onnx'}\n\n  b.onnx  <- {src / 'm' / 'b.onnx'}\n\n"
    assert w.import_module_files("m", src, needs="inference") == [cache / "a.onnx"]
    assert capsys.readouterr().err == "  a.onnx  already present\n"
    assert "a.onnx" in (cache / "LICENSES.txt").read_text(encoding="utf-8")


def test_import_missing_short_and_force(env, mirror, tmp_path, capsys):
    src = tmp_path / "usb"
    place(src / "a.onnx", A)
    with pytest.raises(w.WeightsNotFound) as ei:
        w.import_module_files("m", src, show=False)
    assert str(ei.value) == (f"'m' file not found: b.onnx\n        looked in: {src / 'b.onnx'} \u00b7 "
                             f"{src / 'm' / 'b.onnx'}")
    cache = env.module_dir("m")
    assert listing(cache) == ["a.onnx"]  # files before the failure stay
    place(src / "a.onnx", A[:-1])
    with pytest.raises(w.ChecksumMismatch):
        w.import_module_files("m", src, force=True, show=False, needs="inference")
    assert (cache / "a.onnx").read_bytes() == A and listing(cache) == ["a.onnx"]
    assert capsys.readouterr().err == ""


def test_import_extracts_archives(env, tmp_path, capsys):
    (tmp_path / "usb").mkdir()
    arc = make_zip(tmp_path / "usb" / "imgs.zip")
    env.write_manifest({"m": {"files": {"imgs.zip": env.spec(arc.read_bytes(), archive={"kind": "zip"})}}})
    w.import_module_files("m", tmp_path / "usb", show=False)
    assert (env.module_dir("m") / "imgs" / "top.txt").exists()
    w.import_module_files("m", tmp_path / "usb")
    assert capsys.readouterr().err == (f"  imgs.zip  already present\n"
                                       f"    already extracted -> {env.module_dir('m') / 'imgs'}\n")


# ---------------------------------------------------------------------------
# ensure and purge
# ---------------------------------------------------------------------------

def test_ensure(env, mirror, monkeypatch):
    env.write_manifest({"m": {"files": {"a.onnx": env.spec(A), "b.onnx": env.spec(B, needs="training")}}})
    with pytest.raises(w.WeightsNotFound) as ei:
        w.ensure("m", download=False)
    assert str(ei.value) == "'m' weights are missing: a.onnx, b.onnx\n        fix: lorsa models download --module m"
    monkeypatch.setenv("LORSA_MODEL_DIR", "/anything")
    with pytest.raises(w.WeightsNotFound):
        w.ensure("m")
    calls = []
    monkeypatch.setattr(w, "download_module", lambda *a: calls.append(a))
    monkeypatch.setenv("LORSA_MODEL_DIR", "")
    w.ensure("m")
    assert calls == [("m", None)]
    place(env.root / "m" / "a.onnx")
    place(env.root / "m" / "b.onnx")
    monkeypatch.setenv("LORSA_MODEL_DIR", "/anything")
    w.ensure("m", download=False)


def test_purge(env, tmp_path):
    env.write_manifest({"a": {"files": {}}, "b": {"files": {}}})
    place(env.module_dir("a") / "x.onnx", b"12345")
    place(env.module_dir("a") / "imgs" / "deep" / "y", b"123")
    place(env.module_dir("b") / "z", b"1")
    place(env.module_dir("a", "v2") / "keep", b"1")
    hand = place(env.root / "a" / "x.onnx", b"hand")
    outside = place(tmp_path / "outside" / "big.bin", b"o" * 1000)
    os.symlink(outside, env.module_dir("b") / "link")  # a link is removed, never what it points to
    os.link(outside, env.module_dir("b") / "hard")  # still held by its outside name: frees nothing
    twin = place(env.module_dir("a") / "twin", b"t" * 50)
    os.link(twin, env.module_dir("a") / "twin2")  # both names go: freed once
    assert w.purge([]) == 0
    assert w.purge(["nothing-here"]) == 0
    assert w.purge() == 59
    assert listing(env.cache / "models" / "v1") == []
    assert hand.exists() and outside.read_bytes() == b"o" * 1000
    assert (env.module_dir("a", "v2") / "keep").exists()


def test_purge_leaves_a_live_downloads_file_and_counts_only_what_it_removed(env):
    env.write_manifest({"m": {"files": {}}})
    cache = env.module_dir("m")
    place(cache / "old.onnx", b"12345")
    writer = run_python(_STALLED_WRITER, cache / "a.onnx")
    try:
        wait_until(lambda: [f.stat().st_size for f in cache.glob(".a.onnx.lorsa-*.part")] == [10])
        assert w.purge(["m"]) == 5  # the live writer's 10 bytes are neither removed nor counted
        assert [n for n in listing(cache) if n.startswith(".a.onnx.lorsa-")] != []
    finally:
        writer.kill()
        writer.wait()
    assert w.purge(["m"]) == 10  # once its writer is gone, the file goes with the folder
    assert not cache.exists()


@pytest.mark.parametrize("names,model_set,error", [
    (["a", ".."], None, w.WeightsError), (["a", "../../x"], None, w.WeightsError), (["a"], "..", w.WeightsError),
    ([""], None, w.WeightsError), (["a/b"], None, w.WeightsError),
    ("a", None, TypeError),  # a text, not a list: never one module per character
])
def test_purge_refuses_bad_names_before_removing_anything(env, names, model_set, error):
    place(env.module_dir("a") / "x", b"1")
    place(env.module_dir("a", "v2") / "x", b"1")
    with pytest.raises(error, match="plain name" if error is w.WeightsError else "list of module names"):
        w.purge(names, model_set)
    assert (env.module_dir("a") / "x").exists()


def test_progress_line_only_on_a_terminal(env, mirror, monkeypatch):
    import io
    import sys

    class Tty(io.StringIO):
        def isatty(self):
            return True

    tty = Tty()
    monkeypatch.setattr(sys, "stderr", tty)
    w.download_module("m", needs="inference")
    assert tty.getvalue() == (f"  a.onnx  <- {mirror.as_uri()}/a.onnx  [mirror]\n"
                              f"\r  a.onnx      0.0 / 0.0MB  100.0%\n")
