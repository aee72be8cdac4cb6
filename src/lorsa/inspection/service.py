"""Runs a product's chain of inspection modules on its region of interest.

Taught model states are kept as JSON, one file per module, in the product's ``models/``
folder, each with what it was taught from (the module's settings and the number of good
sample images). A state and the product's settings never disagree silently: at a run start,
and whenever a changed file is read again for inspection, a module whose settings changed
since it was taught is taught again when it can be taught without images (``teach([], config)``
succeeds, e.g. a colour check with a set reference); otherwise it is refused, with what
changed and how to teach it again. A module with no taught state is taught the same way.
"""
from __future__ import annotations

import contextlib
import json
import logging
import os
import pathlib
import sys
import threading
import time
from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

from lorsa import paths
from lorsa.config import write_text_atomic

if TYPE_CHECKING:
    import numpy.typing as npt

    from lorsa.inspection.base import BaseInspector, ModelState
    from lorsa.management.product import ProductDefinition, ProductStore
    from lorsa.schemas.common import InspectionResult

    # (module name, the error that keeps it from running or None, its taught state or None)
    _ChainEntry = tuple[str, Exception | None, ModelState | None]

logger = logging.getLogger("lorsa.inspection.service")

MODELS_DIRNAME = "models"
# The key of a state file that records what the state was taught from.
TAUGHT_FROM_KEY = "taught_from"
# How long a teach waits for another writer of the product folder (an import, say).
_LOCK_WAIT_S = 30.0
# Worse verdicts win when a chain has several modules.
_RANK = {"OK": 0, "NG": 1, "ERROR": 2}


def _module_entries(definition: Mapping[str, Any]) -> list[tuple[str, dict[str, Any]]]:
    """(name, config) of each module of the chain, in order."""
    out: list[tuple[str, dict[str, Any]]] = []
    modules = definition.get("modules") or []
    if not isinstance(modules, (list, tuple)):
        raise ValueError("'modules' must be a list of inspection modules, each a name or a map, "
                         f"e.g. [\"color\"], not {type(modules).__name__}")
    for entry in modules:
        if isinstance(entry, str):
            out.append((entry, {}))
            continue
        if not isinstance(entry, Mapping):
            raise ValueError(f"product module entry must be a name or a map, not {type(entry).__name__}")
        name = entry.get("name") or entry.get("type")
        if not isinstance(name, str) or not name:
            raise ValueError("product module entry has no 'name'")
        config = entry.get("config") or {}
        if not isinstance(config, Mapping):
            raise ValueError(f"module {name!r}: 'config' must be a map")
        out.append((name, dict(config)))
    return out


class SettingsChanged(ValueError):
    """A module's taught state no longer matches the product's settings and cannot be taught
    again without good sample images."""


def _teach_hint(product_id: str, images: bool) -> str:
    if images:
        return (f"teach it again from good samples: lorsa product teach {product_id} --images <folder of good "
                f"part images> (or lorsa product teach {product_id} to teach it from its settings alone)")
    return f"teach it again: lorsa product teach {product_id}"


def _show(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, sort_keys=True)


def _setting_changes(taught: Mapping[str, Any], now: Mapping[str, Any]) -> list[str]:
    """What differs between the settings a state was taught from and the current ones, one
    text per setting ("tolerance 5 -> 100", "expected added ...")."""
    out = []
    for key in sorted(set(taught) | set(now), key=str):
        if key not in now:
            out.append(f"{key} {_show(taught[key])} removed")
        elif key not in taught:
            out.append(f"{key} {_show(now[key])} added")
        elif not _same(taught[key], now[key]):
            out.append(f"{key} {_show(taught[key])} -> {_show(now[key])}")
    return out


def _same(a: Any, b: Any) -> bool:
    """Equal as settings: 5 and 5.0 are, true and 1 are not."""
    if isinstance(a, bool) or isinstance(b, bool):
        return type(a) is type(b) and a == b
    if isinstance(a, Mapping) and isinstance(b, Mapping):
        return set(a) == set(b) and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)) and isinstance(b, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return bool(a == b)


def _legacy_changes(inspector: BaseInspector, state: ModelState, config: Mapping[str, Any]) -> list[str]:
    """What differs between a state kept without its settings (older files, packages made
    before) and the current settings, where the module's state tells: the colour module keeps
    its reference and tolerance. Other modules cannot tell: nothing is reported."""
    if state.module != "color":
        return []
    params = state.params
    ref = params.get("ref_lab")
    if not isinstance(ref, (list, tuple)) or len(ref) != 3:
        return []
    probe = dict(config)
    if not probe.get("expected"):
        # A reference from samples stays as taught; only the tolerance is compared.
        probe["expected"] = ",".join(repr(float(v)) for v in ref)
    fresh = inspector.teach([], probe).params
    out = []
    if [round(float(v), 3) for v in fresh["ref_lab"]] != [round(float(v), 3) for v in ref]:
        out.append(f"expected {_show(config.get('expected'))}: taught reference {_show(list(ref))}, "
                   f"now {_show(list(fresh['ref_lab']))}")
    # A state without a tolerance inspects with the module's default.
    taught_tol = float(params["tolerance"]) if "tolerance" in params else float(
        getattr(sys.modules.get(type(inspector).__module__), "_DEFAULT_TOLERANCE", 12.0))
    if float(fresh["tolerance"]) != taught_tol:
        out.append(f"tolerance: taught {taught_tol:g}, now {float(fresh['tolerance']):g}")
    return out


def _legacy_images(state: ModelState) -> bool:
    """Whether a state kept without its record was taught from images, as far as it tells."""
    params = state.params
    return bool(params.get("sample_labs")) or params.get("auto_ref_from") is not None


class InspectionService:
    """Teaches and inspects the products of one product store on one artifacts root."""

    def __init__(self, products: ProductStore, root: str | os.PathLike[str]) -> None:
        """The service over the definitions of `products`, keeping taught states under the
        artifacts root `root`."""
        self.products = products
        self.root = pathlib.Path(root)
        self._lock = threading.Lock()
        self._inspectors: dict[tuple[str, int], BaseInspector] = {}  # (name, lane) -> module instance
        # product id -> (its files, their signature, roi, [(name, failure, state)]): what
        # inspecting needs, read once and again only when a file changes.
        self._plans: dict[str, tuple[tuple[str, ...], tuple[Any, ...], dict[str, Any] | None, list[_ChainEntry]]] = {}

    # -- model states ----------------------------------------------------------------

    def models_dir(self, product_id: str) -> pathlib.Path:
        """The folder of the product's taught model states."""
        return paths.product_dir(product_id, self.root) / MODELS_DIRNAME

    def _state_file(self, product_id: str, module: str) -> pathlib.Path:
        return self.models_dir(product_id) / f"{paths.check_product_id(module)}.json"

    def load_state(self, product_id: str, module: str) -> ModelState | None:
        """The module's taught ModelState for the product, or None."""
        from lorsa.inspection.base import ModelState

        path = self._state_file(product_id, module)
        if not path.is_file():
            return None
        # A damaged file is named with what is wrong in it, never left as a bare KeyError.
        fix = f"teach module {module} again, or remove the file"
        try:
            with open(path, encoding="utf-8") as fh:
                data = json.load(fh)
        except (ValueError, RecursionError) as exc:  # not UTF-8, not JSON, nested past the limit
            raise ValueError(f"{path}: not a readable taught state ({exc}) - {fix}") from exc
        if not isinstance(data, dict) or not isinstance(data.get("module"), str):
            raise ValueError(f'{path}: not a taught state: it must be a JSON object with a "module" text - {fix}')
        try:
            return ModelState.from_dict(data)
        except (TypeError, ValueError, OverflowError) as exc:
            raise ValueError(f"{path}: damaged taught state ({exc}) - {fix}") from exc

    def taught_from(self, product_id: str, module: str) -> dict[str, Any] | None:
        """What the module's kept state was taught from: {"config": settings, "images": count},
        or None for a state kept without that record (or no state)."""
        try:
            with open(self._state_file(product_id, module), encoding="utf-8") as fh:
                data = json.load(fh)
        except (OSError, ValueError, RecursionError):
            return None
        record = data.get(TAUGHT_FROM_KEY) if isinstance(data, dict) else None
        if not isinstance(record, dict) or not isinstance(record.get("config"), dict):
            return None
        images = record.get("images")
        return {"config": record["config"], "images": images if isinstance(images, int) else 0}

    def save_state(self, product_id: str, state: ModelState, *, config: Mapping[str, Any] | None = None,
                   images: int = 0) -> pathlib.Path:
        """Keeps a ModelState (atomically) and returns its file. `config` (the settings it was
        taught from) and `images` (how many good samples) are kept with it when given."""
        path = self._state_file(product_id, state.module)
        path.parent.mkdir(parents=True, exist_ok=True)
        doc = state.to_dict()
        if config is not None:
            doc[TAUGHT_FROM_KEY] = {"config": dict(config), "images": int(images)}
        text = json.dumps(doc, indent=2, ensure_ascii=False)
        write_text_atomic(path, text)
        return path

    # -- modules -----------------------------------------------------------------------

    def _inspector(self, name: str, lane: int = 0) -> BaseInspector:
        """The module instance of one lane: threads inspecting side by side never share one."""
        from lorsa.inspection import registry

        with self._lock:
            inst = self._inspectors.get((name, lane))
            if inst is None:
                inst = registry.get(name)()
                self._inspectors[(name, lane)] = inst
            return inst

    def _chain(self, product_id: str) -> tuple[ProductDefinition, list[tuple[str, dict[str, Any], dict[str, Any]]]]:
        """The definition and its chain: (name, settings handed to the module, settings as written)."""
        definition = self.products.get(product_id)
        chain = []
        for name, own in _module_entries(definition):
            config = dict(own)
            config.setdefault("product_id", product_id)
            chain.append((name, config, own))
        return definition, chain

    def teach(self, product_id: str, images: Sequence[npt.NDArray[Any]] | None = None) -> list[ModelState]:
        """Teaches every module of the chain from good frames (cut to the region); returns the states kept.

        `images`: good sample frames (numpy images), possibly none. ValueError for an unknown
        product or settings a module refuses. Each state is kept with the settings and the
        number of images it was taught from.
        """
        from lorsa.management.roi import apply_roi

        definition, chain = self._chain(product_id)
        roi = definition.get("roi") or None
        frames = [apply_roi(img, roi) for img in (images or [])]
        states = [(self._inspector(name).teach(frames, config), own) for name, config, own in chain]
        with self._writing(product_id):
            for state, own in states:
                self.save_state(product_id, state, config=own, images=len(frames))
            with self._lock:
                self._plans.pop(product_id, None)
        return [state for state, _ in states]

    def check(self, product_id: str) -> None:
        """Checks the product's inspection settings without teaching or keeping anything.

        ValueError naming the setting when the product lists no module, a module that is
        not known, a module setting the module refuses, or a region of interest whose
        values cannot cut a frame: a run with such settings could only give ERROR verdicts.
        """
        from lorsa.management.roi import check_roi

        definition, chain = self._chain(product_id)
        if not chain:
            raise ValueError(f"product {product_id!r}: 'modules' lists no inspection module; "
                             "add one, e.g. {\"name\": \"color\", \"config\": {\"expected\": \"50,0,0\"}}")
        for name, config, _own in chain:
            self._inspector(name).check_config(config)
        roi = definition.get("roi")
        if roi and not isinstance(roi, Mapping):
            raise ValueError(f"product {product_id!r}: 'roi' must be a map of x, y, w and h in pixels, "
                             f"not {type(roi).__name__}")
        if roi:
            # The region's values are converted exactly as for every frame; one that can cut
            # no frame at all is refused here, one that misses the frame taken, per frame.
            check_roi(roi)

    def prepare(self, product_id: str) -> list[dict[str, str]]:
        """Checks the product's settings (see check()), then brings every module's taught state
        in line with them; returns the modules taught anew, each as {"module", "why"}.

        A module without a taught state, or whose settings changed since it was taught, is
        taught again without images when it can be. A setting that can never work, or a
        module that needs good sample images to be taught again, raises ValueError
        (SettingsChanged for the latter, naming what changed and how to teach it) before
        anything is kept, so that a run that could only give wrong or ERROR verdicts does
        not start.
        """
        self.check(product_id)
        _, chain = self._chain(product_id)
        with self._lock:
            self._plans.pop(product_id, None)  # a new run reads everything afresh
        settled = [(name, own, *self._settle(product_id, name, config, own)) for name, config, own in chain]
        taught = []
        with self._writing(product_id):
            for name, own, state, why in settled:
                if state is not None and why is not None:
                    self._keep_anew(product_id, name, state, own, why)
                    taught.append({"module": name, "why": why})
        return taught

    def verify(self, product_id: str) -> list[dict[str, str]]:
        """What a run start would find, with nothing taught or kept: ValueError (or
        SettingsChanged) where prepare() would refuse, else the modules it would teach anew."""
        self.check(product_id)
        _, chain = self._chain(product_id)
        out = []
        for name, config, own in chain:
            _, why = self._settle(product_id, name, config, own)
            if why is not None:
                out.append({"module": name, "why": why})
        return out

    def _settle(self, product_id: str, name: str, config: Mapping[str, Any], own: Mapping[str, Any],
                *, untaught: bool = False) -> tuple[ModelState | None, str | None]:
        """(the state to inspect with, why it must be kept anew or None when the kept one holds).

        The kept state holds while the settings it was taught from are the current ones. A
        state without that record is compared where the module can tell. A module not yet
        taught or whose settings changed is taught without images; ValueError when it cannot
        be, SettingsChanged when it was taught from images and its settings changed. With
        `untaught`, a module without a state is left untaught (None)."""
        inspector = self._inspector(name)
        state = self.load_state(product_id, name)
        if state is None:
            if untaught:
                return None, None
            try:
                return inspector.teach([], config), "not taught yet"
            except ValueError as exc:
                raise ValueError(f"{exc} - nothing is taught yet for product {product_id!r}; "
                                 f"teach it with good samples first: lorsa product teach {product_id} "
                                 "--images <folder of good part images>") from exc
        record = self.taught_from(product_id, name)
        if record is not None:
            changes = _setting_changes(record["config"], own)
            images = record["images"] > 0
        else:
            changes = _legacy_changes(inspector, state, config)
            images = _legacy_images(state)
        if not changes:
            return state, None
        why = "settings changed since it was taught: " + "; ".join(changes)
        if images:
            raise SettingsChanged(f"product {product_id!r}, module {name}: {why}. It was taught from good "
                                  f"sample images, so it is not taught again on its own - "
                                  f"{_teach_hint(product_id, True)}")
        try:
            return inspector.teach([], config), why
        except ValueError as exc:
            raise SettingsChanged(f"product {product_id!r}, module {name}: {why}, and these settings cannot "
                                  f"teach it without images ({exc}) - {_teach_hint(product_id, True)}") from exc

    def _keep_anew(self, product_id: str, name: str, state: ModelState, own: Mapping[str, Any], why: str) -> None:
        """Keeps a state taught anew from the settings alone (under the product's lock), and says so."""
        self.save_state(product_id, state, config=own, images=0)
        logger.info("product %s: module %s taught anew (%s)", product_id, name, why)

    def _writing(self, product_id: str) -> contextlib.AbstractContextManager[Any]:
        """The product folder's lock, held while taught states are written: its writers
        (record store, import, teach) take turns, across processes too."""
        from lorsa import _files

        return _files.product_lock(paths.product_dir(product_id, self.root), timeout=_LOCK_WAIT_S)

    def _plan_files(self, product_id: str, names: Sequence[str]) -> tuple[str, ...]:
        """The files whose content makes a product's plan: its definition and taught states."""
        files = [paths.product_dir(product_id, self.root) / paths.PRODUCT_DEF_FILENAME]
        files += [self._state_file(product_id, n) for n in names]
        return tuple(os.fspath(f) for f in files)

    @staticmethod
    def _signature(files: Sequence[str]) -> tuple[Any, ...]:
        """What identifies the current content of the files."""
        sig: list[tuple[int, int, int] | None] = []
        for f in files:
            try:
                st = os.stat(f)
            except OSError:
                sig.append(None)
            else:
                sig.append((st.st_ino, st.st_mtime_ns, st.st_size))
        return tuple(sig)

    def _plan(self, product_id: str) -> tuple[dict[str, Any] | None, list[_ChainEntry]]:
        """(roi, [(name, failure, state)]) of the product: read from disk only when the
        definition or a taught state changed since the last frame (a few stat calls).
        `failure` is the error of a module that cannot be made or loaded, else None."""
        with self._lock:
            cached = self._plans.get(product_id)
        if cached is not None:
            files, sig, roi, chain = cached
            # The paths are kept with the plan: a frame costs the stat calls only.
            if self._signature(files) == sig:
                return roi, chain
        definition, entries = self._chain(product_id)
        names = [name for name, _, _ in entries]
        files = self._plan_files(product_id, names)
        # Taken before the states are settled: a state kept anew below is read once more.
        sig = self._signature(files)
        chain = []
        for name, config, own in entries:
            try:
                # A module whose state is gone inspects as untaught, in its own words.
                state, why = self._settle(product_id, name, config, own, untaught=True)
                if state is not None and why is not None:
                    with self._writing(product_id):
                        self._keep_anew(product_id, name, state, own, why)
                failure = None
            except Exception as exc:  # inspected as that module's ERROR, frame by frame
                logger.warning("product %s: module %s cannot inspect: %s", product_id, name, exc)
                failure, state = exc, None
            chain.append((name, failure, state))
        roi = definition.get("roi") or None
        with self._lock:
            self._plans[product_id] = (files, sig, roi, chain)
        return roi, chain

    def inspect(self, product_id: str, image: npt.NDArray[Any], frame_id: str | int | None = None, *,
                with_overlay: bool | None = True, lane: int = 0) -> InspectionResult:
        """Runs the chain on the frame's region; the worst module result, with roi, frame id and times set.

        `image`: the frame, a numpy image. A module that fails to run makes the frame's result
        ERROR; ValueError for an unknown product.

        `with_overlay`: True renders every module's overlay, False none, and None only the
        overlay of a result that is kept with its frame (NG and ERROR), so that an OK frame
        costs no picture. `lane`: threads that inspect at the same time pass different
        lanes, each of which has module instances of its own.
        """
        from lorsa.management.roi import apply_roi
        from lorsa.schemas.common import InspectionResult

        started = time.perf_counter()
        overlay = None if with_overlay is None else bool(with_overlay)
        roi, chain = self._plan(product_id)
        region = apply_roi(image, roi)
        worst = worst_at = None  # worst_at: the chain entry whose own verdict is the worst
        if roi and region is image:
            # A region that misses this frame: judging the whole frame instead would be a
            # verdict on the wrong place.
            height, width = image.shape[:2]
            worst = InspectionResult.error("roi", f"roi: the region {dict(roi)} lies outside the "
                                                  f"{width}x{height} frame")
            chain = []
        for at, (name, failure, state) in enumerate(chain):
            ran = failure is None
            try:
                if failure is not None:
                    res = InspectionResult.error(name, str(failure))
                else:
                    # None passes through: a module that can tells its verdict before it renders,
                    # and renders only a picture that is kept (one that reads None as false
                    # gets a second run below).
                    res = self._inspector(name, lane).inspect(region, state, with_overlay=overlay)
            except Exception as exc:  # one module failing to run is that frame's ERROR, not the run's end
                logger.warning("module %s failed on frame %s: %s", name, frame_id, exc)
                res = InspectionResult.error(name, str(exc))
                ran = False
            if worst is None or _RANK.get(res.verdict.value, 2) > _RANK.get(worst.verdict.value, 2):
                worst, worst_at = res, (at if ran else None)
        if worst is None:
            worst = InspectionResult.error("service", f"product {product_id!r} has no inspection modules")
        elif (with_overlay is None and worst.verdict.value != "OK" and worst_at is not None
              and getattr(worst, "_overlay_picture", None) is None and not worst.overlay):
            # (a picture carried as pixels is one: its text is not made just to look)
            # A module that failed to run has no picture to give: it is not run a second time.
            name, _, state = chain[worst_at]
            try:
                worst.overlay = self._inspector(name, lane).inspect(region, state, with_overlay=True).overlay
            except Exception as exc:
                logger.warning("module %s gave no overlay for frame %s: %s", name, frame_id, exc)
        # The region inspected: none when the region cut nothing and the whole frame was used.
        worst.roi = dict(roi or {}) if region is not image else {}
        worst.frame_id = frame_id
        worst.inspected_at = time.time()
        worst.elapsed_ms = (time.perf_counter() - started) * 1000.0
        return worst
