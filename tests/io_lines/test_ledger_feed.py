"""LedgerFeed: every result goes to the bound record store, nothing else."""
import json
import logging
from pathlib import Path

import cv2
import pytest

from lorsa.io.sink.base import ResultSink, SinkError
from lorsa.io.sink.ledger_feed import LedgerFeed
from lorsa.schemas.common import Verdict


class RecordingStore:
    def __init__(self):
        self.calls = []

    def append(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "ignored"


class FolderStore:
    """A small record store on real files: one JSON line per result in
    <root>/<product_id>/results.jsonl, and the frame as JPEG for NG and ERROR."""

    def __init__(self, root):
        self.root = Path(root)

    def append(self, product_id, result, image=None):
        folder = self.root / str(product_id)
        folder.mkdir(parents=True, exist_ok=True)
        rec = {"verdict": result.verdict.value, "frame_id": result.frame_id, "score": result.score}
        if image is not None and result.verdict is not Verdict.OK:
            name = f"{int(result.inspected_at * 1000)}_{result.frame_id}_{result.verdict.value}.jpg"
            if cv2.imwrite(str(folder / name), image):
                rec["image"] = name
        with open(folder / "results.jsonl", "a", encoding="utf-8") as f:
            f.write(json.dumps(rec, ensure_ascii=False) + "\n")


@pytest.fixture
def store():
    return RecordingStore()


@pytest.fixture
def feed(store):
    f = LedgerFeed()
    f.bind_store(store)
    return f


def test_construction_and_unbound_send_is_silent(caplog, make_result):
    caplog.set_level(logging.DEBUG)
    f = LedgerFeed({"ng_image_save": False})
    assert isinstance(f, ResultSink) and f.params == {"ng_image_save": False} and f._store is None
    assert LedgerFeed().params == {}
    assert f.send(make_result(Verdict.NG), "not even a map") is None
    assert caplog.records == []


def test_send_passes_exactly_three_named_arguments(feed, store, make_result, frame):
    result = make_result(Verdict.NG)
    assert feed.send(result, {"product_id": "P-01", "image": frame, "extra": 1}) is None
    (args, kwargs), = store.calls
    assert args == () and set(kwargs) == {"product_id", "result", "image"}
    assert kwargs["product_id"] == "P-01" and kwargs["result"] is result and kwargs["image"] is frame


@pytest.mark.parametrize(
    "context, expect",
    [({}, "unknown"), ({"product_id": ""}, ""), ({"product_id": None}, None), ({"product_id": 42}, 42),
     ({"product_id": "부품-A"}, "부품-A")],
)
def test_product_id_is_passed_unchanged_or_unknown_when_missing(feed, store, make_result, context, expect):
    feed.send(make_result(), context)
    assert store.calls[0][1]["product_id"] == expect


@pytest.mark.parametrize(
    "params, verdict, hands_frame",
    [({}, Verdict.NG, True), ({}, Verdict.OK, True), ({"ng_image_save": True}, Verdict.ERROR, True),
     ({"ng_image_save": "no"}, Verdict.NG, True), ({"ng_image_save": "false"}, Verdict.NG, True),
     ({"ng_image_save": 2}, Verdict.OK, True),
     ({"ng_image_save": False}, Verdict.NG, False), ({"ng_image_save": 0}, Verdict.ERROR, False),
     ({"ng_image_save": ""}, Verdict.NG, False), ({"ng_image_save": []}, Verdict.NG, False),
     ({"ng_image_save": {}}, Verdict.OK, False), ({"ng_image_save": None}, Verdict.NG, False)],
)
def test_ng_image_save_decides_by_truth_whatever_the_verdict(store, make_result, frame, params, verdict,
                                                              hands_frame):
    f = LedgerFeed(params)
    f.bind_store(store)
    f.send(make_result(verdict), {"product_id": "p", "image": frame})
    assert store.calls[0][1]["image"] is (frame if hands_frame else None)


def test_ng_image_save_is_read_at_every_send_and_a_missing_image_is_none(feed, store, make_result, frame):
    feed.send(make_result(Verdict.NG), {"product_id": "p"})
    feed.params["ng_image_save"] = False
    feed.send(make_result(Verdict.NG), {"product_id": "p", "image": frame})
    assert [c[1]["image"] for c in store.calls] == [None, None]


def test_binding_outlives_close_and_none_unbinds(feed, store, make_result):
    feed.open()
    feed.close()
    feed.close()
    feed.send(make_result(), {"product_id": "p"})
    assert len(store.calls) == 1
    other = RecordingStore()
    feed.bind_store(other)
    feed.send(make_result(), {})
    feed.bind_store(None)
    feed.send(make_result(), {})
    assert len(store.calls) == 1 and len(other.calls) == 1


def test_store_and_context_errors_reach_the_caller_unchanged(feed, make_result):
    err = OSError(28, "No space left on device")

    class FullDisk:
        def append(self, **kw):
            raise err

    feed.bind_store(FullDisk())
    with pytest.raises(OSError) as info:
        feed.send(make_result(Verdict.NG), {"product_id": "p"})
    assert info.value is err and not isinstance(info.value, SinkError)
    with pytest.raises(AttributeError):
        feed.send(make_result(), ["product_id"])  # a context that is not a map


def test_with_a_file_writing_store(tmp_path, make_result, frame):
    f = LedgerFeed()
    f.bind_store(FolderStore(tmp_path / "logs"))
    for i, v in enumerate([Verdict.OK, Verdict.NG, Verdict.ERROR]):
        f.send(make_result(v, frame_id=i), {"product_id": "bolt", "image": frame})
    f.params["ng_image_save"] = False
    f.send(make_result(Verdict.NG, frame_id=3), {"product_id": "bolt", "image": frame})
    folder = tmp_path / "logs" / "bolt"
    lines = [json.loads(x) for x in (folder / "results.jsonl").read_text(encoding="utf-8").splitlines()]
    assert [(r["frame_id"], r["verdict"], "image" in r) for r in lines] == [
        (0, "OK", False), (1, "NG", True), (2, "ERROR", True), (3, "NG", False)]
    assert sorted(p.name.split("_", 1)[1] for p in folder.glob("*.jpg")) == ["1_NG.jpg", "2_ERROR.jpg"]

    # a store root that cannot hold folders: the store's own error comes through
    blocker = tmp_path / "file"
    blocker.write_text("x")
    f.bind_store(FolderStore(blocker))
    with pytest.raises((FileExistsError, NotADirectoryError)):
        f.send(make_result(Verdict.NG), {"product_id": "bolt"})


def test_python_subclass_can_extend_send(store, make_result):
    class Counting(LedgerFeed):
        sent = 0

        def send(self, result, context):
            super().send(result, context)
            self.sent += 1

    c = Counting()
    c.bind_store(store)
    c.send(make_result(), {"product_id": "p"})
    assert c.sent == 1 and len(store.calls) == 1
