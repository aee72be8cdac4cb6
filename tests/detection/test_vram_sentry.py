"""GPU memory guard, with a stand-in PyTorch module for the device queries."""
import sys
import types

import pytest

from lorsa.inspection import vram_sentry as vs

MB = 1048576


@pytest.fixture
def fake_torch(monkeypatch):
    """Installs a stand-in `torch` whose cuda answers what the test sets."""
    state = {"available": True, "info": (0, 0), "calls": 0}
    torch = types.ModuleType("torch")

    def mem_get_info(*args):
        assert args == ()  # the current device, no argument
        state["calls"] += 1
        if isinstance(state["info"], Exception):
            raise state["info"]
        return state["info"]

    torch.cuda = types.SimpleNamespace(is_available=lambda: state["available"], mem_get_info=mem_get_info)
    monkeypatch.setitem(sys.modules, "torch", torch)
    return state


@pytest.mark.parametrize("modules, mb", [(None, 1536), ([], 1536), (["ocr2", "x"], 1536), (["color"], 768),
                                         (["count", "color"], 768), (["crane", "color"], 4608), (["ovald"], 3584),
                                         (["patchcore", "unknown"], 3072)])
def test_required_mb(modules, mb):
    assert vs.required_mb(modules) == mb


def test_table_order_and_constants():
    assert list(vs._MODULE_REQ_MB) == ["crane", "patchcore", "ovald", "object_detect", "ocr", "presence",
                                       "anomaly", "barcode", "count", "color"]
    assert (vs._DEFAULT_REQ_MB, vs._HEADROOM_MB) == (1024, 512)


def test_without_torch_the_guard_is_inactive(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)  # import fails
    assert vs.gpu_status() is None
    assert vs.check(["color"]) == {"ok": True, "cuda": False, "required_mb": 768,
                                   "message": "CPU 모드 또는 GPU 조회 불가 — 메모리 가드 비활성"}


class _BadFlag:
    def __bool__(self):
        raise RuntimeError("CUDA driver initialisation failed")


@pytest.mark.parametrize("setup", ["no_cuda", "bad_flag", "raises", "not_a_pair", "nan"])
def test_failed_queries_answer_nothing(fake_torch, setup):
    if setup == "no_cuda":
        fake_torch["available"] = False
    elif setup == "bad_flag":
        fake_torch["available"] = _BadFlag()
    elif setup == "raises":
        fake_torch["info"] = RuntimeError("CUDA error: out of memory")
    elif setup == "not_a_pair":
        fake_torch["info"] = (1, 2, 3)
    else:
        fake_torch["info"] = (float("nan"), 8 * 1024 * MB)
    assert vs.gpu_status() is None
    r = vs.check(None)
    assert r["ok"] is True and r["cuda"] is False and list(r) == ["ok", "cuda", "required_mb", "message"]


def test_status_truncates_and_rounds(fake_torch):
    fake_torch["info"] = (3 * MB + MB - 1, 8 * MB + 10)
    assert vs.gpu_status() == {"free_mb": 3, "total_mb": 8, "used_mb": 5, "used_pct": 62.5}
    fake_torch["info"] = (1 * MB, 3 * MB)
    assert vs.gpu_status()["used_pct"] == 66.7
    fake_torch["info"] = (0, MB - 1)
    assert vs.gpu_status() == {"free_mb": 0, "total_mb": 0, "used_mb": 0, "used_pct": 0.0}
    fake_torch["info"] = (float(2 ** 90), float(2 ** 91))      # beyond any machine integer: no wrap
    assert vs.gpu_status() == {"free_mb": 2 ** 70, "total_mb": 2 ** 71, "used_mb": 2 ** 70, "used_pct": 50.0}


def test_check_at_and_below_the_need(fake_torch):
    fake_torch["info"] = (768 * MB, 8192 * MB)
    r = vs.check(["color"])
    assert list(r) == ["ok", "cuda", "required_mb", "free_mb", "total_mb", "used_mb", "used_pct", "message"]
    assert r["ok"] is True and r["cuda"] is True and r["required_mb"] == 768
    assert r["message"] == "GPU 여유 768MB / 필요 추정 768MB · 사용 7424/8192MB (90.6%)"

    fake_torch["info"] = (767 * MB, 8192 * MB)
    r = vs.check(["color"])
    assert r["ok"] is False
    assert r["message"] == ("GPU 여유 767MB / 필요 추정 768MB · 사용 7425/8192MB (90.6%)"
                            " — 학습이 GPU 를 점유 중입니다. 학습 완료 후 다시 검사하세요.")

    fake_torch["info"] = (2048 * MB, 4096 * MB)
    assert vs.check([])["message"].endswith("(50.0%)")
    # every check asks the device afresh
    calls = fake_torch["calls"]
    vs.check(["color"])
    assert fake_torch["calls"] == calls + 1
