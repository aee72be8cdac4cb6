"""GenTL access helpers: optional info reads, tolerant event registration, privilege
fall-back, writability and time-out recognition."""
import pytest

from genicam_doubles import (AccessDeniedException, DataStream, Device, EAccessMode, GenTLError, Interface,
                      InvalidParameterException, Node, NotImplementedException, System, TimeoutException)

MODULE_CLASSES = (System, Interface, Device, DataStream)


class _Raises:
    def __init__(self, exc):
        self.exc = exc

    def __get__(self, obj, owner):
        raise self.exc


@pytest.mark.parametrize("obj", [
    type("P", (), {"serial_number": _Raises(NotImplementedException("not implemented"))})(),
    type("P", (), {"serial_number": _Raises(ValueError("odd"))})(),
    object(),
    type("P", (), {"serial_number": None})(),
])
def test_safe_info_gives_none_for_what_the_producer_cannot_deliver(gg, obj):
    assert gg._safe_info(obj, "serial_number") is None


def test_safe_info_reads_value_and_lets_interrupts_through(gg):
    assert gg._safe_info(type("P", (), {"model": "X1"})(), "model") == "X1"
    with pytest.raises(KeyboardInterrupt):
        gg._safe_info(type("P", (), {"model": _Raises(KeyboardInterrupt())})(), "model")


def test_scope_turns_invalid_parameter_into_not_implemented_and_restores(gentl, gg, monkeypatch):
    before = {cls: cls.register_event for cls in MODULE_CLASSES}
    monkeypatch.setattr(Device, "refuse_with", InvalidParameterException)
    with gg._tolerate_unsupported_module_events():
        assert System().register_event(7) == "System:7"
        with pytest.raises(NotImplementedException) as info:
            Device().register_event(7)
    assert str(info.value) == "Device refuses event 7"
    assert isinstance(info.value.__cause__, InvalidParameterException)
    assert {cls: cls.register_event for cls in MODULE_CLASSES} == before


def test_scope_passes_other_errors_and_block_errors_unchanged(gentl, gg, monkeypatch):
    before = {cls: cls.register_event for cls in MODULE_CLASSES}
    monkeypatch.setattr(Interface, "refuse_with", GenTLError)
    with pytest.raises(GenTLError):
        with gg._tolerate_unsupported_module_events():
            Interface().register_event(1)
    boom = ValueError("block failed")
    with pytest.raises(ValueError) as info:
        with gg._tolerate_unsupported_module_events():
            raise boom
    assert info.value is boom
    assert {cls: cls.register_event for cls in MODULE_CLASSES} == before


def test_scope_entry_fails_without_genicam(no_harvesters, gg):
    with pytest.raises(ImportError):
        with gg._tolerate_unsupported_module_events():
            pass


def _harvester(gentl):
    import harvesters.core
    h = harvesters.core.Harvester()
    h.add_file(gentl.producer("one.cti"), check_existence=True, check_validity=True)
    return h


@pytest.mark.parametrize("refusals, expected", [
    ({}, "exclusive"),
    ({"exclusive": AccessDeniedException("busy")}, "control"),
    ({"exclusive": GenTLError("access not allowed"), "control": GenTLError("not allowed either")}, "read_only"),
])
def test_open_acquirer_lowers_the_privilege_on_refusal(gentl, gg, refusals, expected):
    gentl.refusals.update(refusals)
    ia, privilege = gg._open_acquirer(_harvester(gentl), 0)
    assert privilege == expected and ia.privilege == expected


@pytest.mark.parametrize("error", [GenTLError("Access Not Allowed"), GenTLError("device vanished")])
def test_open_acquirer_propagates_other_errors_without_trying_lower(gentl, gg, error):
    gentl.refusals["exclusive"] = error
    with pytest.raises(GenTLError) as info:
        gg._open_acquirer(_harvester(gentl), 0)
    assert info.value is error
    assert [p for _, p in gentl.create_calls] == ["exclusive"]


def test_open_acquirer_all_refused_is_camera_error_without_cause(gentl, gg):
    gentl.refusals.update({"exclusive": AccessDeniedException("e"), "control": AccessDeniedException("c"),
                           "read_only": AccessDeniedException("held by pid 42")})
    with pytest.raises(gg.CameraError) as info:
        gg._open_acquirer(_harvester(gentl), 0)
    assert str(info.value) == (
        "카메라를 열 수 없습니다(권한 ['exclusive', 'control', 'read_only'] 모두 거부): held by pid 42"
        " — 벤더 뷰어나 다른 프로그램이 카메라를 잡고 있는지 확인하세요.")
    assert info.value.__cause__ is None


def test_open_acquirer_survives_invalid_parameter_event_refusal(gentl, gg, monkeypatch):
    monkeypatch.setattr(DataStream, "refuse_with", InvalidParameterException)
    before = DataStream.register_event
    ia, privilege = gg._open_acquirer(_harvester(gentl), 1)
    assert (ia.index, privilege) == (1, "exclusive")
    assert DataStream.register_event is before


@pytest.mark.parametrize("mode, writable", [
    (EAccessMode.RW, True), (EAccessMode.WO, True), (EAccessMode.RO, False), (EAccessMode.NA, False),
    (RuntimeError("cannot tell"), True),
])
def test_is_writable(gentl, gg, mode, writable):
    assert gg._is_writable(Node(gentl, "TriggerSelector", access=mode)) is writable


def test_is_writable_answers_true_when_it_cannot_tell(gentl, gg, no_harvesters):
    assert gg._is_writable(object()) is True


class TimedOut(Exception):
    pass


class FetchTimeoutError(Exception):
    pass


@pytest.mark.parametrize("exc, expected", [
    (TimeoutException("whatever"), True),
    (FetchTimeoutError("x"), True),
    (GenTLError("GenTL: Operation TIMED OUT"), True),
    (GenTLError("Timeout while waiting"), True),
    (TimedOut("no buffer"), False),
    (GenTLError("device lost"), False),
])
def test_is_timeout(gg, exc, expected):
    assert gg._is_timeout(exc) is expected
