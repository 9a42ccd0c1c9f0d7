"""True range, bar by bar, as traders define it."""
from __future__ import annotations

import numpy as np


def true_range(high, low, close):
    """max(high - low, |high - previous close|, |low - previous close|), a NaN term losing to a
    number as in np.fmax (the first kept on ties and when all are NaN); bar 0 is high - low."""
    out = np.empty(len(high), np.float64)
    with np.errstate(invalid="ignore", over="ignore"):
        for i in range(len(high)):
            tr = np.float64(high[i]) - np.float64(low[i])
            if i > 0:
                prev = np.float64(close[i - 1])
                gap = max_ignoring_nan(abs(np.float64(high[i]) - prev), abs(np.float64(low[i]) - prev))
                tr = max_ignoring_nan(tr, gap)
            out[i] = tr
    return out


def max_ignoring_nan(a, b):
    if np.isnan(b):
        return a
    if np.isnan(a):
        return b
    return a if a >= b else b
