"""GentlGrabber construction, open with device selection and privilege fall-back, close."""
import logging
import threading

import pytest

from genicam_doubles import AccessDeniedException, DeviceInfo, GenTLError, Harvester, ImageAcquirer

HINT = ('the GenICam extra is not installed. Run: pip install "lorsa[genicam]" '
        "(to work without a camera, set camera.driver to file or drop_inbox)")


def test_construction_defaults_without_camera_library(no_harvesters, gg):
    from lorsa.io.camera.base import TriggerMode
    for cam in (gg.GentlGrabber(), gg.GentlGrabber(None), gg.HarvesterCamera()):
        assert cam.params == {} and cam._opened is False
        assert cam._device_info == {} and cam._privilege is None
        assert cam._harvester is None and cam._ia is None
        assert cam._trigger_mode == TriggerMode.CONTINUOUS
        assert cam._fetch_lock.locked() is False
    assert gg.HarvesterCamera is gg.GentlGrabber
    with pytest.raises(gg.CameraError) as info:
        gg.GentlGrabber().open()
    assert str(info.value) == HINT
    assert isinstance(info.value.__cause__, ImportError)


def test_open_selects_device_and_starts_acquisition(gentl, gg, lorsa_caplog):
    cam = gg.GentlGrabber(dict(gentl.params, serial="B200", num_buffers="7"))
    cam.open()
    ia = gentl.acquirers[-1]
    assert cam._opened is True and cam._ia is ia and cam._harvester is gentl.harvesters[-1]
    assert (ia.index, ia.privilege, ia.num_buffers, ia.started) == (1, "exclusive", 7, True)
    assert cam._device_info == {"vendor": "Bolt", "model": "BX-5", "serial_number": "B200", "tl_type": "U3V"}
    assert list(cam._device_info) == ["vendor", "model", "serial_number", "tl_type"]
    assert ("lorsa.camera.harvester", logging.INFO, f"GentlGrabber connected: {cam._device_info}") in \
        lorsa_caplog.record_tuples
    cam.close()


def test_open_with_cti_folder_without_producers(gentl, gg, tmp_path, monkeypatch):
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(gentl.cti_dir))  # producers elsewhere are not used
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(gg.CameraError) as info:
        gg.GentlGrabber({"cti_path": str(empty)}).open()
    assert str(info.value) == ("no GenTL producer (.cti) found. Install the camera vendor SDK (runtime), or point "
                               "camera.params.cti_path at it. Diagnose: lorsa io cameras")
    assert gentl.harvesters == []


def test_producer_registration_failure_is_skipped_with_warning(gentl, gg, lorsa_caplog):
    bad = gentl.producer("a_bad.cti", DeviceInfo(vendor="X", model="X", serial_number="X", tl_type="X"))
    gentl.bad_files.add(bad)
    cam = gg.GentlGrabber(gentl.params)
    cam.open()
    warnings = [r.getMessage() for r in lorsa_caplog.records if r.levelno == logging.WARNING]
    assert warnings == [f"producer registration failed (skipped) {bad}: not a valid producer: {bad}"]
    assert cam._device_info["serial_number"] == "A100"
    cam.close()


def test_no_producer_registers(gentl, gg, lorsa_caplog):
    gentl.bad_files.update(gentl.producers)
    gentl.bad_files.add(gentl.producer("b.cti"))
    with pytest.raises(gg.CameraError) as info:
        gg.GentlGrabber(gentl.params).open()
    # The loader's reason, not a guess: only a library of the other word size is the 32/64-bit case.
    assert str(info.value).startswith("none of the 2 producers could be opened: not a valid producer: ")
    assert "32/64" not in str(info.value)
    assert gentl.harvesters[-1].reset_count == 1
    # Nothing was skipped for another producer: no warning besides the error.
    assert not [r for r in lorsa_caplog.records if r.levelno >= logging.WARNING]


def test_producers_without_device(gentl, gg):
    gentl.producers[next(iter(gentl.producers))] = []
    with pytest.raises(gg.CameraError) as info:
        gg.GentlGrabber(gentl.params).open()
    assert str(info.value) == ("1 producer(s) loaded but no device was found. Check camera power and cabling; "
                               "for GigE check that it is on the same subnet.")
    assert gentl.harvesters[-1].reset_count == 1


DEVICES = [
    DeviceInfo(vendor="Acme Vision", model="ACME CAM-2000c", serial_number="12345", tl_type="GEV"),
    DeviceInfo(vendor="Bolt", model="BX-5", serial_number="SN9", tl_type="U3V"),
    DeviceInfo(vendor="acme", model="cam-1", serial_number="777", tl_type="GEV"),
]


@pytest.mark.parametrize("params, chosen", [
    ({}, 0),
    ({"serial": 12345}, 0),
    ({"serial": "SN9"}, 1),
    ({"serial": 0, "model": None, "vendor": ""}, 0),  # unset criteria do not filter
    ({"model": "cam-2000"}, 0),
    ({"vendor": "ACME"}, 0),
    ({"vendor": "acme", "index": 1}, 2),
    ({"vendor": "acme", "index": -1}, 2),
    ({"vendor": "acme", "index": "-2"}, 0),
])
def test_select_device(gg, params, chosen):
    cam = gg.GentlGrabber(params)
    assert cam._select_device(DEVICES) == chosen
    info = DEVICES[chosen]
    assert cam._device_info == {"vendor": info.vendor, "model": info.model, "serial_number": info.serial_number,
                                "tl_type": info.tl_type}


@pytest.mark.parametrize("params, message", [
    ({"vendor": "acme", "index": 2}, "index=2 was requested but only 2 device(s) matched"),
    ({"vendor": "acme", "index": 10**20}, "index=100000000000000000000 was requested but only 2 device(s) matched"),
    # Counting from the end stops at the first match instead of reaching past the list.
    ({"vendor": "acme", "index": -3},
     "failed to open the camera: index=-3 was requested but only 2 device(s) matched"),
    ({"vendor": "acme", "index": -10**20},
     "failed to open the camera: index=-100000000000000000000 was requested but only 2 device(s) matched"),
    ({"serial": "sn9"}, "no camera matched. devices found: "
                        "['Acme Vision/ACME CAM-2000c(sn=12345)', 'Bolt/BX-5(sn=SN9)', 'acme/cam-1(sn=777)', "
                        "'?/?(sn=?)']"),
])
def test_select_device_refusals(gg, params, message):
    with pytest.raises(gg.CameraError) as info:
        gg.GentlGrabber(params)._select_device(DEVICES + [DeviceInfo()])
    assert str(info.value) == message


@pytest.mark.parametrize("index", [-3, -100])
def test_open_with_negative_index_beyond_the_list(gentl, gg, index):
    with pytest.raises(gg.CameraError) as info:
        gg.GentlGrabber(dict(gentl.params, index=index)).open()
    assert str(info.value).startswith(f"failed to open the camera: index={index} was requested but only 2")
    assert gentl.harvesters[-1].reset_count == 1 and gentl.acquirers == []


class _Odd:
    vendor = "V"

    @property
    def serial_number(self):
        raise GenTLError("serial not implemented")


@pytest.mark.parametrize("params, devices, prefix, cause", [
    ({"index": "two"}, None, "failed to open the camera: invalid literal for int()", ValueError),
    ({"serial": "1"}, [_Odd()], "failed to open the camera: serial not implemented", GenTLError),
])
def test_other_selection_errors_become_failed_to_open(gentl, gg, params, devices, prefix, cause):
    if devices:
        gentl.producers[next(iter(gentl.producers))] = devices
    with pytest.raises(gg.CameraError) as info:
        gg.GentlGrabber(dict(gentl.params, **params)).open()
    assert str(info.value).startswith(prefix)
    assert isinstance(info.value.__cause__, cause)
    assert gentl.harvesters[-1].reset_count == 1


def test_reduced_privilege_warns_and_opens(gentl, gg, lorsa_caplog):
    gentl.refusals["exclusive"] = AccessDeniedException("held")
    cam = gg.GentlGrabber(gentl.params)
    cam.open()
    assert cam._opened and cam._privilege == "control"
    assert lorsa_caplog.record_tuples[-2] == (
        "lorsa.camera.harvester", logging.WARNING,
        "camera opened with 'control' access (exclusive was refused) - another program (a vendor viewer?) is "
        "holding it. Settings will not apply, so speed and results may be wrong. Close that program.")
    cam.close()


def test_all_privileges_refused_passes_message_unchanged(gentl, gg):
    gentl.refusals.update({p: AccessDeniedException(f"{p} denied") for p in ("exclusive", "control", "read_only")})
    cam = gg.GentlGrabber(gentl.params)
    with pytest.raises(gg.CameraError) as info:
        cam.open()
    assert str(info.value).startswith("카메라를 열 수 없습니다(권한 ") and "read_only denied" in str(info.value)
    assert gentl.harvesters[-1].reset_count == 1
    assert cam._harvester is None and cam._opened is False
    assert cam._device_info["serial_number"] == "A100"  # chosen before the acquirer failed


@pytest.mark.parametrize("params, setup, message", [
    ({"features": {"Width": 640, "Missing": 1, "Height": 480}}, None, "GenICam node not found: Missing"),
    ({"num_buffers": "many"}, None, "failed to initialise the camera: invalid literal for int()"),
    ({"features": ["Width"]}, None, "failed to initialise the camera: 'list' object has no attribute 'items'"),
    ({}, "refuse_num_buffers", "failed to initialise the camera: buffer count refused"),
    ({"num_buffers": 10**20}, "refuse_num_buffers", "failed to initialise the camera: buffer count refused"),
])
def test_failure_while_initialising_closes_the_camera(gentl, gg, params, setup, message):
    gentl.node("Width", 100)
    gentl.node("Height", 100)
    if setup:
        setattr(gentl, setup, True)
    cam = gg.GentlGrabber(dict(gentl.params, **params))
    with pytest.raises(gg.CameraError) as info:
        cam.open()
    assert str(info.value).startswith(message)
    ia = gentl.acquirers[-1]
    assert ia.calls[-2:] == ["stop", "destroy"] and not ia.started
    assert gentl.harvesters[-1].reset_count == 1
    assert (cam._opened, cam._ia, cam._harvester) == (False, None, None)
    assert cam._privilege == "exclusive"
    if isinstance(params.get("features"), dict):
        assert ("Height", 480) not in gentl.writes and ("Width", 640) in gentl.writes


def test_hardware_mode_set_before_open_is_applied_while_opening(gentl, gg):
    from lorsa.io.camera.base import TriggerMode
    for name in ("TriggerSelector", "TriggerMode", "TriggerSource", "TriggerActivation"):
        gentl.node(name, symbolics=["FrameStart"] if name == "TriggerSelector" else None)
    cam = gg.GentlGrabber(gentl.params)
    cam.set_trigger_mode(TriggerMode.HARDWARE)
    assert gentl.writes == []
    cam.open()
    assert gentl.writes == [("TriggerSelector", "FrameStart"), ("TriggerMode", "On"), ("TriggerSource", "Line0"),
                            ("TriggerActivation", "RisingEdge")]
    cam.close()


def test_open_on_an_open_camera_releases_the_first_acquirer(gentl, gg):
    cam = gg.GentlGrabber(gentl.params)
    cam.open()
    first_ia, first_h = cam._ia, cam._harvester
    cam.open()
    assert first_ia.calls == ["start", "stop", "destroy"] and first_h.reset_count == 1
    assert cam._ia is not first_ia and cam._opened
    cam.close()


def test_close_is_safe_on_any_state(gentl, gg, lorsa_caplog):
    cam = gg.GentlGrabber(gentl.params)
    cam.close()
    half = Harvester()
    cam._harvester = half
    cam.close()
    assert half.reset_count == 1 and cam._harvester is None

    cam.open()
    ia, h = cam._ia, cam._harvester
    cam._pending = object()
    gentl.fail_ia.update({"stop", "destroy"})
    gentl.reset_error = GenTLError("reset failed")
    cam.close()
    cam.close()
    assert ia.calls == ["start", "stop", "destroy"] and h.reset_count == 1
    assert (cam._opened, cam._ia, cam._harvester, cam._pending) == (False, None, None, None)
    assert cam._privilege == "exclusive" and cam._device_info["serial_number"] == "A100"
    debug = [(r.getMessage(), r.exc_info is not None) for r in lorsa_caplog.records if r.levelno == logging.DEBUG
             and r.name == "lorsa.camera.harvester"]
    assert debug == [("ImageAcquirer.stop 실패(무시)", True), ("ImageAcquirer.destroy 실패(무시)", True),
                     ("Harvester.reset 실패(무시)", True)]


def test_interrupt_while_selecting_is_not_wrapped(gentl, gg):
    class Cam(gg.GentlGrabber):
        def _select_device(self, devices):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Cam(gentl.params).open()
    assert gentl.harvesters[-1].reset_count == 0


@pytest.fixture
def sigint_thief(monkeypatch):
    """The consumer library's habit: SIGINT taken over whenever it creates an acquirer."""
    import signal
    host = signal.getsignal(signal.SIGINT)

    def thief(signum, frame):
        pass

    def taking(method):
        def call(*args, **kwargs):
            signal.signal(signal.SIGINT, thief)
            return method(*args, **kwargs)
        return call

    for cls, name in [(Harvester, "create"), (Harvester, "update"), (Harvester, "reset"), (ImageAcquirer, "destroy")]:
        monkeypatch.setattr(cls, name, taking(getattr(cls, name)))
    yield lambda: signal.getsignal(signal.SIGINT)
    signal.signal(signal.SIGINT, host)


@pytest.mark.parametrize("refused", [(), ("exclusive",), ("exclusive", "control", "read_only")])
def test_host_sigint_handler_is_kept_on_every_path(gentl, gg, sigint_thief, refused):
    import signal
    host = signal.getsignal(signal.SIGINT)
    gentl.refusals.update({p: AccessDeniedException(f"{p} denied") for p in refused})
    assert gg.enumerate_devices(str(gentl.cti_dir))["devices"]
    assert sigint_thief() is host
    cam = gg.GentlGrabber(gentl.params)
    if len(refused) == 3:
        with pytest.raises(gg.CameraError):
            cam.open()
    else:
        cam.open()
    assert sigint_thief() is host
    cam.close()
    assert sigint_thief() is host


def test_open_and_close_from_two_threads_leave_no_acquirer_behind(gentl, gg):
    cam = gg.GentlGrabber(gentl.params)
    errors = []

    def drive(rounds):
        for i in range(rounds):
            try:
                cam.open() if i % 3 else cam.close()
            except Exception as exc:  # noqa: BLE001 - collected for the assertion
                errors.append(exc)

    threads = [threading.Thread(target=drive, args=(15,)) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    cam.close()
    cam.close()
    assert errors == []
    # Every acquirer made was stopped and destroyed again, every harvester reset: none
    # is left holding the device.
    assert gentl.acquirers and all(ia.calls[-2:] == ["stop", "destroy"] for ia in gentl.acquirers)
    assert all(h.reset_count >= 1 for h in gentl.harvesters)
    assert (cam._opened, cam._ia, cam._harvester) == (False, None, None)
