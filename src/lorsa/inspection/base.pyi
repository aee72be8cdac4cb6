"""
Inspection bases: BaseInspector, the base class of every inspection module (teach and inspect),
and ModelState, what teaching one module leaves for one product.
"""
from __future__ import annotations
import collections.abc
import lorsa.schemas.common
import numpy
import typing
class ModelState:
    """
    What teaching one inspection module leaves for one product.
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    @staticmethod
    def from_dict(d: collections.abc.Mapping[str, typing.Any]) -> ModelState:
        """
        A state from a map written by to_dict(); product_id and threshold may be missing or None.
        KeyError when the map has no "module".
        """
    def __eq__(self, arg0: object) -> bool:
        ...
    def __init__(self, module: str, product_id: str = 'unknown', threshold: typing.SupportsFloat | typing.SupportsIndex = 0.0, params: dict[str, typing.Any] | None = None) -> None:
        """
        A taught state of inspection module `module` for product `product_id`; params None gives an empty map.
        """
    def __repr__(self) -> str:
        ...
    def to_dict(self) -> dict[str, typing.Any]:
        """
        The state as a plain map (module, product_id, threshold, params) for keeping as JSON.
        """
    @property
    def module(self) -> str:
        """
        Registry name of the inspection module that was taught.
        """
    @module.setter
    def module(self, arg0: str) -> None:
        ...
    @property
    def params(self) -> dict[str, typing.Any]:
        """
        Map of the module's own taught values (reference colour, statistics, file names...).
        """
    @params.setter
    def params(self, arg0: dict[str, typing.Any]) -> None:
        ...
    @property
    def product_id(self) -> str:
        """
        Identifier of the product taught ("unknown" by default).
        """
    @product_id.setter
    def product_id(self, arg0: str) -> None:
        ...
    @property
    def threshold(self) -> float:
        """
        Decision threshold: a score above it is NG for every module that scores.
        """
    @threshold.setter
    def threshold(self, arg0: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
class BaseInspector:
    """
    Base of every inspection module: a subclass sets the class attribute `name` (its registry key,
    also written into ModelState.module and InspectionResult.module), overrides teach() and inspect(),
    and is made known with lorsa.inspection.registry.register.
    """
    name: typing.ClassVar[str] = ''
    def __init__(self) -> None:
        ...
    def check_config(self, config: collections.abc.Mapping[str, typing.Any]) -> None:
        """
        Check the product's settings map for this module without teaching or loading anything, so
        that a run whose settings can never work is refused at its start: ValueError naming the
        setting to fix. The base class accepts every map.
        """
    def inspect(self, image: numpy.ndarray, model_state: ModelState | None, *, with_overlay: bool | None = True) -> lorsa.schemas.common.InspectionResult:
        """
        Judge one frame (numpy image) with the taught state (None inspects as untaught); returns an
        InspectionResult whose overlay is filled when with_overlay is true (None: a module that
        can may draw it for an NG result only; one that reads None as false draws none). The
        base class raises NotImplementedError.
        """
    def teach(self, images: collections.abc.Iterable[numpy.ndarray] | None, config: collections.abc.Mapping[str, typing.Any]) -> ModelState:
        """
        Teach from good sample frames (possibly none) and the product's settings map for this module;
        returns a ModelState. Bad settings raise ValueError saying what to fix; the base class raises
        NotImplementedError.
        """
