"""The "crane" inspection module's helpers: the smoothed anomaly heat-map overlay (JET colours
blended over the frame)."""
