"""corvane called from a thread pool, halftrend against a compiled loop, and the cost of a short call.

1. Thread pool: 500 symbols of 1047 daily bars each; every symbol gets halftrend, sarvinto_swing and
   tema3 (the service case), and each function alone, on 1, 2, 4 and 8 threads. The time is the wall
   time for all 500 symbols (median of --repeat runs); "speed-up" is the 1-thread time over it. Two
   controls outside corvane (sha256 calls that release the lock) show the machine's own limit.
2. halftrend at 10^6 bars against the numba loop of the same steps in benchmarks/floors.py, which
   gives the same bits (checked here).
3. ewma on 10 bars: the whole call, best of several rounds of many calls.

    python benchmarks/threads_and_overhead.py [--repeat 7] [--json out.json]
"""

import argparse
import json
import os
import statistics
import sys
import time
import timeit
from concurrent.futures import ThreadPoolExecutor
from typing import Callable, Dict, List, Sequence

import numpy as np

import corvane

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

SYMBOLS = 500
BARS = 1047
THREADS = (1, 2, 4, 8)


def symbol_bars(seed: int, n: int = BARS) -> Dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.normal(0.0, 0.5, n))
    high = close + np.abs(rng.normal(0.0, 0.3, n))
    low = close - np.abs(rng.normal(0.0, 0.3, n))
    prev = np.concatenate([close[:1], close[:-1]])
    tr = np.maximum(high, prev) - np.minimum(low, prev)
    f32 = {k: v.astype(np.float32) for k, v in (("high", high), ("low", low), ("close", close), ("tr", tr))}
    return {**f32, "close64": close}


def workloads() -> Dict[str, Callable[[Dict[str, np.ndarray]], object]]:
    def ht(s):
        return corvane.halftrend(s["high"], s["low"], s["close"], s["tr"], 2, 2.0)

    def swing(s):
        return corvane.sarvinto_swing(s["close64"], 14, 3.0)

    def t3(s):
        return corvane.tema3(s["close"], 9)

    def service(s):
        return ht(s), swing(s), t3(s)

    return {"halftrend + sarvinto_swing + tema3": service, "halftrend": ht, "sarvinto_swing": swing, "tema3": t3}


def pool_time(work: Callable, symbols: Sequence[Dict[str, np.ndarray]], threads: int, repeat: int) -> float:
    # One task per thread, each over its share of the symbols: the executor's own per-task cost
    # (queue, future, its locks) would otherwise be timed too, under the same interpreter lock.
    shares = [symbols[k::threads] for k in range(threads)]

    def run(share):
        for s in share:
            work(s)

    times = []
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(run, shares))  # warm the pool's threads
        for _ in range(repeat):
            start = time.perf_counter()
            list(pool.map(run, shares))
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def control_workloads() -> Dict[str, Callable[[object], object]]:
    """hashlib.sha256 lets the interpreter lock go around its hashing (inputs over 2 KiB): calls of about
    the same length as corvane's show what the lock's hand-overs allow on this machine."""
    import hashlib

    small, large = b"x" * 8192, b"x" * 65536
    return {"control: sha256 of 8 KiB (lock released)": lambda s: hashlib.sha256(small),
            "control: sha256 of 64 KiB (lock released)": lambda s: hashlib.sha256(large)}


def thread_pool(repeat: int) -> List[dict]:
    symbols = [symbol_bars(seed) for seed in range(SYMBOLS)]
    rows = []
    for name, work in {**workloads(), **control_workloads()}.items():
        one = None
        for threads in THREADS:
            t = pool_time(work, symbols, threads, repeat)
            one = one or t
            rows.append({"work": name, "threads": threads, "seconds": t, "speedup": one / t})
            print(f"  {name:<42} {threads} threads: {t * 1e3:8.2f} ms  ({one / t:.2f}x of 1 thread)", flush=True)
    return rows


def halftrend_vs_compiled(repeat: int) -> dict:
    import floors

    s = symbol_bars(1, 10 ** 6)
    args = (s["high"], s["low"], s["close"], s["tr"], 2, 2.0)
    floors.halftrend(*(a[:64] if isinstance(a, np.ndarray) else a for a in args))  # compile
    ours, theirs = corvane.halftrend(*args), floors.halftrend(*args)
    same = all(np.array_equal(np.asarray(ours[k]).view(np.uint8), np.asarray(theirs[k]).view(np.uint8))
               for k in ("halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown"))
    same = same and all(np.array_equal(ours[k], theirs[k]) for k in ("buy", "sell"))
    a, b = [], []
    for _ in range(repeat):  # interleaved, so that load on the machine hits both alike
        start = time.perf_counter()
        corvane.halftrend(*args)
        a.append(time.perf_counter() - start)
        start = time.perf_counter()
        floors.halftrend(*args)
        b.append(time.perf_counter() - start)
    ta, tb = statistics.median(a), statistics.median(b)
    print(f"  halftrend 10^6: corvane {ta * 1e3:.2f} ms, numba loop {tb * 1e3:.2f} ms, ratio {ta / tb:.2f}x,"
          f" same bits: {same}", flush=True)
    return {"corvane_seconds": ta, "numba_seconds": tb, "ratio": ta / tb, "same_bits": same}


def ewma_short_call() -> dict:
    x = np.random.default_rng(0).normal(size=10).astype(np.float32)
    number = 20000
    best = min(timeit.repeat(lambda: corvane.ewma(x, 0.2), number=number, repeat=15)) / number
    print(f"  ewma on 10 bars: {best * 1e6:.3f} us per call", flush=True)
    return {"seconds": best}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument("--json", help="write the figures to this file")
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()}", flush=True)
    print("thread pool, 500 symbols x 1047 bars:")
    pool = thread_pool(args.repeat)
    print("halftrend against a compiled loop:")
    compiled = halftrend_vs_compiled(args.repeat * 2 + 1)
    print("call overhead:")
    short = ewma_short_call()
    print(f"load average at end: {os.getloadavg()}", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"thread_pool": pool, "halftrend_vs_numba": compiled, "ewma_10_bars": short,
                       "load": os.getloadavg()}, f, indent=1)


if __name__ == "__main__":
    main()
