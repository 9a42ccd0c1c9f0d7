#!/usr/bin/env python
"""corvane_tools.run_nwe with its fast coefficient search against the forced GridSearchCV.

    python benchmarks/nwe_search.py                      # 500/1000/2000/4000 rows x 2 columns
    python benchmarks/nwe_search.py --rows 2000 --rounds 5

Times whole corvane_tools.run_nwe calls (search plus kernel regression), the fast path and
grid_search=True interleaved round by round, median of the rounds. Checks on every input that
both give the same bits and that the fast path's coefficient is GridSearchCV's (or that it fell
back). Prints a Markdown table for RESULTS.md.
"""

from __future__ import annotations

import argparse
import statistics
import time
from typing import Callable, List

import numpy as np

import corvane_tools as ct
from corvane_tools import _nwe_search


def bars(rows: int, seed: int = 20261218) -> np.ndarray:
    """A seeded random walk of daily closes around 100 and a second, correlated column."""
    rng = np.random.default_rng(seed)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.015, rows)))
    volume_like = close * (1.0 + rng.normal(0.0, 0.01, rows))
    return np.ascontiguousarray(np.column_stack([close, volume_like]), dtype=np.float32)


def timed(fn: Callable[[], np.ndarray]) -> "tuple[float, np.ndarray]":
    start = time.perf_counter()
    out = fn()
    return time.perf_counter() - start, out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[500, 1000, 2000, 4000])
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()

    print("| rows | fast path | GridSearchCV | speed-up | alpha | decided |")
    print("|---|---|---|---|---|---|")
    for rows in args.rows:
        x = bars(rows)
        alpha = _nwe_search.fast_alpha(x)
        reference = _nwe_search.grid_search_alpha(x)
        assert alpha is None or alpha == reference, (rows, alpha, reference)
        fast: List[float] = []
        grid: List[float] = []
        for _ in range(args.rounds):
            t_fast, out_fast = timed(lambda: ct.run_nwe(x, progress=False))
            t_grid, out_grid = timed(lambda: ct.run_nwe(x, progress=False, grid_search=True))
            assert out_fast.tobytes() == out_grid.tobytes(), rows
            fast.append(t_fast)
            grid.append(t_grid)
        f, g = statistics.median(fast), statistics.median(grid)
        print(f"| {rows} | {f:.3f} s | {g:.3f} s | {g / f:.1f}x | {reference} | "
              f"{'yes' if alpha is not None else 'fell back'} |", flush=True)


if __name__ == "__main__":
    main()
