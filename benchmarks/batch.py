#!/usr/bin/env python
"""Batch engine: 2000 symbols x 2500 bars, against per-symbol loops and 2-D peers, and Dask.

    python benchmarks/batch.py [--quick] [--symbols 2000] [--bars 2500] [--threads 8] [--no-dask]

The functions, their parameters and their peers are the rows of cases.py with `batch=True`; every
such row is also timed as a Python loop of the corvane function over the symbols. Times are medians
of interleaved rounds, one call per sample. The process runs with OPENBLAS_NUM_THREADS=1: idle BLAS
threads would spin beside the engine's own.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import timer  # noqa: E402  (first: it may restart the process before NumPy loads)

ENV = {"OPENBLAS_NUM_THREADS": "1"}
timer.configure_process(ENV)

import argparse  # noqa: E402
from typing import Any, Callable, Dict, List  # noqa: E402

import numpy as np  # noqa: E402

import cases as C  # noqa: E402
from report import (Options, Section, command_line, fmt_ms, log, main, notes, stamp, table,  # noqa: E402
                    version)

from corvane_tools import _engine, batch  # noqa: E402

KEY = "batch"


def batch_rows() -> List[C.Row]:
    return [row for row in C.ROWS if row.batch]


def batch_call(row: C.Row, u: C.Inputs, threads: int) -> Callable[[], Any]:
    fn = getattr(batch, row.func)
    args = row.args(u)
    return lambda: fn(*args, threads=threads)


def loop_name(row: C.Row) -> str:
    return f"corvane {row.name} loop"


def main_table(opts: Options, u: C.Inputs, T: int) -> Dict[str, Any]:
    rows = batch_rows()
    calls: Dict[str, Callable[[], Any]] = {}
    errors = {}
    for row in rows:
        for peer in row.batch_peers:
            if C.available(peer.library):
                args = peer.args(u)
                calls[peer.name] = (lambda fn=peer.fn, args=args: fn(*args))
            else:
                errors[peer.name] = f"{peer.library} not installed"
        loop = C.row_loop(row.corvane_call(), *row.params)
        arrays = [u[k] for k in row.inputs]
        calls[loop_name(row)] = (lambda loop=loop, arrays=arrays: loop(*arrays))
        calls[f"{row.name} 1"] = batch_call(row, u, 1)
        calls[f"{row.name} {T}"] = batch_call(row, u, T)
    _engine._set_simd(False)
    try:
        base = timer.wall_medians({row.name: batch_call(row, u, 1) for row in rows if row.batch_baseline},
                                  max(3, opts.repeat // 2))
    finally:
        _engine._set_simd(True)
    m = timer.wall_medians(calls, opts.repeat)
    return {"times": m, "baseline": base, "errors": errors}


def memory_run(opts: Options, u: C.Inputs, T: int) -> Dict[str, float]:
    """The same work into a fresh result and into one already written: the difference is the kernel
    faulting in and zeroing the new pages (results over glibc's 32 MiB mmap ceiling are fresh pages
    on every call)."""
    close, c32, r = u["x64"], u["x32"], u["r"]
    out32 = np.zeros_like(c32)
    block = np.zeros((len(close), 3, close.shape[1]))
    work = {
        f"ewma ({c32.nbytes / 1e6:.0f} MB float32)": (lambda t: batch.ewma(c32, C.ALPHA, threads=t),
                                                     lambda t: _engine.batch_ewma(c32, out32, C.ALPHA, t)),
        f"range_filter ({3 * close.nbytes / 1e6:.0f} MB float64)": (
            lambda t: batch.range_filter(close, r, threads=t),
            lambda t: _engine.batch_range_filter(close, r, block[:, 0], block[:, 1], block[:, 2], t)),
    }
    calls = {}
    for name, (fresh, reused) in work.items():
        for t in (1, T):
            calls[f"{name}|fresh {t}"] = (lambda f=fresh, t=t: f(t))
            calls[f"{name}|reused {t}"] = (lambda f=reused, t=t: f(t))
    return timer.wall_medians(calls, opts.repeat)


def _outs_like(result: Any) -> Any:
    """Result arrays for out=, written once (their pages faulted in), as a caller reusing them has."""
    if isinstance(result, dict):
        return {k: np.empty_like(v) for k, v in result.items()}
    return np.empty_like(result)


MIX_SYMBOLS, MIX_BARS = 500, 1047


def targets_run(opts: Options, u: C.Inputs, T: int) -> Dict[str, float]:
    """The batch engine's speed targets, each side by side with the loop of module calls it is
    measured against (interleaved): halftrend and range_size on one thread (fresh and into out=),
    and a mix of halftrend + sarvinto_swing + tema3 over 500 x 1047 bars on T threads with out=
    against one thread of module calls."""
    import corvane

    h, lo, c, tr, x = u["high"], u["low"], u["close"], u["tr"], u["x64"]
    S = len(x)
    ht_args = (h, lo, c, tr, C.AMPLITUDE, C.DEVIATION)
    ht_out = _outs_like(batch.halftrend(*ht_args, threads=1))
    rs_out = _outs_like(batch.range_size(x, C.PERIOD, C.MULTIPLIER, threads=1))
    m = C.universe(MIX_SYMBOLS, MIX_BARS)
    mh, ml, mc, mt, mx, m32 = m["high"], m["low"], m["close"], m["tr"], m["x64"], m["x32"]
    mix_out = (_outs_like(batch.halftrend(mh, ml, mc, mt, C.AMPLITUDE, C.DEVIATION)),
               _outs_like(batch.sarvinto_swing(mx, C.PERIOD, C.MULTIPLIER)), _outs_like(batch.tema3(m32, C.LENGTH)))

    def mix_batch(threads: int, out: bool) -> Callable[[], Any]:
        o = mix_out if out else (None, None, None)
        return lambda: (batch.halftrend(mh, ml, mc, mt, C.AMPLITUDE, C.DEVIATION, threads=threads, out=o[0]),
                        batch.sarvinto_swing(mx, C.PERIOD, C.MULTIPLIER, threads=threads, out=o[1]),
                        batch.tema3(m32, C.LENGTH, threads=threads, out=o[2]))

    def mix_loop() -> None:
        for i in range(MIX_SYMBOLS):
            corvane.halftrend(mh[i], ml[i], mc[i], mt[i], C.AMPLITUDE, C.DEVIATION)
            corvane.sarvinto_swing(mx[i], C.PERIOD, C.MULTIPLIER)
            corvane.tema3(m32[i], C.LENGTH)

    calls: Dict[str, Callable[[], Any]] = {
        "halftrend batch": lambda: batch.halftrend(*ht_args, threads=1),
        "halftrend batch out": lambda: batch.halftrend(*ht_args, threads=1, out=ht_out),
        "halftrend loop": lambda: [corvane.halftrend(h[i], lo[i], c[i], tr[i], C.AMPLITUDE, C.DEVIATION)
                                   for i in range(S)],
        "range_size batch": lambda: batch.range_size(x, C.PERIOD, C.MULTIPLIER, threads=1),
        "range_size batch out": lambda: batch.range_size(x, C.PERIOD, C.MULTIPLIER, threads=1, out=rs_out),
        "range_size loop": lambda: [corvane.range_size(x[i], C.PERIOD, C.MULTIPLIER) for i in range(S)],
        f"mix batch {T} out": mix_batch(T, True),
        f"mix batch {T}": mix_batch(T, False),
        "mix batch 1 out": mix_batch(1, True),
        "mix loop": mix_loop,
    }
    _engine._set_simd(False)
    try:
        base = timer.wall_medians({"halftrend baseline out": calls["halftrend batch out"]}, max(3, opts.repeat // 2))
    finally:
        _engine._set_simd(True)
    return {**timer.wall_medians(calls, opts.repeat), **base}


def targets_table(t: Dict[str, float], T: int) -> List[str]:
    def met(ok: bool) -> str:
        return "met" if ok else "missed"

    ht, rs = t["halftrend batch"] / t["halftrend loop"], t["range_size batch"] / t["range_size loop"]
    ht_out, rs_out = t["halftrend batch out"] / t["halftrend loop"], t["range_size batch out"] / t["range_size loop"]
    mix = t["mix loop"] / t[f"mix batch {T} out"]
    rows = [
        ["batch halftrend, 1 thread / loop of module calls", "<= 0.25",
         f"{ht:.2f} ({fmt_ms(t['halftrend batch'])} / {fmt_ms(t['halftrend loop'])}); into out=: {ht_out:.2f}",
         met(ht <= 0.25)],
        [f"{MIX_SYMBOLS} x {MIX_BARS} halftrend + sarvinto_swing + tema3: batch, {T} threads, out= "
         "/ one-thread loop of module calls", ">= 5x faster",
         f"{mix:.2f}x ({fmt_ms(t[f'mix batch {T} out'])} / {fmt_ms(t['mix loop'])}); fresh results: "
         f"{t['mix loop'] / t[f'mix batch {T}']:.2f}x; 1 thread, out=: {t['mix loop'] / t['mix batch 1 out']:.2f}x",
         met(mix >= 5)],
        ["batch range_size, 1 thread / loop of module calls", "<= 0.8",
         f"{rs:.2f} ({fmt_ms(t['range_size batch'])} / {fmt_ms(t['range_size loop'])}); into out=: {rs_out:.2f}",
         met(rs <= 0.8)],
    ]
    lines = ["\n#### Targets: the batch engine against loops of module calls\n",
             f"halftrend into out= on the baseline SIMD path: {fmt_ms(t['halftrend baseline out'])} "
             f"(AVX2: {fmt_ms(t['halftrend batch out'])}).\n",
             table(["target", "goal", "now", "met?"], rows)]
    return lines


def dask_run(opts: Options, u: C.Inputs) -> Dict[str, Any]:
    import dask.array as da
    import distributed
    from corvane_tools import dask as cdask

    close, c32 = u["x64"], u["x32"]
    with distributed.LocalCluster(processes=True, n_workers=4, threads_per_worker=1, host="127.0.0.1",
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        chunk = -(-len(close) // 4)
        # the universe lives on the workers, as it would on a real cluster
        d64 = client.persist(da.from_array(close, chunks=(chunk, -1)))
        d32 = client.persist(da.from_array(c32, chunks=(chunk, -1)))
        distributed.wait([d64, d32])
        work = {
            "ewma": (lambda: cdask.array("ewma", d32, C.ALPHA).compute(),
                     lambda t: batch.ewma(c32, C.ALPHA, threads=t)),
            "sarvinto_swing": (lambda: cdask.array("sarvinto_swing", d64, C.PERIOD, C.MULTIPLIER).compute(),
                               lambda t: batch.sarvinto_swing(close, C.PERIOD, C.MULTIPLIER, threads=t)),
        }
        calls = {}
        for name, (remote, local) in work.items():
            calls[f"{name} dask"] = remote
            calls[f"{name} local 1"] = (lambda f=local: f(1))
            calls[f"{name} local 4"] = (lambda f=local: f(4))
        m = timer.wall_medians(calls, opts.repeat)
        got = cdask.array("sarvinto_swing", d64, C.PERIOD, C.MULTIPLIER).compute()
        same = np.array_equal(got.view(np.uint64),
                              batch.sarvinto_swing(close, C.PERIOD, C.MULTIPLIER).view(np.uint64))
    return {"times": m, "same": bool(same), "names": list(work)}


def add_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("--symbols", type=int, default=None, help="default 2000 (quick 200)")
    p.add_argument("--bars", type=int, default=None, help="default 2500")
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--no-dask", action="store_true")


def section(opts: Options) -> Section:
    symbols = opts.extra.get("symbols") or (200 if opts.quick else 2000)
    length = opts.extra.get("bars") or 2500
    T = opts.extra.get("threads") or 8
    command = command_line()
    head = stamp(command)
    log(f"universe of {symbols} x {length} ...")
    u = C.universe(symbols, length)
    log("batch against loops and peers ...")
    mt = main_table(opts, u, T)
    log("fresh against reused results ...")
    mem = memory_run(opts, u, T)
    log("targets ...")
    tg = targets_run(opts, u, T)
    dk: Any = None
    if not opts.extra.get("no_dask"):
        try:
            import dask  # noqa: F401
            import distributed  # noqa: F401
        except ImportError as e:
            dk = f"not measured: {e} (pip install \".[dask]\")"
        else:
            log("dask ...")
            dk = dask_run(opts, u)
    data = {"command": command, "symbols": symbols, "bars": length, "threads": T, "main": mt, "memory": mem,
            "targets": tg, "dask": dk, "simd": _engine._simd_path(), "lanes": _engine._lanes(), "env": ENV}

    m, base = mt["times"], mt["baseline"]
    n_elements = symbols * length
    L = [f"## Batch engine: {symbols} symbols x {length} bars (`python benchmarks/batch.py`)\n", head + "\n"]
    libs = ", ".join(f"{k} {version(k)}" for k in ("TA-Lib", "bottleneck") if C.available(k))
    L.append(f"- {os.cpu_count()} logical cores, {_engine.usable_cores()} usable; SIMD path: {_engine._simd_path()}, "
             f"{_engine._lanes()} series per group; {libs}; "
             f"OPENBLAS_NUM_THREADS={os.environ.get('OPENBLAS_NUM_THREADS', 'unset')}")
    L.append(f"- Median of {opts.repeat} interleaved rounds, one call per sample; float32 for ewma/ema2/tema3/"
             "halftrend, float64 otherwise; range_filter's range is range_size's, made once outside the timing\n")
    rows = []
    for row in batch_rows():
        one, many = m[f"{row.name} 1"], m[f"{row.name} {T}"]
        b = base.get(row.name)
        rows.append([row.name, fmt_ms(one), fmt_ms(b) if b else "—", fmt_ms(many), f"{one / many:.2f}x",
                     f"{one / n_elements * 1e9:.2f} ns"])
    L.append(table(["function", "batch, 1 thread", "baseline SIMD, 1 thread", f"batch, {T} threads", "speed-up",
                    "per element, 1 thread"], rows))
    peers = [p.name for row in batch_rows() for p in row.batch_peers if p.name in m]
    peers += [loop_name(row) for row in batch_rows()]
    L.append("")
    L.append(table(["peer", "time"], [[name, fmt_ms(m[name])] for name in dict.fromkeys(peers)]
                   + [[name, why] for name, why in mt["errors"].items()]))

    goals = []
    for row in batch_rows():
        g = row.targets
        if "batch_peer" in g and g["batch_peer"][0] in m:
            peer, goal = g["batch_peer"]
            r = m[f"{row.name} 1"] / m[peer]
            goals.append([f"batch {row.name}, 1 thread / {peer}", f"{r:.2f}x", f"<= {goal}x",
                          "met" if r <= goal else "missed"])
        if "batch_loop" in g:
            r = m[loop_name(row)] / m[f"{row.name} 1"]
            goals.append([f"batch {row.name}, 1 thread (speed-up over the corvane loop)", f"{r:.2f}x",
                          f">= {g['batch_loop']}x", "met" if r >= g["batch_loop"] else "missed"])
    for row in batch_rows():
        speedup = m[f"{row.name} 1"] / m[f"{row.name} {T}"]
        goal = 0.7 * T
        goals.append([f"{row.name}, {T} threads speed-up", f"{speedup:.2f}x", f">= {goal:.1f}x",
                      "met" if speedup >= goal else "missed"])
    L.append("")
    L.append(table(["target", "measured", "goal", "status"], goals))

    L.append("\n#### Fresh result pages against a result array already written\n")
    names = list(dict.fromkeys(k.split("|")[0] for k in mem))
    mrows = []
    for name in names:
        f1, r1, ft, rt = (mem[f"{name}|{k}"] for k in ("fresh 1", "reused 1", f"fresh {T}", f"reused {T}"))
        mrows.append([name, fmt_ms(f1), fmt_ms(r1), fmt_ms(ft), fmt_ms(rt), f"{f1 / ft:.2f}x / {r1 / rt:.2f}x"])
    L.append(table(["function", "fresh, 1 thread", "reused, 1 thread", f"fresh, {T} threads", f"reused, {T} threads",
                    "speed-up fresh / reused"], mrows))

    L.extend(targets_table(tg, T))

    L.append("\n#### Dask: 4 local worker processes (1 thread each) against the local batch\n")
    if isinstance(dk, dict):
        t = dk["times"]
        L.append("Data persisted on the workers in 4 chunks of whole series; the result is gathered to the client. "
                 f"Dask result identical to the local batch: {dk['same']}.\n")
        L.append(table(["function", "Dask, 4 workers", "local batch, 1 thread", "local batch, 4 threads",
                        "Dask overhead vs local 4 threads"],
                       [[name, fmt_ms(t[f"{name} dask"]), fmt_ms(t[f"{name} local 1"]), fmt_ms(t[f"{name} local 4"]),
                         f"{fmt_ms(t[f'{name} dask'] - t[f'{name} local 4'])} "
                         f"({t[f'{name} dask'] / t[f'{name} local 4']:.2f}x)"] for name in dk["names"]]))
    else:
        L.append(str(dk or "not measured (--no-dask)") + "\n")
    L.append(f"\nLoad average at end ({', '.join(f'{x:.1f}' for x in os.getloadavg())})\n")
    L.append(notes(KEY))
    return Section(KEY, "\n".join(L).rstrip() + "\n", data)


if __name__ == "__main__":
    main(KEY, section, __doc__, add_args)
