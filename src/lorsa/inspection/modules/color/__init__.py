"""color inspection module."""
