"""Text arguments of the compiled modules behave as Python's own text functions: a str
that UTF-8 cannot encode raises UnicodeEncodeError, and bytes are not text (TypeError)."""
import pytest

from lorsa.inspection import registry
from lorsa.inspection.base import ModelState
from lorsa.io.sink.plc_word_sink import PlcWordSinkSink
from lorsa.io.trigger.coil_watch import CoilWatchTrigger
from lorsa.management.record_vault import RecordVault

LONE = "part\udc80"

# Each takes its text where the surrogate or the bytes are put.
CALLS = {
    "ModelState module": lambda text: ModelState(text),
    "ModelState product_id": lambda text: ModelState("color", text),
    "ModelState.module set": lambda text: setattr(ModelState("color"), "module", text),
    "registry.get": lambda text: registry.get(text),
    "plc sink host": lambda text: PlcWordSinkSink({"host": text}).host,
    "coil trigger edge": lambda text: CoilWatchTrigger({"edge": text}).edge,
}


@pytest.mark.parametrize("call", CALLS)
def test_a_lone_surrogate_is_a_unicode_encode_error(call):
    with pytest.raises(UnicodeEncodeError):
        CALLS[call](LONE)


@pytest.mark.parametrize("call", ["ModelState module", "ModelState product_id", "ModelState.module set",
                                  "registry.get"])
def test_bytes_are_not_text(call):
    with pytest.raises(TypeError):
        CALLS[call](b"\xff")


def test_history_picture_name_with_a_lone_surrogate(tmp_path):
    with pytest.raises(UnicodeEncodeError):
        RecordVault(tmp_path).image_path("p", LONE + ".jpg")
