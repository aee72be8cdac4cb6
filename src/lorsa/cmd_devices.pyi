"""
`lorsa io`: field-test actions for cameras, triggers and PLC outputs
"""
from __future__ import annotations
import typing
__all__: list[str] = ['BAD', 'DIM', 'OK', 'add_parser', 'cmd_cameras', 'cmd_capture', 'cmd_coil_pulse', 'cmd_fake_plc', 'cmd_help', 'cmd_sink_test', 'cmd_trigger']
class _KvPairs:
    """
    Lazy (key, converted value) pairs of KEY=VALUE texts.
    """
    def __iter__(self) -> typing.Any:
        ...
    def __next__(self) -> tuple:
        ...
def _coerce(raw: typing.Any) -> typing.Any:
    """
    true/false (any case), an int, a float, or the text itself.
    """
def _kv(pairs: typing.Any) -> typing.Any:
    """
    (key, value) pairs of KEY=VALUE texts, values converted to bool/int/float where they read as one.
    """
def _kv_dict(pairs: typing.Any) -> dict:
    """
    The KEY=VALUE pairs as a dict; a later key wins.
    """
def _print(info: typing.Any, keys: typing.Any = ()) -> None:
    """
    Prints key/value lines of a map, skipping missing, None and empty-text values.
    """
def _quiet_library_logs() -> None:
    """
    Silences the Modbus library's own log lines unless LORSA_DEBUG is set.
    """
def add_parser(sub: typing.Any) -> None:
    """
    Attaches the `io` command and its actions to the main command's sub-parsers.
    """
def cmd_cameras(args: typing.Any) -> int:
    """
    Lists the GenTL producers and the cameras that answer.
    """
def cmd_capture(args: typing.Any) -> int:
    """
    Grabs one frame from a camera driver into an image file.
    """
def cmd_coil_pulse(args: typing.Any) -> int:
    """
    Switches a PLC coil on, holds it, and switches it off again (one rising edge).
    """
def cmd_fake_plc(args: typing.Any) -> int:
    """
    Runs fake PLCs on one or more ports and prints what is written to them until Ctrl+C.
    """
def cmd_help(args: typing.Any) -> int:
    """
    Prints the examples page, or the walkthrough with --walkthrough.
    """
def cmd_sink_test(args: typing.Any) -> int:
    """
    Probes a result sink's connection without writing.
    """
def cmd_trigger(args: typing.Any) -> int:
    """
    Fires the software trigger of a running server.
    """
BAD: str
DIM: str
OK: str
_EXAMPLES: str
_REPLY_LIMIT: int
_WALKTHROUGH: str
