"""A trader's day with corvane_tools: the GOOG sample bars as a pandas DataFrame, indicators as
columns on the same dates, the signals of the last months, and the chart.

    pip install ".[chart]" && python examples/goog_pandas.py
"""

from __future__ import annotations

import corvane_tools as ct
from corvane_tools import chart


def main() -> None:
    df = chart.load_sample()  # Open, High, Low, Close, Volume on a DatetimeIndex

    # Every result is full length on df's index: assign it as a column.
    df["sma20"] = ct.sma(df, 20)                # NaN for the first 19 bars
    df["ema10"] = ct.ema2(df, 10)               # exponential, float32
    df["tr"] = ct.true_range(df)                # with the previous close
    ht = ct.halftrend(df, tr="true_range")
    swing = ct.sarvinto_swing(df, 10, 3.0)
    df = df.join(ht[["halftrend", "buy", "sell"]]).join(swing)
    df["nwe"] = ct.run_nwe(df, last=200, reuse_alpha=True)   # NaN before the last 200 bars

    recent = df.loc["2008-07-01":]
    signals = recent[(recent["buy"] == 1) | (recent["sell"] == 1)]
    print("HalfTrend signals since July 2008:")
    for date, row in signals.iterrows():
        kind = "buy " if row["buy"] == 1 else "sell"
        print(f"  {date:%Y-%m-%d}  {kind}  close {row['Close']:8.2f}  "
              f"line {row['halftrend']:8.2f}")
    print("\nLast 3 bars:")
    print(df[["Close", "sma20", "ema10", "halftrend", "filter", "nwe"]].tail(3).round(2))

    fig = chart.plot(df, last=120, reuse_alpha=True)
    fig.savefig("goog_pandas.png")
    print("\nchart written to goog_pandas.png")


if __name__ == "__main__":
    main()
