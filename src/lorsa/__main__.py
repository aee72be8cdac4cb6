"""``python -m lorsa``: the same as the ``lorsa`` command."""
import sys

from lorsa.cli import main

sys.exit(main())
