import threading
import traceback
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import corvane
from conftest import Recorder, same_bits
import matrix
from oracles import sma
from oracles import range_filter as oracle

pytestmark = pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning")  # inf - inf in the data

NAN = np.nan


def entries(info):
    return "".join(traceback.format_tb(info.tb))


@pytest.fixture
def series(rng):
    return matrix.marked_walk(rng, 120)


# range_size


# The oracle in every layout and parameter set: tests/test_matrix.py.


def test_range_size_strided_equals_contiguous(series):
    assert same_bits(corvane.range_size(matrix.LAYOUTS["strided"](series), 5, 2.0),
                     corvane.range_size(matrix.LAYOUTS["C"](series), 5, 2.0))


def test_range_size_on_goog(goog):
    close = goog["close"]
    assert same_bits(corvane.range_size(close, 10, 3.0), oracle.range_size(close, 10, 3.0))


def test_range_size_worked_example():
    out = corvane.range_size(np.array([1.0, 2.0, 4.0, 7.0, 11.0]), 2, 1.0)
    np.testing.assert_allclose(out, [NAN, NAN, NAN, 1.5, 2.5], rtol=1e-15)


@pytest.mark.parametrize(
    "arr, period, expected",
    [
        ([1.0, 3.0, 2.0, -2.0], 1, [0.0, 4.0, 2.0, 8.0]),  # identities: |differences| * 2
        ([5.0], 1, [0.0]),
        ([], 1, []),
        ([1.0] * 9, 4, [NAN] * 9),  # n == 3 * (period - 1): nothing left after the padding
        ([1.0, NAN, 2.0, 3.0, 4.0], 1, [0.0, NAN, NAN, 2.0, 2.0]),
    ],
)
def test_range_size_edges(arr, period, expected):
    out = corvane.range_size(np.array(arr, dtype=np.float64), period, 2.0)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("n, period", [(8, 4), (5, 0), (5, -1), (0, 2)])
def test_range_size_period_too_long_or_not_positive(n, period):
    with pytest.raises(ValueError) as info:
        corvane.range_size(np.zeros(n), period, 1.0)
    assert "corvane.ema" in entries(info) and "corvane.range_size" in entries(info)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None, 2, 1.0), TypeError, "argument 'arr' must be a numpy.ndarray, not None"),
        ((np.zeros(9, np.float32), 2, 1.0), ValueError, "expected 'double' but got 'float'"),
        ((np.zeros(9), 2.5, "m"), TypeError, "real number"),
        ((np.zeros(9), 2**31, 1.0), OverflowError, None),
    ],
)
def test_range_size_bad_arguments(args, error, message):
    with pytest.raises(error, match=message):
        corvane.range_size(*args)


def test_range_size_calls_ema_by_name(monkeypatch, series):
    calls = []

    def ema(x, period):
        calls.append((x.copy(), period))
        return sma.ema(x, period)

    monkeypatch.setattr(corvane, "ema", ema)
    rec = Recorder()
    monkeypatch.setattr(corvane, "np", rec)
    out = corvane.range_size(series, 3, 2.0)
    assert [p for _, p in calls] == [3, 5]
    diffs = np.abs(np.diff(series))
    assert same_bits(calls[0][0], np.concatenate(([0.0], diffs)))
    assert same_bits(calls[1][0], sma.ema(calls[0][0], 3))
    assert rec.names == ["empty", "float64", "empty", "float64", "nan"]
    assert same_bits(out, oracle.range_size(series, 3, 2.0))


@pytest.mark.parametrize("period, second", [(2**31 - 1, 2**32 - 3), (-(2**31), -(2**32) - 1)])
def test_range_size_second_period_does_not_wrap(monkeypatch, period, second):
    periods = []

    def ema(x, p):
        periods.append(p)
        return np.ones(2)

    monkeypatch.setattr(corvane, "ema", ema)
    out = corvane.range_size(np.zeros(5), period, 3.0)
    assert periods == [period, second]
    np.testing.assert_array_equal(out, [NAN, NAN, NAN, 3.0, 3.0])


def test_range_size_with_module_ema_refuses_huge_second_period():
    with pytest.raises((ValueError, OverflowError)):
        corvane.range_size(np.zeros(5), 2**31 - 1, 1.0)


@pytest.mark.parametrize(
    "ema, error, message",
    [
        (lambda x, p: [1.0], TypeError, "Cannot convert list to numpy.ndarray"),
        (lambda x, p: np.ones((2, 2)), ValueError, "wrong number of dimensions"),
        (lambda x, p: np.ones(3, np.float32), ValueError, "expected 'double'"),
    ],
)
def test_range_size_bad_ema_results(monkeypatch, ema, error, message):
    monkeypatch.setattr(corvane, "ema", ema)
    with pytest.raises(error, match=message):
        corvane.range_size(np.zeros(9), 2, 1.0)


def test_range_size_without_ema(monkeypatch):
    monkeypatch.delattr(corvane, "ema")
    with pytest.raises(NameError, match="name 'ema' is not defined"):
        corvane.range_size(np.zeros(9), 2, 1.0)


def test_range_size_short_work_array(monkeypatch):
    monkeypatch.setattr(corvane, "np", Recorder(empty=lambda n, dtype: np.empty(n // 2, dtype)))
    with pytest.raises(ValueError, match="np.empty returned has 4 elements, 9 needed"):
        corvane.range_size(np.zeros(9), 2, 1.0)


# range_filter


def ranges(rng, x):
    """Ranges to filter within: the smoothed range of x (NaN-padded), and noisy ones with NaN, inf and < 0."""
    smoothed = oracle.range_size(x, 4, 2.5)
    noisy = np.abs(rng.normal(0.0, 2.0, x.shape[0]))
    noisy[3::11] = NAN
    noisy[7], noisy[8], noisy[50] = np.inf, -1.5, 0.0
    return {"smoothed": smoothed, "noisy": noisy}


@pytest.mark.parametrize("kind", ["smoothed", "noisy"])
@pytest.mark.parametrize("start", [100.0, NAN])
def test_range_filter_matches_oracle(rng, series, kind, start):
    # x in every layout: tests/test_matrix.py
    r = ranges(rng, series)[kind]
    series[0] = start  # a NaN start keeps the filter NaN: only the carry step and the fill-in pass act
    x = series
    for r_layout in (matrix.LAYOUTS["C"], matrix.LAYOUTS["reversed"]):
        out = corvane.range_filter(x, r_layout(r))
        assert out.dtype == np.float64 and out.shape == (120, 3) and out.flags.f_contiguous
        assert same_bits(out, oracle.range_filter(x, r))


def test_range_filter_on_goog(goog):
    close = goog["close"]
    r = oracle.range_size(close, 10, 3.0)
    assert same_bits(corvane.range_filter(close, r), oracle.range_filter(close, r))


@pytest.mark.parametrize(
    "x, r, filt",
    [
        ([10.0, 14.0, 15.0], [0.0, 3.0, 3.0], [10.0, 11.0, 12.0]),  # rises beyond the range pull it up
        ([10.0, 12.0, 13.0], [0.0, 3.0, 3.0], [10.0, 10.0, 10.0]),  # smaller rises hold it
        ([10.0, 6.0, 4.0], [0.0, 3.0, 3.0], [10.0, 9.0, 7.0]),  # falls beyond the range push it down
        ([10.0, 8.0, 10.0], [0.0, 3.0, 3.0], [10.0, 10.0, 10.0]),  # smaller falls and returns hold it
        ([10.0, 20.0, 5.0], [0.0, NAN, 1.0], [10.0, 10.0, 6.0]),  # NaN range: the filter repeats
        ([10.0, NAN, 20.0], [0.0, 1.0, 1.0], [10.0, 10.0, 19.0]),  # NaN x: the filter holds
    ],
)
def test_range_filter_moves(x, r, filt):
    out = corvane.range_filter(np.array(x), np.array(r))
    r = np.array(r)
    np.testing.assert_array_equal(out[:, 2], filt)
    np.testing.assert_array_equal(out[1:, 0], np.array(filt[1:]) + r[1:])
    np.testing.assert_array_equal(out[1:, 1], np.array(filt[1:]) - r[1:])
    assert out[0].tolist() == [0.0, 0.0, x[0]]


def test_range_filter_holds_signed_zero():
    # A move exactly to the previous value is no move: the stored -0.0 stays.
    out = corvane.range_filter(np.array([-0.0, 1.0, -1.0]), np.array([0.0, 1.0, 1.0]))
    assert np.signbit(out[:, 2]).all()


@pytest.mark.parametrize("n", [0, 1])
def test_range_filter_tiny(n):
    out = corvane.range_filter(np.full(n, 4.0), np.zeros(n))
    assert out.shape == (n, 3) and out.dtype == np.float64
    assert out.tolist() == [[0.0, 0.0, 4.0]] * n


def test_range_filter_constant_series(rng):
    r = rng.random(50) * 3
    out = corvane.range_filter(np.full(50, 7.0), r)
    assert (out[:, 2] == 7.0).all()
    np.testing.assert_array_equal(out[1:, 0], 7.0 + r[1:])
    np.testing.assert_array_equal(out[1:, 1], 7.0 - r[1:])


def test_range_filter_nan_start():
    # The filter stays NaN; the fill-in pass carries the zero bands of row 0 forward.
    out = corvane.range_filter(np.array([NAN, 1.0, 5.0, -3.0]), np.array([9.0, 1.0, 2.0, 0.5]))
    assert np.isnan(out[:, 2]).all()
    assert (out[:, :2] == 0.0).all()


def test_range_filter_ignores_r0_and_extra_r(rng, series):
    r = ranges(rng, series)["noisy"]
    base = corvane.range_filter(series, r)
    longer = np.concatenate((r, [NAN, -5.0, 1e300]))
    other_r0 = r.copy()
    other_r0[0] = NAN
    assert same_bits(corvane.range_filter(series, longer), base)
    assert same_bits(corvane.range_filter(series, other_r0), base)


@pytest.mark.parametrize(
    "x, r, error, message",
    [
        (np.zeros(5), np.zeros(4), ValueError, "r has 4 elements, 5 needed"),
        (np.zeros(5), np.zeros(0), ValueError, "r has 0 elements, 5 needed"),
        (None, np.zeros(5), TypeError, "argument 'x' must be a numpy.ndarray, not None"),
        (np.zeros(5), None, TypeError, "argument 'r' must be a numpy.ndarray, not None"),
        (np.zeros(5), [0.0] * 5, TypeError, "Argument 'r' has incorrect type"),
        (np.zeros(5, np.float32), np.zeros(5), ValueError, "expected 'double' but got 'float'"),
        (np.zeros(5), np.zeros((5, 1)), ValueError, "wrong number of dimensions"),
    ],
)
def test_range_filter_bad_arguments(monkeypatch, x, r, error, message):
    rec = Recorder()
    monkeypatch.setattr(corvane, "np", rec)
    with pytest.raises(error, match=message):
        corvane.range_filter(x, r)
    assert rec.names == []  # refused before any array is made


def test_range_filter_namespace_reads_in_order(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(corvane, "np", rec)
    corvane.range_filter(np.arange(4.0), np.ones(4))
    assert rec.names == ["zeros", "float64"] * 3 + ["vstack"]


@pytest.mark.parametrize("short", [0, 1, 2])
def test_range_filter_short_work_array(monkeypatch, short):
    made = []

    def zeros(n, dtype):
        made.append(n)
        return np.zeros(n - 1 if len(made) == short + 1 else n, dtype)

    monkeypatch.setattr(corvane, "np", Recorder(zeros=zeros))
    with pytest.raises(ValueError, match="np.zeros returned has 5 elements, 6 needed") as info:
        corvane.range_filter(np.zeros(6), np.zeros(6))
    assert "corvane.range_filter" in entries(info)


# sarvinto_swing


@pytest.mark.parametrize("period, multiplier", [(1, 1.0), (3, 2.0), (10, 3.0)])
def test_swing_is_filter_of_size(goog, series, period, multiplier):
    for arr in (goog["close"], series, matrix.LAYOUTS["reversed"](series)):
        out = corvane.sarvinto_swing(arr, period, multiplier)
        assert same_bits(out, corvane.range_filter(arr, corvane.range_size(arr, period, multiplier)))
        assert same_bits(out, oracle.sarvinto_swing(arr, period, multiplier))


def test_swing_padding_rows(goog):
    close = goog["close"]
    out = corvane.sarvinto_swing(close, 10, 3.0)
    assert out.shape == (len(close), 3)
    assert out[0].tolist() == [0.0, 0.0, close[0]]
    assert np.isnan(out[1:27, :2]).all() and not np.isnan(out[27, :2]).any()
    assert (out[:27, 2] == close[0]).all()


def test_swing_calls_by_name(monkeypatch, series):
    seen = []

    def range_size(arr, p, m):
        seen.append(("range_size", arr, p, m))
        return np.ones(arr.shape[0])

    def range_filter(arr, r):
        seen.append(("range_filter", arr, r))
        return "whatever range_filter returns"

    monkeypatch.setattr(corvane, "range_size", range_size)
    monkeypatch.setattr(corvane, "range_filter", range_filter)
    assert corvane.sarvinto_swing(series, 7, 2) == "whatever range_filter returns"
    (name1, arr1, p, m), (name2, arr2, r) = seen
    assert (name1, name2) == ("range_size", "range_filter")
    assert arr1 is series and arr2 is series
    assert type(p) is int and p == 7 and type(m) is float and m == 2.0
    assert (r == 1.0).all()


@pytest.mark.parametrize(
    "range_size, error, message",
    [
        (lambda a, p, m: np.ones(a.shape[0] - 1), ValueError, "r has 119 elements, 120 needed"),
        (lambda a, p, m: [1.0], TypeError, "Cannot convert list to numpy.ndarray"),
        (lambda a, p, m: np.ones(a.shape[0], np.float32), ValueError, "expected 'double'"),
    ],
)
def test_swing_bad_range_size_result(monkeypatch, series, range_size, error, message):
    monkeypatch.setattr(corvane, "range_size", range_size)
    with pytest.raises(error, match=message) as info:
        corvane.sarvinto_swing(series, 3, 1.0)
    assert "corvane.sarvinto_swing" in entries(info)


@pytest.mark.parametrize("name", ["range_size", "range_filter"])
def test_swing_without_parts(monkeypatch, series, name):
    monkeypatch.delattr(corvane, name)
    with pytest.raises(NameError, match=f"name '{name}' is not defined"):
        corvane.sarvinto_swing(series, 3, 1.0)


def test_swing_checks_arr_before_calling(monkeypatch):
    monkeypatch.setattr(corvane, "range_size", lambda *a: pytest.fail("called"))
    with pytest.raises(ValueError, match="expected 'double' but got 'float'"):
        corvane.sarvinto_swing(np.zeros(9, np.float32), 2, 1.0)
    with pytest.raises(TypeError, match="not None"):
        corvane.sarvinto_swing(None, 2, 1.0)


def test_swing_errors_keep_inner_entries():
    with pytest.raises(ValueError) as info:
        corvane.sarvinto_swing(np.zeros(5), 4, 1.0)
    tb = entries(info)
    assert "corvane.sarvinto_swing" in tb and "corvane.range_size" in tb and "corvane.ema" in tb


# threads


def test_concurrent_calls_agree_with_serial(rng):
    # range_filter on long series spends its time without the lock; range_size and sarvinto_swing
    # interleave their lock-free differences with NumPy calls.
    long_inputs = [matrix.marked_walk(rng, 300_000, nan_every=997) for _ in range(4)]
    long_ranges = [np.abs(rng.normal(0.0, 1.0, 300_000)) for _ in range(4)]
    short_inputs = [matrix.marked_walk(rng, 3_000) for _ in range(4)]
    jobs = (
        [(corvane.range_filter, (x, r)) for x, r in zip(long_inputs, long_ranges)]
        + [(corvane.range_size, (x, 5, 2.0)) for x in short_inputs]
        + [(corvane.sarvinto_swing, (x, 4, 3.0)) for x in short_inputs]
    ) * 3
    serial = [fn(*args) for fn, args in jobs]
    start = threading.Barrier(8)

    def run(job):
        fn, args = job
        return fn(*args)

    with ThreadPoolExecutor(8, initializer=start.wait) as pool:
        concurrent = list(pool.map(run, jobs))
    assert all(same_bits(a, b) for a, b in zip(serial, concurrent))


# lengths


@pytest.mark.parametrize(
    "fn, args, name",
    [
        (corvane.ema, lambda big: (big, 2), "x"),
        (corvane.range_size, lambda big: (big, 2, 1.0), "arr"),
        (corvane.range_filter, lambda big: (big, big), "x"),
        (corvane.sarvinto_swing, lambda big: (big, 2, 1.0), "arr"),
    ],
)
def test_lengths_beyond_32_bits_are_refused(monkeypatch, fn, args, name):
    big = np.broadcast_to(np.zeros(1), (2**31,))  # 2**31 elements in 8 bytes
    rec = Recorder()
    monkeypatch.setattr(corvane, "np", rec)
    with pytest.raises(OverflowError, match=f"{name} has 2147483648 elements; at most 2147483647"):
        fn(*args(big))
    assert rec.names == []
