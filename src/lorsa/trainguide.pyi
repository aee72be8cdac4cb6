"""
`lorsa ovald`: how to train the self-trained anomaly module and move it between machines
"""
from __future__ import annotations
import argparse
import typing
# What `add_parser` is given: the object `ArgumentParser.add_subparsers()` returns.
type _SubParsers = argparse._SubParsersAction[argparse.ArgumentParser]
def add_parser(sub: _SubParsers) -> None:
    """
    Attaches the `ovald` help topic to `sub`, the object the main parser's `add_subparsers()` returned.
    """
def cmd_ovald(_args: argparse.Namespace) -> int:
    """
    `lorsa ovald`: prints the training guide (Korean in Korean mode); runs nothing else. Returns 0.
    """
GUIDE: str
