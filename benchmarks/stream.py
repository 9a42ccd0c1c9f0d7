#!/usr/bin/env python
"""Live bars: corvane_tools.stream against TA-Lib's stream objects and talipp, in one run.

    python benchmarks/stream.py [--quick]

Per-update figures time one call from Python with a warm state and a fixed bar (the loop overhead
of a compiled timeit loop included, as a caller pays it); `extend` figures are single calls. All
are medians of interleaved rounds. The indicators, their parameters and their peers are the rows
of cases.py that name a stream class.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import timer  # noqa: E402  (first: it may restart the process before NumPy loads)

timer.configure_process()

from typing import Any, Dict, List, Optional  # noqa: E402

import numpy as np  # noqa: E402

import cases as C  # noqa: E402
import harness as H  # noqa: E402
from report import (Options, Section, command_line, fmt_ms, fmt_us, log, main, notes, stamp, table,  # noqa: E402
                    version)

from corvane_tools import stream  # noqa: E402

KEY = "stream"
HISTORY = 1000  # bars a stream is warmed with, and what a live process would recompute
SYMBOLS = 2000


def stream_rows() -> List[C.Row]:
    return [row for row in C.ROWS if row.stream is not None]


def warm(row: C.Row, d: C.Inputs) -> Any:
    s = getattr(stream, row.stream)(*row.params)
    s.extend(*(d[k] for k in row.inputs))
    return s


def update_job(row: C.Row, d: C.Inputs) -> timer.Job:
    """`u(a0, a1, ...)` with the last bar's values as Python floats."""
    s = warm(row, d)
    env: Dict[str, Any] = {"u": s.update}
    names = []
    for i, k in enumerate(row.inputs):
        env[f"a{i}"] = float(d[k][-1])
        names.append(f"a{i}")
    return timer.Job(stmt=f"u({', '.join(names)})", env=env)


def status(got: Optional[float], target: Optional[float]) -> str:
    if target is None or got is None:
        return "—"
    return "met" if got <= target else f"missed ({got / target:.2f}x)"


def single_updates(opts: Options) -> List[Dict[str, Any]]:
    out = []
    for row in stream_rows():
        d = row.make_inputs(HISTORY)
        jobs = {"ours": update_job(row, d)}
        for peer in row.stream_peers:
            if C.available(peer.library):
                stmt, env = peer.make(d)
                jobs[peer.column] = timer.Job(stmt=stmt, env=env)
        got = timer.measure(jobs, opts.repeat, opts.sample)
        out.append({"name": row.name, "ctor": f"{row.stream}({', '.join(map(str, row.params))})",
                    "ours": got["ours"].median, "target": row.targets.get("update"),
                    "peers": {p.column: {"label": p.label, "partial": p.partial,
                                         "seconds": got[p.column].median if p.column in got else None}
                              for p in row.stream_peers}})
    return out


def recompute_against_update(opts: Options) -> Dict[str, Any]:
    """What a live process pays without streams: both indicators recomputed over the last bars for
    every new bar, against one update of each."""
    ht, sw = C.BY_NAME["halftrend"], C.BY_NAME["sarvinto_swing"]
    dh, ds = ht.make_inputs(HISTORY), sw.make_inputs(HISTORY)
    fh, fs = ht.corvane_call(), sw.corvane_call()
    ah, as_ = ht.args(dh), sw.args(ds)
    uh, us = update_job(ht, dh), update_job(sw, ds)
    env = {"u": uh.env["u"], "v": us.env["u"], **{f"h{k[1:]}": v for k, v in uh.env.items() if k != "u"},
           "s0": us.env["a0"]}
    both = timer.Job(stmt="u(h0, h1, h2, h3); v(s0)", env=env)
    got = timer.measure({"recompute": timer.Job(lambda: (fh(*ah), fs(*as_))), "both": both},
                        opts.repeat, opts.sample)
    return {"recompute": got["recompute"].median, "both": got["both"].median}


# One tick of a universe: the target per stream type (None: no target).
MULTI_TARGETS = {"tema3": 10e-6, "halftrend": 15e-6, "sarvinto_swing": 50e-6}


def universe(rng: np.random.Generator, bars: int) -> Dict[str, np.ndarray]:
    """(bars, SYMBOLS) inputs under the names the rows of cases.py use."""
    close = 100 + np.cumsum(rng.normal(size=(bars, SYMBOLS)), axis=0)
    high, low = close + rng.random((bars, SYMBOLS)), close - rng.random((bars, SYMBOLS))
    f32 = {k: v.astype(np.float32) for k, v in (("high", high), ("low", low), ("close", close))}
    return {**f32, "tr": (f32["high"] - f32["low"]), "x32": f32["close"], "x64": close}


def multi_symbol_one(opts: Options, name: str) -> Dict[str, Any]:
    row = C.BY_NAME[name]
    history = universe(np.random.default_rng(3), 200)
    tick = [history[k][-1].copy() for k in row.inputs]
    mask = np.random.default_rng(4).random(SYMBOLS) < 0.5
    s = getattr(stream, row.stream)(*row.params, symbols=SYMBOLS)
    s.extend(*(history[k] for k in row.inputs))
    single = getattr(stream, row.stream)(*row.params)
    single.extend(*(history[k][:, 0] for k in row.inputs))
    columns = list(zip(*(t.tolist() for t in tick)))
    jobs = {"one call": timer.Job(s.update, tuple(tick)),
            "masked": timer.Job(stmt="u(*t, mask=m)", env={"u": s.update, "t": tick, "m": mask}),
            "own loop": timer.Job(stmt="for v in vs: u(*v)", env={"u": single.update, "vs": columns})}
    if name == "tema3" and C.available("TA-Lib"):
        updates = [C.talib_stream.TEMA(history["x32"][:, k].astype(np.float64), timeperiod=C.LENGTH).update
                   for k in range(SYMBOLS)]
        jobs["TA-Lib loop"] = timer.Job(stmt="for u, v in zip(us, vs): u(v[0])", env={"us": updates, "vs": columns})
    got = timer.measure(jobs, opts.repeat, opts.sample)
    return {"name": row.name, "stream": row.stream, "symbols": SYMBOLS, "target": MULTI_TARGETS[name],
            **{k: v.median for k, v in got.items()}}


def multi_symbol(opts: Options) -> List[Dict[str, Any]]:
    return [multi_symbol_one(opts, name) for name in MULTI_TARGETS]


def compare_extend(expected: Any, got: Any) -> str:
    """The function's result against extend's. Bar 0's buy/sell are left out: the function compares
    bar 0 with the series' last bar, which a stream cannot know (it gives 0, as documented)."""
    if isinstance(expected, dict) and "buy" in expected:
        got = dict(got)
        for k in ("buy", "sell"):
            g = np.array(got[k])
            g[:1] = np.asarray(expected[k])[:1]
            got[k] = g
        result = H.compare(expected, got)
        return result + " (bar 0's buy/sell aside)" if result == "exact" else result
    return H.compare(expected, got)


def extends(opts: Options, n: int) -> List[Dict[str, Any]]:
    """`extend` from a fresh state against the function over the same bars; results compared."""
    out = []
    for row in stream_rows():
        d = row.make_inputs(n)
        arrays = [d[k] for k in row.inputs]
        cls = getattr(stream, row.stream)

        def ext(cls: Any = cls, params: tuple = row.params, arrays: list = arrays) -> Any:
            return cls(*params).extend(*arrays)

        fn, args = row.corvane_call(), row.args(d)
        same = compare_extend(fn(*args), ext())
        got = timer.measure({"stream": timer.Job(ext), "function": timer.Job(fn, args)}, opts.repeat, sample=0.0)
        out.append({"name": row.name, "extend": got["stream"].median, "function": got["function"].median,
                    "same": same})
    return out


def section(opts: Options) -> Section:
    command = command_line()
    head = stamp(command)
    n_ext = 10**5 if opts.quick else 10**6
    log("single updates ...")
    single = single_updates(opts)
    both = recompute_against_update(opts)
    log("one tick for a universe ...")
    multi = multi_symbol(opts)
    log("extend ...")
    ext = extends(opts, n_ext)
    versions = {k: version(k) for k in ("TA-Lib", "talipp") if C.available(k)}
    data = {"command": command, "single": single, "recompute": both, "multi": multi, "extend": ext,
            "versions": versions}

    libs = ", ".join(f"{k} {v}" for k, v in versions.items()) or "no peers installed"
    L = ["## Live bars (corvane_tools.stream)\n", head + f" · {libs}\n"]
    L.append(f"One `update` from Python with a warm state ({HISTORY} bars; median of {opts.repeat} interleaved "
             "rounds of a compiled timeit loop; talipp's `add` is timed with a `remove` after it so its history "
             "does not grow).\n")
    rows = []
    for r in single:
        cells = []
        for column in ("TA-Lib stream", "talipp"):
            p = r["peers"].get(column)
            cells.append("none comparable" if p is None else
                         f"{p['label']}{' (part of the work)' if p['partial'] else ''}: {fmt_us(p['seconds'])}")
        target = r["target"]
        rows.append([r["name"], r["ctor"], fmt_us(r["ours"]), *cells,
                     f"≤ {target * 1e6:g} µs" if target else "—", status(r["ours"], target)])
    rows.append(["halftrend + sarvinto_swing", f"recomputed over {HISTORY} bars vs both updated",
                 fmt_us(both["both"]), f"recompute with corvane: {fmt_us(both['recompute'])}", "—", "—",
                 f"{both['recompute'] / both['both']:.0f}x faster"])
    L.append(table(["indicator", "stream", "corvane_tools", "TA-Lib stream", "talipp", "target", "status"], rows))
    L.append("\nOne tick for a universe of symbols: one `update(array)` call, with every symbol or half of them "
             "(mask); beside it a Python loop of single-symbol updates (ours and TA-Lib's).\n")
    L.append(table(["case", "one call", "one call, half masked", "loop of corvane_tools updates",
                    "loop of TA-Lib updates", "target", "status"],
                   [[f"`{m['stream']}`, {m['symbols']} symbols", f"{m['one call'] * 1e6:.2f} µs",
                     f"{m['masked'] * 1e6:.2f} µs", f"{m['own loop'] * 1e6:.0f} µs",
                     f"{m['TA-Lib loop'] * 1e6:.0f} µs" if "TA-Lib loop" in m else "n/a",
                     f"≤ {m['target'] * 1e6:g} µs", status(m["one call"], m["target"])] for m in multi]))
    L.append(f"\n`extend` over {n_ext:,} bars from a fresh state against the corvane function over the same bars "
             f"(one call per sample, median of {opts.repeat} interleaved rounds; *result*: the two compared).\n")
    L.append(table(["indicator", "extend", "corvane function", "ratio", "result", "target", "status"],
                   [[e["name"], fmt_ms(e["extend"]), fmt_ms(e["function"]), f"{e['extend'] / e['function']:.2f}x",
                     e["same"], "≤ 1.2x", status(e["extend"] / e["function"], 1.2)] for e in ext]))
    L.append("")
    L.append(notes(KEY))
    return Section(KEY, "\n".join(L).rstrip() + "\n", data)


if __name__ == "__main__":
    main(KEY, section, __doc__)
