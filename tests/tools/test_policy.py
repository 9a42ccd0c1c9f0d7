"""The data policy on every surface: missing bars, bar-0 stand-ins, short series, the index."""

from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

import corvane
import corvane_tools as ct
from conftest import same_bits
from corvane_tools import _registry as R
from corvane_tools import batch, stream

GOOD = {"alpha": 0.3, "length": 5.5, "period": 4, "range_period": 3, "range_multiplier": 1.5,
        "swing_period": 3, "swing_multiplier": 1.5, "amplitude": 3, "channel_deviation": 1.25}
FUNCTIONS = R.for_surface("function")
CAUSAL = [e for e in FUNCTIONS if e.name != "run_nwe"]  # the smoother reads every row by design
DAYS = pd.date_range("2024-01-01", periods=60, freq="D")


def params_of(entry):
    return {p.name: GOOD[p.name] for p in entry.params if p.name in GOOD}


def prices(rng, bars=60, seed_shift=0.0):
    x = 100.0 + seed_shift + np.cumsum(rng.standard_normal(bars))
    # anchor: session labels (vwap's), seven bars a session
    return {"high": x + 1.0, "low": x - 1.0, "close": x, "range": np.full(bars, 2.0),
            "volume": 1000.0 + 10.0 * np.arange(bars) % 7.0,
            "anchor": (np.arange(bars) // 7).astype(np.float64)}


def inputs_of(entry, values):
    """Inputs as the function takes them; run_nwe's points as one column."""
    if entry.inputs[0].ndim == 2:
        return [values["close"]]
    return [values[i.role] for i in entry.inputs]


def columns(entry, result):
    """A result of any surface as one NumPy array per output."""
    if isinstance(result, pd.Series):
        return [result.to_numpy()]
    if isinstance(result, pd.DataFrame):
        return [result[name].to_numpy() for name in entry.output_names]
    if isinstance(result, dict):
        return [np.asarray(result[name]) for name in entry.output_names]
    if result.ndim == 2 and len(entry.outputs) == 3:
        return [result[:, k] for k in range(3)]
    return [result]


def missing_value(out):
    return 0 if out.dtype == "flag" else np.nan


def with_gap(values, name="close", bars=(10, 11, 12)):
    values = {k: v.copy() for k, v in values.items()}
    values[name][list(bars)] = np.nan
    return values


# --- missing bars ----------------------------------------------------------------------------

@pytest.mark.parametrize("surface, module", [("function", ct), ("batch", batch)])
def test_every_function_of_the_registry_takes_the_options(surface, module):
    import inspect

    for entry in R.for_surface(surface):
        params = inspect.signature(getattr(module, entry.name)).parameters
        assert params["nan"].default == "skip" and params["placeholders"].default == "blank", entry.name
    for entry in R.for_surface("stream"):
        params = inspect.signature(getattr(stream, entry.stream)).parameters
        assert params["nan"].default == "skip" and params["placeholders"].default == "blank", entry.name


@pytest.mark.parametrize("entry", FUNCTIONS, ids=lambda e: e.name)
def test_skip_is_the_indicator_over_the_existing_bars_put_back(entry, rng):
    values = with_gap(prices(rng))
    if len(entry.inputs) > 1:
        last = [i for i in entry.inputs if i.gaps][-1]
        values[last.role][30] = np.nan  # a gap in another input counts too
    for i in entry.inputs:
        if i.role == "anchor":
            values[i.role][40] = np.nan  # a session of its own, not a missing bar
    series = [pd.Series(v, index=DAYS) for v in inputs_of(entry, values)]
    got = getattr(ct, entry.name)(*series, **params_of(entry))
    keep = ~np.any([s.isna().to_numpy() for s, i in zip(series, entry.inputs) if i.gaps], axis=0)
    clean = getattr(ct, entry.name)(*[s[keep] for s in series], **params_of(entry))
    assert got.index.equals(DAYS)
    for out, g, want in zip(entry.outputs, columns(entry, got), columns(entry, clean)):
        assert same_bits(g[keep], want), out.name
        fill = np.full((~keep).sum(), missing_value(out), dtype=g.dtype)
        assert same_bits(g[~keep], fill, nan_payloads=False), out.name


def test_range_filter_holds_through_a_range_that_is_not_there_yet(rng):
    # r's NaN is range_size's warm-up, not a missing bar: the composition stays sarvinto_swing.
    for x in (prices(rng)["close"], with_gap(prices(rng))["close"]):
        composed = ct.range_filter(x, ct.range_size(x, 3, 1.5))
        assert same_bits(composed, ct.sarvinto_swing(x, 3, 1.5))
    b = batch.range_filter(np.stack([x]), np.stack([ct.range_size(x, 3, 1.5)]))
    assert same_bits(b[0], ct.sarvinto_swing(x, 3, 1.5))
    s = stream.RangeFilter()
    r = ct.range_size(x, 3, 1.5)
    rows = np.array([s.update(a, b) for a, b in zip(x, r)])
    assert same_bits(rows, ct.sarvinto_swing(x, 3, 1.5), nan_payloads=False)


def test_a_gap_no_longer_ends_the_series(rng):
    # Three missing bars at bar 100 of 3000: every later bar still has a value.
    x = 100.0 + np.cumsum(rng.standard_normal(3000))
    x[100:103] = np.nan
    for got in (ct.ewma(x, 0.1), ct.ema2(x, 9), ct.tema3(x, 9)):
        assert np.isnan(got[100:103]).all() and not np.isnan(got[103:]).any()
    assert np.isnan(ct.ewma(x, 0.1, nan="propagate")[103:]).all()


MODULE_CALLS = {
    "ewma": lambda v: (v["close"], 0.3),
    "ema2": lambda v: (v["close"], 5.5),
    "tema3": lambda v: (v["close"], 5.5),
    "range_size": lambda v: (v["close"], 3, 1.5),
    "range_filter": lambda v: (v["close"], v["range"]),
    "sarvinto_swing": lambda v: (v["close"], 3, 1.5),
    "halftrend": lambda v: (v["high"], v["low"], v["close"], v["range"], 3, 1.25),
}


@pytest.mark.parametrize("name", MODULE_CALLS)
def test_propagate_is_the_module_bit_for_bit(name, rng):
    entry = R.get(name)
    values = with_gap(prices(rng))
    values["close"][0] = np.float32(np.nan) if entry.dtype == np.float32 else -np.nan  # a payload
    args = [np.asarray(a, dtype=entry.dtype) if isinstance(a, np.ndarray) else a
            for a in MODULE_CALLS[name](values)]
    want = getattr(corvane, name)(*args)
    arrays = [pd.Series(v, index=DAYS) for v in inputs_of(entry, values)]
    got = getattr(ct, name)(*arrays, **params_of(entry), nan="propagate", placeholders="module")
    for g, w in zip(columns(entry, got), columns(entry, want)):
        assert same_bits(g, w)


def test_propagate_keeps_the_module_window_means(rng):
    x = with_gap(prices(rng))["close"]
    for name in ("sma", "ema"):
        got = getattr(ct, name)(x, 4, nan="propagate")
        assert same_bits(got[3:], corvane.ema(x, 4)) and np.isnan(got[:3]).all()


def test_raise_names_the_first_missing_bar_by_position_and_label(rng):
    values = with_gap(prices(rng), "low", (7,))
    frame = pd.DataFrame(values, index=DAYS)
    tail = ("drop or fill the missing bars first (e.g. df.dropna() or df.ffill()), or pass "
            "nan='skip' to run over the bars that exist")
    with pytest.raises(ValueError) as info:
        ct.halftrend(frame, nan="raise")
    assert str(info.value) == f"halftrend: bar 7 (2024-01-08 00:00:00) is missing (low is NaN); {tail}"
    with pytest.raises(ValueError) as info:
        ct.true_range(values["high"], values["low"], values["close"], nan="raise")
    assert str(info.value) == f"true_range: bar 7 is missing (low is NaN); {tail}"
    wide = pd.DataFrame({"A": values["high"] * 0 + 1.0, "B": values["low"]}, index=DAYS)
    with pytest.raises(ValueError) as info:
        batch.ewma(wide, 0.3, nan="raise")
    assert str(info.value) == f"ewma: series['B'] bar 7 (2024-01-08 00:00:00) is missing (series is NaN); {tail}"
    with pytest.raises(ValueError) as info:
        stream.Ewma(0.3, nan="raise").extend(values["low"].astype(np.float32))
    assert str(info.value) == f"ewma: bar 7 is missing (series is NaN); {tail}"
    assert ct.halftrend(frame.dropna(), nan="raise").shape == (59, 7)


# --- every surface gives the function's bits --------------------------------------------------

def universe(entry, rng, symbols=3, bars=60):
    """Per input a (symbols, bars) array, gaps at different bars in each symbol but the first."""
    sets = [prices(rng, bars, 10.0 * s) for s in range(symbols)]
    for s, v in enumerate(sets[1:], 1):
        v["close"][[5 + s, 20 + 3 * s]] = np.nan
    if symbols > 1:
        sets[-1]["high"][40] = np.nan
    return [np.stack([inputs_of(entry, v)[k] for v in sets]).astype(i.dtype)
            for k, i in enumerate(entry.inputs)]


def function_rows(entry, arrays, **options):
    fn = getattr(ct, entry.name)
    return [columns(entry, fn(*(a[s] for a in arrays), **params_of(entry), **options))
            for s in range(arrays[0].shape[0])]


@pytest.mark.parametrize("entry", R.for_surface("batch"), ids=lambda e: e.name)
def test_batch_rows_ragged_lists_and_wide_frames_equal_the_function(entry, rng):
    arrays = universe(entry, rng)
    params = list(params_of(entry).values())
    fn = getattr(batch, entry.name)
    want = function_rows(entry, arrays)
    trim = 3 if entry.name == "ema" else 0  # the module's ema: the full windows only
    got = fn(*arrays, *params)
    for s, w in enumerate(want):
        row = columns(entry, {k: v[s] for k, v in got.items()} if isinstance(got, dict) else got[s])
        assert all(same_bits(g, c[trim:]) for g, c in zip(row, w)), s
    # a ragged list with a series too short for a first value
    ragged = [[a[0], a[1][:2], a[2]] for a in arrays]
    got = fn(*ragged, *params)
    for s, series in enumerate(zip(*ragged)):
        expect = columns(entry, getattr(ct, entry.name)(*series, **params_of(entry)))
        assert all(same_bits(g, c[trim:] if len(c) > trim else c[:0])
                   for g, c in zip(columns(entry, got[s]), expect)), s
    frames = [pd.DataFrame(a.T, index=DAYS, columns=list("ABC")) for a in arrays]
    got = fn(*frames, *params)
    for s, symbol in enumerate("ABC"):
        parts = got if isinstance(got, dict) else {entry.output_names[0]: got}
        for out, c in zip(entry.outputs, want[s]):
            assert same_bits(parts[out.name][symbol].to_numpy(), c), (symbol, out.name)


def _garbage_like(result):
    """Result arrays of the same layout filled with bytes 0x7F, so every element left unwritten shows."""
    if isinstance(result, dict):
        return {k: _garbage_like(v) for k, v in result.items()}
    if isinstance(result, list):
        return [_garbage_like(v) for v in result]
    out = np.empty_like(result)
    out[...] = np.full(result.dtype.itemsize, 0x7F, np.uint8).view(result.dtype)[0]
    return out


def _same_tree(a, b):
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same_tree(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(_same_tree(x, y) for x, y in zip(a, b))
    return same_bits(a, b)


@pytest.mark.parametrize("entry", R.for_surface("batch"), ids=lambda e: e.name)
def test_batch_out_gets_the_policy_result(entry, rng):
    # Gaps in some rows (rerun per series, written over the rows), in every row (the universe
    # per series, copied in), a ragged list with a gap and a series too short for a first value.
    arrays = universe(entry, rng)
    params = list(params_of(entry).values())
    every = [a.copy() for a in arrays]
    every[0][0, 15] = np.nan
    ragged = [[a[0], a[1][:2], a[2]] for a in arrays]
    fn = getattr(batch, entry.name)
    for data in (arrays, every, ragged):
        fresh = fn(*data, *params)
        out = _garbage_like(fresh)
        got = fn(*data, *params, out=out)
        assert _same_tree(got, fresh) and _same_tree(out, fresh)
    with pytest.raises(ValueError, match=f"^{entry.name}: out"):  # the plain call's check, kept
        fn(*ragged, *params, out=out[:2])


@pytest.mark.parametrize("entry", R.for_surface("stream"), ids=lambda e: e.name)
def test_stream_bars_and_ticks_equal_the_function(entry, rng):
    arrays = universe(entry, rng)
    want = function_rows(entry, arrays)
    cls = getattr(stream, entry.stream)
    params = params_of(entry)
    one = cls(**params)
    bars = [one.update(*(a[0, t] for a in arrays)) for t in range(arrays[0].shape[1])]
    for k, out in enumerate(entry.outputs):
        values = [b if len(entry.outputs) == 1 else b[k] for b in bars]
        got = np.array([np.nan if v is None else v for v in values], dtype=want[0][k].dtype)
        assert same_bits(got, want[0][k], nan_payloads=entry.name != "ema"), out.name
    many = cls(**params, symbols=3)
    ticks = [many.update(*(a[:, t] for a in arrays)) for t in range(arrays[0].shape[1])]
    for s in range(3):
        for k, out in enumerate(entry.outputs):
            got = np.array([columns(entry, t)[k][s] for t in ticks])
            assert same_bits(got.astype(want[s][k].dtype), want[s][k], nan_payloads=False), (s, out.name)
    block = cls(**params).extend(*(a[1] for a in arrays))
    trim = 3 if entry.name == "ema" else 0
    assert all(same_bits(g, w[trim:]) for g, w in zip(columns(entry, block), want[1]))


def test_a_missing_bar_leaves_a_stream_as_it_was(rng):
    x = prices(rng)["close"]
    gap = x.copy()
    gap[10] = np.nan
    skipped, clean = stream.Tema3(5.0), stream.Tema3(5.0)
    for t, v in enumerate(gap):
        got = skipped.update(v)
        if t == 10:
            assert np.isnan(got) and skipped.bars == 10
            continue
        assert same_bits(np.array([got]), np.array([clean.update(v)]))
    assert skipped.native.__getstate__() == clean.native.__getstate__()
    assert np.isnan(skipped.peek(np.nan)) and skipped.peek(1.0) == clean.peek(1.0)
    many = stream.Tema3(5.0, symbols=2)
    many.extend(np.stack([x[:5], x[:5]], axis=1).astype(np.float32))
    tick = np.array([np.nan, 1.0], dtype=np.float32)
    assert np.isnan(many.peek(tick)[0]) and np.isnan(many.update(tick)[0])
    assert many.bars.tolist() == [5, 6]
    flags = stream.HalfTrend().update(np.nan, 1.0, 1.0, 1.0)
    assert flags.buy == 0 and flags.sell == 0 and np.isnan(flags.halftrend)


def test_copies_and_pickles_keep_the_policy_and_the_first_bar(rng):
    import pickle

    v = prices(rng, 10)
    bars = [np.asarray(v[k], dtype=np.float32) for k in ("high", "low", "close", "range")]
    fresh = stream.HalfTrend(nan="raise")
    for twin in (fresh.copy(), pickle.loads(pickle.dumps(fresh))):
        assert np.isnan(twin.update(*(b[0] for b in bars)).atrHigh)  # still its first bar
        with pytest.raises(ValueError, match="^halftrend: bar 1 is missing"):
            twin.update(np.nan, 1.0, 1.0, 1.0)
    fresh.extend(*(b[:5] for b in bars))
    for twin in (fresh.copy(), pickle.loads(pickle.dumps(fresh))):
        assert repr(twin) == repr(fresh) and "nan='raise'" in repr(twin)
        assert twin.update(*(b[5] for b in bars)) == fresh.copy().update(*(b[5] for b in bars))


def test_dask_array_equals_batch(rng):
    da = pytest.importorskip("dask.array")
    from corvane_tools import dask as cdask

    names = ("ewma", "sarvinto_swing", "halftrend", "macd", "vwap")  # macd: outputs stacked
    for name, options in [(n, o) for n in names for o in ({}, {"nan": "propagate"})]:
        entry = R.get(name)
        arrays = universe(entry, rng)
        want = getattr(batch, name)(*arrays, *params_of(entry).values(), **options)
        lazy = cdask.array(name, *(da.from_array(a, chunks=(1, -1)) for a in arrays),
                           *params_of(entry).values(), **options)
        got = {k: v.compute(scheduler="sync") for k, v in lazy.items()} if isinstance(lazy, dict) \
            else lazy.compute(scheduler="sync")
        for g, w in zip(columns(entry, got), columns(entry, want)):
            assert same_bits(g, w), (name, options)


# --- no look-ahead ------------------------------------------------------------------------

@pytest.mark.parametrize("entry", CAUSAL, ids=lambda e: e.name)
def test_no_earlier_result_changes_when_bars_are_appended_or_the_last_changes(entry, rng):
    values = prices(rng, 80)
    fn = getattr(ct, entry.name)

    def run(cut, last_scale=1.0):
        v = {k: a[:cut].copy() for k, a in values.items()}
        for k in ("high", "low", "close"):
            v[k][-1] *= last_scale
        return columns(entry, fn(*inputs_of(entry, v), **params_of(entry)))

    short, full, changed = run(60), run(80), run(80, 0.3)
    for s, f, c in zip(short, full, changed):
        assert same_bits(f[:60], s) and same_bits(c[:79], f[:79])
    if "batch" in entry.surfaces:
        grid = lambda cut: getattr(batch, entry.name)(  # noqa: E731
            *[np.stack([a]) for a in inputs_of(entry, {k: v[:cut] for k, v in values.items()})],
            *params_of(entry).values())
        row = lambda got: {k: v[0] for k, v in got.items()} if isinstance(got, dict) else got[0]  # noqa: E731
        first, later = columns(entry, row(grid(60))), columns(entry, row(grid(80)))
        assert all(same_bits(b[:len(a)], a) for a, b in zip(first, later) if entry.name != "ema")


def test_the_module_switch_gives_the_bar_zero_values(rng):
    v = prices(rng, 30)
    ht = ct.halftrend(v["high"], v["low"], v["close"], placeholders="module")
    assert ht["atrHigh"][0] == np.float32(v["high"][0]) - np.float32(v["low"][0])
    bands = ct.range_filter(v["close"], v["range"], placeholders="module")
    assert (bands[0, :2] == 0.0).all()
    assert np.isnan(ct.range_filter(v["close"], v["range"])[0, :2]).all()


# --- warm-up ------------------------------------------------------------------------------

WARM_UP = [
    ("sma", lambda s: ct.sma(s, 5)),
    ("ema", lambda s: ct.ema(s, 5)),
    ("range_size", lambda s: ct.range_size(s, 3, 1.0)),
    ("sarvinto_swing", lambda s: ct.sarvinto_swing(s, 3, 1.0)),
    ("atr", lambda s: ct.atr(s + 1, s - 1, s, 14)),
    ("halftrend", lambda s: ct.halftrend(s + 1, s - 1, s, amplitude=5)),
    ("run_nwe", lambda s: ct.run_nwe(s)),
]


@pytest.mark.parametrize("name, call", WARM_UP, ids=[c[0] for c in WARM_UP])
def test_too_few_bars_give_nan_of_full_length(name, call):
    s = pd.Series([100.0, 101.5, 99.25], index=DAYS[:3])
    got = call(s)
    assert got.index.equals(s.index)
    for out, values in zip(R.get(name).outputs, columns(R.get(name), got)):
        assert same_bits(values, np.full(3, missing_value(out), dtype=values.dtype), nan_payloads=False)


def test_short_series_on_the_other_surfaces_and_bad_parameters_still_raise():
    x = np.array([[100.0, 101.0, 102.0]])
    assert np.isnan(batch.range_size(x, 3, 1.0)).all() and batch.ema(x, 5).shape == (1, 0)
    ht = batch.halftrend(*[x.astype(np.float32)] * 4, 5)
    assert np.isnan(ht["halftrend"]).all() and not ht["buy"].any()
    with pytest.raises(ValueError, match="period=0 is out of range"):
        ct.sma(x[0], 0)
    with pytest.raises(ValueError, match="period=0 is out of range"):
        batch.ema(x, 0)


# --- the index ----------------------------------------------------------------------------

def test_shuffled_or_repeated_dates_are_refused_with_the_fix(rng):
    close = pd.Series(prices(rng, 6)["close"], index=DAYS[:6])
    shuffled = close.iloc[[0, 1, 3, 2, 4, 5]]
    with pytest.raises(ValueError) as info:
        ct.ewma(shuffled, 0.3)
    assert str(info.value) == (
        "ewma: the index is not increasing: 2024-01-03 00:00:00 at position 3 comes after "
        "2024-01-04 00:00:00; sort the bars first, e.g. df = df.sort_index() (or "
        "df.sort_values('date') for a date column)")
    repeated = close.iloc[[0, 1, 2, 2, 3, 4]]
    with pytest.raises(ValueError) as info:
        ct.halftrend(pd.DataFrame({"high": repeated + 1, "low": repeated - 1, "close": repeated}))
    assert str(info.value) == (
        "halftrend: the index has a duplicate date 2024-01-03 00:00:00 at position 3; keep one bar "
        "per date first, e.g. df = df[~df.index.duplicated(keep='last')] (or "
        "df.drop_duplicates('date', keep='last') for a date column)")
    with pytest.raises(ValueError, match="^ewma: the index is not increasing"):
        batch.ewma(pd.DataFrame({"A": shuffled}), 0.3)
    assert same_bits(ct.ewma(shuffled.sort_index(), 0.3).to_numpy(), ct.ewma(close, 0.3).to_numpy())
    ct.ewma(close.set_axis(list("fedcba")), 0.3)  # labels that are not dates say nothing of order


def test_dask_frame_gives_each_symbol_the_function(rng):
    # Symbols' bars with gaps, interleaved in one partition: each symbol is its function.
    dd = pytest.importorskip("dask.dataframe")
    from corvane_tools import dask as cdask

    entry = R.get("adx")
    arrays = universe(entry, rng)
    want = function_rows(entry, arrays)
    symbols, bars = arrays[0].shape
    long = pd.DataFrame({"symbol": np.tile(list("ABC"), bars), "timestamp": np.repeat(DAYS, symbols),
                         **{i.role: a.T.ravel() for i, a in zip(entry.inputs, arrays)}})
    got = cdask.frame("adx", dd.from_pandas(long, npartitions=1), 4).compute(scheduler="sync")
    for s, symbol in enumerate("ABC"):
        rows = got[got["symbol"] == symbol]
        for out, w in zip(entry.outputs, want[s]):
            assert same_bits(rows[out.name].to_numpy(), w), (symbol, out.name)


def test_a_long_frame_with_a_repeated_date_is_refused():
    dd = pytest.importorskip("dask.dataframe")
    from corvane_tools import dask as cdask

    stamps = pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-02", "2024-01-01"])
    long = pd.DataFrame({"symbol": ["A", "A", "A", "B"], "timestamp": stamps, "close": [1.0, 2, 3, 4]})
    lazy = cdask.frame("ewma", dd.from_pandas(long, npartitions=1), 0.5)
    with pytest.raises(ValueError, match=r"^ewma: the timestamp column of 'A' has a duplicate date "
                                         r"2024-01-02 00:00:00 at position 2; keep one bar per date"):
        lazy.compute(scheduler="sync")


# --- the options themselves -----------------------------------------------------------------

def test_a_bad_option_is_refused_alike_on_every_surface():
    x = np.ones((2, 5))
    message = ("ewma: nan='drop' is not one of 'skip', 'propagate', 'raise' (skip: run over the bars "
               "that exist; propagate: the module's arithmetic; raise: refuse missing bars)")
    calls = [lambda: ct.ewma(x[0], 0.3, nan="drop"), lambda: batch.ewma(x, 0.3, nan="drop"),
             lambda: stream.Ewma(0.3, nan="drop")]
    try:
        import dask.array as da

        from corvane_tools import dask as cdask
        calls.append(lambda: cdask.array("ewma", da.from_array(x), 0.3, nan="drop"))
    except ImportError:
        pass
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message
    with pytest.raises(TypeError, match="^sma: placeholders=1 is not one of 'blank', 'module'"):
        ct.sma(x[0], 2, placeholders=1)
