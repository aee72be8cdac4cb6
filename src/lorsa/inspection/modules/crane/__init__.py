"""The smoothed anomaly heat-map overlay (JET colours blended over the frame)."""
