"""
Language of the command line (English or Korean) and translation of parser texts
"""
from __future__ import annotations
import typing
__all__: list[str] = ['consume_lang_flags', 'guide', 'is_ko', 'lang', 't', 'translate_parser']
def _by_text() -> typing.Any:
    """
    The table from each English long guide to its Korean guide (built once).
    """
def _walk(parser: typing.Any, seen: typing.Any) -> None:
    """
    Translates one parser and its sub-parsers; parsers already in `seen` are skipped.
    """
def consume_lang_flags(argv: typing.Any) -> list:
    """
    Takes the language flags out of `argv` (a new list is returned) and sets the language:
    Korean when a flag was given or LORSA_LANG begins with 'ko', else English.
    """
def guide(name: typing.Any, english: typing.Any) -> typing.Any:
    """
    The Korean long guide stored under `name` in Korean mode; otherwise `english`.
    """
def is_ko() -> bool:
    """
    True when the command line speaks Korean.
    """
def lang() -> typing.Any:
    """
    The current language: 'en' or 'ko'.
    """
def t(text: typing.Any) -> typing.Any:
    """
    The Korean text for an English help text in Korean mode; otherwise (or without a row) the text itself.
    """
def translate_parser(parser: typing.Any) -> None:
    """
    In Korean mode, replaces the description, epilog and help texts of a finished parser tree in place
    (sub-parsers that are made on first use are translated as they are made).
    """
_BY_TEXT = None
_FLAGS: set
_lang: str
