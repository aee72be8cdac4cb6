"""The run engine: one run at a time, for one product, from trigger to recorded verdict.

At run start the camera, trigger and result sinks are built from the site's ``io`` section
(with the product's ``io`` overrides merged over it) and opened. One thread waits for
triggers and grabs frames; a bounded queue hands them to a second thread that inspects
them and reports each result to every sink. A heartbeat thread keeps the line informed
that the system is alive.
"""
from __future__ import annotations

import copy
import logging
import threading
from collections.abc import Mapping

from lorsa.io import factory
from lorsa.runtime.backpressure import BackpressureQueue
from lorsa.runtime.heartbeat import Heartbeat
from lorsa.runtime.phase_keeper import StateMachine
from lorsa.runtime.recovery import retry_with_backoff
from lorsa.schemas.common import InspectionResult, RuntimeState

logger = logging.getLogger("lorsa.engine")

# Thread joins at stop: a trigger-coupled grab may wait up to its 5 s receive slice.
_JOIN_S = 6.0
_GRAB_RETRIES = 3
_GRAB_BACKOFF_S = 0.5


class EngineError(RuntimeError):
    """A run operation that cannot be carried out in the engine's current state."""


def _merge(base, override):
    """`override` merged over `base`: maps merge key by key, anything else replaces."""
    if not isinstance(base, Mapping) or not isinstance(override, Mapping):
        return copy.deepcopy(override)
    out = copy.deepcopy(dict(base))
    for key, value in override.items():
        out[key] = _merge(out[key], value) if key in out else copy.deepcopy(value)
    return out


def _site_io(config) -> dict:
    raw = getattr(config, "raw", None) or {}
    io = raw.get("io") if isinstance(raw, Mapping) else None
    return dict(io) if isinstance(io, Mapping) else {}


class _Run:
    """What one run owns: its I/O objects, queue, threads and stop event."""

    def __init__(self, product_id, io, camera, trigger, sinks):
        self.product_id = product_id
        self.io = io
        self.camera = camera
        self.trigger = trigger
        self.sinks = sinks
        self.stop = threading.Event()
        self.queue = BackpressureQueue()
        # send() and write_heartbeat() of one sink share its client: never at the same time.
        self.sink_lock = threading.Lock()
        self.threads: list[threading.Thread] = []
        self.heartbeat = None
        self.seq = 0
        self.beats = 0

    @property
    def trigger_source(self) -> str:
        section = self.io.get("trigger") if isinstance(self.io.get("trigger"), Mapping) else {}
        return str(section.get("source") or factory._DEFAULT_TRIGGER_SOURCE)


class RuntimeEngine:
    """Drives runs: trigger, grab, queue, inspect, report to every sink."""

    def __init__(self, config, products, inspection, record_vault):
        self.config = config
        self.products = products
        self.inspection = inspection
        self.record_vault = record_vault
        self.state = StateMachine()
        self._lock = threading.Lock()       # the run slot and the counters
        self._stop_lock = threading.Lock()  # one stop at a time
        self._run: _Run | None = None
        self._product_id = None
        self._counts = {"total": 0, "OK": 0, "NG": 0, "ERROR": 0}
        self._last = None

    # -- queries ---------------------------------------------------------------------

    def is_running(self) -> bool:
        """True while a run is active."""
        return self._run is not None

    def status(self) -> dict:
        """The run phase, product, counters, dropped frames and the last result."""
        with self._lock:
            run = self._run
            return {
                "state": self.state.state.value,
                "product_id": self._product_id,
                "running": run is not None,
                "counts": dict(self._counts),
                "dropped": run.queue.dropped if run is not None else 0,
                "last": dict(self._last) if self._last is not None else None,
            }

    def update_config(self, config) -> None:
        """Takes a new site configuration; its I/O applies from the next run start."""
        self.config = config

    # -- run start and stop ------------------------------------------------------------

    def start(self, product_id) -> None:
        """Starts a run for the product: builds, binds and opens camera, trigger and sinks."""
        with self._lock:
            if self._run is not None:
                raise EngineError("a run is already active")
            if not self.products.exists(product_id):
                raise ValueError(f"unknown product: {product_id}")
            definition = self.products.get(product_id)
            io = _merge(_site_io(self.config), definition.get("io") or {})
            camera = factory.build_camera(io)
            trigger = factory.build_trigger(io)
            sinks = [factory.build_sink(s) for s in (io.get("sinks") or [])]
            for sink in sinks:
                if hasattr(sink, "bind_store"):
                    sink.bind_store(self.record_vault)
            if hasattr(trigger, "bind_camera"):
                trigger.bind_camera(camera)
            self.inspection.prepare(product_id)

            if self.state.state == RuntimeState.ERROR:
                self.state.transition(RuntimeState.RECOVERING)
            self.state.transition(RuntimeState.RUNNING)
            run = _Run(product_id, io, camera, trigger, sinks)
            opened = []
            try:
                for part in [camera, trigger, *sinks]:
                    part.open()
                    opened.append(part)
            except Exception:
                logger.exception("run start for product %s failed while opening its I/O", product_id)
                for part in reversed(opened):
                    self._close_quietly(part)
                self._close_quietly(camera)
                self.state.transition(RuntimeState.ERROR)
                raise
            self._counts = {"total": 0, "OK": 0, "NG": 0, "ERROR": 0}
            self._last = None
            self._product_id = product_id
            run.heartbeat = Heartbeat(beat_fn=lambda now, r=run: self._beat(r, now))
            run.threads = [
                threading.Thread(target=self._acquire_loop, args=(run,), name="engine-acquire", daemon=True),
                threading.Thread(target=self._inspect_loop, args=(run,), name="engine-inspect", daemon=True),
            ]
            self._run = run
        run.heartbeat.start()
        for t in run.threads:
            t.start()
        logger.info("run started for product %s", product_id)

    def stop(self) -> None:
        """Ends the active run (bounded waits) and closes its I/O; nothing when no run is active."""
        with self._stop_lock:
            run = self._run
            if run is None:
                return
            run.stop.set()
            try:
                run.trigger.stop()
            except Exception:
                logger.exception("trigger stop failed")
            run.queue.close()
            for t in run.threads:
                if t is not threading.current_thread():
                    t.join(_JOIN_S)
            if run.heartbeat is not None:
                run.heartbeat.stop()
            for part in [run.trigger, run.camera, *run.sinks]:
                self._close_quietly(part)
            with self._lock:
                self._run = None
            if self.state.state != RuntimeState.IDLE:
                self.state.transition(RuntimeState.IDLE)
            logger.info("run stopped for product %s", run.product_id)

    def fire_trigger(self, meta=None) -> None:
        """Fires the active run's software trigger with `meta` travelling on its event."""
        run = self._run
        if run is None:
            raise EngineError("no run is active")
        from lorsa.io.trigger.software import SoftwareTrigger

        if not isinstance(run.trigger, SoftwareTrigger):
            raise EngineError(f"the configured trigger is not the software trigger (trigger.source={run.trigger_source})")
        run.trigger.fire(meta)

    # -- the run's threads -------------------------------------------------------------

    def _acquire_loop(self, run: _Run) -> None:
        while not run.stop.is_set():
            try:
                event = run.trigger.wait_for_trigger()
            except Exception:
                logger.exception("waiting for a trigger failed")
                if run.stop.wait(1.0):
                    break
                continue
            if event is None or run.stop.is_set():
                break
            image = self._grab(run)
            if image is None:
                continue
            run.seq += 1
            meta = getattr(event, "meta", None) or {}
            frame_id = meta.get("frame_id", run.seq) if isinstance(meta, Mapping) else run.seq
            run.queue.put((frame_id, image))

    def _grab(self, run: _Run):
        try:
            return run.camera.grab()
        except Exception as exc:
            logger.warning("grab failed: %s", exc)
        # A failed grab is retried with back-off; the phase shows the recovery.
        self._set_state(RuntimeState.RECOVERING)
        got = []

        def attempt():
            got.append(run.camera.grab())

        if retry_with_backoff(attempt, max_retries=_GRAB_RETRIES, backoff_s=_GRAB_BACKOFF_S,
                              stop_event=run.stop, label="camera grab"):
            self._set_state(RuntimeState.RUNNING)
            return got[-1]
        if not run.stop.is_set():
            self._set_state(RuntimeState.ERROR)
        return None

    def _inspect_loop(self, run: _Run) -> None:
        while True:
            item = run.queue.get(0.5)
            if item is None:
                if run.stop.is_set():
                    break
                continue
            frame_id, image = item
            try:
                result = self.inspection.inspect(run.product_id, image, frame_id)
            except Exception as exc:
                logger.exception("inspection of frame %s failed", frame_id)
                result = InspectionResult.error("service", str(exc))
                result.frame_id = frame_id
            self._report(run, result, image)

    def _report(self, run: _Run, result, image) -> None:
        from lorsa.io.sink.base import SinkError

        context = {"product_id": run.product_id, "image": image}
        failed = False
        for sink in run.sinks:
            try:
                with run.sink_lock:
                    sink.send(result, context)
            except SinkError as exc:
                logger.warning("%s could not deliver frame %s: %s", type(sink).__name__, result.frame_id, exc)
                failed = True
            except Exception:
                logger.exception("%s failed on frame %s", type(sink).__name__, result.frame_id)
                failed = True
        if failed and not run.stop.is_set():
            # One output's failure is that output's recovery; the run goes on.
            self._set_state(RuntimeState.RECOVERING)
            self._set_state(RuntimeState.RUNNING)
        verdict = result.verdict.value
        with self._lock:
            self._counts["total"] += 1
            self._counts[verdict] = self._counts.get(verdict, 0) + 1
            self._last = {"verdict": verdict, "score": result.score, "frame_id": result.frame_id,
                          "inspected_at": result.inspected_at}

    def _beat(self, run: _Run, now) -> None:
        run.beats = (run.beats + 1) & 0xFFFF
        for sink in run.sinks:
            if hasattr(sink, "write_heartbeat"):
                with run.sink_lock:
                    sink.write_heartbeat(run.beats)

    # -- helpers -----------------------------------------------------------------------

    def _set_state(self, target) -> None:
        if self.state.state != target:
            self.state.transition(target)

    @staticmethod
    def _close_quietly(part) -> None:
        try:
            part.close()
        except Exception:
            logger.exception("closing %s failed", type(part).__name__)
