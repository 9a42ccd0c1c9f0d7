"""The windowed indicators against TA-Lib (random walks, the GOOG bars), and their departures from
it: flat windows, NaN bars, a forged saved window."""
from __future__ import annotations

import pickle

import numpy as np
import pytest

import corvane_tools as ct
import matrix
from corvane_tools import _registry as R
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


def _atol(name, bars, params):
    return _cci_tolerance(*bars, params["period"]) if name == "cci" else np.zeros(len(bars[0]))


def _check(name, got, want, atol):
    for o, g, w in zip(R.INDICATORS[name].output_names, got, want):
        assert np.array_equal(np.isnan(g), np.isnan(w)), (name, o)  # the warm-up length included
        np.testing.assert_array_less(np.abs(g - w), 1e-12 * np.abs(w) + atol + 1e-300, err_msg=f"{name} {o}")


# name -> (TA-Lib's outputs in output order over (high, low, close, params), parameter sets)
TALIB = {
    "williams_r": (lambda h, l, c, p: [talib.WILLR(h, l, c, p["period"])],
                   ({"period": 2}, {"period": 3}, {}, {"period": 50})),
    "cci": (lambda h, l, c, p: [talib.CCI(h, l, c, p["period"])],
            ({"period": 2}, {"period": 5}, {}, {"period": 50})),
    "donchian": (lambda h, l, c, p: [talib.MAX(h, p["period"]), (talib.MAX(h, p["period"]) + talib.MIN(l, p["period"])) / 2,
                                     talib.MIN(l, p["period"])],
                 ({"period": 2}, {}, {"period": 55})),
    "bollinger": (lambda h, l, c, p: list(talib.BBANDS(c, p["period"], p["k"], p["k"], 0)),
                  ({"period": 2, "k": 2.0}, {"period": 20, "k": 2.0}, {"period": 50, "k": 0.5})),
    "stochastic": (lambda h, l, c, p: list(talib.STOCH(h, l, c, p["k"], p["k_smooth"], 0, p["d"], 0)),
                   ({"k": 14, "k_smooth": 3, "d": 3}, {"k": 1, "k_smooth": 1, "d": 1}, {"k": 5, "k_smooth": 1, "d": 4},
                    {"k": 30, "k_smooth": 7, "d": 2})),
}


def _run(name, high, low, close, params):
    entry = R.INDICATORS[name]
    by_role = {"high": high, "low": low, "close": close}
    got = getattr(ct, name)(*[by_role[i.role] for i in entry.inputs], **params)
    return [got] if len(entry.outputs) == 1 else [got[o] for o in entry.output_names]


def _bar_sets(rng, goog):
    walk = [a.astype(np.float64) for a in matrix.drifting_bars(rng, 3000)[:3]]
    real = [np.ascontiguousarray(goog[k], dtype=np.float64) for k in ("high", "low", "close")]
    return {"walk": walk, "goog": real}


@pytest.mark.parametrize("name", TALIB)
def test_match_ta_lib(name, rng, goog):
    reference, param_sets = TALIB[name]
    for bars in _bar_sets(rng, goog).values():
        for params in param_sets:
            full = _with_defaults(name, params)
            _check(name, _run(name, *bars, params), reference(*bars, full), _atol(name, bars, full))


def _with_defaults(name, params):
    return {**{p.name: p.default for p in R.INDICATORS[name].params}, **params}


def test_flat_windows_read_neutral():
    """A window without range has no %R or %K: the middle of the scale (-50, 50; TA-Lib gives 0,
    the most overbought %R and the most oversold %K). A flat window's mean can round off the price
    (TA-Lib's bands sit 1.2e-7 below 7e8 + 0.3); CCI's 0 and the bands must not depend on that."""
    for price in (0.1, 1 / 3, 98765.4321, 7e8 + 0.3):
        flat = np.full(40, price)
        np.testing.assert_array_equal(ct.williams_r(flat, flat, flat, 14)[13:], -50.0)
        np.testing.assert_array_equal(ct.cci(flat, flat, flat, 14)[13:], 0.0)
        stoch = ct.stochastic(flat, flat, flat)
        np.testing.assert_array_equal(np.c_[stoch["k"], stoch["d"]][18:], 50.0)
        for bands in (ct.bollinger(flat), ct.donchian(flat, flat)):
            np.testing.assert_array_equal(np.c_[bands["upper"], bands["middle"], bands["lower"]][19:], price)
    # A flat stretch inside moving prices: neutral exactly while the window is inside it.
    rise = np.linspace(1.0, 1.9, 30)
    close = np.concatenate([rise, np.full(20, 2.0), rise[::-1]])
    wr = ct.williams_r(close, close, close, 5)
    cc = ct.cci(close, close, close, 5)
    fast = ct.stochastic(close, close, close, 5, 1, 1)["k"]
    assert (wr[34:50] == -50.0).all() and wr[33] == 0.0 and wr[50] == -100.0
    assert (fast[34:50] == 50.0).all() and fast[33] == 100.0 and fast[50] == 0.0
    assert (cc[34:50] == 0.0).all() and cc[33] != 0.0 and cc[50] != 0.0
    upper = ct.bollinger(close, 5)["upper"]
    assert (upper[34:50] == 2.0).all() and upper[33] > 2.0 and upper[50] > 2.0


def test_oscillators_ignore_the_price_scale(rng):
    """No absolute threshold: prices in millionths read as prices near 100 (a power of two keeps the
    arithmetic exact, so the values must be equal)."""
    bars = [a.astype(np.float64) for a in matrix.drifting_bars(rng, 300)[:3]]
    tiny = [a * 2.0 ** -24 for a in bars]
    for name in ("williams_r", "cci", "stochastic"):
        for g, w in zip(_run(name, *tiny, {}), _run(name, *bars, {})):
            np.testing.assert_array_equal(g, w, err_msg=name)


@pytest.mark.parametrize("name", TALIB)
def test_a_nan_bar_blanks_the_windows_holding_it(name, rng, module_arithmetic):
    """The module's arithmetic on a NaN bar. TA-Lib carries a NaN on (or reads past it) in ways that depend on where it falls; here it
    blanks the bars whose windows hold it (%K's recover before %D's), and once every window is past
    it the values equal TA-Lib over the bars after."""
    reference, param_sets = TALIB[name]
    bars = [a.astype(np.float64) for a in matrix.drifting_bars(rng, 200)[:3]]
    k = 80
    for a in bars:
        a[k] = np.nan
    for params in param_sets:
        full = _with_defaults(name, params)
        blank = R.INDICATORS[name].warmup(full) + 1
        got = _run(name, *bars, params)
        assert all(np.isnan(g[k:k + blank]).any() and not np.isnan(g[blank - 1:k]).any() for g in got)
        assert np.isnan(got[-1][k:k + blank]).all()
        after = [a[k + 1:] for a in bars]
        want = [w[blank - 1:] for w in reference(*after, full)]
        _check(name, [g[k + blank:] for g in got], want, _atol(name, after, full)[blank - 1:])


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
