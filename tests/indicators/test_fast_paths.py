"""The native paths give the same bits as the literal Python-level calls, and leave the lookups intact.

The literal path is forced by binding `corvane.np` to a stand-in whose reductions are Python wrappers
around NumPy's own (everything else is NumPy itself), so the module cannot recognise them."""

import types

import numpy as np
import pytest

import corvane
import matrix
from conftest import same_bits


class CountingNumpy(types.SimpleNamespace):
    """numpy, except that `dot`, `max` and `min` are counting wrappers around NumPy's own."""

    def __init__(self):
        super().__init__(calls={"dot": 0, "max": 0, "min": 0})
        for name in ("dot", "max", "min"):
            setattr(self, name, self._wrap(name))

    def _wrap(self, name):
        real = getattr(np, name)

        def wrapper(*args, **kwargs):
            self.calls[name] += 1
            return real(*args, **kwargs)

        return wrapper

    def __getattr__(self, name):
        return getattr(np, name)


@pytest.fixture
def literal(monkeypatch):
    """Runs a call on the literal path and returns its result and the wrapper call counts."""

    def run(fn, *args):
        stand_in = CountingNumpy()
        monkeypatch.setattr(corvane, "np", stand_in)
        try:
            return fn(*args), stand_in.calls
        finally:
            monkeypatch.setattr(corvane, "np", np)

    return run


def assert_same_dict(fast, slow):
    assert list(fast) == list(slow)
    for key in fast:
        assert same_bits(fast[key], slow[key]), key


@pytest.mark.parametrize("nans", [True, False], ids=["nans", "no-nans"])  # bars without NaN take a faster path
@pytest.mark.parametrize("layout", matrix.LAYOUTS)
@pytest.mark.parametrize("amplitude", [1, 2, 3, 7, 40])
def test_halftrend_windows_match_the_literal_reductions(rng, literal, layout, amplitude, nans):
    n = 300

    def bars():
        x = matrix.awkward(rng, n, np.float32)
        if not nans:
            x[np.isnan(x)] = -0.0
        return matrix.layout(x, layout)

    high, low, close = bars(), bars(), bars()
    with np.errstate(all="ignore"):  # inf - inf in the bars and their smoothing
        tr = np.abs(high - low)
        fast = corvane.halftrend(high, low, close, tr, amplitude, 1.5)
        slow, calls = literal(corvane.halftrend, high, low, close, tr, amplitude, 1.5)
    assert_same_dict(fast, slow)
    assert calls["max"] == n and calls["min"] == n  # one reduction of each kind per bar


def test_halftrend_nans_meeting_keep_the_first_operands_nan(literal):
    # tr = [NaN, -NaN, 0] with NaN bars: at bar 1 the line (NaN, from low[0]) meets dev (-NaN) in
    # atrHigh = line + dev, and the first operand's NaN survives, as in NumPy's own np.add.
    bars = np.array([np.nan, np.nan, np.inf], np.float32)
    tr = np.array([0x7FC00000, 0xFFC00000, 0], np.uint32).view(np.float32)
    with np.errstate(all="ignore"):
        fast = corvane.halftrend(bars, bars, bars, tr, 1)
        slow, _ = literal(corvane.halftrend, bars, bars, bars, tr, 1)
        dev = 2.0 * (tr * 0.5)
    assert_same_dict(fast, slow)
    assert same_bits(fast["atrHigh"][1:2], np.add(fast["halftrend"][1:2], dev[1:2]))
    assert same_bits(fast["atrLow"][1:2], np.subtract(fast["halftrend"][1:2], dev[1:2]))
    assert fast["atrHigh"][1:2].view(np.uint32)[0] == 0x7FC00000


def test_halftrend_zero_windows_take_numpys_sign(literal):
    # NumPy's choice between +0.0 and -0.0 is its own; such windows must be reduced by NumPy.
    high = np.array([0.0, -0.0, 0.0, -0.0, -0.0, 0.0, 1.0, -0.0], dtype=np.float32)
    low = -high[::-1].copy()
    close = np.zeros(8, dtype=np.float32)
    fast = corvane.halftrend(high, low, close, np.ones(8, np.float32), 3)
    slow, _ = literal(corvane.halftrend, high, low, close, np.ones(8, np.float32), 3)
    assert_same_dict(fast, slow)


def test_halftrend_subclass_inputs_take_the_literal_path():
    class Logged(np.ndarray):
        slices = 0

        def __getitem__(self, key):
            Logged.slices += 1
            return super().__getitem__(key)

    bars = np.linspace(1, 2, 20, dtype=np.float32)
    corvane.halftrend(bars.view(Logged), bars, bars, bars, 2)
    assert Logged.slices == 20  # every window of `high` is sliced by the body itself


def test_run_nwe_split_across_threads_matches_one_pass(rng):
    from oracles import kernel_regression as oracle

    # Large enough that the rows are split across several threads.
    n, d = 800, 2
    indata = np.column_stack([matrix.walk(rng, n, start=0.0), rng.normal(size=n)]).astype(np.float32)
    expected = oracle.trailing_mean(oracle.raw_estimates_by_row(indata, oracle.coefficient(indata)))
    assert same_bits(corvane.run_nwe(indata), expected)


def float64_layouts(x):
    """Every layout, BLAS-ready or first copied by np.dot, and a constant series of stride 0."""
    return {**{name: matrix.layout(x, name) for name in matrix.LAYOUTS},
            "constant (stride 0)": np.broadcast_to(x[3], x.shape)}


@pytest.mark.parametrize("period", [0, 1, 2, 3, 14, 16, 33, 100])
def test_ema_windows_match_np_dot(rng, literal, period):
    x = matrix.awkward(rng, 260, np.float64)
    x[rng.integers(0, 260, 20)] *= 1e300  # overflow and cancellation inside windows
    for name, layout in float64_layouts(x).items():
        with np.errstate(all="ignore"):
            fast = corvane.ema(layout, period)
            slow, calls = literal(corvane.ema, layout, period)
        assert same_bits(fast, slow), name
        assert calls["dot"] == len(x) - period + 1


def test_range_size_and_swing_match_their_literal_paths(rng, literal):
    x = matrix.awkward(rng, 400, np.float64)
    with np.errstate(all="ignore"):
        assert same_bits(corvane.range_size(x, 9, 2.5), literal(corvane.range_size, x, 9, 2.5)[0])
        assert same_bits(corvane.sarvinto_swing(x, 9, 2.5), literal(corvane.sarvinto_swing, x, 9, 2.5)[0])


def test_ema_reports_the_floating_point_errors_np_dot_reports():
    # NumPy 2.3+ reports errors raised inside dot; earlier versions say nothing. Either way ema
    # reports exactly what np.dot does for the window that raised.
    import warnings

    x = np.array([1.0, np.inf, -np.inf, 2.0])
    with warnings.catch_warnings(record=True) as from_dot:
        warnings.simplefilter("always")
        np.dot(x[1:3], np.ones(2) / 2)
    with warnings.catch_warnings(record=True) as from_ema:
        warnings.simplefilter("always")
        out = corvane.ema(x, 2)
    assert [str(w.message) for w in from_ema] == [str(w.message) for w in from_dot]
    assert np.isnan(out[1])
    if from_dot:
        with np.errstate(invalid="raise"), pytest.raises(FloatingPointError):
            corvane.ema(x, 2)


def test_ema_with_a_wrapped_dot_calls_it_for_every_window(monkeypatch):
    calls = []
    real_dot = np.dot

    def dot(a, b):
        calls.append(len(a))
        return real_dot(a, b)

    monkeypatch.setattr(np, "dot", dot)  # NumPy's own attribute replaced: no longer recognised
    corvane.ema(np.arange(10.0), 4)
    assert calls == [4] * 7


def nan_free(x):
    return np.where(np.isnan(x), np.float32(1.5), x)


@pytest.mark.parametrize("layout", matrix.LAYOUTS)
@pytest.mark.parametrize("length", [1, 2, 4, 9, 30.5])
def test_tema3_single_sweep_matches_three_passes(rng, literal, layout, length):
    x = nan_free(matrix.awkward(rng, 500, np.float32))
    x[rng.integers(0, 500, 10)] = np.float32(3e38)  # 3 * (ema1 - ema2_) overflows: NumPy reports it
    x[rng.integers(0, 500, 10)] = np.float32(1e-44)  # subnormal
    x = matrix.layout(x, layout)
    with np.errstate(all="ignore"):
        fast = corvane.tema3(x, length)
        slow, _ = literal(corvane.tema3, x, length)
    assert same_bits(fast, slow)


def test_tema3_with_nan_payloads_matches_three_passes(rng, literal):
    x = matrix.awkward(rng, 300, np.float32)
    bits = x.view(np.uint32)
    bits[rng.integers(0, 300, 8)] = rng.integers(0x7F800001, 0x7FFFFFFF, 8, dtype=np.uint32)
    bits[rng.integers(0, 300, 8)] = rng.integers(0xFF800001, 0xFFFFFFFF, 8, dtype=np.uint32)
    with np.errstate(all="ignore"):
        assert same_bits(corvane.tema3(x, 5), literal(corvane.tema3, x, 5)[0])


def test_tema3_reports_the_overflow_numpy_reports():
    x = np.array([-3e38, 3e38], dtype=np.float32)  # 3 * (ema1 - ema2_) overflows
    with pytest.warns(RuntimeWarning, match="overflow"):
        corvane.tema3(x, 2)


def test_halftrend_window_queues_alone_match_the_literal_path(rng, literal, monkeypatch):
    # A rebound tema3 keeps the step-by-step body, with only the window extremes native.
    real_tema3 = corvane.tema3
    n = 300
    high, low, close = (matrix.awkward(rng, n, np.float32) for _ in range(3))
    with np.errstate(all="ignore"):
        tr = np.abs(high - low)
        slow, _ = literal(corvane.halftrend, high, low, close, tr, 4, 2.5)
        calls = []
        monkeypatch.setattr(corvane, "tema3", lambda s, length: calls.append(length) or real_tema3(s, length))
        assert_same_dict(corvane.halftrend(high, low, close, tr, 4, 2.5), slow)
    assert calls == [8, 8]


def test_paths_side_by_side_in_threads_match_one_thread(rng):
    # The sweeps run without the interpreter lock, and halftrend takes it back for NumPy's NaN and
    # zero windows in the middle of one: threads interleave there.
    from concurrent.futures import ThreadPoolExecutor

    n = 5000
    high, low, close = (matrix.awkward(rng, n, np.float32) for _ in range(3))
    with np.errstate(invalid="ignore"):
        tr = np.abs(high - low)
    x = matrix.awkward(rng, n, np.float64)

    def quietly(fn, *args):
        def job():
            with np.errstate(all="ignore"):
                return fn(*args)
        return job

    jobs = [quietly(corvane.halftrend, high, low, close, tr, 3), quietly(corvane.halftrend, high, low, close, tr, 40),
            quietly(corvane.tema3, nan_free(high), 9), quietly(corvane.ewma, low, 0.2),
            quietly(corvane.sarvinto_swing, x, 9, 2.5)]
    serial = [job() for job in jobs]
    with ThreadPoolExecutor(8) as pool:
        futures = [pool.submit(jobs[k % len(jobs)]) for k in range(40)]
        for k, future in enumerate(futures):
            got, want = future.result(), serial[k % len(jobs)]
            if isinstance(want, dict):
                assert_same_dict(got, want)
            else:
                assert same_bits(got, want)


def test_halftrend_reports_the_overflow_its_tema3_reports(literal):
    # The smoothing of high overflows in 3 * (ema1 - ema2_): NumPy reports it, on both paths alike.
    import warnings

    high = np.array([-3e38, 3e38, 1.0, 2.0, 3.0, 1.0], dtype=np.float32)
    low = high - np.float32(1.0)
    close = np.ones(6, np.float32)
    tr = np.ones(6, np.float32)
    results = []
    for run in (lambda: (corvane.halftrend(high, low, close, tr, 1), None),
                lambda: literal(corvane.halftrend, high, low, close, tr, 1)):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result, _ = run()
        results.append((result, sorted(str(w.message) for w in caught)))
    (fast, fast_warnings), (slow, slow_warnings) = results
    assert fast_warnings == slow_warnings and any("overflow" in m for m in fast_warnings)
    assert_same_dict(fast, slow)


def outcome(fn, *args):
    """A call's result, or its exception's type and message."""
    try:
        with np.errstate(all="ignore"):
            return fn(*args)
    except Exception as exc:  # noqa: BLE001  (the comparison is the point)
        return (type(exc), str(exc))


def same_array_object(fast, slow):
    """Same bits, and the same shape of object: strides, order and whether it is a view of a base."""
    assert same_bits(fast, slow)
    assert fast.strides == slow.strides and fast.flags.c_contiguous == slow.flags.c_contiguous
    assert (fast.base is None) == (slow.base is None)
    if slow.base is not None:
        assert fast.base.shape == slow.base.shape and fast.base.strides == slow.base.strides


@pytest.mark.parametrize("n", [0, 1, 2, 3, 5, 10, 13])
def test_short_calls_match_their_literal_paths(rng, literal, n):
    # Short series reach every edge of the windows: no window, one window, a period of n + 1.
    x = matrix.awkward(rng, 40, np.float64)[7 : 7 + n].copy()
    calls = [(corvane.ema, x, p) for p in range(1, n + 3)]
    calls += [(corvane.range_size, x, p, 2.5) for p in (1, 2, 3, 4, 5)]
    calls += [(corvane.sarvinto_swing, x, p, 1.5) for p in (1, 2, 4)]
    calls += [(corvane.range_filter, x, np.abs(x[::-1]))]
    for fn, *args in calls:
        fast = outcome(fn, *args)
        slow = outcome(lambda *a: literal(fn, *a)[0], *args)
        if isinstance(slow, tuple):
            assert fast == slow, (fn.__name__, args[1:])
        else:
            same_array_object(fast, slow)


@pytest.mark.parametrize("length", [1, 4, np.inf])  # alpha 1 and 0 turn infinities into NaNs
@pytest.mark.parametrize("nan_at", [None, 0, 1, 511, 512, 513, 1500, 2047], ids=str)
@pytest.mark.parametrize("infinities", [False, True], ids=["finite", "infinities"])
@pytest.mark.parametrize("first_nan", [0x7FC0ABCD, 0x7FA00001], ids=["quiet", "signalling"])
def test_tema3_blocks_around_a_nan_match_three_passes(rng, literal, length, nan_at, infinities, first_nan):
    # The sweep runs in blocks of plain arithmetic; the block that meets a NaN and all after it are
    # redone with the NaN rule, and NaNs of two kinds meeting leave the series to NumPy.
    x = rng.normal(size=2048).astype(np.float32)
    if infinities:
        x[[0, 700, 1400]] = [np.inf, -np.inf, np.inf]
    if nan_at is not None:
        x.view(np.uint32)[max(nan_at - 9, 0)] = first_nan  # a signalling NaN raises a flag: NumPy's way
        x.view(np.uint32)[nan_at] = 0xFFC12345
    with np.errstate(all="ignore"):
        fast, slow = corvane.tema3(x, length), literal(corvane.tema3, x, length)[0]
    if nan_at is not None and np.lib.NumpyVersion(np.__version__) < "2.0.0":
        # Where NaNs of two kinds meet, NumPy 1.x's float32 loops keep one or the other by the
        # arrays' alignment, on the literal path itself: only which bars are NaN is fixed.
        assert np.array_equal(np.isnan(fast), np.isnan(slow))
        assert same_bits(fast[~np.isnan(fast)], slow[~np.isnan(slow)])
    else:
        assert same_bits(fast, slow)


@pytest.mark.parametrize("fn, args, attribute", [
    (corvane.ema, (np.arange(10.0), 3), "dot"),
    (corvane.ema, (np.arange(10.0), 3), "ones"),
    (corvane.range_filter, (np.arange(10.0), np.ones(10)), "zeros"),
    (corvane.range_size, (np.arange(30.0), 3, 2.0), "empty"),
    (corvane.tema3, (np.arange(10, dtype=np.float32), 3.0), "empty"),
], ids=["ema-dot", "ema-ones", "range_filter-zeros", "range_size-empty", "tema3-empty"])
def test_a_numpy_attribute_replaced_between_calls_is_called(monkeypatch, fn, args, attribute):
    # The fast paths remember what they found numpy's attributes to be only while its dict is
    # unchanged: a replacement made after a fast call is seen by the next call.
    fn(*args)
    calls = []
    real = getattr(np, attribute)

    def wrapper(*a, **k):
        calls.append(attribute)
        return real(*a, **k)

    monkeypatch.setattr(np, attribute, wrapper)
    replaced = fn(*args)
    assert calls
    monkeypatch.setattr(np, attribute, real)
    del calls[:]
    assert same_bits(np.asarray(fn(*args)), np.asarray(replaced)) and not calls
