"""What is measured: for each corvane function its inputs, the corvane call, the literal-path call,
the numba floor and the peers that do comparable work."""

import contextlib
import importlib
from dataclasses import dataclass, field
from typing import Callable, Optional

import numpy as np

import floors
from harness import bound, literal_numpy, max_abs_diff

import corvane


def optional(module):
    try:
        return importlib.import_module(module), None
    except Exception as e:  # ImportError, or a binary that fails to load
        return None, f"{type(e).__name__}: {e}"


pd, PANDAS_ERROR = optional("pandas")
talib, TALIB_ERROR = optional("talib")
bn, BOTTLENECK_ERROR = optional("bottleneck")

PEER_LIBRARIES = {"pandas": (pd, PANDAS_ERROR), "TA-Lib": (talib, TALIB_ERROR),
                  "bottleneck": (bn, BOTTLENECK_ERROR)}

# Parameters: a period of 9 is alpha 0.2 for every exponential average; 14 for the equal-weight ones.
ALPHA = 0.2
LENGTH = 9
PERIOD = 14
LONG_PERIOD = 200
MULTIPLIER = 3.0
AMPLITUDE = 2
DEVIATION = 2.0
NWE_COLUMNS = 2


@dataclass
class Impl:
    name: str
    kind: str  # "corvane", "literal", "floor", "extra" (another floor variant) or "peer"
    fn: Callable
    args: Callable  # inputs dict -> argument tuple
    context: Callable = contextlib.nullcontext  # entered around every call
    agree: Optional[Callable] = None  # (corvane result, this result) -> max abs diff, for peers
    library: Optional[str] = None  # peer library, to skip cleanly when it is missing
    partial: bool = False  # a peer doing only part of the function's work


@dataclass
class Case:
    name: str
    func: str  # the corvane function
    params: str
    make_inputs: Callable  # n -> dict
    impls: list
    complexity: float = 1.0  # time ~ n ** complexity, for the time budget
    literal_calls: Optional[Callable] = None  # n -> expected wrapper calls on the literal path
    sizes: Optional[list] = None  # overrides the common sizes
    setup: Optional[Callable] = None  # run once before the case; returns a note or None
    notes: list = field(default_factory=list)


# --- inputs --------------------------------------------------------------------------------------

def bars(n, seed=0):
    """A random-walk price series with highs, lows and true ranges (float64)."""
    rng = np.random.default_rng(seed + n)
    close = 100.0 + np.cumsum(rng.normal(0.0, 0.5, n))
    high = close + np.abs(rng.normal(0.0, 0.3, n))
    low = close - np.abs(rng.normal(0.0, 0.3, n))
    prev = np.concatenate([close[:1], close[:-1]])
    tr = np.maximum(high, prev) - np.minimum(low, prev)
    return close, high, low, tr


def series_inputs(n):
    close = bars(n)[0]
    d = {"x64": close, "x32": close.astype(np.float32)}
    d["x32_as64"] = d["x32"].astype(np.float64)  # the float32 values, for float64-only peers
    if pd is not None:
        d["series"] = pd.Series(d["x32_as64"])
    return d


def halftrend_inputs(n):
    close, high, low, tr = bars(n)
    d = {k: v.astype(np.float32) for k, v in
         (("close", close), ("high", high), ("low", low), ("tr", tr))}
    d["high64"] = d["high"].astype(np.float64)
    d["low64"] = d["low"].astype(np.float64)
    return d


def range_inputs(n):
    d = series_inputs(n)
    d["r"] = floors.range_size(d["x64"], PERIOD, MULTIPLIER)
    return d


def nwe_inputs(n, seed=0):
    rng = np.random.default_rng(seed + 7 * n)
    walk = np.cumsum(rng.normal(0.0, 1.0, n))
    walk = (walk - walk.mean()) / (walk.std() or 1.0)
    cols = [walk] + [np.linspace(-1.0, 1.0, n)] * (NWE_COLUMNS - 1)
    return {"indata": np.ascontiguousarray(np.stack(cols, axis=1), dtype=np.float32)}


# --- peers ---------------------------------------------------------------------------------------

def pandas_ewm(s, alpha):
    return s.ewm(alpha=alpha, adjust=False).mean()


def pandas_tema(s, alpha):
    e1 = s.ewm(alpha=alpha, adjust=False).mean()
    e2 = e1.ewm(alpha=alpha, adjust=False).mean()
    e3 = e2.ewm(alpha=alpha, adjust=False).mean()
    return 3 * (e1 - e2) + e3


def abs_diff(x):
    d = np.empty_like(x)
    d[0] = 0.0
    np.abs(np.subtract(x[1:], x[:-1], out=d[1:]), out=d[1:])
    return d


def talib_range_size(x, p, m):
    return talib.SMA(talib.SMA(abs_diff(x), p), 2 * p - 1) * m


def bottleneck_range_size(x, p, m):
    return bn.move_mean(bn.move_mean(abs_diff(x), p), 2 * p - 1) * m


def bottleneck_swing(x, p, m):
    """NumPy differences, two bottleneck move_means and the compiled loop of the filter."""
    return floors.range_filter(x, bottleneck_range_size(x, p, m))


def pandas_range_size(x, p, m):
    s = pd.Series(abs_diff(x))
    return (s.rolling(p).mean().rolling(2 * p - 1).mean() * m).to_numpy()


def talib_halftrend_parts(high, low, a):
    return (talib.MAX(high, a), talib.MIN(low, a), talib.TEMA(high, 2 * a), talib.TEMA(low, 2 * a))


def bottleneck_halftrend_parts(high, low, a):
    return bn.move_max(high, a, min_count=1), bn.move_min(low, a, min_count=1)


def tail_agree(p):
    """Agreement of a peer that NaN-pads the first p - 1 elements with corvane's unpadded ema."""
    return lambda ours, theirs: max_abs_diff(ours, np.asarray(theirs)[p - 1:])


def same_agree(ours, theirs):
    return max_abs_diff(ours, np.asarray(theirs))


# --- the NWE coefficient -------------------------------------------------------------------------

class _KeepAlpha:
    """Bound to corvane.run_nwe, its `best_alpha` attribute makes run_nwe reuse the stored
    coefficient instead of running the grid search: what is left is the kernel part."""
    best_alpha = None


NWE_STATE = {"alpha": None, "note": None}
_NWE_REFERENCE_ROWS = 400


def nwe_setup():
    """Choose the coefficient once (corvane stores it; the floor gets the same value from the same
    grid search in Python)."""
    ref = nwe_inputs(_NWE_REFERENCE_ROWS, seed=99)["indata"]
    NWE_STATE["alpha"] = floors.nwe_alpha(ref)
    note = f"coefficient {NWE_STATE['alpha']} chosen by the grid search on {_NWE_REFERENCE_ROWS} rows"
    try:
        corvane.run_nwe(ref)
    except NotImplementedError:
        note += "; corvane.run_nwe not built"
    except Exception as e:
        note += f"; corvane.run_nwe raised {type(e).__name__}: {e}"
    NWE_STATE["note"] = note
    return note


def kernel_only():
    return bound(corvane, "run_nwe", _KeepAlpha())


# --- the cases -----------------------------------------------------------------------------------

def _peer(name, library, fn, args, agree=None, partial=False):
    return Impl(name, "peer", fn, args, agree=agree, library=library, partial=partial)


def cases():
    c = corvane
    ewm_peers = lambda alpha: [  # noqa: E731
        _peer("pandas ewm", "pandas", pandas_ewm, lambda d: (d["series"], alpha), same_agree),
        _peer("TA-Lib EMA", "TA-Lib", lambda x: talib.EMA(x, LENGTH), lambda d: (d["x32_as64"],)),
    ]
    sma_peers = [
        _peer("pandas rolling", "pandas", lambda s: s.rolling(PERIOD).mean(),
              lambda d: (d["series64"],), tail_agree(PERIOD)),
        _peer("TA-Lib SMA", "TA-Lib", lambda x: talib.SMA(x, PERIOD), lambda d: (d["x64"],),
              tail_agree(PERIOD)),
        _peer("bottleneck move_mean", "bottleneck", lambda x: bn.move_mean(x, PERIOD),
              lambda d: (d["x64"],), tail_agree(PERIOD)),
    ]
    range_size_peers = [
        _peer("pandas rolling x2", "pandas", pandas_range_size,
              lambda d: (d["x64"], PERIOD, MULTIPLIER), same_agree),
        _peer("TA-Lib SMA x2", "TA-Lib", talib_range_size,
              lambda d: (d["x64"], PERIOD, MULTIPLIER), same_agree),
        _peer("bottleneck move_mean x2", "bottleneck", bottleneck_range_size,
              lambda d: (d["x64"], PERIOD, MULTIPLIER), same_agree),
    ]

    def with_series64(d):
        if pd is not None:
            d["series64"] = pd.Series(d["x64"])
        return d

    lit = lambda: bound(corvane, "np", literal_numpy())  # noqa: E731
    return [
        Case("ewma", "ewma", f"alpha={ALPHA}", series_inputs, [
            Impl("corvane", "corvane", c.ewma, lambda d: (d["x32"], ALPHA)),
            Impl("numba floor", "floor", floors.ewma, lambda d: (d["x32"], ALPHA)),
            *ewm_peers(ALPHA),
        ]),
        Case("ema2", "ema2", f"length={LENGTH}", series_inputs, [
            Impl("corvane", "corvane", c.ema2, lambda d: (d["x32"], LENGTH)),
            Impl("numba floor", "floor", floors.ema2, lambda d: (d["x32"], LENGTH)),
            *ewm_peers(floors.ema2_alpha(LENGTH)),
        ]),
        Case("tema3", "tema3", f"length={LENGTH}", series_inputs, [
            Impl("corvane", "corvane", c.tema3, lambda d: (d["x32"], LENGTH)),
            Impl("numba floor", "floor", floors.tema3, lambda d: (d["x32"], LENGTH)),
            _peer("pandas ewm x3", "pandas", pandas_tema,
                  lambda d: (d["series"], floors.ema2_alpha(LENGTH)), same_agree),
            _peer("TA-Lib TEMA", "TA-Lib", lambda x: talib.TEMA(x, LENGTH), lambda d: (d["x32_as64"],)),
        ]),
        Case("halftrend", "halftrend", f"amplitude={AMPLITUDE}, channel_deviation={DEVIATION}",
             halftrend_inputs, [
                 Impl("corvane", "corvane", c.halftrend,
                      lambda d: (d["high"], d["low"], d["close"], d["tr"], AMPLITUDE, DEVIATION)),
                 Impl("literal", "literal", c.halftrend,
                      lambda d: (d["high"], d["low"], d["close"], d["tr"], AMPLITUDE, DEVIATION),
                      context=lit),
                 Impl("numba floor", "floor", floors.halftrend,
                      lambda d: (d["high"], d["low"], d["close"], d["tr"], AMPLITUDE, DEVIATION)),
                 _peer("TA-Lib MAX/MIN/TEMA x2", "TA-Lib", talib_halftrend_parts,
                       lambda d: (d["high64"], d["low64"], AMPLITUDE), partial=True),
                 _peer("bottleneck move_max/min", "bottleneck", bottleneck_halftrend_parts,
                       lambda d: (d["high"], d["low"], AMPLITUDE), partial=True),
             ], literal_calls=lambda n: {"max": n, "min": n}),
        Case("ema", "ema", f"period={PERIOD}", lambda n: with_series64(series_inputs(n)), [
            Impl("corvane", "corvane", c.ema, lambda d: (d["x64"], PERIOD)),
            Impl("literal", "literal", c.ema, lambda d: (d["x64"], PERIOD), context=lit),
            Impl("numba floor", "floor", floors.ema, lambda d: (d["x64"], PERIOD)),
            *sma_peers,
        ], literal_calls=lambda n: {"dot": n - PERIOD + 1}),
        Case("ema (period 200)", "ema", f"period={LONG_PERIOD}", series_inputs, [
            Impl("corvane", "corvane", c.ema, lambda d: (d["x64"], LONG_PERIOD)),
            Impl("numba floor", "floor", floors.ema, lambda d: (d["x64"], LONG_PERIOD)),
            _peer("bottleneck move_mean", "bottleneck", lambda x: bn.move_mean(x, LONG_PERIOD),
                  lambda d: (d["x64"],), tail_agree(LONG_PERIOD)),
        ]),
        Case("range_size", "range_size", f"range_period={PERIOD}, range_multiplier={MULTIPLIER}",
             series_inputs, [
                 Impl("corvane", "corvane", c.range_size, lambda d: (d["x64"], PERIOD, MULTIPLIER)),
                 Impl("literal", "literal", c.range_size, lambda d: (d["x64"], PERIOD, MULTIPLIER),
                      context=lit),
                 Impl("numba floor", "floor", floors.range_size,
                      lambda d: (d["x64"], PERIOD, MULTIPLIER)),
                 *range_size_peers,
             ], literal_calls=lambda n: {"dot": 2 * n - 4 * PERIOD + 4}),
        Case("range_filter", "range_filter", f"r = range_size(x, {PERIOD}, {MULTIPLIER})",
             range_inputs, [
                 Impl("corvane", "corvane", c.range_filter, lambda d: (d["x64"], d["r"])),
                 Impl("numba floor", "floor", floors.range_filter, lambda d: (d["x64"], d["r"])),
             ]),
        Case("sarvinto_swing", "sarvinto_swing",
             f"swing_period={PERIOD}, swing_multiplier={MULTIPLIER}", series_inputs, [
                 Impl("corvane", "corvane", c.sarvinto_swing,
                      lambda d: (d["x64"], PERIOD, MULTIPLIER)),
                 Impl("literal", "literal", c.sarvinto_swing,
                      lambda d: (d["x64"], PERIOD, MULTIPLIER), context=lit),
                 Impl("numba floor", "floor", floors.sarvinto_swing,
                      lambda d: (d["x64"], PERIOD, MULTIPLIER)),
                 _peer("bottleneck move_mean x2 + numba filter", "bottleneck", bottleneck_swing,
                       lambda d: (d["x64"], PERIOD, MULTIPLIER), same_agree),
             ], literal_calls=lambda n: {"dot": 2 * n - 4 * PERIOD + 4}),
        Case("run_nwe (kernel)", "run_nwe", f"{NWE_COLUMNS} columns, grid search skipped",
             nwe_inputs, [
                 Impl("corvane", "corvane", c.run_nwe, lambda d: (d["indata"],), context=kernel_only),
                 Impl("numba floor", "floor", lambda a: floors.nwe_kernel(a, NWE_STATE["alpha"]),
                      lambda d: (d["indata"],)),
                 Impl("numba floor, parallel", "extra",
                      lambda a: floors.nwe_kernel(a, NWE_STATE["alpha"], parallel=True),
                      lambda d: (d["indata"],)),
             ], complexity=2.0, setup=nwe_setup, sizes="nwe_kernel"),
        Case("run_nwe (whole call)", "run_nwe", f"{NWE_COLUMNS} columns, with the grid search",
             nwe_inputs, [
                 Impl("corvane", "corvane", c.run_nwe, lambda d: (d["indata"],)),
                 Impl("grid search + numba floor", "floor", floors.run_nwe, lambda d: (d["indata"],)),
             ], complexity=2.0, sizes="nwe_whole"),
    ]


def warm_up_floors():
    """Compile the numba kernels before anything is timed."""
    d = series_inputs(64)
    floors.ewma(d["x32"], ALPHA)
    floors.tema3(d["x32"], LENGTH)
    floors.sarvinto_swing(d["x64"], 3, MULTIPLIER)
    h = halftrend_inputs(64)
    floors.halftrend(h["high"], h["low"], h["close"], h["tr"], AMPLITUDE, DEVIATION)
    a = nwe_inputs(16)["indata"]
    floors.nwe_kernel(a, 1.0)
    floors.nwe_kernel(a, 1.0, parallel=True)
