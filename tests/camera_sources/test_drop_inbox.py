"""Watch-folder source on real folders: readiness, order, decoding, disposal, failures."""
import logging
import os
import pathlib
import time

import numpy as np
import pytest

from lorsa.io.camera import drop_inbox
from lorsa.io.camera.base import CameraError
from lorsa.io.camera.drop_inbox import DropInboxCamera

CORRUPT = "cannot decode the image (corrupt or unsupported format?)"


@pytest.fixture
def inbox(tmp_path, monkeypatch):
    """A watch folder 'inbox' given as a relative path (the working folder is tmp_path)."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "inbox").mkdir()
    return pathlib.Path("inbox")


@pytest.fixture
def camera():
    """camera(**params) -> an open DropInboxCamera on 'inbox' (fast polling), closed afterwards.

    The receive queue is deep enough that no frame is dropped while a slow (loaded) test
    thread takes them."""
    made = []

    def make(**params):
        p = {"path": "inbox", "poll_ms": 10, "ready_policy": "none", "max_queue": 64, **params}
        cam = DropInboxCamera(p)
        cam.open()
        made.append(cam)
        return cam

    yield make
    for cam in made:
        cam.close()


def frames(cam, n, timeout=3.0):
    out = []
    for _ in range(n):
        f = cam._receive(timeout)
        assert f is not None, f"only {len(out)} of {n} frames arrived"
        out.append(f)
    return out


def test_every_kind_of_image_arrives_as_8bit_bgr(inbox, camera, image_kinds):
    for i, (kind, (ext, data, _)) in enumerate(sorted(image_kinds.items())):
        (inbox / f"{i}_{kind}{ext}").write_bytes(data)
        os.utime(inbox / f"{i}_{kind}{ext}", (1000 + i, 1000 + i))
    (inbox / "사진.png").write_bytes(image_kinds["colour_png"][1])
    cam = camera()
    got = frames(cam, len(image_kinds) + 1)
    for (kind, (ext, _, expected)), (img, meta) in zip(sorted(image_kinds.items()), got):
        assert img.dtype == np.uint8 and img.shape == (24, 32, 3), kind
        assert np.array_equal(img, expected), kind
        assert meta["source_path"] == os.path.join("inbox", meta["source_file"])
    assert got[-1][1] == {"source_file": "사진.png", "source_path": "inbox/사진.png"}
    assert cam._receive(0.1) is None


def test_order_is_arrival_time_then_name(inbox, camera, png):
    data = png(np.zeros((4, 4, 3), np.uint8))
    for name, t in [("c.png", 100), ("b.png", 100), ("a.png", 300), ("z.png", 50)]:
        (inbox / name).write_bytes(data)
        os.utime(inbox / name, (t, t))
    cam = camera()
    assert [m["source_file"] for _, m in frames(cam, 4)] == ["z.png", "b.png", "c.png", "a.png"]


def test_stable_policy_waits_until_the_size_holds(inbox):
    cam = DropInboxCamera({"path": "inbox", "stable_ms": 0})
    f = inbox / "a.png"
    f.write_bytes(b"")
    assert not cam._is_ready(f) and cam._sizes == {}  # empty: never ready, no timer
    f.write_bytes(b"12345")
    assert not cam._is_ready(f)  # first sighting
    assert cam._sizes[str(f)][0] == 5
    assert cam._is_ready(f)
    f.write_bytes(b"1234567")
    assert not cam._is_ready(f)  # size changed: timer restarts
    cam.params["stable_ms"] = 10_000
    assert not cam._is_ready(f)
    assert not cam._is_ready(inbox / "gone.png")


def test_growing_file_is_consumed_complete(inbox, camera, png):
    img = np.random.default_rng(5).integers(0, 255, (120, 160, 3), dtype=np.uint8)
    data = png(img)
    cam = camera(ready_policy="stable", stable_ms=150)
    steps = 6
    with open(inbox / "big.png", "wb") as fh:
        for i in range(steps):
            fh.write(data[i * len(data) // steps:(i + 1) * len(data) // steps])
            fh.flush()
            assert cam._receive(0.06) is None
    got, meta = cam._receive(3)
    assert np.array_equal(got, img)
    assert cam._decode_fails == {}


@pytest.mark.parametrize("policy, needs_marker", [("Sentinel", True), ("NONE", False), ("bogus", False)])
def test_policy_values_ignore_case(inbox, camera, png, until, policy, needs_marker):
    (inbox / "A.PNG").write_bytes(png(np.zeros((4, 4, 3), np.uint8)))
    cam = camera(ready_policy=policy, stable_ms=0)
    if needs_marker:
        assert cam._receive(0.2) is None
        (inbox / "A.png.done").write_bytes(b"")  # wrong case: not the marker
        assert cam._receive(0.2) is None
        (inbox / "A.PNG.done").write_bytes(b"")
    assert cam._receive(2)[1]["source_file"] == "A.PNG"
    assert until(lambda: not (inbox / "A.PNG").exists())
    assert not (inbox / "A.PNG.done").exists()
    assert (inbox / "_processed" / "A.PNG").exists()


@pytest.mark.parametrize("after, file_left, marker_left, moved", [
    ("MOVE", False, False, True),
    ("delete", False, False, False),
    ("keep", True, True, False),
    ("whatever", True, True, False),
])
def test_disposal(inbox, camera, png, until, after, file_left, marker_left, moved):
    (inbox / "a.png").write_bytes(png(np.zeros((4, 4, 3), np.uint8)))
    (inbox / "a.png.done").write_bytes(b"")
    cam = camera(after=after)
    img, meta = cam._receive(2)
    assert meta == {"source_file": "a.png", "source_path": "inbox/a.png"}
    assert until(lambda: (inbox / "a.png").exists() == file_left and (inbox / "a.png.done").exists() == marker_left)
    assert (inbox / "a.png.done").exists() == marker_left
    assert (inbox / "_processed").is_dir() == (after.lower() == "move")
    assert (inbox / "_processed" / "a.png").exists() == moved
    assert cam._receive(0.1) is None  # never offered twice in one opening
    if file_left:
        cam.close()
        cam.open()
        assert cam._receive(2)[1]["source_file"] == "a.png"


def test_same_name_again_is_new_after_delete_but_not_after_keep(inbox, camera, png, until):
    data = png(np.zeros((4, 4, 3), np.uint8))
    (inbox / "k.png").write_bytes(data)
    kept = camera(after="keep")
    assert kept._receive(2) is not None
    (inbox / "k.png").write_bytes(data + b"")
    os.utime(inbox / "k.png")
    assert kept._receive(0.2) is None
    kept.close()

    (inbox / "k.png").unlink()
    (inbox / "d.png").write_bytes(data)
    deleting = camera(after="delete")
    assert deleting._receive(2) is not None
    assert until(lambda: not (inbox / "d.png").exists())
    (inbox / "d.png").write_bytes(data)
    assert deleting._receive(2)[1]["source_file"] == "d.png"


def test_name_clash_in_processed_folder_never_overwrites(inbox, camera, png, until):
    processed = inbox / "_processed"
    processed.mkdir()
    (processed / "a.png").write_bytes(b"earlier")
    (inbox / "a.png").write_bytes(png(np.zeros((4, 4, 3), np.uint8)))
    cam = camera()
    assert cam._receive(2) is not None
    assert until(lambda: len(os.listdir(processed)) == 2)
    stamped = sorted(p.name for p in processed.iterdir() if p.name != "a.png")
    assert len(stamped) == 1 and stamped[0].startswith("a_") and stamped[0].endswith(".png")
    assert stamped[0][2:-4].isdigit()
    assert (processed / "a.png").read_bytes() == b"earlier"


def test_stamped_name_taken_too_gets_another_name(inbox, png):
    cam = DropInboxCamera({"path": "inbox", "after": "move"})
    cam._prepare()
    processed = inbox / "_processed"
    now = int(time.time() * 1000)
    taken = {"a.png": b"first"}
    taken.update({f"a_{ms}.png": f"stamp {ms}".encode() for ms in range(now, now + 400)})
    for name, data in taken.items():
        (processed / name).write_bytes(data)
    new = png(np.zeros((4, 4, 3), np.uint8))
    (inbox / "a.png").write_bytes(new)
    cam._dispose(inbox / "a.png")
    assert not (inbox / "a.png").exists()
    for name, data in taken.items():
        assert (processed / name).read_bytes() == data
    extra = [p for p in processed.iterdir() if p.name not in taken]
    assert len(extra) == 1 and extra[0].read_bytes() == new


def test_move_failure_is_warned_and_file_not_offered_again(inbox, camera, png, until, lorsa_caplog):
    cam = camera(after="move")
    cam._processed_dir = pathlib.Path("inbox/_nowhere/deeper")  # vanished share
    (inbox / "a.png").write_bytes(png(np.zeros((4, 4, 3), np.uint8)))
    assert cam._receive(2) is not None

    def warned():
        msgs = [r.getMessage() for r in lorsa_caplog.records if r.name == "lorsa.camera.drop_inbox"]
        return any(m.startswith("post-processing failed (move): inbox/a.png (") for m in msgs)

    assert until(warned)
    assert until(lambda: "inbox/a.png" in cam._seen)
    assert cam._receive(0.1) is None and cam._rx_thread.is_alive()


@pytest.mark.parametrize("content", [b"", b"not an image at all", b"\x89PNG\r\n\x1a\n" + b"\0" * 40])
def test_undecodable_files_are_excluded_and_acquisition_goes_on(inbox, camera, png, content, lorsa_caplog):
    (inbox / "bad.png").write_bytes(content)
    cam = camera()
    assert cam._receive(0.3) is None
    assert "inbox/bad.png" in cam._seen and cam._decode_fails["inbox/bad.png"] == 3
    recs = [r for r in lorsa_caplog.records if r.name == "lorsa.camera.drop_inbox"]
    assert [r.getMessage() for r in recs if r.levelno == logging.DEBUG] == [
        f"{CORRUPT} — 재시도 1/3: inbox/bad.png", f"{CORRUPT} — 재시도 2/3: inbox/bad.png"]
    assert [r.getMessage() for r in recs if r.levelno == logging.WARNING] == [
        f"{CORRUPT} - excluded after 3 failures: inbox/bad.png"]
    (inbox / "good.png").write_bytes(png(np.zeros((4, 4, 3), np.uint8)))
    assert cam._receive(2)[1]["source_file"] == "good.png"
    assert (inbox / "bad.png").read_bytes() == content  # excluded files stay where they are


def test_single_retry_limit_and_empty_file_under_stable(inbox, camera):
    (inbox / "bad.jpg").write_bytes(b"junk")
    (inbox / "empty.jpg").write_bytes(b"")
    cam = camera(max_decode_retries=1, ready_policy="stable", stable_ms=0)
    time.sleep(0.2)
    assert cam._decode_fails == {"inbox/bad.jpg": 1}
    assert cam._seen == {"inbox/bad.jpg"}


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads files regardless of their mode")
def test_refused_read_is_retried_without_counting(inbox, camera, png):
    f = inbox / "locked.png"
    f.write_bytes(png(np.zeros((4, 4, 3), np.uint8)))
    f.chmod(0)
    cam = camera()
    time.sleep(0.15)
    assert cam._decode_fails == {} and cam._seen == set()
    f.chmod(0o644)
    assert cam._receive(2)[1]["source_file"] == "locked.png"


def test_unreadable_entry_counts_as_read_failure(inbox):
    (inbox / "dir.png").mkdir()
    (inbox / "x.png").symlink_to("dir.png")
    cam = DropInboxCamera({"path": "inbox", "ready_policy": "none", "max_decode_retries": 1})
    cam._prepare()
    assert cam._scan() == []  # folders, and links to folders, are never candidates
    assert not cam._consume(pathlib.Path("inbox/dir.png"))
    assert cam._seen == {"inbox/dir.png"}


def test_a_named_pipe_is_passed_over_without_waiting_for_a_writer(inbox, camera, png):
    os.mkfifo(inbox / "a.png")
    (inbox / "b.png").write_bytes(png(np.zeros((4, 4, 3), np.uint8)))
    cam = camera()
    assert cam._receive(2)[1]["source_file"] == "b.png"
    # Read by name, as after a swap behind the listing: refused at once, not waited on.
    start = time.monotonic()
    assert not cam._consume(pathlib.Path("inbox/a.png"))
    assert time.monotonic() - start < 1


def test_extensions_folders_and_processed_folder_are_not_candidates(inbox, camera, png):
    data = png(np.zeros((4, 4, 3), np.uint8))
    for name in ["a.PNG", "b.Jpg", "c.tif", "notes.txt", ".png", "noext"]:
        (inbox / name).write_bytes(data)
    (inbox / "sub.png").mkdir()
    (inbox / "_processed").mkdir()
    (inbox / "_processed" / "old.png").write_bytes(data)
    cam = DropInboxCamera({"path": "inbox", "extensions": ["PNG", ".jpg"]})
    assert cam._extensions == {".png", ".jpg"}
    cam.params["extensions"] = []
    assert cam._extensions is drop_inbox._EXTS
    assert drop_inbox._EXTS == {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"}
    cam = camera(extensions=["PNG", ".jpg"], after="keep")
    assert sorted(m["source_file"] for _, m in frames(cam, 2)) == ["a.PNG", "b.Jpg"]
    assert cam._receive(0.1) is None
    assert sorted(os.listdir(inbox)) == [".png", "_processed", "a.PNG", "b.Jpg", "c.tif", "noext", "notes.txt",
                                         "sub.png"]


def test_listing_failure_is_warned_and_recovers(inbox, camera, png, lorsa_caplog):
    cam = camera()
    os.rename("inbox", "away")
    time.sleep(0.1)
    warned = [r.getMessage() for r in lorsa_caplog.records if r.name == "lorsa.camera.drop_inbox"]
    assert len(warned) >= 2
    assert all(m.startswith("cannot list the watch folder (will retry): [Errno 2]") for m in warned)
    os.rename("away", "inbox")
    (inbox / "back.png").write_bytes(png(np.zeros((4, 4, 3), np.uint8)))
    assert cam._receive(2)[1]["source_file"] == "back.png"


@pytest.mark.parametrize("params, message", [
    ({}, "DropInboxCamera: 'path' parameter is required"),
    ({"path": ""}, "DropInboxCamera: 'path' parameter is required"),
    ({"path": "missing"}, "DropInboxCamera: watch folder not found: missing"),
    ({"path": "inbox/"}, None),
    ({"path": "inbox", "sentinel_ext": "/../../escape"}, "DropInboxCamera: 'sentinel_ext' must be a plain suffix"),
    ({"path": "inbox", "processed_dir": "inbox"}, "DropInboxCamera: 'processed_dir' must not be the watch folder"),
    ({"path": "inbox", "processed_dir": "./inbox/"}, "DropInboxCamera: 'processed_dir' must not be the watch folder"),
    ({"path": "inbox", "processed_dir": "link"}, "DropInboxCamera: 'processed_dir' must not be the watch folder"),
    ({"path": "inbox", "processed_dir": "inbox", "after": "keep"}, None),
    ({"path": "inbox", "timeout_s": float("nan")}, "DropInboxCamera: 'timeout_s' must be a number of seconds from 0 up, not nan"),
    ({"path": "inbox", "timeout_s": -1}, "DropInboxCamera: 'timeout_s' must be a number of seconds from 0 up, not -1"),
    ({"path": "inbox", "timeout_s": "soon"}, "DropInboxCamera: 'timeout_s' must be a number of seconds from 0 up, not 'soon'"),
    ({"path": "inbox", "timeout_s": float("inf")}, None),  # waits until a file comes or Ctrl+C
    ({"path": "inbox", "timeout_s": 0}, None),
])
def test_open_checks(inbox, params, message):
    os.symlink("inbox", "link")
    cam = DropInboxCamera(params)
    try:
        if message is None:
            cam.open()
            assert cam._opened
        else:
            with pytest.raises(CameraError) as exc:
                cam.open()
            assert str(exc.value).startswith(message)
            assert not cam._opened and cam._rx_thread is None
    finally:
        cam.close()
    assert cam._folder is None


def test_sentinel_ext_changed_to_a_path_while_open_stops_the_receiver(inbox, camera, png):
    cam = camera(ready_policy="sentinel")
    cam.params["sentinel_ext"] = "/x"
    (inbox / "a.png").write_bytes(png(np.zeros((4, 4, 3), np.uint8)))
    with pytest.raises(CameraError, match="receiver stopped - DropInboxCamera: 'sentinel_ext' must be"):
        cam._receive(2)


@pytest.fixture
def other_volume():
    """A folder on another file system (/dev/shm), when this machine has one."""
    import shutil
    import tempfile
    if not os.path.isdir("/dev/shm") or os.stat("/dev/shm").st_dev == os.stat(tempfile.gettempdir()).st_dev:
        pytest.skip("no second file system to move across")
    d = pathlib.Path(tempfile.mkdtemp(dir="/dev/shm"))
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_move_across_volumes_keeps_earlier_files(inbox, camera, png, until, other_volume):
    (other_volume / "a.png").write_bytes(b"earlier")
    new = png(np.zeros((4, 4, 3), np.uint8))
    (inbox / "a.png").write_bytes(new)
    (inbox / "b.png").write_bytes(new)
    os.utime(inbox / "a.png", (10, 10))
    os.utime(inbox / "b.png", (20, 20))
    cam = camera(processed_dir=str(other_volume))
    assert [m["source_file"] for _, m in frames(cam, 2)] == ["a.png", "b.png"]
    assert until(lambda: not os.listdir(inbox))
    names = sorted(os.listdir(other_volume))
    assert len(names) == 3 and names[:2] == ["a.png", "a_" + names[1][2:]] and names[2] == "b.png"
    assert (other_volume / "a.png").read_bytes() == b"earlier"
    assert (other_volume / names[1]).read_bytes() == new
    assert (other_volume / "b.png").read_bytes() == new
    assert os.stat(other_volume / "b.png").st_mtime == 20


def test_python_subclass_overrides_reach_the_receive_loop(inbox, camera, png, until):
    seen = []

    class Audited(DropInboxCamera):
        def _is_ready(self, fpath):
            return fpath.name != "skip.png" and super()._is_ready(fpath)

        def _dispose(self, fpath):
            seen.append(fpath.name)
            super()._dispose(fpath)

    data = png(np.zeros((4, 4, 3), np.uint8))
    (inbox / "skip.png").write_bytes(data)
    (inbox / "take.png").write_bytes(data)
    cam = Audited({"path": "inbox", "ready_policy": "none", "after": "delete", "poll_ms": 10})
    cam.open()
    try:
        assert cam._rx_thread.name == "rx-Audited"
        assert cam._receive(2)[1]["source_file"] == "take.png"
        assert until(lambda: not (inbox / "take.png").exists())
        assert cam._receive(0.1) is None
        assert seen == ["take.png"]
    finally:
        cam.close()


def test_idle_wait_has_a_floor_and_close_cuts_it_short(inbox):
    class Counting(DropInboxCamera):
        passes = 0

        def _scan(self):
            Counting.passes += 1
            return super()._scan()

    cam = Counting({"path": "inbox", "poll_ms": 0})
    cam.open()
    time.sleep(0.2)
    cam.close()
    assert 2 <= Counting.passes <= 25  # 0 ms still waits 10 ms between idle passes

    for poll_ms in (60_000, float("inf")):  # an endless period waits, it does not end the receiver
        cam = DropInboxCamera({"path": "inbox", "poll_ms": poll_ms})
        cam.open()
        time.sleep(0.05)
        thread = cam._rx_thread
        assert thread.is_alive()
        t0 = time.monotonic()
        cam.close()
        assert time.monotonic() - t0 < 1.0 and not thread.is_alive()


@pytest.mark.parametrize("limit, excluded", [(10**30, False), (-10**30, True), ("2", False)])
def test_retry_limit_of_any_size_is_compared_exactly(inbox, limit, excluded, lorsa_caplog):
    cam = DropInboxCamera({"path": "inbox", "max_decode_retries": limit})
    assert cam._decode_failed(pathlib.Path("inbox/bad.png"), "cannot decode") is False
    assert cam._decode_fails == {"inbox/bad.png": 1}
    assert (cam._seen == {"inbox/bad.png"}) is excluded
    if not excluded:
        assert f"재시도 1/{int(limit)}: inbox/bad.png" in lorsa_caplog.text


# A capture run in a PID namespace of its own, where it is pid 1 like every other such run.
NAMESPACED_CAPTURE = r"""
import os, sys, time
from lorsa.io.camera.drop_inbox import DropInboxCamera
inbox, processed = sys.argv[1], sys.argv[2]
cam = DropInboxCamera({"path": inbox, "processed_dir": processed, "poll_ms": 10, "ready_policy": "none",
                       "timeout_s": 60})
cam.open()
cam.grab()
print("pid", os.getpid(), flush=True)
deadline = time.monotonic() + 60
while os.listdir(inbox) and time.monotonic() < deadline:
    time.sleep(0.01)
cam.close()
print("inbox", sorted(os.listdir(inbox)), flush=True)
"""


def namespaced(inbox, processed):
    import subprocess
    import sys
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen(["unshare", "-p", "-f", "--mount-proc", sys.executable, "-c", NAMESPACED_CAPTURE,
                             str(inbox), str(processed)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


@pytest.fixture
def pid_namespaces():
    import shutil
    import subprocess
    if shutil.which("unshare") is None:
        pytest.skip("no unshare command to run a capture in a PID namespace of its own")
    probe = subprocess.run(["unshare", "-p", "-f", "--mount-proc", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"PID namespaces are refused here: {probe.stderr.strip()}")


def test_move_across_volumes_after_a_killed_mover_in_a_pid_namespace(inbox, other_volume, pid_namespaces):
    """A mover killed half-way through its copy to another volume leaves its temporary file
    there; the next capture, pid 1 of a namespace of its own as the killed one was, still moves
    the file (it is not captured again and again) and sweeps what the dead mover left."""
    import signal
    import subprocess
    import cv2
    big = np.random.default_rng(5).integers(0, 256, (6000, 6000, 3), dtype=np.uint8)  # ~100 MB to copy
    assert cv2.imwrite(str(inbox / "a.bmp"), big)
    size = os.path.getsize(inbox / "a.bmp")
    killed = False
    for _ in range(5):  # the copy takes some tens of milliseconds: caught while it runs
        run = namespaced(inbox.resolve(), other_volume)
        init = None
        deadline = time.monotonic() + 60
        while run.poll() is None and time.monotonic() < deadline:
            if init is None:
                kids = subprocess.run(["pgrep", "-P", str(run.pid)], capture_output=True, text=True).stdout.split()
                init = int(kids[0]) if kids else None
            if init is not None and any(n.startswith(".") for n in os.listdir(other_volume)):
                os.kill(init, signal.SIGKILL)  # the namespace's pid 1: all of it ends
                killed = True
                break
        run.communicate(timeout=60)
        if killed:
            break
        for n in os.listdir(other_volume):  # moved whole before it was caught: again
            os.replace(other_volume / n, inbox / "a.bmp")
    if not killed:
        pytest.skip("the copy to the other volume ended before the mover could be killed during it")
    assert (inbox / "a.bmp").exists() and not (other_volume / "a.bmp").exists()
    left = [n for n in os.listdir(other_volume) if n.startswith(".")]
    assert left, "the killed mover left its temporary file"

    run = namespaced(inbox.resolve(), other_volume)
    out, err = run.communicate(timeout=120)
    assert run.returncode == 0, err
    assert "pid 1\n" in out and "inbox []" in out, (out, err)
    assert "File exists" not in err and "post-processing failed" not in err, err
    assert os.listdir(other_volume) == ["a.bmp"]  # moved, and the dead mover's file swept
    assert os.path.getsize(other_volume / "a.bmp") == size
