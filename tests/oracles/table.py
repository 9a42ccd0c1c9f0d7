"""Every corvane function with its oracle and an input to run both on.

`inputs(rng, specials)` gives the array arguments, `params` the scalar ones. With `specials` the arrays
carry the special values of their type (see matrix.special_values) where the function takes them.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Dict, Tuple

import numpy as np

import matrix
from oracles import exponential, halftrend, kernel_regression, moving_averages, range_filter, sma


@dataclass(frozen=True)
class Oracle:
    function: str
    arrays: Tuple[str, ...]  # the array parameters, in order
    dtype: type  # the element type of every array parameter
    ndim: int
    params: tuple
    oracle: Callable
    inputs: Callable[[np.random.Generator, bool], tuple]


def _series(n, dtype):
    def make(rng, specials):
        x = matrix.walk(rng, n, dtype=dtype)
        return (matrix.with_specials(x) if specials else x,)

    return make


def _bars(rng, specials):
    close = matrix.walk(rng, 160, scale=0.8)
    spread = np.abs(rng.normal(0.0, 0.8, 160))
    high, low = (close + spread).astype(np.float32), (close - spread).astype(np.float32)
    close = close.astype(np.float32)
    if specials:
        high, close = matrix.with_specials(high, 11), matrix.with_specials(close, 13)
    with np.errstate(invalid="ignore"):  # inf - inf
        return high, low, close, high - low


def _range(rng, specials):
    (x,) = _series(150, np.float64)(rng, specials)
    r = np.abs(rng.normal(0.0, 1.5, 150))
    if specials:
        r = matrix.with_specials(r, 17)
    return x, r


def _indata(rng, specials):
    x = matrix.walk(rng, (36, 3), start=0.0, axis=0, dtype=np.float32)
    if specials:  # NaN and infinity only make the fit fail: the finite specials
        x[[3, 9, 20], 1] = [0.0, -0.0, np.finfo(np.float32).smallest_subnormal]
    return (x,)


ORACLES: Dict[str, Oracle] = {o.function: o for o in [
    Oracle("ewma", ("series",), np.float32, 1, (0.3,), moving_averages.ewma, _series(200, np.float32)),
    Oracle("ema2", ("source",), np.float32, 1, (9,), exponential.ema2, _series(200, np.float32)),
    Oracle("tema3", ("source",), np.float32, 1, (4.5,), exponential.tema3, _series(200, np.float32)),
    Oracle("halftrend", ("high", "low", "close", "tr"), np.float32, 1, (3, 1.5), halftrend.halftrend, _bars),
    Oracle("ema", ("x",), np.float64, 1, (7,), sma.ema, _series(150, np.float64)),
    Oracle("range_size", ("arr",), np.float64, 1, (5, 2.0), range_filter.range_size, _series(150, np.float64)),
    Oracle("range_filter", ("x", "r"), np.float64, 1, (), range_filter.range_filter, _range),
    Oracle("sarvinto_swing", ("arr",), np.float64, 1, (6, 2.5), range_filter.sarvinto_swing,
           _series(150, np.float64)),
    Oracle("run_nwe", ("indata",), np.float32, 2, (), kernel_regression.run_nwe, _indata),
]}
