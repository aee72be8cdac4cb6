"""
The installation-check guide shown by `lorsa help`
"""
from __future__ import annotations
GUIDE: str
