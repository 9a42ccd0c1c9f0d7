"""Every corvane function with its oracle, an input to run both on, and the parameter sets to try.

`inputs(rng, dense)` gives the array arguments: typical data with a few NaNs, infinities and signed zeros
at known bars, or with `dense` the special values of their type (see matrix.special_values) packed in
wherever the function takes them.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict, Tuple

import numpy as np

import matrix
from oracles import exponential, halftrend, kernel_regression, moving_averages, range_filter, sma

F32, F64 = np.float32, np.float64
NAN = float("nan")


@dataclass(frozen=True)
class Oracle:
    function: str
    arrays: Tuple[str, ...]  # the array parameters, in order
    scalars: Tuple[str, ...]  # the scalar parameters, in order
    dtype: type  # the element type of every array parameter
    ndim: int
    param_sets: Tuple[tuple, ...]
    oracle: Callable
    inputs: Callable[[np.random.Generator, bool], tuple]


def _float32_series(rng, dense):
    x = matrix.walk(rng, 400, dtype=F32)
    if dense:
        return (matrix.with_specials(x),)
    x[150], x[300] = np.nan, np.inf
    return (x,)


def _float64_series(n):
    def make(rng, dense):
        return (matrix.with_specials(matrix.walk(rng, n)) if dense else matrix.marked_walk(rng, n),)

    return make


def _bars(rng, dense):
    high, low, close, tr = matrix.drifting_bars(rng, 300)
    if dense:
        high, close = matrix.with_specials(high, 11), matrix.with_specials(close, 13)
        with np.errstate(invalid="ignore"):  # inf - inf
            tr = high - low
    return high, low, close, tr


def _range(rng, dense):
    (x,) = _float64_series(120)(rng, dense)
    r = np.abs(rng.normal(0.0, 1.5, 120))
    r[3::11] = np.nan
    r[7], r[8], r[50] = np.inf, -1.5, 0.0
    return x, matrix.with_specials(r, 17) if dense else r


def _indata(rng, dense):
    x = matrix.walk(rng, (36, 3), start=0.0, axis=0, dtype=F32)
    if dense:  # NaN and infinity only make the fit fail: the finite specials
        x[[3, 9, 20], 1] = [0.0, -0.0, np.finfo(F32).smallest_subnormal]
    return (x,)


LENGTHS = ((1,), (4,), (9,), (2.5,), (30,))

ORACLES: Dict[str, Oracle] = {o.function: o for o in [
    Oracle("ewma", ("series",), ("alpha",), F32, 1, ((0.3,), (2.0,), (NAN,)), moving_averages.ewma,
           _float32_series),
    Oracle("ema2", ("source",), ("length",), F32, 1, LENGTHS, exponential.ema2, _float32_series),
    Oracle("tema3", ("source",), ("length",), F32, 1, LENGTHS, exponential.tema3, _float32_series),
    Oracle("halftrend", ("high", "low", "close", "tr"), ("amplitude", "channel_deviation"), F32, 1,
           ((2, 2.0), (5, 1.25), (1, 3.7)), halftrend.halftrend, _bars),
    # n = 60: periods past the series, up to the longest that still gives an (empty) result
    Oracle("ema", ("x",), ("period",), F64, 1, ((0,), (1,), (2,), (7,), (59,), (60,), (61,)), sma.ema,
           _float64_series(60)),
    Oracle("range_size", ("arr",), ("range_period", "range_multiplier"), F64, 1,
           ((1, 1.0), (2, 0.5), (5, 3.0), (14, 2.618), (40, -1.0)), range_filter.range_size, _float64_series(120)),
    Oracle("range_filter", ("x", "r"), (), F64, 1, ((),), range_filter.range_filter, _range),
    Oracle("sarvinto_swing", ("arr",), ("swing_period", "swing_multiplier"), F64, 1,
           ((1, 1.0), (3, 2.0), (10, 3.0)), range_filter.sarvinto_swing, _float64_series(120)),
    Oracle("run_nwe", ("indata",), (), F32, 2, ((),), kernel_regression.run_nwe, _indata),
]}
