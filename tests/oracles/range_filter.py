"""The range filter family, step by step in float64 with Python floats."""
import math

import numpy as np

from oracles import sma


def range_size(arr, range_period, range_multiplier):
    n = arr.shape[0]
    diff = np.empty(n, dtype=np.float64)
    if n >= 1:
        diff[0] = 0.0
    for i in range(1, n):
        diff[i] = abs(float(arr[i]) - float(arr[i - 1]))
    first = sma.ema(diff, range_period)
    second = sma.ema(first, 2 * range_period - 1)
    pad = n - second.shape[0]
    result = np.empty(n, dtype=np.float64)
    result[:pad] = np.nan
    result[pad:] = second * float(range_multiplier)
    return result


def range_filter(x, r):
    n = x.shape[0]
    filt = np.zeros(n, dtype=np.float64)
    hi = np.zeros(n, dtype=np.float64)
    lo = np.zeros(n, dtype=np.float64)
    if n >= 1:
        filt[:1] = x[:1]  # bits as they are
    for i in range(1, n):
        prev = float(filt[i - 1])
        xi, ri = float(x[i]), float(r[i])
        value = 0.0 if math.isnan(prev) else prev
        if not math.isnan(ri):
            if xi > prev:
                value = xi - ri if xi - ri > prev else prev
            else:
                value = xi + ri if xi + ri < prev else prev
        filt[i] = value
        hi[i] = value + ri
        lo[i] = value - ri
    for i in range(1, n):
        if math.isnan(filt[i]):
            filt[i] = filt[i - 1]
            hi[i] = hi[i - 1]
            lo[i] = lo[i - 1]
    return np.vstack((hi, lo, filt)).T


def sarvinto_swing(arr, swing_period, swing_multiplier):
    return range_filter(arr, range_size(arr, swing_period, swing_multiplier))
