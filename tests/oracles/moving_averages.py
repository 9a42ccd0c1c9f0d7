import numpy as np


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
            out[i] = np.float32(float(out[i - 1]) * keep + float(series[i]) * alpha)
    return out
