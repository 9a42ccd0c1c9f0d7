#!/usr/bin/env python
"""range_filter and range_size alone and beside a busy pure-Python thread.

range_filter's recurrence runs without the interpreter lock from start to end, so a thread that
keeps the lock busy costs it a few hand-overs (up to a switch interval each) per call, the same at
every length: its own loop and the NumPy calls that let the lock go. A loop that took the lock back
for every element would wait like that for every element; one row measures 100 such hand-overs
(time.sleep(0) releases and retakes the lock). The numba floor of range_filter holds the lock for
the whole call: its rows are the cost of sharing the lock with a busy thread at all.

range_size's two ema passes are defined as one np.dot call per window, and np.dot lets the lock go
around its BLAS call: on that step-by-step path every window pays a hand-over beside a busy thread.
With NumPy's own np.dot the windows are computed natively with the lock held. The step-by-step path
(forced by the literal stand-in for corvane.np) is timed on a short series and projected.

    python benchmarks/busy_thread.py [--quick] [--bars 1000000] [--short-bars 2000]
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import timer  # noqa: E402  (first: it may restart the process before NumPy loads)

timer.configure_process()

import argparse  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from typing import Any, Callable, Dict, List, Optional, Tuple  # noqa: E402

import cases as C  # noqa: E402
from report import (Options, Section, command_line, fmt_ratio, fmt_time, log, main, notes, ratio,  # noqa: E402
                    stamp, table)

KEY = "busy_thread"


class BusyThread:
    """A thread that runs pure Python bytecode until stopped, competing for the interpreter lock;
    it counts its loops, so its pace beside a call can be compared with its pace alone."""

    def __init__(self) -> None:
        self.stop = threading.Event()
        self.count = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self) -> None:
        k = 0
        while not self.stop.is_set():
            k += 1
        self.count = k

    def __enter__(self) -> "BusyThread":
        self.started = time.perf_counter()
        self.thread.start()
        time.sleep(0.02)  # let it get going
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop.set()
        self.thread.join()
        self.rate = self.count / (time.perf_counter() - self.started)


def busy_rate_alone(seconds: float = 0.3) -> float:
    with BusyThread() as b:
        time.sleep(seconds)
    return b.rate


def handovers(count: int) -> None:
    for _ in range(count):
        time.sleep(0)


def beside(fn: Callable[..., Any], args: Tuple[Any, ...], window: float) -> Tuple[float, float]:
    """Mean wall time per call, called back to back for `window` seconds (at least once) beside a
    busy thread; and the busy thread's pace meanwhile. Hand-overs are hit and miss: a long window
    and the mean count them all."""
    with BusyThread() as b:
        calls, start = 0, time.perf_counter()
        while True:
            fn(*args)
            calls += 1
            took = time.perf_counter() - start
            if took > window:
                break
    return took / calls, b.rate


def row_call(name: str, d: Dict[str, Any]) -> Tuple[Callable[..., Any], Tuple[Any, ...]]:
    row = C.BY_NAME[name]
    return row.corvane_call(), row.args(d)


def section(opts: Options) -> Section:
    command = command_line()
    head = stamp(command)
    window = 0.3 if opts.quick else 1.0
    long_n = opts.extra.get("bars") or (10**5 if opts.quick else 10**6)
    short_n = opts.extra.get("short_bars") or 2000
    C.warm_up_floors()
    rate_alone = busy_rate_alone()
    log("short series beside a busy thread ...")
    rows: List[Dict[str, Any]] = []
    fns = {"range_filter": lambda d: row_call("range_filter", d),
           "range_size": lambda d: row_call("range_size", d),
           "numba floor range_filter": lambda d: (C.BY_NAME["range_filter"].floor, C.BY_NAME["range_filter"].args(d))}
    for n in (100, 1000, 10000):
        d = C.range_inputs(n)
        for name, make in fns.items():
            fn, args = make(d)
            alone = timer.measure_one(timer.Job(fn, args), 5, opts.sample)
            per_call, rate = beside(fn, args, window)
            rows.append({"fn": name, "n": n, "alone": alone, "beside": per_call, "busy_rate": rate})

    log("long series and the step-by-step path ...")
    d = C.range_inputs(long_n)
    tenth = C.range_inputs(long_n // 10)
    short = C.range_inputs(short_n)
    long_cases: List[Tuple[str, Callable[..., Any], Tuple[Any, ...], Optional[Callable[[], Any]]]] = [
        (f"range_filter, {long_n // 10} bars", *row_call("range_filter", tenth), None),
        (f"range_filter, {long_n} bars", *row_call("range_filter", d), None),
        (f"range_size, {long_n} bars", *row_call("range_size", d), None),
        ("100 lock hand-overs (time.sleep(0))", handovers, (100,), None),
        (f"range_size step by step, {short_n} bars", *row_call("range_size", short), C.literal_path),
    ]
    long_rows = []
    for label, fn, args, ctx in long_cases:
        job = timer.Job(fn, args, context=ctx)
        alone = timer.measure_one(job, opts.repeat, sample=0.0)
        with BusyThread():
            busy = timer.measure_one(job, opts.repeat, sample=0.0)
        long_rows.append({"call": label, "alone": alone, "beside": busy})
    last = long_rows[-1]
    scale = long_n / short_n
    long_rows.append({"call": f"range_size step by step, {long_n} bars", "alone": last["alone"] * scale,
                      "beside": last["beside"] * scale, "note": "projected from the short series"})
    data = {"command": command, "switch_interval": sys.getswitchinterval(), "busy_rate_alone": rate_alone,
            "rows": rows, "long": long_rows}

    L = ["## Beside a busy Python thread\n", head + "\n"]
    L.append(f"A second thread runs a pure-Python counting loop (alone it counts {rate_alone:.3g}/s) while the "
             f"function is called back to back for {window:g} s (at least once); *beside* is the mean wall time "
             f"per call; *alone* the median of 5 rounds; switch interval {sys.getswitchinterval() * 1e3:g} ms. "
             "The numba floor of range_filter holds the interpreter lock for the whole call: its row is the "
             "cost of sharing the lock with a busy thread at all, which the per-iteration lock handoff of "
             "range_filter adds to.\n")
    L.append(table(["function", "n", "alone", "beside the busy thread", "slowdown", "busy thread's pace meanwhile"],
                   [[r["fn"], r["n"], fmt_time(r["alone"]), fmt_time(r["beside"]),
                     fmt_ratio(ratio(r["beside"], r["alone"])), f"{r['busy_rate'] / rate_alone:.0%}"] for r in rows]))
    L.append(f"\nLong series: one call per sample, median of {opts.repeat}, alone and with the busy thread "
             "running; *extra* is what the busy thread adds to a call. The step-by-step row binds `corvane.np` "
             "to the literal stand-in, so every np.dot is a call of its own.\n")
    L.append(table(["call", "alone", "beside the busy thread", "extra", ""],
                   [[r["call"], fmt_time(r["alone"]), fmt_time(r["beside"]), fmt_time(r["beside"] - r["alone"])
                     if r["beside"] >= r["alone"] else "—", r.get("note", "")] for r in long_rows]))
    L.append("")
    L.append(notes(KEY))
    return Section(KEY, "\n".join(L).rstrip() + "\n", data)


def add_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("--bars", type=int, default=None, help="long series length (default 10^6, quick 10^5)")
    p.add_argument("--short-bars", type=int, default=None, help="step-by-step series length (default 2000)")


if __name__ == "__main__":
    main(KEY, section, __doc__, add_args)
