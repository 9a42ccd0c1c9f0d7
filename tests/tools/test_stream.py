"""Stream types against the corvane functions: every bar, bit for bit, however the bars arrive."""

import copy
import pickle

import numpy as np
import pytest

import corvane
import matrix
from conftest import same_bits
from corvane_tools import _engine, stream


@pytest.fixture(autouse=True)
def _module_arithmetic(module_arithmetic):
    """These tests compare every path with the module's arithmetic, NaN bars included."""

F32, F64 = np.float32, np.float64

def quietly(fn, *args):
    """fn(*args) without NumPy's floating-point warnings: the functions report what NumPy meets in the
    special values (inf - inf in a window); the streams do not."""
    with np.errstate(all="ignore"):
        return fn(*args)


HT_KEYS = ["halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell"]


def walk(rng, n, dtype, specials=True):
    """A random walk with NaNs of several payloads, infinities and signed zeros sprinkled in."""
    x = matrix.walk(rng, n, dtype=dtype)
    if specials:
        picks = rng.choice(n, size=max(1, n // 40), replace=False)
        pool = [matrix.nan(dtype, 5), matrix.nan(dtype, 0x1234, negative=True), dtype(np.inf),
                dtype(-np.inf), dtype(0.0), dtype(-0.0), matrix.nan(dtype, signalling=True)]
        for k, i in enumerate(picks):
            x[i] = pool[k % len(pool)]
    return x


def ht_bars(rng, n, specials=True):
    close = walk(rng, n, F32, specials)
    with np.errstate(invalid="ignore"):  # arithmetic on a signalling NaN
        high = (close + np.abs(rng.normal(scale=0.8, size=n))).astype(F32)
        low = (close - np.abs(rng.normal(scale=0.8, size=n))).astype(F32)
    if specials:  # zero and NaN windows go to NumPy's own reductions
        for series in (high, low):
            picks = rng.choice(n, size=n // 30, replace=False)
            series[picks[::3]] = 0.0
            series[picks[1::3]] = -0.0
            series[picks[2::3]] = matrix.nan(F32, 7)
    return high, low, close, quietly(np.subtract, high, low).astype(F32)


# Each case: the stream's constructor, the function over whole series, and the input builder.
class Case:
    def __init__(self, name, make, batch, inputs):
        self.name, self.make, self.batch, self.inputs = name, make, batch, inputs

    def __repr__(self):
        return self.name


CASES = [
    Case("ewma", lambda: stream.Ewma(0.3), lambda x: {"v": corvane.ewma(x, 0.3)}, lambda rng, n: [walk(rng, n, F32)]),
    Case("ema2", lambda: stream.Ema2(7.5), lambda x: {"v": corvane.ema2(x, 7.5)}, lambda rng, n: [walk(rng, n, F32)]),
    Case("tema3", lambda: stream.Tema3(9), lambda x: {"v": corvane.tema3(x, 9)}, lambda rng, n: [walk(rng, n, F32)]),
    Case("tema3-1", lambda: stream.Tema3(1.0), lambda x: {"v": corvane.tema3(x, 1.0)},
         lambda rng, n: [walk(rng, n, F32)]),
    Case("ema", lambda: stream.Ema(6), lambda x: {"v": corvane.ema(x, 6)}, lambda rng, n: [walk(rng, n, F64)]),
    Case("ema-1", lambda: stream.Ema(1), lambda x: {"v": corvane.ema(x, 1)}, lambda rng, n: [walk(rng, n, F64)]),
    Case("ema-33", lambda: stream.Ema(33), lambda x: {"v": corvane.ema(x, 33)}, lambda rng, n: [walk(rng, n, F64)]),
    Case("range_size", lambda: stream.RangeSize(5, 2.5), lambda x: {"v": corvane.range_size(x, 5, 2.5)},
         lambda rng, n: [walk(rng, n, F64)]),
    Case("range_size-1", lambda: stream.RangeSize(1, 3.0), lambda x: {"v": corvane.range_size(x, 1, 3.0)},
         lambda rng, n: [walk(rng, n, F64)]),
    Case("range_filter", lambda: stream.RangeFilter(), lambda x, r: {"v": corvane.range_filter(x, r)},
         lambda rng, n: [walk(rng, n, F64), np.abs(quietly(np.subtract, walk(rng, n, F64), 100))]),
    Case("sarvinto_swing", lambda: stream.SarvintoSwing(4, 1.5), lambda x: {"v": corvane.sarvinto_swing(x, 4, 1.5)},
         lambda rng, n: [walk(rng, n, F64)]),
    Case("halftrend", lambda: stream.HalfTrend(), lambda *b: corvane.halftrend(*b), lambda rng, n: list(ht_bars(rng, n))),
    Case("halftrend-5", lambda: stream.HalfTrend(5, 1.25), lambda *b: corvane.halftrend(*b, 5, 1.25),
         lambda rng, n: list(ht_bars(rng, n))),
    # Past the windows short enough to scan: the queues of sliding extremes.
    Case("halftrend-20", lambda: stream.HalfTrend(20, 2.0), lambda *b: corvane.halftrend(*b, 20, 2.0),
         lambda rng, n: list(ht_bars(rng, n))),
]


class Bars(np.ndarray):
    """An ndarray subclass: halftrend then takes its step-by-step path."""


def expected(case, inputs):
    """The function over the whole series; bar-0 buy/sell as a stream gives them (see test below)."""
    if case.name.startswith("halftrend"):
        inputs = [a.view(Bars) for a in inputs]
    result = {k: np.asarray(v).view(np.ndarray) for k, v in quietly(case.batch, *inputs).items()}
    if "buy" in result:
        result["buy"] = result["buy"].copy()
        result["buy"][0] = 0
    return result


def from_updates(case, values):
    """Per-bar update results as the function's arrays (Ema: only full windows)."""
    if case.name.startswith("halftrend"):
        dtypes = [F32] * 5 + [np.asarray(np.where([True], 1, 0)).dtype] * 2
        return {k: np.array([getattr(v, k) for v in values], dtype=d) for k, d in zip(HT_KEYS, dtypes)}
    if case.name.startswith(("range_filter", "sarvinto")):
        return {"v": np.array(values, dtype=F64).reshape(-1, 3)}
    if case.name.startswith("ema"):
        if case.name.startswith("ema2"):
            return {"v": np.array(values, dtype=F32)}
        return {"v": np.array([v for v in values if v is not None], dtype=F64)}
    return {"v": np.array(values, dtype=F32 if values and isinstance(values[0], F32) else F64)}


def as_dict(result):
    return {k: np.asarray(v) for k, v in result.items()} if isinstance(result, dict) else {"v": result}


def concat(parts):
    return {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}


def assert_same(got, want, context=""):
    assert list(got) == list(want), context
    for key in want:
        assert same_bits(got[key], want[key]), (context, key)


def feed_one_at_a_time(s, case, inputs):
    return from_updates(case, [s.update(*(a[i] for a in inputs)) for i in range(len(inputs[0]))])


def feed_random_blocks(s, case, inputs, rng):
    n, parts, i = len(inputs[0]), [], 0
    while i < n:
        k = int(rng.integers(0, 40))  # empty blocks included
        parts.append(as_dict(s.extend(*(a[i:i + k] for a in inputs))))
        i += k
    return concat(parts)


def feed_mixed_with_peeks(s, case, inputs, rng):
    """Single bars, blocks, and peeks of the next bar and of made-up bars, which must not commit."""
    n, parts, i = len(inputs[0]), [], 0
    while i < n:
        choice = rng.integers(0, 3)
        if choice == 0:
            bogus = [a[int(rng.integers(0, n))] for a in inputs]
            s.peek(*bogus)
            peeked = s.peek(*(a[i] for a in inputs))
            got = s.update(*(a[i] for a in inputs))
            assert repr(peeked) == repr(got)
            parts.append(from_updates(case, [got]))
            i += 1
        else:
            k = int(rng.integers(1, 25))
            parts.append(as_dict(s.extend(*(a[i:i + k] for a in inputs))))
            i += k
    return concat(parts)


@pytest.mark.parametrize("case", CASES, ids=repr)
@pytest.mark.parametrize("how", ["one_at_a_time", "random_blocks", "mixed_with_peeks"])
def test_every_bar_equals_the_function(case, how, rng):
    inputs = case.inputs(rng, 600)
    s = case.make()
    if how == "one_at_a_time":
        got = feed_one_at_a_time(s, case, inputs)
    elif how == "random_blocks":
        got = feed_random_blocks(s, case, inputs, rng)
    else:
        got = feed_mixed_with_peeks(s, case, inputs, rng)
    assert_same(got, expected(case, inputs), how)
    assert s.bars == len(inputs[0])


@pytest.mark.parametrize("amplitude, channel_deviation", [(2, 2.0), (5, 1.25), (1, 0.5)])
def test_goog_halftrend_and_swing(goog, amplitude, channel_deviation):
    high, low, close = (goog[k].astype(F32) for k in ("high", "low", "close"))
    bars = [high, low, close, (high - low).astype(F32)]
    s = stream.HalfTrend(amplitude, channel_deviation)
    half = len(high) // 2
    first = as_dict(s.extend(*(b[:half] for b in bars)))
    rest = from_updates(CASES[-2], [s.update(*(b[i] for b in bars)) for i in range(half, len(high))])
    want = corvane.halftrend(*bars, amplitude, channel_deviation)
    got = concat([first, rest])
    for key in HT_KEYS:
        assert same_bits(got[key][1:], np.asarray(want[key])[1:]), key

    closes = goog["close"].astype(F64)
    swing = stream.SarvintoSwing(10, 3.0)
    rows = [swing.update(v) for v in closes]
    assert same_bits(np.array(rows), corvane.sarvinto_swing(closes, 10, 3.0))


def test_halftrend_bar_zero_signals_are_zero_where_the_function_wraps():
    # The function's bar-0 buy compares with the last bar; a stream only has the bars so far.
    rng = np.random.default_rng(3)
    for _ in range(20):
        bars = ht_bars(rng, 60, specials=False)
        want = corvane.halftrend(*bars)
        s = stream.HalfTrend()
        got = s.extend(*bars)
        assert got["buy"][0] == 0 and got["sell"][0] == 0
        if want["buy"][0] == 1:
            return
    pytest.fail("no series ended in a down-trend")


def test_halftrend_equals_both_paths_of_the_function_where_nans_meet():
    # NaN and zero windows, NaN channel values meeting a NaN line: the one-pass loop the function
    # runs on plain arrays and its step-by-step path (a subclass) give the stream's bits.
    met = 0
    for seed in range(10):
        bars = ht_bars(np.random.default_rng(seed), 600)
        got = stream.HalfTrend().extend(*bars)
        met += int((np.isnan(got["halftrend"]) & np.isnan(bars[3])).sum())
        plain, subclass = bars, [b.view(Bars) for b in bars]
        for want in (quietly(corvane.halftrend, *plain), quietly(corvane.halftrend, *subclass)):
            for key in HT_KEYS:
                assert same_bits(got[key][1:], np.asarray(want[key])[1:]), (seed, key)
    assert met > 0


def test_extend_returns_the_function_structure(rng):
    x32, x64 = walk(rng, 50, F32), walk(rng, 50, F64)
    tema = stream.Tema3(4).extend(x32)
    assert tema.dtype == F32 and tema.shape == (50,)
    rows = stream.SarvintoSwing(3, 2.0).extend(x64)
    want = corvane.sarvinto_swing(x64, 3, 2.0)
    assert rows.shape == (50, 3) and rows.flags.f_contiguous == want.flags.f_contiguous
    ht = stream.HalfTrend().extend(*ht_bars(rng, 50))
    want_ht = corvane.halftrend(*ht_bars(np.random.default_rng(0), 50))
    assert list(ht) == HT_KEYS and all(ht[k].dtype == want_ht[k].dtype for k in HT_KEYS)
    # Ema: only the full windows, also when they end in a later block; empty on a short fresh block.
    e = stream.Ema(5)
    assert e.extend(x64[:3]).shape == (0,)
    assert same_bits(e.extend(x64[3:]), corvane.ema(x64, 5))
    assert stream.Ema(5).update(1.0) is None


def test_short_range_size_history_gives_the_warm_up_nans(rng):
    # corvane.range_size refuses a series shorter than 3 * (period - 1); the stream's first bars get
    # what the function gives them once the series is long enough: NaN.
    x = walk(rng, 40, F64, specials=False)
    s = stream.RangeSize(8, 1.0)
    head = s.extend(x[:5])
    assert head.shape == (5,) and np.isnan(head).all()
    with pytest.raises(ValueError):
        corvane.range_size(x[:5], 8, 1.0)
    assert same_bits(np.concatenate([head, s.extend(x[5:])]), corvane.range_size(x, 8, 1.0))


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_blocks_in_every_layout(case):
    inputs = case.inputs(np.random.default_rng(3), 120)
    want = expected(case, inputs)
    for name in matrix.LAYOUTS:
        blocks = [matrix.layout(a, name) for a in inputs]
        assert_same(as_dict(case.make().extend(*blocks)), want, name)
        assert all(same_bits(block, a) for block, a in zip(blocks, inputs)), name


@pytest.mark.parametrize("case", [c for c in CASES if c.name in ("ewma", "tema3", "range_filter", "halftrend")],
                         ids=repr)
def test_signalling_nan_at_bar_zero_keeps_its_bits(case):
    # Bar 0 is copied as it is (ewma, the filter, halftrend's line); a NumPy scalar bar keeps its bits.
    bars = [a[:3].copy() for a in case.inputs(np.random.default_rng(1), 3)]
    for a in bars[:1]:
        a[0] = np.array([0x7F800001 if a.dtype == F32 else 0x7FF0000000000001],
                        np.uint32 if a.dtype == F32 else np.uint64).view(a.dtype)[0]
    s = case.make()
    got = from_updates(case, [s.update(*(a[i] for a in bars)) for i in range(3)])
    assert_same(got, expected(case, bars))


def test_a_bar_whose_conversion_replaces_the_state():
    # A number's __float__ runs user code before the bar is stepped; the step sees the new state.
    s, other = stream.Ewma(0.5), stream.Ewma(0.5)
    other.extend(np.array([4.0, 8.0], F32))

    class Sneaky:
        def __float__(self):
            s.__setstate__(other.__getstate__())
            return 2.0

    assert s.update(Sneaky()) == corvane.ewma(np.array([4, 8, 2], F32), 0.5)[-1]
    assert s.bars == 3


def test_scalar_bars_of_other_types(rng):
    # Python floats round as np.float32 does; ints and NumPy scalars are numbers too.
    s, t = stream.Ewma(0.25), stream.Ewma(0.25)
    values = [1, 2.5, np.float64(1 / 3), np.float32(7.1), True, np.int64(4)]
    got = np.array([s.update(v) for v in values], dtype=F32)
    for v in values:
        t.extend(np.array([np.float32(v)], dtype=F32))
    assert same_bits(got, corvane.ewma(np.array([np.float32(v) for v in values], dtype=F32), 0.25))
    assert t.bars == s.bars == len(values)


# ---- State: copies, pickles, repr -----------------------------------------------------------


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_pickled_and_copied_states_continue_exactly(case, rng):
    inputs = case.inputs(rng, 300)
    s = case.make()
    s.extend(*(a[:170] for a in inputs))
    restored = pickle.loads(pickle.dumps(s))
    twin, deep = s.copy(), copy.deepcopy(s)
    assert repr(restored) == repr(s)
    tail = [a[170:] for a in inputs]
    want = as_dict(s.extend(*tail))
    for other in (restored, twin, deep):
        assert_same(as_dict(other.extend(*tail)), want)
    assert s.__getstate__() == restored.__getstate__()


def test_copies_are_independent(rng):
    x = walk(rng, 100, F64)
    s = stream.RangeSize(4, 2.0)
    s.extend(x[:50])
    twin = s.copy()
    twin.extend(x[::-1].copy())  # different bars into the copy only
    assert same_bits(s.extend(x[50:]), corvane.range_size(x, 4, 2.0)[50:])


def test_repr_and_attributes():
    assert repr(stream.HalfTrend()) == "HalfTrend(amplitude=2, channel_deviation=2.0, bars=0)"
    s = stream.Tema3(10, symbols=3)
    assert repr(s) == "Tema3(length=10.0, symbols=3)" and s.symbols == 3 and s.length == 10.0
    assert stream.RangeFilter().symbols is None
    assert repr(stream.RangeSize(range_multiplier=1.5, range_period=3)) == \
        "RangeSize(range_period=3, range_multiplier=1.5, bars=0)"


def test_bad_states_are_refused_and_change_nothing(rng):
    s = stream.Tema3(9)
    s.extend(walk(rng, 40, F32))
    before = s.__getstate__()
    version, name, params, symbols, saved = before
    for bad in ["nonsense", (2, name, params, symbols, saved), (version, "Ema2", params, symbols, saved),
                (version, name, params, symbols, saved[:-1]), (version, name, params, symbols, saved + b"\0"),
                (version, name, (), symbols, saved), (version, name, params, 0, saved),
                (version, name, params, symbols, "text")]:
        with pytest.raises((ValueError, TypeError)):
            s.__setstate__(bad)
        assert s.__getstate__() == before
    # A state fits a stream of the same kind, whatever its parameters were.
    other = stream.Tema3(3)
    other.__setstate__(before)
    assert other.length == 9.0 and other.__getstate__() == before


# ---- Bad input ------------------------------------------------------------------------------


@pytest.mark.parametrize("call, error, message", [
    (lambda s: s.update("1.0", 1, 1, 1), TypeError, "argument 'high' must be a real number, not str"),
    (lambda s: s.update(1.0, 1.0, np.ones(1, F32), 1.0), TypeError, "argument 'close' must be a real number"),
    (lambda s: s.update(1.0, 1.0, 1.0), TypeError, "missing required argument 'tr'"),
    (lambda s: s.update(1.0, 1.0, 1.0, 1.0, 1.0), TypeError, "at most 4 positional"),
    (lambda s: s.update(1.0, 1.0, 1.0, tr=1.0, low=2.0), TypeError, "multiple values for argument 'low'"),
    (lambda s: s.extend(*[np.ones(5, F32)] * 3, np.ones(5)), ValueError, "'tr' must have dtype float32, got float64"),
    (lambda s: s.extend(*[np.ones(5, F32)] * 3, [1.0] * 5), TypeError, "'tr' must be a numpy.ndarray, not list"),
    (lambda s: s.extend(*[np.ones((5, 1), F32)] * 4), ValueError, "'high' must be 1-dimensional"),
    (lambda s: s.extend(*[np.ones(5, F32)] * 3, np.ones(4, F32)), ValueError, "same length"),
    (lambda s: s.extend(*[np.ones(5, ">f4")] * 4), ValueError, "dtype float32"),
])
def test_failed_calls_name_the_argument_and_change_nothing(call, error, message, rng):
    bars = ht_bars(rng, 80)
    s = stream.HalfTrend(3)
    s.extend(*(b[:40] for b in bars))
    before = s.__getstate__()
    with pytest.raises(error, match=message):
        call(s)
    assert s.__getstate__() == before
    got = s.extend(*(b[40:] for b in bars))
    want = corvane.halftrend(*bars, 3)
    assert all(same_bits(got[k], np.asarray(want[k])[40:]) for k in HT_KEYS)


# ---- Many symbols ---------------------------------------------------------------------------


def per_symbol_batch(case, columns):
    return expected(case, columns)


WINDOW_STREAMS = [
    ("Ema", lambda p: stream.Ema(p), lambda x, p: corvane.ema(x, p)),
    ("RangeSize", lambda p: stream.RangeSize(p, 2.5), lambda x, p: corvane.range_size(x, p, 2.5)),
    ("SarvintoSwing", lambda p: stream.SarvintoSwing(p, 2.5), lambda x, p: corvane.sarvinto_swing(x, p, 2.5)),
]


@pytest.mark.parametrize("simd", [True, False], ids=["simd", "baseline"])
@pytest.mark.parametrize("name, make, function", WINDOW_STREAMS, ids=[w[0] for w in WINDOW_STREAMS])
@pytest.mark.parametrize("period", [1, 2, 14, 16, 17, 33])
def test_ticks_of_many_symbols_sum_windows_as_the_function(rng, name, make, function, period, simd):
    # A tick sums the symbols' windows side by side (groups of 16 and 4, then one by one), or one
    # call each on the baseline code: each symbol still gets the function's bits, NaN windows included.
    _engine._set_simd(simd)
    try:
        check_window_ticks(rng, make, function, period, name == "Ema")
    finally:
        _engine._set_simd(True)


def check_window_ticks(rng, make, function, period, one_per_full_window):
    n_symbols, n_bars = 37, 3 * period + 30
    columns = [walk(rng, n_bars, F64, specials=s % 5 == 0) for s in range(n_symbols)]
    matrix_ = np.stack(columns, axis=1)
    mask = rng.random((n_bars, n_symbols)) < 0.9
    mask[:, :20] = True  # a full group every tick
    ticks = make(period)
    ticks = type(ticks)(*ticks.__reduce__()[1], symbols=n_symbols)
    with np.errstate(all="ignore"):
        rows = [np.asarray(ticks.update(matrix_[t], mask=mask[t])) for t in range(n_bars)]
        for s in range(n_symbols):
            had = np.flatnonzero(mask[:, s])
            got = np.stack([rows[t][s] for t in had])
            want = function(matrix_[had, s], period)
            if one_per_full_window:
                got = got[len(had) - len(want):]
            assert same_bits(got, want), s


@pytest.mark.parametrize("case", CASES, ids=repr)
def test_multi_symbol_ticks_equal_per_symbol_functions(case, rng):
    n_symbols, n_bars = 7, 120
    per_symbol = [case.inputs(rng, n_bars) for _ in range(n_symbols)]
    matrices = [np.stack([p[k] for p in per_symbol], axis=1) for k in range(len(per_symbol[0]))]
    mask = rng.random((n_bars, n_symbols)) < 0.8
    mask[:, 0] = True

    ticks = case.make()
    ticks = type(ticks)(*ticks.__reduce__()[1], symbols=n_symbols)
    blocks = type(ticks)(*ticks.__reduce__()[1], symbols=n_symbols)
    rows = []
    for t in range(n_bars):
        bar = [m[t] for m in matrices]
        if t % 3 == 0:
            ticks.peek(*bar, mask=mask[t])
        rows.append(as_dict(ticks.update(*bar, mask=mask[t])))
    split = n_bars // 2
    block_rows = [as_dict(blocks.extend(*(m[:split] for m in matrices), mask=mask[:split])),
                  as_dict(blocks.extend(*(m[split:] for m in matrices), mask=mask[split:]))]
    got = {k: np.stack([r[k] for r in rows]) for k in rows[0]}
    got_blocks = concat(block_rows)
    for key in got:
        assert same_bits(got[key], got_blocks[key]), key
    assert list(ticks.bars) == list(mask.sum(axis=0))

    for s in range(n_symbols):
        rows_with_bar = np.flatnonzero(mask[:, s])
        columns = [m[rows_with_bar, s] for m in matrices]
        want = per_symbol_batch(case, columns)
        for key, values in got.items():
            column = values[:, s]
            if case.name.startswith("ema") and not case.name.startswith("ema2"):
                # NaN until the symbol's window is full, then the function's windows.
                column = column[rows_with_bar][len(rows_with_bar) - len(want[key]):]
            else:
                missing = column[~mask[:, s]]
                assert (np.isnan(missing) if missing.dtype.kind == "f" else missing == 0).all()
                column = column[rows_with_bar]
            assert same_bits(column, want[key]), (s, key)


def test_multi_symbol_bad_input_changes_nothing(rng):
    s = stream.Tema3(5, symbols=4)
    s.update(np.ones(4, F32))
    before = s.__getstate__()
    for call, error, message in [
        (lambda: s.update(np.ones(3, F32)), ValueError, "must hold 4 values"),
        (lambda: s.update(np.ones(4)), ValueError, "dtype float32"),
        (lambda: s.update(1.0), TypeError, "numpy.ndarray"),
        (lambda: s.update(np.ones(4, F32), mask=np.ones(4, np.int8)), ValueError, "'mask' must have dtype bool"),
        (lambda: s.extend(np.ones((5, 3), F32)), ValueError, "4 symbols along axis 1"),
        (lambda: s.extend(np.ones((5, 4), F32), mask=np.ones((4, 4), bool)), ValueError, "'mask'"),
    ]:
        with pytest.raises(error, match=message):
            call()
        assert s.__getstate__() == before


def test_multi_symbol_state_pickles(rng):
    x = walk(rng, 200, F32).reshape(50, 4)
    s = stream.HalfTrend(3, symbols=4)
    s.extend(x, x - 1, x - 0.5, np.ones_like(x))
    restored = pickle.loads(pickle.dumps(s))
    assert restored.symbols == 4
    a = s.update(x[0], x[0] - 1, x[0], np.ones(4, F32))
    b = restored.update(x[0], x[0] - 1, x[0], np.ones(4, F32))
    assert all(same_bits(a[k], b[k]) for k in HT_KEYS)


def test_long_extend_releases_the_lock_and_guards_the_state(rng):
    import threading

    x = walk(rng, 1 << 20, F32)
    s = stream.Tema3(12)
    refused, accepted = [], 0
    worker = threading.Thread(target=s.extend, args=(x,))
    worker.start()
    while worker.is_alive():
        try:
            s.peek(1.0)
            accepted += 1
        except RuntimeError as e:
            refused.append(str(e))
    worker.join()
    assert s.bars == len(x)
    assert all("being extended or updated in another thread" in e for e in refused)
