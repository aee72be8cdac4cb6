"""
PatchCore memory bank of good-part patch embeddings
"""
from __future__ import annotations
from lorsa.inspection.modules.patchcore.coreset import greedy_coreset
import typing
__all__: list[str] = ['PatchPatchLibrary', 'greedy_coreset']
class PatchPatchLibrary:
    """
    Memory bank of good-part patch embeddings (bank: float32 array (M, C)).
    """
    @classmethod
    def build(cls: typing.Any, feature_maps: typing.Any, coreset_ratio: typing.Any = 0.25, coreset_max: typing.Any = 8000, device: typing.Any = 'cpu') -> typing.Any:
        """
        Build a bank from the patch-feature maps (..., C) of good samples: all cells in row-major
        order, reduced by greedy_coreset (seed 0).
        """
    @classmethod
    def from_arrays(cls: typing.Any, arrays: typing.Any) -> typing.Any:
        """
        A new bank from the map {"bank": array} that to_arrays gives.
        """
    def __init__(self, bank: typing.Any) -> None:
        """
        Keep a float32 copy of bank (M, C).
        """
    def to_arrays(self) -> dict:
        """
        The bank as a map of named arrays: {"bank": bank} (the bank's own array).
        """
    @property
    def bank(self) -> typing.Any:
        """
        float32 array (M, C), one embedding per row
        """
    @bank.setter
    def bank(self, arg0: typing.Any) -> None:
        ...
