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
    """The window's highest (or lowest) value; a NaN in the window gives the newest NaN, quieted.
    Of equal values the newest is taken (which tells +0.0 from -0.0)."""
    nans = [x for x in window if np.isnan(x)]
    if nans:
        return quiet(nans[-1])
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


def donchian(high, low, period=20):
    """upper, middle, lower: the window's highest high, (upper + lower) / 2, its lowest low."""
    n = len(high)
    out = {k: np.full(n, np.nan) for k in ("upper", "middle", "lower")}
    for i in range(period - 1, n):
        upper = extreme(high[i - period + 1:i + 1], True)
        lower = extreme(low[i - period + 1:i + 1], False)
        out["upper"][i], out["lower"][i] = upper, lower
        out["middle"][i] = op(np.divide, op(np.add, upper, lower), 2.0)
    return out


def slot_mean(values, first, last):
    """The mean of values[first..last] (one window), summed over its slots (index mod width)."""
    width = last - first + 1
    slots = [np.float64(0.0)] * width
    for j in range(first, last + 1):
        slots[j % width] = values[j]
    total = np.float64(0.0)
    for x in slots:
        total = op(np.add, total, x)
    return op(np.divide, total, width), slots


def bollinger(close, period=20, k=2.0):
    """middle = the window's mean, upper/lower = middle +- k * sqrt(squares / period), squares the
    sum of squared deviations from the mean; a window of equal (finite) closes gives the close three
    times. Mean and squares are taken afresh (over the window's slots) at the first window, every
    period bars, and while the window holds a NaN or an infinity; between, each bar slides them:
    the new close in, the oldest out (Welford's update)."""
    n = len(close)
    out = {key: np.full(n, np.nan) for key in ("upper", "middle", "lower")}
    mean = squares = None
    slid = period
    for i in range(period - 1, n):
        window = [np.float64(x) for x in close[i - period + 1:i + 1]]
        finite = all(np.isfinite(x) for x in window)
        if finite and all(x == window[-1] for x in window):
            out["upper"][i] = out["middle"][i] = out["lower"][i] = close[i]
            slid = period
            continue
        if not finite or slid >= period:
            mean, slots = slot_mean(close, i - period + 1, i)
            squares = np.float64(0.0)
            for x in slots:
                d = op(np.subtract, x, mean)
                squares = op(np.add, squares, op(np.multiply, d, d))
            slid = period if not finite else 1
        else:
            new, old = np.float64(close[i]), np.float64(close[i - period])
            with np.errstate(all="ignore"):  # finite, but maybe huge
                step = new - old
                moved = mean + step / period
                squares = squares + step * ((new - moved) + (old - mean))
            mean = moved
            slid += 1
        with np.errstate(invalid="ignore"):
            variance = np.float64(0.0) if squares < 0 else op(np.divide, squares, period)
            band = op(np.multiply, np.sqrt(variance), k)
        out["upper"][i] = op(np.add, mean, band)
        out["middle"][i] = mean
        out["lower"][i] = op(np.subtract, mean, band)
    return out


def stochastic(high, low, close, k=14, k_smooth=3, d=3):
    """fast %K over k bars (50 for a window without range), %K its mean over k_smooth, %D the mean
    of %K over d; both NaN before bar (k - 1) + (k_smooth - 1) + (d - 1)."""
    n = len(high)
    fast = [None] * n
    slow = [None] * n
    out = {"k": np.full(n, np.nan), "d": np.full(n, np.nan)}
    for i in range(k - 1, n):
        hh = extreme(high[i - k + 1:i + 1], True)
        ll = extreme(low[i - k + 1:i + 1], False)
        fast[i] = np.float64(50.0) if hh == ll else \
            op(np.multiply, op(np.divide, op(np.subtract, close[i], ll), op(np.subtract, hh, ll)), 100.0)
    first = k - 1
    for i in range(first + k_smooth - 1, n):
        # the ring of fast values starts at bar k - 1: its slot is (bar - (k - 1)) mod k_smooth
        slow[i] = slot_mean(fast[first:], i - first - k_smooth + 1, i - first)[0]
    start = first + k_smooth - 1
    for i in range(start + d - 1, n):
        out["k"][i] = slow[i]
        out["d"][i] = slot_mean(slow[start:], i - start - d + 1, i - start)[0]
    return out
