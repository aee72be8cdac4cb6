"""
Korean help texts (HELP) and Korean long guides (GUIDES) of the command line
"""
from __future__ import annotations
CMD_GUIDES_GUIDE: str
GUIDES: dict[str, str]
HELP: dict[str, str]
IO_EXAMPLES: str
IO_WALKTHROUGH: str
OVALD_GUIDE: str
SERVE_EXAMPLES: str
