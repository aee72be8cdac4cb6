"""GenTL producer discovery on real folders and files."""
import logging
import os
import sys

import pytest

from lorsa.io.camera import cti_finder

ENV64, ENV32 = "GENICAM_GENTL64_PATH", "GENICAM_GENTL32_PATH"
HINT = ("If there are no producers, install the camera vendor SDK (runtime). If it is still not found, add the "
        "folder holding the .cti to GENICAM_GENTL64_PATH, or set camera.params.cti_path in the config.")


def touch(path):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"")
    return path


@pytest.fixture
def clean(monkeypatch, tmp_path):
    """No variables and a vendor table pointing only into tmp_path."""
    monkeypatch.delenv(ENV64, raising=False)
    monkeypatch.delenv(ENV32, raising=False)
    monkeypatch.setattr(cti_finder, "_VENDOR_GLOBS", {})
    return tmp_path


def entries(*pairs):
    return [{"vendor": v, "path": str(p)} for v, p in pairs]


def test_vendor_table():
    table = cti_finder._VENDOR_GLOBS
    assert list(table) == ["Basler pylon", "Hikrobot MVS", "Teledyne FLIR Spinnaker",
                           "Balluff / MATRIX VISION ImpactAcquire", "Baumer GAPI", "Allied Vision Vimba",
                           "Daheng Galaxy", "IDS peak", "OMRON Sentech", "Euresys eGrabber", "JAI SDK",
                           "Lucid Vision Arena"]
    assert [len(p) for p in table.values()] == [3, 3, 3, 4, 3, 4, 2, 2, 1, 2, 2, 2]
    assert table["IDS peak"] == ["C:/Program Files/IDS/ids_peak/**/*.cti", "/opt/ids-peak*/**/*.cti"]
    assert all(p.startswith(("C:/", "/opt")) for ps in table.values() for p in ps)
    assert cti_finder._CTI_SUFFIX == ".cti"
    assert cti_finder.logger.name == "lorsa.camera.gentl"


def test_explicit_file_is_the_only_source(clean, monkeypatch):
    env_dir = clean / "env"
    touch(env_dir / "other.cti")
    monkeypatch.setenv(ENV64, str(env_dir))
    producer = touch(clean / "vendor" / "producer.dll")
    assert cti_finder.discover_producers(str(producer)) == entries(("config", producer))
    assert cti_finder.discover_producers(cti_path=producer) == entries(("config", producer))


def test_explicit_folder_lists_producers_sorted(clean):
    folder = clean / "sdk"
    b, a = touch(folder / "b.cti"), touch(folder / "a.cti")
    sub = folder / "nested.cti"
    sub.mkdir()  # a folder named like a producer is listed, as the platform glob gives it
    touch(folder / "readme.txt")
    touch(folder / "deeper" / "c.cti")
    assert cti_finder.discover_producers(str(folder)) == entries(("config", a), ("config", b), ("config", sub))


@pytest.mark.parametrize("what", ["empty folder", "missing path"])
def test_explicit_path_without_producers_does_not_fall_back(clean, monkeypatch, lorsa_caplog, what):
    env_dir = clean / "env"
    touch(env_dir / "x.cti")
    monkeypatch.setenv(ENV64, str(env_dir))
    target = clean / "empty"
    if what == "empty folder":
        target.mkdir()
    assert cti_finder.discover_producers(str(target)) == []
    warnings = [r for r in lorsa_caplog.records if r.levelno == logging.WARNING]
    assert [(r.name, r.getMessage()) for r in warnings] == [
        ("lorsa.camera.gentl", f"no producer found at the given cti_path: {target}")]


def test_environment_entries(clean, monkeypatch):
    one, two = clean / "one dir", clean / "two"
    p1, p2 = touch(one / "p1.cti"), touch(two / "p2.cti")
    touch(two / "p2.txt")
    value = os.pathsep.join([f'  "{one}" ', "", str(two), str(two), str(clean / "missing"), str(p1)])
    monkeypatch.setenv(ENV64, value)
    monkeypatch.setenv(ENV32, str(clean))  # never read by discovery in a 64-bit process
    touch(clean / "thirtytwo.cti")
    found = cti_finder.discover_producers("")
    assert found == entries((f"env:{ENV64}", p1), (f"env:{ENV64}", p2))
    assert cti_finder.discover_producers() == found


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="file names of arbitrary bytes")
def test_file_names_that_are_not_utf8(clean, monkeypatch):
    folder = clean / "odd"
    folder.mkdir()
    odd = folder / os.fsdecode(b"\xff-vendor.cti")
    touch(odd)
    monkeypatch.setenv(ENV64, str(folder))
    assert cti_finder.discover_producers() == entries((f"env:{ENV64}", odd))
    assert cti_finder.discover_producers(str(folder)) == entries(("config", odd))


def test_first_source_decides_the_label_and_case_is_ignored(clean, monkeypatch):
    env_dir = clean / "env"
    shared = touch(env_dir / "shared.cti")
    upper = touch(clean / "Vendor" / "x.cti")
    lower = touch(clean / "vendor" / "x.cti")
    monkeypatch.setenv(ENV64, str(env_dir))
    monkeypatch.setattr(cti_finder, "_VENDOR_GLOBS", {
        "Acme": [f"{clean}/env/*.cti", f"{clean}/Vendor/*.cti"],
        "Bolt": [f"{clean}/*/*.cti"],
    })
    assert cti_finder.discover_producers() == entries((f"env:{ENV64}", shared), ("Acme", upper))
    assert lower.exists()


def test_vendor_patterns(clean, monkeypatch):
    root = clean / "v"
    deep = touch(root / "a" / "b.cti")
    flat = touch(root / "a-c.cti")
    (root / "dir.cti").mkdir()  # the vendor source keeps regular files only
    monkeypatch.setattr(cti_finder, "_VENDOR_GLOBS", {
        "Deep": [f"{root}/**/*.cti"],
        "Windows": ["C:/Program Files/Vendor/*.cti"],
        "Broken": [f"{root}/a**b/*.cti"],
    })
    # Component-wise path order: a/b.cti before a-c.cti, unlike plain text order.
    assert cti_finder.discover_producers() == entries(("Deep", deep), ("Deep", flat))
    assert cti_finder._expand("C:/Program Files/Vendor/*.cti") == []
    assert cti_finder._expand(f"{root}/a**b/*.cti") == []
    assert cti_finder._expand("relative/*.cti") == []


def test_nothing_is_cached(clean, monkeypatch):
    folder = clean / "late"
    folder.mkdir()
    monkeypatch.setenv(ENV64, str(folder))
    assert cti_finder.discover_producers() == []
    late = touch(folder / "late.cti")
    assert cti_finder.discover_producers() == entries((f"env:{ENV64}", late))


def test_summary(clean, monkeypatch):
    assert cti_finder.producer_summary() == {
        "producers": [], "count": 0,
        "genicam_env": {ENV64: None, ENV32: None},
        "known_vendors": [],
        "hint": HINT,
    }
    monkeypatch.setenv(ENV64, "")
    monkeypatch.setenv(ENV32, ' "x" ')
    p = touch(clean / "p.cti")
    s = cti_finder.producer_summary(str(p))
    assert list(s) == ["producers", "count", "genicam_env", "known_vendors", "hint"]
    assert s["producers"] == entries(("config", p)) and s["count"] == 1
    assert s["genicam_env"] == {ENV64: "", ENV32: ' "x" '}


def test_summary_known_vendors_sorted(monkeypatch):
    monkeypatch.delenv(ENV64, raising=False)
    s = cti_finder.producer_summary(cti_path="/nonexistent/producer.cti")
    assert s["known_vendors"] == ["Allied Vision Vimba", "Balluff / MATRIX VISION ImpactAcquire", "Basler pylon",
                                  "Baumer GAPI", "Daheng Galaxy", "Euresys eGrabber", "Hikrobot MVS", "IDS peak",
                                  "JAI SDK", "Lucid Vision Arena", "OMRON Sentech", "Teledyne FLIR Spinnaker"]
    assert s["hint"] == HINT and s["count"] == 0
