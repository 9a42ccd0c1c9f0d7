#!/usr/bin/env python
"""Dask long frames: what `cdask.frame` pays to be right when symbols may span partitions.

    python benchmarks/dask_frame.py [--quick] [--symbols 500] [--bars 2500]

A long pandas frame (symbol, timestamp, close) persisted on a LocalCluster of 4 worker processes
(1 thread each) in 8 partitions, timed through `cdask.frame("ewma", ...).compute()`:

* partitions that each hold whole symbols, which Dask does not know: the default checks every
  partition's symbols first, then computes;
* the same frame indexed by symbol with known divisions (`set_index`, done before the timing): no
  check;
* `shuffle=True`, on the grouped partitions and on rows by date (every partition holding every
  symbol): a full shuffle first.

Medians of interleaved rounds, one call per sample; the result is gathered to the client.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import timer  # noqa: E402  (first: it may restart the process before NumPy loads)

ENV = {"OPENBLAS_NUM_THREADS": "1"}
timer.configure_process(ENV)

import argparse  # noqa: E402
from typing import Any, Dict  # noqa: E402

import numpy as np  # noqa: E402

from report import Options, Section, command_line, fmt_ms, log, main, notes, stamp, table, version  # noqa: E402

KEY = "dask_frame"
ALPHA = 0.1


def section(opts: Options) -> Section:
    symbols = opts.extra.get("symbols") or (100 if opts.quick else 500)
    bars = opts.extra.get("bars") or 2500
    command = command_line()
    try:
        import dask.dataframe as dd
        import distributed
        import pandas as pd
    except ImportError as e:
        text = f"## Dask long frames\n\nnot measured: {e} (pip install \".[dask]\")\n"
        return Section(KEY, text, {"error": str(e)})
    from corvane_tools import dask as cdask

    rng = np.random.default_rng(3)
    close = 100 + rng.standard_normal((symbols, bars)).cumsum(axis=1)
    grouped = pd.DataFrame({"symbol": np.repeat([f"S{i:04d}" for i in range(symbols)], bars),
                            "timestamp": np.tile(np.arange(bars), symbols), "close": close.ravel()})
    by_date = grouped.sort_values(["timestamp", "symbol"], ignore_index=True)
    log(f"{symbols} x {bars} rows on 4 workers ...")
    with distributed.LocalCluster(processes=True, n_workers=4, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        # 8 partitions of whole symbols (an even split of the rows would cut symbols in two)
        names = grouped["symbol"].unique()
        parts = client.persist(dd.concat([dd.from_pandas(grouped[grouped["symbol"].isin(chunk)], npartitions=1)
                                          for chunk in np.array_split(names, 8)]))
        indexed = client.persist(dd.from_pandas(grouped.set_index("symbol"), npartitions=8, sort=True))
        dates = client.persist(dd.from_pandas(by_date, npartitions=8, sort=False))
        distributed.wait([parts, indexed, dates])
        calls = {
            "grouped partitions, checked (default)": lambda: cdask.frame("ewma", parts, ALPHA).compute(),
            "indexed by symbol, known divisions": lambda: cdask.frame("ewma", indexed, ALPHA).compute(),
            "grouped partitions, shuffle=True": lambda: cdask.frame("ewma", parts, ALPHA, shuffle=True).compute(),
            "rows by date, shuffle=True": lambda: cdask.frame("ewma", dates, ALPHA, shuffle=True).compute(),
        }
        m = timer.wall_medians(calls, opts.repeat)
        refused = ""
        try:
            cdask.frame("ewma", dates, ALPHA).compute()
        except ValueError as e:
            refused = str(e)
    data: Dict[str, Any] = {"command": command, "symbols": symbols, "bars": bars, "times": m,
                            "refused": refused, "dask": version("dask"), "env": ENV}
    base = m["indexed by symbol, known divisions"]
    L = [f"## Dask long frames: {symbols} symbols x {bars} bars (`python benchmarks/dask_frame.py`)\n",
         stamp(command) + "\n"]
    L.append(f"- dask {version('dask')}, distributed {version('distributed')}: LocalCluster of 4 worker processes, "
             f"1 thread each; {symbols * bars:,} rows (symbol, timestamp, close float64) persisted in 8 partitions")
    L.append(f"- `cdask.frame(\"ewma\", ..., {ALPHA}).compute()`, median of {opts.repeat} interleaved rounds; "
             "rows by date without shuffle=True are refused: " + (f"`{refused}`" if refused else "not refused") + "\n")
    L.append(table(["frame", "time", "vs known divisions"],
                   [[name, fmt_ms(t), f"{t / base:.2f}x"] for name, t in m.items()]))
    L.append(f"\nLoad average at end ({', '.join(f'{x:.1f}' for x in os.getloadavg())})\n")
    L.append(notes(KEY))
    return Section(KEY, "\n".join(L).rstrip() + "\n", data)


def add_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("--symbols", type=int, default=None, help="default 500 (quick 100)")
    p.add_argument("--bars", type=int, default=None, help="default 2500")


if __name__ == "__main__":
    main(KEY, section, __doc__, add_args)
