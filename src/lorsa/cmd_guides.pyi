"""
The installation-check guide shown by `lorsa help`
"""
from __future__ import annotations
__all__: list[str] = ['GUIDE']
GUIDE: str
