"""The one timer every benchmark uses, and the process settings it measures under.

Timing: every entry is called once untimed (warm-up: caches, lazy set-up, numba dispatch), then
all entries are sampled round-robin, `repeat` rounds, so that drift and other work on the machine
hit them alike; each sample runs a compiled `timeit` loop long enough (about `sample` seconds) to
swamp the clock, with the garbage collector off. The figure is the median of the samples.

Process: OpenBLAS reads its settings once, when NumPy loads it. Some machines set OPENBLAS_CORETYPE
and OPENBLAS_L2_SIZE for older OpenBLAS builds; they slow a current one, so a benchmark process
starts without both (together, for that command alone) unless told to keep them. A script that
needs other settings (OPENBLAS_NUM_THREADS=1 for the batch engine, whose idle BLAS threads would
spin beside its own) names them, and `configure_process` restarts the script under them before
NumPy is imported.
"""

from __future__ import annotations

import contextlib
import gc
import os
import statistics
import sys
import time
import timeit
from dataclasses import dataclass, field
from typing import Any, Callable, ContextManager, Dict, List, Mapping, Optional, Tuple

#: Dropped together: one without the other would describe a core OpenBLAS does not run on.
OPENBLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
KEEP_ENV_FLAG = "--keep-openblas-env"
_RESTARTED = "CORVANE_BENCH_RESTARTED"
_DROPPED = "CORVANE_BENCH_DROPPED"
_NOT_APPLIED = "CORVANE_BENCH_NOT_APPLIED"


class NotBuilt(Exception):
    """The function exists but raises NotImplementedError (not merged yet)."""


def wanted_env(base: Mapping[str, str], extra: Mapping[str, str], keep_openblas: bool) -> Dict[str, str]:
    env = dict(base)
    if not keep_openblas:
        for name in OPENBLAS_OVERRIDES:
            env.pop(name, None)
    env.update(extra)
    return env


def configure_process(extra: Optional[Mapping[str, str]] = None) -> None:
    """Restart this script (once) if its environment differs from what it is to be measured under.
    Call it before NumPy is imported; it is a no-op when the settings already hold."""
    extra = dict(extra or {})
    keep = KEEP_ENV_FLAG in sys.argv
    env = wanted_env(os.environ, extra, keep)
    if env == dict(os.environ):
        return
    script = os.path.abspath(sys.argv[0])
    # Guards against restarting in a loop: this script, under these settings, restarts once.
    fingerprint = f"{script}|{sorted(extra.items())}|{keep}"
    if "numpy" in sys.modules or os.environ.get(_RESTARTED) == fingerprint or not script.endswith(".py"):
        # Too late, or not a script: measure as is, and say so in the report.
        os.environ[_NOT_APPLIED] = " ".join(sorted(k for k in set(env) ^ set(os.environ) if k != _RESTARTED))
        print("warning: could not apply the benchmark's OpenBLAS settings before NumPy loaded",
              file=sys.stderr)
        return
    dropped = [f"{k}={os.environ[k]}" for k in OPENBLAS_OVERRIDES if k in os.environ and k not in env]
    env[_RESTARTED] = fingerprint
    # A parent (run.py) may have dropped them already: keep its account.
    env[_DROPPED] = " ".join(dropped) or os.environ.get(_DROPPED, "")
    sys.stdout.flush()
    sys.stderr.flush()
    os.execve(sys.executable, [sys.executable] + sys.argv, env)


def blas_report() -> Dict[str, Any]:
    """What OpenBLAS (through NumPy) runs here: the kernel it picked, its thread count, and the
    environment the process started with."""
    out: Dict[str, Any] = {name: os.environ.get(name) for name in OPENBLAS_OVERRIDES}
    out["OPENBLAS_NUM_THREADS"] = os.environ.get("OPENBLAS_NUM_THREADS")
    out["dropped at start"] = os.environ.get(_DROPPED) or None
    out["not applied"] = os.environ.get(_NOT_APPLIED) or None
    try:
        from threadpoolctl import threadpool_info

        out["libraries"] = [
            {"api": i.get("internal_api"), "version": i.get("version"), "kernel": i.get("architecture"),
             "threads": i.get("num_threads"), "path": os.path.basename(i.get("filepath", ""))}
            for i in threadpool_info() if i.get("user_api") == "blas"]
    except Exception as e:  # threadpoolctl comes with scikit-learn; report rather than fail
        out["libraries"] = f"{type(e).__name__}: {e}"
    return out


def blas_threads(limit: Optional[int]) -> ContextManager[Any]:
    """BLAS thread limit for a block (None: leave the process default)."""
    if limit is None:
        return contextlib.nullcontext()
    from threadpoolctl import threadpool_limits

    return threadpool_limits(limits=limit, user_api="blas")


# --- timing --------------------------------------------------------------------------------------

@dataclass
class Job:
    """One thing to time: `fn(*args)`, or a statement `stmt` run in `env` (for calls of tens of
    nanoseconds, where even an argument tuple would show), inside `context()` if given."""
    fn: Optional[Callable[..., Any]] = None
    args: Tuple[Any, ...] = ()
    stmt: Optional[str] = None
    env: Dict[str, Any] = field(default_factory=dict)
    context: Optional[Callable[[], ContextManager[Any]]] = None

    def timer(self) -> timeit.Timer:
        if self.stmt is not None:
            return timeit.Timer(self.stmt, globals=self.env)
        return timeit.Timer("fn(*args)", globals={"fn": self.fn, "args": self.args})

    def enter(self) -> ContextManager[Any]:
        return self.context() if self.context is not None else contextlib.nullcontext()


@dataclass
class Timing:
    median: float  # seconds per call
    samples: List[float]  # seconds per call, one per round
    calls_per_sample: int


def once(fn: Callable[..., Any], args: Tuple[Any, ...] = ()) -> Tuple[float, Any]:
    """One timed call, for warm-up and for calls too long to repeat. NotImplementedError becomes
    NotBuilt. Returns (seconds, result)."""
    t0 = time.perf_counter()
    try:
        out = fn(*args)
    except NotImplementedError as e:
        raise NotBuilt(str(e)) from None
    return time.perf_counter() - t0, out


def _calibrate(job: Job, timer: timeit.Timer, first: float, sample: float) -> int:
    """Calls per sample so that one sample lasts about `sample` seconds."""
    if sample <= 0 or first >= sample:
        return 1
    number = 1
    with job.enter():
        while True:  # the first call is a poor guide for sub-microsecond calls: grow until it shows
            took = timer.timeit(number)
            if took >= sample / 10 or number >= 10**7:
                break
            number *= 10
    return max(1, int(number * sample / max(took, 1e-9)))


def measure(jobs: Mapping[str, Job], repeat: int = 7, sample: float = 0.05,
            first: Optional[Mapping[str, float]] = None) -> Dict[str, Timing]:
    """Median seconds per call of every job, sampled round-robin. `first` gives the warm-up time
    of jobs already called once; the others are warmed up here. Calls over a second get at most
    3 rounds."""
    plan = {}
    for name, job in jobs.items():
        if first is not None and name in first:
            t1 = first[name]
        else:
            with job.enter():
                t1, _ = once(job.timer().timeit, (1,))
        timer = job.timer()
        plan[name] = (job, timer, _calibrate(job, timer, t1, sample), repeat if t1 < 1.0 else min(repeat, 3))
    samples: Dict[str, List[float]] = {name: [] for name in jobs}
    enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(repeat):
            for name, (job, timer, number, rounds) in plan.items():
                if r < rounds:
                    with job.enter():
                        samples[name].append(timer.timeit(number) / number)
    finally:
        if enabled:
            gc.enable()
    return {name: Timing(statistics.median(s), s, plan[name][2]) for name, s in samples.items()}


def measure_one(job: Job, repeat: int = 7, sample: float = 0.05) -> float:
    return measure({"": job}, repeat, sample)[""].median


def wall_medians(calls: Mapping[str, Callable[[], Any]], repeat: int) -> Dict[str, float]:
    """Single calls round-robin (one call per sample): for work whose every call must pay its own
    set-up, e.g. a fresh thread pool's tasks or a Dask graph. Each call is made once untimed first."""
    return {name: t.median for name, t in measure({k: Job(fn) for k, fn in calls.items()},
                                                   repeat, sample=0.0).items()}
