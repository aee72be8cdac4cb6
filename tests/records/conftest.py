"""Fixtures of the records tests: every per-user and site folder under tmp_path."""
import base64
import json

import cv2
import numpy as np
import pytest


@pytest.fixture(autouse=True)
def _isolated_home(isolated_home):
    return isolated_home


@pytest.fixture
def root(tmp_path):
    r = tmp_path / "artifacts"
    r.mkdir()
    return r


def _png_b64(image) -> str:
    ok, buf = cv2.imencode(".png", image)
    assert ok
    return base64.b64encode(buf.tobytes()).decode("ascii")


def _frame(h=48, w=64, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, 255, (h, w, 3), dtype=np.uint8)


def _write_product(root, pid="demo", definition=None, files=None):
    pdir = root / "products" / pid
    pdir.mkdir(parents=True, exist_ok=True)
    if definition is not False:
        (pdir / "product.json").write_text(
            json.dumps(definition or {"product_id": pid, "modules": [{"name": "color", "config": {}}]}),
            encoding="utf-8")
    for rel, data in (files or {}).items():
        p = pdir / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data if isinstance(data, bytes) else data.encode("utf-8"))
    return pdir


@pytest.fixture
def png_b64():
    """png_b64(image): the image as PNG base64 text."""
    return _png_b64


@pytest.fixture
def make_frame():
    """make_frame(h=48, w=64, seed=0): a random BGR frame."""
    return _frame


@pytest.fixture
def make_product():
    """make_product(root, pid="demo", definition=None, files=None): a product folder on disk."""
    return _write_product
