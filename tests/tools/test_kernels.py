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
from oracles import adx, atr, keltner, macd, obv, rsi, supertrend, true_range, vwap, windows


@pytest.fixture(autouse=True)
def _module_arithmetic(module_arithmetic):
    """These tests compare every path with the module's arithmetic, NaN bars included."""

# name -> (oracle over the inputs and parameters, parameter sets to try)
ORACLES = {
    "true_range": (true_range.true_range, ({},)),
    "atr": (atr.atr, ({}, {"period": 1}, {"period": 2}, {"period": 299})),
    "williams_r": (windows.williams_r, ({}, {"period": 1}, {"period": 3}, {"period": 299})),
    "cci": (windows.cci, ({}, {"period": 2}, {"period": 7}, {"period": 299})),
    "macd": (macd.macd, ({}, {"fast": 2, "slow": 3, "signal": 1}, {"fast": 30, "slow": 5, "signal": 4},
                         {"fast": 7, "slow": 7, "signal": 2})),
    "rsi": (rsi.rsi, ({}, {"period": 2}, {"period": 299})),
    "obv": (obv.obv, ({},)),
    "adx": (adx.adx, ({}, {"period": 2}, {"period": 150})),
    "keltner": (keltner.keltner, ({}, {"period": 1, "k": 0.0}, {"period": 3, "k": 1.5})),
    "supertrend": (supertrend.supertrend, ({}, {"period": 1, "k": 0.5}, {"period": 4, "k": 1.0})),
    "vwap": (vwap.vwap, ({},)),
    "donchian": (windows.donchian, ({}, {"period": 1}, {"period": 4}, {"period": 299})),
    "bollinger": (windows.bollinger, ({}, {"period": 1}, {"period": 5, "k": 0.5}, {"period": 299, "k": 0.0})),
    "stochastic": (windows.stochastic, ({}, {"k": 1, "k_smooth": 1, "d": 1}, {"k": 4, "k_smooth": 2, "d": 5},
                                        {"k": 100, "k_smooth": 100, "d": 99})),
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
               "volume": np.abs(rng.normal(1e6, 3e5, n)), "anchor": np.arange(n, dtype=np.float64) // 37}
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
    import dask.dataframe as dd
    from corvane_tools import dask as cd

    entry, params = case
    arrays = [np.stack(s) for s in zip(*[_inputs(entry, rng, n=200, dense=d) for d in (False, True)])]
    want = getattr(batch, entry.name)(*arrays, **params)
    got = cd.array(entry.name, *[da.from_array(a, chunks=(1, 200)) for a in arrays], **params)
    for g, w in zip(_outputs(entry, got), _outputs(entry, want)):
        _same(np.asarray(g.compute() if hasattr(g, "compute") else g), w)
    # dask.frame: two symbols in long format, one partition each, rows shuffled within it.
    long = pd.concat([pd.DataFrame({"symbol": f"s{j}", "timestamp": np.arange(200),
                                    **{i.role if i.role != "anchor" else i.name: a[j]
                                       for i, a in zip(entry.inputs, arrays)}}) for j in (0, 1)])
    long = long.sample(frac=1.0, random_state=3)
    long = long.sort_values("symbol", kind="stable").reset_index(drop=True)  # rows 0-199 s0, 200-399 s1
    framed = cd.frame(entry.name, dd.from_pandas(long, npartitions=2), **params).compute()
    for j in (0, 1):
        rows = framed[framed["symbol"] == f"s{j}"].sort_values("timestamp")
        for o, w in zip(entry.output_names, _outputs(entry, want)):
            _same(rows[o].to_numpy(), w[j])
    index = pd.date_range("2026-01-01", periods=200, freq="D")
    columns = {i.role.upper(): a[1] for i, a in zip(entry.inputs, arrays) if i.role != "anchor"}
    others = {i.name: a[1] for i, a in zip(entry.inputs, arrays) if i.role == "anchor"}
    out = getattr(ct, entry.name)(pd.DataFrame(columns, index=index), **others, **params)
    assert out.index.equals(index)
    for g, w in zip(_outputs(entry, out), _outputs(entry, want)):
        _same(np.asarray(g), w[1])
    # Long format, symbols in reverse time order: each symbol's columns are its batch row.
    pytest.importorskip("dask.dataframe")
    import dask.dataframe as dd

    long = pd.concat([pd.DataFrame({"symbol": f"s{k}", "timestamp": index[::-1],
                                    **{i.role: a[k][::-1] for i, a in zip(entry.inputs, arrays)}})
                      for k in range(2)], ignore_index=True)
    done = cd.frame(entry.name, dd.from_pandas(long, npartitions=1), **params).compute()
    for k in range(2):
        rows = done[done["symbol"] == f"s{k}"].sort_values("timestamp")
        for c, w in zip(entry.output_names, _outputs(entry, want)):
            _same(rows[c].to_numpy(), w[k])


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


def _bar_sets(rng, goog):
    """(label, high, low, close, volume): the GOOG bars, a random walk, flat prices, NaN bars and
    zero volume."""
    bars = [np.ascontiguousarray(goog[k], dtype=np.float64) for k in ("high", "low", "close", "volume")]
    high, low, close, _ = (a.astype(np.float64) for a in matrix.drifting_bars(rng, 600))
    volume = np.abs(rng.normal(1e6, 3e5, 600)).round()
    flat = np.full(200, 42.5)
    holes = [a.copy() for a in (high, low, close, volume)]
    for a in holes:
        a[[150, 151, 400]] = np.nan
    quiet = volume.copy()
    quiet[100:130] = 0.0
    return [("goog", *bars), ("walk", high, low, close, volume), ("flat", flat, flat, flat, flat * 0 + 1e3),
            ("nan bars", *holes), ("zero volume", high, low, close, quiet)]


# name -> (TA-Lib's outputs in output order, parameter sets, differences of prices); each a reference
# the kernel must match to 1e-12 relative, NaN warm-up included. TA-Lib's build rounds its EMA steps
# in ways its source does not say (fused multiply-adds, differently per call site), so outputs that
# are differences of price averages (MACD's lines cross zero) are held to 1e-12 of the price level.
# After a NaN bar TA-Lib's RSI gives 50 and its DIs 0 for ever (ADX its last value), values no bar
# supports; these kernels carry the NaN on, as TA-Lib's own ATR and MACD do.
NAN_CARRIED = {"rsi", "adx"}
# Flat prices: no gain and no loss. The RSI is 50, neither side having moved, as TA-Lib 0.8.4 gives;
# older builds (0.8.1, the newest for Python 3.9) give 0, the "oversold" end, so it is checked here.
FLAT = {"rsi": lambda got, params: (got[0][params["period"]:] == 50.0).all()}
TALIB = {
    "macd": (lambda t, h, l, c, v, p: t.MACD(c, p["fast"], p["slow"], p["signal"]),
             ({"fast": 12, "slow": 26, "signal": 9}, {"fast": 2, "slow": 3, "signal": 1},
              {"fast": 30, "slow": 5, "signal": 4}, {"fast": 8, "slow": 8, "signal": 20}), True),
    "rsi": (lambda t, h, l, c, v, p: t.RSI(c, p["period"]), ({"period": 14}, {"period": 2}, {"period": 50}), False),
    "obv": (lambda t, h, l, c, v, p: t.OBV(c, v), ({},), False),
    "adx": (lambda t, h, l, c, v, p: (t.ADX(h, l, c, p["period"]), t.PLUS_DI(h, l, c, p["period"]),
                                      t.MINUS_DI(h, l, c, p["period"])),
            ({"period": 14}, {"period": 2}, {"period": 40}), False),
    "keltner": (lambda t, h, l, c, v, p: (t.EMA(c, p["period"]) + p["k"] * t.ATR(h, l, c, p["period"]),
                                          t.EMA(c, p["period"]),
                                          t.EMA(c, p["period"]) - p["k"] * t.ATR(h, l, c, p["period"])),
                ({"period": 20, "k": 2.0}, {"period": 2, "k": 0.5}), True),
}


@pytest.mark.parametrize("name", sorted(TALIB))
def test_kernels_match_ta_lib(name, rng, goog):
    talib = pytest.importorskip("talib")
    reference, param_sets, differences = TALIB[name]
    entry = R.INDICATORS[name]
    for label, high, low, close, volume in _bar_sets(rng, goog):
        by_role = {"high": high, "low": low, "close": close, "volume": volume}
        atol = 1e-12 * np.nanmax(np.abs(close)) if differences else 0.0
        for params in param_sets:
            got = _outputs(entry, _function(entry, [by_role[i.role] for i in entry.inputs], params))
            want = reference(talib, high, low, close, volume, params)
            want = [want] if len(entry.outputs) == 1 else list(want)
            if name in FLAT and label == "flat":
                assert FLAT[name](got, params)
                continue
            if name in NAN_CARRIED and label == "nan bars":
                cut = int(np.flatnonzero(np.isnan(close))[0])
                assert all(np.isnan(g[cut:]).all() for g in got)
                got, want = [g[:cut] for g in got], [w[:cut] for w in want]
            for o, g, w in zip(entry.output_names, got, want):
                np.testing.assert_allclose(g, w, rtol=1e-12, atol=atol, err_msg=f"{label} {params} {o}")


def test_several_outputs_are_named_on_every_surface(rng):
    close = _inputs(R.INDICATORS["macd"], rng, n=80)[0]
    whole = ct.macd(close)
    assert isinstance(whole, dict) and list(whole) == ["macd", "signal", "hist"]
    frame = ct.macd(pd.DataFrame({"Close": close}, index=pd.date_range("2026-01-01", periods=80)))
    assert list(frame.columns) == ["macd", "signal", "hist"]
    s = stream.Macd()
    s.extend(close[:79])
    bar = s.update(close[79])
    names = ("macd", "signal", "hist")
    assert isinstance(bar, stream.MacdBar) and len(bar) == 3 and bar.signal == whole["signal"][79]
    assert tuple(bar) == tuple(getattr(bar, k) for k in names) == tuple(whole[k][79] for k in names)
    assert pickle.loads(pickle.dumps(bar)) == bar
    assert list(batch.macd([close, close[:40]])[1]) == ["macd", "signal", "hist"]


@pytest.mark.parametrize("name", ["rsi", "adx", "supertrend"])
def test_ratio_indicators_do_not_depend_on_the_price_scale(name, rng, goog):
    # A threshold in price units (|x| < 1e-8 taken for 0) would zero the values of cheap series.
    entry = R.INDICATORS[name]
    high, low, close = (np.ascontiguousarray(goog[k], dtype=np.float64) for k in ("high", "low", "close"))
    by_role = {"high": high, "low": low, "close": close}
    scaled = {k: v * 2.0 ** -30 for k, v in by_role.items()}  # exact: a power of two
    got = _outputs(entry, _function(entry, [scaled[i.role] for i in entry.inputs], {}))
    want = _outputs(entry, _function(entry, [by_role[i.role] for i in entry.inputs], {}))
    for o, g, w in zip(entry.output_names, got, want):
        back = 2.0 ** 30 if o == "supertrend" else 1.0  # the line is in price units
        np.testing.assert_array_equal(g * back, w)


@pytest.mark.parametrize("source", ["walk", "goog"])
def test_supertrend_bands_ratchet_and_flags_mark_the_turns(source, rng, goog):
    if source == "goog":
        high, low, close = (np.ascontiguousarray(goog[k], dtype=np.float64) for k in ("high", "low", "close"))
    else:
        high, low, close, _ = (a.astype(np.float64) for a in matrix.drifting_bars(rng, 2000))
    for period, k in ((10, 3.0), (3, 1.0)):
        out = ct.supertrend(high, low, close, period, k)
        line, direction, buy, sell = (out[o] for o in ("supertrend", "direction", "buy", "sell"))
        assert np.isnan(line[:period]).all() and not np.isnan(line[period:]).any()
        d = direction[period:]
        assert set(np.unique(d)) <= {-1.0, 1.0} and d[0] == -1.0 and len(np.unique(d)) == 2
        stay_up = (d[1:] == 1) & (d[:-1] == 1)
        stay_down = (d[1:] == -1) & (d[:-1] == -1)
        steps = np.diff(line[period:])
        assert (steps[stay_up] >= 0).all() and (steps[stay_down] <= 0).all()  # the bands only ratchet
        c = close[period:]
        assert (c[d == 1] >= line[period:][d == 1]).all() and (c[d == -1] <= line[period:][d == -1]).all()
        np.testing.assert_array_equal(buy[period + 1:], ((d[1:] == 1) & (d[:-1] == -1)).astype(float))
        np.testing.assert_array_equal(sell[period + 1:], ((d[1:] == -1) & (d[:-1] == 1)).astype(float))
        assert buy[period] == sell[period] == 0.0


def test_vwap_sessions_are_the_dates_of_the_index_or_the_anchor_labels(rng):
    # Three days of 7 hourly bars, the first bar of day 2 without volume, on a zone west of UTC
    # (its dates are not those of the UTC stamps).
    index = pd.DatetimeIndex([t for d in ("2026-03-02", "2026-03-03", "2026-03-04")
                              for t in pd.date_range(f"{d} 14:00", periods=7, freq="h")]).tz_localize("America/New_York")
    high, low, close, _ = (a.astype(np.float64) for a in matrix.drifting_bars(rng, 21))
    volume = rng.integers(100, 1000, 21).astype(np.float64)
    volume[7] = 0.0
    frame = pd.DataFrame({"High": high, "Low": low, "Close": close, "Volume": volume}, index=index)
    got = ct.vwap(frame)
    day = index.date
    want = np.empty(21)
    for d in np.unique(day):
        at = day == d
        typical = (high[at] + low[at] + close[at]) / 3
        with np.errstate(invalid="ignore"):
            want[at] = np.cumsum(typical * volume[at]) / np.cumsum(volume[at])
    assert isinstance(got, pd.Series) and got.name == "vwap" and got.index.equals(index)
    np.testing.assert_allclose(got.to_numpy(), want, rtol=1e-12)
    assert np.isnan(got.iloc[7]) and not np.isnan(got.iloc[8])  # nothing traded yet: no price
    labels = np.repeat([5.0, 6.0, 9.0], 7)
    _same(ct.vwap(high, low, close, volume, labels), got.to_numpy())
    s = stream.Vwap()
    _same(np.array([s.update(*bar) for bar in zip(high, low, close, volume, labels)]), got.to_numpy())
    with pytest.raises(TypeError, match="anchor='session' needs the bars on a DatetimeIndex"):
        ct.vwap(high, low, close, volume)
    with pytest.raises(ValueError, match="anchor='week' is not known"):
        ct.vwap(frame, anchor="week")
