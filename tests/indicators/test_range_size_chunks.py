"""range_size with the module's own ema runs its chain in chunks; it must give what the chain of
whole-array calls gives (forced here by binding `corvane.np` to a stand-in), warnings included."""
import types
import warnings

import numpy as np
import pytest

import corvane
import matrix
from conftest import same_bits

CHUNK = 8192  # second-ema windows per chunk


class Numpy(types.SimpleNamespace):
    def __getattr__(self, name):
        return getattr(np, name)


def whole_arrays(monkeypatch, *args):
    """range_size through the chain of whole-array calls, and the warnings it gave."""
    monkeypatch.setattr(corvane, "np", Numpy())
    try:
        return recorded(*args)
    finally:
        monkeypatch.setattr(corvane, "np", np)


def recorded(*args):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = corvane.range_size(*args)
    return out, [(w.category, str(w.message)) for w in caught]


def nan_payloads(rng, count):
    return matrix.quiet_nans(rng, count, np.float64)


@pytest.mark.parametrize("period", [1, 2, 14, 40])
@pytest.mark.parametrize("windows", [1, CHUNK - 1, CHUNK, 2 * CHUNK + 5])
def test_chunks_match_whole_arrays(monkeypatch, rng, period, windows):
    n = windows + 3 * period - 3
    x = matrix.walk(rng, n, start=0.0) * 10.0 ** rng.integers(-3, 8, n)
    x[rng.integers(0, n, 12)] = nan_payloads(rng, 12)  # NaN windows take BLAS's own payload
    for multiplier in (2.618, -1.0, 0.0):
        fast = recorded(x, period, multiplier)
        assert fast[1] == []
        slow = whole_arrays(monkeypatch, x, period, multiplier)
        assert same_bits(fast[0], slow[0])


@pytest.mark.parametrize("case", ["inf", "overflow", "underflow", "nan multiplier"])
def test_flagged_or_nan_multiplier_goes_the_whole_array_way(monkeypatch, rng, case):
    x = matrix.walk(rng, 3000, start=0.0)
    multiplier = 3.0
    if case == "inf":
        x[1500:1503] = [np.inf, -np.inf, np.inf]
    elif case == "overflow":
        x[700] = 1e308
        multiplier = 1e10
    elif case == "underflow":
        x *= 1e-300
        multiplier = 1e-20
    else:
        x[100:110] = nan_payloads(rng, 10)
        multiplier = nan_payloads(rng, 1)[0]
    fast, slow = recorded(x, 5, multiplier), whole_arrays(monkeypatch, x, 5, multiplier)
    # A NaN multiplier times a NaN: which of the two NumPy keeps depends on its loop and, on NumPy 1.x,
    # on the arrays' alignment, so two NumPy runs of the same product may differ in payload.
    assert same_bits(fast[0], slow[0], nan_payloads=case != "nan multiplier")
    assert fast[1] == slow[1]
    if case == "overflow":
        assert fast[1], "NumPy reports the overflow of the scaling"


def test_strided_input_and_swing(monkeypatch, rng):
    base = matrix.walk(rng, 2 * 20000, start=0.0)
    x = base[::2]
    fast = recorded(x, 14, 3.0)[0]
    assert same_bits(fast, whole_arrays(monkeypatch, x, 14, 3.0)[0])
    assert same_bits(corvane.sarvinto_swing(x, 14, 3.0), corvane.range_filter(x, fast))
