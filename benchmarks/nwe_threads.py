#!/usr/bin/env python
"""run_nwe's grid search against the number of BLAS threads.

    python benchmarks/nwe_threads.py            # 1/2/4/8 threads at 500/1000/2000 rows
    python benchmarks/nwe_threads.py --rounds 1 --rows 500

Times the whole corvane.run_nwe call (grid search plus kernel regression; only the search uses
BLAS) under threadpoolctl limits, round-robin over the thread counts, median of the rounds. Also
fits the same GridSearchCV alone at each thread count and checks that the chosen coefficient and
the result's bits are the same at every count. Prints a Markdown table for RESULTS.md.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import statistics
import time

import numpy as np
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV
from threadpoolctl import threadpool_info, threadpool_limits

import corvane


def bars(rows: int) -> np.ndarray:
    """A seeded random walk of daily closes around 100, as one float32 column."""
    rng = np.random.default_rng(20261218)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.015, rows)))
    return close.astype(np.float32).reshape(-1, 1)


def chosen_alpha(x: np.ndarray) -> float:
    search = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]})
    search.fit(x, x[:, 0])
    return float(search.best_params_["alpha"])


def limited(threads: int):
    """A BLAS thread limit; 0 leaves the process default (one thread per core)."""
    if threads == 0:
        return contextlib.nullcontext()
    return threadpool_limits(limits=threads, user_api="blas")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, nargs="+", default=[500, 1000, 2000])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2, 4, 8, 0],
                        help="BLAS thread counts; 0 is the unlimited default")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--write", action="store_true",
                        help="write the table to benchmarks/nwe_threads.md (part of RESULTS.md)")
    args = parser.parse_args()

    blas = [f"{i['internal_api']} {i.get('version')} ({i['num_threads']} threads)"
            for i in threadpool_info() if i["user_api"] == "blas"]
    print(f"cores: {os.cpu_count()}; BLAS: {'; '.join(blas) or 'none found'}")
    rows_line = "| rows | " + " | ".join(
        f"{t} thread{'s' * (t > 1)}" if t else f"default ({os.cpu_count()})" for t in args.threads)
    table = [rows_line + " | fastest | alpha (all counts) | same bits |",
             "|---" * (len(args.threads) + 4) + "|"]
    for rows in args.rows:
        x = bars(rows)
        times: dict[int, list[float]] = {t: [] for t in args.threads}
        outputs: dict[int, bytes] = {}
        alphas = set()
        for t in args.threads:
            with limited(t):
                alphas.add(chosen_alpha(x))
                outputs[t] = corvane.run_nwe(x).tobytes()  # also warms up
        for _ in range(args.rounds):
            for t in args.threads:
                with limited(t):
                    start = time.perf_counter()
                    corvane.run_nwe(x)
                    times[t].append(time.perf_counter() - start)
        median = {t: statistics.median(v) for t, v in times.items()}
        best = min(median, key=median.__getitem__) or "default"
        same = len(set(outputs.values())) == 1
        cells = " | ".join(f"{median[t]:.2f} s" for t in args.threads)
        table.append(f"| {rows} | {cells} | {best} | {', '.join(map(str, sorted(alphas)))} | "
                     f"{'yes' if same else 'NO'} |")
        print(table[-1], flush=True)
    print()
    print("\n".join(table))
    if args.write:
        path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nwe_threads.md")
        with open(path, "w") as f:
            f.write(f"## run_nwe against BLAS threads\n\n"
                    f"`python benchmarks/nwe_threads.py --write` ({args.rounds} rounds, median; "
                    f"{os.cpu_count()} cores; BLAS: {'; '.join(blas)}): the whole "
                    f"`corvane.run_nwe` call on a one-column random walk, under threadpoolctl "
                    f"limits. Only the grid search uses BLAS. *alpha* is the coefficient the same "
                    f"`GridSearchCV` picks at each count; *same bits*: the results are identical "
                    f"at every count. `corvane_tools.run_nwe` limits BLAS to 2 threads by "
                    f"default (`blas_threads=`).\n\n" + "\n".join(table) + "\n")
        print(f"wrote {path}")


if __name__ == "__main__":
    main()
