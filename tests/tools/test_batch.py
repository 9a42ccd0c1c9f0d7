"""corvane_tools.batch: every row equals the corvane function on that series, bit for bit."""

import numpy as np
import pytest

import corvane
import matrix
from conftest import same_bits
from corvane_tools import _engine, batch


@pytest.fixture(autouse=True)
def _module_arithmetic(module_arithmetic):
    """These tests compare every path with the module's arithmetic, NaN bars included."""

F32, F64 = np.float32, np.float64
KEYS = ("halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell")

# A signalling NaN and a NaN with a payload: bits that must pass unchanged where the module keeps them.
SNAN32 = matrix.nan(F32, 0x200001, signalling=True)
PNAN32 = matrix.nan(F32, 0x12345, negative=True)
SNAN64 = matrix.nan(F64, 0x4000000000001, signalling=True)
PNAN64 = matrix.nan(F64, 0xABCDEF, negative=True)


@pytest.fixture(params=["simd", "baseline"])
def simd(request):
    """Runs the test on the AVX2 code (where the CPU has it) and on the baseline code."""
    _engine._set_simd(request.param == "simd")
    try:
        yield request.param
    finally:
        _engine._set_simd(True)


def prices(rng, symbols, bars, dtype, specials=True):
    """A random walk per symbol; with specials, some rows get NaNs (with payloads), infinities and zeros."""
    x = matrix.walk(rng, (symbols, bars), dtype=dtype)
    if specials and bars:
        snan, pnan = (SNAN32, PNAN32) if dtype == F32 else (SNAN64, PNAN64)
        for row in range(0, symbols, 5):
            for value in (np.nan, snan, pnan, np.inf, -np.inf, 0.0, -0.0):
                x[row, rng.integers(bars)] = value
        x[1, bars // 2:] = -0.0  # a run of negative zeros
    return x


def bars_of(rng, symbols, bars, specials=True):
    """high, low, close and tr of random bars (float32)."""
    close = prices(rng, symbols, bars, F32, specials)
    spread = np.abs(rng.standard_normal((symbols, bars))).astype(F32)
    with np.errstate(invalid="ignore"):  # inf - inf
        high = (close + spread).astype(F32)
        low = (close - spread).astype(F32)
        tr = (high - low).astype(F32)
    return high, low, close, tr


# name, dtype, parameter sets (the edges the companion accepts), the shortest series each allows
CASES = [
    ("ewma", F32, [(0.1,), (0.7,), (1.0,), (1e-30,)], lambda p: 0),
    ("ema2", F32, [(9.0,), (1.5,), (1,), (1e30,)], lambda p: 0),
    ("tema3", F32, [(4.0,), (10.0,), (1.0,)], lambda p: 0),
    ("ema", F64, [(14,), (1,), (2,), (3,)], lambda p: p[0]),
    ("range_size", F64, [(10, 3.0), (1, 2.0), (4, 0.0)], lambda p: 3 * p[0] - 2),
    ("sarvinto_swing", F64, [(10, 3.0), (1, 0.5), (3, 0.0)], lambda p: 3 * p[0] - 2),
]
SERIES_CASES = [pytest.param(name, dtype, params, shortest, id=name) for name, dtype, params, shortest in CASES]


def expect_rows(name, rows, params):
    fn = getattr(corvane, name)
    with np.errstate(all="ignore"):  # the module reports what NumPy meets in the specials; batch does not
        return [fn(row, *params) for row in rows]


def module_halftrend(*args):
    with np.errstate(all="ignore"):
        return corvane.halftrend(*args)


def assert_rows(got, expected, nan_payloads=True):
    assert len(got) == len(expected)
    for r, (g, e) in enumerate(zip(got, expected)):
        assert same_bits(g, e, nan_payloads), f"row {r}"


def layout(x, name):
    """x (symbols x bars) as a 2-D array of the named layout: (array, axis, its series as the views the
    user sees). Bars along axis 0 come as the transpose, and as its C-ordered copy.

    The module is applied to those very views: np.dot sums a strided window in another order than a
    contiguous one, so a strided series and its contiguous copy need not give the same bits.
    """
    if name == "bars x symbols":
        data, axis = x.T, 0
    elif name == "bars x symbols, C order":
        data, axis = np.ascontiguousarray(x.T), 0
    else:
        data, axis = matrix.layout(x, name), -1
    return data, axis, list(data if axis == -1 else data.T)


LAYOUTS = [*matrix.LAYOUTS, "bars x symbols", "bars x symbols, C order"]


@pytest.mark.parametrize("name, dtype, params_list, shortest", SERIES_CASES)
def test_rows_equal_the_module_in_every_layout(name, dtype, params_list, shortest, simd, rng):
    # 37 symbols: two full SIMD groups and a rest that runs one series at a time.
    x = prices(rng, 37, 90, dtype)
    fn = getattr(batch, name)
    for params in params_list:
        for name_ in LAYOUTS:
            data, axis, rows = layout(x, name_)
            layout_name = name_
            before = data.copy()
            got = fn(data, *params, axis=axis, threads=3)
            assert isinstance(got, np.ndarray) and got.shape[0] == 37, layout_name
            assert_rows(got, expect_rows(name, list(rows), params))
            assert same_bits(data, before), f"{layout_name}: input written"


@pytest.mark.parametrize("name, dtype, params_list, shortest", SERIES_CASES)
def test_ragged_lists_with_short_series(name, dtype, params_list, shortest, simd, rng):
    for params in params_list:
        low = shortest(params)
        # lengths from the shortest allowed on: single series, a group of equal lengths, empty ones
        lengths = [low, low + 1, 40] + [57] * 20 + [low, 3 + low, 57]
        base = prices(rng, len(lengths), 60, dtype)
        series = [base[i, : lengths[i]] for i in range(len(lengths))]
        series[4] = base[4, ::-1][:57]  # reversed
        got = getattr(batch, name)(series, *params, threads=2)
        assert isinstance(got, list)
        assert_rows(got, expect_rows(name, series, params))


@pytest.mark.parametrize("threads", [1, 2, 5, 16, None])
def test_thread_counts_give_the_same_bits(threads, rng):
    x32 = prices(rng, 70, 200, F32)
    with np.errstate(invalid="ignore"):  # the signalling NaN
        x64 = x32.astype(F64)
    assert_rows(batch.tema3(x32, 6.0, threads=threads), expect_rows("tema3", x32, (6.0,)))
    assert_rows(batch.sarvinto_swing(x64, 5, 2.0, threads=threads), expect_rows("sarvinto_swing", x64, (5, 2.0)))
    high, low, close, tr = bars_of(rng, 70, 200)
    got = batch.halftrend(high, low, close, tr, 3, 2.0, threads=threads)
    for r in range(70):
        want = module_halftrend(high[r], low[r], close[r], tr[r], 3, 2.0)
        for key in KEYS:
            assert same_bits(got[key][r], want[key]), (r, key)


@pytest.mark.parametrize("name, params", [("ewma", (0.3,)), ("ema2", (9.0,)), ("tema3", (5.0,))])
def test_nan_payloads_at_the_first_bar_and_block_edges(name, params, simd, rng):
    """A lane group's state starts from the first value's bits and is carried across blocks of bars."""
    x = prices(rng, 32, 200, F32, specials=False)
    for row, bar, value in [(0, 0, SNAN32), (7, 0, PNAN32), (3, 64, SNAN32), (5, 63, PNAN32), (9, 127, SNAN32),
                            (11, 128, np.inf), (12, 0, -0.0)]:
        x[row, bar] = value
    assert_rows(getattr(batch, name)(x, *params, threads=1), expect_rows(name, x, params))


def test_calls_from_several_threads_and_a_forked_child(rng):
    """The engine keeps its threads between calls: calls running at once (one gets the kept threads,
    the others start their own) and a forked child (which has none of the parent's) give the same bits."""
    import multiprocessing
    import threading
    import warnings

    x32 = prices(rng, 70, 300, F32)
    want = expect_rows("ewma", x32, (0.3,))
    results, errors = [], []

    def call():
        try:
            for _ in range(20):
                results.append(batch.ewma(x32, 0.3, threads=4))
        except BaseException as error:  # reported below, in the test's thread
            errors.append(error)

    workers = [threading.Thread(target=call) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not errors and len(results) == 80
    for got in results:
        assert_rows(got, want)
    if "fork" not in multiprocessing.get_all_start_methods():
        return
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # 3.12+: forking a process with threads
        with multiprocessing.get_context("fork").Pool(1) as child:
            assert_rows(child.apply(_ewma_rows, (x32, 0.3, 4)), want)


def _ewma_rows(x, alpha, threads):
    return batch.ewma(x, alpha, threads=threads)


def test_range_filter_rows_and_layout(simd, rng):
    x = prices(rng, 35, 80, F64)
    r = np.abs(prices(rng, 35, 80, F64))
    r[3, 10:20] = np.nan
    for name in LAYOUTS:
        data, axis, rows = layout(x, name)
        r_view = r[::-1] if name == "reversed" else r  # other rows, through a negative stride
        r_given = r_view.T if axis == 0 else r_view
        got = batch.range_filter(data, r_given, axis=axis, threads=4)
        assert got.shape == (35, 80, 3)
        want = [corvane.range_filter(row, rr) for row, rr in zip(rows, r_view)]
        assert_rows(got, want)
        assert got[0].flags.f_contiguous  # each block column-major, as the module's
    ragged = [x[i, : (i * 7) % 81] for i in range(35)]
    ranges = [row[: len(a)] for row, a in zip(r, ragged)]
    got = batch.range_filter(ragged, ranges, threads=2)
    assert_rows(got, [corvane.range_filter(a, b) for a, b in zip(ragged, ranges)])


def halftrend_rows(got, high, low, close, tr, amplitude, deviation):
    for r in range(len(high)):
        want = module_halftrend(high[r], low[r], close[r], tr[r], amplitude, deviation)
        row = got[r] if isinstance(got, list) else {key: got[key][r] for key in KEYS}
        assert list(row) == list(want)
        for key in KEYS:
            assert row[key].dtype == want[key].dtype, key
            assert same_bits(row[key], want[key]), (r, key)


@pytest.mark.parametrize("amplitude, deviation", [(2, 2.0), (1, 1.0), (5, 1.5), (30, 0.0)])
def test_halftrend_rows_equal_the_module(amplitude, deviation, simd, rng):
    high, low, close, tr = bars_of(rng, 34, 120)
    low[7, 50:60] = 0.0  # zero extremes: NumPy decides their sign
    high[8, 5] = -0.0
    for name in LAYOUTS:
        given = [layout(a, name) for a in (high, low, close, tr)]
        axis = given[0][1]
        got = batch.halftrend(*(g[0] for g in given), amplitude, deviation, axis=axis, threads=3)
        assert list(got) == list(KEYS)
        halftrend_rows(got, *(g[2] for g in given), amplitude, deviation)


@pytest.mark.parametrize("amplitude", [1, 3, 16, 17])
def test_halftrend_lanes_carry_nan_payloads_across_blocks(amplitude, simd, rng):
    """A group of series steps side by side in blocks of bars: NaNs with payloads and infinities at
    the first bar and at the block edges reach every output with the module's bits; windows with a
    NaN, or both zeros as extreme (NumPy picks one), are the module's too. 17 is the first amplitude
    past the lanes' windows."""
    high, low, close, tr = bars_of(rng, 32, 200, specials=False)
    for series, row, bar, value in [(high, 0, 0, SNAN32), (low, 1, 0, PNAN32), (close, 2, 63, SNAN32),
                                    (tr, 3, 64, PNAN32), (high, 4, 127, np.inf), (low, 5, 128, -np.inf),
                                    (close, 6, 0, np.nan), (tr, 7, 199, SNAN32), (high, 8, 64, 0.0),
                                    (low, 9, 65, -0.0), (low, 9, 66, 0.0), (high, 11, 63, -0.0),
                                    (high, 11, 64, 0.0), (tr, 10, 0, np.inf)]:
        series[row, bar] = value
    low[11, 60:70] = -5.0  # the high's zeros are the extremes of their windows
    got = batch.halftrend(high, low, close, tr, amplitude, 1.5, threads=2)
    halftrend_rows(got, high, low, close, tr, amplitude, 1.5)
    # 4-byte flags, as NumPy's default integer is where it is 32 bits wide
    outs = [np.empty_like(got[k]) for k in KEYS[:5]] + [np.empty(high.shape, np.int32) for _ in range(2)]
    _engine.batch_halftrend(high, low, close, tr, *outs, amplitude, 1.5, 2)
    for key, out in zip(KEYS, outs):
        assert same_bits(out.astype(got[key].dtype), got[key]), key


def test_halftrend_goog_and_ragged(goog, simd):
    cols = [np.ascontiguousarray(goog[c], dtype=F32) for c in ("high", "low", "close")]
    tr = (cols[0] - cols[1]).astype(F32)
    n = len(tr)
    lengths = [1, 2, 3, 700, n] + [n] * 16 + [n - 1]
    sets = [[c[:m] for m in lengths] for c in (*cols, tr)]
    got = batch.halftrend(*sets, 1, 2.0, threads=4)
    assert isinstance(got, list) and len(got) == len(lengths)
    halftrend_rows(got, *sets, 1, 2.0)
    # the same bars as one 2-D universe, and reversed in time
    universe = [np.stack([c] * 17) for c in (*cols, tr)]
    universe = [np.concatenate([u, u[:, ::-1]]) for u in universe]
    got = batch.halftrend(*universe, threads=2)
    halftrend_rows(got, *universe, 2, 2.0)


def test_goog_closes(goog, simd):
    close = np.ascontiguousarray(goog["close"])
    universe = np.stack([close, close[::-1], close * 1.5, np.sqrt(close)] * 5)
    for name, params in [("ema", (14,)), ("range_size", (10, 3.0)), ("sarvinto_swing", (20, 2.5))]:
        assert_rows(getattr(batch, name)(universe, *params), expect_rows(name, universe, params))
    u32 = universe.astype(F32)
    for name, params in [("ewma", (0.05,)), ("ema2", (20,)), ("tema3", (14,))]:
        assert_rows(getattr(batch, name)(u32, *params), expect_rows(name, u32, params))


def test_empty_universes():
    assert batch.ewma(np.empty((0, 5), F32), 0.5).shape == (0, 5)
    assert batch.ema(np.empty((0, 4), F64), 2).shape == (0, 3)
    assert batch.ema(np.empty((3, 4), F64), 4).shape == (3, 1)
    assert batch.tema3([], 3.0) == []
    assert batch.range_filter(np.empty((2, 0)), np.empty((2, 0))).shape == (2, 0, 3)
    got = batch.halftrend(*[np.empty((0, 4), F32)] * 4)
    assert got["buy"].shape == (0, 4)


def test_simd_switch_reports_the_path():
    _engine._set_simd(False)
    try:
        assert _engine._simd_path() == "baseline"
    finally:
        _engine._set_simd(True)
    assert _engine._simd_path() in ("avx2", "baseline")


# --- results into caller arrays (out=) -------------------------------------------------------------

def _universe(rng, symbols=21, bars=70):
    """Arguments per function, 2-D: 21 symbols are a SIMD group and a rest, with specials."""
    high, low, close, tr = bars_of(rng, symbols, bars)
    x64 = prices(rng, symbols, bars, F64)
    r = np.abs(prices(rng, symbols, bars, F64))
    with np.errstate(invalid="ignore"):
        h64, l64, c64 = (a.astype(F64) for a in (high, low, close))
    return {
        "ewma": ((close, 0.2), {}), "ema2": ((close, 5.0), {}), "tema3": ((close, 4.0), {}),
        "ema": ((x64, 9), {}), "range_size": ((x64, 4, 2.0), {}), "range_filter": ((x64, r), {}),
        "sarvinto_swing": ((x64, 4, 2.0), {}), "halftrend": ((high, low, close, tr, 3, 2.0), {}),
        "true_range": ((h64, l64, c64), {}), "atr": ((h64, l64, c64, 5), {}),
    }


def _garbage_like(result):
    """Arrays shaped and laid out as `result` (an array, a dict, or lists of them), filled with bytes
    0x7F, a value no result holds, so every element left unwritten shows."""
    if isinstance(result, dict):
        return {k: _garbage_like(v) for k, v in result.items()}
    if isinstance(result, list):
        return [_garbage_like(v) for v in result]
    out = np.empty_like(result)
    out[...] = np.full(result.dtype.itemsize, 0x7F, np.uint8).view(result.dtype)[0]
    return out


def _same(a, b):
    if isinstance(a, dict):
        assert list(a) == list(b)
        return all(_same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return same_bits(a, b)


@pytest.mark.parametrize("name", list(_universe(np.random.default_rng(0))))
def test_out_gets_the_bits_of_a_fresh_result(name, rng):
    args, _ = _universe(rng)[name]
    fn = getattr(batch, name)
    with np.errstate(all="ignore"):
        fresh = fn(*args, threads=3)
        out = _garbage_like(fresh)
        got = fn(*args, threads=3, out=out)
    assert _same(got, fresh)
    if isinstance(fresh, np.ndarray):
        assert got is out
    else:
        assert all(got[k] is out[k] for k in out)
    # a list of series, with one of the out arrays a view into a larger buffer
    n_series = 5
    ragged = [[a[i, : 20 + 9 * i] if isinstance(a, np.ndarray) and a.ndim == 2 else a for a in args]
              for i in range(n_series)]
    inputs = [list(col) for col in zip(*[[a for a in r if isinstance(a, np.ndarray)] for r in ragged])]
    params = [a for a in args if not isinstance(a, np.ndarray)]
    with np.errstate(all="ignore"):
        fresh = fn(*inputs, *params, threads=2)
        out = _garbage_like(fresh)
        got = fn(*inputs, *params, threads=2, out=out)
    assert isinstance(got, list) and _same(got, fresh)


def test_out_bands_in_either_layout(rng):
    x = prices(rng, 20, 50, F64)
    fresh = batch.sarvinto_swing(x, 3, 1.5)
    for out in (np.full((20, 50, 3), np.nan), np.full((20, 3, 50), np.nan).transpose(0, 2, 1)):
        assert batch.sarvinto_swing(x, 3, 1.5, out=out) is out
        assert same_bits(out, fresh)
    blocks = [np.full((50, 3), np.nan, order=order) for order in ("C", "F")]
    got = batch.sarvinto_swing(list(x[:2]), 3, 1.5, out=blocks)
    assert got[0] is blocks[0] and got[1] is blocks[1] and same_bits(np.stack(got), fresh[:2])


def test_out_is_refused_with_what_to_pass(rng):
    x32 = prices(rng, 4, 30, F32, specials=False)
    x64 = x32.astype(F64)
    hl = bars_of(rng, 4, 30, specials=False)
    keys_out = {k: np.empty((4, 30), F32 if k not in ("buy", "sell") else np.int_) for k in KEYS}
    pd = pytest.importorskip("pandas")
    cases = [
        (lambda: batch.ewma(x32, 0.5, out=np.empty((4, 30), F64)), ValueError, "out has dtype float64; pass a C-contiguous float32 array of shape (4, 30)"),
        (lambda: batch.ewma(x32, 0.5, out=np.empty((4, 29), F32)), ValueError, "out has shape (4, 29)"),
        (lambda: batch.ema(x64, 5, out=np.empty((4, 30), F64)), ValueError, "out has shape (4, 30); pass a C-contiguous float64 array of shape (4, 26)"),
        (lambda: batch.ewma(x32, 0.5, out=np.empty((30, 4), F32).T), ValueError, "out is not C-contiguous"),
        (lambda: batch.ewma(x32, 0.5, out=np.empty((4, 30), F32).astype(">f4")), ValueError, "out has dtype >f4"),
        (lambda: batch.ewma(x32, 0.5, out=[np.empty(30, F32)] * 4), TypeError, "out is list; pass"),
        (lambda: batch.ewma(list(x32), 0.5, out=np.empty((4, 30), F32)), TypeError, "a list of series takes a list of arrays"),
        (lambda: batch.ewma(list(x32), 0.5, out=[np.empty(30, F32)] * 3), ValueError, "out has 3 arrays but there are 4 series"),
        (lambda: batch.ewma(list(x32), 0.5, out=[np.empty(30, F32)] * 4), ValueError, "shares memory with another result array"),
        (lambda: batch.ewma(x32, 0.5, out=x32), ValueError, "out shares memory with an input"),
        (lambda: batch.ewma(x32[::-1], 0.5, out=x32), ValueError, "out shares memory with an input"),
        (lambda: batch.ewma(list(x32), 0.5, out=[np.empty(30, F32), x32[2, ::-1].copy(), x32[3], np.empty(30, F32)]),
         ValueError, "out (array 2) shares memory with an input"),
        (lambda: batch.range_filter(x64, x64, out=np.empty((4, 30, 3))[:, ::-1]), ValueError, "not C-contiguous or column-major"),
        (lambda: batch.halftrend(*hl, out={k: v for k, v in keys_out.items() if k != "sell"}), ValueError, "pass exactly halftrend, atrHigh"),
        (lambda: batch.halftrend(*hl, out={**keys_out, "buy": np.empty((4, 30), np.int32)}), ValueError, "out['buy'] has dtype int32"),
        (lambda: batch.halftrend(*hl, out={**keys_out, "sell": keys_out["buy"]}), ValueError, "shares memory with another result array"),
        (lambda: batch.halftrend(*hl, out=list(keys_out.values())), TypeError, "pass a dict of arrays keyed"),
        (lambda: batch.ewma(pd.DataFrame(x32.T), 0.5, out=np.empty((4, 30), F32)), TypeError, "a DataFrame universe gives new DataFrames"),
    ]
    readonly = np.empty((4, 30), F32)
    readonly.flags.writeable = False
    cases.append((lambda: batch.ewma(x32, 0.5, out=readonly), ValueError, "out is read-only"))
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert text in str(info.value), (text, str(info.value))
    # the other half of the input's own buffer is fine
    buffer = np.concatenate([x32, np.zeros_like(x32)])
    assert same_bits(batch.ewma(buffer[:4], 0.5, out=buffer[4:]), batch.ewma(x32, 0.5))
