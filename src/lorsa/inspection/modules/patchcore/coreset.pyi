"""
Greedy k-center coreset sampling of patch embeddings
"""
from __future__ import annotations
import numpy
import numpy.typing
import typing
def _dist_to(feats: numpy.typing.NDArray[numpy.floating[typing.Any]], point: numpy.typing.NDArray[numpy.floating[typing.Any]]) -> numpy.typing.NDArray[numpy.float32]:
    """
    Euclidean distance of every row of feats (N, C) to point (C,), as float32 (N,).
    """
def greedy_coreset(features: numpy.typing.NDArray[numpy.floating[typing.Any]], ratio: float = 0.25, max_size: int = 8000, device: str = 'cpu', seed: int = 0) -> numpy.typing.NDArray[numpy.floating[typing.Any]]:
    """
    Pick a well-spread subset of the rows of features (N, C) by greedy farthest-point selection.
    
    Keeps round(N * ratio) rows (at least 1, at most max_size), starting from a row drawn with
    numpy.random.default_rng(seed); returns features itself when nothing would be dropped.
    device is accepted for compatibility; the work always runs on the CPU.
    """
