"""On-balance volume as TA-Lib defines it, bar by bar."""
from __future__ import annotations

import numpy as np

from .atr import _op


def obv(close, volume):
    """Bar 0's volume, then + volume where the close rose, - volume where it fell, from the previous
    close as given (a NaN close and the bar after it change nothing)."""
    out = np.empty(len(close), np.float64)
    with np.errstate(invalid="ignore", over="ignore"):
        for i in range(len(close)):
            if i == 0:
                value = np.float64(volume[0])
            elif close[i] > close[i - 1]:
                value = _op(np.add, value, volume[i])
            elif close[i] < close[i - 1]:
                value = _op(np.subtract, value, volume[i])
            out[i] = value
    return out
