#!/usr/bin/env python
"""Standard indicators against TA-Lib: every bar-kernel indicator of the registry that names a TA-Lib counterpart.

    python benchmarks/standard.py [--quick] [--series 1e6] [--symbols 2000] [--bars 2500] [--history 1000]

Four cases per indicator, each against its target: one series (``corvane_tools.<name>`` against
TA-Lib's function), a universe in one ``batch`` call on one thread (against a Python loop of
TA-Lib's function over the symbols), one ``stream`` update from Python with a warm state (TA-Lib's
stream object beside it) and one tick of a ``symbols=N`` stream (a loop of TA-Lib stream updates
beside it). The indicators, their parameters (the defaults) and the TA-Lib calls come from
``corvane_tools._registry``, so an indicator added there is measured here unchanged; an indicator
with several outputs is timed against every TA-Lib call that gives them. Times are medians of
interleaved rounds (timer.py); the values are compared with TA-Lib's where both have one.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import timer  # noqa: E402  (first: it may restart the process before NumPy loads)

# No BLAS runs here; idle BLAS threads would only spin beside the engine's.
ENV = {"OPENBLAS_NUM_THREADS": "1"}
timer.configure_process(ENV)

import argparse  # noqa: E402
import itertools  # noqa: E402
from typing import Any, Callable, Dict, List, Optional, Sequence  # noqa: E402

import numpy as np  # noqa: E402

import cases as C  # noqa: E402
from report import (Options, Section, command_line, fmt_time, fmt_us, log, main, notes, stamp, table,  # noqa: E402
                    version)

import corvane_tools as ct  # noqa: E402
from corvane_tools import _registry as R  # noqa: E402
from corvane_tools import batch, stream  # noqa: E402

KEY = "standard"
TICKS = 64  # distinct bars a tick benchmark cycles through
TARGETS = {"series": 1.0, "batch": 0.5, "update": 0.1e-6, "tick": 10e-6}
talib, talib_stream = C.talib, C.talib_stream


def entries() -> List[R.Indicator]:
    return [e for e in R.INDICATORS.values() if e.kernel and e.talib is not None]


def params_of(entry: R.Indicator) -> Dict[str, Any]:
    """The defaults (an example value where there is none), checked as every surface checks them."""
    return R.check(entry, **{p.name: p.example for p in entry.params if p.required})


def bars_by_role(rng: np.random.Generator, shape: Sequence[int]) -> Dict[str, np.ndarray]:
    """A geometric random walk of bars, the last axis the bars: open, high, low, close, volume."""
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.01, shape), axis=-1))
    open_ = close * np.exp(rng.normal(0.0, 0.003, shape))
    spread = np.abs(rng.normal(0.0, 0.004, shape))
    high = np.maximum(open_, close) * (1.0 + spread)
    low = np.minimum(open_, close) * (1.0 - spread)
    volume = np.round(np.abs(rng.normal(1e6, 3e5, shape)))
    return {"open": open_, "high": high, "low": low, "close": close, "volume": volume}


def inputs_of(entry: R.Indicator, bars: Dict[str, np.ndarray]) -> Dict[str, np.ndarray]:
    missing = [i.role for i in entry.inputs if i.role not in bars]
    if missing:
        raise KeyError(f"{entry.name}: no bars for the input role(s) {missing}; add them to bars_by_role")
    return {i.name: np.ascontiguousarray(bars[i.role], dtype=np.float64) for i in entry.inputs}


def outputs_of(entry: R.Indicator, result: Any) -> List[np.ndarray]:
    """A result (an array, or a dict / DataFrame by output) as arrays in output order."""
    if len(entry.outputs) == 1:
        return [np.asarray(result)]
    return [np.asarray(result[k]) for k in entry.output_names]


def talib_args(entry: R.Indicator, data: Dict[str, np.ndarray]) -> List[np.ndarray]:
    t = entry.talib
    assert t is not None
    return [data[k] for k in (t.inputs or tuple(data))]


def talib_call(entry: R.Indicator, params: Dict[str, Any]) -> Callable[..., List[np.ndarray]]:
    """TA-Lib's functions for the indicator, as one call giving its outputs in order."""
    t = entry.talib
    assert t is not None
    functions = [getattr(talib, f) for f in t.functions]
    kw = t.keywords(params)

    def call(*arrays: np.ndarray) -> List[np.ndarray]:
        out: List[np.ndarray] = []
        for f in functions:
            got = f(*arrays, **kw)
            out += list(got) if isinstance(got, tuple) else [got]
        return out

    return call


def agreement(entry: R.Indicator, ours: List[np.ndarray], theirs: List[np.ndarray]) -> str:
    """The largest relative difference where both have a value, and the bars where only one has."""
    worst, only_ours, only_theirs = 0.0, 0, 0
    for o, w in zip(ours, theirs):
        o, w = np.asarray(o, dtype=np.float64), np.asarray(w, dtype=np.float64)
        both = ~np.isnan(o) & ~np.isnan(w)
        if both.any():
            with np.errstate(divide="ignore", invalid="ignore"):
                rel = np.abs(o[both] - w[both]) / np.maximum(np.abs(w[both]), np.finfo(float).tiny)
            worst = max(worst, float(np.max(rel)))
        only_ours += int((~np.isnan(o) & np.isnan(w)).sum())
        only_theirs += int((np.isnan(o) & ~np.isnan(w)).sum())
    text = "equal" if worst == 0.0 else f"rel {worst:.2g}"
    if only_ours or only_theirs:
        text += (f"; bars with a value where TA-Lib has NaN: {only_ours}, with NaN where TA-Lib has a "
                 f"value: {only_theirs}")
    else:
        text += ", the same NaN bars"
    return text


def status(value: Optional[float], target: float) -> str:
    if value is None:
        return "not measured"
    return "met" if value <= target else f"**missed** ({value / target:.2f}x)"


# --- the four cases ------------------------------------------------------------------------------

def one_series(entry: R.Indicator, opts: Options, n: int, rng: np.random.Generator) -> Dict[str, Any]:
    params = params_of(entry)
    data = inputs_of(entry, bars_by_role(rng, (n,)))
    fn = getattr(ct, entry.name)
    args = tuple(data.values())
    jobs = {"ours": timer.Job(lambda: fn(*args, **params))}
    out: Dict[str, Any] = {}
    if talib is not None:
        call, targs = talib_call(entry, params), talib_args(entry, data)
        jobs["talib"] = timer.Job(call, tuple(targs))
        out["agreement"] = agreement(entry, outputs_of(entry, fn(*args, **params)), call(*targs))
    got = timer.measure(jobs, opts.repeat, opts.sample)
    out.update({k: v.median for k, v in got.items()})
    return out


def universe(entry: R.Indicator, opts: Options, symbols: int, bars: int,
             rng: np.random.Generator) -> Dict[str, Any]:
    params = params_of(entry)
    data = inputs_of(entry, bars_by_role(rng, (symbols, bars)))
    fn = getattr(batch, entry.name)
    args = tuple(data.values())
    jobs = {"ours": timer.Job(lambda: fn(*args, **params, threads=1)),
            "ours, every core": timer.Job(lambda: fn(*args, **params))}
    out: Dict[str, Any] = {}
    if talib is not None:
        call = talib_call(entry, params)
        rows = [talib_args(entry, {k: v[r] for k, v in data.items()}) for r in range(symbols)]

        def loop() -> List[List[np.ndarray]]:
            return [call(*row) for row in rows]

        jobs["talib"] = timer.Job(loop)
        mine = outputs_of(entry, fn(*args, **params, threads=1))
        theirs = loop()
        out["agreement"] = agreement(entry, mine, [np.stack([t[k] for t in theirs])
                                                   for k in range(len(entry.outputs))])
    got = timer.measure(jobs, opts.repeat, sample=0.0)
    out.update({k: v.median for k, v in got.items()})
    return out


def _talib_stream_job(entry: R.Indicator, params: Dict[str, Any], history: Dict[str, np.ndarray],
                      bar: Dict[str, float]) -> Optional[timer.Job]:
    """TA-Lib's stream objects for the indicator, each updated with the bar; where this TA-Lib's
    stream functions are plain functions, they recompute the value over the history instead."""
    t = entry.talib
    assert t is not None
    if talib_stream is None:
        return None
    kw = t.keywords(params)
    hargs = talib_args(entry, history)
    values = [bar[k] for k in (t.inputs or tuple(history))]
    names = [f"a{j}" for j in range(len(values))]
    env: Dict[str, Any] = dict(zip(names, values))
    stmts = []
    for k, name in enumerate(t.functions):
        made = getattr(talib_stream, name)(*hargs, **kw)
        if hasattr(made, "update"):
            env[f"u{k}"] = made.update
            stmts.append(f"u{k}({', '.join(names)})")
        else:  # a function: recompute the last value over the history
            env[f"f{k}"], env["h"], env["kw"] = getattr(talib_stream, name), hargs, kw
            stmts.append(f"f{k}(*h, **kw)")
    stmt = "; ".join(stmts)
    return timer.Job(stmt=stmt, env=env)


def update(entry: R.Indicator, opts: Options, history_bars: int, rng: np.random.Generator) -> Dict[str, Any]:
    params = params_of(entry)
    data = inputs_of(entry, bars_by_role(rng, (history_bars + 1,)))
    history = {k: v[:-1].copy() for k, v in data.items()}
    bar = {k: float(v[-1]) for k, v in data.items()}
    s = getattr(stream, entry.stream)(**params)
    s.extend(*history.values())
    names = [f"a{j}" for j in range(len(bar))]
    env: Dict[str, Any] = {"u": s.update, **dict(zip(names, bar.values()))}
    jobs = {"ours": timer.Job(stmt=f"u({', '.join(names)})", env=env)}
    peer = _talib_stream_job(entry, params, history, bar)
    if peer is not None:
        jobs["talib"] = peer
    got = timer.measure(jobs, opts.repeat, opts.sample)
    return {k: v.median for k, v in got.items()}


def tick(entry: R.Indicator, opts: Options, symbols: int, history_bars: int,
         rng: np.random.Generator) -> Dict[str, Any]:
    params = params_of(entry)
    # bars x symbols, as a symbols=N stream takes its history
    # The ticks cycle through TICKS bars of the walk that follow the history. One bar repeated would
    # leave every change 0, and Wilder's sums (RSI's, ADX's) decay into subnormal numbers within
    # thousands of repeats, whose arithmetic is many times slower: a state no market gives.
    data = {k: np.ascontiguousarray(v.T) for k, v in
            inputs_of(entry, bars_by_role(rng, (symbols, history_bars + TICKS))).items()}
    s = getattr(stream, entry.stream)(**params, symbols=symbols)
    s.extend(*(v[:history_bars] for v in data.values()))
    ticks = [tuple(np.ascontiguousarray(v[history_bars + j]) for v in data.values()) for j in range(TICKS)]
    mask = rng.random(symbols) < 0.5
    jobs = {"ours": timer.Job(stmt="u(*next(t))", env={"u": s.update, "t": itertools.cycle(ticks)}),
            "masked": timer.Job(stmt="u(*next(t), mask=m)",
                                env={"u": s.update, "t": itertools.cycle(ticks), "m": mask})}
    t = entry.talib
    if talib_stream is not None and t is not None:
        kw = t.keywords(params)
        order = t.inputs or tuple(data)
        ups = []
        for r in range(symbols):
            hist = [np.ascontiguousarray(data[k][:history_bars, r]) for k in order]
            for name in t.functions:
                made = getattr(talib_stream, name)(*hist, **kw)
                if not hasattr(made, "update"):
                    ups = []
                    break
                ups.append((made.update, tuple(float(data[k][history_bars, r]) for k in order)))
            else:
                continue
            break
        if ups:
            jobs["talib loop"] = timer.Job(stmt="for u, v in us: u(*v)", env={"us": ups})
    got = timer.measure(jobs, opts.repeat, opts.sample)
    return {k: v.median for k, v in got.items()}


# --- the section ---------------------------------------------------------------------------------

def add_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("--series", type=float, default=None, help="bars of the one series (default 1e6, quick 1e5)")
    p.add_argument("--symbols", type=int, default=None, help="symbols of the universe and the tick (default 2000)")
    p.add_argument("--bars", type=int, default=None, help="bars per symbol of the universe (default 2500, quick 500)")
    p.add_argument("--history", type=int, default=1000, help="bars a stream is warmed with (default 1000)")


def section(opts: Options) -> Section:
    command = command_line()
    head = stamp(command)
    x = opts.extra
    n = int(x.get("series") or (1e5 if opts.quick else 1e6))
    symbols = int(x.get("symbols") or 2000)
    bars = int(x.get("bars") or (500 if opts.quick else 2500))
    history = int(x.get("history") or 1000)
    rng = np.random.default_rng(20270105)
    results = []
    for entry in entries():
        log(f"{entry.name} ...")
        results.append({"name": entry.name, "params": params_of(entry), "talib": entry.talib.text if entry.talib else "",
                        "note": entry.talib.note if entry.talib else "",
                        "series": one_series(entry, opts, n, rng),
                        # A surface the indicator lacks is left out of its row.
                        "batch": universe(entry, opts, symbols, bars, rng) if entry.has("batch") else {},
                        "update": update(entry, opts, history, rng) if entry.has("stream") else {},
                        "tick": tick(entry, opts, symbols, history, rng) if entry.has("stream") else {}})
    talib_version = version("TA-Lib") if talib is not None else None
    data = {"command": command, "n": n, "symbols": symbols, "bars": bars, "history": history,
            "talib": talib_version, "results": results}

    def shown(params: Dict[str, Any]) -> str:
        return ", ".join(f"{k}={v!r}" for k, v in params.items()) or "—"

    def agreed(r: Dict[str, Any], case: str) -> str:
        return r[case].get("agreement", "—") + (f" ({r['note']})" if r["note"] else "")

    def ratio(r: Dict[str, Any]) -> Optional[float]:
        return r["ours"] / r["talib"] if "talib" in r and "ours" in r else None

    L = ["## Standard indicators against TA-Lib\n", head + f" · TA-Lib {talib_version or '**not installed**'}\n"]
    L.append("Every indicator of the registry that runs on a bar kernel and names a TA-Lib counterpart, with its "
             "default parameters, on a geometric random walk of bars (float64). *values* compares corvane's "
             "result with TA-Lib's: the largest relative difference where both have a value, and the bars where "
             "only one has (the registry states where that is on purpose).\n")
    L.append(f"### One series of {n:,} bars\n")
    L.append(f"`corvane_tools.<name>(arrays)` against TA-Lib's function(s) (median of {opts.repeat} interleaved "
             "rounds).\n")
    L.append(table(["indicator", "parameters", "corvane_tools", "TA-Lib", "ratio", "target", "status", "values"],
                   [[r["name"], shown(r["params"]), fmt_time(r["series"]["ours"]),
                     f"{r['talib']}: {fmt_time(r['series'].get('talib'))}" if "talib" in r["series"] else "n/a",
                     f"{ratio(r['series']):.2f}x" if ratio(r["series"]) else "—", f"≤ {TARGETS['series']}x",
                     status(ratio(r["series"]), TARGETS["series"]),
                     agreed(r, "series")] for r in results]))
    L.append(f"\n### A universe: {symbols:,} symbols x {bars:,} bars\n")
    L.append("`batch.<name>(2-D arrays, threads=1)` against a Python loop of TA-Lib's function(s) over the symbols "
             f"(one call per sample, median of {opts.repeat} interleaved rounds); every core beside it.\n")
    L.append(table(["indicator", "batch, 1 thread", "TA-Lib loop", "ratio", "target", "status",
                    f"batch, {len(os.sched_getaffinity(0))} cores", "values"],
                   [[r["name"], fmt_time(r["batch"].get("ours")), fmt_time(r["batch"].get("talib")),
                     f"{ratio(r['batch']):.2f}x" if ratio(r["batch"]) else "—", f"≤ {TARGETS['batch']}x",
                     status(ratio(r["batch"]), TARGETS["batch"]), fmt_time(r["batch"].get("ours, every core")),
                     agreed(r, "batch")] for r in results]))
    L.append(f"\n### Live bars: one update, and one tick of {symbols:,} symbols\n")
    L.append(f"One `update` from Python with a warm state ({history:,} bars of history; a compiled timeit loop, "
             "its overhead included as a caller pays it) beside TA-Lib's stream object(s) updated with the same "
             f"bar. One tick: `update` of a `symbols={symbols}` stream with an array per input, every symbol or "
             "half of them (`mask=`), beside a Python loop of TA-Lib stream updates, one per symbol.\n")
    L.append(table(["indicator", "update", "TA-Lib stream update", "target", "status",
                    "tick", "tick, half masked", "TA-Lib loop", "target", "status"],
                   [[r["name"], fmt_us(r["update"].get("ours")), fmt_us(r["update"].get("talib")),
                     f"≤ {TARGETS['update'] * 1e6:g} µs", status(r["update"].get("ours"), TARGETS["update"]),
                     fmt_us(r["tick"].get("ours")), fmt_us(r["tick"].get("masked")),
                     fmt_time(r["tick"].get("talib loop")), f"≤ {TARGETS['tick'] * 1e6:g} µs",
                     status(r["tick"].get("ours"), TARGETS["tick"])] for r in results]))
    L.append("")
    L.append(notes(KEY))
    return Section(KEY, "\n".join(L).rstrip() + "\n", data)


if __name__ == "__main__":
    main(KEY, section, __doc__, add_args)
