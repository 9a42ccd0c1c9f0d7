#!/usr/bin/env python
"""run_nwe and threads: its kernel part on every core against one, and the whole call against the
number of BLAS threads.

    python benchmarks/nwe_threads.py            # kernel at n = 2000; 1/2/4/8/default BLAS threads at 500/1000/2000 rows
    python benchmarks/nwe_threads.py --quick --rows 500

The BLAS part times the whole corvane.run_nwe call (grid search plus kernel regression; only the
search uses BLAS) under threadpoolctl limits, round-robin over the thread counts, median of the
rounds. It also fits the same GridSearchCV alone at each thread count and checks that the chosen
coefficient and the result's bits are the same at every count.
"""

from __future__ import annotations

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import timer  # noqa: E402  (first: it may restart the process before NumPy loads)

timer.configure_process()

import argparse  # noqa: E402
import contextlib  # noqa: E402
import time  # noqa: E402
from typing import Any, Dict, Iterator, List  # noqa: E402

import numpy as np  # noqa: E402

import corvane  # noqa: E402
import cases as C  # noqa: E402
import floors  # noqa: E402
from report import (Options, Section, command_line, fmt_ratio, fmt_time, log, main, notes, ratio,  # noqa: E402
                    stamp, status, table)

KEY = "nwe_threads"


# --- the kernel part on every core against one ---------------------------------------------------

def _set_process_affinity(cpus: set) -> None:
    """Pin every thread of this process (existing pools included) to `cpus`."""
    for tid in os.listdir("/proc/self/task"):
        try:
            os.sched_setaffinity(int(tid), cpus)
        except OSError:
            pass


def _quietest_cpu(cpus: List[int]) -> int:
    """The usable core with the least busy time over a short look at /proc/stat (the machine may be
    shared; pinning to a busy core would halve the one-core numbers)."""
    def busy() -> Dict[int, int]:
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


def kernel_cores(opts: Options) -> Dict[str, Any]:
    """corvane is timed with the whole process pinned to one core (it picks its own thread count);
    the numba parallel floor with set_num_threads(1), since its spinning pool pinned to one core
    would measure oversubscription, not one thread."""
    import numba

    n = min(2000, opts.nwe_max_n)
    cpus = sorted(os.sched_getaffinity(0))
    out: Dict[str, Any] = {"n": n, "cores": len(cpus), "times": {}, "errors": {}}
    if len(cpus) < 2:
        out["errors"]["all"] = "only one core available"
        return out
    C.warm_up_floors()
    C.nwe_setup()
    indata = C.nwe_inputs(n)["indata"]
    alpha = C.NWE_STATE["alpha"]
    threads = numba.get_num_threads()
    one_cpu = _quietest_cpu(cpus)
    out["pinned to"] = one_cpu

    def pinned(one: bool):
        @contextlib.contextmanager
        def ctx() -> Iterator[None]:
            _set_process_affinity({one_cpu} if one else set(cpus))
            try:
                yield
            finally:
                _set_process_affinity(set(cpus))
        return ctx

    def numba_threads(one: bool):
        @contextlib.contextmanager
        def ctx() -> Iterator[None]:
            numba.set_num_threads(1 if one else threads)
            try:
                yield
            finally:
                numba.set_num_threads(threads)
        return ctx

    def kernel_pinned(one: bool):
        @contextlib.contextmanager
        def ctx() -> Iterator[None]:
            with C.kernel_only(), pinned(one)():
                yield
        return ctx

    candidates = {
        "corvane (kernel)": (corvane.run_nwe, kernel_pinned),
        "numba floor, parallel": (lambda a: floors.nwe_kernel(a, alpha, parallel=True), numba_threads),
        "numba floor": (lambda a: floors.nwe_kernel(a, alpha), pinned),
    }
    jobs = {}
    for name, (fn, make_ctx) in candidates.items():
        try:
            with make_ctx(False)():
                timer.once(fn, (indata,))
        except timer.NotBuilt:
            out["errors"][name] = "not built yet"
            continue
        except Exception as e:
            out["errors"][name] = f"{type(e).__name__}: {e}"
            continue
        for label, one in (("all cores", False), ("one core", True)):
            jobs[(name, label)] = timer.Job(fn, (indata,), context=make_ctx(one))
    got = timer.measure({f"{k[0]}|{k[1]}": j for k, j in jobs.items()}, 5, sample=0.0)
    for (name, label) in jobs:
        out["times"].setdefault(name, {})[label] = got[f"{name}|{label}"].median
    return out


# --- the whole call against BLAS threads ---------------------------------------------------------

def closes(rows: int) -> np.ndarray:
    """A seeded random walk of daily closes around 100, as one float32 column."""
    rng = np.random.default_rng(20261218)
    close = 100.0 * np.exp(np.cumsum(rng.normal(0.0, 0.015, rows)))
    return close.astype(np.float32).reshape(-1, 1)


def chosen_alpha(x: np.ndarray) -> float:
    from sklearn.kernel_ridge import KernelRidge
    from sklearn.model_selection import GridSearchCV

    search = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]})
    search.fit(x, x[:, 0])
    return float(search.best_params_["alpha"])


def blas_counts(opts: Options) -> Dict[str, Any]:
    rows = opts.extra.get("rows") or ([500] if opts.quick else [500, 1000, 2000])
    counts = opts.extra.get("threads") or ([1, 2, 0] if opts.quick else [1, 2, 4, 8, 0])
    rounds = opts.extra.get("rounds") or (1 if opts.quick else 5)
    out: Dict[str, Any] = {"rows": rows, "threads": counts, "rounds": rounds, "table": []}
    for n in rows:
        x = closes(n)
        alphas, outputs = set(), {}
        for t in counts:
            with timer.blas_threads(t or None):
                alphas.add(chosen_alpha(x))
                outputs[t] = corvane.run_nwe(x).tobytes()  # also warms up
        jobs = {str(t): timer.Job(corvane.run_nwe, (x,), context=(lambda t=t: timer.blas_threads(t or None)))
                for t in counts}
        # Each count has run once above; 0.0 keeps every round (a warm-up over 1 s would cap them at 3).
        got = timer.measure(jobs, rounds, sample=0.0, first={k: 0.0 for k in jobs})
        median = {t: got[str(t)].median for t in counts}
        out["table"].append({"rows": n, "seconds": median, "fastest": min(median, key=median.__getitem__),
                             "alphas": sorted(alphas), "same_bits": len(set(outputs.values())) == 1})
        log(f"  {n} rows: " + ", ".join(f"{t or 'default'}: {s:.2f} s" for t, s in median.items()))
    return out


def add_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("--rows", type=int, nargs="+", default=None, help="run_nwe sizes for the BLAS table")
    p.add_argument("--threads", type=int, nargs="+", default=None,
                   help="BLAS thread counts; 0 is the unlimited default")
    p.add_argument("--rounds", type=int, default=None, help="rounds of the BLAS table (default 5, quick 1)")


def section(opts: Options) -> Section:
    command = command_line()
    head = stamp(command)
    log("run_nwe kernel on all cores vs one ...")
    kc = kernel_cores(opts)
    log("run_nwe against BLAS threads ...")
    bc = blas_counts(opts)
    blas = timer.blas_report()
    data = {"command": command, "kernel_cores": kc, "blas_threads": bc, "blas": blas}

    L = [f"## run_nwe kernel part: all {kc['cores']} cores vs one (n = {kc['n']})\n", head + "\n"]
    L.append("For *one core*, corvane and the serial floor run with the whole process pinned to one core "
             "(every thread, pools included); the numba parallel floor runs with `numba.set_num_threads(1)` "
             "instead, since its spinning pool pinned to one core would measure oversubscription. One call "
             "per sample, every (implementation, setting) pair in turn, median of 5 rounds. Target for "
             f"corvane: speed-up at least 0.7 x cores = {0.7 * kc['cores']:.1f}.\n")
    L.append(f"Pinned to core {kc.get('pinned to')}, the least busy one just before. The serial floor is the "
             "control: its two columns should agree; where they do not, the machine was busy.\n")
    L.append(table(["implementation", "all cores", "one core", "speed-up"],
                   [[name, fmt_time(t.get("all cores")), fmt_time(t.get("one core")),
                     fmt_ratio(ratio(t.get("one core"), t.get("all cores")))] for name, t in kc["times"].items()]))
    L += [f"\n{k}: {v}" for k, v in kc["errors"].items()]
    t = kc["times"].get("corvane (kernel)", {})
    r = ratio(t.get("one core"), t.get("all cores"))
    need = 0.7 * kc["cores"]
    L.append("")
    L.append(table(["target", "measured", "status"],
                   [[f"run_nwe kernel at n = {kc['n']}: speed-up over one core at least {need:.1f}", fmt_ratio(r),
                     status(r, r is not None and r >= need)]]))

    libs = blas.get("libraries")
    libs_text = "; ".join(f"{b['api']} {b['version']} ({b['threads']} threads, kernel {b['kernel']})"
                          for b in libs) if isinstance(libs, list) else str(libs)
    L.append("\n## run_nwe against BLAS threads\n")
    L.append(head + "\n")
    L.append(f"{bc['rounds']} rounds, median; {os.cpu_count()} cores; BLAS: {libs_text}. The whole "
             "`corvane.run_nwe` call on a one-column random walk, under threadpoolctl limits. Only the grid "
             "search uses BLAS. *alpha* is the coefficient the same `GridSearchCV` picks at each count; "
             "*same bits*: the results are identical at every count. `corvane_tools.run_nwe` limits BLAS "
             "to 2 threads by default (`blas_threads=`).\n")
    heads = [f"{c} thread{'s' * (c > 1)}" if c else f"default ({os.cpu_count()})" for c in bc["threads"]]
    L.append(table(["rows"] + heads + ["fastest", "alpha (all counts)", "same bits"],
                   [[e["rows"]] + [f"{e['seconds'][c]:.2f} s" for c in bc["threads"]]
                    + [e["fastest"] or "default", ", ".join(map(str, e["alphas"])), "yes" if e["same_bits"] else "NO"]
                    for e in bc["table"]]))
    L.append("")
    L.append(notes(KEY))
    return Section(KEY, "\n".join(L).rstrip() + "\n", data)


if __name__ == "__main__":
    main(KEY, section, __doc__, add_args)
