"""MACD as TA-Lib defines it, bar by bar."""
from __future__ import annotations

import numpy as np

from .atr import _op


def ta_ema(x, period, start):
    """TA-Lib's EMA of x whose first value is at bar `start`: the mean of the `period` values ending
    there, then (x - ema) * k + ema with k = 2 / (period + 1). NaN before `start`."""
    out = np.full(len(x), np.nan)
    if len(x) <= start:
        return out
    with np.errstate(invalid="ignore", over="ignore"):
        total = np.float64(0.0)
        for v in x[start - period + 1:start + 1]:
            total = _op(np.add, total, v)
        value = _op(np.divide, total, period)
        out[start] = value
        k = 2.0 / (period + 1.0)
        for i in range(start + 1, len(x)):
            value = _op(np.add, _op(np.multiply, _op(np.subtract, x[i], value), k), value)
            out[i] = value
    return out


def macd(close, fast=12, slow=26, signal=9):
    """Both price EMAs start at bar slow - 1 (the fast one seeded with the fast bars ending there),
    the signal EMA of their difference at bar slow + signal - 2, where all three outputs start."""
    fast, slow = min(fast, slow), max(fast, slow)
    close = np.asarray(close, np.float64)
    n = len(close)
    with np.errstate(invalid="ignore", over="ignore"):
        line = np.full(n, np.nan)
        f, s = ta_ema(close, fast, slow - 1), ta_ema(close, slow, slow - 1)
        for i in range(slow - 1, n):
            line[i] = _op(np.subtract, f[i], s[i])
        first = slow + signal - 2
        sig = np.full(n, np.nan)
        if n > slow - 1:
            sig[slow - 1:] = ta_ema(line[slow - 1:], signal, signal - 1)
        hist = np.full(n, np.nan)
        for i in range(first, n):
            hist[i] = _op(np.subtract, line[i], sig[i])
        line[:first] = np.nan
    return {"macd": line, "signal": sig, "hist": hist}
