"""lorsa: machine-vision inspection for factory lines."""

__version__ = "0.1.0"
