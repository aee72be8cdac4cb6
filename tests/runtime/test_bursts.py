"""Per-burst logging of events that come in floods."""
from __future__ import annotations

import logging
import threading

from lorsa.runtime.bursts import BurstLog


def _log(caplog, quiet_s=0.0):
    caplog.set_level(logging.INFO, logger="lorsa.test.bursts")
    return BurstLog(logging.getLogger("lorsa.test.bursts"), logging.WARNING, "refused %s", "%d refused in %.1f s",
                    quiet_s=quiet_s)


def _lines(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "lorsa.test.bursts"]


def test_one_line_per_burst_and_its_count_when_it_ends(caplog):
    burst = _log(caplog)
    burst.calm()  # nothing to end
    assert [burst.hit(i) for i in range(5)] == [True, False, False, False, False]
    burst.calm()
    assert burst.hit("x")  # a new burst
    burst.calm()  # a burst of one: its first line says all
    lines = _lines(caplog)
    assert lines[0] == "refused 0" and lines[1].startswith("5 refused in ") and lines[2:] == ["refused x"]


def test_a_burst_lasts_until_it_has_been_quiet(caplog):
    burst = _log(caplog, quiet_s=60.0)
    burst.hit(1)
    burst.hit(2)
    burst.calm()  # the last event is recent: the burst goes on
    assert _lines(caplog) == ["refused 1"]
    burst.end()  # at a stop: ended at once
    burst.end()
    assert _lines(caplog)[1:] == ["2 refused in 0.0 s"]


def test_events_from_many_threads_are_all_counted(caplog):
    burst = _log(caplog)

    def flood():
        for _ in range(500):
            burst.hit("t")

    threads = [threading.Thread(target=flood) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    burst.end()
    lines = _lines(caplog)
    assert len(lines) == 2 and lines[0] == "refused t" and lines[1].startswith("4000 refused in ")
