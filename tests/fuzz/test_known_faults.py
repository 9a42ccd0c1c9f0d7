"""The faults the hostile checks know of (child.KNOWN_FAULTS), one minimal case each.

Each case is expected to fail until its fault is fixed (strict: a fix makes it pass, and the mark and
the entry in KNOWN_FAULTS are then removed so the checks guard it again). Cases that could allocate
wildly run in a child under the checks' memory limit.
"""
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from corvane_tools import batch, stream
from fuzz import child

HERE = os.path.dirname(os.path.abspath(__file__))


def known(fault):
    return pytest.mark.xfail(fault in child.KNOWN_FAULTS, reason=child.KNOWN_FAULTS.get(fault, ""), strict=True)


def in_child(code):
    """Run code in a child interpreter under the memory limit; its exit status and output."""
    env = child.child_env(dict(os.environ))
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(HERE)] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    prologue = "from fuzz import child; child.limit_memory()\n"
    return subprocess.run([sys.executable, "-c", prologue + code], env=env, capture_output=True, text=True, timeout=120)


@known("unnamed overflow")
@pytest.mark.parametrize("call", [
    lambda: stream.Ewma(0.5).update(10**400),
    lambda: stream.Ewma(10**400),
    lambda: batch.ewma(np.ones((2, 3), np.float32), 0.5, threads=2**63),
], ids=["update", "constructor", "threads"])
def test_overflow_names_its_argument(call):
    with pytest.raises((TypeError, ValueError, OverflowError)) as info:
        call()
    assert any(n in str(info.value) for n in ("series", "alpha", "threads", "argument")), info.value


@known("axis bool or float")
@pytest.mark.parametrize("axis", [True, 0.0])
def test_axis_must_be_an_int(axis):
    with pytest.raises((TypeError, ValueError), match="axis"):
        batch.ewma(np.ones((2, 3), np.float32), 0.5, axis=axis)


@known("string parameters")
def test_string_parameter_refused():
    with pytest.raises(TypeError, match="alpha"):
        batch.ewma(np.ones((2, 3), np.float32), "0.5")


@known("empty universe allocates")
def test_empty_universe_allocates_nothing():
    proc = in_child("from corvane_tools import batch\n"
                    "r = batch.ema([], 2**31 - 1)\n"
                    "assert r == [], r\n")
    assert proc.returncode == 0, proc.stderr[-2000:]


@known("no rows, no period check")
def test_no_rows_period_checked_against_bars():
    with pytest.raises(ValueError, match="period"):
        batch.ema(np.empty((0, 0)), 2)


@known("setstate allocates before checking")
def test_setstate_refuses_before_allocating():
    proc = in_child("import time\n"
                    "from corvane_tools import stream\n"
                    "t = time.perf_counter()\n"
                    "try:\n"
                    "    stream.Ema(3).__setstate__((1, 'Ema', (1000,), 2**24, b''))\n"
                    "except ValueError:\n"
                    "    pass\n"
                    "assert time.perf_counter() - t < 0.5\n")
    assert proc.returncode == 0, proc.stderr[-2000:]


@known("bar count at its limit")
def test_bar_count_at_its_limit():
    s = stream.Ewma(0.5)
    s.update(1.0)
    v, name, params, symbols, raw = s.__getstate__()
    forged = (2**63 - 1).to_bytes(8, "little") + raw[8:]
    try:
        s.__setstate__((v, name, params, symbols, forged))
    except ValueError:
        return  # refused at load: sound
    try:
        s.update(2.0)
    except (ValueError, OverflowError):
        return  # refused at the bar: sound
    assert s.bars == 2**63, s.bars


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


@known("state with parameters left out")
def test_state_with_parameters_left_out_refused():
    s = stream.HalfTrend(1, 1.0)
    s.extend(*[np.full(5, 90.0, np.float32)] * 4)
    version, name, params, symbols, raw = s.__getstate__()
    with pytest.raises(ValueError):
        stream.HalfTrend().__setstate__((version, name, params[:1], symbols, raw))


@known("halftrend of matrices")
@pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")
def test_halftrend_of_matrices():
    high = np.full((1, 6), 100.0, np.float32)
    low = np.full((1, 6), 90.0, np.float32)
    low[0, -1] = 0.0  # a zero window goes to NumPy's own reduction
    got = batch.halftrend(*(np.asmatrix(a) for a in (high, low, high, high - low)), 1, 0.0)
    want = batch.halftrend(high, low, high, high - low, 1, 0.0)
    assert all(np.array_equal(np.asarray(got[k]), want[k], equal_nan=True) for k in want)
