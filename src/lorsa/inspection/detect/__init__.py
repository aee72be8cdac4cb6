"""Object detection: the D-FINE detector runner and its detection record."""
from lorsa.inspection.detect.detector_host import (  # noqa: F401
    DEFAULT_WEIGHTS,
    Detection,
    DetectError,
    DfineDetector,
    available,
    get_detector,
    is_available,
)

__all__ = ["DEFAULT_WEIGHTS", "Detection", "DetectError", "DfineDetector", "available", "get_detector", "is_available"]
