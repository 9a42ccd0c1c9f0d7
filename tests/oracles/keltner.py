"""Keltner channel: TA-Lib's EMA of the closes plus and minus k times TA-Lib's ATR."""
from __future__ import annotations

import numpy as np

from .atr import _op, atr
from .macd import ta_ema


def keltner(high, low, close, period=20, k=2.0):
    """middle = the EMA (seeded with the mean of the first period closes), from bar period - 1;
    upper / lower = middle +/- k * ATR(period), from bar period."""
    close = np.asarray(close, np.float64)
    middle = ta_ema(close, period, period - 1)
    ranges = atr(high, low, close, period)
    upper, lower = np.full(len(close), np.nan), np.full(len(close), np.nan)
    with np.errstate(invalid="ignore", over="ignore"):
        for i in range(period, len(close)):
            width = _op(np.multiply, ranges[i], k)
            upper[i], lower[i] = _op(np.add, middle[i], width), _op(np.subtract, middle[i], width)
    return {"upper": upper, "middle": middle, "lower": lower}
