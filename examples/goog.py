"""All nine corvane indicators over the daily GOOG bars that matplotlib ships as sample data
(2004-08-19 .. 2008-10-14, 1047 bars), called on NumPy arrays directly.

For pandas in and out, checked arguments and a chart, see corvane_tools and `corvane-chart`.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from matplotlib import cbook
from numpy.typing import NDArray

import corvane


def load_bars() -> NDArray[Any]:
    """The structured array of bars: date, open, high, low, close, volume, adj_close."""
    sample: Any = cbook.get_sample_data("goog.npz")  # an NpzFile
    bars: NDArray[Any] = sample["price_data"]
    return bars


def main() -> None:
    bars = load_bars()
    dates = bars["date"]
    # The exponential family, halftrend and run_nwe compute in float32; the rest in float64.
    high32, low32, close32 = (bars[k].astype(np.float32) for k in ("high", "low", "close"))
    close = np.ascontiguousarray(bars["close"])
    print(f"GOOG daily bars: {len(bars)} from {dates[0]} to {dates[-1]}")

    # ewma: exponential average with a smoothing factor; ema2/tema3: the same for a period in bars.
    smooth = corvane.ewma(close32, 0.1)
    e10 = corvane.ema2(close32, 10)
    t10 = corvane.tema3(close32, 10)
    # ema: despite its name an *equal-weight* mean, one value per full window (n - period + 1).
    sma20 = corvane.ema(close, 20)
    print("\nlast 3 bars: close | ewma(0.1) | ema2(10) | tema3(10) | 20-bar mean (corvane.ema)")
    for k in range(-3, 0):
        print(f"  {dates[k]}  {close32[k]:8.2f} | {smooth[k]:8.2f} | {e10[k]:8.2f} | {t10[k]:8.2f}"
              f" | {sma20[k]:8.2f}")

    # halftrend: trend line, channel, arrow levels and signals; tr is the bar range here.
    tr = high32 - low32
    ht = corvane.halftrend(high32, low32, close32, tr)  # amplitude 2, channel_deviation 2.0
    # Bar 0's signals compare with the last bar (the trend is rolled cyclically): skipped.
    buys = np.flatnonzero(ht["buy"][1:]) + 1
    sells = np.flatnonzero(ht["sell"][1:]) + 1
    print(f"\nhalftrend: {len(buys)} buy and {len(sells)} sell signals; the last 4:")
    print("  date        signal  close     line (halftrend)  arrow (line -/+ tr/2)")
    for i in sorted(np.concatenate([buys, sells]))[-4:]:
        kind, arrow = ("buy ", ht["arrowUp"][i]) if ht["buy"][i] else ("sell", ht["arrowDown"][i])
        print(f"  {dates[i]}  {kind}    {close32[i]:8.2f}  {ht['halftrend'][i]:8.2f}"
              f"          {arrow:8.2f}")
    print(f"  channel on the last bar (atrLow .. atrHigh): {ht['atrLow'][-1]:.2f} .. "
          f"{ht['atrHigh'][-1]:.2f}")

    # range_size: smoothed bar-to-bar move; range_filter follows the close only when it leaves
    # that band; sarvinto_swing does both in one call. Columns: high band, low band, filter.
    rng = corvane.range_size(close, 10, 3.0)
    filt = corvane.range_filter(close, rng)
    swing = corvane.sarvinto_swing(close, 10, 3.0)
    assert np.array_equal(filt, swing, equal_nan=True)
    print("\nswing filter (period 10, multiplier 3), last 3 bars: close | filter | band")
    for k in range(-3, 0):
        hi, lo, value = swing[k]
        print(f"  {dates[k]}  {close[k]:8.2f} | {value:8.2f} | {lo:8.2f} .. {hi:8.2f}"
              f"  (range {rng[k]:.2f})")

    # run_nwe smooths column 0 of a 2-D float32 array: here the last 200 closes as one column.
    window = close32[-200:].reshape(-1, 1)
    nwe = corvane.run_nwe(window)
    print("\nrun_nwe (kernel regression over the last 200 closes), last 3 bars: close | nwe")
    for d, c, s in zip(dates[-3:], close32[-3:], nwe[-3:]):
        print(f"  {d}  {c:8.2f} | {s:8.2f}")


if __name__ == "__main__":
    main()
