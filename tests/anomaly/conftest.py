"""Fixtures of the anomaly tests: every per-user folder points into the test's tmp folder."""
import sys
from pathlib import Path

import pytest

# the tiny model builder beside the tests
sys.path.insert(0, str(Path(__file__).parent))


@pytest.fixture(autouse=True)
def _lorsa_dirs(tmp_path, monkeypatch):
    for var, sub in (("LORSA_CONFIG_DIR", "config"), ("LORSA_ARTIFACTS_DIR", "artifacts"),
                     ("LORSA_WEIGHTS_DIR", "weights"), ("LORSA_CACHE_DIR", "cache")):
        monkeypatch.setenv(var, str(tmp_path / sub))
    monkeypatch.setenv("LORSA_CONFIG", str(tmp_path / "config" / "site.yaml"))
    return tmp_path
