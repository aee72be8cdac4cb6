"""Folder replay on real folders: listing, order, looping, decoding and failures."""
import os
import time

import numpy as np
import pytest

from lorsa.io.camera import still_reader
from lorsa.io.camera.base import CameraError
from lorsa.io.camera.still_reader import StillReader


def grey(v):
    return np.full((6, 8, 3), v, np.uint8)


@pytest.fixture
def folder(tmp_path, png):
    """folder(names...) -> a folder of PNG files whose pixel value is their position + 1."""
    def make(*names, sub="imgs"):
        d = tmp_path / sub
        d.mkdir(exist_ok=True)
        for i, n in enumerate(names):
            (d / n).write_bytes(png(grey(i + 1)))
        return d
    return make


def values(cam, n):
    return [int(cam.grab()[0, 0, 0]) for _ in range(n)]


def test_listing_takes_accepted_extensions_of_any_case_and_kind(folder):
    d = folder("a.PNG", "b.jpeg", "c.txt", "d.gif", ".x.png", "a.b.TIFF", ".png")
    (d / "e").mkdir()
    (d / "f.Png").mkdir()
    cam = StillReader({"path": str(d)})
    cam.open()
    assert [p.name for p in cam._files] == [".x.png", "a.PNG", "a.b.TIFF", "b.jpeg", "f.Png"]
    assert all(str(p) == os.path.join(str(d), p.name) for p in cam._files)
    assert still_reader._EXTS == {".png", ".jpg", ".jpeg", ".bmp", ".tif", ".tiff"}


def test_name_order_is_textual(folder):
    d = folder("frame1.png", "frame10.png", "frame2.png", "B.png", "a.png")
    cam = StillReader({"path": d})
    cam.open()
    assert [p.name for p in cam._files] == ["B.png", "a.png", "frame1.png", "frame10.png", "frame2.png"]


@pytest.mark.parametrize("loop, loops", [("absent", True), (True, True), ("no", True), (1, True),
                                         (False, False), (None, False), (0, False), ("", False)])
def test_loop_by_truth_value(folder, loop, loops):
    d = folder("1.png", "2.png", "3.png")
    params = {"path": str(d)}
    if loop != "absent":
        params["loop"] = loop
    cam = StillReader(params)
    cam.open()
    assert values(cam, 3) == [1, 2, 3]
    if loops:
        assert values(cam, 4) == [1, 2, 3, 1]
    else:
        for _ in range(2):
            with pytest.raises(CameraError, match=r"^StillReader: ran out of images \(loop=False\)$"):
                cam.grab()
        assert cam._idx == 3
        params["loop"] = True
        assert values(cam, 1) == [1]


def test_bad_files_are_skipped_with_their_own_error(folder):
    d = folder("1.png", "2.png", "3.png", "4.png", "5.png")
    (d / "2.png").write_bytes(b"not a png")
    (d / "3.png").write_bytes(b"")
    cam = StillReader({"path": str(d), "loop": False})
    cam.open()
    (d / "5.png").unlink()
    (d / "4.png").unlink()
    (d / "4.png").mkdir()
    assert values(cam, 1) == [1]
    for name in ("2.png", "3.png"):
        with pytest.raises(CameraError) as exc:
            cam.grab()
        assert str(exc.value) == f"StillReader: decode failed (corrupt or unsupported format?): {d / name}"
    with pytest.raises(CameraError) as exc:
        cam.grab()
    assert str(exc.value) == f"StillReader: read failed: {d / '4.png'} ([Errno 21] Is a directory: '{d / '4.png'}')"
    assert isinstance(exc.value.__cause__, IsADirectoryError)
    with pytest.raises(CameraError) as exc:
        cam.grab()
    assert str(exc.value).startswith(f"StillReader: read failed: {d / '5.png'} ([Errno 2] No such file")
    assert isinstance(exc.value.__cause__, FileNotFoundError)
    with pytest.raises(CameraError, match="ran out of images"):
        cam.grab()


def test_every_kind_comes_back_as_8bit_bgr(tmp_path, image_kinds):
    d = tmp_path / "사진 폴더"
    d.mkdir()
    for kind, (ext, data, _) in image_kinds.items():
        (d / f"{kind}_검사{ext}").write_bytes(data)
    cam = StillReader({"path": str(d)})
    cam.open()
    for path in list(cam._files):
        kind = path.name.split("_검사")[0]
        img = cam.grab()
        assert img.dtype == np.uint8 and img.shape == (24, 32, 3) and img.flags.c_contiguous
        assert np.array_equal(img, image_kinds[kind][2]), kind


def test_open_errors_and_life_cycle(tmp_path, folder):
    cam = StillReader()
    assert cam.params == {} and cam._files == [] and cam._idx == 0
    with pytest.raises(CameraError, match=r"^StillReader: call open\(\) first$"):
        cam.grab()
    for params, message in [({}, "StillReader: 'path' parameter is required"),
                            ({"path": ""}, "StillReader: 'path' parameter is required"),
                            ({"path": str(tmp_path / "nope")}, f"StillReader: folder not found: {tmp_path / 'nope'}")]:
        with pytest.raises(CameraError) as exc:
            StillReader(params).open()
        assert str(exc.value) == message
    (tmp_path / "file.png").write_bytes(b"x")
    with pytest.raises(CameraError, match="folder not found: .*file.png$"):
        StillReader({"path": str(tmp_path / "file.png")}).open()
    (tmp_path / "empty").mkdir()
    with pytest.raises(CameraError) as exc:
        StillReader({"path": str(tmp_path / "empty") + "/"}).open()
    assert str(exc.value) == f"StillReader: no images in {tmp_path / 'empty'}"
    with pytest.raises(TypeError):
        StillReader({"path": 5}).open()

    d = folder("1.png", "2.png")
    cam = StillReader(params={"path": str(d)})
    cam.close()
    cam.open()
    assert values(cam, 1) == [1]
    cam.open()
    assert values(cam, 2) == [1, 2]
    cam.close()
    cam.close()
    assert not cam._opened and cam._files == [] and cam._idx == 0


def test_reopen_on_emptied_folder_never_reads_past_the_list(folder):
    d = folder("1.png")
    cam = StillReader({"path": str(d)})
    cam.open()
    assert values(cam, 1) == [1]
    (d / "1.png").unlink()
    with pytest.raises(CameraError, match="no images in"):
        cam.open()
    assert cam._opened and cam._files == []
    with pytest.raises(CameraError, match=r"^StillReader: no images to replay"):
        cam.grab()
    cam.params["loop"] = False
    with pytest.raises(CameraError, match="ran out of images"):
        cam.grab()


def test_other_python_threads_run_while_a_file_decodes(tmp_path, png):
    import threading
    big = np.random.default_rng(7).integers(0, 256, (2000, 2000, 3), dtype=np.uint8)
    (tmp_path / "big.png").write_bytes(png(big))
    cam = StillReader({"path": str(tmp_path)})
    cam.open()
    counts = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counts[0] += 1

    t = threading.Thread(target=count, daemon=True)
    t.start()
    try:
        time.sleep(0.02)
        before = counts[0]
        t0 = time.perf_counter()
        img = cam.grab()
        elapsed = time.perf_counter() - t0
        during = counts[0] - before
    finally:
        stop.set()
        t.join()
    assert np.array_equal(img, big)
    # With the GIL held through the decode the counter would stand still for all of it.
    assert elapsed > 0.01 and during > 1000
