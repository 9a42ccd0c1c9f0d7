import numpy as np
import pytest

import corvane
import matrix
from conftest import same_bits
from oracles import exponential
from oracles.halftrend import halftrend as oracle

KEYS = ["halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell"]


def make_bars(seed, n=400):
    return matrix.drifting_bars(np.random.default_rng(seed), n)


def goog_bars(goog):
    high, low, close = (goog[k].astype(np.float32) for k in ("high", "low", "close"))
    return high, low, close, high - low


def assert_matches_oracle(bars, amplitude, channel_deviation):
    result = corvane.halftrend(*bars, amplitude, channel_deviation)
    internals = {}
    expected = oracle(*bars, amplitude, channel_deviation, internals=internals)
    assert list(result) == KEYS
    for key in KEYS:
        assert same_bits(result[key], expected[key]), key
    # Bar 0: the roll compares with the last bar; trend[0] is always the up-trend.
    assert result["buy"][0] == (internals["trend"][-1] == 1)
    assert result["sell"][0] == 0
    return result


@pytest.mark.parametrize("amplitude", range(1, 11))
def test_synthetic_bars_match_the_oracle(amplitude):
    channel_deviation = [2.0, 0.5, 3.7][amplitude % 3]
    result = assert_matches_oracle(make_bars(amplitude), amplitude, channel_deviation)
    assert result["buy"][1:].sum() >= 1 and result["sell"].sum() >= 1  # the fixture switches


@pytest.mark.parametrize("amplitude, channel_deviation", [(2, 2.0), (5, 1.25)])
def test_goog_bars_match_the_oracle(goog, amplitude, channel_deviation):
    # every layout: tests/test_matrix.py
    bars = goog_bars(goog)
    result = assert_matches_oracle(bars, amplitude, channel_deviation)
    assert result["buy"].sum() >= 5 and result["sell"].sum() >= 5


def test_nan_and_infinity_in_the_bars_match_the_oracle():
    high, low, close, tr = make_bars(11)
    high[100] = np.nan  # a NaN window extreme, and highma NaN from here on: no switch down after it
    low[40] = np.nan
    close[250] = np.inf
    tr[300] = np.nan
    assert_matches_oracle((high, low, close, tr), 3, 2.0)


@pytest.mark.parametrize("n, amplitude", [(1, 1), (2, 1), (2, 2), (10, 10)])
def test_short_series_match_the_oracle(n, amplitude):
    """amplitude == n: every window grows from bar 0 and no full window is ever reached."""
    assert_matches_oracle(make_bars(n, n), amplitude, 2.0)


def test_one_bar_copies_its_bits():
    low = np.array([-0.0], dtype=np.float32)
    tr = np.array([0x7FC01234], dtype=np.uint32).view(np.float32)  # a NaN with a payload
    result = corvane.halftrend(np.float32([5.0]), low, np.float32([1.0]), tr, 1)
    assert same_bits(result["halftrend"], low)
    assert same_bits(result["atrHigh"], tr) and same_bits(result["atrLow"], tr)
    assert same_bits(result["arrowUp"], np.float32([0.0])) and same_bits(result["arrowDown"], np.float32([0.0]))
    assert result["buy"].tolist() == [0] and result["sell"].tolist() == [0]


def test_defaults_are_amplitude_2_and_deviation_2():
    bars = make_bars(3)
    default = corvane.halftrend(*bars)
    high, low, close, tr = bars
    for other in (corvane.halftrend(*bars, 2, 2.0),
                  corvane.halftrend(tr=tr, close=close, low=low, high=high, channel_deviation=2, amplitude=2)):
        assert all(same_bits(default[k], other[k]) for k in KEYS)


def test_a_series_without_switches_keeps_the_first_low():
    high = low = close = np.full(30, 7.5, dtype=np.float32)
    result = corvane.halftrend(high, low, close, np.ones(30, dtype=np.float32))
    assert (result["halftrend"] == 7.5).all()
    assert not result["arrowUp"].any() and not result["arrowDown"].any()
    assert not result["buy"].any() and not result["sell"].any()


def test_arrays_longer_than_high_are_read_up_to_its_length():
    high, low, close, tr = make_bars(5)
    extra = np.float32([1e6, -1e6])
    result = corvane.halftrend(high, np.append(low, extra), np.append(close, extra), np.append(tr, extra))
    expected = corvane.halftrend(high, low, close, tr)
    assert all(same_bits(result[k], expected[k]) for k in KEYS)


def test_a_switch_needs_strict_inequality():
    high, low, close, tr = make_bars(2)
    base = corvane.halftrend(high, low, close, tr)
    k = int(np.flatnonzero(base["buy"][1:])[0]) + 1  # close[k] > high[k - 1] switched up here
    j = int(np.flatnonzero(base["sell"])[0])  # low[j - 1] > close[j] switched down here

    def signal_at(bar, value, key):
        moved = close.copy()
        moved[bar] = value
        return corvane.halftrend(high, low, moved, tr)[key][bar]

    assert signal_at(k, high[k - 1], "buy") == 0
    assert signal_at(k, np.nextafter(high[k - 1], np.float32(np.inf)), "buy") == 1
    assert signal_at(j, low[j - 1], "sell") == 0
    assert signal_at(j, np.nextafter(low[j - 1], np.float32(-np.inf)), "sell") == 1


# --- what the body asks of NumPy and tema3, in order ---

CALLED = {"empty_like", "max", "min", "zeros", "where", "roll"}


class RecordingNumpy:
    """Stands in for corvane.np: logs every attribute read and every call of the functions used."""

    def __init__(self, log, overrides=None):
        self._log = log
        self._overrides = overrides or {}

    def __getattr__(self, name):
        self._log.append("np." + name)
        value = self._overrides.get(name) or getattr(np, name)
        if name not in CALLED:
            return value

        def recorded(*args, **kwargs):
            self._log.append((name, args, kwargs))
            return value(*args, **kwargs)

        return recorded


class Tracked(np.ndarray):
    """An input array that logs how the body slices and multiplies it."""

    log = None

    def __getitem__(self, key):
        if isinstance(key, slice):
            Tracked.log.append(f"{self.label}[{key.start}:{key.stop}:{key.step}]")
        return super().__getitem__(key)

    def __array_finalize__(self, obj):
        self.label = getattr(obj, "label", None)

    def __mul__(self, other):
        Tracked.log.append(f"{self.label} * {other!r}")
        return super().__mul__(other)

    def __rmul__(self, other):
        Tracked.log.append(f"{other!r} * {self.label}")
        return super().__rmul__(other)


def tracked(a, label):
    t = a.view(Tracked)
    t.label = label
    return t


def test_numpy_and_tema3_are_reached_through_the_namespace_in_order(monkeypatch):
    log = []
    monkeypatch.setattr(Tracked, "log", log)
    monkeypatch.setattr(corvane, "np", RecordingNumpy(log))

    def tema3(source, length):
        log.append(("tema3", (source, length), {}))
        return exponential.tema3(np.asarray(source), length)

    monkeypatch.setattr(corvane, "tema3", tema3)
    h, l, c, t = make_bars(4, n=4)
    high, low, tr = tracked(h, "high"), tracked(l, "low"), tracked(t, "tr")
    result = corvane.halftrend(high, low, c, tr, 2, 3.0)

    def names(entries):
        return [e if isinstance(e, str) else e[0] for e in entries]

    windows = []
    for i, start in enumerate([None, None, 1, 2]):
        windows += ["np.max", f"high[{start}:{i + 1}:None]", "max", "np.min", f"low[{start}:{i + 1}:None]", "min"]
    zeros = lambda dtype: ["np.zeros", "np.int32" if dtype == "int32" else "np.float32", "zeros"]  # noqa: E731
    assert names(log) == (
        ["tr * 0.5", "3.0 * tr"]
        + ["np.empty_like", "empty_like"] * 2
        + windows
        + ["tema3", "tema3"]
        + zeros("int32") * 2 + zeros("float32") * 8
        + ["np.where", "where"]
        + ["np.where", "np.roll", "roll", "where"] * 2
    )

    calls = {}
    for entry in log:
        if isinstance(entry, tuple):
            calls.setdefault(entry[0], []).append(entry[1:])
    assert [(args[0] is src, kwargs) for (args, kwargs), src in zip(calls["empty_like"], (high, low))] == [
        (True, {})] * 2
    assert [(args[0] is src, args[1], type(args[1])) for (args, _), src in zip(calls["tema3"], (high, low))] == [
        (True, 4, int)] * 2
    assert all(len(args) == 1 and isinstance(args[0], Tracked) and kwargs == {}
               for args, kwargs in calls["max"] + calls["min"])
    assert [(args, type(args[0]), kwargs["dtype"]) for args, kwargs in calls["zeros"]] == (
        [((4,), int, np.int32)] * 2 + [((4,), int, np.float32)] * 8)
    assert all(len(args) == 2 and args[0].dtype == np.int32 and args[1] == 1 and type(args[1]) is int
               for args, _ in calls["roll"])
    line, buy, sell = (args for args, _ in calls["where"])
    assert line[0].dtype == bool and len(line) == 3
    assert [(a, type(a)) for a in buy[1:] + sell[1:]] == [(1, int), (0, int)] * 2
    assert list(result) == KEYS


# --- rejected inputs ---


def innermost_entry(info):
    tb = info.tb
    while tb.tb_next:
        tb = tb.tb_next
    return tb.tb_frame.f_code.co_name


@pytest.fixture
def np_log(monkeypatch):
    log = []
    monkeypatch.setattr(corvane, "np", RecordingNumpy(log))
    return log


F32 = np.zeros(5, dtype=np.float32)


@pytest.mark.parametrize(
    "arrays, amplitude, message",
    [
        ((F32, F32, F32, F32), -1, "amplitude must not be negative"),
        ((F32, F32, F32, F32), 6, "amplitude 6 exceeds the 5 bars of high"),
        ((F32[:0],) * 4, 0, "amplitude 0 on an empty series"),
        ((F32, F32[:4], F32, F32), 2, "low has 4 elements, 5 needed"),
        ((F32, F32, F32[:4], F32), 2, "close has 4 elements, 5 needed"),
        ((F32, F32, F32, F32[:0]), 2, "tr has 0 elements, 5 needed"),
    ],
)
def test_inputs_the_windows_cannot_serve_are_rejected_before_any_work(np_log, arrays, amplitude, message):
    with pytest.raises(ValueError, match=message) as info:
        corvane.halftrend(*arrays, amplitude)
    assert np_log == []
    assert innermost_entry(info) == "corvane.halftrend"


@pytest.mark.parametrize("n, amplitude", [(5, 0), (0, 1), (0, 2)])
def test_an_empty_first_window_is_numpys_error(n, amplitude):
    a = np.zeros(n, dtype=np.float32)
    with pytest.raises(ValueError, match="zero-size array to reduction operation maximum"):
        corvane.halftrend(a, a, a, a, amplitude)


@pytest.mark.parametrize(
    "position, bad, error, message",
    [
        (0, np.zeros(5), ValueError, "expected 'float32_t' but got 'double'"),
        (0, np.zeros((5, 1), dtype=np.float32), ValueError, "wrong number of dimensions"),
        (3, np.zeros(5, dtype=np.int32), ValueError, "expected 'float32_t' but got 'int'"),
        (2, [0.0] * 5, TypeError, "Argument 'close' has incorrect type"),
        (0, None, TypeError, "argument 'high' must be a numpy.ndarray, not None"),
        (1, None, TypeError, "argument 'low' must be a numpy.ndarray, not None"),
        (2, None, TypeError, "argument 'close' must be a numpy.ndarray, not None"),
        (3, None, TypeError, "argument 'tr' must be a numpy.ndarray, not None"),
    ],
)
def test_bad_arrays_fail_before_any_call(np_log, monkeypatch, position, bad, error, message):
    tema3_calls = []
    monkeypatch.setattr(corvane, "tema3", lambda *args: tema3_calls.append(args))
    arrays = [F32] * 4
    arrays[position] = bad
    with pytest.raises(error, match=message):
        corvane.halftrend(*arrays)
    assert np_log == [] and tema3_calls == []


def test_views_are_checked_in_argument_order():
    with pytest.raises(ValueError, match="wrong number of dimensions"):
        corvane.halftrend(F32, np.zeros((5, 1), dtype=np.float32), F32, np.zeros(5))


def test_scalars_are_converted_before_the_arrays_are_tested():
    with pytest.raises(TypeError, match="integer"):
        corvane.halftrend(None, None, None, None, "2")
    with pytest.raises(TypeError, match="must be real number"):
        corvane.halftrend(None, None, None, None, 2, "x")


def nth_call(k, change):
    """Wraps a NumPy function so that its k-th call (from 0) returns change(result)."""
    def override(name):
        count = iter(range(10**6))

        def fn(*args, **kwargs):
            result = getattr(np, name)(*args, **kwargs)
            return change(result) if next(count) == k else result

        return fn
    return override


def short(a):
    return a[:-1]


class ShortProduct(np.ndarray):
    def __mul__(self, other):
        return np.asarray(super().__mul__(other))[:-1]


class ShortScaledProduct(np.ndarray):
    def __rmul__(self, other):
        return np.asarray(super().__rmul__(other))[:-1]


@pytest.mark.parametrize(
    "numpy_name, k, change",
    [("empty_like", k, short) for k in range(2)]
    + [("zeros", k, short) for k in range(10)]
    + [("zeros", 4, lambda a: None), ("empty_like", 1, lambda a: None)],
)
def test_short_working_arrays_from_numpy_are_rejected(monkeypatch, numpy_name, k, change):
    overrides = {numpy_name: nth_call(k, change)(numpy_name)}
    monkeypatch.setattr(corvane, "np", RecordingNumpy([], overrides))
    bars = make_bars(6, n=8)
    with pytest.raises(ValueError, match="elements, 8 needed"):
        corvane.halftrend(*bars)


@pytest.mark.parametrize("k", [0, 1])
def test_short_tema3_results_are_rejected(monkeypatch, k):
    real = corvane.tema3
    calls = iter(range(2))
    monkeypatch.setattr(corvane, "tema3", lambda s, n: real(s, n)[:-1] if next(calls) == k else real(s, n))
    with pytest.raises(ValueError, match="tema3 returned"):
        corvane.halftrend(*make_bars(6, n=8))


@pytest.mark.parametrize(
    "returned, error, message",
    [
        (np.zeros(8), ValueError, "expected 'float32_t' but got 'double'"),
        (list(range(8)), TypeError, "Cannot convert list to numpy.ndarray"),
        (None, ValueError, "has 0 elements, 8 needed"),
    ],
)
def test_tema3_results_are_type_tested_and_viewed(monkeypatch, returned, error, message):
    monkeypatch.setattr(corvane, "tema3", lambda s, n: returned)
    with pytest.raises(error, match=message):
        corvane.halftrend(*make_bars(6, n=8))


@pytest.mark.parametrize("cls, what", [(ShortProduct, "tr \\* 0.5"), (ShortScaledProduct, "channel_deviation")])
def test_short_channel_products_are_rejected(cls, what):
    high, low, close, tr = make_bars(6, n=8)
    with pytest.raises(ValueError, match=what):
        corvane.halftrend(high, low, close, tr.view(cls))


def test_a_reduction_that_accepts_an_empty_window_cannot_write_past_the_end(monkeypatch):
    lenient = {name: (lambda fn: lambda w: np.float32(0) if w.size == 0 else fn(w))(getattr(np, name))
               for name in ("max", "min")}
    monkeypatch.setattr(corvane, "np", RecordingNumpy([], lenient))
    empty = np.zeros(0, dtype=np.float32)
    with pytest.raises(ValueError, match="np.empty_like returned for high has 0 elements, 1 needed"):
        corvane.halftrend(empty, empty, empty, empty, 3)
