#!/usr/bin/env python
"""The float64 bar-kernel indicators (corvane_tools.<name>, batch, stream) against TA-Lib.

    python benchmarks/kernels.py [--quick]

Per indicator: the function over one series of 10^6 bars against TA-Lib's function (or the TA-Lib
functions it is made of); batch over 2000 symbols x 2500 bars on one thread against a Python loop
of TA-Lib over the symbols; one stream update from Python with a warm state against TA-Lib's stream
function (which recomputes over the history it is given); one tick of a 2000-symbol stream. Medians
of interleaved rounds of the shared timer.
"""

from __future__ import annotations

import itertools
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import timer  # noqa: E402  (first: it may restart the process before NumPy loads)

timer.configure_process({"OPENBLAS_NUM_THREADS": "1"})

from dataclasses import dataclass  # noqa: E402
from typing import Any, Callable, Dict, List, Optional, Tuple  # noqa: E402

import numpy as np  # noqa: E402

import cases as C  # noqa: E402
from report import Options, Section, command_line, fmt_ms, fmt_us, log, main, stamp, table, version  # noqa: E402

import corvane_tools as ct  # noqa: E402
from corvane_tools import batch, stream  # noqa: E402

KEY = "kernels"
HISTORY = 1000  # bars a stream is warmed with; what TA-Lib's stream function is given
SYMBOLS = 2000

Bars = Dict[str, np.ndarray]


@dataclass
class Case:
    name: str
    stream: str
    params: Tuple[Any, ...]
    talib: Optional[Callable[[Any, Bars], Any]]  # TA-Lib doing the same work over one series
    talib_text: str
    talib_stream: Optional[Callable[[Any, Bars], Any]] = None
    partial: bool = False  # TA-Lib does only part of the work


def _inputs(name: str) -> List[str]:
    from corvane_tools import _registry as R
    return [i.name for i in R.INDICATORS[name].inputs]


def _keltner(t: Any, d: Bars) -> Any:
    middle, atr = t.EMA(d["close"], 20), t.ATR(d["high"], d["low"], d["close"], 20)
    return middle + 2.0 * atr, middle, middle - 2.0 * atr


CASES = [
    Case("macd", "Macd", (12, 26, 9), lambda t, d: t.MACD(d["close"], 12, 26, 9), "MACD",
         lambda s, d: s.MACD(d["close"], 12, 26, 9)),
    Case("rsi", "Rsi", (14,), lambda t, d: t.RSI(d["close"], 14), "RSI", lambda s, d: s.RSI(d["close"], 14)),
    Case("obv", "Obv", (), lambda t, d: t.OBV(d["close"], d["volume"]), "OBV",
         lambda s, d: s.OBV(d["close"], d["volume"])),
    Case("adx", "Adx", (14,), lambda t, d: (t.ADX(d["high"], d["low"], d["close"], 14),
                                            t.PLUS_DI(d["high"], d["low"], d["close"], 14),
                                            t.MINUS_DI(d["high"], d["low"], d["close"], 14)),
         "ADX + PLUS_DI + MINUS_DI",
         lambda s, d: (s.ADX(d["high"], d["low"], d["close"], 14), s.PLUS_DI(d["high"], d["low"], d["close"], 14),
                       s.MINUS_DI(d["high"], d["low"], d["close"], 14))),
    Case("keltner", "Keltner", (20, 2.0), _keltner, "EMA + ATR, two NumPy expressions",
         lambda s, d: (s.EMA(d["close"], 20), s.ATR(d["high"], d["low"], d["close"], 20))),
    Case("supertrend", "Supertrend", (10, 3.0), lambda t, d: t.ATR(d["high"], d["low"], d["close"], 10),
         "ATR alone", lambda s, d: s.ATR(d["high"], d["low"], d["close"], 10), partial=True),
    Case("vwap", "Vwap", (), None, "none"),
]


def bars(n: int, symbols: Optional[int] = None, seed: int = 5) -> Bars:
    rng = np.random.default_rng(seed)
    shape = (n,) if symbols is None else (symbols, n)
    close = 100.0 + np.cumsum(rng.normal(0.0, 0.5, shape), axis=-1)
    spread = np.abs(rng.normal(0.0, 0.3, shape))
    return {"close": close, "high": close + spread, "low": close - spread,
            "volume": rng.integers(100, 10_000, shape).astype(np.float64),
            "anchor": np.broadcast_to(np.arange(n, dtype=np.float64) // 390, shape).copy()}


def _args(case: Case, d: Bars) -> List[np.ndarray]:
    return [d[k] for k in _inputs(case.name)]


def one_series(opts: Options, n: int) -> List[Dict[str, Any]]:
    d = bars(n)
    out = []
    for case in CASES:
        fn = getattr(ct, case.name)
        jobs = {"ours": timer.Job(fn, (*_args(case, d), *case.params))}
        if case.talib is not None and C.available("TA-Lib"):
            jobs["TA-Lib"] = timer.Job(case.talib, (C.talib, d))
        got = timer.measure(jobs, opts.repeat, opts.sample)
        out.append({"name": case.name, "ours": got["ours"].median,
                    "talib": got["TA-Lib"].median if "TA-Lib" in got else None})
    return out


def universes(opts: Options, n: int, symbols: int) -> List[Dict[str, Any]]:
    d = bars(n, symbols)
    out = []
    for case in CASES:
        fn = getattr(batch, case.name)
        jobs = {"ours": timer.Job(lambda f=fn, a=_args(case, d), p=case.params: f(*a, *p, threads=1))}
        if case.talib is not None and C.available("TA-Lib"):
            rows = [{k: v[s] for k, v in d.items()} for s in range(symbols)]
            jobs["TA-Lib"] = timer.Job(lambda t=case.talib, r=rows: [t(C.talib, one) for one in r])
        got = timer.measure(jobs, max(3, opts.repeat // 2), opts.sample)
        out.append({"name": case.name, "ours": got["ours"].median,
                    "talib": got["TA-Lib"].median if "TA-Lib" in got else None})
    return out


def updates(opts: Options) -> List[Dict[str, Any]]:
    d = bars(HISTORY)
    out = []
    for case in CASES:
        s = getattr(stream, case.stream)(*case.params)
        s.extend(*_args(case, d))
        # Two bars in turn, as for the ticks below.
        env: Dict[str, Any] = {"u": s.update}
        names, others = [], []
        for k, a in enumerate(_args(case, d)):
            env[f"a{k}"], env[f"b{k}"] = float(a[-1]), float(a[-2])
            names.append(f"a{k}")
            others.append(f"b{k}")
        jobs = {"ours": timer.Job(stmt=f"u({', '.join(names)}); u({', '.join(others)})", env=env)}
        if case.talib_stream is not None and C.talib_stream is not None:
            jobs["TA-Lib"] = timer.Job(case.talib_stream, (C.talib_stream, d))
        got = timer.measure(jobs, opts.repeat, opts.sample)
        many = getattr(stream, case.stream)(*case.params, symbols=SYMBOLS)
        history = bars(50, SYMBOLS)
        many.extend(*[np.ascontiguousarray(history[k].T) for k in _inputs(case.name)])
        # Two bars in turn: one bar repeated would flatten every series, and a Wilder average of
        # zero changes decays into subnormal numbers after some ten thousand updates.
        ticks = itertools.cycle([tuple(np.ascontiguousarray(history[k][:, j]) for k in _inputs(case.name))
                                 for j in (-2, -1)])
        tick_time = timer.measure({"tick": timer.Job(stmt="u(*next(t))", env={"u": many.update, "t": ticks})},
                                  opts.repeat, opts.sample)
        out.append({"name": case.name, "ours": got["ours"].median / 2,  # two updates per statement
                    "talib": got["TA-Lib"].median if "TA-Lib" in got else None,
                    "tick": tick_time["tick"].median})
    return out


def _ratio_cell(ours: float, peer: Optional[float], target: float) -> Tuple[str, str]:
    if peer is None:
        return "—", "no peer"
    r = ours / peer
    return f"{r:.2f}x", "met" if r <= target else "missed"


def section(opts: Options) -> Section:
    command = command_line()
    head = stamp(command)
    n = 10**5 if opts.quick else 10**6
    length, symbols = (250, 200) if opts.quick else (2500, SYMBOLS)
    log("one series ...")
    single = one_series(opts, n)
    log("batch ...")
    universe = universes(opts, length, symbols)
    log("streams ...")
    live = updates(opts)
    data = {"command": command, "single": single, "batch": universe, "stream": live,
            "versions": {"TA-Lib": version("TA-Lib")}}
    by_name = {c.name: c for c in CASES}
    L = ["## Bar-kernel indicators against TA-Lib\n", head + f" · TA-Lib {version('TA-Lib')}\n"]
    L.append(f"One series of {n:,} float64 bars: `corvane_tools.<name>` (conversion and checks included) "
             "against TA-Lib's function(s) doing the same work; target ≤ 1.0x.\n")
    rows = []
    for r in single:
        c = by_name[r["name"]]
        cell, state = _ratio_cell(r["ours"], r["talib"], 1.0)
        rows.append([r["name"], fmt_ms(r["ours"]), f"{c.talib_text}: {fmt_ms(r['talib'])}" if r["talib"] else "none",
                     cell, state + (" (TA-Lib does part of the work)" if c.partial else "")])
    L.append(table(["indicator", "corvane_tools", "TA-Lib", "ratio", "status"], rows))
    L.append(f"\n`batch.<name>` over {symbols} symbols x {length} bars on one thread against a Python loop of the "
             "same TA-Lib calls over the symbols; target ≤ 0.5x.\n")
    rows = []
    for r in universe:
        c = by_name[r["name"]]
        cell, state = _ratio_cell(r["ours"], r["talib"], 0.5)
        rows.append([r["name"], fmt_ms(r["ours"]), fmt_ms(r["talib"]) if r["talib"] else "none", cell,
                     state + (" (TA-Lib does part of the work)" if c.partial else "")])
    L.append(table(["indicator", "batch, 1 thread", "TA-Lib loop", "ratio", "status"], rows))
    L.append(f"\nOne `update` from Python with a warm state (two bars in turn in a compiled timeit loop, its overhead "
             "included) against "
             f"TA-Lib's stream function given the {HISTORY}-bar history; target ≤ 0.1 µs. One tick of a "
             f"{SYMBOLS}-symbol stream (one `update(arrays)` call); target ≤ 10 µs.\n")
    rows = []
    for r in live:
        rows.append([r["name"], fmt_us(r["ours"]), fmt_us(r["talib"]) if r["talib"] else "none",
                     "met" if r["ours"] <= 0.1e-6 else f"missed ({r['ours'] / 0.1e-6:.1f}x)",
                     f"{r['tick'] * 1e6:.2f} µs", "met" if r["tick"] <= 10e-6 else f"missed ({r['tick'] / 10e-6:.1f}x)"])
    L.append(table(["indicator", "update", "TA-Lib stream", "status", f"{SYMBOLS}-symbol tick", "status"], rows))
    L.append("")
    return Section(KEY, "\n".join(L).rstrip() + "\n", data)


if __name__ == "__main__":
    main(KEY, section, __doc__)
