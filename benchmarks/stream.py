"""Live bars: corvane_tools.stream against TA-Lib's stream objects and talipp, in one run.

    python benchmarks/stream.py            # prints the tables
    python benchmarks/stream.py --write    # and puts them into benchmarks/RESULTS.md

Per-update figures are the best of several timeit repeats of one call from Python with a fixed bar
(the loop overhead of timeit included, as a caller pays it); block figures are medians of
interleaved runs.
"""

from __future__ import annotations

import argparse
import os
import platform
import re
import statistics
import sys
import time
import timeit
from typing import Callable

import numpy as np

import corvane
from corvane_tools import stream

HERE = os.path.dirname(os.path.abspath(__file__))
BEGIN, END = "<!-- stream:begin -->", "<!-- stream:end -->"


def per_call_us(call: Callable[[], object], number: int = 100_000, repeat: int = 7) -> float:
    timer = timeit.Timer(call)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e6


def per_stmt_us(stmt: str, env: dict, number: int = 200_000, repeat: int = 7) -> float:
    timer = timeit.Timer(stmt, globals=env)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e6


def interleaved_ms(calls: dict[str, Callable[[], object]], rounds: int = 7) -> dict[str, float]:
    times: dict[str, list[float]] = {k: [] for k in calls}
    for call in calls.values():  # once untimed: one-time set-up (the dot kernel's check) stays out
        call()
    for _ in range(rounds):
        for name, call in calls.items():
            start = time.perf_counter()
            call()
            times[name].append(time.perf_counter() - start)
    return {k: statistics.median(v) * 1e3 for k, v in times.items()}


def bars(n: int, seed: int = 7):
    rng = np.random.default_rng(seed)
    close = (100 + np.cumsum(rng.normal(size=n))).astype(np.float32)
    high = (close + np.abs(rng.normal(scale=0.8, size=n))).astype(np.float32)
    low = (close - np.abs(rng.normal(scale=0.8, size=n))).astype(np.float32)
    return high, low, close, (high - low).astype(np.float32)


def fmt_us(v: float | None) -> str:
    return "n/a" if v is None else f"{v:.3f} µs"


def peers():
    found = {}
    try:
        import talib
        import talib.stream as talib_stream

        found["talib"] = (talib.__version__, talib_stream)
    except ImportError:
        pass
    try:
        import importlib.metadata

        import talipp.indicators as talipp_indicators

        found["talipp"] = (importlib.metadata.version("talipp"), talipp_indicators)
    except ImportError:
        pass
    return found


def single_updates(found) -> list[list[str]]:
    high, low, close, tr = bars(1000)
    c64 = close.astype(np.float64)
    rows = []
    talib_stream = found.get("talib", (None, None))[1]
    talipp = found.get("talipp", (None, None))[1]

    def ours(make, *warm):
        s = make()
        s.extend(*warm)
        return s.update

    def talib_update(name, **params):
        if talib_stream is None:
            return None
        s = getattr(talib_stream, name)(c64, **params)
        return per_stmt_us("u(101.5)", {"u": s.update})

    def talipp_update(name, **params):
        if talipp is None:
            return None
        ind = getattr(talipp, name)(**params)
        for v in c64[:200]:
            ind.add(float(v))
        # add() keeps every value; remove() keeps the history from growing during the timing.
        return per_stmt_us("a(101.5); r()", {"a": ind.add, "r": ind.remove}, number=50_000)

    cases = [
        ("ewma", "Ewma(0.2)", ours(lambda: stream.Ewma(0.2), close), "EMA", {"timeperiod": 9}, "EMA", {"period": 9},
         0.3),
        ("ema2", "Ema2(9)", ours(lambda: stream.Ema2(9), close), "EMA", {"timeperiod": 9}, "EMA", {"period": 9}, 0.3),
        ("tema3", "Tema3(9)", ours(lambda: stream.Tema3(9), close), "TEMA", {"timeperiod": 9}, "TEMA", {"period": 9},
         0.3),
        ("ema", "Ema(14)", ours(lambda: stream.Ema(14), c64), "SMA", {"timeperiod": 14}, "SMA", {"period": 14}, None),
        ("range_size", "RangeSize(14, 3.0)", ours(lambda: stream.RangeSize(14, 3.0), c64), None, {}, None, {}, None),
        ("sarvinto_swing", "SarvintoSwing(14, 3.0)", ours(lambda: stream.SarvintoSwing(14, 3.0), c64), None, {}, None,
         {}, 1.0),
    ]
    for name, ctor, update, ta_name, ta_params, tp_name, tp_params, target in cases:
        got = per_stmt_us("u(101.5)", {"u": update})
        ta = talib_update(ta_name, **ta_params) if ta_name else None
        tp = talipp_update(tp_name, **tp_params) if tp_name else None
        rows.append([name, ctor, fmt_us(got), f"{ta_name}: {fmt_us(ta)}" if ta_name else "none comparable",
                     f"{tp_name}: {fmt_us(tp)}" if tp_name else "none comparable",
                     f"≤ {target} µs" if target else "—", status(got, target)])

    h = stream.HalfTrend()
    h.extend(high, low, close, tr)
    got = per_stmt_us("u(101.5, 100.2, 101.0, 1.3)", {"u": h.update})
    ta_parts = None
    if talib_stream is not None:
        # HalfTrend's windows and smoothing as TA-Lib streams: MAX, MIN and two TEMA per bar.
        h64, l64 = high.astype(np.float64), low.astype(np.float64)
        mx, mn = talib_stream.MAX(h64, timeperiod=2), talib_stream.MIN(l64, timeperiod=2)
        th, tl = talib_stream.TEMA(h64, timeperiod=4), talib_stream.TEMA(l64, timeperiod=4)
        ta_parts = per_stmt_us("a(101.5); b(100.2); c(101.5); d(100.2)",
                               {"a": mx.update, "b": mn.update, "c": th.update, "d": tl.update})
    rows.append(["halftrend", "HalfTrend(2, 2.0)", fmt_us(got),
                 f"MAX+MIN+TEMA×2 (part of the work): {fmt_us(ta_parts)}", "none comparable", "≤ 1 µs",
                 status(got, 1.0)])

    # What a live process pays today: both indicators recomputed over the last 1000 bars per bar.
    recompute = per_call_us(lambda: (corvane.halftrend(high, low, close, tr), corvane.sarvinto_swing(c64, 14, 3.0)),
                            number=2000)
    both = per_stmt_us("u(101.5, 100.2, 101.0, 1.3); v(101.0)", {"u": h.update, "v": ours(
        lambda: stream.SarvintoSwing(14, 3.0), c64)})
    rows.append(["halftrend + sarvinto_swing", "recomputed over 1000 bars vs both updated", fmt_us(both),
                 f"recompute with corvane: {fmt_us(recompute)}", "—", "—", f"{recompute / both:.0f}x faster"])
    return rows


def status(got: float, target: float | None) -> str:
    if target is None:
        return "—"
    return "met" if got <= target else f"missed ({got / target:.2f}x)"


def multi_symbol(found) -> list[list[str]]:
    rows = []
    rng = np.random.default_rng(3)
    for symbols in (2000,):
        history = (100 + np.cumsum(rng.normal(size=(200, symbols)), axis=0)).astype(np.float32)
        tick = history[-1].copy()
        s = stream.Tema3(9, symbols=symbols)
        s.extend(history)
        got = per_call_us(lambda: s.update(tick), number=5000)
        mask = rng.random(symbols) < 0.5
        masked = per_call_us(lambda: s.update(tick, mask=mask), number=5000)
        loop = None
        if "talib" in found:
            talib_stream = found["talib"][1]
            objs = [talib_stream.TEMA(history[:, k].astype(np.float64), timeperiod=9) for k in range(symbols)]
            values = tick.astype(np.float64).tolist()
            updates = [o.update for o in objs]

            def talib_tick():
                for u, v in zip(updates, values):
                    u(v)

            loop = per_call_us(talib_tick, number=50, repeat=5)
        single = stream.Tema3(9)
        single.extend(history[:, 0])
        own_loop = per_call_us(lambda: [single.update(v) for v in tick.tolist()], number=50, repeat=5)
        rows.append([f"tema3, {symbols} symbols", f"{got:.2f} µs", f"{masked:.2f} µs",
                     f"{own_loop:.0f} µs", f"{loop:.0f} µs" if loop else "n/a", "≤ 10 µs", status(got, 10.0)])
    return rows


def extends() -> list[list[str]]:
    n = 1_000_000
    high, low, close, tr = bars(n)
    c64 = close.astype(np.float64)
    r = np.abs(np.diff(c64, prepend=c64[0])) * 2
    cases = [
        ("ewma", lambda: stream.Ewma(0.2).extend(close), lambda: corvane.ewma(close, 0.2)),
        ("ema2", lambda: stream.Ema2(9).extend(close), lambda: corvane.ema2(close, 9)),
        ("tema3", lambda: stream.Tema3(9).extend(close), lambda: corvane.tema3(close, 9)),
        ("ema", lambda: stream.Ema(14).extend(c64), lambda: corvane.ema(c64, 14)),
        ("range_size", lambda: stream.RangeSize(14, 3.0).extend(c64), lambda: corvane.range_size(c64, 14, 3.0)),
        ("range_filter", lambda: stream.RangeFilter().extend(c64, r), lambda: corvane.range_filter(c64, r)),
        ("sarvinto_swing", lambda: stream.SarvintoSwing(14, 3.0).extend(c64),
         lambda: corvane.sarvinto_swing(c64, 14, 3.0)),
        ("halftrend", lambda: stream.HalfTrend().extend(high, low, close, tr),
         lambda: corvane.halftrend(high, low, close, tr)),
    ]
    rows = []
    for name, ours, theirs in cases:
        t = interleaved_ms({"stream": ours, "function": theirs})
        ratio = t["stream"] / t["function"]
        rows.append([name, f"{t['stream']:.2f} ms", f"{t['function']:.2f} ms", f"{ratio:.2f}x", "≤ 1.2x",
                     "met" if ratio <= 1.2 else f"missed ({ratio / 1.2:.2f}x)"])
    return rows


def table(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def report() -> str:
    found = peers()
    versions = ", ".join(f"{k} {v[0]}" for k, v in found.items()) or "no peers installed"
    parts = [
        "## Live bars (corvane_tools.stream)",
        "",
        f"Command: `python benchmarks/stream.py --write` · {time.strftime('%Y-%m-%d %H:%M')} · "
        f"Python {platform.python_version()}, NumPy {np.__version__}, {versions} · "
        f"load average {os.getloadavg()[0]:.1f}",
        "",
        "One `update` from Python with a warm state (best of 7 timeit repeats; talipp's `add` is timed "
        "with a `remove` after it so its history does not grow).",
        "",
        table(["indicator", "stream", "corvane_tools", "TA-Lib stream", "talipp", "target", "status"],
              single_updates(found)),
        "",
        "One tick for a universe of symbols: one `update(array)` call, with every symbol or half of them "
        "(mask); beside it a Python loop of single-symbol updates (ours and TA-Lib's).",
        "",
        table(["case", "one call", "one call, half masked", "loop of corvane_tools updates",
               "loop of TA-Lib updates", "target", "status"], multi_symbol(found)),
        "",
        "`extend` over 10^6 bars from a fresh state against the corvane function over the same bars "
        "(median of 7 interleaved runs; identical results).",
        "",
        table(["indicator", "extend", "corvane function", "ratio", "target", "status"], extends()),
    ]
    return "\n".join(parts) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--write", action="store_true", help="put the section into benchmarks/RESULTS.md")
    args = parser.parse_args()
    text = report()
    print(text)
    if args.write:
        path = os.path.join(HERE, "RESULTS.md")
        with open(path, encoding="utf-8") as f:
            old = f.read()
        section = f"{BEGIN}\n{text}{END}"
        if BEGIN in old:
            new = re.sub(re.escape(BEGIN) + ".*?" + re.escape(END), lambda _: section, old, flags=re.S)
        else:
            new = old.rstrip("\n") + "\n\n" + section + "\n"
        with open(path, "w", encoding="utf-8") as f:
            f.write(new)
        print(f"written to {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
