"""
Inspection bases: BaseInspector (teach/inspect) and ModelState (the taught state)
"""
from __future__ import annotations
import typing
__all__: list[str] = ['BaseInspector', 'ModelState']
class ModelState:
    """
    What teaching one inspection module leaves for one product.
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    module: str
    params: typing.Any
    product_id: str
    @staticmethod
    def from_dict(d: typing.Any) -> ModelState:
        """
        A state from a map written by to_dict().
        """
    def __eq__(self, arg0: typing.Any) -> typing.Any:
        ...
    def __init__(self, module: str, product_id: str = 'unknown', threshold: typing.SupportsFloat | typing.SupportsIndex = 0.0, params: typing.Any = None) -> None:
        ...
    def __repr__(self) -> str:
        ...
    def to_dict(self) -> dict:
        """
        The state as a plain map (module, product_id, threshold, params) for keeping as JSON.
        """
    @property
    def threshold(self) -> float:
        ...
    @threshold.setter
    def threshold(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class BaseInspector:
    """
    Base of every inspection module: a class attribute `name` (the registry key), teach() and inspect().
    """
    name: typing.ClassVar[str] = ''
    def __init__(self) -> None:
        ...
    def inspect(self, image: typing.Any, model_state: typing.Any, *, with_overlay: typing.Any = True) -> typing.Any:
        """
        Judge one frame with the taught state (None inspects as untaught); returns an InspectionResult.
        """
    def teach(self, images: typing.Any, config: typing.Any) -> typing.Any:
        """
        Teach from good sample frames (possibly none) and the product's settings; returns a ModelState.
        """
