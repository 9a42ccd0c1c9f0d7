"""The main job on built-in real data: corvane's indicators over the daily GOOG bars that
matplotlib ships as sample data (2004-08-19 .. 2008-10-14, 1047 bars)."""

import numpy as np
from matplotlib import cbook

import corvane


def load_bars():
    bars = cbook.get_sample_data("goog.npz")["price_data"]
    return bars


def main():
    bars = load_bars()
    dates = bars["date"]
    close32 = bars["close"].astype(np.float32)
    close = bars["close"]  # float64, a strided field of the structured bars

    print(f"GOOG daily bars: {len(bars)} from {dates[0]} to {dates[-1]}")

    smooth = corvane.ewma(close32, 0.1)
    print("\newma(close, alpha=0.1), last 5 bars:")
    for d, c, e in zip(dates[-5:], close32[-5:], smooth[-5:]):
        print(f"  {d}  close {c:8.2f}  ewma {e:8.2f}")

    high32 = bars["high"].astype(np.float32)
    low32 = bars["low"].astype(np.float32)
    tr = high32 - low32
    ht = corvane.halftrend(high32, low32, close32, tr)  # amplitude 2, channel_deviation 2.0
    # Bar 0's signals compare with the last bar (the trend is rolled cyclically), so they are skipped.
    buys = np.flatnonzero(ht["buy"][1:]) + 1
    sells = np.flatnonzero(ht["sell"][1:]) + 1
    print(f"\nhalftrend(high, low, close, tr=high-low): {len(buys)} buy and {len(sells)} sell signals")
    for i in sorted(np.concatenate([buys, sells])):
        if ht["buy"][i]:
            kind, arrow = "buy ", ht["arrowUp"][i]
        else:
            kind, arrow = "sell", ht["arrowDown"][i]
        print(f"  {dates[i]}  {kind}  close {close32[i]:8.2f}  halftrend {ht['halftrend'][i]:8.2f}"
              f"  arrow {arrow:8.2f}")

    # run_nwe smooths column 0 of a 2-D float32 array; here the last 200 closes as one column.
    window = close32[-200:].reshape(-1, 1)
    nwe = corvane.run_nwe(window)
    print("\nrun_nwe(last 200 closes as a (200, 1) array), last 5 bars:")
    for d, c, s in zip(dates[-5:], close32[-5:], nwe[-5:]):
        print(f"  {d}  close {c:8.2f}  nwe {s:8.2f}")

    swing = corvane.sarvinto_swing(close, 10, 3.0)  # columns: high band, low band, filter
    print("\nsarvinto_swing(close, swing_period=10, swing_multiplier=3.0), last 5 bars:")
    for d, c, (hi, lo, filt) in zip(dates[-5:], close[-5:], swing[-5:]):
        print(f"  {d}  close {c:8.2f}  filter {filt:8.2f}  band {lo:8.2f} .. {hi:8.2f}")


if __name__ == "__main__":
    main()
