"""The `lorsa` main command: help screens in English and Korean, the guides, the parser's
refusals, `serve` handing over to the server, `doctor`, and failures without stack traces."""
import sys
import types

import pytest

from lorsa import cli, cmd_devices, cmd_guides, cmd_hangul, cmd_lang, trainguide


@pytest.fixture(autouse=True)
def english_again(monkeypatch):
    monkeypatch.delenv("LORSA_LANG", raising=False)
    monkeypatch.delenv("LORSA_DEBUG", raising=False)
    yield
    cmd_lang._lang = "en"


def test_root_help_english_and_korean(lorsa):
    en = lorsa("--help")
    assert en.returncode == 0
    assert "run the local server and dashboard" in en.stdout and "show this help message and exit" in en.stdout
    for ko in (lorsa("--help", "-hangul"), lorsa("--help", env={"LORSA_LANG": "ko_KR"})):
        assert ko.returncode == 0
        assert ko.stdout.startswith("usage: lorsa ") and "options:" in ko.stdout
        assert "이 PC 에서 서버와 대시보드를 돌린다" in ko.stdout and "이 도움말을 보고 끝낸다" in ko.stdout
        assert "run the local server" not in ko.stdout and "show this help" not in ko.stdout
    assert lorsa("--version").stdout.startswith("lorsa ")


def test_io_help_in_korean_has_no_english_sentence(lorsa):
    r = lorsa("io", "capture", "--help", "--ko")
    assert r.returncode == 0
    for english in ("harvester (industrial camera)", "folder or URL", "image file to write", "show this help"):
        assert english not in r.stdout
    assert "드라이버에 따라 폴더 또는 URL" in r.stdout and "--driver DRIVER" in r.stdout


@pytest.mark.parametrize("args, english, korean", [
    (["io"], cmd_devices._EXAMPLES, cmd_hangul.IO_EXAMPLES),
    (["io", "help"], cmd_devices._EXAMPLES, cmd_hangul.IO_EXAMPLES),
    (["io", "help", "--walkthrough"], cmd_devices._WALKTHROUGH, cmd_hangul.IO_WALKTHROUGH),
    (["ovald"], trainguide.GUIDE, cmd_hangul.OVALD_GUIDE),
    (["ovald", "help"], trainguide.GUIDE, cmd_hangul.OVALD_GUIDE),
    (["serve", "help"], cli._SERVE_EXAMPLES, cmd_hangul.SERVE_EXAMPLES),
])
def test_guides_are_printed(lorsa, args, english, korean):
    en = lorsa(*args)
    assert (en.returncode, en.stdout, en.stderr) == (0, english + "\n", "")
    ko = lorsa("-hangul", *args)
    assert (ko.returncode, ko.stdout) == (0, korean + "\n")


def test_help_command_prints_the_help_and_the_installation_guide(lorsa):
    r = lorsa("help")
    assert r.returncode == 0
    assert r.stdout.startswith("usage: lorsa ") and r.stdout.endswith("\n" + cmd_guides.GUIDE + "\n")
    ko = lorsa("help", env={"LORSA_LANG": "KO"})
    assert ko.stdout.endswith("\n" + cmd_hangul.CMD_GUIDES_GUIDE + "\n")
    assert "Machine vision inspection for production lines" not in ko.stdout


def test_ovald_help_shows_the_guide_with_its_line_breaks(lorsa):
    r = lorsa("ovald", "--help", "-ko")
    assert r.returncode == 0
    assert "\n1. OVALD 에 필요한 것\n---------------------\n" in r.stdout
    assert "  ovald 는 절차가 긴 유일한 모듈이다: 10.3GB 의 파운데이션 자산,\n" in r.stdout


@pytest.mark.parametrize("args, words", [
    (["ovald", "other"], "invalid choice: 'other'"),
    (["io", "explode"], "invalid choice: 'explode'"),
    (["io", "coil-pulse"], "the following arguments are required: --host"),
    (["io", "sink-test"], "the following arguments are required: type"),
    (["io", "coil-pulse", "--host", "x", "--port", "abc"], "invalid int value: 'abc'"),
    (["serve", "now"], "invalid choice: 'now'"),
    (["models"], "the following arguments are required: <action>"),
    (["--KO"], "unrecognized arguments: --KO"),
])
def test_parser_refusals(lorsa, args, words):
    r = lorsa(*args)
    assert r.returncode == 2 and r.stdout == ""
    assert "usage: lorsa" in r.stderr and words in r.stderr and "Traceback" not in r.stderr


def test_serve_hands_its_options_to_the_server(monkeypatch):
    seen = []
    fake = types.ModuleType("lorsa.server")
    fake.run = lambda args: seen.append(args) or 7
    monkeypatch.setitem(sys.modules, "lorsa.server", fake)
    import lorsa
    monkeypatch.setattr(lorsa, "server", fake, raising=False)
    assert cli.main(["serve"]) == 7
    a = seen[-1]
    assert (a.host, a.port, a.token, a.reload, a.log_level, a.action) == ("127.0.0.1", 8000, None, False, "info", None)
    assert cli.main(["serve", "--host", "0.0.0.0", "--port", "8010", "--token", "s3", "--reload",
                     "--log-level", "warning"]) == 7
    a = seen[-1]
    assert (a.host, a.port, a.token, a.reload, a.log_level) == ("0.0.0.0", 8010, "s3", True, "warning")


def test_unexpected_errors_are_one_line_unless_debugging(monkeypatch, capsys):
    def boom(args):
        raise RuntimeError("boom")

    monkeypatch.setattr(cli, "cmd_doctor", boom)
    assert cli.main(["doctor"]) == 1
    assert capsys.readouterr().err == "[!!] boom\n"
    monkeypatch.setenv("LORSA_DEBUG", "1")
    with pytest.raises(RuntimeError):
        cli.main(["doctor"])


def test_doctor_reports_the_folders_in_use(lorsa, cli_env):
    r = lorsa("doctor", timeout=60)
    assert r.returncode in (0, 1), r.stderr
    assert "Traceback" not in r.stderr
    out = r.stdout
    assert out.startswith("lorsa ")
    assert f"  config file    {cli_env['LORSA_CONFIG']}  (not created yet)" in out
    assert f"  artifacts      {cli_env['LORSA_ARTIFACTS_DIR']}" in out
    assert "harvesters" in out and "inspection module weights:" in out


_LOADED = ("import sys; from lorsa.cli import main\n"
           "try:\n    main(sys.argv[1:])\nexcept SystemExit:\n    pass\n"
           "print(' '.join(sorted(m for m in sys.modules if m.startswith(('lorsa', 'pymodbus', 'cv2', 'numpy', "
           "'harvesters', 'urllib.request')))))")


# In Korean the tree's one long text, the `ovald` guide, is looked up in the guide tables.
@pytest.mark.parametrize("args, extra", [
    (["--help"], set()),
    (["io", "--help"], set()),
    (["ovald", "--help"], set()),
    (["--help", "-ko"], {"lorsa.cmd_guides", "lorsa.cmd_hangul"}),
    (["io", "--help", "-ko"], {"lorsa.cmd_guides", "lorsa.cmd_hangul"}),
])
def test_help_loads_only_the_command_line_modules(cli_env, args, extra):
    import subprocess

    r = subprocess.run([sys.executable, "-c", _LOADED, *args], env=cli_env, capture_output=True, text=True,
                       encoding="utf-8", timeout=30)
    loaded = set(r.stdout.splitlines()[-1].split())
    assert loaded == {"lorsa", "lorsa.cli", "lorsa.cmd_lang", "lorsa.cmd_devices", "lorsa.trainguide"} | extra


# A reader that went away (`lorsa doctor | head -1`) or an output closed at start
# (`lorsa io cameras >&-`): the command ends without a word about it.
@pytest.mark.parametrize("args, output, status", [
    (["doctor"], "reader gone", 141),
    (["io", "help"], "reader gone", 141),
    (["io", "cameras"], "closed", 0),
    (["--help"], "closed", 0),
])
def test_a_closed_output_ends_quietly(cli_env, tmp_path, args, output, status):
    import os
    import subprocess

    env = dict(cli_env, GENICAM_GENTL64_PATH=str(tmp_path))
    command = [sys.executable, "-m", "lorsa", *args]
    if output == "closed":
        r = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *command], env=env, stdin=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, timeout=60)
    else:
        read_end, write_end = os.pipe()
        os.close(read_end)  # gone before the first line is written
        try:
            r = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
                               text=True, timeout=60)
        finally:
            os.close(write_end)
    assert (r.returncode, r.stderr) == (status, "")
