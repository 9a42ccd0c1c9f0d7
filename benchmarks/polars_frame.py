#!/usr/bin/env python
"""polars: the long-frame call and the expression namespace against polars' own window expressions.

    python benchmarks/polars_frame.py [--quick] [--symbols 2000] [--bars 2500]

A long frame of symbols x bars rows (symbol, date, close), laid out three ways: grouped (sorted by
symbol, then date), by date (each date's rows for every symbol together, as a feed writes them) and
by date with the first row left out (one symbol listed a bar later: no longer a rectangle).
Timed: `corvane_tools.polars.frame("ewma", df, alpha)`, the expression
`pl.col("close").corvane.ewma(alpha).over("symbol")`, and polars' own
`pl.col("close").ewm_mean(alpha=alpha, adjust=False).over("symbol")` (the same recurrence, not
rounded to float32 at each bar); likewise the 20-bar mean against `rolling_mean(20).over("symbol")`.
Each timed call adds the result column to the frame (`with_columns`). Medians of interleaved
rounds, one call per sample.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import timer  # noqa: E402  (first: it may restart the process before NumPy loads)

ENV = {"OPENBLAS_NUM_THREADS": "1"}
timer.configure_process(ENV)

import argparse  # noqa: E402
from typing import Any, Callable, Dict  # noqa: E402

import numpy as np  # noqa: E402

from report import Options, Section, command_line, fmt_ms, log, main, notes, stamp, table, version  # noqa: E402

KEY = "polars_frame"  # not "polars": a benchmarks/polars.py would shadow the package
ALPHA = 2 / (20 + 1)


def frames(symbols: int, bars: int) -> Dict[str, Any]:
    import polars as pl

    rng = np.random.default_rng(7)
    close = (100 + rng.standard_normal((symbols, bars)).cumsum(axis=1)).astype(np.float32)
    names = np.array([f"S{i:04d}" for i in range(symbols)])
    grouped = pl.DataFrame({
        "symbol": np.repeat(names, bars),
        "date": np.tile(np.arange(bars, dtype=np.int64), symbols),
        "close": close.ravel(),
    })
    by_date = grouped.sort("date", "symbol")
    # One symbol listed a bar later: no longer one list of symbols per date, so grouped by a hash.
    return {"grouped": grouped, "by date": by_date, "by date, ragged": by_date.slice(1)}


def calls(df: Any) -> Dict[str, Callable[[], Any]]:
    import polars as pl

    import corvane_tools.polars as cpl

    return {
        "corvane frame ewma": lambda: cpl.frame("ewma", df, ALPHA),
        "corvane expression ewma .over": lambda: df.with_columns(
            pl.col("close").corvane.ewma(ALPHA).over("symbol").alias("ewma")),
        "polars ewm_mean .over": lambda: df.with_columns(
            pl.col("close").ewm_mean(alpha=ALPHA, adjust=False).over("symbol").alias("ewma")),
        "corvane frame ema(20)": lambda: cpl.frame("ema", df.with_columns(pl.col("close").cast(pl.Float64)), 20),
        "polars rolling_mean(20) .over": lambda: df.with_columns(
            pl.col("close").cast(pl.Float64).rolling_mean(20).over("symbol").alias("ema")),
    }


def agreement(df: Any) -> Dict[str, Any]:
    """The frame's values are the expression's bit for bit; polars' ewm_mean differs by rounding."""
    import polars as pl

    import corvane_tools.polars as cpl

    a = cpl.frame("ewma", df, ALPHA)["ewma"].to_numpy()
    b = df.select(pl.col("close").corvane.ewma(ALPHA).over("symbol"))["close"].to_numpy()
    c = df.select(pl.col("close").ewm_mean(alpha=ALPHA, adjust=False).over("symbol"))["close"].to_numpy()
    return {"frame == expression": bool(np.array_equal(a.view(np.uint32), b.view(np.uint32))),
            "max |frame - ewm_mean|": float(np.max(np.abs(a.astype(np.float64) - c)))}


def add_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("--symbols", type=int, default=None, help="default 2000 (quick 200)")
    p.add_argument("--bars", type=int, default=None, help="default 2500 (quick 500)")


def section(opts: Options) -> Section:
    symbols = opts.extra.get("symbols") or (200 if opts.quick else 2000)
    bars = opts.extra.get("bars") or (500 if opts.quick else 2500)
    command = command_line()
    try:
        import polars as pl
    except ImportError as e:
        text = f"## polars: long frames ({symbols} symbols x {bars} bars)\n\nnot measured: {e} (pip install \".[polars]\")\n"
        return Section(KEY, text, {"error": str(e)})
    from corvane_tools import _engine

    log(f"long frames of {symbols} x {bars} rows ...")
    layouts = frames(symbols, bars)
    times: Dict[str, Dict[str, float]] = {}
    checks: Dict[str, Any] = {}
    for layout, df in layouts.items():
        log(f"{layout} ...")
        checks[layout] = agreement(df)
        times[layout] = timer.wall_medians(calls(df), opts.repeat)
    data = {"command": command, "symbols": symbols, "bars": bars, "times": times, "checks": checks,
            "polars": version("polars"), "polars threads": pl.thread_pool_size(), "env": ENV}

    L = [f"## polars: long frames of {symbols} symbols x {bars} bars (`python benchmarks/polars_frame.py`)\n",
         stamp(command) + "\n"]
    L.append(f"- polars {version('polars')} on its pool of {pl.thread_pool_size()} threads; the batch engine on "
             f"{_engine.usable_cores()} (the cores this process may use); {os.cpu_count()} logical cores")
    L.append(f"- {symbols * bars:,} rows: symbol (str), date (int64), close (float32; cast to float64 for the "
             f"means). Median of {opts.repeat} interleaved rounds, one call per sample; each call returns the "
             "frame with the result column added\n")
    names = list(next(iter(times.values())))
    rows = [[name] + [fmt_ms(times[layout][name]) for layout in layouts] for name in names]
    L.append(table(["call"] + [f"{layout} rows" for layout in layouts], rows))
    L.append("")
    ratio = [[layout, f"{times[layout]['polars ewm_mean .over'] / times[layout]['corvane frame ewma']:.2f}x",
              f"{times[layout]['polars rolling_mean(20) .over'] / times[layout]['corvane frame ema(20)']:.2f}x",
              str(checks[layout]["frame == expression"]), f"{checks[layout]['max |frame - ewm_mean|']:.2e}"]
             for layout in layouts]
    L.append(table(["layout", "ewm_mean.over / frame ewma", "rolling_mean.over / frame ema(20)",
                    "frame == expression (bits)", "max abs difference from ewm_mean"], ratio))
    L.append(f"\nLoad average at end ({', '.join(f'{x:.1f}' for x in os.getloadavg())})\n")
    L.append(notes(KEY))
    return Section(KEY, "\n".join(L).rstrip() + "\n", data)


if __name__ == "__main__":
    main(KEY, section, __doc__, add_args)
