"""ema's windows without a call each: the same bits as np.dot window by window, whichever way the
process computes them (BLAS order replicated in SIMD lanes, or one dot-function call per window).

The replica is chosen once per process. In this process it is on wherever NumPy's OpenBLAS runs its
Haswell kernel on a CPU with AVX2 and FMA; its SkylakeX kernel (AVX-512F) and the forced-off runs
are subprocesses with another OpenBLAS core, whose np.dot then sums in another order."""

import ctypes
import warnings

import numpy as np
import pytest

import corvane
import matrix
from conftest import same_bits


def chosen_order():
    """The order the module chose at its first ema (-1: not yet): 0 one call per window, >0 replica."""
    return ctypes.CDLL(corvane.__file__).corvane_window_dot_order()


def np_dot_windows(x, period):
    w = np.ones(period, dtype=np.float64) / period
    out = np.empty(len(x) - period + 1)
    for i in range(len(out)):
        out[i] = np.dot(x[i:i + period], w)
    return out


def sensitive_series(rng, n):
    """Magnitudes from 1e-3 to 1e15 with cancelling signs: any other order of summation, or a fused
    step where there is none, shows in the last bits."""
    scale = 10.0 ** rng.integers(-3, 16, n)
    return rng.normal(size=n) * scale + rng.normal(size=n)


def layouts(x):
    """Every layout: what np.dot hands to BLAS as it is (unit or wider stride) and what it copies first."""
    return {name: matrix.layout(x, name) for name in matrix.LAYOUTS}


# 1-40 covers every tail length with 0, 1 and 2 blocks; the large ones take several blocks, and
# 10000 is beyond the length the replica takes.
PERIODS = list(range(1, 41)) + [47, 64, 100, 200, 513, 1000, 10000]


@pytest.mark.parametrize("period", PERIODS)
def test_windows_match_np_dot(rng, period):
    # 96 + 32 + 9 windows: a wavefront batch, a plain group and single windows.
    x = sensitive_series(rng, period + 136)
    for name, layout in layouts(x).items():
        assert same_bits(corvane.ema(layout, period), np_dot_windows(layout, period)), name


def test_a_constant_series_and_the_stride_zero_copy():
    x = np.broadcast_to(np.float64(0.1), (500,))
    for period in (2, 14, 17, 200):
        assert same_bits(corvane.ema(x, period), np_dot_windows(x, period))


def test_nan_inf_and_signed_zeros_keep_np_dots_bits(rng):
    x = sensitive_series(rng, 3000)
    bits = x.view(np.uint64)
    bits[rng.integers(0, 3000, 6)] = rng.integers(0x7FF0000000000001, 0x7FFFFFFFFFFFFFFF, 6, dtype=np.uint64)
    bits[rng.integers(0, 3000, 6)] = rng.integers(0xFFF0000000000001, 0xFFFFFFFFFFFFFFFF, 6, dtype=np.uint64)
    x[rng.integers(0, 3000, 4)] = np.inf
    x[rng.integers(0, 3000, 4)] = -np.inf
    x[1000:1300] = 0.0
    x[1000:1300:3] = -0.0  # windows of zeros whose signs differ
    x[2000:2100] = -0.0    # windows of -0.0 only: np.dot gives +0.0
    with np.errstate(all="ignore"):
        for name, layout in layouts(x).items():
            for period in (2, 5, 14, 16, 31, 200):
                assert same_bits(corvane.ema(layout, period), np_dot_windows(layout, period)), (name, period)


def recorded(fn, *args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn(*args)
    return result, [str(w.message) for w in caught]


@pytest.mark.parametrize("layout", ["C", "strided"])
@pytest.mark.parametrize("period", [3, 14, 200])
def test_windows_raising_flags_are_reported_as_np_dot_reports_them(rng, period, layout):
    # Overflowing, invalid and underflowing windows among thousands of clean ones.
    x = rng.normal(size=4000)
    x[500] = 1.5e308
    x[501] = 1.5e308                   # their sum overflows
    x[1500], x[1510] = np.inf, -np.inf  # inf - inf
    x[2500] = 3e-310                   # a subnormal times 1/period underflows
    x = matrix.layout(x, layout)
    with np.errstate(all="warn"):
        ours, ours_warned = recorded(corvane.ema, x, period)
        theirs, theirs_warned = recorded(np_dot_windows, x, period)
    assert same_bits(ours, theirs)
    assert ours_warned == theirs_warned
    if theirs_warned:  # NumPy 2.3+ reports errors raised inside dot
        with np.errstate(all="raise"), pytest.raises(FloatingPointError):
            corvane.ema(x, period)


def test_threads_side_by_side_give_the_single_thread_bits(rng):
    from concurrent.futures import ThreadPoolExecutor

    series = [sensitive_series(rng, 20000) for _ in range(8)]
    alone = [corvane.ema(x, p) for x, p in zip(series, [14, 200] * 4)]
    with ThreadPoolExecutor(8) as pool:
        together = list(pool.map(corvane.ema, series, [14, 200] * 4))
    assert all(same_bits(a, b) for a, b in zip(alone, together))


def test_the_replica_is_on_where_the_blas_runs_a_replicated_kernel():
    threadpoolctl = pytest.importorskip("threadpoolctl")
    corvane.ema(np.arange(40.0), 14)
    cores = [i.get("architecture") for i in threadpoolctl.threadpool_info()
             if i.get("internal_api") == "openblas" and "numpy" in i.get("filepath", "")]
    if cores and cores[0] in ("Haswell", "Zen"):
        assert chosen_order() in (1, 2)
    elif cores and cores[0] in ("SkylakeX", "Cooperlake", "SapphireRapids"):
        assert chosen_order() in (3, 4)
    else:
        pytest.skip(f"NumPy's BLAS core here: {cores}")


FORCED = """
import ctypes, threading, numpy as np, corvane
rng = np.random.default_rng(7)
scale = 10.0 ** rng.integers(-3, 16, 1500)
x = rng.normal(size=1500) * scale
results = {}
# The first calls come from several threads at once: the choice is made once, safely.
threads = [threading.Thread(target=lambda p=p: results.setdefault(p, corvane.ema(x, p))) for p in (2, 14, 17, 200, 513)]
for t in threads: t.start()
for t in threads: t.join()
for p, ours in results.items():
    w = np.ones(p) / p
    theirs = np.array([np.dot(x[i:i + p], w) for i in range(len(x) - p + 1)])
    assert ours.tobytes() == theirs.tobytes(), p
print(ctypes.CDLL(corvane.__file__).corvane_window_dot_order())
"""


def run_with_core(core, code):
    import os
    import subprocess
    import sys

    here = os.path.dirname(os.path.abspath(corvane.__file__))
    env = dict(os.environ, OPENBLAS_CORETYPE=core)
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    proc = subprocess.run([sys.executable, "-c", code], env=env, cwd=os.path.dirname(here) or None,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def replica_expected():
    """NumPy's BLAS is OpenBLAS (bundled with a dynamic core choice) and the CPU has AVX2 and FMA."""
    try:
        blas = np.__config__.CONFIG["Build Dependencies"]["blas"]
        with open("/proc/cpuinfo") as f:
            flags = next(line for line in f if line.startswith("flags")).split()
    except (AttributeError, KeyError, OSError, StopIteration):
        return False
    return "openblas" in blas.get("name", "") and "DYNAMIC_ARCH" in blas.get("openblas configuration", "") \
        and "avx2" in flags and "fma" in flags


@pytest.mark.parametrize("core", ["Haswell", "Sandybridge", "Nehalem", "Prescott"])
def test_the_blas_core_decides_whether_the_replica_is_used(core):
    order = int(run_with_core(core, FORCED).split()[-1])
    if core != "Haswell":
        assert order == 0
    elif replica_expected():
        assert order > 0


@pytest.mark.parametrize("period", [14, 200])
def test_a_result_in_the_memory_of_x_gets_the_window_by_window_values(rng, monkeypatch, period):
    # np.empty replaced by one that hands out memory of x a little ahead of the windows: each window
    # must see the values stored before it, as the window-by-window loop does.
    n = 2000
    n_out = n - period + 1
    base = sensitive_series(rng, n + 40)
    expected = base.copy()
    w = np.ones(period) / period
    for i in range(n_out):
        expected[40 + i] = np.dot(expected[i:i + period], w)
    real_empty = np.empty
    monkeypatch.setattr(np, "empty", lambda k, dtype=None: base[40:40 + k] if k == n_out else real_empty(k, dtype))
    out = corvane.ema(base[:n], period)
    assert np.shares_memory(out, base)
    assert same_bits(base, expected)


# Every path that sums windows, against np.dot window by window in the same process: ema in every
# layout for each period up to 300 and long ones (the SkylakeX kernel has blocks of 32, then one of
# 16, then the tail), NaN and inf windows, batch rows, and stream ticks of many symbols.
EVERY_PATH = """
import ctypes, numpy as np, corvane
from corvane_tools import batch, stream
rng = np.random.default_rng(11)

def series(n):
    return rng.normal(size=n) * 10.0 ** rng.integers(-3, 16, n) + rng.normal(size=n)

def dots(x, p):
    w = np.ones(p) / p
    return np.array([np.dot(x[i:i + p], w) for i in range(len(x) - p + 1)])

def layouts(x):
    raw = bytearray(8 * len(x) + 4)
    odd = np.frombuffer(raw, dtype=np.float64, count=len(x), offset=4)
    odd[:] = x
    spread = np.empty(2 * len(x)); spread[::2] = x
    return {"C": x, "strided": spread[::2], "reversed": x[::-1].copy()[::-1], "negative": x[::-1], "misaligned": odd}

for p in list(range(1, 301)) + [479, 480, 481, 496, 497, 1000, 2047, 4096, 8191, 8192, 8193, 10000]:
    x = series(p + 140)
    for name, v in layouts(x).items():
        assert corvane.ema(v, p).tobytes() == dots(v, p).tobytes(), (p, name)

x = series(3000)
bits = x.view(np.uint64)
bits[rng.integers(0, 3000, 8)] = rng.integers(0x7FF0000000000001, 0x7FFFFFFFFFFFFFFF, 8, dtype=np.uint64)
bits[rng.integers(0, 3000, 8)] = rng.integers(0xFFF0000000000001, 0xFFFFFFFFFFFFFFFF, 8, dtype=np.uint64)
x[rng.integers(0, 3000, 4)] = np.inf
x[rng.integers(0, 3000, 4)] = -np.inf
x[2000:2100] = -0.0
with np.errstate(all="ignore"):
    for p in (2, 14, 16, 17, 31, 32, 33, 48, 64, 200):
        assert corvane.ema(x, p).tobytes() == dots(x, p).tobytes(), ("nan", p)

# 41 symbols: ticks take them in lanes of 32 and one by one.
universe = np.stack([series(700) for _ in range(41)])
for p in (14, 16, 33, 64, 200):
    rows = batch.ema(universe, p)
    assert all(rows[r].tobytes() == dots(universe[r], p).tobytes() for r in range(41)), ("batch ema", p)
    sizes = batch.range_size(universe, p, 2.5)
    assert all(sizes[r].tobytes() == corvane.range_size(universe[r], p, 2.5).tobytes() for r in range(41)), p
    live = stream.Ema(p, symbols=41)
    ticks = np.stack([live.update(universe[:, t].copy()) for t in range(universe.shape[1])])
    assert all(ticks[p - 1:, r].tobytes() == dots(universe[r], p).tobytes() for r in range(41)), ("stream", p)
print(ctypes.CDLL(corvane.__file__).corvane_window_dot_order())
"""


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            return next(line for line in f if line.startswith("flags")).split()
    except (OSError, StopIteration):
        return []


@pytest.mark.parametrize("core", ["SkylakeX", "Haswell", "Sandybridge"])
def test_every_window_path_matches_np_dot_under_each_kernel(core):
    order = int(run_with_core(core, EVERY_PATH).split()[-1])
    if core == "Sandybridge":
        assert order == 0
    elif replica_expected() and (core == "Haswell" or "avx512f" in cpu_flags()):
        # 1-2: the Haswell kernel's order, 3-4: the SkylakeX kernel's.
        assert order in ((1, 2) if core == "Haswell" else (3, 4))
