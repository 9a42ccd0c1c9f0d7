#!/usr/bin/env python
"""corvane called from a thread pool, halftrend against a compiled loop, and the cost of a short call.

1. Call overhead: the whole call at 10^2-10^3 bars (ewma against its floor and peers), and ewma on
   10 bars.
2. Thread pool: 500 symbols of 1047 daily bars each; every symbol gets halftrend, sarvinto_swing and
   tema3 (the service case), and each function alone, on 1, 2, 4 and 8 threads. The time is the wall
   time for all 500 symbols; "speed-up" is the 1-thread time over it. Two controls outside corvane
   (sha256 calls that release the lock) show the machine's own limit.
3. halftrend at 10^6 bars against the numba loop of the same steps in floors.py, which gives the
   same bits (checked here), one call per sample so that each call makes its arrays afresh.

    python benchmarks/threads_and_overhead.py [--quick] [--repeat 7]
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import timer  # noqa: E402  (first: it may restart the process before NumPy loads)

timer.configure_process()

import hashlib  # noqa: E402
from concurrent.futures import ThreadPoolExecutor  # noqa: E402
from typing import Any, Callable, Dict, List, Sequence  # noqa: E402

import numpy as np  # noqa: E402

import cases as C  # noqa: E402
import harness as H  # noqa: E402
from report import (Options, Section, command_line, fmt_n, fmt_ratio, fmt_time, log, main, notes,  # noqa: E402
                    ratio, stamp, status, table)

KEY = "threads_and_overhead"
SYMBOLS = 500
BARS = 1047
THREADS = (1, 2, 4, 8)
SERVICE = ("halftrend", "sarvinto_swing", "tema3")  # what a per-symbol service computes


# --- call overhead -------------------------------------------------------------------------------

def call_overhead(opts: Options) -> Dict[str, Any]:
    """Whole-call time at 10^2-10^3 bars, where the fixed cost of a call shows."""
    row = C.BY_NAME["ewma"]
    C.warm_up_floors()
    sizes = [100, 300, 1000]
    out: Dict[str, Any] = {"sizes": sizes, "times": {}, "errors": {}}
    for n in sizes:
        d = row.make_inputs(n)
        jobs = {"corvane ewma": timer.Job(row.corvane_call(), row.args(d)),
                "numba floor ewma": timer.Job(row.floor, row.args(d))}
        for peer in row.peers:
            if C.available(peer.library):
                jobs[peer.name] = timer.Job(peer.fn, peer.args(d))
            else:
                out["errors"][peer.name] = f"{peer.library} not installed"
        for name, t in timer.measure(jobs, max(opts.repeat, 9), opts.sample).items():
            out["times"].setdefault(name, {})[n] = t.median
    x = np.random.default_rng(0).normal(size=10).astype(np.float32)
    out["ewma 10 bars"] = timer.measure_one(timer.Job(row.corvane_call(), (x, C.ALPHA)),
                                            max(opts.repeat, 15), opts.sample)
    # ema(x, 3) on 10 bars against bottleneck's move_mean of the same windows, interleaved.
    x64 = x.astype(np.float64)
    small = {"corvane ema": timer.Job(C.BY_NAME["ema"].corvane_call(), (x64, 3))}
    if C.available("bottleneck"):
        import bottleneck
        small["bottleneck move_mean"] = timer.Job(bottleneck.move_mean, (x64, 3))
    got = timer.measure(small, max(opts.repeat, 15), opts.sample)
    out["ema 10 bars"] = {k: v.median for k, v in got.items()}
    return out


# --- thread pool ---------------------------------------------------------------------------------

def symbol_inputs(seed: int, n: int = BARS) -> Dict[str, np.ndarray]:
    """One symbol's bars under the names the rows of cases.py use."""
    close, high, low, tr = C.bars(n, seed)
    d = {k: v.astype(np.float32) for k, v in (("high", high), ("low", low), ("close", close), ("tr", tr))}
    d["x64"], d["x32"] = close, d["close"]
    return d


def workloads() -> Dict[str, Callable[[Dict[str, np.ndarray]], Any]]:
    def one(name: str) -> Callable[[Dict[str, np.ndarray]], Any]:
        row = C.BY_NAME[name]
        fn = row.corvane_call()
        return lambda s: fn(*row.args(s))

    calls = {name: one(name) for name in SERVICE}

    def service(s: Dict[str, np.ndarray]) -> Any:
        return tuple(f(s) for f in calls.values())

    small, large = b"x" * 8192, b"x" * 65536
    # hashlib.sha256 lets the interpreter lock go around its hashing (inputs over 2 KiB): calls of
    # about the same length as corvane's show what the lock's hand-overs allow on this machine.
    return {" + ".join(SERVICE): service, **calls,
            "control: sha256 of 8 KiB (lock released)": lambda s: hashlib.sha256(small),
            "control: sha256 of 64 KiB (lock released)": lambda s: hashlib.sha256(large)}


def thread_pool(opts: Options, symbols: int) -> List[Dict[str, Any]]:
    data = [symbol_inputs(seed) for seed in range(symbols)]
    pools = {t: ThreadPoolExecutor(t) for t in THREADS}
    try:
        calls = {}
        for name, work in workloads().items():
            for t in THREADS:
                # One task per thread, each over its share of the symbols: the executor's own
                # per-task cost (queue, future, its locks) would otherwise be timed too.
                shares = [data[k::t] for k in range(t)]

                def run(share: Sequence[Dict[str, np.ndarray]], work: Callable = work) -> None:
                    for s in share:
                        work(s)

                calls[(name, t)] = (lambda pool=pools[t], run=run, shares=shares: list(pool.map(run, shares)))
        keys = list(calls)
        medians = timer.wall_medians({f"{k[0]}|{k[1]}": calls[k] for k in keys}, opts.repeat)
    finally:
        for pool in pools.values():
            pool.shutdown()
    rows = []
    for name in workloads():
        one = medians[f"{name}|1"]
        for t in THREADS:
            s = medians[f"{name}|{t}"]
            rows.append({"work": name, "threads": t, "seconds": s, "speedup": one / s})
    return rows


# --- halftrend against the compiled loop ---------------------------------------------------------

def halftrend_vs_compiled(opts: Options, n: int) -> Dict[str, Any]:
    row = C.BY_NAME["halftrend"]
    args = row.args(C.halftrend_inputs(n))
    same = H.compare(row.corvane_call()(*args), row.floor(*args)) == "exact"
    t = timer.measure({"corvane": timer.Job(row.corvane_call(), args), "numba loop": timer.Job(row.floor, args)},
                      opts.repeat * 2 + 1, sample=0.0)
    return {"n": n, "corvane": t["corvane"].median, "numba": t["numba loop"].median,
            "ratio": t["corvane"].median / t["numba loop"].median, "same_bits": same}


# --- the section ---------------------------------------------------------------------------------

def section(opts: Options) -> Section:
    symbols = 100 if opts.quick else SYMBOLS
    n_ht = 10**5 if opts.quick else 10**6
    command = command_line()
    head = stamp(command)
    log("call overhead ...")
    ov = call_overhead(opts)
    log(f"thread pool, {symbols} symbols x {BARS} bars ...")
    pool = thread_pool(opts, symbols)
    log("halftrend against the compiled loop ...")
    ht = halftrend_vs_compiled(opts, n_ht)
    data = {"command": command, "overhead": ov, "thread_pool": pool, "halftrend_vs_numba": ht}

    L = ["## Call overhead at 10^2-10^3 bars\n", head + "\n"]
    names = list(ov["times"])
    L.append(table(["n"] + names + ["corvane ewma / TA-Lib EMA"],
                   [[n] + [fmt_time(ov["times"][k].get(n)) for k in names]
                    + [fmt_ratio(ratio(ov["times"]["corvane ewma"].get(n), ov["times"].get("TA-Lib EMA", {}).get(n)))]
                    for n in ov["sizes"]]))
    L += [f"\n{k}: {v}" for k, v in ov["errors"].items()]
    e10 = ov["ema 10 bars"]
    r_small = ratio(e10["corvane ema"], e10.get("bottleneck move_mean"))
    L.append(f"\n`ewma` on 10 bars: {fmt_time(ov['ewma 10 bars'])} per call; `ema(x, 3)` on 10 bars: "
             f"{fmt_time(e10['corvane ema'])}, bottleneck `move_mean(x, 3)`: "
             f"{fmt_time(e10.get('bottleneck move_mean'))} (medians of {max(opts.repeat, 15)} rounds of many "
             "calls).\n")

    L.append("## Threads, halftrend against a compiled loop, short calls\n")
    L.append(head + "\n")
    L.append(f"Thread pool: {symbols} symbols x {BARS} bars, wall time for all {symbols} symbols, median of "
             f"{opts.repeat} runs, every (work, thread count) pair in turn in each round; each of the pool's "
             "threads runs one task over its share of the symbols (so the executor's own per-task cost is "
             "not timed).\n")
    by: Dict[str, Dict[int, Dict[str, Any]]] = {}
    for r in pool:
        by.setdefault(r["work"], {})[r["threads"]] = r
    rows = []
    for work, per in by.items():
        last = per[THREADS[-1]]["speedup"]
        verdict = f"{last:.2f}x faster" if last >= 1 else f"{1 / last:.2f}x slower"
        rows.append([work] + [f"{per[t]['seconds'] * 1e3:.2f} ms" for t in THREADS] + [verdict])
    L.append(table(["work"] + [f"{t} thread{'s' * (t > 1)}" for t in THREADS] + [f"{THREADS[-1]} threads against 1"],
                   rows))
    service = by[" + ".join(SERVICE)]
    sp = service[THREADS[-1]]["speedup"]
    r_ov = ratio(ov["times"]["corvane ewma"].get(1000), ov["times"].get("TA-Lib EMA", {}).get(1000))
    L.append("")
    L.append(table(["case", "measured", "target", "status"], [
        [f"`halftrend` at {fmt_n(ht['n'])} bars / numba loop of the same steps (`floors.halftrend`, same bits: "
         f"{'yes' if ht['same_bits'] else 'NO'}); one call per sample, so each call faults in its fresh arrays",
         f"{fmt_time(ht['corvane'])} / {fmt_time(ht['numba'])} = {ht['ratio']:.2f}x", "≤ 1.25x",
         status(ht["ratio"], ht["ratio"] <= 1.25)],
        [f"thread pool, {symbols} symbols, {THREADS[-1]} threads / 1 thread (time)",
         f"{sp:.2f}x faster" if sp >= 1 else f"{1 / sp:.2f}x slower", "≥ 4x faster", status(sp, sp >= 4)],
        ["`ewma` call at 10 bars", fmt_time(ov["ewma 10 bars"]), "≤ 0.6 µs",
         status(ov["ewma 10 bars"], ov["ewma 10 bars"] <= 0.6e-6)],
        ["`ewma` whole call at 10^3 bars / TA-Lib EMA", fmt_ratio(r_ov), "≤ 2x",
         status(r_ov, r_ov is not None and r_ov <= 2)],
        ["`ema(x, 3)` call at 10 bars / bottleneck `move_mean`", fmt_ratio(r_small), "≤ 2x",
         status(r_small, r_small is not None and r_small <= 2)],
    ]))
    L.append("")
    L.append(notes(KEY))
    return Section(KEY, "\n".join(L).rstrip() + "\n", data)


if __name__ == "__main__":
    main(KEY, section, __doc__)
