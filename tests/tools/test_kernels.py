"""Every indicator that runs on a bar kernel, on every surface: the function against its oracle, and
batch rows, stream updates, ticks and blocks against the function, as bytes (NaN payloads included).

A new kernel indicator gets these tests by adding its oracle to ORACLES."""
from __future__ import annotations

import pickle

import numpy as np
import pandas as pd
import pytest

import corvane_tools as ct
import matrix
from corvane_tools import _registry as R
from corvane_tools import batch, stream
from oracles import atr, true_range


@pytest.fixture(autouse=True)
def _module_arithmetic(module_arithmetic):
    """These tests compare every path with the module's arithmetic, NaN bars included."""

# name -> (oracle over the inputs and parameters, parameter sets to try)
ORACLES = {
    "true_range": (true_range.true_range, ({},)),
    "atr": (atr.atr, ({}, {"period": 1}, {"period": 2}, {"period": 299})),
}

KERNELS = [e for e in R.INDICATORS.values() if e.kernel]
CASES = [(e, params) for e in KERNELS for params in ORACLES[e.name][1]]


def _ids(case):
    entry, params = case
    return entry.name + "".join(f"-{k}={v}" for k, v in params.items())


def _same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape
    assert a.tobytes() == b.tobytes(), np.flatnonzero(a.view(np.uint8) != b.view(np.uint8))[:5]


def _inputs(entry, rng, n=300, dense=False):
    """float64 series for every input, by role: bars of a drifting walk, with the special values
    (NaN payloads, infinities, signed zeros, subnormals) every few bars when dense."""
    high, low, close, _ = (a.astype(np.float64) for a in matrix.drifting_bars(rng, n))
    by_role = {"high": high, "low": low, "close": close, "open": np.roll(close, 1),
               "volume": np.abs(rng.normal(1e6, 3e5, n))}
    arrays = [by_role[i.role].copy() for i in entry.inputs]
    if dense:
        arrays = [matrix.with_specials(a, 5 + 2 * k) for k, a in enumerate(arrays)]
    return arrays


def _function(entry, arrays, params):
    return getattr(ct, entry.name)(*arrays, **params)


def _outputs(entry, result):
    """The result's arrays in output order."""
    return [result] if len(entry.outputs) == 1 else [result[o] for o in entry.output_names]


def _listed(entry, oracle_result):
    """An oracle's result (an array, or a dict by output) in output order."""
    return _outputs(entry, oracle_result) if isinstance(oracle_result, dict) else [oracle_result]


def test_every_kernel_has_an_oracle():
    assert KERNELS and {e.name for e in KERNELS} <= set(ORACLES)


@pytest.mark.parametrize("dense", [False, True], ids=["walk", "specials"])
@pytest.mark.parametrize("case", CASES, ids=_ids)
def test_function_equals_the_oracle_on_every_layout(case, dense, rng):
    entry, params = case
    arrays = _inputs(entry, rng, dense=dense)
    want = ORACLES[entry.name][0](*arrays, **params)
    got = _function(entry, arrays, params)
    for g, w in zip(_outputs(entry, got), _listed(entry, want)):
        _same(g, w)
    for name in ("strided", "reversed", "unaligned", "read-only"):
        views = [matrix.layout(a, name) for a in arrays]
        again = _function(entry, views, params)
        for g, w in zip(_outputs(entry, again), _outputs(entry, got)):
            _same(g, np.asarray(w))
    # Short series: no bar, one bar, two bars.
    for n in (0, 1, 2):
        short = [a[:n] for a in arrays]
        want = ORACLES[entry.name][0](*short, **params)
        for g, w in zip(_outputs(entry, _function(entry, short, params)), _listed(entry, want)):
            _same(g, w)


@pytest.mark.parametrize("case", CASES, ids=_ids)
def test_batch_rows_equal_the_function(case, rng):
    entry, params = case
    series = [_inputs(entry, rng, n=n, dense=k % 2 == 1) for k, n in enumerate((300, 300, 7, 1, 0, 300))]
    per_input = list(zip(*series))  # for each input, its series over the symbols
    want = [_outputs(entry, _function(entry, arrays, params)) for arrays in series]
    copies = [[a.copy() for a in s] for s in per_input]
    ragged = getattr(batch, entry.name)(*[list(s) for s in per_input], **params, threads=3)
    for k, row in enumerate(ragged):
        for g, w in zip(_outputs(entry, row), want[k]):
            _same(g, w)
    full = [k for k, s in enumerate(series) if len(s[0]) == 300]
    grid = [np.stack([s[k] for k in full]) for s in per_input]
    rows = getattr(batch, entry.name)(*grid, **params, threads=2)
    cols = getattr(batch, entry.name)(*[np.asfortranarray(g.T) for g in grid], **params, axis=0)
    for out in (rows, cols):
        for j, k in enumerate(full):
            for g, w in zip(_outputs(entry, out), want[k]):
                _same(g[j], w)
    frames = [pd.DataFrame(g.T, columns=[f"s{k}" for k in full]) for g in grid]
    framed = getattr(batch, entry.name)(*frames, **params)
    for j, k in enumerate(full):
        for g, w in zip(_outputs(entry, framed), want[k]):
            _same(g.iloc[:, j].to_numpy(), w)
    for s, c in zip(per_input, copies):  # inputs untouched
        for a, b in zip(s, c):
            _same(a, b)


@pytest.mark.parametrize("case", CASES, ids=_ids)
def test_stream_updates_blocks_and_ticks_equal_the_function(case, rng):
    entry, params = case
    cls = getattr(stream, entry.stream)
    arrays = _inputs(entry, rng, n=120, dense=True)
    want = _outputs(entry, _function(entry, arrays, params))
    one = cls(**params)
    bars = []
    for i in range(60):
        bar = [a[i] for a in arrays]
        assert np.array_equal(np.atleast_1d(one.peek(*bar)), np.atleast_1d(one.peek(*bar)), equal_nan=True)
        bars.append(one.update(*bar))
        if i == 30:
            one = pickle.loads(pickle.dumps(one))  # the state survives mid-series
    block = one.copy().extend(*[a[60:] for a in arrays])
    rest = one.extend(*[a[60:] for a in arrays])
    assert one.bars == 120
    got = np.array(bars).reshape(60, -1)
    for k, w in enumerate(want):
        _same(got[:, k], w[:60])
        _same(_outputs(entry, block)[k], w[60:])
        _same(_outputs(entry, rest)[k], w[60:])

    # Many symbols: symbol j gets series j; symbol 1 misses bars 10 to 19 and gets them afterwards.
    symbols = 3
    others = [_inputs(entry, np.random.default_rng(j), n=120, dense=j == 2) for j in range(symbols)]
    many = cls(**params, symbols=symbols)
    head = many.extend(*[np.stack([o[k][:10] for o in others], axis=1) for k in range(len(arrays))])
    mask = np.array([True, False, True])
    ticks = [many.update(*[np.array([o[k][i] for o in others]) for k in range(len(arrays))], mask=mask)
             for i in range(10, 20)]
    late = cls(**params)
    late.extend(*[a[:10] for a in others[1]])
    missed = late.extend(*[a[10:20] for a in others[1]])
    for j, o in enumerate(others):
        w = _outputs(entry, _function(entry, o, params))
        for k in range(len(w)):
            _same(_outputs(entry, head)[k][:, j], w[k][:10])
            tick = np.array([_outputs(entry, t)[k][j] for t in ticks])
            _same(tick, np.full(10, np.nan) if j == 1 else w[k][10:20])
    assert many.bars.tolist() == [20, 10, 20]
    _same(_outputs(entry, missed)[0], _outputs(entry, _function(entry, others[1], params))[0][10:20])


@pytest.mark.parametrize("case", CASES, ids=_ids)
def test_dask_and_pandas_equal_the_function(case, rng):
    pytest.importorskip("dask.array")
    import dask.array as da
    from corvane_tools import dask as cd

    entry, params = case
    arrays = [np.stack(s) for s in zip(*[_inputs(entry, rng, n=200, dense=d) for d in (False, True)])]
    want = getattr(batch, entry.name)(*arrays, **params)
    got = cd.array(entry.name, *[da.from_array(a, chunks=(1, 200)) for a in arrays], **params)
    for g, w in zip(_outputs(entry, got), _outputs(entry, want)):
        _same(np.asarray(g.compute() if hasattr(g, "compute") else g), w)
    index = pd.date_range("2026-01-01", periods=200, freq="D")
    frame = pd.DataFrame({i.role.upper(): a[1] for i, a in zip(entry.inputs, arrays)}, index=index)
    out = getattr(ct, entry.name)(frame, **params)
    assert out.index.equals(index)
    for g, w in zip(_outputs(entry, out), _outputs(entry, want)):
        _same(np.asarray(g), w[1])


def test_atr_and_true_range_match_ta_lib(rng, goog):
    talib = pytest.importorskip("talib")
    bars = [np.ascontiguousarray(goog[k], dtype=np.float64) for k in ("high", "low", "close")]
    walk = [a.astype(np.float64) for a in matrix.drifting_bars(rng, 500)[:3]]
    for high, low, close in (bars, walk):
        tr = ct.true_range(high, low, close)
        np.testing.assert_array_equal(tr[1:], talib.TRANGE(high, low, close)[1:])
        assert tr[0] == high[0] - low[0]
        for period in (1, 2, 14, 30):
            want = talib.ATR(high, low, close, timeperiod=period)
            np.testing.assert_allclose(ct.atr(high, low, close, period), want, rtol=1e-12, atol=0)
            assert np.isnan(ct.atr(high, low, close, period)[:period]).all()
