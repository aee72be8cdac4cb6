"""Product definitions: one ``product.json`` per product under the artifacts root.

A definition names the product's chain of inspection modules with each module's settings,
its region of interest and the I/O settings that override the site's for its runs::

    {"product_id": "demo", "name": "Demo part",
     "modules": [{"name": "color", "config": {"expected": "50,0,0", "tolerance": 5.0}}],
     "roi": {"x": 0, "y": 0, "w": 64, "h": 64},
     "io": {}}
"""
from __future__ import annotations

import json
import os
import pathlib
from collections.abc import Mapping
from typing import Any, TypedDict, cast

from lorsa import paths
from lorsa.config import write_text_atomic


class ModuleEntry(TypedDict, total=False):
    """One inspection module of a product's chain: its registry name and its settings."""

    name: str
    type: str  # an older spelling of `name`
    config: dict[str, Any]


class ProductDefinition(TypedDict, total=False):
    """A product's ``product.json``: its chain of inspection modules (each a name or a
    `ModuleEntry`), its region of interest and the ``io`` settings (camera, trigger, sinks)
    that override the site's for its runs. Keys of other tools are kept as they are."""

    product_id: str
    name: str
    modules: list[str | ModuleEntry]
    roi: dict[str, Any]  # x, y, w, h in pixels of the frame
    io: dict[str, Any]


def read_definition(path: str | os.PathLike[str]) -> dict[str, Any]:
    """The product definition in the file `path`.

    ValueError naming the file, where it is damaged (line and column) and what to do: a file
    that is not UTF-8 or not JSON, or whose JSON is not an object.
    """
    fix = "fix the file, or import the product again"
    try:
        with open(path, encoding="utf-8") as fh:
            text = fh.read()
    except UnicodeDecodeError as exc:
        raise ValueError(f"{path}: the product definition is not UTF-8 text (byte {exc.start}) - {fix}") from None
    try:
        definition = json.loads(text)
    except json.JSONDecodeError as exc:
        raise ValueError(f"{path}: the product definition is not valid JSON ({exc.msg}: line {exc.lineno} "
                         f"column {exc.colno}) - {fix}") from None
    except RecursionError:
        raise ValueError(f"{path}: the product definition is nested too deeply - {fix}") from None
    if not isinstance(definition, dict):
        raise ValueError(f"{path}: the product definition must be a JSON object "
                         f"({{\"product_id\": ..., \"modules\": [...]}}), not {type(definition).__name__} - {fix}")
    return definition


class ProductStore:
    """The product definitions under one artifacts root."""

    def __init__(self, root: str | os.PathLike[str]) -> None:
        """The store on the artifacts root `root` (products live in its ``products`` folder)."""
        self.root = pathlib.Path(root)

    def path(self, product_id: str) -> pathlib.Path:
        """The product's folder (ValueError for an id that is not a plain folder name)."""
        return paths.product_dir(product_id, self.root)

    def _def_file(self, product_id: str) -> pathlib.Path:
        return self.path(product_id) / paths.PRODUCT_DEF_FILENAME

    def ids(self) -> list[str]:
        """The ids of every product that has a definition, sorted.

        An import's work folders are no products; those left by an import that did not
        end (a crash, a kill) are cleaned up on the way.
        """
        base = paths.products_root(self.root)
        if not base.is_dir():
            return []
        paths.sweep_work_folders(base)
        return sorted(p.name for p in base.iterdir()
                      if not paths.is_work_folder(p.name) and (p / paths.PRODUCT_DEF_FILENAME).is_file())

    def exists(self, product_id: str) -> bool:
        """Whether the product has a definition."""
        try:
            return self._def_file(product_id).is_file()
        except ValueError:
            return False

    def get(self, product_id: str) -> ProductDefinition:
        """The product's definition; ValueError "unknown product: <id>" when there is none.

        The file is returned as read: its values are checked where they are used (a run
        start refuses settings that can never work).
        """
        if not self.exists(product_id):
            raise ValueError(f"unknown product: {product_id}")
        return cast(ProductDefinition, read_definition(self._def_file(product_id)))

    def save(self, product_id: str, definition: ProductDefinition | Mapping[str, Any]) -> pathlib.Path:
        """Writes the definition atomically and returns the file written."""
        if not isinstance(definition, Mapping):
            raise ValueError(f"product {product_id!r}: the definition must be a map, not {type(definition).__name__}")
        modules = definition.get("modules", [])
        if not isinstance(modules, list):
            raise ValueError(f"product {product_id!r}: 'modules' must be a list")
        doc = dict(definition)
        doc.setdefault("product_id", product_id)
        target = self._def_file(product_id)
        target.parent.mkdir(parents=True, exist_ok=True)
        text = json.dumps(doc, indent=2, ensure_ascii=False)
        write_text_atomic(target, text)
        return target
