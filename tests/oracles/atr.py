"""Average true range as TA-Lib defines ATR, bar by bar."""
from __future__ import annotations

import numpy as np


def atr(high, low, close, period=14):
    """True ranges from bar 1 (the greatest of high - low and the distances of high and low from the
    previous close, compared as TA-Lib's TRANGE does, so a NaN distance is passed over); NaN up to bar
    period - 1; at bar period the mean of the first period true ranges; then
    (previous * (period - 1) + tr) / period. period 1 gives the true ranges."""
    n = len(high)
    out = np.full(n, np.nan)
    ranges = [np.nan]
    with np.errstate(invalid="ignore", over="ignore"):
        for i in range(1, n):
            tr = np.float64(high[i]) - np.float64(low[i])
            for distance in (abs(np.float64(close[i - 1]) - high[i]), abs(np.float64(close[i - 1]) - low[i])):
                if distance > tr:
                    tr = distance
            ranges.append(tr)
        if period == 1:
            out[1:] = ranges[1:]
            return out
        if n > period:
            total = np.float64(0.0)
            for tr in ranges[1:period + 1]:
                total = _op(np.add, total, tr)
            out[period] = value = _op(np.divide, total, period)
            for i in range(period + 1, n):
                value = _op(np.divide, _op(np.add, _op(np.multiply, value, period - 1), ranges[i]), period)
                out[i] = value
    return out


def _op(op, a, b):
    """a op b, keeping a's NaN where both are NaN (as the x86 instructions do; NumPy's scalars may
    swap the operands)."""
    a, b = np.float64(a), np.float64(b)
    if np.isnan(a) and np.isnan(b):
        return a
    return op(a, b)
