"""Numba-compiled loops doing corvane's arithmetic in corvane's order: the practical speed floor.

Each kernel fills buffers the Python wrapper allocated with NumPy, so tracemalloc sees the same
result arrays it sees for corvane. No fastmath anywhere: LLVM then neither contracts a*b+c into an
FMA nor reassociates sums, so each step rounds exactly as the C++ build (-ffp-contract=off) does.
Float32 constants are spelled np.float32(...) because a bare Python float would promote to float64.
"""

import math

import numpy as np
from numba import njit, prange

F32 = np.float32


# --- moving averages -----------------------------------------------------------------------------

@njit(cache=True)
def _ewma_kernel(series, alpha, out):
    n = series.shape[0]
    if n < 1:
        return
    keep = 1.0 - alpha
    prev = series[0]
    out[0] = prev
    for i in range(1, n):
        prev = np.float32(np.float64(prev) * keep + np.float64(series[i]) * alpha)
        out[i] = prev


def ewma(series, alpha):
    out = np.empty(series.shape[0], dtype=np.float32)
    _ewma_kernel(series, float(alpha), out)
    return out


def ema2_alpha(length):
    length = float(length)
    return 2.0 / ((length if length > 1.0 else 1.0) + 1.0)


def ema2(source, length):
    return ewma(source, ema2_alpha(length))


@njit(cache=True)
def _tema3_kernel(source, alpha, out):
    # The three chained passes run in one sweep; each keeps its own per-step rounding, and the
    # combination 3 * (e1 - e2) + e3 rounds to float32 after every operation, as NumPy does.
    n = source.shape[0]
    if n < 1:
        return
    keep = 1.0 - alpha
    three = np.float32(3.0)
    e1 = source[0]
    e2 = e1
    e3 = e1
    out[0] = three * (e1 - e2) + e3
    for i in range(1, n):
        e1 = np.float32(np.float64(e1) * keep + np.float64(source[i]) * alpha)
        e2 = np.float32(np.float64(e2) * keep + np.float64(e1) * alpha)
        e3 = np.float32(np.float64(e3) * keep + np.float64(e2) * alpha)
        out[i] = three * (e1 - e2) + e3


def tema3(source, length):
    out = np.empty(source.shape[0], dtype=np.float32)
    _tema3_kernel(source, ema2_alpha(length), out)
    return out


@njit(cache=True)
def _ema_kernel(x, period, out):
    # One in-order dot product per window. np.dot (OpenBLAS ddot) sums short vectors in this same
    # order, longer ones (16 and up here) with several accumulators, so this matches it bit for bit
    # only for short periods.
    w = 1.0 / period
    for i in range(out.shape[0]):
        acc = 0.0
        for k in range(period):
            acc += x[i + k] * w
        out[i] = acc


def ema(x, period):
    out = np.empty(x.shape[0] - period + 1, dtype=np.float64)
    _ema_kernel(x, period, out)
    return out


# --- halftrend -----------------------------------------------------------------------------------

@njit(cache=True)
def _window_extremes(high, low, amplitude, high_price, low_price):
    # Windows of `amplitude` bars ending at bar i (growing from bar 0 at the start); NaN wins, as in
    # NumPy's reductions.
    n = high.shape[0]
    for i in range(n):
        start = i + 1 - amplitude
        if start < 0:
            start = 0
        hi = high[start]
        lo = low[start]
        for j in range(start + 1, i + 1):
            v = high[j]
            if v > hi or v != v:
                if hi == hi:
                    hi = v
            v = low[j]
            if v < lo or v != v:
                if lo == lo:
                    lo = v
        high_price[i] = hi
        low_price[i] = lo


@njit(cache=True)
def _halftrend_kernel(high, low, close, tr, amplitude, channel_deviation, alpha,
                      line, atr_high, atr_low, arrow_up, arrow_down, buy, sell,
                      high_price, low_price, highma, lowma):
    n = high.shape[0]
    half = np.float32(0.5)
    cdev = np.float32(channel_deviation)
    _window_extremes(high, low, amplitude, high_price, low_price)
    _tema3_kernel(high, alpha, highma)
    _tema3_kernel(low, alpha, lowma)
    if n < 1:
        return

    # Trend state machine; the running extremes are carried in registers.
    trend = np.zeros(n, dtype=np.int32)
    max_low = np.empty(n, dtype=np.float32)
    min_high = np.empty(n, dtype=np.float32)
    max_low[0] = low[0]
    min_high[0] = high[0]
    nt = 0
    for i in range(1, n):
        t = trend[i - 1]
        if nt == 1:
            ml = max_low[i - 1] if max_low[i - 1] > low_price[i - 1] else low_price[i - 1]
            mh = min_high[i - 1]
            if ml > highma[i] and low[i - 1] > close[i]:
                t = 1
                nt = 0
                mh = high_price[i]
        else:
            mh = min_high[i - 1] if high_price[i - 1] > min_high[i - 1] else high_price[i - 1]
            ml = max_low[i - 1]
            if lowma[i] > mh and close[i] > high[i - 1]:
                t = 0
                nt = 1
                ml = low_price[i]
        trend[i] = t
        max_low[i] = ml
        min_high[i] = mh

    # Line, channel, arrows and signals.
    up = max_low[0]
    down = min_high[0]
    line[0] = up  # trend[0] is 0
    atr_high[0] = tr[0]
    atr_low[0] = tr[0]
    arrow_up[0] = 0.0
    arrow_down[0] = 0.0
    for i in range(1, n):
        atr2 = tr[i] * half
        dev = cdev * atr2
        arrow_up[i] = 0.0
        arrow_down[i] = 0.0
        if trend[i] == 0:
            if trend[i - 1] != 0:
                up = down
                arrow_up[i] = up - atr2
            else:
                up = up if up > max_low[i - 1] else max_low[i - 1]
            value = up
        else:
            if trend[i - 1] != 1:
                down = up
                arrow_down[i] = down + atr2
            else:
                down = down if min_high[i - 1] > down else min_high[i - 1]
            value = down
        line[i] = value
        atr_high[i] = value + dev
        atr_low[i] = value - dev
    for i in range(n):
        prev = trend[i - 1] if i > 0 else trend[n - 1]  # np.roll wraps
        buy[i] = 1 if (trend[i] == 0 and prev == 1) else 0
        sell[i] = 1 if (trend[i] == 1 and prev == 0) else 0


def halftrend(high, low, close, tr, amplitude=2, channel_deviation=2.0):
    n = high.shape[0]
    f = [np.empty(n, dtype=np.float32) for _ in range(9)]
    signal_dtype = np.where(np.zeros(1, dtype=bool), 1, 0).dtype
    buy = np.empty(n, dtype=signal_dtype)
    sell = np.empty(n, dtype=signal_dtype)
    _halftrend_kernel(high, low, close, tr, amplitude, float(channel_deviation),
                      ema2_alpha(2 * amplitude), f[0], f[1], f[2], f[3], f[4], buy, sell,
                      f[5], f[6], f[7], f[8])
    return {"halftrend": f[0], "atrHigh": f[1], "atrLow": f[2], "arrowUp": f[3],
            "arrowDown": f[4], "buy": buy, "sell": sell}


# --- range filter --------------------------------------------------------------------------------

@njit(cache=True)
def _abs_diff(arr, out):
    n = arr.shape[0]
    if n >= 1:
        out[0] = 0.0
    for i in range(1, n):
        out[i] = abs(arr[i] - arr[i - 1])


@njit(cache=True)
def _scale_padded(second, multiplier, result):
    pad = result.shape[0] - second.shape[0]
    for i in range(pad):
        result[i] = np.nan
    for i in range(second.shape[0]):
        result[pad + i] = second[i] * multiplier


def range_size(arr, range_period, range_multiplier):
    n = arr.shape[0]
    diff = np.empty(n, dtype=np.float64)
    _abs_diff(arr, diff)
    first = ema(diff, range_period)
    second = ema(first, 2 * range_period - 1)
    result = np.empty(n, dtype=np.float64)
    _scale_padded(second, float(range_multiplier), result)
    return result


@njit(cache=True)
def _range_filter_kernel(x, r, out):
    # out rows: high band, low band, filter value.
    n = x.shape[0]
    if n < 1:
        return
    out[2, 0] = x[0]
    prev = x[0]
    for i in range(1, n):
        ri = r[i]
        xi = x[i]
        f = prev if prev == prev else 0.0
        if ri == ri:
            if xi > prev:
                f = xi - ri if xi - ri > prev else prev
            else:
                f = xi + ri if xi + ri < prev else prev
        out[2, i] = f
        out[0, i] = f + ri
        out[1, i] = f - ri
        prev = f
    for i in range(1, n):
        if out[2, i] != out[2, i]:
            out[2, i] = out[2, i - 1]
            out[0, i] = out[0, i - 1]
            out[1, i] = out[1, i - 1]


def range_filter(x, r):
    out = np.zeros((3, x.shape[0]), dtype=np.float64)
    _range_filter_kernel(x, r, out)
    return out.T


def sarvinto_swing(arr, swing_period, swing_multiplier):
    return range_filter(arr, range_size(arr, swing_period, swing_multiplier))


# --- kernel regression ---------------------------------------------------------------------------

@njit(cache=True)
def _nwe_row(data, neg_alpha, i):
    n, d = data.shape
    wsum = 0.0
    wtsum = 0.0
    for j in range(n):
        dist = 0.0
        for k in range(d):
            diff = data[j, k] - data[i, k]
            dist += np.float64(diff * diff)  # libm's powf(diff, 2) differs in ~0.07% of inputs
        w = np.float32(math.exp(neg_alpha * dist))
        wsum += np.float64(w)
        wtsum += np.float64(w * data[j, 0])
    return np.float32(wtsum / wsum)


@njit(cache=True)
def _trailing_mean5(raw, out):
    acc = 0.0
    for i in range(raw.shape[0]):
        acc += np.float64(raw[i])
        if i >= 5:
            acc -= np.float64(raw[i - 5])
        out[i] = np.float32(acc / np.float64(min(i + 1, 5)))


@njit(cache=True)
def _nwe_kernel(data, alpha32, raw, out):
    neg_alpha = np.float64(-alpha32)
    for i in range(data.shape[0]):
        raw[i] = _nwe_row(data, neg_alpha, i)
    _trailing_mean5(raw, out)


@njit(cache=True, parallel=True)
def _nwe_kernel_parallel(data, alpha32, raw, out):
    neg_alpha = np.float64(-alpha32)
    for i in prange(data.shape[0]):
        raw[i] = _nwe_row(data, neg_alpha, i)
    _trailing_mean5(raw, out)


def nwe_kernel(indata, alpha, parallel=False):
    """run_nwe with the coefficient already chosen."""
    n = indata.shape[0]
    raw = np.empty(n, dtype=np.float32)
    out = np.empty(n, dtype=np.float32)
    kernel = _nwe_kernel_parallel if parallel else _nwe_kernel
    kernel(indata, np.float32(alpha), raw, out)
    return out


NWE_GRID = [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]


def nwe_alpha(indata):
    """The coefficient run_nwe's grid search chooses for `indata`."""
    from sklearn.kernel_ridge import KernelRidge
    from sklearn.model_selection import GridSearchCV

    search = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(NWE_GRID)})
    search.fit(indata, indata[:, 0])
    return float(search.best_params_["alpha"])


def run_nwe(indata):
    return nwe_kernel(indata, nwe_alpha(indata))
