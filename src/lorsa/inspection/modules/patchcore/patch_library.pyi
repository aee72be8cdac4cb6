"""
PatchCore memory bank of good-part patch embeddings
"""
from __future__ import annotations
import collections.abc
from lorsa.inspection.modules.patchcore.coreset import greedy_coreset as greedy_coreset
import numpy
import numpy.typing
import typing
class PatchPatchLibrary:
    """
    Memory bank of good-part patch embeddings (bank: float32 array (M, C)).
    """
    @classmethod
    def build(cls, feature_maps: collections.abc.Sequence[numpy.typing.NDArray[numpy.floating[typing.Any]]], coreset_ratio: float = 0.25, coreset_max: int = 8000, device: str = 'cpu') -> PatchPatchLibrary:
        """
        Build a bank from a list of the patch-feature maps (..., C) of good samples: all cells in
        row-major order, reduced by greedy_coreset (seed 0). ValueError when the list is empty, when
        the maps differ in C, or for one array in place of a list.
        """
    @classmethod
    def from_arrays(cls, arrays: collections.abc.Mapping[str, numpy.ndarray]) -> PatchPatchLibrary:
        """
        A new bank from the map {"bank": array} that to_arrays gives.
        """
    def __init__(self, bank: numpy.typing.NDArray[numpy.floating[typing.Any]]) -> None:
        """
        Keep a float32 copy of bank (M, C).
        """
    def to_arrays(self) -> dict[str, numpy.typing.NDArray[numpy.float32]]:
        """
        The bank as a map of named arrays: {"bank": bank} (the bank's own array).
        """
    @property
    def bank(self) -> numpy.typing.NDArray[numpy.float32]:
        """
        float32 array (M, C), one embedding per row
        """
    @bank.setter
    def bank(self, arg0: numpy.typing.NDArray[numpy.floating[typing.Any]]) -> None:
        ...
