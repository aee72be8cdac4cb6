"""The run engine: one run at a time, for one product, from trigger to recorded verdict.

At run start the camera, trigger and result sinks are built from the site's ``io`` section
(with the product's ``io`` overrides merged over it) and opened. One thread waits for
triggers and grabs frames; a bounded queue hands them to two threads that inspect them side
by side and report in the order the frames were taken, each result stamped with the time
its frame was taken for inspection, so that the history reads in time order. A folder
replay's frame is the same whenever it is read: its triggers go through the queue and
their frames are read as they are taken, so a trigger the queue drops is never read. Each sink
delivers on a thread of its own, in order, from a bounded backlog of its own. While a sink's
deliveries work, it sets the pace: the inspection threads wait for room in its backlog, so
that the surplus is refused at the door (the trigger's 429, the frame queue's drop) and no
result of a part already inspected is lost. A sink whose deliveries fail or outlast its
time-out sheds instead: a result that does not fit is dropped for that sink alone and
counted, so a hung or failing sink holds up neither the other sinks, the history nor the
line. A heartbeat thread keeps the line informed that the system is alive.

Every trigger the run takes is accounted for: fired = inspected + dropped by the frame
queue + grab failed + discarded at stop (+ still pending while the run goes on). Every
sink accounts for every inspected result: delivered + failed + dropped for that sink +
given up at stop (+ still waiting while the run goes on). A stop takes and inspects the
fires already answered within its time bound; what is still on its way when the bound
runs out is counted (discarded, or given up by a sink) and logged. The figures of a run
stay readable after its stop, until the next start.
"""
from __future__ import annotations

import collections
import copy
import functools
import logging
import threading
import time
from collections.abc import Callable, Iterable, Mapping
from typing import TYPE_CHECKING, Any, NotRequired, TypedDict, cast

from lorsa import _files
from lorsa.io import factory
from lorsa.runtime.backpressure import BackpressureQueue
from lorsa.runtime.bursts import BurstLog
from lorsa.runtime.heartbeat import Heartbeat
from lorsa.runtime.phase_keeper import StateMachine
from lorsa.runtime.recovery import retry_with_backoff
from lorsa.schemas.common import InspectionResult, RuntimeState

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    from lorsa.config import SiteConfig
    from lorsa.inspection.service import InspectionService
    from lorsa.io.camera.base import CameraDriver
    from lorsa.io.sink.base import ResultSink
    from lorsa.io.trigger.base import TriggerSource
    from lorsa.management.product import ProductStore
    from lorsa.management.record_vault import RecordVault

logger = logging.getLogger("lorsa.engine")

# The whole of stop(): the fires already answered are taken and grabbed (a trigger-coupled
# grab may wait up to its 5 s receive slice), the frames grabbed are inspected and their
# results delivered.
_STOP_S = 10.0
_GRAB_RETRIES = 3
_GRAB_BACKOFF_S = 0.5
# Results one sink may hold (the one it is delivering included): two frame queues' worth.
# While the sink's deliveries work, the inspection threads wait for room in it; otherwise a
# result that finds the backlog full is dropped for that sink only, and counted.
_SINK_BACKLOG = 8
_SINK_WAIT_S = 1.0
# How long one delivery may take before its sink counts as failing and no longer sets the
# pace of the line (a sink's own shorter time-out, params "timeout_s", applies instead).
# A working peer answers well within it; a hung one holds the line no longer than this.
_SINK_STALL_S = 0.5
# The inspection threads' wait for room in a sink's backlog is taken in slices of this, so
# that a stop or a stalled delivery ends it soon.
_ROOM_SLICE_S = 0.05
# A sink's drops are logged per burst: the burst ends once this long passed without a drop.
_DROPS_QUIET_S = 1.0
# Threads that inspect frames side by side (each with inspection modules of its own); the
# results are reported in the order the frames were taken from the queue.
_INSPECT_LANES = 2
# Fired software triggers not yet taken by the run: past this many a fire is refused
# (EngineBusy), so a flood of requests cannot pile up in memory or turn into stale grabs.
# About one frame queue's worth.
_PENDING_MAX = 4
# How long a start waits for its product's lock (an import or teach putting files in place)
# before it is refused.
_HOLD_WAIT_S = 30.0


class EngineError(RuntimeError):
    """A run operation that cannot be carried out in the engine's current state."""


class EngineBusy(EngineError):
    """A fire refused because the run already holds as many pending triggers as it takes."""


class RunStartError(RuntimeError):
    """A run that cannot start: a camera, trigger, sink or inspection module that cannot be
    built or opened. Nothing of it stays open."""


class TriggerFigures(TypedDict):
    """A run's trigger accounting: fired = inspected + dropped + grab_failed + discarded + pending."""

    fired: int
    inspected: int
    dropped: int      # by the frame queue, when inspecting fell behind
    grab_failed: int
    discarded: int    # still on its way when a stop's time bound ran out
    pending: int      # fired and not yet accounted for (0 once the run stopped)


class SinkFigures(TypedDict):
    """One sink's accounting: delivered + failed + dropped + given_up + waiting = results handed to it."""

    sink: str         # the sink's class name
    delivered: int
    failed: int
    dropped: int      # did not fit the sink's backlog
    given_up: int     # still held by the sink when a stop's time bound ran out
    waiting: int


class VerdictCounts(TypedDict):
    """A run's inspected results by verdict, and their total."""

    total: int
    OK: int
    NG: int
    ERROR: int


class LastResult(TypedDict):
    """The last result a run reported."""

    verdict: str      # "OK", "NG" or "ERROR"
    score: float
    frame_id: str | int | None
    inspected_at: float


class RunStatus(TypedDict):
    """What `RuntimeEngine.status()` answers: of the active run, else of the last one."""

    state: str        # the run phase, a RuntimeState value ("idle", "running", ...)
    product_id: str | None
    running: bool
    counts: VerdictCounts
    dropped: int
    triggers: TriggerFigures
    sinks: list[SinkFigures]
    last: LastResult | None
    detail: NotRequired[str]  # why the last start was refused


class _RunFigures(TriggerFigures):
    counts: NotRequired[VerdictCounts]
    last: NotRequired[LastResult | None]


def _merge(base: Any, override: Any) -> Any:
    """`override` merged over `base`: maps merge key by key, anything else replaces."""
    if not isinstance(base, Mapping) or not isinstance(override, Mapping):
        return copy.deepcopy(override)
    out = copy.deepcopy(dict(base))
    for key, value in override.items():
        out[key] = _merge(out[key], value) if key in out else copy.deepcopy(value)
    return out


def _site_io(config: SiteConfig | None) -> dict[str, Any]:
    raw = getattr(config, "raw", None) or {}
    io = raw.get("io") if isinstance(raw, Mapping) else None
    return dict(io) if isinstance(io, Mapping) else {}


def _reads_stored_frames(camera: CameraDriver) -> bool:
    """Whether a camera's frame is the same whenever it is read (a folder replay).

    Such a frame is read when an inspection thread takes its trigger from the queue, so a
    trigger the queue drops is never read. A live camera's frame is the moment of its
    trigger and is read at once.
    """
    from lorsa.io.camera.still_reader import StillReader

    return isinstance(camera, StillReader)


def _reads_in_two_steps(camera: CameraDriver) -> bool:
    """Whether a folder replay's frame can be picked in turn and read outside the turn (its
    grab is the replay's own, so picking and reading are grab's two halves): the lanes then
    read their frames side by side instead of one after the other."""
    from lorsa.io.camera.still_reader import StillReader

    return isinstance(camera, StillReader) and getattr(type(camera), "grab", None) is StillReader.grab


def _stall_bound(sink: ResultSink) -> float:
    """How long one delivery of `sink` may take while it counts as working: _SINK_STALL_S, or
    its own time-out (params "timeout_s") when that is shorter."""
    params = getattr(sink, "params", None)
    value = params.get("timeout_s") if isinstance(params, Mapping) else None
    try:
        own = float(value) if value is not None and not isinstance(value, bool) else _SINK_STALL_S
    except (TypeError, ValueError):
        return _SINK_STALL_S
    return own if 0.0 < own < _SINK_STALL_S else _SINK_STALL_S


def _stores_images(sink: ResultSink) -> bool:
    """Whether a sink keeps the overlay of NG and ERROR frames (the record-store sink)."""
    if not hasattr(sink, "bind_store"):
        return False
    params = getattr(sink, "params", None) or {}
    return bool(params.get("ng_image_save", True)) if isinstance(params, Mapping) else True


class _SinkWorker:
    """One sink's deliveries on its own thread, in the order they were handed over.

    `send` and `write_heartbeat` of one sink share its link, so both run here and never at
    the same time. The sink takes results from a backlog of at most _SINK_BACKLOG. While it
    is healthy (its last delivery worked within its time-out and the one in hand has not
    outlasted it), the inspection threads wait for room (wait_room) before handing a result
    over; a failing or stalled sink sheds instead: a result that does not fit is dropped for
    this sink and counted (warned once per burst). When the run
    ends, the results already handed over are delivered and the sink is closed by this
    thread; what is left when the stop gives up waiting is counted as given up, and a send
    still in hand then closes the sink when it returns. Failed deliveries are logged per
    burst: the first one, then one line with their number once a delivery works again or
    the sink is closed.
    """

    def __init__(self, engine: RuntimeEngine, run: _Run, sink: ResultSink, key: int) -> None:
        self.engine = engine
        self.run = run
        self.sink: Any = sink  # a PLC sink adds write_heartbeat
        self.key = key
        self.name = type(sink).__name__
        self._sends: collections.deque[tuple[InspectionResult, dict[str, Any]]] = collections.deque()
        self._busy = False  # a send in hand (it counts as waiting until done)
        self._beat: int | None = None  # a heartbeat value waiting, at most one
        self._cond = threading.Condition()
        self._closed = False  # no more results or heartbeats are taken
        self._final = False   # the figures are fixed: all delivered, or the rest given up
        # Whether the last delivery (or heartbeat write) worked within the time-out, and
        # since when the one in hand runs (monotonic; None when nothing is in hand).
        self._ok = True
        self._began: float | None = None
        self._stall_s = _stall_bound(sink)
        self.delivered = 0
        self.failed = 0
        self.dropped = 0
        self.given_up = 0
        # A sink whose peer is down fails every result: one line when that begins, one with
        # the count when a delivery works again (or the sink closes), not one per result.
        self._failures = BurstLog(logger, logging.WARNING,
                                  "%s could not deliver %s: %s (further failures are counted until a delivery works)",
                                  f"{self.name}: %d deliveries failed within %.1f s")
        # A sink that sheds in a flood drops one result after another while room comes and
        # goes: one line when that begins, one with the count once it has been quiet.
        self._drops = BurstLog(logger, logging.WARNING,
                               "%s is %d results behind: dropping results for this sink until it catches up "
                               "(the other sinks and the history go on)",
                               f"{self.name} caught up: %d results were dropped for it within %.1f s",
                               quiet_s=_DROPS_QUIET_S)
        self.thread = threading.Thread(target=self._loop, name=f"engine-sink-{self.name}", daemon=True)

    def _healthy(self, now: float) -> bool:
        """Under `_cond`: the last delivery worked and the one in hand has not outlasted the time-out."""
        return self._ok and (self._began is None or now - self._began <= self._stall_s)

    def wait_room(self, run: _Run) -> None:
        """Waits while the backlog is full and the sink healthy, so that it sets the pace.

        Ends as soon as there is room, the sink fails or its delivery in hand outlasts the
        time-out, or the run's figures are fixed (a stop gave up). The waits release the GIL.
        """
        with self._cond:
            while (not self._closed and not run.final and len(self._sends) + self._busy >= _SINK_BACKLOG
                   and self._healthy(time.monotonic())):
                self._cond.wait(_ROOM_SLICE_S)

    def submit(self, result: InspectionResult, context: dict[str, Any]) -> None:
        """Hands one result over without waiting; a full backlog drops it for this sink."""
        with self._cond:
            if self._closed:
                # The run stopped taking results: nothing more reaches this sink.
                self.given_up += 1
                return
            waiting = len(self._sends) + self._busy
            fits = waiting < _SINK_BACKLOG
            if fits:
                self._sends.append((result, context))
                self._cond.notify_all()
            else:
                self.dropped += 1
        if fits:
            self._drops.calm()
        else:
            self._drops.hit(self.name, waiting)

    def beat(self, value: int) -> None:
        """Hands one heartbeat over unless one is still waiting."""
        with self._cond:
            if self._closed or self._beat is not None:
                return
            self._beat = value
            self._cond.notify_all()

    def finish(self) -> None:
        """Takes no more results; the thread delivers what it holds, closes the sink and ends."""
        with self._cond:
            self._closed = True
            self._beat = None
            self._cond.notify_all()

    def give_up(self) -> tuple[int, bool]:
        """Counts what the sink still holds as given up and fixes its figures.

        Returns (results given up, whether a send is still in hand).
        """
        with self._cond:
            self._closed = True
            self._beat = None
            if self._final:
                return 0, False
            self._final = True
            n = len(self._sends) + self._busy
            self._sends.clear()
            self.given_up += n
            self._cond.notify_all()
            return n, self._busy

    def figures(self) -> SinkFigures:
        """delivered + failed + dropped + given_up + waiting = the results handed to this sink."""
        with self._cond:
            return {"sink": self.name, "delivered": self.delivered, "failed": self.failed,
                    "dropped": self.dropped, "given_up": self.given_up,
                    "waiting": 0 if self._final else len(self._sends) + self._busy}

    def _loop(self) -> None:
        from lorsa.io.sink.base import SinkError

        payload: Any  # a result and its context, or a heartbeat value
        while True:
            with self._cond:
                while not self._sends and self._beat is None and not self._closed:
                    self._cond.wait(_SINK_WAIT_S)
                if self._beat is not None:
                    kind, payload, self._beat = "beat", self._beat, None
                elif self._sends:
                    kind, payload = "send", self._sends.popleft()
                    self._busy = True
                else:
                    self._final = True
                    break
                began = self._began = time.monotonic()
            delivered = worked = False
            try:
                if kind == "send":
                    self.sink.send(*payload)
                    delivered = True
                else:
                    self.sink.write_heartbeat(payload)
                    worked = True
            except Exception as exc:
                what = f"frame {payload[0].frame_id}" if kind == "send" else "the heartbeat"
                # A SinkError says what failed; anything else is a fault worth its traceback.
                self._failures.hit(self.name, what, exc, traceback=not isinstance(exc, SinkError))
                self.engine._trouble(self.run, self.key, True)
            with self._cond:
                self._began = None
                if not (delivered or worked):
                    self._ok = False
                elif delivered:
                    # Only a delivery within the time-out makes the sink set the pace again
                    # (a heartbeat write that does nothing while disconnected proves nothing).
                    self._ok = time.monotonic() - began <= self._stall_s
                self._cond.notify_all()
            if kind == "send":
                with self._cond:
                    self._busy = False
                    if not self._final:  # once given up, a late outcome changes no figure
                        if delivered:
                            self.delivered += 1
                        else:
                            self.failed += 1
                    self._cond.notify_all()
                if delivered:
                    # Only a real delivery shows the link works: a heartbeat write that
                    # does nothing while disconnected proves nothing.
                    self._failures.calm()
                    self.engine._trouble(self.run, self.key, False)
        self._failures.end()
        self._drops.end()
        RuntimeEngine._close_quietly(self.sink)


class _Run:
    """What one run owns: its I/O objects, queue, threads, stop event and figures."""

    def __init__(self, product_id: str | None, io: dict[str, Any], camera: CameraDriver | None = None,
                 trigger: TriggerSource | None = None, sinks: Iterable[ResultSink] = ()) -> None:
        self.product_id: Any = product_id  # text; None only on the placeholder before the first run
        self.io = io
        # Always set on a run that starts; only the placeholder and refused runs have none.
        self.camera: Any = camera
        self.trigger: Any = trigger
        self.sinks = list(sinks)
        self.stop = threading.Event()
        self.queue = BackpressureQueue()
        self.workers: list[_SinkWorker] = []
        self.threads: list[threading.Thread] = []
        self.heartbeat: Heartbeat | None = None
        self.with_overlay: bool | None = None
        # The frame queue holds triggers whose frames are read as they are taken (a folder
        # replay), rather than frames read at the trigger.
        self.read_on_take = False
        self.read_apart = False  # and its frame is picked in turn, then read outside the turn
        self.seq = 0
        self.beats = 0
        # What is failing right now ("camera", or a sink's key); the run is RUNNING again
        # once this is empty.
        self.failing: set[str | int] = set()
        self.detail: str | None = None  # why the run could not start
        self.taught: list[dict[str, str]] = []  # the modules taught anew at its start
        self.hold: _files.ProductLock | None = None  # on the product folder, while the run is active
        # The inspection lanes: frames are numbered as they are taken from the queue and
        # reported in that order.
        self.take_lock = threading.Lock()
        self.turn = threading.Condition()
        self.next_ticket = 0
        self.next_report = 0
        self.taken_at = 0.0  # when the last frame was taken for inspection (never goes back)
        # The figures, under `lock`. Once `final` is set (at the end of stop) nothing
        # changes them any more; what was still on its way then counts as discarded.
        self.lock = threading.Lock()
        self.taken_cond = threading.Condition(self.lock)  # a fire was taken
        self.stopping = False
        self.drained = False  # nothing more is put into the frame queue
        self.final = False
        self.fired = 0
        self.taken = 0
        self.grab_failed = 0
        self.inspected = 0
        self.discarded = 0
        self.dropped = 0
        self.counts: dict[str, int] = {"total": 0, "OK": 0, "NG": 0, "ERROR": 0}
        self.last: LastResult | None = None

    @property
    def trigger_source(self) -> str:
        section = self.io.get("trigger")
        if not isinstance(section, Mapping):
            section = {}
        return str(section.get("source") or factory._DEFAULT_TRIGGER_SOURCE)

    def freeze(self) -> None:
        """Ends the figures: whatever was fired and is neither inspected, dropped nor
        failed at the grab was discarded by the stop."""
        with self.lock:
            if self.final:
                return
            self.final = True
            self.dropped = self.queue.dropped
            self.discarded = self.fired - self.inspected - self.dropped - self.grab_failed

    def figures(self) -> _RunFigures:
        with self.lock:
            dropped = self.dropped if self.final else self.queue.dropped
            pending = 0 if self.final else self.fired - self.inspected - dropped - self.grab_failed
            return {"fired": self.fired, "inspected": self.inspected, "dropped": dropped,
                    "grab_failed": self.grab_failed, "discarded": self.discarded, "pending": pending,
                    "counts": cast(VerdictCounts, dict(self.counts)),
                    "last": self.last.copy() if self.last is not None else None}


class RuntimeEngine:
    """Drives runs: trigger, grab, queue, inspect, report to every sink."""

    def __init__(self, config: SiteConfig, products: ProductStore, inspection: InspectionService,
                 record_vault: RecordVault) -> None:
        """An idle engine: `config` gives the site's ``io`` section, `products` the product
        definitions, `inspection` runs their modules and `record_vault` is the record store
        bound to the record-store sink."""
        self.config = config
        self.products = products
        self.inspection = inspection
        self.record_vault = record_vault
        self.state = StateMachine()
        self._lock = threading.Lock()        # the run slot; held briefly, never across I/O
        self._life = threading.Lock()        # one start or stop at a time; held across their I/O
        self._state_lock = threading.Lock()  # a test of the phase and the moves it leads to
        self._run: _Run | None = None        # the active run, published once its threads run
        self._last = _Run(None, {})          # the run whose figures the status shows: none yet
        self._last.final = True
        self._starting = False
        self._retired = False

    # -- queries ---------------------------------------------------------------------

    def is_running(self) -> bool:
        """True while a run is active (or being started)."""
        return self._run is not None or self._starting

    def status(self) -> RunStatus:
        """The run phase, product, counters, trigger accounting, per-sink figures and the last result.

        Of the active run, else of the last one (until the next start). Never waits for a
        start or stop in progress.
        """
        with self._lock:
            run, last = self._run, self._last
        shown = run if run is not None else last
        state = self.state.state.value
        fig = shown.figures()
        counts = fig.pop("counts")
        last_result = fig.pop("last")
        out: RunStatus = {"state": state, "product_id": shown.product_id, "running": run is not None,
                          "counts": counts, "dropped": fig["dropped"], "triggers": fig,
                          "sinks": [w.figures() for w in shown.workers], "last": last_result}
        if shown.detail is not None:
            out["detail"] = shown.detail
        return out

    def update_config(self, config: SiteConfig) -> None:
        """Takes a new site configuration; its I/O applies from the next run start."""
        self.config = config

    @property
    def start_lock(self) -> threading.Lock:
        """The lock every start and stop holds. The application context holds it from its
        is-running test until it has replaced this engine, so no run starts in between."""
        return self._life

    def retire(self) -> None:
        """Takes the engine out of service: every later start is refused with EngineError.

        Called by the application context, with `start_lock` held, once a new engine on a
        new artifacts folder has replaced this one.
        """
        self._retired = True

    # -- run start and stop ------------------------------------------------------------

    def start(self, product_id: str) -> list[dict[str, str]]:
        """Starts a run for the product: builds, binds and opens camera, trigger and sinks.
        Returns the inspection modules taught anew for it (see InspectionService.prepare).

        Raises EngineError while a run is active, starting or stopping, ValueError for an
        unknown product and RunStartError when a part of the run cannot be built or opened.
        The engine's lock is not held while the I/O opens, so status() answers meanwhile.
        """
        if not self._life.acquire(blocking=False):
            raise EngineError("a run is already active" if self._run is not None
                              else "a run is being started or stopped")
        try:
            if self._run is not None:
                raise EngineError("a run is already active")
            if self._retired:
                raise EngineError("the artifacts folder was changed meanwhile; start the run again")
            if not self.products.exists(product_id):
                raise ValueError(f"unknown product: {product_id}")
            self._starting = True
            try:
                # Held from here until the run ends: an import in any process then leaves the product as it is.
                hold = self._hold(product_id)
                try:
                    run = self._build(product_id)
                    self._open(run)
                except BaseException:
                    hold.release()
                    raise
                run.hold = hold
            finally:
                self._starting = False
        finally:
            self._life.release()
        logger.info("run started for product %s", product_id)
        return run.taught

    def _hold(self, product_id: str) -> _files.ProductLock:
        """The run's hold on its product folder; a start that cannot take it is refused."""
        try:
            return _files.run_hold(self.products.path(product_id), timeout=_HOLD_WAIT_S)
        except (OSError, ValueError) as exc:
            logger.error("run start for product %s refused: %s", product_id, exc)
            self._refused(_Run(product_id, {}), exc)
            raise RunStartError(str(exc)) from exc

    def _build(self, product_id: str) -> _Run:
        """The run's parts, built and bound but not opened; a failure refuses the start."""
        try:
            definition = self.products.get(product_id)
            io = _merge(_site_io(self.config), definition.get("io") or {})
            camera = factory.build_camera(io)
            trigger = factory.build_trigger(io)
            factory.check_parts(io, camera, trigger)  # their settings, before anything opens
            sinks = factory.build_sinks(io)
            for sink in sinks:
                if hasattr(sink, "bind_store"):
                    sink.bind_store(self.record_vault)
            if hasattr(trigger, "bind_camera"):
                trigger.bind_camera(camera)
            taught = self.inspection.prepare(product_id)
        except Exception as exc:
            logger.error("run start for product %s refused: %s", product_id, exc)
            self._refused(_Run(product_id, {}), exc)
            raise RunStartError(str(exc)) from exc
        run = _Run(product_id, io, camera, trigger, sinks)
        run.taught = taught
        if not any(hasattr(s, "bind_store") for s in sinks):
            # A product's io.sinks replaces the site's list; without ledger_feed nothing is recorded.
            logger.warning("product %s: its sinks keep no history (add a ledger_feed sink to keep one)", product_id)
        # Overlays are rendered only for the frames a sink stores them for.
        run.with_overlay = None if any(_stores_images(s) for s in sinks) else False
        run.read_on_take = _reads_stored_frames(camera)
        run.read_apart = run.read_on_take and _reads_in_two_steps(camera)
        return run

    def _open(self, run: _Run) -> None:
        with self._state_lock:
            if self.state.state == RuntimeState.ERROR:
                self.state.transition(RuntimeState.RECOVERING)
            self.state.transition(RuntimeState.RUNNING)
        opened = []
        try:
            for part in [run.camera, run.trigger, *run.sinks]:
                part.open()
                opened.append(part)
        except Exception as exc:
            logger.error("run start for product %s failed while opening its I/O: %s", run.product_id, exc)
            for part in reversed(opened):
                self._close_quietly(part)
            if run.camera not in opened:
                self._close_quietly(run.camera)
            # Back to idle, as a start refused before opening leaves it: no run is active.
            with self._state_lock:
                self.state.transition(RuntimeState.IDLE)
            self._refused(run, exc)
            raise RunStartError(str(exc)) from exc
        run.workers = [_SinkWorker(self, run, sink, i) for i, sink in enumerate(run.sinks)]
        run.heartbeat = Heartbeat(beat_fn=functools.partial(self._beat, run))
        run.threads = [threading.Thread(target=self._acquire_loop, args=(run,), name="engine-acquire", daemon=True)]
        run.threads += [threading.Thread(target=self._inspect_loop, args=(run, lane), name=f"engine-inspect-{lane}",
                                         daemon=True) for lane in range(_INSPECT_LANES)]
        # Published only once every thread runs: a stop always finds a whole run.
        for w in run.workers:
            w.thread.start()
        run.heartbeat.start()
        for t in run.threads:
            t.start()
        with self._lock:
            self._run = self._last = run

    def _refused(self, run: _Run, exc: BaseException) -> None:
        run.detail = f"run start failed: {exc}"
        run.final = True
        with self._lock:
            self._last = run

    def stop(self) -> None:
        """Ends the active run and closes its I/O; nothing when no run is active.

        The fires already answered are still taken and grabbed, the frames grabbed are
        inspected and their results delivered, so no result of the run is lost. All of it
        shares one bound (_STOP_S, ten seconds, after at most two for the heartbeat): what is
        still on its way when it runs out is counted, fires and frames as discarded and the
        results a sink still holds as given up for that sink (each logged), and a sink still
        in a send is closed by its own thread when that send returns. A start in progress is
        waited for, then its run is stopped.
        """
        with self._life:
            run = self._run
            if run is None:
                return
            deadline = time.monotonic() + _STOP_S
            with run.lock:
                run.stopping = True  # no more fires: the pending ones are all there is
            run.stop.set()
            if run.heartbeat is not None:  # set on every run that started
                run.heartbeat.stop()
            acquire, *lanes = run.threads
            # The fires answered "fired" and not yet taken are taken and grabbed first.
            with run.taken_cond:
                while run.taken < run.fired and acquire.is_alive() and time.monotonic() < deadline:
                    run.taken_cond.wait(min(0.1, max(0.0, deadline - time.monotonic())))
            try:
                run.trigger.stop()
            except Exception:
                logger.exception("trigger stop failed")
            self._join(acquire, deadline)
            # Nothing more is grabbed: the inspection threads empty the queue and end.
            with run.lock:
                run.drained = True
            run.queue.close()
            for lane in lanes:
                self._join(lane, deadline)
            run.freeze()
            for w in run.workers:
                w.finish()
            for w in run.workers:
                self._join(w.thread, deadline)
            for w in run.workers:
                given_up, busy = w.give_up()
                if given_up:
                    logger.warning("%s: %d results given up at stop (not delivered within the stop's %.0f s)",
                                   w.name, given_up, _STOP_S)
                if busy:
                    logger.warning("%s is still in a send; it is closed when that send returns", w.name)
            for part in [run.trigger, run.camera]:
                self._close_quietly(part)
            with self._lock:
                self._run = None
            if run.hold is not None:
                run.hold.release()  # an import may replace the product from now on
            with self._state_lock:
                if self.state.state != RuntimeState.IDLE:
                    self.state.transition(RuntimeState.IDLE)
            fig = run.figures()
            logger.info("run stopped for product %s: %d fired, %d inspected, %d dropped, %d grab_failed, "
                        "%d discarded", run.product_id, fig["fired"], fig["inspected"], fig["dropped"],
                        fig["grab_failed"], fig["discarded"])
            for w in run.workers:
                f = w.figures()
                logger.info("sink %s: %d delivered, %d failed, %d dropped, %d given up", f["sink"], f["delivered"],
                            f["failed"], f["dropped"], f["given_up"])

    def fire_trigger(self, meta: dict[str, Any] | None = None, *, wake: bool = True) -> None:
        """Fires the active run's software trigger with `meta` travelling on its event.

        A ``frame_id`` in `meta` (text or integer) names the frame in the results. Raises
        EngineError when no run is active or its trigger is not the software trigger, and
        EngineBusy when the run already holds _PENDING_MAX fires it has not taken.

        With ``wake=False`` the fire is counted and queued but the run's threads are not
        woken for it: the caller answers its client first and then calls wake_trigger()
        (without it the fire is still taken, at the end of the trigger's 0.2 s wait slice).
        """
        run = self._run
        if run is None:
            raise EngineError("no run is active")
        from lorsa.io.trigger.software import SoftwareTrigger

        if not isinstance(run.trigger, SoftwareTrigger):
            raise EngineError(f"the configured trigger is not the software trigger (trigger.source={run.trigger_source})")
        with run.lock:
            if run.stopping:
                raise EngineError("no run is active")
            pending = run.fired - run.taken
            if pending >= _PENDING_MAX:
                raise EngineBusy(f"{pending} triggers are still waiting to be taken; fire again later")
            run.fired += 1
            if wake:
                run.trigger.fire(meta)
            else:
                run.trigger.fire(meta, False)

    def wake_trigger(self) -> None:
        """Wakes the active run for the fires queued with ``fire_trigger(wake=False)``.

        Harmless when nothing is queued or no run is active (a run stopped meanwhile takes
        or discards its fires itself).
        """
        run = self._run
        if run is not None:
            from lorsa.io.trigger.software import SoftwareTrigger

            if isinstance(run.trigger, SoftwareTrigger):
                run.trigger.wake()

    # -- the run's threads -------------------------------------------------------------

    def _acquire_loop(self, run: _Run) -> None:
        from lorsa.io.trigger.software import SoftwareTrigger

        # A software fire is counted when it is fired; any other trigger fires as it is taken.
        software = isinstance(run.trigger, SoftwareTrigger)
        while True:
            if run.stop.is_set():
                # A stop ends the taking, except of the software fires already answered.
                with run.lock:
                    if not software or run.taken >= run.fired or run.final:
                        break
            try:
                event = run.trigger.wait_for_trigger()
            except Exception:
                logger.exception("waiting for a trigger failed")
                if run.stop.wait(1.0):
                    break
                continue
            if event is None:
                break
            with run.lock:
                if run.final:
                    break
                run.taken += 1
                if not software:
                    run.fired += 1
                if run.stopping:  # only a stop waits for the fires to be taken
                    run.taken_cond.notify_all()
            if run.read_on_take:
                # Read by the inspection thread that takes it: a dropped trigger costs no read.
                run.queue.put((event, None))
                continue
            image = self._grab(run)
            if image is None:
                self._grab_failed(run)
                continue
            run.queue.put((self._frame_id(run, event), image))

    @staticmethod
    def _frame_id(run: _Run, event):
        """The frame id a grabbed frame carries: the trigger's own, else the run's sequence."""
        run.seq += 1
        meta = getattr(event, "meta", None) or {}
        frame_id = meta.get("frame_id", run.seq) if isinstance(meta, Mapping) else run.seq
        if isinstance(frame_id, bool) or not isinstance(frame_id, (str, int)):
            frame_id = run.seq
        return frame_id

    @staticmethod
    def _grab_failed(run: _Run) -> None:
        with run.lock:
            if not run.final:
                run.grab_failed += 1

    def _grab(self, run: _Run, first: Callable[[], Any] | None = None) -> npt.NDArray[np.uint8] | None:
        """A frame (`first()` as the first attempt when given, else a grab), retried with
        back-off by grabs; None when every attempt failed."""
        try:
            image = first() if first is not None else run.camera.grab()
        except Exception as exc:
            logger.warning("grab failed: %s", exc)
        else:
            self._trouble(run, "camera", False)
            return image
        # A failed grab is retried with back-off; the phase shows the recovery.
        self._trouble(run, "camera", True)
        got: list[npt.NDArray[np.uint8]] = []

        def attempt() -> None:
            got.append(run.camera.grab())

        if retry_with_backoff(attempt, max_retries=_GRAB_RETRIES, backoff_s=_GRAB_BACKOFF_S,
                              stop_event=run.stop, label="camera grab"):
            self._trouble(run, "camera", False)
            return got[-1]
        with self._state_lock:
            if not run.stop.is_set() and self.state.state != RuntimeState.ERROR:
                self.state.transition(RuntimeState.ERROR)
        return None

    def _inspect_loop(self, run: _Run, lane: int = 0) -> None:
        while True:
            with run.take_lock:
                # Once drained, an empty queue stays empty: no waiting out a slice at stop.
                item = run.queue.get(0 if run.drained else 0.5)
                if item is None:
                    if run.drained or run.final:
                        break
                    continue
                frame_id, image = item
                picked = None  # a folder replay's file, read below outside the lock
                if image is None:
                    # A trigger whose frame is read now, in the order the triggers came: its
                    # file is picked here and read by this lane while the other takes the next
                    # (a reader that cannot pick reads here, one read at a time).
                    event = frame_id
                    picked = self._pick(run)
                    if picked is None:
                        image = self._grab(run)
                        if image is None:
                            self._grab_failed(run)
                            continue
                    frame_id = self._frame_id(run, event)
                ticket = run.next_ticket
                run.next_ticket += 1
                # Stamped in the order the frames are taken, which is the order they are
                # reported in: the history's times never go back, whichever lane finishes
                # first (nor when the wall clock is set back during the run).
                taken_at = run.taken_at = max(time.time(), run.taken_at)
            go_on = True
            try:
                if picked is not None:
                    image = self._grab(run, functools.partial(run.camera.read_file, picked))
                    if image is None:
                        # Its turn passes on (below) once the frames taken before it reported.
                        self._grab_failed(run)
                        with run.turn:
                            while run.next_report != ticket:
                                run.turn.wait(0.5)
                        continue
                try:
                    result = self.inspection.inspect(run.product_id, image, frame_id,
                                                     with_overlay=run.with_overlay, lane=lane)
                except Exception as exc:
                    logger.exception("inspection of frame %s failed", frame_id)
                    result = InspectionResult.error("service", str(exc))
                    result.frame_id = frame_id
                result.inspected_at = taken_at
                with run.turn:
                    while run.next_report != ticket:
                        run.turn.wait(0.5)
                # The stop gave up waiting: this frame and the rest are discarded.
                go_on = self._report(run, result, image)
            except Exception:
                # This thread must outlive one bad frame.
                logger.exception("reporting frame %s failed", frame_id)
            finally:
                with run.turn:
                    run.next_report = max(run.next_report, ticket + 1)
                    run.turn.notify_all()
            if not go_on:
                break

    @staticmethod
    def _pick(run: _Run) -> Any:
        """The file a folder replay's next frame is read from, or None to grab it whole (the
        reader reads in one step, or picking failed: the grab retries and counts)."""
        if not run.read_apart:
            return None
        try:
            return run.camera.next_file()
        except Exception:
            return None

    def _report(self, run: _Run, result: InspectionResult, image: npt.NDArray[np.uint8]) -> bool:
        verdict = result.verdict.value
        context = {"product_id": run.product_id, "image": image}
        # A healthy sink sets the pace: this lane waits for room in its backlog (the other
        # lane waits for its turn behind it and the frame queue fills), so that the surplus is
        # refused at the door rather than dropped after inspection.
        for w in run.workers:
            w.wait_room(run)
        with run.lock:
            if run.final:
                return False
            run.inspected += 1
            run.counts["total"] += 1
            run.counts[verdict] = run.counts.get(verdict, 0) + 1
            run.last = {"verdict": verdict, "score": result.score, "frame_id": result.frame_id,
                        "inspected_at": result.inspected_at}
            # Handed over with the count (never waiting): every sink accounts for every
            # inspected result, also when the stop freezes the figures right after.
            for w in run.workers:
                w.submit(result, context)
        return True

    def _beat(self, run: _Run, now: float) -> None:
        run.beats = (run.beats + 1) & 0xFFFF
        for w in run.workers:
            if hasattr(w.sink, "write_heartbeat"):
                w.beat(run.beats)

    # -- helpers -----------------------------------------------------------------------

    def _trouble(self, run: _Run, key: str | int, failed: bool) -> None:
        """Something of the run failed, or worked again: RECOVERING while anything fails,
        back to RUNNING once nothing does."""
        if not failed and key not in run.failing:
            return  # the common case: nothing to recover from
        with self._state_lock:
            if run.stop.is_set():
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
    def _close_quietly(part: Any) -> None:
        try:
            part.close()
        except Exception:
            logger.exception("closing %s failed", type(part).__name__)
