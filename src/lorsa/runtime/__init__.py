"""Run-time primitives (state machine, frame queue, heartbeat, retry back-off) and the run engine."""
