"""The windowed indicators against TA-Lib (random walks, the GOOG bars), and their departures from
it: flat windows, NaN bars, a forged saved window."""
from __future__ import annotations

import pickle

import numpy as np
import pytest

import corvane_tools as ct
import matrix
from corvane_tools import stream

talib = pytest.importorskip("talib")
EPS = np.finfo(np.float64).eps


def _cci_tolerance(high, low, close, period):
    """A rounding bound for CCI: tp - mean cancels, so any two summation orders differ by about
    period * eps * |tp| / (0.015 * mean deviation); TA-Lib's order is not its published code's."""
    tp = (high + low + close) / 3
    windows = np.lib.stride_tricks.sliding_window_view(tp, period)
    deviation = np.abs(windows - windows.mean(axis=1, keepdims=True)).mean(axis=1)
    with np.errstate(divide="ignore"):
        scale = np.abs(tp[period - 1:]) / (0.015 * deviation)
    return np.concatenate([np.zeros(period - 1), (period + 2) * EPS * scale])


def _check(name, got, want, bars, period):
    assert np.array_equal(np.isnan(got), np.isnan(want)), name  # the warm-up length included
    atol = _cci_tolerance(*bars, period) if name == "cci" else 0.0
    np.testing.assert_array_less(np.abs(got - want), 1e-12 * np.abs(want) + atol + 1e-300, err_msg=name)


# name -> (TA-Lib's function over (high, low, close, period), periods)
SINGLE = {
    "williams_r": (lambda h, l, c, p: talib.WILLR(h, l, c, timeperiod=p), (2, 3, 14, 50)),
    "cci": (lambda h, l, c, p: talib.CCI(h, l, c, timeperiod=p), (2, 5, 20, 50)),
}


def _bar_sets(rng, goog):
    walk = [a.astype(np.float64) for a in matrix.drifting_bars(rng, 3000)[:3]]
    real = [np.ascontiguousarray(goog[k], dtype=np.float64) for k in ("high", "low", "close")]
    return {"walk": walk, "goog": real}


@pytest.mark.parametrize("name", SINGLE)
def test_single_outputs_match_ta_lib(name, rng, goog):
    reference, periods = SINGLE[name]
    for bars in _bar_sets(rng, goog).values():
        for period in periods:
            _check(name, getattr(ct, name)(*bars, period), reference(*bars, period), bars, period)


def test_flat_windows_read_neutral():
    """A window without range has no %R: -50, the middle of the scale (TA-Lib: 0, its most
    overbought reading). CCI's mean can round off a flat price; its 0 must not depend on that."""
    for price in (0.1, 1 / 3, 98765.4321, 7e8 + 0.3):
        flat = np.full(40, price)
        np.testing.assert_array_equal(ct.williams_r(flat, flat, flat, 14)[13:], -50.0)
        np.testing.assert_array_equal(ct.cci(flat, flat, flat, 14)[13:], 0.0)
    # A flat stretch inside moving prices: neutral exactly while the window is inside it.
    rise = np.linspace(1.0, 1.9, 30)
    close = np.concatenate([rise, np.full(20, 2.0), rise[::-1]])
    wr = ct.williams_r(close, close, close, 5)
    cc = ct.cci(close, close, close, 5)
    assert (wr[34:50] == -50.0).all() and wr[33] == 0.0 and wr[50] == -100.0
    assert (cc[34:50] == 0.0).all() and cc[33] != 0.0 and cc[50] != 0.0


@pytest.mark.parametrize("name", SINGLE)
def test_a_nan_bar_blanks_the_windows_holding_it(name, rng):
    reference, _ = SINGLE[name]
    bars = [a.astype(np.float64) for a in matrix.drifting_bars(rng, 200)[:3]]
    period, k = 10, 80
    for a in bars:
        a[k] = np.nan
    got = getattr(ct, name)(*bars, period)
    assert np.isnan(got[k:k + period]).all() and not np.isnan(got[period - 1:k]).any()
    # Once past the NaN, the window forgets it: TA-Lib over the bars after it.
    after = [a[k + 1:] for a in bars]
    _check(name, got[k + 1:], reference(*after, period), after, period)


def test_a_saved_window_is_checked():
    """The saved bytes hold each ring's next slot and its slots: a slot out of the ring, or bytes
    of another period, are refused before anything is read into the stream."""
    one = stream.Cci(5)
    for x in np.linspace(1.0, 2.0, 7):
        one.update(x, x - 0.5, x)
    version, name, params, symbols, data = one.__getstate__()
    fresh = stream.Cci(5)
    fresh.__setstate__((version, name, params, symbols, data))
    assert fresh.peek(3.0, 2.0, 2.5) == one.peek(3.0, 2.0, 2.5)
    ring_slot = 8 + 8 + 8 + 8  # bars, the kernel's bars, equal, last
    forged = data[:ring_slot] + (5).to_bytes(8, "little") + data[ring_slot + 8:]
    with pytest.raises(ValueError):
        fresh.__setstate__((version, name, params, symbols, forged))
    with pytest.raises(ValueError, match="cannot hold"):
        fresh.__setstate__((version, name, (6,), symbols, data))
    assert fresh.peek(3.0, 2.0, 2.5) == one.peek(3.0, 2.0, 2.5)  # left as it was
