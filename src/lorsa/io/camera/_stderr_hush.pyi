"""
Filters the GenTL producers' harmless native standard-error lines
"""
from __future__ import annotations
import re
import typing
class _QuietScope:
    def __enter__(self) -> None:
        ...
    def __exit__(self, arg0: typing.Any, arg1: typing.Any, arg2: typing.Any) -> bool:
        ...
def quiet_gentl_chatter() -> _QuietScope:
    """
    A context manager that keeps the producers' harmless native standard-error lines off the
    console while it is active; other lines are written back when it ends.
    """
BENIGN: re.Pattern
