"""Built-in inspection modules."""
