"""count inspection module."""
