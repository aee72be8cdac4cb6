"""
OpenCV for `lorsa io capture`: writes one captured frame and checks that it landed
"""
from __future__ import annotations
import os
import typing

import numpy
import numpy.typing
def imwrite(path: str | os.PathLike[str], frame: numpy.typing.NDArray[typing.Any]) -> None:
    """
    Writes `frame` to `path` (format from the extension); OSError when the file was not written.
    """
def quiet_opencv_logs() -> None:
    """
    Silences OpenCV's own log lines for the rest of the process (the caller skips it under LORSA_DEBUG).
    """
