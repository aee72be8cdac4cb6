"""The built-in inspection modules and their building blocks, one package per module name (color,
count, object_detect, anomaly, crane, ovald, patchcore)."""
