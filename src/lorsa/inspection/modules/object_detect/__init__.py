"""The "object_detect" inspection module's helpers: crops of detected objects (axis-aligned or rotated boxes)."""
