"""The command line's texts: every help text has its Korean row, the guides and their Korean
translations match line for line, headings are underlined to their terminal width, and every
command a guide shows is one the real parser accepts."""
import argparse
import re
import shlex

import pytest

from lorsa import cli, cmd_devices, cmd_guides, cmd_hangul, cmd_lang, trainguide

PAIRS = {
    "cmd_guides.GUIDE": (cmd_guides.GUIDE, cmd_hangul.CMD_GUIDES_GUIDE),
    "cmd_devices._EXAMPLES": (cmd_devices._EXAMPLES, cmd_hangul.IO_EXAMPLES),
    "cmd_devices._WALKTHROUGH": (cmd_devices._WALKTHROUGH, cmd_hangul.IO_WALKTHROUGH),
    "cli._SERVE_EXAMPLES": (cli._SERVE_EXAMPLES, cmd_hangul.SERVE_EXAMPLES),
    "trainguide.GUIDE": (trainguide.GUIDE, cmd_hangul.OVALD_GUIDE),
}
COMMAND_RE = re.compile(r"^ {4,}(lorsa .*)$")


@pytest.fixture(autouse=True)
def english_again():
    yield
    cmd_lang._lang = "en"


def _walk(parser, seen=None):
    """Every (owner, field, text) of a parser tree that translation may touch."""
    seen = set() if seen is None else seen
    if id(parser) in seen:
        return
    seen.add(id(parser))
    for field in ("description", "epilog"):
        if getattr(parser, field):
            yield parser, field, getattr(parser, field)
    for action in parser._actions:
        if action.help and action.help is not argparse.SUPPRESS:
            yield action, "help", action.help
        if isinstance(action, argparse._SubParsersAction):
            for choice in action._choices_actions:
                if choice.help:
                    yield choice, "help", choice.help
            for sub in action.choices.values():
                yield from _walk(sub, seen)


def _width(text):
    return sum(2 if "\uac00" <= ch <= "\ud7a3" else 1 for ch in text)


def test_tables_have_their_sizes_and_order():
    keys = list(cmd_hangul.HELP)
    assert len(keys) == 68 and len(set(cmd_hangul.HELP.values())) == 68
    assert keys[:3] == ["show this help message and exit", "show program's version number and exit",
                        "Machine vision inspection for production lines"]
    assert keys[13] == "test cameras, triggers and PLC output by hand"
    assert keys[45] == "manage model weights" and keys[59] == "move a taught product between machines"
    assert keys[66:] == ["how to train your own anomaly model, step by step",
                         "accepted for symmetry with `lorsa io help`; the output is the same"]
    assert list(cmd_hangul.GUIDES) == list(PAIRS)
    for name, (_, korean) in PAIRS.items():
        assert cmd_hangul.GUIDES[name] is korean or cmd_hangul.GUIDES[name] == korean


def test_every_text_of_the_tree_has_a_row_and_korean_leaves_no_english():
    english = [text for _, _, text in _walk(cli.build_parser())]
    guides = {trainguide.GUIDE}
    assert set(english) - guides - set(cli.OWN_TEXTS_KO) <= set(cmd_hangul.HELP)
    # The only rows no parser here carries belong to `models link`, which is not built here, and
    # the default that the help screens add after an option's text.
    assert set(cmd_hangul.HELP) - set(english) == {"point at foundation assets you already have (no copy)",
                                                  "folder holding pretrained_models/ · logic/ · ...",
                                                  "(default: %(default)s)"}
    cmd_lang.consume_lang_flags(["-ko"])
    parser = cli.build_parser()
    cmd_lang.translate_parser(parser)
    left = [text for _, _, text in _walk(parser) if text in set(english)]
    assert left == []


@pytest.mark.parametrize("name", list(PAIRS))
def test_guides_match_line_for_line(name):
    english, korean = (g.splitlines() for g in PAIRS[name])
    assert len(english) == len(korean)
    for en, ko in zip(english, korean):
        assert (en == "") == (ko == ""), (en, ko)
        if COMMAND_RE.match(en):
            assert ko == en or ko == en.replace("<action>", "<동작>").replace("<folder>", "<폴더>"), (en, ko)
    assert not re.search(r"\b(POLLS|WRITES|WITHOUT|TWO)\b", PAIRS[name][1])


@pytest.mark.parametrize("text", [g for pair in PAIRS.values() for g in pair])
def test_headings_are_underlined_to_their_width(text):
    lines = text.splitlines()
    headings = 0
    for before, line in zip(lines, lines[1:]):
        if line and set(line) == {"-"} and before and not before.startswith(" "):
            headings += 1
            assert len(line) == _width(before), before
    assert headings or text in (cmd_devices._EXAMPLES, cmd_hangul.IO_EXAMPLES)


def test_korean_first_lines_and_headings():
    def heads(text):
        lines = text.splitlines()
        return [a for a, b in zip(lines, lines[1:]) if b and set(b) == {"-"} and a and not a.startswith(" ")]

    assert cmd_hangul.CMD_GUIDES_GUIDE.splitlines()[0] == "설치를 부분부터 전체까지 점검한다."
    assert heads(cmd_hangul.CMD_GUIDES_GUIDE) == ["1. 이 PC 자체 (서버 불필요)", "2. 부분별 확인 (서버 불필요)",
                                                  "3. 전체 (서버가 떠 있어야 한다)", "4. 뭔가 잘못됐을 때"]
    assert cmd_hangul.SERVE_EXAMPLES.splitlines()[0] == "이 PC 에서 대시보드와 검사 서버를 돌린다."
    assert cmd_hangul.OVALD_GUIDE.splitlines()[0] == "자체 이상탐지 모델(ovald)을 학습하고 다른 PC 로 옮긴다."
    assert heads(cmd_hangul.OVALD_GUIDE) == ["1. OVALD 에 필요한 것", "2. 파운데이션 자산을 lorsa 에 알려준다", "3. 학습",
                                             "4. 학습한 것을 확인한다", "5. 다른 PC 로 옮긴다", "6. 잘 안 될 때"]
    assert cmd_guides.GUIDE.splitlines()[0] == "Check an installation, from the parts to the whole."
    assert trainguide.GUIDE.splitlines()[0] == "Train your own anomaly model (ovald) and move it between machines."


def _commands():
    for name, texts in PAIRS.items():
        for text in texts:
            for line in text.splitlines():
                m = COMMAND_RE.match(line)
                if m and not m.group(1).startswith("lorsa models link "):
                    yield m.group(1)


@pytest.mark.parametrize("command", sorted(set(_commands())))
def test_every_command_in_the_guides_parses(command):
    parser = cli.build_parser()
    args = parser.parse_args(shlex.split(command)[1:])
    assert callable(args.func)
