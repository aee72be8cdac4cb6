"""Segmentation-preview jobs with a real child process (a stand-in preview script)."""
import io
import json
import os
import sys
import tempfile
import time
import types
from pathlib import Path

import numpy as np
import pytest

from lorsa.inspection.modules.ovald import peek_tasks as pt
from lorsa.inspection.modules.ovald.peek_tasks import PreviewJob

CHILD = Path(__file__).with_name("preview_child.py")


@pytest.fixture
def preview(tmp_path, monkeypatch):
    """The module wired to the stand-in script, a tmp temp folder and a fake host paths module."""
    logic = tmp_path / "logic"
    logic.mkdir()
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr(pt, "_SCRIPT", CHILD)
    monkeypatch.setattr(pt, "_LOGIC_DIR", logic)
    monkeypatch.setattr(pt, "_JOBS", {})
    monkeypatch.setattr(tempfile, "tempdir", str(temp))
    paths = types.ModuleType("lorsa.paths")
    paths.train_cache_dir = lambda module: tmp_path / "train" / module
    monkeypatch.setitem(sys.modules, "lorsa.paths", paths)
    record = tmp_path / "record.json"
    monkeypatch.setenv("PREVIEW_RECORD", str(record))
    monkeypatch.setenv("PREVIEW_GRANDCHILD", str(tmp_path / "grandchild.pid"))
    ns = types.SimpleNamespace(logic=logic, temp=temp, record=record, tmp=tmp_path)
    yield ns
    for pid in list(pt._JOBS):
        pt.cancel(pid)


IMAGES = [np.full((8, 8, 3), i * 20, np.uint8) for i in range(5)]


def finished(job, wait_until, timeout=20.0):
    assert wait_until(lambda: job.status != "running", timeout=timeout), job.to_dict()
    assert wait_until(lambda: not os.path.exists(job.work), timeout=5.0)
    return job.to_dict()


def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before or while it was read
        return True


def test_success_reports_progress_samples_and_cleans_up(preview, wait_until):
    job = pt.start("p1", IMAGES, "ok")
    assert job.status == "running" and job.stage == "모델 로드" and job.total == 5
    assert job.job_id.startswith("pv_") and pt.get("p1") is job
    d = finished(job, wait_until)
    assert d["status"] == "done" and d["stage"] == "완료" and d["error"] is None
    assert (d["current"], d["total"], d["eta_sec"], d["num_classes"]) == (0, 0, 0, 4)
    assert [list(s) for s in d["samples"]] == [["orig", "sam"], ["orig", "cluster"]]
    assert all(v.startswith("data:image/png;base64,iVBOR") for s in d["samples"] for v in s.values())
    rec = json.loads(preview.record.read_text())
    assert rec["good"] == [f"{i:03d}.png" for i in range(5)]
    assert rec["cwd"] == str(preview.logic)
    assert rec["env"] == {"PYTHONUTF8": "1", "PYTHONIOENCODING": "utf-8", "TQDM_DISABLE": "1",
                          "OMP_NUM_THREADS": "8", "MKL_NUM_THREADS": "8",
                          "LORSA_OVALD_TRAIN_DATA": str(preview.tmp / "train" / "ovald")}
    work = job.work
    assert rec["argv"] == [str(CHILD), "--good_dir", os.path.join(work, "good"), "--prompt", "ok",
                           "--out_dir", os.path.join(work, "out"), "--n", "20", "--box_threshold", "0.25",
                           "--max_hyper", "3.5", "--no_sam", "true"]
    assert os.path.basename(work).startswith("ovald_pv_") and os.path.dirname(work) == str(preview.temp)
    assert list(d) == ["job_id", "product_id", "status", "stage", "current", "total", "eta_sec", "num_classes",
                       "samples", "error", "elapsed_sec", "log_tail"]


@pytest.mark.parametrize("kw,count,tail_args,total", [
    ({"n": 20}, 30, ["--no_sam", "true"], 20),
    ({"background_prompt": "   ", "no_sam": False}, 2, ["--no_sam", "false"], 2),
    ({"background_prompt": "  rust  spot ", "reuse_features": True, "box_threshold": 1, "n": 3},
     4, ["--no_sam", "true", "--background_prompt", "rust  spot", "--reuse_features"], 3),
])
def test_command_line_and_inputs(preview, wait_until, kw, count, tail_args, total):
    job = pt.start("p2", IMAGES[:1] * count, "badresult", **kw)
    assert job.total == total
    finished(job, wait_until)
    rec = json.loads(preview.record.read_text())
    assert rec["argv"][-len(tail_args):] == tail_args
    assert rec["argv"][rec["argv"].index("--box_threshold") + 1] == str(kw.get("box_threshold", 0.25))
    assert rec["good"] == [f"{i:03d}.png" for i in range(count)]


def test_start_takes_three_positional_arguments_only(preview):
    with pytest.raises(TypeError):
        pt.start("p", IMAGES, "ok", 20)


def test_failure_keeps_the_last_twelve_lines(preview, wait_until):
    d = finished(pt.start("p3", IMAGES, "fail"), wait_until)
    assert d["status"] == "error"
    assert d["error"] == "미리보기 실패:\n" + "\n".join(f"line {i}" for i in range(3, 15))


def test_result_folder_in_place_of_an_image_is_a_collection_error(preview, wait_until):
    d = finished(pt.start("p4", IMAGES, "badresult"), wait_until)
    assert d["status"] == "error" and d["error"].startswith("결과 수집 실패: ")


def test_undecodable_bytes_and_carriage_returns(preview, wait_until):
    d = finished(pt.start("p5", IMAGES, "badutf8"), wait_until)
    assert d["status"] == "done" and d["log_tail"] == ["bad \ufffd\ufffd line"]
    job = pt.start("p5", IMAGES, "cr")
    finished(job, wait_until)
    assert job.log_tail == ["[PL-PROG] segmentation 1/4", "[PL-PROG] segmentation 2/4", "  tail kept"]
    assert job.status == "done"


def live_with(text):
    """Live processes whose command line holds text (a preview child and the forks it makes)."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if text.encode() in f.read() and not gone(entry):
                    found.append(int(entry))
        except (FileNotFoundError, ProcessLookupError, NotADirectoryError, PermissionError):
            pass
    return found


@pytest.mark.parametrize("mode", ["stall", "grandchild", "ownsession", "daemon"])
def test_cancel_kills_the_process_tree(preview, wait_until, mode):
    job = pt.start("p6", IMAGES, mode)
    assert wait_until(lambda: job.stage == "준비", timeout=15)
    pids = [json.loads(preview.record.read_text())["pid"]]
    if mode != "stall":
        pids.append(int((preview.tmp / "grandchild.pid").read_text()))
    assert pt.cancel("p6") is True
    # the whole tree is gone by the time cancel answers, also a grandchild in its own session
    assert all(gone(p) for p in pids), pids
    assert job.status == "cancelled" and not os.path.exists(job.work) and pt.get("p6") is job
    assert wait_until(lambda: job.proc.returncode is not None, timeout=10)  # the reader is not held up
    time.sleep(0.2)  # let the reader finish
    assert job.status == "cancelled" and job.error is None and job.samples == []
    assert pt.cancel("p6") is False


def test_start_replaces_a_running_job(preview, wait_until):
    first = pt.start("p7", IMAGES, "stall")
    time.sleep(0.002)
    second = pt.start("p7", IMAGES, "ok")
    assert first.status == "cancelled" and not os.path.exists(first.work)
    assert pt.get("p7") is second and second.job_id != first.job_id
    assert finished(second, wait_until)["status"] == "done"
    assert first.status == "cancelled"


def test_starts_at_once_leave_one_job_and_no_stray_process(preview, wait_until):
    import threading

    together = threading.Barrier(6)
    jobs = []

    def request():
        together.wait(10)
        jobs.append(pt.start("p10", IMAGES, "daemon"))

    threads = [threading.Thread(target=request) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert len(jobs) == 6
    last = pt.get("p10")
    assert last in jobs and last.status == "running"
    losers = [j for j in jobs if j is not last]
    assert all(j.status == "cancelled" and not os.path.exists(j.work) for j in losers)
    assert all(gone(j.proc.pid) for j in losers)
    assert wait_until(lambda: last.stage == "준비", timeout=15)
    # what is left runs in the last job's folder only: its child and the child's daemon
    assert {p for p in live_with(str(preview.temp))} == set(live_with(last.work)) and len(live_with(last.work)) == 2
    assert pt.cancel("p10") is True
    assert live_with(str(preview.temp)) == [] and os.listdir(preview.temp) == []


def test_cancel_without_a_running_job(preview, wait_until):
    assert pt.cancel("nobody") is False
    job = pt.start("p8", IMAGES, "fail")
    finished(job, wait_until)
    assert pt.cancel("p8") is False and job.status == "error"


def test_launch_failure_leaves_nothing_behind(preview, monkeypatch):
    monkeypatch.setattr(pt, "_LOGIC_DIR", preview.tmp / "missing")
    with pytest.raises(OSError):
        pt.start("p9", IMAGES, "ok")
    assert pt.get("p9") is None and os.listdir(preview.temp) == []
    with pytest.raises(TypeError):
        pt.start("p9", ["not an image"], "ok")
    assert os.listdir(preview.temp) == []

    class NoTruth:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError):
        pt.start("p9", IMAGES, "ok", no_sam=NoTruth())
    assert pt.get("p9") is None and os.listdir(preview.temp) == []


def test_reader_failure_ends_the_job_in_error(preview, wait_until, monkeypatch):
    job = pt.start("p10", IMAGES, "stall")
    monkeypatch.setattr(pt, "_STAGE_LABEL", None)  # the next stage line breaks the reader
    d = finished(job, wait_until)
    assert d["status"] == "error" and "AttributeError" in d["error"]
    pid = json.loads(preview.record.read_text())["pid"]
    assert wait_until(lambda: gone(pid), timeout=10)


def test_env_copies_the_environment(preview, monkeypatch):
    monkeypatch.setenv("OMP_NUM_THREADS", "1")
    env = pt._env()
    assert env["OMP_NUM_THREADS"] == "8" and os.environ["OMP_NUM_THREADS"] == "1"
    assert env["LORSA_OVALD_TRAIN_DATA"] == str(preview.tmp / "train" / "ovald")
    assert env["PREVIEW_RECORD"] == os.environ["PREVIEW_RECORD"]


# -- the reader's line handling, on a finished output ------------------------------------

class Proc:
    def __init__(self, text, rc=0):
        self.stdout = io.StringIO(text, newline=None)
        self.returncode = None
        self.pid = -1
        self._rc = rc

    def wait(self):
        self.returncode = self._rc
        return self._rc


def read(text, rc=0, job=None, out_dir="/nonexistent"):
    job = job or PreviewJob("pv_1", "p")
    job.proc = Proc(text, rc)
    pt._reader(job, out_dir)
    return job


@pytest.mark.parametrize("text,stage,cur,total,tail", [
    ("\n   \n\t\n", "모델 로드", 0, 0, []),
    ("  lead kept \t \r\n", "모델 로드", 0, 0, ["  lead kept"]),
    ("[PL-PROG] segmentation 3/20\n", "분할(SAM)", 3, 20, None),
    ("[PL-PROG] mystery 1/2\n", "mystery", 1, 2, None),
    ("12:00 INFO [PL-PROG] cluster 2/9\n", "클러스터(MeanShift)", 2, 9, None),
    ("[PL-PROG] cluster 2 / 9\n[PREVIEW] stage full\n", "모델 로드", 0, 0, None),
    ("[PL-PROG] grounding 1/5 [PREVIEW] STAGE full\n", "검출(GDINO)", 1, 5, None),
    ("[PREVIEW] sample 4/20\n", "결과 수집", 4, 20, None),
    ("[PL-PROG] segmentation 12345678901234567890/100\n", "분할(SAM)", 12345678901234567890, 100, None),
    ("[PREVIEW] sample 3/123456789012345678901234567890\n", "결과 수집", 3, 123456789012345678901234567890, None),
])
def test_output_lines(text, stage, cur, total, tail):
    job = read(text, rc=1)
    assert (job.stage, job.current, job.total) == (stage, cur, total)
    if tail is not None:
        assert job.log_tail == tail


def test_tail_keeps_forty_lines_and_the_stage_lines():
    job = read("".join(f"l{i}\n" for i in range(1, 42)), rc=1)
    assert job.log_tail == [f"l{i}" for i in range(2, 42)]
    job = PreviewJob("pv_1", "p", current=3, total=7, eta_sec=1.5)
    read("[PREVIEW] STAGE full\n", rc=1, job=job)
    assert (job.stage, job.current, job.total, job.eta_sec, job._stage_key) == ("준비", 3, 7, 1.5, "full")
    read("[PREVIEW] STAGE recluster\n", rc=1, job=job)
    assert (job.stage, job.eta_sec) == ("재클러스터(max_hyper)", 8.0)


@pytest.mark.parametrize("payload,expected", [
    ('{"num_classes": 4}', 4), ('{"num_classes": 4.9}', 4), ('{"num_classes": "4"}', 4),
    ('{"num_classes": null}', None), ('{"other": 1}', None), ('{"num_classes": 4', None),
    ('[{"num_classes": 4}]', None), ('{broken}', None), ('{"num_classes": 1e30}', int(1e30)),
])
def test_result_lines(payload, expected):
    job = read(f"[PREVIEW-RESULT] {payload}\nafter\n", rc=1)
    assert job.num_classes == expected and job.log_tail[-1] == "after"


def test_eta_estimate(monkeypatch):
    now = [1000.0]
    monkeypatch.setattr(time, "time", lambda: now[0])
    job = PreviewJob("pv_1", "p")
    pt._update_progress(job, "cluster", 1, 20)
    assert job.eta_sec is None and job._stage_t0 == 1000.0
    for dt, cur, total, eta in [(2.0, 5, 20, 6.0), (0.5, 5, 20, None), (3.0, 20, 20, 0.0), (3.0, 25, 20, 0.0),
                                (3.0, 0, 20, None)]:
        now[0] = 1000.0 + dt
        pt._update_progress(job, "cluster", cur, total)
        assert job.eta_sec == eta and job._stage_t0 == 1000.0
    pt._update_progress(job, "segmentation", 5, 20)
    assert job._stage_t0 == now[0] and job.eta_sec is None
    now[0] += 2.0  # counts past 64 bits: Python's arithmetic on Python integers
    pt._update_progress(job, "segmentation", 10**20, 3 * 10**20)
    assert job.current == 10**20 and job.eta_sec == (3 * 10**20 - 10**20) / (10**20 / 2.0)


def test_collect_samples(tmp_path):
    for name in ["0_orig.png", "0_sam.png", "1_orig.png", "1_cluster.png", "3_orig.png", "2_sam.png"]:
        (tmp_path / name).write_bytes(name.encode())
    samples = pt._collect_samples(str(tmp_path))
    assert samples == [
        {"orig": "data:image/png;base64,MF9vcmlnLnBuZw==", "sam": "data:image/png;base64,MF9zYW0ucG5n"},
        {"orig": "data:image/png;base64,MV9vcmlnLnBuZw==", "cluster": "data:image/png;base64,MV9jbHVzdGVyLnBuZw=="},
    ]
    for i in range(11):
        (tmp_path / f"{i}_orig.png").write_bytes(b"x")
    assert len(pt._collect_samples(str(tmp_path))) == 11
    assert pt._collect_samples(str(tmp_path / "none")) == []


def test_to_dict_rounding_and_tail():
    job = PreviewJob("pv_1", "p", eta_sec=12.9, log_tail=[str(i) for i in range(40)],
                     started_at=time.time() - 3.7)
    d = job.to_dict()
    assert d["eta_sec"] == 12 and d["log_tail"] == [str(i) for i in range(32, 40)] and d["elapsed_sec"] == 3
    assert d["log_tail"] is not job.log_tail
    job.eta_sec = 1e30
    assert job.to_dict()["eta_sec"] == int(1e30)
    job.eta_sec, job.log_tail = None, ["a", "b", "c"]
    assert job.to_dict()["eta_sec"] is None and job.to_dict()["log_tail"] == ["a", "b", "c"]
    fresh = PreviewJob("a", "b")
    assert fresh.samples == [] and fresh.samples is not PreviewJob("a", "b").samples
    assert (fresh.status, fresh.work, fresh._stage_key, fresh._stage_t0) == ("running", "", "", 0.0)


def test_reader_that_cannot_start_launches_nothing(preview, monkeypatch):
    import threading

    class NoThread:
        def __init__(self, *a, **kw):
            pass

        def start(self):
            raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading, "Thread", NoThread)
    with pytest.raises(RuntimeError, match="can't start new thread"):
        pt.start("p11", IMAGES, "stall")
    assert pt.get("p11") is None and os.listdir(preview.temp) == [] and not preview.record.exists()


@pytest.mark.parametrize("launched_first", [True, False])
def test_start_interrupted_while_launching_stops_the_child(preview, monkeypatch, wait_until, launched_first):
    import subprocess
    import threading

    procs = []

    class Popen(subprocess.Popen):
        def __init__(self, *a, **kw):
            super().__init__(*a, **kw)
            procs.append(self)

    class Event(threading.Event):
        def wait(self, timeout=None):
            if threading.current_thread() is threading.main_thread():
                if launched_first:
                    super().wait(10)
                raise KeyboardInterrupt  # Ctrl+C while start() waits for the launch
            return super().wait(timeout)

    monkeypatch.setattr(subprocess, "Popen", Popen)
    monkeypatch.setattr(threading, "Event", Event)
    with pytest.raises(KeyboardInterrupt):
        pt.start("p11", IMAGES, "stall")
    assert pt.get("p11") is None
    assert wait_until(lambda: len(procs) == 1 and procs[0].returncode is not None, timeout=15)
    assert wait_until(lambda: os.listdir(preview.temp) == [], timeout=5)


class BrokenWait(Proc):
    def wait(self, *a, **kw):
        raise OSError("wait failed")


class ClosedOut(Proc):
    def __init__(self, text, rc=0):
        super().__init__(text, rc)
        self.stdout.close()


@pytest.mark.parametrize("proc,err,reason", [
    (None, AssertionError, "AssertionError"),
    (types.SimpleNamespace(stdout=None, returncode=0, wait=lambda: 0), AssertionError, "AssertionError"),
    (ClosedOut(""), AssertionError, "AssertionError"),
    (BrokenWait("[PREVIEW] STAGE full\n"), None, "OSError: wait failed"),
])
def test_reader_that_cannot_finish_ends_the_job_in_error(tmp_path, proc, err, reason):
    work = tmp_path / "ovald_pv_x"
    (work / "out").mkdir(parents=True)
    job = PreviewJob("pv_1", "p", work=str(work), proc=proc)
    if err is None:
        pt._reader(job, str(work / "out"))
    else:
        with pytest.raises(err):
            pt._reader(job, str(work / "out"))
    assert job.status == "error" and job.error.startswith("미리보기 실패:\n" + reason)
    assert not work.exists()


def test_cancel_while_results_are_collected_keeps_the_job_cancelled(tmp_path, monkeypatch):
    (tmp_path / "0_orig.png").write_bytes(b"x")
    job = PreviewJob("pv_1", "p", work=str(tmp_path / "work"))

    def collect_then_cancelled(out_dir):
        job.status = "cancelled"  # cancel() marks the job at this very moment
        return [{"orig": "data:image/png;base64,eA=="}]

    monkeypatch.setattr(pt, "_collect_samples", collect_then_cancelled)
    read("[PL-PROG] cluster 1/4\n", rc=0, job=job, out_dir=str(tmp_path))
    assert (job.status, job.samples, job.error, job.stage, job.total) == ("cancelled", [], None, "클러스터(MeanShift)", 4)


# -- interpreter exit -------------------------------------------------------------------------

HOST = Path(__file__).with_name("preview_host.py")


def run_host(tmp_path, scenario, *args):
    import subprocess

    for sub in ("logic", "temp"):
        (tmp_path / sub).mkdir(exist_ok=True)
    env = dict(os.environ, PYTHONPATH=str(Path(pt.__file__).parents[4]),
               PREVIEW_RECORD=str(tmp_path / "record.json"), PREVIEW_GRANDCHILD=str(tmp_path / "grandchild.pid"))
    return subprocess.Popen([sys.executable, str(HOST), scenario, str(tmp_path), *args], cwd=tmp_path, env=env,
                            text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@pytest.mark.parametrize("scenario", ["collect", "reader", "line", "start"])
def test_exit_while_a_failure_is_handled_is_clean(tmp_path, scenario):
    hosts = []
    for round in range(4):  # rounds side by side: the exit meets the reader at different points
        (tmp_path / str(round)).mkdir()
        hosts.append(run_host(tmp_path / str(round), scenario))
    for host in hosts:
        out, err = host.communicate(timeout=60)
        assert host.returncode == 0 and "exiting" in out, err
        assert "terminate" not in err and "Fatal" not in err, err


@pytest.mark.parametrize("mode,ending", [
    ("ownsession", "exit"), ("ownsession", "SIGINT"), ("ownsession", "SIGTERM"), ("stall", "SIGKILL"),
    ("daemon", "exit"), ("daemon", "SIGTERM"),
])
def test_previews_end_with_the_host(tmp_path, wait_until, mode, ending):
    import signal

    host = run_host(tmp_path, "exit" if ending == "exit" else "wait", mode)
    try:
        work = json.loads(host.stdout.readline())["work"]
        pids = [json.loads((tmp_path / "record.json").read_text())["pid"]]
        if mode in ("ownsession", "daemon"):
            pids.append(int((tmp_path / "grandchild.pid").read_text()))
        if ending != "exit":
            host.send_signal(getattr(signal, ending))
        host.communicate(timeout=30)
        expected = {"exit": 0, "SIGINT": -signal.SIGINT, "SIGTERM": -signal.SIGTERM, "SIGKILL": -signal.SIGKILL}[ending]
        assert host.returncode == expected
        # a kill -9 leaves the host no chance to clean up; the child dies with it all the same
        assert wait_until(lambda: all(gone(p) for p in pids), timeout=10), pids
        if ending != "SIGKILL":
            assert not os.path.exists(work)
    finally:
        host.kill()
        host.communicate()
