"""Site configuration: where the site file, artifacts and hand-placed weights are, and atomic saves."""
import pathlib

import pytest
import yaml

from lorsa import config


@pytest.fixture
def env(tmp_path, monkeypatch):
    for name in ("LORSA_CONFIG", "LORSA_ARTIFACTS_DIR", "LORSA_WEIGHTS_DIR"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("LORSA_CONFIG_DIR", str(tmp_path / "cfg"))
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "data"))
    return tmp_path


def test_defaults_follow_the_per_user_folders(env):
    assert config.site_path() == env / "cfg" / "site.yaml"
    assert config.weights_root() == env / "data" / "lorsa" / "weights"
    cfg = config.load_config()
    assert cfg.raw == {} and cfg.io == {}
    assert cfg.artifacts_dir == env / "data" / "lorsa" / "artifacts"


def test_environment_overrides_and_empty_values(env, monkeypatch):
    monkeypatch.setenv("LORSA_WEIGHTS_DIR", str(env / "w"))
    monkeypatch.setenv("LORSA_ARTIFACTS_DIR", str(env / "a"))
    monkeypatch.setenv("LORSA_CONFIG", str(env / "x" / "mine.yaml"))
    assert config.weights_root() == env / "w"
    assert config.load_config().artifacts_dir == env / "a"
    assert config.site_path() == env / "x" / "mine.yaml"
    monkeypatch.setenv("LORSA_WEIGHTS_DIR", "")
    assert config.weights_root() == env / "data" / "lorsa" / "weights"


def test_save_then_load_round_trip_keeps_order_and_text(env, monkeypatch):
    monkeypatch.setenv("LORSA_ARTIFACTS_DIR", str(env / "ignored"))
    raw = {"site": {"artifacts_dir": str(env / "art"), "name": "라인 1"},
           "io": {"camera": {"driver": "file", "params": {"path": "x"}}, "trigger": {"source": "software"}}}
    path = config.save_raw(raw)
    assert path == env / "cfg" / "site.yaml"
    assert "라인 1" in path.read_text(encoding="utf-8")
    assert [p.name for p in path.parent.iterdir()] == ["site.yaml"]
    cfg = config.load_config()
    assert cfg.raw == raw and list(cfg.raw) == ["site", "io"]
    assert cfg.artifacts_dir == env / "art"
    assert cfg.io["trigger"]["source"] == "software"


def test_a_site_file_that_is_not_a_mapping_is_refused(env):
    p = env / "cfg" / "site.yaml"
    p.parent.mkdir(parents=True)
    p.write_text("- a\n- b\n", encoding="utf-8")
    with pytest.raises(ValueError, match="mapping"):
        config.load_config()
    p.write_text("", encoding="utf-8")
    assert config.load_config().raw == {}


@pytest.mark.parametrize("text, key", [
    ("site:\n  artifacts_dir: 123\n", "'site.artifacts_dir' must be a folder path, not 123"),
    ("site:\n  artifacts_dir: [a, b]\n", "'site.artifacts_dir' must be a folder path, not ['a', 'b']"),
    ("site:\n  artifacts_dir: rel/art\n", "'site.artifacts_dir' must be an absolute path, not 'rel/art'"),
    ("site: hello\n", "'site' must be a mapping of settings, not 'hello'"),
    ("io: camera\n", "'io' must be a mapping (camera, trigger, outputs), not 'camera'"),
])
def test_a_bad_site_file_is_an_error_naming_the_key_and_the_file(env, text, key):
    p = env / "cfg" / "site.yaml"
    p.parent.mkdir(parents=True)
    p.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as ei:
        config.load_config()
    assert str(ei.value) == f"{p}: {key}"
    # what load_config refuses is never written either
    with pytest.raises(ValueError):
        config.save_raw(yaml.safe_load(text))
    assert p.read_text(encoding="utf-8") == text


def test_artifacts_dir_with_a_tilde_or_unset(env, monkeypatch):
    monkeypatch.setenv("HOME", str(env / "home"))
    p = env / "cfg" / "site.yaml"
    p.parent.mkdir(parents=True)
    p.write_text("site:\n  artifacts_dir: ~/art\nio:\n", encoding="utf-8")
    assert config.load_config().artifacts_dir == env / "home" / "art"
    p.write_text("site:\n  artifacts_dir: ''\n", encoding="utf-8")
    assert config.load_config().artifacts_dir == env / "data" / "lorsa" / "artifacts"


def test_lorsa_config_naming_a_folder_is_refused(env, monkeypatch):
    folder = env / "a-folder"
    folder.mkdir()
    monkeypatch.setenv("LORSA_CONFIG", str(folder))
    with pytest.raises(ValueError) as ei:
        config.load_config()
    assert str(ei.value) == f"{folder}: the site file (named by LORSA_CONFIG) is a folder"


@pytest.mark.parametrize("case", ["under-a-file", "utf-16", "cp949"])
def test_an_unreadable_site_file_is_one_error_naming_the_file_and_the_cause(env, monkeypatch, case):
    """Never an empty configuration or a bare decoder error: the file and what is wrong with it."""
    if case == "under-a-file":
        blocker = env / "plain-file"
        blocker.write_text("x", encoding="utf-8")
        site = blocker / "site.yaml"
        cause = "the site file (named by LORSA_CONFIG) cannot be reached: Not a directory"
    else:
        site = env / "site.yaml"
        text = "site:\n  name: 라인 1\n"
        site.write_bytes(text.encode("utf-16") if case == "utf-16" else text.encode("cp949"))
        cause = ("the site file (named by LORSA_CONFIG) is not UTF-8 text (byte 0xff at offset 0, it looks like "
                 "UTF-16); save it as UTF-8" if case == "utf-16" else
                 "the site file (named by LORSA_CONFIG) is not UTF-8 text (byte 0xb6 at offset 14); save it as UTF-8")
    monkeypatch.setenv("LORSA_CONFIG", str(site))
    with pytest.raises(ValueError) as ei:
        config.load_config()
    assert str(ei.value) == f"{site}: {cause}"
    # The real command reports it as one line and fails.
    import os
    import subprocess
    import sys
    src = str(pathlib.Path(config.__file__).resolve().parents[1])
    proc = subprocess.run([sys.executable, "-m", "lorsa", "doctor"], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, PYTHONPATH=src))
    assert proc.returncode == 1
    assert f"configuration: {site}: {cause}\n" in proc.stdout
    assert "Traceback" not in proc.stdout + proc.stderr


def test_a_site_file_with_a_utf8_byte_order_mark_still_loads(env, monkeypatch):
    site = env / "bom.yaml"
    site.write_bytes("\ufeffsite:\n  name: 라인 1\n".encode("utf-8"))
    monkeypatch.setenv("LORSA_CONFIG", str(site))
    assert config.load_config().raw == {"site": {"name": "라인 1"}}
