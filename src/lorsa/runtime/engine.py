"""The run engine: one run at a time, for one product, from trigger to recorded verdict.

At run start the camera, trigger and result sinks are built from the site's ``io`` section
(with the product's ``io`` overrides merged over it) and opened. One thread waits for
triggers and grabs frames; a bounded queue hands them to a second thread that inspects
them. Each sink gets the results on a thread of its own, in order, so that a sink that
fails or hangs holds up neither the other sinks nor the run. A heartbeat thread keeps the
line informed that the system is alive.
"""
from __future__ import annotations

import collections
import copy
import logging
import threading
import time
from collections.abc import Mapping

from lorsa.io import factory
from lorsa.runtime.backpressure import BackpressureQueue
from lorsa.runtime.heartbeat import Heartbeat
from lorsa.runtime.phase_keeper import StateMachine
from lorsa.runtime.recovery import retry_with_backoff
from lorsa.schemas.common import InspectionResult, RuntimeState

logger = logging.getLogger("lorsa.engine")

# The whole of stop(): a trigger-coupled grab may wait up to its 5 s receive slice, then
# the frames already grabbed are inspected and their results delivered.
_STOP_S = 10.0
_GRAB_RETRIES = 3
_GRAB_BACKOFF_S = 0.5
# Results waiting for one sink; past this the oldest waiting result is dropped for it.
_SINK_BACKLOG = 64
_SINK_WAIT_S = 1.0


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


class _SinkWorker:
    """One sink's deliveries on its own thread, in the order they were handed over.

    `send` and `write_heartbeat` of one sink share its link, so both run here and never at
    the same time. When the run ends, the results already handed over are delivered and
    the sink is closed by this thread, also when that happens only after stop() gave up
    waiting for it.
    """

    def __init__(self, engine, run, sink, key):
        self.engine = engine
        self.run = run
        self.sink = sink
        self.key = key
        self.name = type(sink).__name__
        self._items = collections.deque()
        self._cond = threading.Condition()
        self._closed = False
        self._beat_waiting = False
        self.thread = threading.Thread(target=self._loop, name=f"engine-sink-{self.name}", daemon=True)

    def submit(self, result, context) -> bool:
        """Hands one result over; False once the run no longer takes results."""
        with self._cond:
            if self._closed:
                return False
            dropped = None
            if len(self._items) >= _SINK_BACKLOG:
                for i, (kind, payload) in enumerate(self._items):
                    if kind == "send":
                        dropped = payload[0]
                        del self._items[i]
                        break
            self._items.append(("send", (result, context)))
            self._cond.notify()
        if dropped is not None:
            logger.warning("%s is not keeping up; the result of frame %s was not delivered to it",
                           self.name, dropped.frame_id)
        return True

    def beat(self, value) -> None:
        """Hands one heartbeat over unless one is still waiting."""
        with self._cond:
            if self._closed or self._beat_waiting:
                return
            self._beat_waiting = True
            self._items.append(("beat", value))
            self._cond.notify()

    def finish(self) -> None:
        """Takes no more results; the thread delivers what it holds, closes the sink and ends."""
        with self._cond:
            self._closed = True
            self._cond.notify()

    def _loop(self) -> None:
        from lorsa.io.sink.base import SinkError

        while True:
            with self._cond:
                while not self._items and not self._closed:
                    self._cond.wait(_SINK_WAIT_S)
                if not self._items:
                    break
                kind, payload = self._items.popleft()
                if kind == "beat":
                    self._beat_waiting = False
            try:
                if kind == "send":
                    self.sink.send(*payload)
                else:
                    self.sink.write_heartbeat(payload)
            except Exception as exc:
                what = f"frame {payload[0].frame_id}" if kind == "send" else "the heartbeat"
                if isinstance(exc, SinkError):
                    logger.warning("%s could not deliver %s: %s", self.name, what, exc)
                else:
                    logger.exception("%s failed on %s", self.name, what)
                self.engine._trouble(self.run, self.key, True)
            else:
                self.engine._trouble(self.run, self.key, False)
        RuntimeEngine._close_quietly(self.sink)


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
        self.workers: list[_SinkWorker] = []
        self.threads: list[threading.Thread] = []
        self.heartbeat = None
        self.seq = 0
        self.beats = 0
        # What is failing right now ("camera", or a sink's key); the run is RUNNING again
        # once this is empty.
        self.failing: set = set()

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
        self._lock = threading.Lock()        # the run slot and the counters
        self._stop_lock = threading.Lock()   # one stop at a time
        self._state_lock = threading.Lock()  # a test of the phase and the moves it leads to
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

            with self._state_lock:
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
                if camera not in opened:
                    self._close_quietly(camera)
                with self._state_lock:
                    self.state.transition(RuntimeState.ERROR)
                raise
            self._counts = {"total": 0, "OK": 0, "NG": 0, "ERROR": 0}
            self._last = None
            self._product_id = product_id
            run.workers = [_SinkWorker(self, run, sink, i) for i, sink in enumerate(sinks)]
            run.heartbeat = Heartbeat(beat_fn=lambda now, r=run: self._beat(r, now))
            run.threads = [
                threading.Thread(target=self._acquire_loop, args=(run,), name="engine-acquire", daemon=True),
                threading.Thread(target=self._inspect_loop, args=(run,), name="engine-inspect", daemon=True),
            ]
            self._run = run
        for w in run.workers:
            w.thread.start()
        run.heartbeat.start()
        for t in run.threads:
            t.start()
        logger.info("run started for product %s", product_id)

    def stop(self) -> None:
        """Ends the active run and closes its I/O; nothing when no run is active.

        Frames already grabbed are inspected and their results delivered, so no result of
        the run is lost. The waits for the run's threads share one bound (_STOP_S, ten
        seconds, after at most two for the heartbeat); a frame still being inspected when
        it runs out is not reported at all, and a sink still busy is closed by its own
        thread when its delivery returns.
        """
        with self._stop_lock:
            run = self._run
            if run is None:
                return
            deadline = time.monotonic() + _STOP_S
            run.stop.set()
            if run.heartbeat is not None:
                run.heartbeat.stop()
            try:
                run.trigger.stop()
            except Exception:
                logger.exception("trigger stop failed")
            acquire, inspect = run.threads
            self._join(acquire, deadline)
            # Nothing more is grabbed: the inspection thread empties the queue and ends.
            run.queue.close()
            self._join(inspect, deadline)
            for w in run.workers:
                w.finish()
            for w in run.workers:
                self._join(w.thread, deadline)
                if w.thread.is_alive():
                    logger.warning("%s is still delivering; it is closed when it returns", w.name)
            for part in [run.trigger, run.camera]:
                self._close_quietly(part)
            with self._lock:
                self._run = None
            with self._state_lock:
                if self.state.state != RuntimeState.IDLE:
                    self.state.transition(RuntimeState.IDLE)
            logger.info("run stopped for product %s", run.product_id)

    def fire_trigger(self, meta=None) -> None:
        """Fires the active run's software trigger with `meta` travelling on its event."""
        run = self._run
        if run is None or run.stop.is_set():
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
            image = run.camera.grab()
        except Exception as exc:
            logger.warning("grab failed: %s", exc)
        else:
            self._trouble(run, "camera", False)
            return image
        # A failed grab is retried with back-off; the phase shows the recovery.
        self._trouble(run, "camera", True)
        got = []

        def attempt():
            got.append(run.camera.grab())

        if retry_with_backoff(attempt, max_retries=_GRAB_RETRIES, backoff_s=_GRAB_BACKOFF_S,
                              stop_event=run.stop, label="camera grab"):
            self._trouble(run, "camera", False)
            return got[-1]
        with self._state_lock:
            if not run.stop.is_set() and self._run is run and self.state.state != RuntimeState.ERROR:
                self.state.transition(RuntimeState.ERROR)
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
                try:
                    result = self.inspection.inspect(run.product_id, image, frame_id)
                except Exception as exc:
                    logger.exception("inspection of frame %s failed", frame_id)
                    result = InspectionResult.error("service", str(exc))
                    result.frame_id = frame_id
                self._report(run, result, image)
            except Exception:
                # This thread must outlive one bad frame.
                logger.exception("reporting frame %s failed", frame_id)

    def _report(self, run: _Run, result, image) -> None:
        context = {"product_id": run.product_id, "image": image}
        taken = False
        for w in run.workers:
            taken = w.submit(result, context) or taken
        if run.workers and not taken:
            return  # the run ended while this frame was inspected: not reported at all
        verdict = result.verdict.value
        with self._lock:
            if self._run is not run:
                return
            self._counts["total"] += 1
            self._counts[verdict] = self._counts.get(verdict, 0) + 1
            self._last = {"verdict": verdict, "score": result.score, "frame_id": result.frame_id,
                          "inspected_at": result.inspected_at}

    def _beat(self, run: _Run, now) -> None:
        run.beats = (run.beats + 1) & 0xFFFF
        for w in run.workers:
            if hasattr(w.sink, "write_heartbeat"):
                w.beat(run.beats)

    # -- helpers -----------------------------------------------------------------------

    def _trouble(self, run: _Run, key, failed: bool) -> None:
        """Something of the run failed, or worked again: RECOVERING while anything fails,
        back to RUNNING once nothing does."""
        if not failed and key not in run.failing:
            return  # the common case: nothing to recover from
        with self._state_lock:
            if run.stop.is_set() or self._run is not run:
                return
            current = self.state.state
            if failed:
                run.failing.add(key)
                if current == RuntimeState.RUNNING:
                    self.state.transition(RuntimeState.RECOVERING)
                return
            run.failing.discard(key)
            if run.failing or current not in (RuntimeState.RECOVERING, RuntimeState.ERROR):
                return
            if current == RuntimeState.ERROR:
                self.state.transition(RuntimeState.RECOVERING)
            self.state.transition(RuntimeState.RUNNING)

    @staticmethod
    def _join(thread: threading.Thread, deadline: float) -> None:
        if thread is threading.current_thread() or not thread.is_alive():
            return
        thread.join(max(0.0, deadline - time.monotonic()))

    @staticmethod
    def _close_quietly(part) -> None:
        try:
            part.close()
        except Exception:
            logger.exception("closing %s failed", type(part).__name__)
