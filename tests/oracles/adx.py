"""ADX, +DI and -DI as TA-Lib defines them, bar by bar (exact zero tests instead of |x| < 1e-8)."""
from __future__ import annotations

import numpy as np

from .atr import _op


def _true_range(high, low, prev_close):
    tr = _op(np.subtract, high, low)
    for distance in (abs(_op(np.subtract, prev_close, high)), abs(_op(np.subtract, prev_close, low))):
        if distance > tr:
            tr = distance
    return tr


def adx(high, low, close, period=14):
    """Directional movements and true ranges from bar 1, summed over bars 1 to period - 1; from bar
    period each running sum is s - s / period + x and the DIs are 100 * DM / TR (0 where TR is 0);
    DX = 100 * |-DI - +DI| / (-DI + +DI) where both divisors are non-zero; ADX the mean of the DX of
    bars period to 2 * period - 1 (a bar without DX counting 0), then (adx * (period - 1) + dx) / period
    where the bar has a DX."""
    n = len(high)
    high, low, close = (np.asarray(a, np.float64) for a in (high, low, close))
    out = {k: np.full(n, np.nan) for k in ("adx", "plus_di", "minus_di")}
    plus = minus = tr_sum = sum_dx = value = np.float64(0.0)
    p = np.float64(period)
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        for i in range(1, n):
            up, down = _op(np.subtract, high[i], high[i - 1]), _op(np.subtract, low[i - 1], low[i])
            tr = _true_range(high[i], low[i], close[i - 1])
            if i >= period:
                minus = _op(np.subtract, minus, minus / p)
                plus = _op(np.subtract, plus, plus / p)
            if down > 0 and up < down:
                minus = _op(np.add, minus, down)
            elif up > 0 and up > down:
                plus = _op(np.add, plus, up)
            tr_sum = _op(np.add, _op(np.subtract, tr_sum, tr_sum / p), tr) if i >= period else _op(np.add, tr_sum, tr)
            if i < period:
                continue
            dx = None
            if tr_sum != 0:
                mdi, pdi = 100.0 * (minus / tr_sum), 100.0 * (plus / tr_sum)
                total = _op(np.add, mdi, pdi)
                if total != 0:
                    dx = 100.0 * (abs(_op(np.subtract, mdi, pdi)) / total)
            else:
                mdi = pdi = np.float64(0.0)
            out["minus_di"][i], out["plus_di"][i] = mdi, pdi
            if i <= 2 * period - 1:
                if dx is not None:
                    sum_dx = _op(np.add, sum_dx, dx)
                if i == 2 * period - 1:
                    value = sum_dx / p
            elif dx is not None:
                value = _op(np.add, _op(np.multiply, value, period - 1), dx) / p
            if i >= 2 * period - 1:
                out["adx"][i] = value
    return out
