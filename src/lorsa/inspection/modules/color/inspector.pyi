"""
Colour inspector: mean L*a*b* of the frame against a taught reference colour by CIEDE2000
"""
from __future__ import annotations
import collections.abc
import lorsa.inspection.base
from lorsa.inspection.modules.color import overlay as overlay_render
from lorsa.inspection.modules.color.analyzer import delta_e as delta_e
from lorsa.inspection.modules.color.analyzer import mean_lab as mean_lab
import lorsa.schemas.common
from lorsa.utils.imaging import validate_image as validate_image
import numpy
import typing
class ColorInspector(lorsa.inspection.base.BaseInspector):
    """
    Inspection module "color": teaches a reference L*a*b* colour from golden samples or the setting 'expected', and judges a frame OK when its CIEDE2000 difference stays within the tolerance.
    """
    name: typing.ClassVar[str] = 'color'
    def __init__(self) -> None:
        ...
    def check_config(self, config: collections.abc.Mapping[str, typing.Any]) -> None:
        """
        Check the settings teach() reads ('tolerance', 'expected') without teaching, as a run start does
        (L within 0 to 100, a* and b* within -128 to 127, no yes/no for the tolerance); ValueError
        naming the setting that is malformed.
        """
    def inspect(self, image: numpy.ndarray, model_state: lorsa.inspection.base.ModelState | None, *, with_overlay: bool | None = True) -> lorsa.schemas.common.InspectionResult:
        """
        Judge one frame against the taught colour: OK while its CIEDE2000 difference stays within the
        tolerance; returns an InspectionResult (verdict ERROR when untaught). The overlay is rendered
        when with_overlay is true, and with None only for an NG result.
        """
    def teach(self, images: collections.abc.Iterable[numpy.ndarray] | None, config: collections.abc.Mapping[str, typing.Any]) -> lorsa.inspection.base.ModelState:
        """
        Teach the reference colour: the mean L*a*b* of the golden samples, or the config's 'expected'
        text 'L,a,b' (which wins), with config's 'tolerance' (default 12.0) as threshold; returns a
        ModelState for module "color". ValueError when neither a sample nor 'expected' gives a colour,
        or a setting is malformed.
        """
def _as_float(v: object) -> float | None:
    """
    None for None and the empty text, otherwise float(v) (a text that is no number raises ValueError).
    """
_DEFAULT_TOLERANCE: float
