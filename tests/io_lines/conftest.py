"""Fixtures of the trigger and result-output tests that need no field bus."""
import numpy as np
import pytest

from lorsa.schemas.common import InspectionResult, Verdict


@pytest.fixture
def make_result():
    def make(verdict=Verdict.OK, **fields):
        r = InspectionResult(verdict=verdict, score=0.7, threshold=0.5, module="color", details={"de": 1.5})
        for k, v in fields.items():
            setattr(r, k, v)
        return r

    return make


@pytest.fixture
def frame():
    img = np.zeros((8, 10, 3), np.uint8)
    img[2:5, 3:7] = (0, 0, 255)
    return img
