"""SuperTrend, the common ATR-band definition, bar by bar."""
from __future__ import annotations

import numpy as np

from .atr import _op, atr


def supertrend(high, low, close, period=10, k=3.0):
    """Bands hl2 +/- k * ATR(period) carried over (the upper band only falls unless the previous close
    was above it, the lower only rises unless the previous close was below it); a close above the
    upper band turns a down trend up, a close below the lower band an up trend down; the first bar
    with an ATR starts down. NaN before bar period."""
    n = len(close)
    high, low, close = (np.asarray(a, np.float64) for a in (high, low, close))
    ranges = atr(high, low, close, period)
    out = {key: np.full(n, np.nan) for key in ("supertrend", "direction", "buy", "sell")}
    with np.errstate(invalid="ignore", over="ignore"):
        for i in range(period, n):
            middle = _op(np.add, high[i], low[i]) / 2.0
            width = _op(np.multiply, ranges[i], k)
            upper, lower = _op(np.add, middle, width), _op(np.subtract, middle, width)
            if i == period:
                final_upper, final_lower, up, was_up = upper, lower, False, False
            else:
                was_up = up
                if upper < final_upper or close[i - 1] > final_upper:
                    final_upper = upper
                if lower > final_lower or close[i - 1] < final_lower:
                    final_lower = lower
                up = not (close[i] < final_lower) if was_up else bool(close[i] > final_upper)
            out["supertrend"][i] = final_lower if up else final_upper
            out["direction"][i] = 1.0 if up else -1.0
            out["buy"][i] = 1.0 if i > period and up and not was_up else 0.0
            out["sell"][i] = 1.0 if i > period and was_up and not up else 0.0
    return out
