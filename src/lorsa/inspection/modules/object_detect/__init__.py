"""object_detect inspection module."""
