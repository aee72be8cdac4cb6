"""Per-user folders: platform rules, overrides, the legacy prefix and the checkout test."""
import logging
import os
import pathlib

import pytest

import lorsa.homepaths as hp

PLATFORM_TABLE = [
    # platform, function, folder below home
    ("win32", hp.cache_dir, "AppData/Local/lorsa/Cache"),
    ("win32", hp.data_dir, "AppData/Local/lorsa"),
    ("win32", hp.config_dir, "AppData/Roaming/lorsa"),
    ("darwin", hp.cache_dir, "Library/Caches/lorsa"),
    ("darwin", hp.data_dir, "Library/Application Support/lorsa"),
    ("darwin", hp.config_dir, "Library/Application Support/lorsa"),
    ("linux", hp.cache_dir, ".cache/lorsa"),
    ("linux", hp.data_dir, ".local/share/lorsa"),
    ("linux", hp.config_dir, ".config/lorsa"),
    ("freebsd14", hp.cache_dir, ".cache/lorsa"),
    ("cygwin", hp.config_dir, ".config/lorsa"),
]


@pytest.mark.parametrize("platform,func,below", PLATFORM_TABLE,
                         ids=[f"{p}-{f.__name__}" for p, f, _ in PLATFORM_TABLE])
def test_platform_rules_without_variables(home, on_platform, homepaths_log, platform, func, below):
    on_platform(platform)
    got = func()
    assert isinstance(got, pathlib.Path)
    assert got == home / below
    assert not got.exists()  # nothing is ever created
    assert homepaths_log.records == []


@pytest.mark.parametrize("empty", [False, True], ids=["unset", "empty"])
def test_windows_base_variables(home, on_platform, monkeypatch, empty):
    on_platform("win32")
    if empty:
        monkeypatch.setenv("LOCALAPPDATA", "")
        monkeypatch.setenv("APPDATA", "")
        assert hp.cache_dir() == home / "AppData/Local/lorsa/Cache"
        assert hp.cache_dir().parent == hp.data_dir()  # the cache lies inside the data folder
        assert hp.config_dir() == home / "AppData/Roaming/lorsa"
        return
    # Taken as given: neither made absolute nor expanded.
    monkeypatch.setenv("LOCALAPPDATA", r"C:\Users\op\AppData\Local")
    monkeypatch.setenv("APPDATA", "~roaming")
    assert hp.cache_dir() == pathlib.Path(r"C:\Users\op\AppData\Local") / "lorsa" / "Cache"
    assert hp.data_dir() == pathlib.Path(r"C:\Users\op\AppData\Local") / "lorsa"
    assert hp.config_dir() == pathlib.Path("~roaming/lorsa")


@pytest.mark.parametrize("value,expect_default", [
    ("relative/cache", True),
    ("~/cache", True),
    ("", True),
    ("/srv/x/../cache", False),
])
def test_xdg_only_absolute_values_count(home, on_platform, monkeypatch, value, expect_default):
    on_platform("linux")
    monkeypatch.setenv("XDG_CACHE_HOME", value)
    monkeypatch.setenv("XDG_DATA_HOME", value)
    monkeypatch.setenv("XDG_CONFIG_HOME", value)
    if expect_default:
        assert hp.cache_dir() == home / ".cache/lorsa"
        assert hp.data_dir() == home / ".local/share/lorsa"
        assert hp.config_dir() == home / ".config/lorsa"
        assert hp._xdg("XDG_CACHE_HOME", ".cache") == home / ".cache"
    else:
        # Unresolved: the ".." stays.
        assert str(hp.cache_dir()) == "/srv/x/../cache/lorsa"
        assert str(hp.data_dir()) == "/srv/x/../cache/lorsa"
        assert str(hp.config_dir()) == "/srv/x/../cache/lorsa"


def test_home_is_the_platform_home(home):
    assert hp._home() == pathlib.Path.home() == home


@pytest.mark.parametrize("platform", ["win32", "darwin", "linux"])
@pytest.mark.parametrize("func,var", [(hp.cache_dir, "CACHE_DIR"), (hp.config_dir, "CONFIG_DIR")])
def test_override_names_the_folder_itself(home, on_platform, monkeypatch, homepaths_log, platform, func, var):
    on_platform(platform)
    monkeypatch.setenv("LOCALAPPDATA", "/appdata/local")
    monkeypatch.setenv("XDG_CACHE_HOME", "/xdg/cache")
    monkeypatch.setenv("LORSA_" + var, "mine")
    assert func() == pathlib.Path.cwd().resolve() / "mine"  # relative: made absolute, nothing appended
    monkeypatch.setenv("LORSA_" + var, "~/elsewhere")
    assert func() == home / "elsewhere"
    monkeypatch.setenv("LORSA_" + var, " spaced ")  # taken unchanged, not trimmed
    assert func() == pathlib.Path.cwd().resolve() / " spaced "
    assert homepaths_log.records == []


def test_override_follows_symbolic_links(home, monkeypatch, tmp_path):
    real = tmp_path / "real"
    real.mkdir()
    link = tmp_path / "link"
    link.symlink_to(real)
    monkeypatch.setenv("LORSA_CACHE_DIR", str(link / "models"))
    assert hp.cache_dir() == real.resolve() / "models"
    assert not (real / "models").exists()


def test_legacy_variable_warns_on_every_call(home, monkeypatch, homepaths_log):
    monkeypatch.setenv("LORSA_CACHE_DIR", "")
    monkeypatch.setenv("QUELBRANT_CACHE_DIR", "~/old-cache")
    assert hp.cache_dir() == home / "old-cache"
    assert hp.cache_dir() == home / "old-cache"
    recs = homepaths_log.records
    assert len(recs) == 2
    for r in recs:
        assert (r.name, r.levelno) == ("lorsa.homepaths", logging.WARNING)
        assert r.msg == "%s%s is deprecated; use LORSA_%s"
        assert r.args == ("QUELBRANT_", "CACHE_DIR", "CACHE_DIR")
        assert r.getMessage() == "QUELBRANT_CACHE_DIR is deprecated; use LORSA_CACHE_DIR"


def test_current_variable_wins_over_legacy(home, monkeypatch, homepaths_log):
    monkeypatch.setenv("LORSA_CONFIG_DIR", "/new/conf")
    monkeypatch.setenv("QUELBRANT_CONFIG_DIR", "/old/conf")
    assert hp.config_dir() == pathlib.Path("/new/conf").resolve()
    assert homepaths_log.records == []


def test_env_path_of_any_name(home, monkeypatch, homepaths_log):
    assert hp.env_path("NOTHING_HERE") is None
    assert hp.env_path(name="NOTHING_HERE") is None
    monkeypatch.setenv("QUELBRANT_WEIGHTS", "w")
    assert hp.env_path("WEIGHTS") == pathlib.Path.cwd().resolve() / "w"
    assert [r.getMessage() for r in homepaths_log.records] == [
        "QUELBRANT_WEIGHTS is deprecated; use LORSA_WEIGHTS"]
    with pytest.raises(TypeError):
        hp.env_path(5)


def test_data_dir_has_no_override(home, on_platform, monkeypatch, homepaths_log):
    on_platform("linux")
    monkeypatch.setenv("LORSA_DATA_DIR", "/x")
    monkeypatch.setenv("QUELBRANT_DATA_DIR", "/y")
    assert hp.data_dir() == home / ".local/share/lorsa"
    assert homepaths_log.records == []


def test_environment_is_read_on_every_call(home, on_platform, monkeypatch):
    on_platform("linux")
    assert hp.cache_dir() == home / ".cache/lorsa"
    monkeypatch.setenv("XDG_CACHE_HOME", "/var/cache")
    assert hp.cache_dir() == pathlib.Path("/var/cache/lorsa")
    on_platform("darwin")
    assert hp.cache_dir() == home / "Library/Caches/lorsa"


def test_module_attributes_are_read_at_call_time(home, on_platform, monkeypatch, homepaths_log, tmp_path):
    assert (hp.APP_NAME, hp._LEGACY_ENV_PREFIX) == ("lorsa", "QUELBRANT_")
    on_platform("darwin")
    monkeypatch.setattr(hp, "APP_NAME", "other")
    monkeypatch.setattr(hp, "_home", lambda: tmp_path / "h2")
    assert hp.data_dir() == tmp_path / "h2/Library/Application Support/other"
    monkeypatch.setattr(hp, "_LEGACY_ENV_PREFIX", "OLDNAME_")
    monkeypatch.setenv("OLDNAME_CACHE_DIR", "/old")
    monkeypatch.setenv("QUELBRANT_CACHE_DIR", "/ignored")
    assert hp.cache_dir() == pathlib.Path("/old").resolve()
    assert homepaths_log.records[-1].getMessage() == "OLDNAME_CACHE_DIR is deprecated; use LORSA_CACHE_DIR"


def test_source_tree_root_of_this_checkout():
    checkout = pathlib.Path(__file__).resolve().parents[2]
    assert (checkout / "pyproject.toml").is_file()
    assert hp.source_tree_root() == checkout


@pytest.fixture
def fake_tree(tmp_path, monkeypatch):
    """A module file at root/src/lorsa/ of a throwaway tree, as the module sees its own path."""
    root = tmp_path / "tree"
    pkg = root / "src" / "lorsa"
    pkg.mkdir(parents=True)
    mod = pkg / "homepaths.cpython-312-x86_64-linux-gnu.so"
    mod.write_bytes(b"")
    monkeypatch.setattr(hp, "__file__", str(mod))
    return root


@pytest.mark.parametrize("marker,expected", [("file", True), ("folder", False), (None, False)])
def test_source_tree_root_needs_a_pyproject_file(fake_tree, marker, expected):
    if marker == "file":
        (fake_tree / "pyproject.toml").write_text("[project]\n")
    elif marker == "folder":
        (fake_tree / "pyproject.toml").mkdir()
    assert hp.source_tree_root() == (fake_tree.resolve() if expected else None)


def test_source_tree_root_follows_a_linked_module(fake_tree, tmp_path, monkeypatch):
    (fake_tree / "pyproject.toml").write_text("")
    site = tmp_path / "site-packages" / "lorsa"
    site.mkdir(parents=True)
    link = site / "homepaths.so"
    link.symlink_to(pathlib.Path(hp.__file__))
    monkeypatch.setattr(hp, "__file__", str(link))
    assert hp.source_tree_root() == fake_tree.resolve()
    # An installed copy (a real file there) is no checkout.
    link.unlink()
    link.write_bytes(b"")
    assert hp.source_tree_root() is None


def test_source_tree_root_near_the_filesystem_root(monkeypatch):
    monkeypatch.setattr(hp, "__file__", os.sep + "homepaths.so")
    assert hp.source_tree_root() is None
