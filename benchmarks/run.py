#!/usr/bin/env python
"""corvane benchmark suite.

    python benchmarks/run.py                 # n = 10^3 .. 10^6, writes RESULTS.md, results.png, results.json
    python benchmarks/run.py --quick         # n up to 10^5, fewer rounds, into a scratch folder: shows the harness works
    python benchmarks/run.py --max-n 1e7     # adds 10^7 where the time budget allows

Everything runs in this one process, side by side: for every size the implementations are timed
round-robin and each gets the median of its rounds. A function that raises NotImplementedError is
reported as not built and skipped; so is a peer library that is not installed.
"""

import argparse
import contextlib
import datetime
import json
import math
import os
import platform
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402

import corvane  # noqa: E402
import cases as C  # noqa: E402
import floors  # noqa: E402
import harness as H  # noqa: E402


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


# --- measuring one case --------------------------------------------------------------------------

def run_case(case, sizes, opts):
    rec = {"name": case.name, "func": case.func, "params": case.params, "sizes": sizes,
           "complexity": case.complexity, "impls": {}, "checks": {}, "agree": {},
           "literal_calls": None, "memory": {}, "notes": list(case.notes)}
    impls = []
    for impl in case.impls:
        info = {"kind": impl.kind, "library": impl.library, "partial": impl.partial,
                "times": {}, "samples": {}, "skipped": {}, "error": None}
        rec["impls"][impl.name] = info
        if impl.library is not None and C.PEER_LIBRARIES[impl.library][0] is None:
            info["error"] = f"{impl.library} not installed"
            continue
        impls.append(impl)
    if case.setup is not None:
        note = case.setup()
        if note:
            rec["notes"].append(note)

    last = {}
    for n in sizes:
        log(f"  {case.name}: n = {n}")
        inputs = case.make_inputs(n)
        entries, results = {}, {}
        for impl in impls:
            info = rec["impls"][impl.name]
            if info["error"]:
                continue
            if impl.name in last:
                n0, t0 = last[impl.name]
                predicted = t0 * (n / n0) ** case.complexity
                if predicted > opts.budget:
                    info["skipped"][n] = f"predicted {fmt_time(predicted)} per call > budget {opts.budget:g} s"
                    continue
            args = impl.args(inputs)
            try:
                with impl.context():
                    first, out = H.call_once(impl.fn, args)
            except H.NotBuilt:
                info["error"] = "not built yet (raises NotImplementedError)"
                continue
            except Exception as e:  # a merged function that fails: report, do not stop the suite
                info["error"] = f"raised {type(e).__name__}: {e}"
                continue
            results[impl.name] = out
            if first > opts.budget:  # too slow to repeat: keep the one call
                info["times"][n], info["samples"][n] = first, 1
                last[impl.name] = (n, first)
                continue
            entries[impl.name] = (impl.fn, args, first, impl.context)
        check_results(case, rec, n, results)
        if (case.literal_calls is not None and rec["literal_calls"] is None
                and "corvane" in results):
            rec["literal_calls"] = check_literal_calls(case, inputs, n)
        del results
        for name, (t, k) in H.interleaved_medians(entries, opts.repeat, opts.sample).items():
            rec["impls"][name]["times"][n], rec["impls"][name]["samples"][n] = t, k
            last[name] = (n, t)
    measure_memory(case, rec, opts)
    return rec


def check_results(case, rec, n, results):
    """The floor (and the literal path) against corvane; peers' agreement where they compute the
    same quantity. Without a corvane result, floor variants are checked against the floor."""
    checks, agree = {}, {}
    ref_name = "corvane" if "corvane" in results else None
    if ref_name is None:
        floor = [i.name for i in case.impls if i.kind == "floor" and i.name in results]
        ref_name = floor[0] if floor else None
    if ref_name is None:
        return
    ref = results[ref_name]
    for impl in case.impls:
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


def check_literal_calls(case, inputs, n):
    """The stand-in's wrappers must be called once per window/bar, or the literal timing is not
    the literal path."""
    impl = next(i for i in case.impls if i.kind == "literal")
    counter = {}
    try:
        with H.bound(corvane, "np", H.literal_numpy(counter)):
            impl.fn(*impl.args(inputs))
    except Exception as e:
        return {"n": n, "counted": f"raised {type(e).__name__}: {e}", "expected": case.literal_calls(n),
                "ok": False}
    expected = case.literal_calls(n)
    ok = counter == expected
    return {"n": n, "counted": counter, "expected": expected, "ok": ok}


def measure_memory(case, rec, opts):
    """Peak traced bytes of one call, at the largest size each implementation was timed at (tracemalloc
    slows Python-level work, so slow paths are measured where that still fits the budget)."""
    by_n = {}
    for impl in case.impls:
        info = rec["impls"][impl.name]
        fits = [n for n, t in info["times"].items() if n <= opts.mem_max_n and 3 * t <= opts.budget]
        if fits and not info["error"]:
            by_n.setdefault(max(fits), []).append(impl)
    for n, impls in sorted(by_n.items()):
        inputs = case.make_inputs(n)
        for impl in impls:
            try:
                with impl.context():
                    peak = H.peak_traced_bytes(impl.fn, impl.args(inputs))
            except Exception as e:
                rec["notes"].append(f"memory of {impl.name} at n={n}: {type(e).__name__}: {e}")
                continue
            rec["memory"][impl.name] = {"n": n, "bytes": peak}


# --- the extra measurements ----------------------------------------------------------------------

def measure_call_overhead(opts):
    """Whole-call time at 10^2-10^3 bars, where the fixed cost of a call shows."""
    sizes = [100, 300, 1000]
    names = ["corvane ewma", "numba floor ewma", "TA-Lib EMA", "pandas ewm"]
    out = {"sizes": sizes, "times": {k: {} for k in names}, "errors": {}}
    for n in sizes:
        d = C.series_inputs(n)
        candidates = {"corvane ewma": (corvane.ewma, (d["x32"], C.ALPHA)),
                      "numba floor ewma": (floors.ewma, (d["x32"], C.ALPHA))}
        if C.talib is not None:
            candidates["TA-Lib EMA"] = (lambda x: C.talib.EMA(x, C.LENGTH), (d["x32_as64"],))
        else:
            out["errors"]["TA-Lib EMA"] = "TA-Lib not installed"
        if C.pd is not None:
            candidates["pandas ewm"] = (C.pandas_ewm, (d["series"], C.ALPHA))
        else:
            out["errors"]["pandas ewm"] = "pandas not installed"
        entries = {}
        for name, (fn, args) in candidates.items():
            try:
                first, _ = H.call_once(fn, args)
            except Exception as e:
                out["errors"][name] = f"{type(e).__name__}: {e}"
                continue
            entries[name] = (fn, args, first, None)
        for name, (t, _) in H.interleaved_medians(entries, max(opts.repeat, 9), opts.sample).items():
            out["times"][name][n] = t
    return out


def _set_process_affinity(cpus):
    """Pin every thread of this process (existing pools included) to `cpus`."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass


def _quietest_cpu(cpus):
    """The usable core with the least busy time over a short look at /proc/stat (the machine may be
    shared; pinning to a busy core would halve the one-core numbers)."""
    def busy():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name.startswith("cpu") and name != "cpu":
                    v = [int(x) for x in fields]
                    out[int(name[3:])] = sum(v) - v[3] - v[4]  # all but idle and iowait
        return out
    try:
        a = busy()
        time.sleep(0.3)
        b = busy()
        return min(cpus, key=lambda c: b.get(c, 0) - a.get(c, 0))
    except (OSError, ValueError):
        return cpus[-1]


def measure_nwe_threads(opts):
    """run_nwe's kernel part with every core vs one. corvane is timed with the whole process pinned
    to one core (it picks its own thread count); the numba parallel floor with set_num_threads(1),
    since its spinning pool pinned to one core would measure oversubscription, not one thread."""
    import numba

    n = min(2000, opts.nwe_max_n)
    cpus = sorted(os.sched_getaffinity(0))
    out = {"n": n, "cores": len(cpus), "times": {}, "errors": {}}
    if len(cpus) < 2:
        out["errors"]["all"] = "only one core available"
        return out
    C.nwe_setup()  # the whole-call case has stored another coefficient since
    indata = C.nwe_inputs(n)["indata"]
    alpha = C.NWE_STATE["alpha"]
    threads = numba.get_num_threads()
    one_cpu = _quietest_cpu(cpus)
    out["pinned to"] = one_cpu

    def pinned(one):
        @contextlib.contextmanager
        def ctx():
            _set_process_affinity({one_cpu} if one else set(cpus))
            try:
                yield
            finally:
                _set_process_affinity(set(cpus))
        return ctx

    def numba_threads(one):
        @contextlib.contextmanager
        def ctx():
            numba.set_num_threads(1 if one else threads)
            try:
                yield
            finally:
                numba.set_num_threads(threads)
        return ctx

    def kernel_pinned(one):
        @contextlib.contextmanager
        def ctx():
            with C.kernel_only(), pinned(one)():
                yield
        return ctx

    candidates = {
        "corvane (kernel)": (corvane.run_nwe, kernel_pinned),
        "numba floor, parallel": (lambda a: floors.nwe_kernel(a, alpha, parallel=True), numba_threads),
        "numba floor": (lambda a: floors.nwe_kernel(a, alpha), pinned),
    }
    for name, (fn, make_ctx) in candidates.items():
        for label, one in (("all cores", False), ("one core", True)):
            ctx = make_ctx(one)
            try:
                with ctx():
                    first, _ = H.call_once(fn, (indata,))
            except H.NotBuilt:
                out["errors"][name] = "not built yet"
                break
            except Exception as e:
                out["errors"][name] = f"{type(e).__name__}: {e}"
                break
            meds = H.interleaved_medians({name: (fn, (indata,), first, ctx)}, 5, 0)
            out["times"].setdefault(name, {})[label] = meds[name][0]
    return out


def _busy_loop(stop, count):
    k = 0
    while not stop.is_set():
        k += 1
    count.append(k)


def measure_beside_busy_thread(opts):
    """range_filter / range_size alone and beside a thread running pure Python. The numba floor of
    range_filter holds the interpreter lock throughout and shows the plain cost of sharing it."""
    sizes = [100, 1000, 10000]
    fns = {
        "range_filter": lambda d: (corvane.range_filter, (d["x64"], d["r"])),
        "range_size": lambda d: (corvane.range_size, (d["x64"], C.PERIOD, C.MULTIPLIER)),
        "numba floor range_filter": lambda d: (floors.range_filter, (d["x64"], d["r"])),
    }
    out = {"sizes": sizes, "rows": [], "errors": {}, "switch_interval": sys.getswitchinterval()}
    # The busy thread's pace when it runs alone.
    stop, count = threading.Event(), []
    t = threading.Thread(target=_busy_loop, args=(stop, count))
    t0 = time.perf_counter()
    t.start()
    time.sleep(0.3)
    stop.set()
    t.join()
    out["busy_rate_alone"] = count[0] / (time.perf_counter() - t0)
    last = {}
    for n in sizes:
        d = C.range_inputs(n)
        for name, make in fns.items():
            if name in out["errors"]:
                continue
            fn, args = make(d)
            if name in last and last[name][1] * n / last[name][0] > opts.budget:
                out["rows"].append({"fn": name, "n": n, "skipped": "predicted beyond the budget"})
                continue
            try:
                first, _ = H.call_once(fn, args)
            except H.NotBuilt:
                out["errors"][name] = "not built yet"
                continue
            alone = H.interleaved_medians({name: (fn, args, first, None)}, 5, opts.sample)[name][0]
            stop, count = threading.Event(), []
            t = threading.Thread(target=_busy_loop, args=(stop, count))
            t.start()
            time.sleep(0.02)
            calls = 0
            start = time.perf_counter()
            while True:  # at least one call; keep calling for the whole window
                fn(*args)
                calls += 1
                took = time.perf_counter() - start
                if took > opts.busy_window:
                    break
            stop.set()
            t.join()
            beside = took / calls
            out["rows"].append({"fn": name, "n": n, "alone": alone, "beside": beside,
                                "busy_rate": count[0] / (took + 0.02)})
            last[name] = (n, beside)
    return out


# --- environment ---------------------------------------------------------------------------------

def version_of(module):
    if module is None:
        return None
    return getattr(module, "__version__", "?")


def machine_info():
    info = {"python": platform.python_version(), "platform": platform.platform(),
            "cores": os.cpu_count(), "usable cores": len(os.sched_getaffinity(0)),
            "load average": os.getloadavg()}
    try:
        with open("/proc/cpuinfo") as f:
            info["cpu"] = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        info["cpu"] = platform.processor() or "?"
    try:
        with open("/proc/meminfo") as f:
            kb = int(next(line.split()[1] for line in f if line.startswith("MemTotal")))
        info["memory"] = f"{kb / 2**20:.1f} GiB"
    except (OSError, StopIteration):
        pass
    return info


def library_versions():
    import llvmlite
    import numba
    import sklearn
    try:
        import matplotlib
        mpl = matplotlib.__version__
    except ImportError:
        mpl = None
    blas = "?"
    try:
        cfg = np.show_config(mode="dicts")["Build Dependencies"]["blas"]
        blas = f"{cfg.get('name')} {cfg.get('version')}"
    except Exception:
        pass
    root = os.path.dirname(HERE)
    try:
        rev = subprocess.run(["git", "-C", root, "describe", "--always", "--dirty"],
                             capture_output=True, text=True, check=True).stdout.strip()
    except Exception:
        rev = "?"
    return {"numpy": f"{np.__version__} (BLAS: {blas})", "corvane": f"{corvane.__file__} (source tree {rev})",
            "numba": f"{numba.__version__} (llvmlite {llvmlite.__version__})",
            "pandas": version_of(C.pd), "bottleneck": version_of(C.bn), "TA-Lib": version_of(C.talib),
            "scikit-learn": sklearn.__version__, "matplotlib": mpl}


# --- report --------------------------------------------------------------------------------------

def fmt_time(t):
    if t is None or (isinstance(t, float) and math.isnan(t)):
        return "—"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t / 1e-9:.3g} ns"


def fmt_ratio(r):
    return "—" if r is None else f"{r:.3g}x"


def fmt_n(n):
    e = math.log10(n)
    return f"10^{int(round(e))}" if abs(e - round(e)) < 1e-9 else f"{n:,}"


def fmt_bytes(b):
    for unit, scale in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if b >= scale:
            return f"{b / scale:.3g} {unit}"
    return f"{b} B"


def time_at(rec, impl, n):
    info = rec["impls"].get(impl)
    return None if info is None else info["times"].get(n)


def best_peer(rec, n):
    peers = [(info["times"][n], name) for name, info in rec["impls"].items()
             if info["kind"] == "peer" and n in info["times"]]
    return min(peers) if peers else (None, None)


def ratio(a, b):
    return a / b if a is not None and b is not None and b > 0 else None


def summary_n(rec, target):
    """The size for the summary row: `target` if corvane (or else the floor) has it, else the
    largest such size."""
    for key in ("corvane", "numba floor", "grid search + numba floor"):
        info = rec["impls"].get(key)
        if info and info["times"]:
            return target if target in info["times"] else max(info["times"])
    return None


def impl_status(rec, name):
    info = rec["impls"].get(name)
    if info is None:
        return "n/a"
    return info["error"] or ""


def literal_applies(rec):
    return "literal" in rec["impls"]


def write_report(path, data, opts):
    L = []
    add = L.append
    partial = opts.quick or opts.max_n < 1e6 or opts.only
    add("# corvane benchmarks\n")
    if partial:
        add("> **Partial run** (" + ", ".join(
            x for x in ["`--quick`" if opts.quick else "", f"n up to {fmt_n(opts.max_n)}",
                        f"only {opts.only}" if opts.only else ""] if x)
            + "): the harness works; rerun `python benchmarks/run.py` for the full sizes.\n")
    missing = sorted({r["func"] for r in data["cases"]
                      if "not built" in impl_status(r, "corvane")})
    if missing:
        add(f"> corvane functions not built at the time of this run (skipped): {', '.join(missing)}. "
            "Rerun once they are merged.\n")
    add(f"Command: `{data['command']}` · {data['started']} · {data['duration']:.0f} s\n")

    add("## Machine and libraries\n")
    m = data["machine"]
    add(f"- CPU: {m.get('cpu')}, {m['cores']} logical cores ({m['usable cores']} usable), "
        f"{m.get('memory', '?')} RAM")
    add(f"- {m['platform']}, Python {m['python']}")
    add(f"- Load average at start {tuple(round(x, 1) for x in m['load average'])}, at end "
        f"{tuple(round(x, 1) for x in data['load at end'])} (other work on the machine adds noise)")
    for k, v in data["libraries"].items():
        add(f"- {k}: {v if v else '**not installed**: its peers are skipped'}")
    add("")

    target = int(opts.max_n) if opts.max_n < 1e6 else 10**6
    add(f"## Summary at n = {fmt_n(target)}\n")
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
        floor_name = next((k for k, v in rec["impls"].items() if v["kind"] == "floor"), None)
        tc = time_at(rec, "corvane", n)
        tl = time_at(rec, "literal", n)
        tf = time_at(rec, floor_name, n)
        tp, pname = best_peer(rec, n)
        c_cell = fmt_time(tc) if tc is not None else (impl_status(rec, "corvane") or "skipped")
        if not literal_applies(rec):
            l_cell = "n/a"
        elif tl is not None:
            l_cell = fmt_time(tl)
        else:
            l_cell = "over budget" if n in rec["impls"]["literal"]["skipped"] else "—"
        p_cell = "none comparable" if not any(v["kind"] == "peer" for v in rec["impls"].values()) \
            else (f"{pname}: {fmt_time(tp)}" + (" (part of the work)" if rec["impls"][pname]["partial"] else "")
                  if pname else "—")
        check = rec["checks"].get(n, {}).get(floor_name, {})
        check_cell = check.get("result", "—") if check.get("against") == "corvane" else "—"
        add(f"| {rec['name']} | {rec['params']} | {fmt_n(n)} | {c_cell} | {l_cell} | {fmt_time(tf)} | {p_cell} "
            f"| {fmt_ratio(ratio(tc, tf))} | {fmt_ratio(ratio(tc, tp))} | {fmt_ratio(ratio(tl, tc))} "
            f"| {check_cell} |")
    add("")
    add("![time per element against n](results.png)\n")

    add("## Targets\n")
    add("| target | measured | status |")
    add("|---|---|---|")
    for row in targets(data):
        add("| " + " | ".join(row) + " |")
    add("")

    add("## All sizes\n")
    add("Median time per call (rounds in brackets where fewer than the rest, e.g. a single call over "
        "the budget). Checks compare each result with corvane's (or with the floor's when corvane is "
        "not built): *exact* means bit for bit, NaN payloads included.\n")
    for rec in data["cases"]:
        add(f"### {rec['name']} ({rec['params']})\n")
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
        lines = []
        for n in sizes:
            for name, chk in rec["checks"].get(n, {}).items():
                lines.append(f"{name} vs {chk['against']} at {fmt_n(n)}: {chk['result']}")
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

    add("## Peak memory per call\n")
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

    ov = data.get("overhead")
    if ov:
        add("## Call overhead at 10^2-10^3 bars\n")
        names = list(ov["times"])
        add("| n | " + " | ".join(names) + " | corvane ewma / TA-Lib EMA |")
        add("|---|" + "---|" * len(names) + "---|")
        for n in ov["sizes"]:
            cells = [fmt_time(ov["times"][k].get(n)) for k in names]
            r = ratio(ov["times"]["corvane ewma"].get(n), ov["times"]["TA-Lib EMA"].get(n))
            add(f"| {n} | " + " | ".join(cells) + f" | {fmt_ratio(r)} |")
        for k, v in ov["errors"].items():
            add(f"\n{k}: {v}")
        add("")

    nt = data.get("nwe_threads")
    if nt:
        add(f"## run_nwe kernel part: all {nt['cores']} cores vs one (n = {nt['n']})\n")
        add("For *one core*, corvane and the serial floor run with the whole process pinned to one "
            "core (every thread, pools included); the numba parallel floor runs with "
            "`numba.set_num_threads(1)` instead, since its spinning pool pinned to one core would "
            "measure oversubscription. Target for corvane: speed-up at least 0.7 x cores = "
            f"{0.7 * nt['cores']:.1f}.\n")
        add(f"Pinned to core {nt.get('pinned to')}, the least busy one just before. The serial floor "
            "is the control: its two columns should agree; where they do not, the machine was busy.\n")
        add("| implementation | all cores | one core | speed-up |")
        add("|---|---|---|---|")
        for name, t in nt["times"].items():
            add(f"| {name} | {fmt_time(t.get('all cores'))} | {fmt_time(t.get('one core'))} "
                f"| {fmt_ratio(ratio(t.get('one core'), t.get('all cores')))} |")
        for k, v in nt["errors"].items():
            add(f"\n{k}: {v}")
        add("")

    bt = data.get("busy")
    add("## Beside a busy Python thread\n")
    if bt:
        add(f"A second thread runs a pure-Python counting loop (alone it counts "
            f"{bt['busy_rate_alone']:.3g}/s) while the function is called back to back for "
            f"{opts.busy_window:g} s (at least once); *beside* is the mean wall time per call; switch "
            f"interval {bt['switch_interval'] * 1e3:g} ms. The numba floor of range_filter holds the "
            "interpreter lock for the whole call: its row is the cost of sharing the lock with a busy "
            "thread at all, which the per-iteration lock handoff of range_filter adds to.\n")
        add("| function | n | alone | beside the busy thread | slowdown | busy thread's pace meanwhile |")
        add("|---|---|---|---|---|---|")
        for row in bt["rows"]:
            if "skipped" in row:
                add(f"| {row['fn']} | {row['n']} | | {row['skipped']} | | |")
                continue
            add(f"| {row['fn']} | {row['n']} | {fmt_time(row['alone'])} | {fmt_time(row['beside'])} "
                f"| {fmt_ratio(ratio(row['beside'], row['alone']))} "
                f"| {row['busy_rate'] / bt['busy_rate_alone']:.0%} |")
        for k, v in bt["errors"].items():
            add(f"\n{k}: {v}")
    else:
        add("Not measured in this run (see `benchmarks/busy_thread.py`).")
    add("")

    # Measured separately (benchmarks/nwe_threads.py --write); kept in every regenerated report.
    threads_md = os.path.join(HERE, "nwe_threads.md")
    if os.path.exists(threads_md):
        with open(threads_md) as f:
            add(f.read().rstrip() + "\n")

    add("## Method and caveats\n")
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
    # The sections the other benchmark scripts write (threads, live bars, batch, ...) follow this
    # marker in the committed report and are carried over as they are.
    committed = os.path.join(HERE, "RESULTS.md")
    if os.path.exists(committed):
        with open(committed) as f:
            previous = f.read()
        if OTHER_SECTIONS in previous:
            add(previous[previous.index(OTHER_SECTIONS):].rstrip())
    with open(path, "w") as f:
        f.write("\n".join(L) + "\n")


OTHER_SECTIONS = "<!-- other benchmarks: written by their own scripts -->"


def targets(data):
    rows = []
    by = {r["name"]: r for r in data["cases"]}
    N = 10**6

    def get(case, impl, n=N):
        return time_at(by[case], impl, n) if case in by else None

    def status(value, ok):
        if value is None:
            return "not measured"
        return "met" if ok else "**missed**"

    for f in ("ewma", "ema2", "tema3", "range_filter"):
        r = ratio(get(f, "corvane"), get(f, "numba floor"))
        rows.append([f"{f} within 1.3x of the numba floor at 10^6", fmt_ratio(r), status(r, r is not None and r <= 1.3)])
    r = ratio(get("ema2", "corvane"), get("ema2", "pandas ewm"))
    rows.append(["ema2 faster than pandas ewm at 10^6", fmt_ratio(r), status(r, r is not None and r < 1)])
    r = ratio(get("tema3", "corvane"), get("tema3", "TA-Lib TEMA"))
    rows.append(["tema3 faster than TA-Lib TEMA at 10^6", fmt_ratio(r), status(r, r is not None and r < 1)])
    for f, need in (("halftrend", 100), ("ema", 30), ("range_size", 30), ("sarvinto_swing", 30)):
        r = ratio(get(f, "literal"), get(f, "corvane"))
        rows.append([f"{f} at least {need}x faster than its literal path at 10^6", fmt_ratio(r),
                     status(r, r is not None and r >= need)])
    for case, peer, need in (("ema", "bottleneck move_mean", 1.0),
                             ("ema (period 200)", "bottleneck move_mean", 12.0),
                             ("sarvinto_swing", "bottleneck move_mean x2 + numba filter", 1.2)):
        r = ratio(get(case, "corvane"), get(case, peer))
        rows.append([f"{case} within {need:g}x of {peer} at 10^6", fmt_ratio(r),
                     status(r, r is not None and r <= need)])
    nt = data.get("nwe_threads") or {}
    t = nt.get("times", {}).get("corvane (kernel)", {})
    r = ratio(t.get("one core"), t.get("all cores"))
    need = 0.7 * nt.get("cores", os.cpu_count())
    rows.append([f"run_nwe kernel at n = {nt.get('n', 2000)}: speed-up over one core at least {need:.1f}",
                 fmt_ratio(r), status(r, r is not None and r >= need)])
    ov = data.get("overhead") or {}
    r = ratio(ov.get("times", {}).get("corvane ewma", {}).get(1000),
              ov.get("times", {}).get("TA-Lib EMA", {}).get(1000))
    rows.append(["ewma whole call at 10^3 bars within 2x of TA-Lib EMA", fmt_ratio(r),
                 status(r, r is not None and r <= 2)])
    return rows


STYLE = {"corvane": dict(color="black", lw=2, marker="o"),
         "literal": dict(color="0.5", ls="--", marker="o"),
         "floor": dict(color="tab:blue", marker="s"),
         "extra": dict(color="tab:cyan", marker="s", ls=":")}


def plot(path, data):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    recs = data["cases"]
    cols = 3
    rows = math.ceil(len(recs) / cols)
    fig, axes = plt.subplots(rows, cols, figsize=(5 * cols, 3.6 * rows), squeeze=False)
    peer_colors = iter(plt.cm.tab10.colors[1:] * 3)
    colors = {}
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
        ax.set_title(f"{rec['name']}", fontsize=10)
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


# --- main ----------------------------------------------------------------------------------------

def parse(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--quick", action="store_true", help="n up to 10^5, 3 rounds, short budget")
    p.add_argument("--max-n", type=float, default=None, help="largest n (default 1e6, quick 1e5)")
    p.add_argument("--repeat", type=int, default=None, help="rounds per size (default 7, quick 3)")
    p.add_argument("--budget", type=float, default=None,
                   help="seconds one call may take before larger sizes are skipped (default 10, quick 1)")
    p.add_argument("--sample", type=float, default=None, help="seconds per sample (default 0.05, quick 0.01)")
    p.add_argument("--nwe-max-n", type=int, default=None, help="largest run_nwe n (default 4000, quick 1000)")
    p.add_argument("--only", default="", help="comma-separated case names (e.g. ewma,ema)")
    p.add_argument("--no-extras", action="store_true",
                   help="skip call overhead, run_nwe threads and busy-thread measurements")
    p.add_argument("--out", default=None,
                   help="directory for RESULTS.md, results.png, results.json (default: benchmarks/; "
                        "with --quick a scratch folder, so the committed results stay as they are)")
    o = p.parse_args(argv)
    q = o.quick
    if o.out is None:
        o.out = os.path.join(tempfile.gettempdir(), "corvane-bench-quick") if q else HERE
    o.max_n = o.max_n or (1e5 if q else 1e6)
    o.repeat = o.repeat or (3 if q else 7)
    o.budget = o.budget or (1.0 if q else 10.0)
    o.sample = o.sample if o.sample is not None else (0.01 if q else 0.05)
    o.nwe_max_n = o.nwe_max_n or (1000 if q else 4000)
    o.mem_max_n = min(o.max_n, 1e6)
    o.busy_window = 0.3 if q else 1.0
    return o


def main(argv=None):
    opts = parse(sys.argv[1:] if argv is None else argv)
    started = time.time()
    data = {"command": "python benchmarks/run.py " + " ".join(sys.argv[1:] if argv is None else argv),
            "started": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
            "machine": machine_info(), "libraries": library_versions(), "cases": []}
    for lib, (mod, err) in C.PEER_LIBRARIES.items():
        if mod is None:
            log(f"peer library {lib} unavailable ({err}); its peers are skipped")
    log("compiling the numba floors ...")
    C.warm_up_floors()
    common = [10**k for k in range(3, 8) if 10**k <= opts.max_n]
    sizes = {"nwe_kernel": [n for n in (500, 1000, 2000, 4000) if n <= opts.nwe_max_n],
             "nwe_whole": [n for n in (250, 500, 1000, 2000) if n <= opts.nwe_max_n]}
    only = {s.strip() for s in opts.only.split(",") if s.strip()}
    for case in C.cases():
        if only and case.name not in only and case.func not in only:
            continue
        log(f"{case.name}")
        data["cases"].append(run_case(case, sizes.get(case.sizes, common), opts))
    if not opts.no_extras:
        log("call overhead ...")
        data["overhead"] = measure_call_overhead(opts)
        log("run_nwe on all cores vs one ...")
        data["nwe_threads"] = measure_nwe_threads(opts)
        log("beside a busy thread ...")
        data["busy"] = measure_beside_busy_thread(opts)
    data["load at end"] = os.getloadavg()
    data["duration"] = time.time() - started
    os.makedirs(opts.out, exist_ok=True)
    with open(os.path.join(opts.out, "results.json"), "w") as f:
        json.dump(data, f, indent=1, default=str)
    write_report(os.path.join(opts.out, "RESULTS.md"), data, opts)
    try:
        plot(os.path.join(opts.out, "results.png"), data)
    except ImportError as e:
        log(f"no plot: {e}")
    log(f"wrote {opts.out}/RESULTS.md, results.png, results.json in {data['duration']:.0f} s")


if __name__ == "__main__":
    main()
