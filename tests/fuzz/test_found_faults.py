"""Faults the hostile checks found, one minimal case each.

A case whose fault is still open (listed in child.KNOWN_FAULTS, which the checks then let pass) is a
strict xfail: the fix makes it pass, and the entry is removed so the checks guard it again. Cases that
could allocate wildly run in a child under the checks' memory limit. Faults that other tests already
pin down (named overflows, forged sizes and bar counts) are not repeated here.
"""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from corvane_tools import batch, stream
from fuzz import child


@pytest.fixture(autouse=True)
def _module_arithmetic(module_arithmetic):
    """The native streams and kernels themselves, as the module computes."""

HERE = os.path.dirname(os.path.abspath(__file__))


def known(fault):
    return pytest.mark.xfail(fault in child.KNOWN_FAULTS, reason=child.KNOWN_FAULTS.get(fault, ""), strict=True)


def in_child(code):
    """Run code in a child interpreter under the memory limit; its exit status and output."""
    env = child.child_env(dict(os.environ))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(HERE)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    prologue = "from fuzz import child; child.limit_memory()\n"
    return subprocess.run([sys.executable, "-c", prologue + code], env=env, capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("call", ["ema([], period)", "range_size([], period, 1.0)",
                                  "sarvinto_swing([], period, 1.0)"])
def test_empty_universe_allocates_nothing(call):
    # the longest period the companion takes: its weights alone would be gigabytes
    proc = in_child("from corvane_tools import batch, _registry\n"
                    "period = _registry.MAX_PERIOD\n"
                    "r = batch.%s\n"
                    "assert r == [], r\n" % call)
    assert proc.returncode == 0, proc.stderr[-2000:]


def test_no_rows_period_checked_against_bars():
    with pytest.raises(ValueError, match="period"):
        batch.ema(np.empty((0, 0)), 2)


@known("halftrend update lost")
def test_halftrend_update_during_extend_is_not_lost():
    s = stream.HalfTrend(4, 8.0)
    nan = np.float32("nan")
    block = [np.full(116, nan, np.float32)] * 4
    done = {"update": 0, "extend": 0}

    def extend():
        for _ in range(50):
            try:
                s.extend(*block)
                done["extend"] += 1
            except RuntimeError:
                pass

    def update():
        for _ in range(500):
            try:
                s.update(nan, nan, nan, nan)
                done["update"] += 1
            except RuntimeError:
                pass

    threads = [threading.Thread(target=extend), threading.Thread(target=update)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert s.bars == done["update"] + 116 * done["extend"], (s.bars, done)


def test_state_with_parameters_left_out_refused():
    s = stream.HalfTrend(1, 1.0)
    s.extend(*[np.full(5, 90.0, np.float32)] * 4)
    version, name, params, symbols, raw = s.__getstate__()
    with pytest.raises(ValueError):
        stream.HalfTrend().__setstate__((version, name, params[:1], symbols, raw))


@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
def test_halftrend_of_matrices():
    high = np.full((1, 6), 100.0, np.float32)
    low = np.full((1, 6), 90.0, np.float32)
    low[0, -1] = 0.0  # a zero window goes to NumPy's own reduction
    got = batch.halftrend(*(np.asmatrix(a) for a in (high, low, high, high - low)), 1, 0.0)
    want = batch.halftrend(high, low, high, high - low, 1, 0.0)
    assert all(np.array_equal(np.asarray(got[k]), want[k], equal_nan=True) for k in want)
