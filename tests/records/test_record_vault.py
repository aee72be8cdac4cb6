import hashlib
import json
import math
import os
import subprocess
import sys
import threading
import time

import cv2
import numpy as np
import pytest

import lorsa

from lorsa.management.record_vault import RecordVault, _crop, _reversed_lines
from lorsa.schemas.common import InspectionResult, Verdict


def result(verdict=Verdict.NG, *, frame_id=7, at=0.25, details=None, overlay="", roi=None, elapsed=1.234):
    return InspectionResult(verdict, 0.75, 0.5, "color", details if details is not None else {"de": 1.5},
                            overlay, roi, frame_id, at, elapsed)


def history(root, pid="demo"):
    return root / "products" / pid / "logs" / "results.jsonl"


def test_ng_record_with_frame_and_heat_map(root, make_frame, png_b64):
    vault = RecordVault(str(root))
    img = make_frame()
    heat = np.full((10, 12, 4), 200, np.uint8)  # alpha is dropped on the way to JPEG
    details = {"k": "한글", "overlay": "dropped", "nested": {"a": [1, True, None]}}
    vault.append(product_id="demo", result=result(details=details, overlay=png_b64(heat)), image=img)
    line = history(root).read_text(encoding="utf-8")
    assert line == ('{"ts": 0.25, "frame_id": 7, "verdict": "NG", "score": 0.75, "threshold": 0.5, '
                    '"module": "color", "elapsed_ms": 1.23, "details": {"k": "한글", "nested": {"a": [1, true, null]}}, '
                    '"image": "250_7_NG.jpg", "heatmap": "250_7_NG_heat.jpg"}\n')
    logs = history(root).parent
    assert cv2.imread(str(logs / "250_7_NG.jpg")).shape == img.shape
    assert cv2.imread(str(logs / "250_7_NG_heat.jpg")).shape == (10, 12, 3)


@pytest.mark.parametrize("verdict, with_image, overlay, files", [
    (Verdict.OK, True, "x", set()),
    (Verdict.NG, False, "x", set()),
    (Verdict.ERROR, True, "", {"image"}),
    (Verdict.NG, True, "not base64 !!", {"image"}),
    (Verdict.NG, True, "aGVsbG8=", {"image"}),  # base64 of bytes that hold no picture
])
def test_which_pictures_are_kept(root, make_frame, verdict, with_image, overlay, files):
    vault = RecordVault(root)
    vault.append("demo", result(verdict, overlay=overlay), make_frame() if with_image else None)
    rec = json.loads(history(root).read_text(encoding="utf-8"))
    assert {"image", "heatmap"} & set(rec) == files
    on_disk = {p.name for p in history(root).parent.iterdir()} - {"results.jsonl"}
    assert len(on_disk) == len(files)


@pytest.mark.parametrize("wrap", ["\n", "\r\n ", "\u00e9"])
def test_heat_map_text_is_read_as_b64decode_reads_it(root, make_frame, png_b64, wrap):
    # Characters outside the alphabet (line breaks of a wrapped text, any other) are skipped.
    text = png_b64(np.full((6, 9, 3), 90, np.uint8))
    wrapped = wrap.join(text[k:k + 76] for k in range(0, len(text), 76))
    RecordVault(root).append("demo", result(overlay=wrapped), make_frame())
    rec = json.loads(history(root).read_text(encoding="utf-8"))
    heat = cv2.imread(str(history(root).parent / rec["heatmap"]))
    assert heat.shape == (6, 9, 3) and abs(float(heat.mean()) - 90) < 3


@pytest.mark.parametrize("roi, shape", [
    ({"x": 5000, "y": 2, "w": 10, "h": 5}, (5, 1, 3)),  # last column over the region's rows
    ({"x": 3, "w": 0}, (48, 1, 3)),
    ({"x": 3, "w": -4, "h": 2.9}, (2, 1, 3)),
    ({}, (48, 64, 3)),
    (None, (48, 64, 3)),
    ({"x": 10 ** 30, "w": -(10 ** 30)}, (48, 1, 3)),
])
def test_crop_rule(make_frame, roi, shape):
    img = make_frame()
    assert _crop(img, roi).shape == shape


def test_crop_of_region_starting_right_of_frame_keeps_rows(make_frame):
    img = make_frame()
    assert np.array_equal(_crop(img, {"x": 5000, "y": 2, "w": 10, "h": 5}), img[2:7, 63:64])


def digest(frame_id):
    return hashlib.sha256(str(frame_id).encode("utf-8")).hexdigest()[:16]


@pytest.mark.parametrize("frame_id, stem", [
    ("", "250__NG"), (None, "250_None_NG"), (7, "250_7_NG"), ("한글-ok.1", "250_한글-ok.1_NG"),
    ("a/../../b", f"250_a_.._.._b~{digest('a/../../b')}_NG"),
    ('x:y*?"<>|\\', f"250_x_y{'_' * 7}~{digest('x:y*?\"<>|\\')}_NG"),
    ("a~b", f"250_a_b~{digest('a~b')}_NG"),
    ("x" * 300, f"250_{'x' * 64}~{digest('x' * 300)}_NG"),
    ("가" * 30, f"250_{'가' * 21}~{digest('가' * 30)}_NG"),  # cut between characters, never inside one
])
def test_frame_ids_never_leave_the_logs_folder(root, make_frame, frame_id, stem):
    vault = RecordVault(root)
    vault.append("demo", result(frame_id=frame_id), make_frame())
    rec = vault.tail("demo")[0]
    assert rec["frame_id"] == frame_id  # the record keeps the original id, however long
    assert rec["image"] == stem + ".jpg"
    assert (history(root).parent / rec["image"]).is_file()
    assert sorted(p.name for p in root.rglob("*.jpg")) == [stem + ".jpg"]


def test_each_frame_id_keeps_its_own_picture(root, make_frame):
    vault = RecordVault(root)
    ids = ["a/b", "a\nb", "a:b", "a_b", "a\\b"]
    for k, frame_id in enumerate(ids):
        vault.append("demo", result(frame_id=frame_id), np.full((8, 8, 3), 40 * k, np.uint8))
    recs = vault.tail("demo")
    assert [r["frame_id"] for r in recs] == ids[::-1]
    names = [r["image"] for r in recs]
    assert len(set(names)) == len(ids) and "250_a_b_NG.jpg" in names
    logs = history(root).parent
    for k, frame_id in enumerate(ids):  # each record still points at its own frame
        rec = next(r for r in recs if r["frame_id"] == frame_id)
        assert abs(cv2.imread(str(logs / rec["image"])).mean() - 40 * k) < 3


def test_records_of_one_frame_id_and_millisecond_never_share_a_picture(root, make_frame, png_b64):
    """Two inspection lanes (here eight threads) judging the same client frame id at once."""
    vault = RecordVault(root)
    logs = history(root).parent
    logs.mkdir(parents=True)
    # A heat map left without its frame by an earlier record: the pair moves on together.
    (logs / "250_PART-1_NG_2_heat.jpg").write_bytes(b"earlier")
    per_thread = 12

    def work(t):
        for i in range(per_thread):
            shade = 8 * t + i  # every record's own frame, told apart by its brightness
            vault.append("demo", result(frame_id="PART-1", details={"shade": shade},
                                        overlay=png_b64(np.full((8, 8, 3), shade, np.uint8))),
                         np.full((16, 16, 3), 2 * shade, np.uint8))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    recs = vault.tail("demo", limit=1000)
    assert len(recs) == 8 * per_thread
    images, heats = [r["image"] for r in recs], [r["heatmap"] for r in recs]
    assert len(set(images)) == len(set(heats)) == len(recs)
    assert "250_PART-1_NG.jpg" in images and "250_PART-1_NG_2.jpg" not in images
    assert all(h == i[:-4] + "_heat.jpg" for i, h in zip(images, heats))
    for r in recs:  # each record points at its own pictures
        shade = r["details"]["shade"]
        assert abs(cv2.imread(str(logs / r["image"])).mean() - 2 * shade) < 3
        assert abs(cv2.imread(str(logs / r["heatmap"])).mean() - shade) < 3
    assert (logs / "250_PART-1_NG_2_heat.jpg").read_bytes() == b"earlier"
    assert sorted(p.name for p in logs.iterdir()) == sorted(images + heats + ["250_PART-1_NG_2_heat.jpg",
                                                                              "results.jsonl"])


def test_numpy_scalars_in_details_are_written_as_numbers(root, make_frame):
    vault = RecordVault(root)
    details = {"de": np.float32(1.5), "n": np.int64(3), "ok": np.bool_(True), "nan": np.float32("nan"),
               "nested": [np.float64(2.25), {"k": np.uint8(7)}], "text": np.str_("가")}
    vault.append("demo", result(details=details), make_frame())
    line = history(root).read_text(encoding="utf-8").strip()
    assert '"details": {"de": 1.5, "n": 3, "ok": true, "nan": NaN, "nested": [2.25, {"k": 7}], "text": "가"}' in line
    assert line.endswith('"image": "250_7_NG.jpg"}')
    rec = vault.tail("demo")[0]
    assert rec["details"]["n"] == 3 and type(rec["details"]["n"]) is int and rec["details"]["ok"] is True


@pytest.mark.parametrize("bad", [object(), np.zeros(2), np.datetime64("2024-01-01"), {1j}])
def test_details_without_a_json_form_fail_before_any_file_is_written(root, make_frame, png_b64, bad):
    vault = RecordVault(root)
    with pytest.raises(TypeError, match="is not JSON serializable"):
        vault.append("demo", result(details={"x": [bad]}, overlay=png_b64(make_frame())), make_frame())
    logs = history(root).parent
    assert [p.name for p in logs.iterdir() if p.name != "results.jsonl"] == []
    assert not history(root).exists() or history(root).read_text() == ""


_HOLDS = """
import fcntl, sys, time
fd = open(sys.argv[1], "wb")
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(60)
"""


def test_stale_picture_parts_of_ended_writers_are_removed(root, make_frame):
    logs = history(root).parent
    logs.mkdir(parents=True)
    # Left by writers that are gone: no lock held on them, whatever their final names.
    stale = [".250_7_NG.jpg.lorsa-abcdefghij.part", ".1_x_ERROR_heat.jpg.lorsa-0123456789.part",
             ".results.jsonl.lorsa-zzzzzzzzzz.part"]
    # A writer that still holds its file (in any process namespace), and names of no writer.
    living = [".9_9_NG.jpg.lorsa-aaaaaaaaaa.part", "notes.jpg.part", "x.jpg.12a.part", ".x.lorsa-abc.part"]
    for name in stale + living:
        (logs / name).write_bytes(b"half a picture")
    holder = subprocess.Popen([sys.executable, "-c", _HOLDS, logs / living[0]], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        vault = RecordVault(root)
        vault.append("demo", result(Verdict.OK), make_frame())  # no picture written: nothing looked at
        assert all((logs / n).exists() for n in stale)
        vault.append("demo", result(), make_frame())
        assert sorted(os.listdir(logs)) == sorted(living + ["250_7_NG.jpg", "results.jsonl"])
    finally:
        holder.kill()
        holder.wait()


@pytest.mark.parametrize("pid", ["../evil", "a/b", "..", "", "x\0y"])
def test_bad_product_ids_are_refused(root, pid):
    vault = RecordVault(root)
    with pytest.raises(ValueError):
        vault.append(pid, result(Verdict.OK))
    with pytest.raises(ValueError):
        vault.tail(pid)
    assert vault.delete(pid) is False
    assert not (root.parent / "evil").exists()


def test_append_errors_reach_the_caller(root, make_frame):
    vault = RecordVault(root)
    bad = result()
    bad.details = {"x": object()}
    with pytest.raises(TypeError):
        vault.append("demo", bad)
    assert not history(root).exists() or history(root).read_text() == ""
    history(root).unlink(missing_ok=True)
    history(root).mkdir()  # a folder where the history file should be
    with pytest.raises(OSError):
        vault.append("demo", result(Verdict.OK))


def test_region_values_that_are_no_numbers_only_cost_the_picture(root, make_frame):
    vault = RecordVault(root)
    vault.append("demo", result(roi={"x": "left"}), make_frame())
    assert "image" not in vault.tail("demo")[0]


@pytest.mark.parametrize("before, torn", [
    (b'{"ts": 1.0}\n', b'{"ts": 2.0, "verdict": "N'),  # a kill in the middle of a line
    (b"", b'{"ts": 2.0, "pad": "' + b"x" * 10000),       # no line break at all, longer than a block
    (b'{"ts": 1.0}\n' * 3, b'{"torn'),
])
def test_a_torn_last_line_is_cut_before_the_next_line(root, before, torn):
    history(root).parent.mkdir(parents=True)
    history(root).write_bytes(before + torn)
    vault = RecordVault(root)
    vault.append("demo", result(Verdict.OK, at=3.0))
    data = history(root).read_bytes()
    assert data.startswith(before) and torn not in data
    assert [json.loads(line)["ts"] for line in data.splitlines()] == [1.0] * before.count(b"\n") + [3.0]


_FAILING_APPEND = r"""
import errno, json, os, resource, sys
from lorsa.management.record_vault import RecordVault
from lorsa.schemas.common import InspectionResult, Verdict
root, how = sys.argv[1], sys.argv[2]
vault = RecordVault(root)
path = os.path.join(root, "products", "demo", "logs", "results.jsonl")
def record(i):
    return InspectionResult(Verdict.OK, 0.5, 0.5, "color", {"pad": "x" * 9000}, "", None, i, float(i), 1.0)
vault.append("demo", record(0))
if how != "full-disk":
    size = os.path.getsize(path)
    # at the end of the file (nothing lands), or in the middle of the next line (part of it lands)
    limit = size if how == "fsize-at-end" else size + 4000
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
i = 1
while True:
    before = os.path.getsize(path)
    try:
        vault.append("demo", record(i))
    except OSError as e:
        exc = e
        break
    i += 1
lines = open(path, "rb").read().splitlines()
print(json.dumps({"errno": errno.errorcode[exc.errno], "file": exc.filename == path,
                  "kept": before == os.path.getsize(path), "records": [json.loads(l)["frame_id"] for l in lines],
                  "appended": i}))
"""


@pytest.mark.parametrize("how, cause", [("fsize-mid-line", "EFBIG"), ("fsize-at-end", "EFBIG"),
                                        ("full-disk", "ENOSPC")])
def test_a_failed_append_takes_its_part_line_back_and_names_the_cause(root, how, cause):
    src = os.path.dirname(os.path.dirname(lorsa.__file__))
    cmd = [sys.executable, "-c", _FAILING_APPEND, str(root), how]
    if how == "full-disk":
        # A small file system of its own, mounted in a mount namespace of the child's alone.
        cmd = ["unshare", "-rm", "sh", "-c", 'mount -t tmpfs -o size=256k tmpfs "$1" && shift && exec "$@"', "sh",
               str(root), *cmd]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=dict(os.environ, PYTHONPATH=src))
    if how == "full-disk" and r.returncode != 0 and "Traceback" not in r.stderr:
        pytest.skip(f"no small file system can be mounted here: {r.stderr.strip()}")
    assert r.returncode == 0, r.stderr
    said = json.loads(r.stdout)
    assert said["errno"] == cause and said["file"] and said["kept"]
    assert said["records"] == list(range(said["appended"]))  # every line whole, the failed one absent


def test_tail_skips_what_is_not_a_json_object(root):
    path = history(root)
    path.parent.mkdir(parents=True)
    path.write_bytes(b'{"ts": 1}\r\n\r\n   \n[1, 2]\n"text"\n{bad json}\n{"ts": 2, "t": "\xff\xfe ok"}\r\n'
                     b'{"ts": NaN}\n{"ts": -Infinity, "big": 123456789012345678901234567890}\n')
    recs = RecordVault(root).tail("demo")
    assert [r["ts"] for r in recs][0] == -math.inf
    assert math.isnan(recs[1]["ts"])
    assert recs[0]["big"] == 123456789012345678901234567890
    assert recs[2] == {"ts": 2, "t": "\ufffd\ufffd ok"}
    assert recs[3] == {"ts": 1}
    assert len(recs) == 4


def test_tail_window_and_limit(root):
    vault = RecordVault(root)
    path = history(root)
    path.parent.mkdir(parents=True)
    lines = [{"ts": t} for t in (1, 2, 3, 4, 5)] + [{"ts": "late"}, {"ts": None}, {"ts": 6}, {"ts": 7}]
    path.write_text("".join(json.dumps(x) + "\n" for x in lines))
    assert [r["ts"] for r in vault.tail("demo", limit=3)] == [7, 6, None]
    assert [r["ts"] for r in vault.tail("demo", since=4)] == [7, 6, None, "late", 5, 4]
    assert [r["ts"] for r in vault.tail("demo", until=6)] == [None, "late", 5, 4, 3, 2, 1]
    assert [r["ts"] for r in vault.tail("demo", since=2.5, until=6.0, limit=2)] == [None, "late"]
    # reading ends at the first record well older than `since`, whatever lies further back;
    # lines a little out of time order (two inspection lanes, a clock set back) are still found
    path.write_text("".join(json.dumps({"ts": t}) + "\n" for t in (100, 10, 1, 8.0, 7.8, 8.3, 7.9, 8.1)))
    assert [r["ts"] for r in vault.tail("demo", since=8)] == [8.1, 8.3, 8.0]
    assert [r["ts"] for r in vault.tail("demo", since=8, limit=2)] == [8.1, 8.3]


@pytest.mark.parametrize("limit", [0, -5, 0.5, -math.inf])
def test_limit_below_one_gives_nothing(root, limit):
    vault = RecordVault(root)
    vault.append("demo", result(Verdict.OK))
    assert vault.tail("demo", limit=limit) == []


@pytest.mark.parametrize("limit, count", [(2.5, 3), (2.0, 2), (True, 1), (10 ** 30, 5), (math.inf, 5), (math.nan, 5),
                                          (1e300, 5)])
def test_limit_is_reached_as_python_compares(root, limit, count):
    vault = RecordVault(root)
    for k in range(5):
        vault.append("demo", result(Verdict.OK, at=float(k)))
    assert [r["ts"] for r in vault.tail("demo", limit=limit)] == [4.0, 3.0, 2.0, 1.0, 0.0][:count]


def test_tail_without_history_creates_the_logs_folder(root):
    assert RecordVault(root).tail("fresh") == []
    assert (root / "products" / "fresh" / "logs").is_dir()


@pytest.mark.parametrize("block", [1, 7, 4096, 65536])
def test_reversed_lines_long_lines_and_block_edges(tmp_path, block):
    long_line = "가" * 40000  # 120000 bytes: longer than a block, multi-byte characters across edges
    path = tmp_path / "h.jsonl"
    path.write_bytes(("first\n\n" + long_line + "\r\n  \t\nlast").encode("utf-8"))
    assert list(_reversed_lines(path, block)) == ["last", long_line, "first"]


def test_reversed_lines_is_lazy_and_closes(tmp_path):
    it = _reversed_lines(tmp_path / "missing")  # opened at the first step, like a generator
    with pytest.raises(FileNotFoundError):
        next(it)
    path = tmp_path / "h"
    path.write_text("a\nb\n")
    it = _reversed_lines(path)
    assert next(it) == "b"
    it.close()
    assert list(it) == []


def test_eight_threads_lose_no_line(root):
    vault = RecordVault(root)
    per_thread = 150
    details = {"text": "x" * 3000}  # lines longer than a pipe buffer, to show interleaving

    def work(t):
        for i in range(per_thread):
            vault.append("demo", result(Verdict.OK, frame_id=f"{t}-{i}", details=details))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    lines = history(root).read_text(encoding="utf-8").splitlines()
    assert len(lines) == 8 * per_thread
    ids = {json.loads(line)["frame_id"] for line in lines}
    assert len(ids) == 8 * per_thread


def test_image_path_clear_and_delete(root, make_frame, png_b64):
    vault = RecordVault(root)
    for at in (0.25, 0.5):
        vault.append("demo", result(at=at, overlay=png_b64(make_frame(8, 8))), make_frame())
    logs = history(root).parent
    (logs / "notes.txt").write_text("stays")
    assert vault.image_path("demo", "sub/250_7_NG.jpg") == logs / "250_7_NG.jpg"
    for name in ("..", ".", "", "nope.jpg", "../logs"):
        assert vault.image_path("demo", name) is None
    assert vault.clear_logs("demo") == 4
    assert sorted(os.listdir(logs)) == ["notes.txt"]
    assert vault.clear_logs("other") == 0 and not (root / "products" / "other").exists()
    assert vault.delete("demo") is True
    assert not logs.exists() and (root / "products" / "demo").is_dir()
    assert vault.delete("demo") is False


def test_tail_reads_numbers_and_strings_as_json_does(root):
    rng = np.random.default_rng(5)
    values = [float(x) for x in rng.standard_normal(300) * 10.0 ** rng.integers(-30, 30, 300)]
    values += [0.1, -0.0, 1e22, 1e23, 123456789012345.6, 0.000001234, 5e-324, 1.7976931348623157e308, 2 ** 53 + 1.0,
               1700000123.456789, 12345678901234567890.5, 9007199254740993.0]
    ints = [0, -1, 10 ** 18 - 1, -(10 ** 18), 10 ** 19, -(10 ** 25)]
    texts = ["", "é", "\ud83d\ude00", "a\"b\\c\n\t\u0001", "\udc80", "한글 텍스트 " * 3, "x" * 16, "x" * 17]
    lines = [json.dumps({"ts": i, "v": v, "n": ints[i % len(ints)], "t": texts[i % len(texts)], "u": [v, {"k": True}]},
                        ensure_ascii=i % 2 == 0)
             for i, v in enumerate(values)]
    path = history(root)
    path.parent.mkdir(parents=True)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8", errors="surrogatepass")
    got = RecordVault(root).tail("demo", limit=10_000)
    want = [json.loads(line) for line in reversed(lines)]
    assert json.dumps(got) == json.dumps(want)
    assert [math.copysign(1, r["v"]) for r in got] == [math.copysign(1, r["v"]) for r in want]


def test_same_text_as_string_and_as_number_keeps_its_kind(root):
    lines = [json.dumps({"ts": i, "v": "0.5" if i % 2 else 0.5, "w": 1.25 if i % 2 else "1.25", "x": "7"})
             for i in range(6)]
    lines.insert(3, '{"ts": 99, "n": ' + "9" * 4400 + "}")  # past the interpreter's digit limit: not JSON to it
    path = history(root)
    path.parent.mkdir(parents=True)
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    got = RecordVault(root).tail("demo")
    want = [json.loads(line) for line in reversed(lines) if len(line) < 4000]
    assert got == want
    assert [(type(r["v"]), type(r["w"])) for r in got] == [(type(r["v"]), type(r["w"])) for r in want]


def test_pictures_take_their_names_whole(root, make_frame, png_b64):
    vault = RecordVault(root)
    heat = png_b64(make_frame(8, 8))
    vault.append("demo", result(overlay=heat), make_frame())
    logs = history(root).parent
    assert sorted(os.listdir(logs)) == ["250_7_NG.jpg", "250_7_NG_heat.jpg", "results.jsonl"]
    assert cv2.imread(str(logs / "250_7_NG.jpg")) is not None
    # a name that is taken (here by a folder) is passed over, together with its heat map's name
    (logs / "500_7_NG.jpg").mkdir()
    vault.append("demo", result(at=0.5, overlay=heat), make_frame())
    rec = vault.tail("demo")[0]
    assert (rec["image"], rec["heatmap"]) == ("500_7_NG_2.jpg", "500_7_NG_2_heat.jpg")
    assert os.listdir(logs / "500_7_NG.jpg") == [] and not (logs / "500_7_NG_heat.jpg").exists()
    # several threads writing the same picture name at once each write whole pictures of their own
    frames = [make_frame(seed=s) for s in range(4)]
    threads = [threading.Thread(target=lambda f=f: [vault.append("demo", result(at=1.0), f) for _ in range(10)])
               for f in frames]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    recs = vault.tail("demo", limit=1000)
    assert len(recs) == 42
    names = {r["image"] for r in recs if r["ts"] == 1.0}
    assert len(names) == 40 and "1000_7_NG.jpg" in names
    assert all(cv2.imread(str(logs / n)) is not None for n in names)
    assert not [n for n in os.listdir(logs) if n.endswith(".part")]


def test_a_tail_queued_behind_clear_logs_reads_nothing_cleared(root):
    vault = RecordVault(root)
    for k in range(50):
        vault.append("demo", result(Verdict.OK, at=float(k)))
    logs = history(root).parent
    for k in range(30000):  # clear_logs holds the lock while it removes them
        (logs / f"{k}_x_NG.jpg").touch()
    started = threading.Event()

    def clear():
        started.set()
        vault.clear_logs("demo")

    t = threading.Thread(target=clear)
    t.start()
    started.wait(10)
    time.sleep(0.1)
    got = vault.tail("demo")
    still_there = history(root).exists()  # clear_logs removes it last, after the pictures
    t.join(60)
    # records only from a tail that ran before clear_logs took the lock (a slow start of
    # the clearing thread), never from one that waited for it
    assert got == [] or still_there, "a tail answered records that clear_logs had removed"
    assert vault.tail("demo") == []


_APPENDER = '''
import sys
from lorsa.management.record_vault import RecordVault
from lorsa.schemas.common import InspectionResult, Verdict
vault = RecordVault(sys.argv[1])
for i in range(int(sys.argv[3])):
    vault.append("demo", InspectionResult(Verdict.OK, 0.5, 0.5, "color", {"pad": "x" * 9000}, "", None,
                                          f"{sys.argv[2]}-{i}", float(i), 1.0))
'''


def test_processes_appending_to_one_history_add_no_blank_lines(root):
    src = os.path.dirname(os.path.dirname(lorsa.__file__))
    procs = [subprocess.Popen([sys.executable, "-c", _APPENDER, str(root), str(p), "250"],
                              env=dict(os.environ, PYTHONPATH=src)) for p in range(6)]
    for p in procs:
        assert p.wait(120) == 0
    data = history(root).read_bytes()
    lines = data.split(b"\n")
    assert lines[-1] == b"" and b"" not in lines[:-1], "blank or torn lines"
    assert len({json.loads(line)["frame_id"] for line in lines[:-1]}) == 6 * 250
