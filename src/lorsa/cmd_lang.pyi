"""
Language of the command line (English or Korean) and translation of parser texts
"""
from __future__ import annotations
import argparse
import collections.abc
def _by_text() -> dict[str, str]:
    """
    The table from each English long guide to its Korean guide (built once).
    """
def _walk(parser: argparse.ArgumentParser, seen: set[int]) -> None:
    """
    Translates one parser and its sub-parsers; parsers already in `seen` are skipped.
    """
def consume_lang_flags(argv: collections.abc.Iterable[str]) -> list[str]:
    """
    Takes the language flags out of `argv` (a new list is returned) and sets the language:
    Korean when a flag was given or LORSA_LANG begins with 'ko', else English.
    """
def guide(name: str, english: str) -> str:
    """
    The Korean long guide stored under `name` in Korean mode; otherwise `english`.
    """
def is_ko() -> bool:
    """
    True when the command line speaks Korean.
    """
def lang() -> str:
    """
    The current language: 'en' or 'ko' (set by `consume_lang_flags`).
    """
def t(text: str | None) -> str | None:
    """
    The Korean text for an English help text or long guide in Korean mode; otherwise (or without a row)
    `text` itself.
    """
def translate_parser(parser: argparse.ArgumentParser) -> None:
    """
    In Korean mode, replaces the description, epilog and help texts of a finished parser tree in place.
    """
_BY_TEXT: dict[str, str] | None
_FLAGS: set[str]
_lang: str
