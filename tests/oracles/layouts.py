"""The same float64 values in the memory layouts the functions must read through their strides."""
import numpy as np


def contiguous(values):
    return np.array(values, dtype=np.float64)


def strided(values):
    backing = np.full(2 * len(values), -7.0)
    backing[::2] = values
    return backing[::2]


def reversed_(values):
    return np.array(values[::-1], dtype=np.float64)[::-1]


def read_only(values):
    a = np.array(values, dtype=np.float64)
    a.setflags(write=False)
    return a


LAYOUTS = {"contiguous": contiguous, "strided": strided, "reversed": reversed_, "read_only": read_only}


def walk(rng, n, nan_every=37):
    """A random price walk with NaNs, infinities, signed zeros and flat stretches."""
    x = 100.0 + np.cumsum(rng.normal(0.0, 1.0, n))
    x[5:9] = x[5]  # a flat stretch
    x[nan_every::nan_every] = np.nan
    if n > 40:
        x[20], x[21], x[25], x[30], x[31] = np.inf, 50.0, -np.inf, 0.0, -0.0
    return x
