"""Anomaly inspection helpers: the grey feature map and the anomaly heat-map tint overlay."""
