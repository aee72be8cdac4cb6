"""Language switch: flags and LORSA_LANG, text and guide lookups, translating a parser tree."""
import argparse

import pytest

from lorsa import cmd_hangul, cmd_lang, trainguide


@pytest.fixture(autouse=True)
def english_again(monkeypatch):
    monkeypatch.delenv("LORSA_LANG", raising=False)
    yield
    cmd_lang._lang = "en"


@pytest.mark.parametrize("argv, rest, lang", [
    (["io", "cameras", "--ko"], ["io", "cameras"], "ko"),
    (["-hangul", "help", "-hangul"], ["help"], "ko"),
    (["io", "trigger", "--url", "-ko"], ["io", "trigger", "--url"], "ko"),
    (["--KO", "-hangulx", "help"], ["--KO", "-hangulx", "help"], "en"),
    ([], [], "en"),
])
def test_flags_are_taken_out_anywhere(argv, rest, lang):
    original = list(argv)
    assert cmd_lang.consume_lang_flags(tuple(argv)) == rest
    assert argv == original
    assert cmd_lang.lang() == lang and cmd_lang.is_ko() is (lang == "ko")


@pytest.mark.parametrize("value, lang", [
    ("KO", "ko"), ("ko_KR.UTF-8", "ko"), ("k", "en"), ("en", "en"), ("", "en"), (" ko", "en"), (None, "en"),
])
def test_lorsa_lang(monkeypatch, value, lang):
    if value is not None:
        monkeypatch.setenv("LORSA_LANG", value)
    cmd_lang.consume_lang_flags(["help"])
    assert cmd_lang.lang() == lang
    cmd_lang.consume_lang_flags(["help", "--hangul"])
    assert cmd_lang.lang() == "ko"


def test_each_call_starts_from_the_environment():
    cmd_lang.consume_lang_flags(["-ko"])
    assert cmd_lang.is_ko()
    cmd_lang.consume_lang_flags(["help"])
    assert cmd_lang.lang() == "en"


def _tree():
    parser = argparse.ArgumentParser(prog="x", description="diagnose the installation", epilog="list GenTL producers")
    parser.add_argument("--secret", help=argparse.SUPPRESS)
    parser.add_argument("--untranslated", help="no row for this one")
    sub = parser.add_subparsers(dest="cmd")
    twice = sub.add_parser("io", aliases=["io2"], help="test cameras, triggers and PLC output by hand")
    twice.add_argument("--url", help="where lorsa serve is running")
    topic = sub.add_parser("ovald", description=trainguide.GUIDE)
    topic.add_argument("topic", nargs="?")
    return parser, twice, topic


def _texts(parser):
    sub = [a for a in parser._actions if isinstance(a, argparse._SubParsersAction)][0]
    return (parser.description, parser.epilog, [a.help for a in parser._actions],
            [c.help for c in sub._choices_actions],
            [(p.description, [a.help for a in p._actions]) for p in sub.choices.values()])


def test_english_leaves_everything_alone():
    cmd_lang.consume_lang_flags([])
    parser, _, _ = _tree()
    before = _texts(parser)
    cmd_lang.translate_parser(parser)
    assert _texts(parser) == before
    assert cmd_lang.t("list GenTL producers") == "list GenTL producers"
    assert cmd_lang.guide("trainguide.GUIDE", "x") == "x"


def test_korean_translates_the_tree_once_and_keeps_suppress():
    cmd_lang.consume_lang_flags(["-ko"])
    parser, io, topic = _tree()
    cmd_lang.translate_parser(parser)
    help_ = cmd_hangul.HELP
    assert parser.description == help_["diagnose the installation"]
    assert parser.epilog == "GenTL 프로듀서 목록을 본다"
    helps = [a.help for a in parser._actions]
    assert helps[0] == "이 도움말을 보고 끝낸다"
    assert helps[1] is argparse.SUPPRESS and helps[2] == "no row for this one"
    sub = parser._actions[-1]
    assert [c.help for c in sub._choices_actions] == ["카메라·트리거·PLC 출력을 손으로 시험한다"]
    assert [a.help for a in io._actions][1] == "lorsa serve 가 돌고 있는 곳"
    assert topic.description == cmd_hangul.OVALD_GUIDE
    once = _texts(parser)
    cmd_lang.translate_parser(parser)
    assert _texts(parser) == once


def test_korean_lookups():
    cmd_lang.consume_lang_flags(["--ko"])
    assert {en: cmd_lang.t(en) for en in cmd_hangul.HELP} == cmd_hangul.HELP
    assert cmd_lang.t("\ud800 lone surrogate") == "\ud800 lone surrogate"
    assert cmd_lang.t("") == "" and cmd_lang.t(None) is None
    assert cmd_lang.t("nothing like this") == "nothing like this"
    assert cmd_lang.t("sink type, for example plc_word_sink") == "출력처 종류. 예: plc_word_sink"
    assert cmd_lang.guide("no.SUCH", "english") == "english"
    assert cmd_lang.guide("trainguide.GUIDE", "english") == cmd_hangul.OVALD_GUIDE
