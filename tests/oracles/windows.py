"""The windowed bar indicators, bar by bar over explicit windows: Williams %R, CCI (and the window
extremes they read), as TA-Lib defines them, with the flat-window and NaN rules stated in the
kernels."""
from __future__ import annotations

import numpy as np


def quiet(x):
    """x with its quiet bit set, as an arithmetic operation passes a NaN on."""
    x = np.float64(x)
    if np.isnan(x):
        return np.array([x]).view(np.uint64).__or__(np.uint64(1 << 51)).view(np.float64)[0]
    return x


def op(f, a, b):
    """a f b, the first operand's NaN (quieted) winning where both are NaN, as x86 does."""
    a, b = np.float64(a), np.float64(b)
    if np.isnan(a):
        return quiet(a)
    with np.errstate(all="ignore"):
        return np.float64(f(a, b))


def extreme(window, highest):
    """The window's highest (or lowest) value; a NaN in the window gives the newest NaN. Of equal
    values the newest is taken (which tells +0.0 from -0.0)."""
    nans = [x for x in window if np.isnan(x)]
    if nans:
        return np.float64(nans[-1])
    best = None
    for x in window:
        if best is None or (x >= best if highest else x <= best):
            best = np.float64(x)
    return best


def williams_r(high, low, close, period=14):
    """(highest - close) / (highest - lowest) * -100; -50 for a window without range."""
    n = len(high)
    out = np.full(n, np.nan)
    for i in range(period - 1, n):
        hh = extreme(high[i - period + 1:i + 1], True)
        ll = extreme(low[i - period + 1:i + 1], False)
        if hh == ll:
            out[i] = -50.0
        else:
            out[i] = op(np.multiply, op(np.divide, op(np.subtract, hh, close[i]), op(np.subtract, hh, ll)), -100.0)
    return out


def typical(high, low, close):
    return [op(np.divide, op(np.add, op(np.add, h, l), c), 3.0) for h, l, c in zip(high, low, close)]


def cci(high, low, close, period=20):
    """(tp - mean) / (0.015 * mean |tp - mean|) over the window; the sums over the window's slots
    (bar index mod period, TA-Lib's order); 0 where every tp of the window is equal."""
    tp = typical(high, low, close)
    n = len(tp)
    out = np.full(n, np.nan)
    for i in range(period - 1, n):
        window = tp[i - period + 1:i + 1]
        if all(x == tp[i] for x in window):
            out[i] = 0.0
            continue
        slots = [np.float64(0.0)] * period
        for j in range(i - period + 1, i + 1):
            slots[j % period] = tp[j]
        mean = np.float64(0.0)
        for x in slots:
            mean = op(np.add, mean, x)
        mean = op(np.divide, mean, period)
        deviation = np.float64(0.0)
        for x in slots:
            deviation = op(np.add, deviation, abs(op(np.subtract, x, mean)))
        out[i] = op(np.divide, op(np.subtract, tp[i], mean), op(np.multiply, 0.015, op(np.divide, deviation, period)))
    return out
