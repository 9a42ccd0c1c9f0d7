"""range_filter and range_size on a long series, alone and beside a busy pure-Python thread.

range_filter's recurrence runs without the interpreter lock from start to end, so a thread that
keeps the lock busy costs it a few hand-overs (up to a switch interval each) per call, the same at
every length: its own loop and the NumPy calls that let the lock go (np.zeros, np.vstack). A loop
that took the lock back for every element would wait like that for every element; the last row
measures 100 such hand-overs (time.sleep(0) releases and retakes the lock).

range_size's two ema passes are defined as one np.dot call per window, and np.dot lets the lock go
around its BLAS call: on that step-by-step path every window pays a hand-over beside a busy thread.
With NumPy's own np.dot the windows are computed natively with the lock held, so the full series
costs only the few hand-overs of its NumPy calls. The step-by-step path (forced by a stand-in for
corvane.np) is timed on a short series in both settings and projected to the full length.

    python benchmarks/busy_thread.py [--bars 1000000] [--short-bars 2000] [--repeat 7]
"""

import argparse
import statistics
import sys
import threading
import time

import numpy as np

import corvane


def median_time(repeat, fn, *args):
    # The median, not the best: hand-overs are hit and miss, and the best run hides them.
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


class BusyThread:
    """A thread that runs pure Python bytecode until stopped, competing for the interpreter lock."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        spins = 0
        while not self.stop.is_set():
            spins += 1

    def __enter__(self):
        self.thread.start()
        time.sleep(0.05)  # let it get going
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def handovers(count):
    for _ in range(count):
        time.sleep(0)


def row(label, alone, beside, note=""):
    print(f"{label:<40} {alone * 1e3:10.1f}ms {beside * 1e3:12.1f}ms {(beside - alone) * 1e3:12.1f}ms  {note}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bars", type=int, default=1_000_000)
    parser.add_argument("--short-bars", type=int, default=2_000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--period", type=int, default=10)
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    x = 100.0 + np.cumsum(rng.normal(0.0, 1.0, args.bars))
    r = corvane.range_size(x, args.period, 3.0)
    tenth = args.bars // 10
    x_tenth, r_tenth = x[:tenth].copy(), r[:tenth].copy()
    short = x[: args.short_bars].copy()

    print(f"Python {sys.version.split()[0]}, NumPy {np.__version__}, "
          f"switch interval {sys.getswitchinterval() * 1e3:.1f} ms; median of {args.repeat} calls\n")
    print(f"{'call':<40} {'alone':>12} {'busy thread':>14} {'extra':>14}")

    cases = [
        (f"range_filter, {tenth} bars", corvane.range_filter, (x_tenth, r_tenth)),
        (f"range_filter, {args.bars} bars", corvane.range_filter, (x, r)),
        (f"range_size, {args.bars} bars", corvane.range_size, (x, args.period, 3.0)),
        ("100 lock hand-overs (time.sleep(0))", handovers, (100,)),
    ]
    for label, fn, fn_args in cases:
        alone = median_time(args.repeat, fn, *fn_args)
        with BusyThread():
            beside = median_time(args.repeat, fn, *fn_args)
        row(label, alone, beside)

    corvane.np = StepByStepNumpy()
    try:
        alone = median_time(args.repeat, corvane.range_size, short, args.period, 3.0)
        with BusyThread():
            beside = median_time(args.repeat, corvane.range_size, short, args.period, 3.0)
    finally:
        corvane.np = np
    row(f"range_size step by step, {args.short_bars} bars", alone, beside)
    scale = args.bars / args.short_bars
    row(f"range_size step by step, {args.bars} bars", alone * scale, beside * scale, "projected from the short series")


class StepByStepNumpy:
    """numpy, with np.dot a Python wrapper: corvane then makes every np.dot call as written."""

    def __init__(self):
        self.dot = lambda a, b: np.dot(a, b)

    def __getattr__(self, name):
        return getattr(np, name)


if __name__ == "__main__":
    main()
