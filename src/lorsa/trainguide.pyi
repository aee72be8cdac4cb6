"""
`lorsa ovald`: how to train the self-trained anomaly module and move it between machines
"""
from __future__ import annotations
import typing
__all__: list[str] = ['GUIDE', 'add_parser', 'cmd_ovald']
def add_parser(sub: typing.Any) -> None:
    """
    Attaches the `ovald` help topic to the main command.
    """
def cmd_ovald(_args: typing.Any) -> int:
    """
    Prints the training guide (Korean in Korean mode).
    """
GUIDE: str
