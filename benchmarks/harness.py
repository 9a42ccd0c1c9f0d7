"""Helpers beside the timer: the NumPy stand-in that keeps corvane on its literal path, peak traced
memory, and result comparison."""

import contextlib
import gc
import tracemalloc
import types

import numpy as np


# --- corvane on its literal path -----------------------------------------------------------------

def literal_numpy(counter=None):
    """A stand-in for `corvane.np`: `dot`, `max` and `min` are Python functions wrapping NumPy's own,
    so they are not NumPy's objects and every fast path must decline; everything else is NumPy's.
    With `counter` (a dict) each wrapper call is counted under its name."""
    proxy = types.ModuleType("numpy_literal")
    dot, amax, amin = np.dot, np.max, np.min
    if counter is None:
        def dot_(*args, **kwargs):
            return dot(*args, **kwargs)

        def max_(*args, **kwargs):
            return amax(*args, **kwargs)

        def min_(*args, **kwargs):
            return amin(*args, **kwargs)
    else:
        def dot_(*args, **kwargs):
            counter["dot"] = counter.get("dot", 0) + 1
            return dot(*args, **kwargs)

        def max_(*args, **kwargs):
            counter["max"] = counter.get("max", 0) + 1
            return amax(*args, **kwargs)

        def min_(*args, **kwargs):
            counter["min"] = counter.get("min", 0) + 1
            return amin(*args, **kwargs)
    proxy.dot, proxy.max, proxy.min = dot_, max_, min_
    proxy.__getattr__ = lambda name: getattr(np, name)  # module-level __getattr__ (PEP 562)
    return proxy


@contextlib.contextmanager
def bound(module, name, value):
    """Temporarily rebind a module attribute."""
    saved = getattr(module, name)
    setattr(module, name, value)
    try:
        yield
    finally:
        setattr(module, name, saved)


# --- memory -------------------------------------------------------------------------------------

def peak_traced_bytes(fn, args):
    """Peak bytes traced by tracemalloc during one call (NumPy reports its data buffers to it;
    numba's own runtime allocations are not traced, which is why the floors allocate in Python)."""
    gc.collect()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        out = fn(*args)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    del out
    return peak - base


# --- comparing results ---------------------------------------------------------------------------

def _arrays(result):
    if isinstance(result, dict):
        return {k: np.asarray(v) for k, v in result.items()}
    return {"": np.asarray(result)}


def same_bits(a, b):
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    if a.dtype != b.dtype or a.shape != b.shape:
        return False
    if a.dtype.kind not in "fc":
        return np.array_equal(a, b)
    width = {2: np.uint16, 4: np.uint32, 8: np.uint64}[a.dtype.itemsize]
    return np.array_equal(a.view(width), b.view(width))


def compare(expected, got):
    """'exact' when every array matches bit for bit, else a short account of the largest
    difference per array (NaN positions compared separately)."""
    ea, ga = _arrays(expected), _arrays(got)
    if ea.keys() != ga.keys():
        return f"keys differ: {sorted(ea)} vs {sorted(ga)}"
    notes = []
    for key in ea:
        a, b = ea[key], ga[key]
        label = f"{key}: " if key else ""
        if a.shape != b.shape or a.dtype != b.dtype:
            notes.append(f"{label}{a.dtype}{a.shape} vs {b.dtype}{b.shape}")
            continue
        if same_bits(a, b):
            continue
        if a.dtype.kind in "fc":
            nan_a, nan_b = np.isnan(a), np.isnan(b)
            both = ~nan_a & ~nan_b
            with np.errstate(invalid="ignore"):
                diff = np.abs(a[both].astype(np.float64) - b[both].astype(np.float64))
            worst = float(np.nanmax(diff)) if diff.size else 0.0
            scale = float(np.nanmax(np.abs(a[both]))) if diff.size else 0.0
            text = f"{label}max|d|={worst:.3g}" + (f" (rel {worst / scale:.2g})" if scale else "")
            if (nan_a != nan_b).any():
                text += f", NaN at {int((nan_a != nan_b).sum())} other places"
            notes.append(text)
        else:
            notes.append(f"{label}{int((a != b).sum())} elements differ")
    return "exact" if not notes else "; ".join(notes)


def max_abs_diff(a, b):
    """Largest |a - b| over positions where both are finite (for peers that compute the same
    quantity with other arithmetic)."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    ok = np.isfinite(a) & np.isfinite(b)
    return float(np.max(np.abs(a[ok] - b[ok]))) if ok.any() else float("nan")
