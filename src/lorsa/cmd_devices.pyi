"""
`lorsa io`: field-test actions for cameras, triggers and PLC outputs, run by hand on site.

Each `cmd_*` handler takes the parsed arguments and returns the exit status (0 success, 1 failure);
results go to standard output, failures to standard error, outcome lines begin with `OK`, `BAD`
or `DIM`.
"""
from __future__ import annotations
import argparse
import collections.abc
import typing
# What `add_parser` is given: the object `ArgumentParser.add_subparsers()` returns.
type _SubParsers = argparse._SubParsersAction[argparse.ArgumentParser]
class _KvPairs:
    """
    Lazy (key, converted value) pairs of KEY=VALUE texts.
    """
    def __iter__(self) -> _KvPairs:
        ...
    def __next__(self) -> tuple[str, bool | int | float | str]:
        ...
def _coerce(raw: str) -> bool | int | float | str:
    """
    true/false (any case), an int, a float, or the text itself.
    """
def _kv(pairs: collections.abc.Iterable[str] | None) -> _KvPairs:
    """
    (key, value) pairs of KEY=VALUE texts, values converted to bool/int/float where they read as one.
    """
def _kv_dict(pairs: collections.abc.Iterable[str] | None) -> dict[str, bool | int | float | str]:
    """
    The KEY=VALUE pairs as a dict; a later key wins.
    """
def _pair(text: str) -> str:
    """
    The argparse type of --param and --meta: the text itself, or ArgumentTypeError when it has no
    '=' or no key before it.
    """
def _print(info: collections.abc.Mapping[str, typing.Any], keys: collections.abc.Iterable[str] = ()) -> None:
    """
    Prints key/value lines of a map, skipping missing, None and empty-text values.
    """
def _quiet_library_logs() -> None:
    """
    Silences the Modbus library's own log lines unless LORSA_DEBUG is set (the io commands call it
    once their logging is set up).
    """
def quiet_library_logs() -> None:
    """
    Silences the Modbus library's own log lines unless LORSA_DEBUG is set (serve calls it once its
    logging is set up).
    """
def add_parser(sub: _SubParsers) -> None:
    """
    Attaches the `io` command and its actions (fake-plc, sink-test, coil-pulse, cameras, capture,
    trigger, help) to `sub`, the object the main parser's `add_subparsers()` returned.
    """
def cmd_cameras(args: argparse.Namespace) -> int:
    """
    `lorsa io cameras`: lists the GenTL producers found and the cameras that answer. Returns 0.
    """
def cmd_capture(args: argparse.Namespace) -> int:
    """
    `lorsa io capture`: grabs one frame with camera driver `args.driver` and writes it to `args.out`.
    Returns 1 when the camera or the file fails, else 0.
    """
def cmd_coil_pulse(args: argparse.Namespace) -> int:
    """
    `lorsa io coil-pulse`: switches coil `args.coil` of the PLC at `args.host`:`args.port` on, holds it
    `args.hold_ms` and switches it off again (one rising edge). Returns 1 when the PLC cannot be reached or
    a write fails, else 0.
    """
def cmd_fake_plc(args: argparse.Namespace) -> int:
    """
    `lorsa io fake-plc`: runs a Modbus TCP PLC simulator on each of `args.port` (comma separated) and
    prints the watched registers and coils as they change, until Ctrl+C (then 0). Returns 1 when an
    option is out of range or a simulator cannot be started.
    """
def cmd_help(args: argparse.Namespace) -> int:
    """
    `lorsa io` / `lorsa io help`: prints the examples page, or with `args.walkthrough` the step-by-step
    walkthrough (Korean in Korean mode). Returns 0.
    """
def cmd_sink_test(args: argparse.Namespace) -> int:
    """
    `lorsa io sink-test TYPE`: builds the result sink `args.type` from the options and probes its
    connection without writing, printing the probe's findings. Returns 0 when the probe succeeded, else 1.
    """
def cmd_trigger(args: argparse.Namespace) -> int:
    """
    `lorsa io trigger`: fires the software trigger of the server at `args.url`, with `args.meta`
    pairs, within `args.timeout` seconds. Returns 0 when the server accepted it, else 1.
    """
BAD: str
DIM: str
OK: str
_EXAMPLES: str
_REPLY_LIMIT: int
_WALKTHROUGH: str
