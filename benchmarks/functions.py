#!/usr/bin/env python
"""Every corvane function against its numba floor, its literal path and its peers, n = 10^3 .. 10^6.

    python benchmarks/functions.py                 # prints the section; json and plot into benchmarks/out/
    python benchmarks/functions.py --quick         # n up to 10^5, fewer rounds, into a scratch folder
    python benchmarks/functions.py --only ewma,ema --max-n 1e7

For every size the implementations of a row of cases.py are timed round-robin and each gets the
median of its rounds. A function that raises NotImplementedError is reported as not built and
skipped; so is a peer library that is not installed.
"""

from __future__ import annotations

import math
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import timer  # noqa: E402  (first: it may restart the process before NumPy loads)

timer.configure_process()

from typing import Any, Dict, List, Optional  # noqa: E402

import numpy as np  # noqa: E402

import corvane  # noqa: E402
import cases as C  # noqa: E402
import harness as H  # noqa: E402
from report import (Options, Section, command_line, fmt_bytes, fmt_n, fmt_ratio, fmt_time, log,  # noqa: E402
                    main, ratio, stamp, status)

KEY = "functions"
COMMON_SIZES = [10**k for k in range(3, 8)]
SIZES = {"nwe_kernel": [500, 1000, 2000, 4000], "nwe_whole": [250, 500, 1000, 2000]}


def sizes_of(row: C.Row, opts: Options) -> List[int]:
    if isinstance(row.sizes, list):
        return row.sizes
    if row.sizes in SIZES:
        return [n for n in SIZES[row.sizes] if n <= opts.nwe_max_n]
    return [n for n in COMMON_SIZES if n <= opts.max_n]


# --- measuring one row ---------------------------------------------------------------------------

def run_row(row: C.Row, opts: Options) -> Dict[str, Any]:
    sizes = sizes_of(row, opts)
    rec: Dict[str, Any] = {"name": row.name, "func": row.func, "params": row.params_label, "sizes": sizes,
                           "complexity": row.complexity, "impls": {}, "checks": {}, "agree": {},
                           "literal_calls": None, "memory": {}, "notes": []}
    impls = []
    for impl in row.impls():
        info = {"kind": impl.kind, "library": impl.library, "partial": impl.partial,
                "times": {}, "samples": {}, "skipped": {}, "error": None}
        rec["impls"][impl.name] = info
        if not C.available(impl.library):
            info["error"] = f"{impl.library} not installed"
            continue
        impls.append(impl)
    if row.setup is not None:
        note = row.setup()
        if note:
            rec["notes"].append(note)

    last: Dict[str, Any] = {}
    for n in sizes:
        log(f"  {row.name}: n = {n}")
        inputs = row.make_inputs(n)
        jobs, first, results = {}, {}, {}
        for impl in impls:
            info = rec["impls"][impl.name]
            if info["error"]:
                continue
            if impl.name in last:
                n0, t0 = last[impl.name]
                predicted = t0 * (n / n0) ** row.complexity
                if predicted > opts.budget:
                    info["skipped"][n] = f"predicted {fmt_time(predicted)} per call > budget {opts.budget:g} s"
                    continue
            args = impl.args(inputs)
            try:
                with impl.context():
                    t1, out = timer.once(impl.fn, args)
            except timer.NotBuilt:
                info["error"] = "not built yet (raises NotImplementedError)"
                continue
            except Exception as e:  # a merged function that fails: report, do not stop the suite
                info["error"] = f"raised {type(e).__name__}: {e}"
                continue
            results[impl.name] = out
            if t1 > opts.budget:  # too slow to repeat: keep the one call
                info["times"][n], info["samples"][n] = t1, 1
                last[impl.name] = (n, t1)
                continue
            jobs[impl.name] = timer.Job(impl.fn, args, context=impl.context)
            first[impl.name] = t1
        check_results(row, rec, n, results)
        if row.literal_calls is not None and rec["literal_calls"] is None and "corvane" in results:
            rec["literal_calls"] = check_literal_calls(row, inputs, n)
        del results
        for name, t in timer.measure(jobs, opts.repeat, opts.sample, first).items():
            rec["impls"][name]["times"][n], rec["impls"][name]["samples"][n] = t.median, len(t.samples)
            last[name] = (n, t.median)
    measure_memory(row, rec, opts)
    return rec


def check_results(row: C.Row, rec: Dict[str, Any], n: int, results: Dict[str, Any]) -> None:
    """The floor (and the literal path) against corvane; peers' agreement where they compute the
    same quantity. Without a corvane result, floor variants are checked against the floor."""
    checks, agree = {}, {}
    impls = row.impls()
    ref_name = "corvane" if "corvane" in results else None
    if ref_name is None:
        floor = [i.name for i in impls if i.kind == "floor" and i.name in results]
        ref_name = floor[0] if floor else None
    if ref_name is None:
        return
    ref = results[ref_name]
    for impl in impls:
        if impl.name == ref_name or impl.name not in results:
            continue
        if impl.kind in ("floor", "extra", "literal"):
            checks[impl.name] = {"against": ref_name, "result": H.compare(ref, results[impl.name])}
        elif impl.agree is not None and ref_name == "corvane":
            agree[impl.name] = impl.agree(ref, results[impl.name])
    if checks:
        rec["checks"][n] = checks
    if agree:
        rec["agree"][n] = agree


def check_literal_calls(row: C.Row, inputs: C.Inputs, n: int) -> Dict[str, Any]:
    """The stand-in's wrappers must be called once per window/bar, or the literal timing is not
    the literal path."""
    counter: Dict[str, int] = {}
    expected = row.literal_calls(n)
    try:
        with H.bound(corvane, "np", H.literal_numpy(counter)):
            row.corvane_call()(*row.args(inputs))
    except Exception as e:
        return {"n": n, "counted": f"raised {type(e).__name__}: {e}", "expected": expected, "ok": False}
    return {"n": n, "counted": counter, "expected": expected, "ok": counter == expected}


def measure_memory(row: C.Row, rec: Dict[str, Any], opts: Options) -> None:
    """Peak traced bytes of one call, at the largest size each implementation was timed at
    (tracemalloc slows Python-level work, so slow paths are measured where that still fits the
    budget)."""
    by_n: Dict[int, list] = {}
    for impl in row.impls():
        info = rec["impls"][impl.name]
        fits = [n for n, t in info["times"].items() if n <= opts.mem_max_n and 3 * t <= opts.budget]
        if fits and not info["error"]:
            by_n.setdefault(max(fits), []).append(impl)
    for n, impls in sorted(by_n.items()):
        inputs = row.make_inputs(n)
        for impl in impls:
            try:
                with impl.context():
                    peak = H.peak_traced_bytes(impl.fn, impl.args(inputs))
            except Exception as e:
                rec["notes"].append(f"memory of {impl.name} at n={n}: {type(e).__name__}: {e}")
                continue
            rec["memory"][impl.name] = {"n": n, "bytes": peak}


# --- the section ---------------------------------------------------------------------------------

def time_at(rec: Dict[str, Any], impl: Optional[str], n: int) -> Optional[float]:
    info = rec["impls"].get(impl)
    return None if info is None else info["times"].get(n)


def best_peer(rec: Dict[str, Any], n: int):
    peers = [(info["times"][n], name) for name, info in rec["impls"].items()
             if info["kind"] == "peer" and n in info["times"]]
    return min(peers) if peers else (None, None)


def summary_n(rec: Dict[str, Any], target: int) -> Optional[int]:
    """`target` if corvane (or else the floor) has it, else the largest such size."""
    for name, info in rec["impls"].items():
        if info["kind"] in ("corvane", "floor") and info["times"]:
            return target if target in info["times"] else max(info["times"])
    return None


def impl_status(rec: Dict[str, Any], name: str) -> str:
    info = rec["impls"].get(name)
    return "n/a" if info is None else (info["error"] or "")


def floor_of(rec: Dict[str, Any]) -> Optional[str]:
    return next((k for k, v in rec["impls"].items() if v["kind"] == "floor"), None)


def targets(recs: List[Dict[str, Any]], n: int) -> List[List[str]]:
    """The goals the rows of cases.py carry, at n."""
    rows = []
    at = fmt_n(n)
    for rec in recs:
        goals = C.BY_NAME[rec["name"]].targets
        corv = time_at(rec, "corvane", n)
        if "floor" in goals:
            r = ratio(corv, time_at(rec, floor_of(rec), n))
            rows.append([f"{rec['name']} within {goals['floor']:g}x of the numba floor at {at}", fmt_ratio(r),
                         status(r, r is not None and r <= goals["floor"])])
        if "faster_than" in goals:
            peer = goals["faster_than"]
            r = ratio(corv, time_at(rec, peer, n))
            rows.append([f"{rec['name']} faster than {peer} at {at}", fmt_ratio(r), status(r, r is not None and r < 1)])
        if "peer" in goals:
            peer, need = goals["peer"]
            r = ratio(corv, time_at(rec, peer, n))
            rows.append([f"{rec['name']} within {need:g}x of {peer} at {at}", fmt_ratio(r),
                         status(r, r is not None and r <= need)])
        if "literal" in goals:
            r = ratio(time_at(rec, "literal", n), corv)
            rows.append([f"{rec['name']} at least {goals['literal']}x faster than its literal path at {at}",
                         fmt_ratio(r), status(r, r is not None and r >= goals["literal"])])
    return rows


def markdown(data: Dict[str, Any], opts: Options) -> str:
    L: List[str] = []
    add = L.append
    add("## Every function at n = 10^3 .. 10^6\n")
    add(data["stamp"] + f" · {data['duration']:.0f} s\n")
    if opts.quick or opts.max_n < 1e6 or opts.only:
        add("> **Partial run** (" + ", ".join(
            x for x in ["`--quick`" if opts.quick else "", f"n up to {fmt_n(opts.max_n)}",
                        f"only {opts.only}" if opts.only else ""] if x)
            + "): rerun without it for the full sizes.\n")
    missing = sorted({r["func"] for r in data["cases"] if "not built" in impl_status(r, "corvane")})
    if missing:
        add(f"> corvane functions not built at the time of this run (skipped): {', '.join(missing)}.\n")
    target = int(opts.max_n) if opts.max_n < 1e6 else 10**6
    add(f"### Summary at n = {fmt_n(target)}\n")
    add("Times are the median per call. *floor* is a numba loop of corvane's arithmetic in corvane's "
        "order; *literal* is corvane with `corvane.np` bound to a stand-in whose `dot`/`max`/`min` are "
        "Python wrappers (the path every fast path must fall back to). Where a row is at another n it "
        "says so.\n")
    add("| function | parameters | n | corvane | literal | numba floor | best peer | corvane / floor "
        "| corvane / best peer | literal / corvane | floor vs corvane |")
    add("|---|---|---|---|---|---|---|---|---|---|---|")
    for rec in data["cases"]:
        n = summary_n(rec, target)
        if n is None:
            add(f"| {rec['name']} | {rec['params']} | — | {impl_status(rec, 'corvane')} |||||||")
            continue
        floor_name = floor_of(rec)
        tc, tl, tf = time_at(rec, "corvane", n), time_at(rec, "literal", n), time_at(rec, floor_name, n)
        tp, pname = best_peer(rec, n)
        c_cell = fmt_time(tc) if tc is not None else (impl_status(rec, "corvane") or "skipped")
        if "literal" not in rec["impls"]:
            l_cell = "n/a"
        elif tl is not None:
            l_cell = fmt_time(tl)
        else:
            l_cell = "over budget" if n in rec["impls"]["literal"]["skipped"] else "—"
        if not any(v["kind"] == "peer" for v in rec["impls"].values()):
            p_cell = "none comparable"
        elif pname:
            p_cell = f"{pname}: {fmt_time(tp)}" + (" (part of the work)" if rec["impls"][pname]["partial"] else "")
        else:
            p_cell = "—"
        check = rec["checks"].get(n, {}).get(floor_name, {})
        check_cell = check.get("result", "—") if check.get("against") == "corvane" else "—"
        add(f"| {rec['name']} | {rec['params']} | {fmt_n(n)} | {c_cell} | {l_cell} | {fmt_time(tf)} | {p_cell} "
            f"| {fmt_ratio(ratio(tc, tf))} | {fmt_ratio(ratio(tc, tp))} | {fmt_ratio(ratio(tl, tc))} "
            f"| {check_cell} |")
    add("")
    add("The plot of time per element against n is written to `results.png` beside the json "
        "(`benchmarks/out/` for a full run; not kept in git).\n")

    add(f"### Targets at n = {fmt_n(target)}\n")
    add("| target | measured | status |")
    add("|---|---|---|")
    for row in targets(data["cases"], target):
        add("| " + " | ".join(row) + " |")
    add("")

    add("### All sizes\n")
    add("Median time per call (rounds in brackets where fewer than the rest, e.g. a single call over "
        "the budget). Checks compare each result with corvane's (or with the floor's when corvane is "
        "not built): *exact* means bit for bit, NaN payloads included.\n")
    for rec in data["cases"]:
        add(f"#### {rec['name']} ({rec['params']})\n")
        sizes = rec["sizes"]
        add("| implementation | " + " | ".join(fmt_n(n) for n in sizes) + " | |")
        add("|---|" + "---|" * len(sizes) + "---|")
        for name, info in rec["impls"].items():
            cells = []
            for n in sizes:
                if n in info["times"]:
                    k = info["samples"][n]
                    cells.append(fmt_time(info["times"][n]) + (f" ({k})" if k < opts.repeat else ""))
                elif n in info["skipped"]:
                    cells.append("over budget")
                else:
                    cells.append("—")
            label = name + (" *(part of the work)*" if info["partial"] else "")
            add(f"| {label} | " + " | ".join(cells) + f" | {info['error'] or ''} |")
        add("")
        lines = [f"{name} vs {chk['against']} at {fmt_n(n)}: {chk['result']}"
                 for n in sizes for name, chk in rec["checks"].get(n, {}).items()]
        if lines:
            add("Checks: " + "; ".join(lines) + ".\n")
        ag = [f"{name} at {fmt_n(n)}: {d:.3g}" for n in sizes for name, d in rec["agree"].get(n, {}).items()]
        if ag:
            add("Peer agreement with corvane (max abs difference, other arithmetic): " + "; ".join(ag) + ".\n")
        lc = rec["literal_calls"]
        if lc:
            add(f"Literal path at n = {lc['n']}: wrapper calls {lc['counted']}, expected {lc['expected']}: "
                + ("ok." if lc["ok"] else "**MISMATCH**: the literal timings are not the literal path.") + "\n")
        skipped = [f"{name} at {fmt_n(n)} ({why})" for name, info in rec["impls"].items()
                   for n, why in info["skipped"].items()]
        if skipped:
            add("Skipped: " + "; ".join(skipped) + ".\n")
        for note in rec["notes"]:
            add(f"Note: {note}.\n")

    add("### Peak memory per call\n")
    add("Peak bytes traced by `tracemalloc` during one call (NumPy reports its buffers to it; the numba "
        "floors allocate their arrays through NumPy so that they are counted alike; TA-Lib, pandas and "
        "bottleneck results are NumPy arrays too). Inputs are not counted, nor is memory a library "
        "takes outside NumPy and Python (a C++ scratch buffer, numba's own runtime).\n")
    add("| function | implementation | n | peak | bytes / element |")
    add("|---|---|---|---|---|")
    for rec in data["cases"]:
        for name, mem in rec["memory"].items():
            add(f"| {rec['name']} | {name} | {fmt_n(mem['n'])} | {fmt_bytes(mem['bytes'])} "
                f"| {mem['bytes'] / mem['n']:.1f} |")
    add("")
    add("### Method and caveats\n")
    add(f"- One process; for each size every implementation is timed round-robin, {opts.repeat} rounds, "
        f"each sample long enough (about {opts.sample * 1e3:g} ms, at least one call) to swamp the clock; "
        "the median is reported; the garbage collector is off while sampling. A call over the budget "
        f"({opts.budget:g} s) is kept as a single sample and larger sizes are skipped when the predicted "
        "time exceeds the budget.")
    add("- Inputs: a seeded random-walk price series (float32 for the float32 functions). Peers that need "
        "float64 get the float32 values widened beforehand (not timed). Peers do comparable work with "
        "their own arithmetic: TA-Lib's EMA/TEMA seed with an SMA; the SMA peers use running sums; "
        "their results are not expected to match corvane's bits.")
    add("- halftrend has no complete peer: the TA-Lib and bottleneck rows do the vectorisable parts "
        "only (window extremes, and for TA-Lib the two TEMAs), without the trend state machine.")
    add("- range_filter and sarvinto_swing have no peer (no library has this recurrence); run_nwe "
        "neither. The run_nwe kernel rows bind `corvane.run_nwe` to an object with a `best_alpha` "
        "attribute, so corvane reuses its stored coefficient and skips the grid search; the floor gets "
        "the coefficient from the same grid search run in Python.")
    add("- The ema floor is a plain in-order loop per window. np.dot (OpenBLAS ddot) sums short "
        "vectors in that order but 16 elements or more with several accumulators, so the floor is "
        "bit-exact for ema at period 14 and not for range_size's second pass (period 27).")
    add("- Literal timings are n/a for functions with no `np.dot`/`np.max`/`np.min` call on their path. "
        "The stand-in's wrappers add one Python call per window/bar, so while corvane has no fast path "
        "the literal column is that much slower than corvane's own column.")
    add("- Fresh result arrays cost page faults at n >= 10^5 (a few ns per element on first write); every "
        "implementation pays for the arrays it allocates.")
    add("- run_nwe's squares: corvane calls libm's `powf(d, 2.0f)` for every difference (the compiler is kept "
        "from folding it into `d * d`), and libm's `exp` for every weight; the floor squares with `d * d`, which "
        "differs from glibc's `powf` in about 0.07% of float32 inputs (hence its small differences), and lets "
        "numba inline and vectorise its arithmetic. That is why corvane's kernel on one core is several times "
        "slower than the serial floor.")
    return "\n".join(L) + "\n"


STYLE = {"corvane": dict(color="black", lw=2, marker="o"),
         "literal": dict(color="0.5", ls="--", marker="o"),
         "floor": dict(color="tab:blue", marker="s"),
         "extra": dict(color="tab:cyan", marker="s", ls=":")}


def plot(path: str, recs: List[Dict[str, Any]]) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    cols = 3
    rows = max(1, math.ceil(len(recs) / cols))
    fig, axes = plt.subplots(rows, cols, figsize=(5 * cols, 3.6 * rows), squeeze=False)
    peer_colors = iter(plt.cm.tab10.colors[1:] * 3)
    colors: Dict[str, Any] = {}
    for ax, rec in zip(axes.flat, recs):
        for name, info in rec["impls"].items():
            pts = sorted(info["times"].items())
            if not pts:
                continue
            ns = np.array([p[0] for p in pts], dtype=float)
            per = np.array([p[1] for p in pts]) / ns * 1e9
            style = STYLE.get(info["kind"])
            if style is None:
                if name not in colors:
                    colors[name] = next(peer_colors)
                style = dict(color=colors[name], marker="^", ls="-.")
            ax.loglog(ns, per, label=name, ms=4, **style)
        ax.set_title(rec["name"], fontsize=10)
        ax.set_xlabel("n")
        ax.set_ylabel("ns per element")
        ax.grid(True, which="both", alpha=0.3)
        if ax.lines:
            ax.legend(fontsize=7)
        else:
            ax.text(0.5, 0.5, "nothing measured", ha="center", transform=ax.transAxes)
    for ax in list(axes.flat)[len(recs):]:
        ax.set_visible(False)
    fig.suptitle("corvane: time per element against n (log-log)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def section(opts: Options) -> Section:
    started = time.time()
    command = command_line()
    head = stamp(command)  # now: the load average is the one at the start
    for lib, (mod, err) in C.PEER_LIBRARIES.items():
        if mod is None:
            log(f"peer library {lib} unavailable ({err}); its peers are skipped")
    log("compiling the numba floors ...")
    C.warm_up_floors()
    only = {s.strip() for s in opts.only.split(",") if s.strip()}
    recs = []
    for row in C.ROWS:
        if only and row.name not in only and row.func not in only:
            continue
        log(row.name)
        recs.append(run_row(row, opts))
    data = {"command": command, "stamp": head, "cases": recs, "duration": time.time() - started}
    files = []
    os.makedirs(opts.out, exist_ok=True)
    try:
        png = os.path.join(opts.out, "results.png")
        plot(png, recs)
        files.append(png)
    except ImportError as e:
        log(f"no plot: {e}")
    return Section(KEY, markdown(data, opts), data, files)


if __name__ == "__main__":
    main(KEY, section, __doc__)
