"""Inspection bases, registry and the inspection modules."""
