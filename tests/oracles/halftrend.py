"""halftrend, step by step with float32 scalars: strict comparisons, carried values assigned as they are."""
import numpy as np

from oracles.exponential import tema3


def halftrend(high, low, close, tr, amplitude=2, channel_deviation=2.0, internals=None):
    n = high.shape[0]
    f32 = np.float32

    atr2 = np.empty(n, dtype=f32)
    dev = np.empty(n, dtype=f32)
    for i in range(n):
        atr2[i] = tr[i] * f32(0.5)
        # A Python float meets a float32 array as a float32 value.
        dev[i] = f32(channel_deviation) * atr2[i]

    high_price = np.empty(n, dtype=f32)
    low_price = np.empty(n, dtype=f32)
    for i in range(n):
        start = max(0, i + 1 - amplitude)
        high_price[i] = np.max(high[start:i + 1])
        low_price[i] = np.min(low[start:i + 1])

    highma = tema3(high, 2 * amplitude)
    lowma = tema3(low, 2 * amplitude)

    trend = np.zeros(n, dtype=np.int32)
    next_trend = np.zeros(n, dtype=np.int32)
    max_low_price = np.zeros(n, dtype=f32)
    min_high_price = np.zeros(n, dtype=f32)
    if n >= 1:
        max_low_price[0] = low[0]
        min_high_price[0] = high[0]
    for i in range(1, n):
        if next_trend[i - 1] == 1:
            max_low_price[i] = max_low_price[i - 1] if max_low_price[i - 1] > low_price[i - 1] else low_price[i - 1]
            if max_low_price[i] > highma[i] and low[i - 1] > close[i]:
                trend[i], next_trend[i] = 1, 0
                min_high_price[i] = high_price[i]
            else:
                trend[i], next_trend[i] = trend[i - 1], next_trend[i - 1]
                min_high_price[i] = min_high_price[i - 1]
        else:
            min_high_price[i] = min_high_price[i - 1] if high_price[i - 1] > min_high_price[i - 1] else high_price[i - 1]
            if lowma[i] > min_high_price[i] and close[i] > high[i - 1]:
                trend[i], next_trend[i] = 0, 1
                max_low_price[i] = low_price[i]
            else:
                trend[i], next_trend[i] = trend[i - 1], next_trend[i - 1]
                max_low_price[i] = max_low_price[i - 1]

    up = np.zeros(n, dtype=f32)
    down = np.zeros(n, dtype=f32)
    atr_high = np.zeros(n, dtype=f32)
    atr_low = np.zeros(n, dtype=f32)
    arrow_up = np.zeros(n, dtype=f32)
    arrow_down = np.zeros(n, dtype=f32)
    if n >= 1:
        up[0] = max_low_price[0]
        down[0] = min_high_price[0]
        atr_high[0] = tr[0]
        atr_low[0] = tr[0]
    for i in range(1, n):
        if trend[i] == 0:
            if trend[i - 1] != 0:
                up[i] = down[i - 1]
                arrow_up[i] = up[i] - atr2[i]
            else:
                up[i] = up[i - 1] if up[i - 1] > max_low_price[i - 1] else max_low_price[i - 1]
            atr_high[i] = up[i] + dev[i]
            atr_low[i] = up[i] - dev[i]
        else:
            if trend[i - 1] != 1:
                down[i] = up[i - 1]
                arrow_down[i] = down[i] + atr2[i]
            else:
                down[i] = down[i - 1] if min_high_price[i - 1] > down[i - 1] else min_high_price[i - 1]
            atr_high[i] = down[i] + dev[i]
            atr_low[i] = down[i] - dev[i]

    if internals is not None:
        internals.update(trend=trend, next_trend=next_trend, up=up, down=down, atr2=atr2)
    return {
        "halftrend": np.where(trend == 0, up, down),
        "atrHigh": atr_high,
        "atrLow": atr_low,
        "arrowUp": arrow_up,
        "arrowDown": arrow_down,
        "buy": np.where((trend == 0) & (np.roll(trend, 1) == 1), 1, 0),
        "sell": np.where((trend == 1) & (np.roll(trend, 1) == 0), 1, 0),
    }
