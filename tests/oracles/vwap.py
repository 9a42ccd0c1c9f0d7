"""Anchored VWAP, bar by bar."""
from __future__ import annotations

import numpy as np

from .atr import _op


def vwap(high, low, close, volume, anchor):
    """Per session (a run of equal anchor labels; each NaN label alone): the running sum of
    (high + low + close) / 3 * volume over the running sum of volume, NaN while the latter is 0."""
    n = len(high)
    out = np.empty(n)
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        for i in range(n):
            if i == 0 or not anchor[i] == anchor[i - 1]:
                value = traded = np.float64(0.0)
            typical = _op(np.add, _op(np.add, high[i], low[i]), close[i]) / np.float64(3.0)
            value = _op(np.add, value, _op(np.multiply, typical, volume[i]))
            traded = _op(np.add, traded, volume[i])
            out[i] = np.nan if traded == 0 else value / traded
    return out
