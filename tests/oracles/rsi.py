"""RSI as TA-Lib defines it, bar by bar."""
from __future__ import annotations

import numpy as np

from .atr import _op


def rsi(close, period=14):
    """Gains and losses of bars 1 to period summed, then divided by period; after that each is
    (avg * (period - 1) + its part of the change) / period; a NaN change counts as a gain (TA-Lib's
    test). 100 * gain / (gain + loss), or 50 where gain + loss is 0. NaN before bar period."""
    close = np.asarray(close, np.float64)
    out = np.full(len(close), np.nan)
    gain = loss = np.float64(0.0)
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        for i in range(1, len(close)):
            change = _op(np.subtract, close[i], close[i - 1])
            if i > period:
                gain, loss = _op(np.multiply, gain, period - 1), _op(np.multiply, loss, period - 1)
            if change < 0:
                loss = _op(np.subtract, loss, change)
            else:
                gain = _op(np.add, gain, change)
            if i < period:
                continue
            gain, loss = gain / np.float64(period), loss / np.float64(period)
            total = _op(np.add, gain, loss)
            out[i] = 50.0 if total == 0 else 100.0 * (gain / total)
    return out
