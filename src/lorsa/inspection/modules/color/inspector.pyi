"""
Colour inspector: mean L*a*b* of the frame against a taught reference colour by CIEDE2000
"""
from __future__ import annotations
import lorsa.inspection.base
from lorsa.inspection.modules.color.analyzer import delta_e
from lorsa.inspection.modules.color.analyzer import mean_lab
from lorsa.inspection.modules.color import overlay as overlay_render
from lorsa.utils.imaging import validate_image
import typing
__all__: list[str] = ['ColorInspector', 'delta_e', 'mean_lab', 'overlay_render', 'validate_image']
class ColorInspector(lorsa.inspection.base.BaseInspector):
    """
    Inspection module "color": teaches a reference L*a*b* colour from golden samples or the setting 'expected', and judges a frame OK when its CIEDE2000 difference stays within the tolerance.
    """
    name: typing.ClassVar[str] = 'color'
    def __init__(self) -> None:
        ...
    def inspect(self, image: typing.Any, model_state: typing.Any, *, with_overlay: typing.Any = True) -> typing.Any:
        """
        Judge one frame against the taught colour; returns an InspectionResult (ERROR when untaught).
        """
    def teach(self, images: typing.Any, config: typing.Any) -> typing.Any:
        """
        Teach the reference colour and tolerance; returns a ModelState for module "color".
        """
def _as_float(v: typing.Any) -> typing.Any:
    """
    None for None and the empty text, otherwise float(v) (a text that is no number raises ValueError).
    """
_DEFAULT_TOLERANCE: float
