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
