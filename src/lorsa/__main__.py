"""``python -m lorsa``: the same as the ``lorsa`` command."""
import sys

try:
    from lorsa.cli import main
except KeyboardInterrupt:  # Ctrl+C while the command line's own module is still being found
    sys.stderr.write("[!!] interrupted\n")
    sys.exit(130)

sys.exit(main())
