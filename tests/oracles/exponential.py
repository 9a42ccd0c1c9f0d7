"""ema2 and tema3, step by step: the length clamp in double, then float32 element arithmetic."""
import numpy as np

from oracles.moving_averages import ewma


def ema2_alpha(length):
    length = float(length)
    clamped = length if length > 1.0 else 1.0  # NaN fails the comparison and counts as 1
    return 2.0 / (clamped + 1.0)


def ema2(source, length):
    return ewma(source, ema2_alpha(length))


def tema3(source, length):
    ema1 = ema2(source, length)
    ema2_ = ema2(ema1, length)
    ema3 = ema2(ema2_, length)
    out = np.empty(len(ema1), dtype=np.float32)
    for i in range(len(ema1)):
        d = np.float32(ema1[i] - ema2_[i])
        p = np.float32(np.float32(3) * d)
        out[i] = np.float32(p + ema3[i])
    return out
