"""Fixtures for the weights manager: private folders, a test manifest, files and their digests."""
import hashlib
import json
import os

import pytest

from lorsa import weights as w


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class Env:
    """The folders of one test and a helper to install a manifest."""

    def __init__(self, tmp_path, monkeypatch):
        self.tmp = tmp_path
        self.cache = tmp_path / "cache"
        self.root = tmp_path / "operator"
        self.manifest_path = tmp_path / "manifest" / "weights_manifest.json"
        self._mp = monkeypatch

    def module_dir(self, module, model_set="v1"):
        return self.cache / "models" / model_set / module

    def write_manifest(self, modules=None, *, sets=None, repo="acme/weights", tag="w1"):
        """Writes the manifest (set v1 with `modules` unless `sets` is given) and drops the stored one."""
        doc = {"sets": sets} if sets is not None else {"sets": {"v1": {"repo": repo, "tag": tag, "modules": modules or {}}}}
        self.manifest_path.parent.mkdir(parents=True, exist_ok=True)
        self.manifest_path.write_text(json.dumps(doc), encoding="utf-8")
        self._mp.setattr(w, "_manifest_cache", None)
        return doc

    def spec(self, data: bytes, **extra):
        d = {"sha256": sha(data), "size": len(data)}
        d.update(extra)
        return d

    def base_url(self, url):
        self._mp.setenv("LORSA_WEIGHTS_BASE_URL", url)


@pytest.fixture
def env(tmp_path, monkeypatch):
    e = Env(tmp_path, monkeypatch)
    for var in ("LORSA_MODEL_DIR", "LORSA_WEIGHTS_BASE_URL", "QUELBRANT_CACHE_DIR"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setenv("LORSA_CACHE_DIR", str(e.cache))
    monkeypatch.setenv("LORSA_WEIGHTS_DIR", str(e.root))
    monkeypatch.setenv("LORSA_CONFIG_DIR", str(tmp_path / "config"))
    monkeypatch.setenv("LORSA_ARTIFACTS_DIR", str(tmp_path / "artifacts"))
    monkeypatch.setattr(w, "_MANIFEST_PATH", e.manifest_path)
    monkeypatch.setattr(w, "_manifest_cache", None)
    monkeypatch.setattr(w, "MODEL_SET", "v1")
    return e


def place(path, data: bytes = b"x"):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def listing(folder):
    """Every entry below a folder, as sorted relative POSIX paths."""
    out = []
    for base, dirs, files in os.walk(folder):
        for n in dirs + files:
            out.append(os.path.relpath(os.path.join(base, n), folder).replace(os.sep, "/"))
    return sorted(out)
