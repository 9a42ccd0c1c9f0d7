"""The test arrays: one random walk, the special values, and the memory layouts the functions read through.

Every layout holds the same values as its input, so a function's result on it can be compared with the
oracle's on the same view, and a layout that breaks a fast path shows as a difference in bits.
"""
from __future__ import annotations

from typing import Callable, Dict

import numpy as np

F32, F64 = np.float32, np.float64
JUNK = -7.0  # what fills the gaps of a strided view: read by mistake, it changes the result


def walk(rng: np.random.Generator, shape, start: float = 100.0, scale: float = 1.0, axis: int = -1,
         dtype=None, drift=0.0) -> np.ndarray:
    """A random walk from `start` along `axis` (float64 unless `dtype` is given), with steps of
    `scale` standard deviations plus `drift` (a number or an array of the walk's shape)."""
    x = start + np.cumsum(scale * rng.standard_normal(shape) + drift, axis=axis)
    return x if dtype is None else x.astype(dtype)


def nan(dtype, payload: int = 0, negative: bool = False, signalling: bool = False):
    """A NaN of `dtype` with the given payload bits, sign and quiet bit."""
    width, exponent, quiet = {4: (np.uint32, 0x7F800000, 0x400000),
                              8: (np.uint64, 0x7FF0000000000000, 0x8000000000000)}[np.dtype(dtype).itemsize]
    bits = exponent | payload | (0 if signalling else quiet)
    if signalling and not payload:
        bits |= 1  # all payload bits clear would be infinity
    if negative:
        bits |= 1 << (8 * np.dtype(width).itemsize - 1)
    return np.array([bits], width).view(dtype)[0]


def special_values(dtype) -> np.ndarray:
    """One of each value the arithmetic treats apart: NaN payloads of both signs, a signalling NaN,
    infinities, signed zeros, subnormals and the extremes of the type."""
    info = np.finfo(dtype)
    values = [nan(dtype), nan(dtype, 0x12345), nan(dtype, 0x2A, negative=True), nan(dtype, 0x5, signalling=True),
              np.inf, -np.inf, 0.0, -0.0, info.smallest_subnormal, -info.smallest_subnormal * 3,
              info.tiny, info.max, -info.max, 1.0]
    return np.array(values, dtype)


def quiet_nans(rng: np.random.Generator, count: int, dtype) -> np.ndarray:
    """Quiet NaNs of both signs with assorted payloads: where two meet, which one survives shows."""
    payloads = rng.integers(0, 1 << 20, count)
    signs = rng.integers(0, 2, count)
    return np.array([nan(dtype, int(p), negative=bool(s)) for p, s in zip(payloads, signs)], dtype)


def awkward(rng: np.random.Generator, n: int, dtype) -> np.ndarray:
    """A random walk with NaNs (both signs, several payloads), signed zeros, infinities and repeated
    values sprinkled in."""
    x = walk(rng, n, start=0.0, dtype=dtype)
    x[rng.integers(0, n, n // 50 + 1)] = np.nan
    x[rng.integers(0, n, n // 50 + 1)] = quiet_nans(rng, n // 50 + 1, dtype)
    x[rng.integers(0, n, n // 40 + 1)] = 0.0
    x[rng.integers(0, n, n // 40 + 1)] = -0.0
    x[rng.integers(0, n, n // 97 + 1)] = np.inf
    x[rng.integers(0, n, n // 97 + 1)] = -np.inf
    runs = rng.integers(1, n, n // 30 + 1)
    x[runs] = x[runs - 1]
    return x


def marked_walk(rng: np.random.Generator, n: int, nan_every: int = 37) -> np.ndarray:
    """A float64 price walk with NaNs at a fixed spacing, a flat stretch, infinities and signed zeros at
    known bars."""
    x = walk(rng, n)
    x[5:9] = x[5]
    x[nan_every::nan_every] = np.nan
    if n > 40:
        x[20], x[21], x[25], x[30], x[31] = np.inf, 50.0, -np.inf, 0.0, -0.0
    return x


def drifting_bars(rng: np.random.Generator, n: int = 400):
    """float32 high, low, close and tr of a walk whose drift changes every 25 bars, so that a trend
    really switches both ways."""
    drift = np.repeat(rng.normal(scale=0.6, size=n // 25 + 1), 25)[:n]
    close = walk(rng, n, drift=drift, dtype=F32)
    high = (close + np.abs(rng.normal(scale=0.8, size=n))).astype(F32)
    low = (close - np.abs(rng.normal(scale=0.8, size=n))).astype(F32)
    return high, low, close, high - low


def with_specials(x: np.ndarray, every: int = 7) -> np.ndarray:
    """A copy of a 1-D float array with the special values of its type placed every `every` bars."""
    x = np.array(x)
    specials = special_values(x.dtype)
    at = np.arange(every // 2, x.shape[0], every)
    x[at] = np.resize(specials, at.size)
    return x


# ---- layouts ----------------------------------------------------------------------------------------


class Subclass(np.ndarray):
    """An ndarray subclass with nothing of its own: it must be read like its base."""


def _c(a):
    return np.array(a, order="C")


def _fortran(a):
    if a.ndim >= 2:
        return np.asfortranarray(a)
    # a row of a Fortran-ordered 2-D array: the elements lie three apart
    backing = np.full((3, a.shape[0]), JUNK, a.dtype, order="F")
    backing[1] = a
    return backing[1]


def _strided(a):
    # every second element along every axis of a larger array whose other elements are junk
    backing = np.full(tuple(2 * s for s in a.shape), JUNK, a.dtype)
    view = backing[(slice(None, None, 2),) * a.ndim]
    view[...] = a
    return view


def _reversed(a):
    # negative strides along every axis, over the same values
    flipped = (slice(None, None, -1),) * a.ndim
    return np.array(a[flipped])[flipped]


def _read_only(a):
    a = np.array(a)
    a.setflags(write=False)
    return a


def _unaligned(a):
    raw = bytearray(a.nbytes + 1)
    view = np.frombuffer(raw, a.dtype, count=a.size, offset=1).reshape(a.shape)
    view[...] = a
    return view


def _subclass(a):
    return np.array(a).view(Subclass)


LAYOUTS: Dict[str, Callable[[np.ndarray], np.ndarray]] = {
    "C": _c,
    "F": _fortran,
    "strided": _strided,
    "reversed": _reversed,
    "read-only": _read_only,
    "unaligned": _unaligned,
    "subclass": _subclass,
}

# Strides beyond those of LAYOUTS, for 1-D series, and a constant series whose stride is 0.
ODD_STRIDES: Dict[str, Callable[[np.ndarray], np.ndarray]] = {
    "step 3 from 1": lambda a: np.repeat(a, 3)[1::3],
    "reversed step 5": lambda a: np.repeat(a[::-1], 5)[::-5],
    "column of 2-d": lambda a: np.column_stack([np.full_like(a, JUNK), a, np.full_like(a, JUNK)])[:, 1],
}


def constant(a: np.ndarray) -> np.ndarray:
    """A read-only series of 50 copies of one element of `a`, all at the same address."""
    return np.broadcast_to(a[3], (50,))


def byte_swapped(a: np.ndarray) -> np.ndarray:
    """The same values stored in the other byte order: the module refuses them."""
    return np.array(a).astype(a.dtype.newbyteorder())


def layout(a: np.ndarray, name: str) -> np.ndarray:
    out = LAYOUTS[name](a)
    assert out.shape == a.shape and out.dtype == a.dtype
    return out
