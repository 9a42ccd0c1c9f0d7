"""Batch engine benchmark: 2000 symbols x 2500 bars, against per-symbol loops and 2-D peers.

    python benchmarks/batch.py [--symbols 2000] [--bars 2500] [--repeat 7] [--no-dask]

Prints a markdown report (the tables of the "Batch engine" section of RESULTS.md). Times are the
median of `repeat` interleaved rounds; the machine's load average is printed, as other work on the
machine adds noise.
"""

import argparse
import os
import platform
import statistics
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # idle BLAS threads would spin beside ours

import numpy as np  # noqa: E402

import corvane  # noqa: E402
from corvane_tools import _engine, batch  # noqa: E402


def medians(entries, repeat):
    """Median seconds per entry, the entries run in turn in every round (so drift hits all alike)."""
    samples = {name: [] for name, _ in entries}
    for _ in range(repeat):
        for name, fn in entries:
            t0 = time.perf_counter()
            fn()
            samples[name].append(time.perf_counter() - t0)
    return {name: statistics.median(v) for name, v in samples.items()}


def ms(seconds):
    return f"{seconds * 1e3:.3g} ms" if seconds < 10 else f"{seconds:.3g} s"


def universe(symbols, bars):
    rng = np.random.default_rng(20261218)
    close = 100.0 + np.cumsum(rng.standard_normal((symbols, bars)), axis=1)
    spread = np.abs(rng.standard_normal((symbols, bars)))
    return close, close + spread, close - spread


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--symbols", type=int, default=2000)
    ap.add_argument("--bars", type=int, default=2500)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--no-dask", action="store_true")
    args = ap.parse_args()
    import talib
    import bottleneck as bn

    close, high, low = universe(args.symbols, args.bars)
    c32, h32, l32 = (a.astype(np.float32) for a in (close, high, low))
    tr32 = (h32 - l32).astype(np.float32)
    band = np.abs(close - 100)  # range_filter's range, made once: NumPy's time is not the batch's
    T = args.threads

    print(f"## Batch engine ({args.symbols} symbols x {args.bars} bars)\n")
    print(f"- CPU: {platform.processor() or platform.machine()}, {os.cpu_count()} logical cores, "
          f"{_engine.usable_cores()} usable; SIMD path: {_engine._simd_path()}, {_engine._lanes()} series per group")
    print(f"- Python {platform.python_version()}, NumPy {np.__version__}, TA-Lib {talib.__version__}, "
          f"bottleneck {bn.__version__}; load average at start {os.getloadavg()}")
    print(f"- Median of {args.repeat} interleaved rounds; float32 for ewma/ema2/tema3/halftrend, float64 otherwise\n")

    peers = {
        "TA-Lib EMA loop": lambda: [talib.EMA(r, 9) for r in close],
        "TA-Lib TEMA loop": lambda: [talib.TEMA(r, 9) for r in close],
        "bottleneck move_mean 2-D": lambda: bn.move_mean(close, 14, axis=1),
        "corvane halftrend loop": lambda: [corvane.halftrend(h32[i], l32[i], c32[i], tr32[i]) for i in range(len(c32))],
        "corvane ewma loop": lambda: [corvane.ewma(r, 0.2) for r in c32],
        "corvane ema(14) loop": lambda: [corvane.ema(r, 14) for r in close],
    }
    cases = {
        "ewma": lambda t: batch.ewma(c32, 0.2, threads=t),
        "ema2": lambda t: batch.ema2(c32, 9, threads=t),
        "tema3": lambda t: batch.tema3(c32, 9, threads=t),
        "halftrend": lambda t: batch.halftrend(h32, l32, c32, tr32, 2, 2.0, threads=t),
        "ema": lambda t: batch.ema(close, 14, threads=t),
        "range_size": lambda t: batch.range_size(close, 14, 3.0, threads=t),
        "range_filter": lambda t: batch.range_filter(close, band, threads=t),
        "sarvinto_swing": lambda t: batch.sarvinto_swing(close, 14, 3.0, threads=t),
    }
    entries = list(peers.items())
    for name, fn in cases.items():
        entries.append((f"{name} 1", (lambda f: lambda: f(1))(fn)))
        entries.append((f"{name} {T}", (lambda f: lambda: f(T))(fn)))
    _engine._set_simd(False)
    base = medians([(f"{n} baseline", (lambda f: lambda: f(1))(f)) for n, f in cases.items()
                    if n in ("ewma", "tema3", "halftrend")], max(3, args.repeat // 2))
    _engine._set_simd(True)
    m = medians(entries, args.repeat)

    print("| function | batch, 1 thread | baseline SIMD, 1 thread | batch, %d threads | speed-up | per element, 1 thread |" % T)
    print("|---|---|---|---|---|---|")
    n_elements = args.symbols * args.bars
    for name in cases:
        one, many = m[f"{name} 1"], m[f"{name} {T}"]
        b = base.get(f"{name} baseline")
        print(f"| {name} | {ms(one)} | {ms(b) if b else '—'} | {ms(many)} | {one / many:.2f}x | "
              f"{one / n_elements * 1e9:.2f} ns |")
    print("\n| peer | time |\n|---|---|")
    for name in peers:
        print(f"| {name} | {ms(m[name])} |")

    targets = [
        ("batch ewma, 1 thread", m["ewma 1"], m["TA-Lib EMA loop"], "<=", 0.35),
        ("batch ema2, 1 thread", m["ema2 1"], m["TA-Lib EMA loop"], "<=", 0.35),
        ("batch tema3, 1 thread", m["tema3 1"], m["TA-Lib TEMA loop"], "<=", 0.35),
        ("batch ema(14), 1 thread", m["ema 1"], m["bottleneck move_mean 2-D"], "<=", 1.0),
        ("batch halftrend, 1 thread (speed-up over the corvane loop)", m["corvane halftrend loop"],
         m["halftrend 1"], ">=", 3.0),
    ]
    print("\n| target | measured | goal | status |\n|---|---|---|---|")
    for label, a, b, op, goal in targets:
        ratio = a / b
        ok = ratio <= goal if op == "<=" else ratio >= goal
        print(f"| {label} | {ratio:.2f}x | {op} {goal}x | {'met' if ok else 'missed'} |")
    for name in cases:
        speedup = m[f"{name} 1"] / m[f"{name} {T}"]
        goal = 0.7 * T
        print(f"| {name}, {T} threads speed-up | {speedup:.2f}x | >= {goal:.1f}x | "
              f"{'met' if speedup >= goal else 'missed'} |")

    memory_run(close, c32, T, args.repeat)
    if not args.no_dask:
        dask_run(close, c32, args.repeat)
    print(f"\nLoad average at end {os.getloadavg()}")


def memory_run(close, c32, T, repeat):
    """The same work into a fresh result and into one already written: the difference is the kernel
    faulting in and zeroing the new pages (results over glibc's 32 MiB mmap ceiling are fresh pages
    on every call)."""
    r = np.abs(close - 100)
    out32 = np.empty_like(c32)
    block = np.empty((len(close), 3, close.shape[1]))
    out32.fill(0), block.fill(0)
    work = {
        "ewma (20 MB float32)": (lambda t: batch.ewma(c32, 0.2, threads=t),
                                 lambda t: _engine.batch_ewma(c32, out32, 0.2, t)),
        "range_filter (120 MB float64)": (lambda t: batch.range_filter(close, r, threads=t),
                                          lambda t: _engine.batch_range_filter(close, r, block[:, 0], block[:, 1],
                                                                              block[:, 2], t)),
    }
    entries = []
    for name, (fresh, reused) in work.items():
        for t in (1, T):
            entries += [(f"{name} fresh {t}", (lambda f, t: lambda: f(t))(fresh, t)),
                        (f"{name} reused {t}", (lambda f, t: lambda: f(t))(reused, t))]
    m = medians(entries, repeat)
    print("\n#### Fresh result pages against a result array already written\n")
    print(f"| function | fresh, 1 thread | reused, 1 thread | fresh, {T} threads | reused, {T} threads | "
          f"speed-up fresh / reused |")
    print("|---|---|---|---|---|---|")
    for name in work:
        f1, r1, ft, rt = (m[f"{name} {k}"] for k in ("fresh 1", "reused 1", f"fresh {T}", f"reused {T}"))
        print(f"| {name} | {ms(f1)} | {ms(r1)} | {ms(ft)} | {ms(rt)} | {f1 / ft:.2f}x / {r1 / rt:.2f}x |")


def dask_run(close, c32, repeat):
    import dask
    import dask.array as da
    import distributed
    from corvane_tools import dask as cdask

    with distributed.LocalCluster(processes=True, n_workers=4, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        chunk = -(-len(close) // 4)
        # the universe lives on the workers, as it would on a real cluster
        d64 = client.persist(da.from_array(close, chunks=(chunk, -1)))
        d32 = client.persist(da.from_array(c32, chunks=(chunk, -1)))
        distributed.wait([d64, d32])
        work = {
            "ewma": (lambda: cdask.array("ewma", d32, 0.2).compute(), lambda t: batch.ewma(c32, 0.2, threads=t)),
            "sarvinto_swing": (lambda: cdask.array("sarvinto_swing", d64, 14, 3.0).compute(),
                               lambda t: batch.sarvinto_swing(close, 14, 3.0, threads=t)),
        }
        entries = []
        for name, (remote, local) in work.items():
            entries += [(f"{name} dask", remote), (f"{name} local 1", (lambda f: lambda: f(1))(local)),
                        (f"{name} local 4", (lambda f: lambda: f(4))(local))]
        m = medians(entries, repeat)
        got = cdask.array("sarvinto_swing", d64, 14, 3.0).compute()
        same = np.array_equal(got.view(np.uint64), batch.sarvinto_swing(close, 14, 3.0).view(np.uint64))
        print(f"\n#### Dask: 4 local worker processes (1 thread each) against the local batch\n")
        print("Data persisted on the workers in 4 chunks of whole series; the result is gathered to the client. "
              f"Dask result identical to the local batch: {same}.\n")
        print("| function | Dask, 4 workers | local batch, 1 thread | local batch, 4 threads | Dask overhead vs local 4 threads |")
        print("|---|---|---|---|---|")
        for name in work:
            d, l1, l4 = m[f"{name} dask"], m[f"{name} local 1"], m[f"{name} local 4"]
            print(f"| {name} | {ms(d)} | {ms(l1)} | {ms(l4)} | {ms(d - l4)} ({d / l4:.2f}x) |")
    del dask


if __name__ == "__main__":
    sys.exit(main())
