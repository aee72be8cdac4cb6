"""Device enumeration: a query that reports its expected failures as a reason."""
import logging

import pytest

from genicam_doubles import DeviceInfo, GenTLError, NotImplementedException

KEYS = ["index", "vendor", "model", "serial_number", "tl_type", "display_name"]


def test_lists_devices_of_every_producer_numbered_in_order(gentl, gg):
    gentl.producer("vendor_b.cti", DeviceInfo(vendor="Cobalt", model="C1", serial_number="C9", tl_type="CXP",
                                              display_name="Cobalt C1"))
    result = gg.enumerate_devices(str(gentl.cti_dir))
    assert list(result) == ["devices", "available", "reason"]
    assert result["available"] is True and result["reason"] is None
    assert [list(d) for d in result["devices"]] == [KEYS] * 3
    assert [(d["index"], d["serial_number"]) for d in result["devices"]] == [(0, "A100"), (1, "B200"), (2, "C9")]
    assert result["devices"][0] == {"index": 0, "vendor": "Acme", "model": "Acme CAM-2000", "serial_number": "A100",
                                    "tl_type": "GEV", "display_name": "Acme CAM-2000 (A100)"}
    assert all(h.reset_count == 1 for h in gentl.harvesters)


def test_without_camera_library_no_discovery_runs(no_harvesters, gg, monkeypatch):
    monkeypatch.setattr(gg, "discover_producers", lambda *a: pytest.fail("discovery ran"))
    assert gg.enumerate_devices() == {
        "devices": [], "available": False,
        "reason": 'the GenICam extra is not installed. Run: pip install "lorsa[genicam]"'}


def test_explicit_path_without_producers(gentl, gg, tmp_path, monkeypatch):
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(gentl.cti_dir))
    result = gg.enumerate_devices(cti_path=str(tmp_path / "nothing-here"))
    assert result == {"devices": [], "available": False,
                      "reason": "no GenTL producer (.cti) found - install the camera vendor SDK"}
    assert gentl.harvesters == []


def test_failed_producer_is_only_logged(gentl, gg, lorsa_caplog):
    bad = gentl.producer("0_first.cti", DeviceInfo(vendor="Z", model="Z", serial_number="Z", tl_type="Z"))
    gentl.bad_files.add(bad)
    result = gg.enumerate_devices(str(gentl.cti_dir))
    assert [d["serial_number"] for d in result["devices"]] == ["A100", "B200"]
    debug = [(r.getMessage(), r.exc_info is not None) for r in lorsa_caplog.records
             if r.name == "lorsa.camera.harvester"]
    assert debug == [(f"프로듀서 등록 실패(열거): {bad}", True)]
    assert lorsa_caplog.records[0].levelno == logging.DEBUG


def test_every_producer_failing_is_no_device(gentl, gg):
    gentl.bad_files.update(gentl.producers)
    assert gg.enumerate_devices(str(gentl.cti_dir)) == {
        "devices": [], "available": True,
        "reason": "producers loaded but no camera detected - check power, cabling and subnet"}


class _NoSerial:
    vendor, model, tl_type, display_name = "Acme", "M", "GEV", "Acme M"

    @property
    def serial_number(self):
        raise NotImplementedException("serial not implemented")


def test_unreadable_field_keeps_the_entry(gentl, gg):
    gentl.producers[next(iter(gentl.producers))] = [_NoSerial()]
    (entry,) = gg.enumerate_devices(str(gentl.cti_dir))["devices"]
    assert entry == {"index": 0, "vendor": "Acme", "model": "M", "serial_number": None, "tl_type": "GEV",
                     "display_name": "Acme M"}


@pytest.mark.parametrize("attr, available", [("update_error", False), ("device_list_error", True)])
def test_gentl_error_is_reported_and_harvester_reset(gentl, gg, attr, available):
    setattr(gentl, attr, GenTLError("GenTL layer broke"))
    result = gg.enumerate_devices(str(gentl.cti_dir))
    assert result == {"devices": [], "available": available, "reason": "device enumeration failed: GenTL layer broke"}
    assert gentl.harvesters[-1].reset_count == 1


def test_reset_failure_is_ignored(gentl, gg, lorsa_caplog):
    gentl.reset_error = GenTLError("reset failed")
    result = gg.enumerate_devices(str(gentl.cti_dir))
    assert len(result["devices"]) == 2 and result["reason"] is None
    assert lorsa_caplog.records == []


def test_interrupt_still_resets_and_propagates(gentl, gg):
    gentl.update_error = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        gg.enumerate_devices(str(gentl.cti_dir))
    assert gentl.harvesters[-1].reset_count == 1
