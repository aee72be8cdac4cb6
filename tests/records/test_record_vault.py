import json
import math
import os
import threading

import cv2
import numpy as np
import pytest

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


@pytest.mark.parametrize("frame_id, stem", [("", "250__NG"), (None, "250_None_NG"), ("a/../../b", "250_a_.._.._b_NG"),
                                            ('x:y*?"<>|\\', "250_x_y________NG")])
def test_frame_ids_never_leave_the_logs_folder(root, make_frame, frame_id, stem):
    vault = RecordVault(root)
    vault.append("demo", result(frame_id=frame_id), make_frame())
    rec = vault.tail("demo")[0]
    assert rec["frame_id"] == frame_id  # the record keeps the original id
    assert rec["image"] == stem + ".jpg"
    assert (history(root).parent / rec["image"]).is_file()
    assert sorted(p.name for p in root.rglob("*.jpg")) == [stem + ".jpg"]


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


def test_torn_last_line_is_skipped_and_not_glued(root):
    vault = RecordVault(root)
    vault.append("demo", result(Verdict.OK, at=1.0))
    with open(history(root), "ab") as fh:
        fh.write(b'{"ts": 2.0, "verdict": "N')  # a crash in the middle of a line
    vault.append("demo", result(Verdict.OK, at=3.0))
    assert [r["ts"] for r in vault.tail("demo")] == [3.0, 1.0]
    assert history(root).read_bytes().count(b"\n") == 3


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
    # reading stops at the first record older than `since`, whatever lies further back
    path.write_text("".join(json.dumps({"ts": t}) + "\n" for t in (10, 1, 5)))
    assert [r["ts"] for r in vault.tail("demo", since=3)] == [5]


@pytest.mark.parametrize("limit", [0, -5])
def test_limit_below_one_gives_nothing(root, limit):
    vault = RecordVault(root)
    vault.append("demo", result(Verdict.OK))
    assert vault.tail("demo", limit=limit) == []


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
    # a picture that cannot take its name (a folder stands there) is left out, and nothing stays behind
    (logs / "500_7_NG.jpg").mkdir()
    vault.append("demo", result(at=0.5, overlay=heat), make_frame())
    rec = vault.tail("demo")[0]
    assert "image" not in rec and rec["heatmap"] == "500_7_NG_heat.jpg"
    assert os.listdir(logs / "500_7_NG.jpg") == []
    # several threads writing the same picture name at once each write whole pictures
    frames = [make_frame(seed=s) for s in range(4)]
    threads = [threading.Thread(target=lambda f=f: [vault.append("demo", result(at=1.0), f) for _ in range(10)])
               for f in frames]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    assert cv2.imread(str(logs / "1000_7_NG.jpg")) is not None
    assert not [n for n in os.listdir(logs) if n.endswith(".part")]
    assert len(vault.tail("demo", limit=1000)) == 42
