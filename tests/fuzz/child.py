"""What every child interpreter of the hostile checks shares: the memory limit, the case record and the
entry point.

A forged size must end in a MemoryError (or a refusal), never in the kernel's out-of-memory killer:
the child's address space is limited before any check runs. Under AddressSanitizer, which reserves
terabytes of shadow memory, the limit is the sanitizer's own RSS limit instead (set by the parent).
"""
from __future__ import annotations

import os
import resource
import warnings
from typing import Any, Callable, Dict, List, Optional

MEMORY_LIMIT = 4 << 30

# Under the sanitizers large allocations abort instead of raising: the checks leave out the cases
# that are meant to run into the limit.
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")


# Faults the checks know of and let pass, each with its strict xfail case in test_found_faults.py.
KNOWN_FAULTS: Dict[str, str] = {}


def known(fault: str) -> bool:
    """Whether a fault is still known: its checks let it pass (test_found_faults.py keeps it visible)."""
    return fault in KNOWN_FAULTS


def assert_flat(once: Callable[[], None], objects: List[Any], rounds: int = 40) -> None:
    """Repeated calls leave the arguments' reference counts and the allocated blocks as they were.

    Caches and free lists move the block count by a few dozen now and then (3.15's interpreter
    more than earlier ones); a leak grows with the calls, at least one block per call that leaks, so
    a first excess is measured again over four times the calls and must stay below one block a call."""
    import gc
    import sys

    for _ in range(5):  # warm-up: the caches, the traceback code objects
        once()
    gc.collect()
    refs = [sys.getrefcount(o) for o in objects]
    blocks = sys.getallocatedblocks()
    for _ in range(rounds):
        once()
    gc.collect()
    grown = sys.getallocatedblocks() - blocks
    now = [sys.getrefcount(o) for o in objects]
    assert now == refs, "references to the arguments: %r before %d calls, %r after" % (refs, rounds, now)
    if grown >= rounds // 3:
        blocks = sys.getallocatedblocks()
        for _ in range(4 * rounds):
            once()
        gc.collect()
        more = sys.getallocatedblocks() - blocks
        assert more < 4 * rounds, "%d blocks more after %d calls, then %d more after %d" % (grown, rounds, more, 4 * rounds)


def exact_nans(*inputs: Any) -> bool:
    """Whether NaN payloads are compared: NumPy 2 keeps them the same call after call; NumPy 1 picks
    the NaN of ``array * float`` by the allocation's alignment, so there only inputs free of NaN and
    infinity (which make NaNs) pin the payloads down."""
    import numpy as np

    if np.lib.NumpyVersion(np.__version__) >= "2.0.0":
        return True
    for v in inputs:
        if isinstance(v, np.ndarray):
            if v.dtype.kind == "f" and not np.isfinite(v).all():
                return False
        elif isinstance(v, (float, np.floating)) and not np.isfinite(v):
            return False
    return True


def registry_refuses(indicator: str, values: Dict[str, Any], bars: Optional[List[int]] = None) -> bool:
    """Whether the companion's declared parameter ranges refuse any of the values, or (given each
    series' bars) the bars a first value needs."""
    from corvane_tools import _registry

    checked = {}
    for name, value in values.items():
        try:
            checked[name] = _registry.check_param(indicator, name, value)
        except Exception:  # noqa: BLE001  TypeError, ValueError, or a __index__ of its own
            return True
    if bars:
        try:
            _registry.check_bars(indicator, checked, {"series %d" % i: n for i, n in enumerate(bars)})
        except ValueError:
            return True
    return False


def child_env(env: Dict[str, str]) -> Dict[str, str]:
    """The environment for a child: under the sanitizers, their own RSS limit in place of ours."""
    if "asan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = ":".join(o for o in [env.get("ASAN_OPTIONS", ""), "hard_rss_limit_mb=%d" % (
            MEMORY_LIMIT >> 20)] if o)
    return env


def limit_memory() -> None:
    if SANITIZED:
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    cap = MEMORY_LIMIT if hard == resource.RLIM_INFINITY else min(MEMORY_LIMIT, hard)
    resource.setrlimit(resource.RLIMIT_AS, (cap, hard))


def record(case: Any) -> None:
    """Write the case about to run where the parent finds it if the child dies."""
    path = os.environ.get("CORVANE_FUZZ_CASE")
    if path:
        with open(path, "w") as f:
            f.write(repr(case))


def main(checks: Dict[str, Callable[[], None]], check: str, tally: Dict[str, int], profile: str,
         prepare: Optional[Callable[[], None]] = None) -> None:
    limit_memory()
    # casts made while drawing cases (NaN to int and the like)
    warnings.filterwarnings("ignore", category=RuntimeWarning, module=r"fuzz\.")
    # The fuzz compares every path with the module's arithmetic: NaN bars as corvane computes them.
    from corvane_tools import _policy

    _policy.DEFAULTS.update(nan="propagate", placeholders="module")
    if prepare is not None:
        prepare()
    # "a+b": several checks in one child, which saves an interpreter start (seconds: corvane imports
    # scikit-learn); the case file still names the case a crash stopped in
    for name in check.split("+"):
        print("profile %s, check %s" % (profile, name), flush=True)
        checks[name]()
    print("calls: " + ", ".join("%s %d" % kv for kv in tally.items()), flush=True)
    print("done", flush=True)
