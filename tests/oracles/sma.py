"""The equal-weight moving average, one np.dot of a window with weights 1/period per output element."""
import numpy as np


def ema(x, period):
    n = x.shape[0]
    if n - period + 1 < 0:
        raise ValueError("period longer than len(x) + 1")
    weights = np.ones(period, dtype=np.float64) / period
    out = np.empty(n - period + 1, dtype=np.float64)
    for i in range(n - period + 1):
        out[i] = float(np.dot(x[i:i + period], weights))
    return out
