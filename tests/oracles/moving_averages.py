import math

import numpy as np


def first_nan(op):
    """op(a, b), except that a NaN a is the result: where two NaNs meet, the first operand's wins.
    Python's own float operators leave that to the compiler that built the interpreter."""
    return lambda a, b: a if math.isnan(a) else op(a, b)


add = first_nan(lambda a, b: a + b)
mul = first_nan(lambda a, b: a * b)


def ewma(series, alpha):
    """Double arithmetic on float32 values, one float32 rounding per step, element 0 copied raw."""
    series = np.asarray(series)
    n = series.shape[0]
    out = np.empty(n, dtype=np.float32)
    if n >= 1:
        out.view(np.uint32)[0] = series[:1].copy().view(np.uint32)[0]
    keep = 1.0 - float(alpha)
    alpha = float(alpha)
    with np.errstate(all="ignore"):  # overflow to infinity in the float32 rounding is part of the result
        for i in range(1, n):
            out[i] = np.float32(add(mul(float(out[i - 1]), keep), mul(float(series[i]), alpha)))
    return out
