"""Checks come before any work and say, in one line, what is wrong and what to do.

A bad parameter gets the same exception and the same message on every surface its indicator has:
the function, batch, the stream constructor and both Dask entry points.
"""

import numpy as np
import pytest

import corvane
import corvane_tools as ct
import corvane_tools._nwe as nwe
from corvane_tools import _registry as R
from corvane_tools import batch, stream

pd = pytest.importorskip("pandas")

N = 30
X = np.linspace(100.0, 130.0, N)
S = pd.Series(X)
FRAME = pd.DataFrame({"High": X + 1, "Low": X - 1, "Close": X})
NAN_ROWS = X.copy()
NAN_ROWS[7] = np.nan


def _dask():
    """dask.array, dask.dataframe and corvane_tools.dask, or None without the Dask extra."""
    try:
        import dask.array as da
        import dask.dataframe as dd

        from corvane_tools import dask as cdask
    except ImportError:
        return None
    return da, dd, cdask


def surface_calls(name):
    """{surface: call(**params)} with good inputs of N bars, for every surface `name` has."""
    entry = R.get(name)
    one = [X + i for i, _ in enumerate(entry.inputs)]
    two = [np.stack([a, a[::-1]]) for a in one]
    calls = {"function": lambda **p: getattr(ct, name)(*one, **p)}
    if entry.has("batch"):
        calls["batch"] = lambda **p: getattr(batch, name)(*two, **p)
    if entry.has("stream"):
        calls["stream"] = lambda **p: getattr(stream, entry.stream)(**p)
    parts = _dask()
    if entry.has("dask") and parts is not None:
        da, dd, cdask = parts
        lazy = [da.from_array(a, chunks=(1, N)) for a in two]
        calls["dask.array"] = lambda **p: cdask.array(name, *lazy, **p)
        long = pd.DataFrame({"symbol": "A", "timestamp": np.arange(N), "high": X + 1, "low": X - 1,
                             "close": X, "r": X, "volume": X, "anchor": np.zeros(N)})
        frame = dd.from_pandas(long, npartitions=1)
        calls["dask.frame"] = lambda **p: cdask.frame(name, frame, **p)
    return calls


def good(name):
    """Valid values of every parameter: defaults, else values N bars allow."""
    values = {"alpha": 0.5, "length": 4.0, "period": 5, "range_period": 3, "range_multiplier": 2.0,
              "swing_period": 3, "swing_multiplier": 2.0}
    return {p.name: values[p.name] for p in R.get(name).params if p.required}


# (indicator, parameter, bad value, exception, message); every surface of the indicator is tried,
# except that the bars a value needs are checked only where bars are given (not by a new stream).
BAD_PARAMS = [
    ("ewma", "alpha", 0.0, ValueError,
     "ewma: alpha=0.0 is out of range; pass alpha > 0 and <= 1, such as 2 / (N + 1) for an N-bar average"),
    ("ewma", "alpha", 14, ValueError,
     "ewma: alpha=14.0 is out of range; pass alpha > 0 and <= 1, such as 2 / (N + 1) for an N-bar average"),
    ("ewma", "alpha", "0.5", TypeError,
     "ewma: alpha='0.5' is not a number; pass a finite float, such as 2 / (N + 1) for an N-bar average"),
    ("ewma", "alpha", True, TypeError,
     "ewma: alpha=True is not a number; pass a finite float, such as 2 / (N + 1) for an N-bar average"),
    ("ewma", "alpha", np.nan, ValueError,
     "ewma: alpha=nan is not finite; pass a finite float, such as 2 / (N + 1) for an N-bar average"),
    ("ema2", "length", 0, ValueError,
     "ema2: length=0.0 is out of range; pass length >= 1 (bars; fractions are kept)"),
    ("ema2", "length", -3, ValueError,
     "ema2: length=-3.0 is out of range; pass length >= 1 (bars; fractions are kept)"),
    ("tema3", "length", "4", TypeError,
     "tema3: length='4' is not a number; pass a finite float (bars; fractions are kept)"),
    ("tema3", "length", np.inf, ValueError,
     "tema3: length=inf is not finite; pass a finite float (bars; fractions are kept)"),
    ("tema3", "length", 10**400, ValueError,
     "tema3: length=" + repr(10**400)[:37] + "... is too large for a float; pass a finite float "
     "(bars; fractions are kept)"),
    ("ema", "period", 0, ValueError,
     "ema: period=0 is out of range; pass an integer of at least 1 (bars per window)"),
    ("ema", "period", 2.0, TypeError,
     "ema: period=2.0 is not an integer; pass an integer of at least 1 (bars per window)"),
    ("ema", "period", 2**40, ValueError,
     "ema: period=1099511627776 is out of range; pass an integer from 1 to 715827882 (bars per window)"),
    ("range_size", "range_period", 0, ValueError,
     "range_size: range_period=0 is out of range; pass an integer of at least 1 (bars per window)"),
    ("range_size", "range_multiplier", -1, ValueError,
     "range_size: range_multiplier=-1.0 is out of range; pass range_multiplier >= 0 (the range is scaled by it)"),
    ("sarvinto_swing", "swing_period", "10", TypeError,
     "sarvinto_swing: swing_period='10' is not an integer; pass an integer of at least 1 (bars per window)"),
    ("sarvinto_swing", "swing_period", -3, ValueError,
     "sarvinto_swing: swing_period=-3 is out of range; pass an integer of at least 1 (bars per window)"),
    ("sarvinto_swing", "swing_multiplier", np.nan, ValueError,
     "sarvinto_swing: swing_multiplier=nan is not finite; pass a finite float (the range is scaled by it)"),
    ("halftrend", "amplitude", 2.5, TypeError,
     "halftrend: amplitude=2.5 is not an integer; pass an integer of at least 1 (bars in the window)"),
    ("halftrend", "amplitude", True, TypeError,
     "halftrend: amplitude=True is a bool; pass an integer of at least 1 (bars in the window)"),
    ("halftrend", "amplitude", 2**40, ValueError,
     "halftrend: amplitude=1099511627776 is out of range; pass an integer from 1 to 715827882 (bars in the window)"),
    ("halftrend", "amplitude", 0, ValueError,
     "halftrend: amplitude=0 is out of range; pass an integer of at least 1 (bars in the window)"),
    ("halftrend", "channel_deviation", -1, ValueError,
     "halftrend: channel_deviation=-1.0 is out of range; pass channel_deviation >= 0 (in units of tr / 2)"),
    ("halftrend", "channel_deviation", np.float32("nan"), ValueError,
     "halftrend: channel_deviation=nan is not finite; pass a finite float (in units of tr / 2)"),
    ("atr", "period", 0, ValueError,
     "atr: period=0 is out of range; pass an integer of at least 1 (bars per window)"),
    ("atr", "period", 14.0, TypeError,
     "atr: period=14.0 is not an integer; pass an integer of at least 1 (bars per window)"),
    ("williams_r", "period", 0, ValueError,
     "williams_r: period=0 is out of range; pass an integer of at least 1 (bars per window)"),
    ("cci", "period", 1, ValueError,
     "cci: period=1 is out of range; pass an integer of at least 2 (bars per window)"),
    ("macd", "fast", 1, ValueError,
     "macd: fast=1 is out of range; pass an integer of at least 2 (bars per window)"),
    ("macd", "slow", 26.0, TypeError,
     "macd: slow=26.0 is not an integer; pass an integer of at least 2 (bars per window)"),
    ("macd", "signal", 0, ValueError,
     "macd: signal=0 is out of range; pass an integer of at least 1 (bars per window)"),
    ("rsi", "period", 1, ValueError,
     "rsi: period=1 is out of range; pass an integer of at least 2 (bars per window)"),
    ("adx", "period", True, TypeError,
     "adx: period=True is a bool; pass an integer of at least 2 (bars per window)"),
    ("keltner", "period", 0, ValueError,
     "keltner: period=0 is out of range; pass an integer of at least 1 (bars per window)"),
    ("keltner", "k", -1, ValueError, "keltner: k=-1.0 is out of range; pass k >= 0 (band width in ATRs)"),
    ("supertrend", "period", 2.5, TypeError,
     "supertrend: period=2.5 is not an integer; pass an integer of at least 1 (bars per window)"),
    ("supertrend", "k", np.inf, ValueError,
     "supertrend: k=inf is not finite; pass a finite float (band width in ATRs)"),
    ("donchian", "period", 0, ValueError,
     "donchian: period=0 is out of range; pass an integer of at least 1 (bars per window)"),
    ("bollinger", "period", 0, ValueError,
     "bollinger: period=0 is out of range; pass an integer of at least 1 (bars per window)"),
    ("bollinger", "k", -1.0, ValueError, "bollinger: k=-1.0 is out of range; pass k >= 0 (standard deviations)"),
    ("bollinger", "k", float("inf"), ValueError,
     "bollinger: k=inf is not finite; pass a finite float (standard deviations)"),
    ("stochastic", "k", 0, ValueError,
     "stochastic: k=0 is out of range; pass an integer of at least 1 (bars per window)"),
    ("stochastic", "k_smooth", 0, ValueError,
     "stochastic: k_smooth=0 is out of range; pass an integer of at least 1 (bars per mean)"),
    ("stochastic", "d", 2.5, TypeError,
     "stochastic: d=2.5 is not an integer; pass an integer of at least 1 (bars per mean)"),
]


@pytest.fixture
def module_unreachable(monkeypatch):
    """Every corvane function and batch kernel raises if reached: the checks must fire first."""
    def reached(*args, **kwargs):
        raise AssertionError("a kernel was reached")

    for name in ("ewma", "ema2", "tema3", "halftrend", "ema", "range_size", "range_filter",
                 "sarvinto_swing", "run_nwe"):
        monkeypatch.setattr(corvane, name, reached)
        monkeypatch.setattr(batch._engine, f"batch_{name}", reached, raising=False)
        if name in batch._KERNELS:
            monkeypatch.setitem(batch._KERNELS, name, reached)
    monkeypatch.setattr(batch._engine, "batch_kernel", reached)
    monkeypatch.setattr(nwe, "_RUN_NWE", reached)


@pytest.mark.parametrize("name, param, value, exc, message", BAD_PARAMS,
                         ids=[f"{c[0]}-{c[1]}={c[2]!r}"[:60] for c in BAD_PARAMS])
def test_bad_parameter_is_refused_alike_on_every_surface(module_unreachable, name, param, value,
                                                         exc, message):
    needs_bars = "needs at least" in message
    calls = surface_calls(name)
    tried = []
    for surface, call in calls.items():
        if needs_bars and surface in ("stream", "dask.frame"):
            continue  # no bars yet: a stream starts empty, a frame's symbols are seen by workers
        with pytest.raises(exc) as info:
            call(**{**good(name), param: value})
        assert str(info.value) == message, surface
        tried.append(surface)
    assert "function" in tried and "\n" not in message
    assert len(tried) >= (1 if R.get(name).surfaces == {"function"} else 2)


def test_every_parameter_of_every_indicator_has_a_bad_value_in_the_table():
    covered = {(name, param) for name, param, *_ in BAD_PARAMS}
    wanted = {(e.name, p.name) for e in R.INDICATORS.values() for p in e.params if p.module}
    assert wanted <= covered | {("sma", "period")}


@pytest.mark.parametrize("name", [e.name for e in R.for_surface("batch")])
def test_good_parameters_pass_every_surface(name):
    for surface, call in surface_calls(name).items():
        call(**good(name))  # no error: the table's good values are good everywhere


# Options of the many-symbol surfaces: batch and dask.array.
BAD_OPTIONS = [
    ({"axis": True}, TypeError,
     "ewma: axis=True is not an integer; pass -1 (bars along rows) or 0 (bars along columns)"),
    ({"axis": 0.0}, TypeError,
     "ewma: axis=0.0 is not an integer; pass -1 (bars along rows) or 0 (bars along columns)"),
    ({"axis": 2}, ValueError,
     "ewma: axis=2 is out of range; pass -1 (bars along rows) or 0 (bars along columns)"),
    ({"threads": 2**63}, ValueError,
     "ewma: threads=9223372036854775808 is out of range; pass an integer from 1 to 1024, or None "
     "for the cores this process may use"),
    ({"threads": 0}, ValueError,
     "ewma: threads=0 is out of range; pass an integer from 1 to 1024, or None for the cores this "
     "process may use"),
    ({"threads": 2.0}, TypeError,
     "ewma: threads=2.0 is not an integer; pass an integer from 1 to 1024, or None for the cores "
     "this process may use"),
]


@pytest.mark.parametrize("options, exc, message", BAD_OPTIONS, ids=[str(c[0]) for c in BAD_OPTIONS])
def test_bad_options_of_many_symbol_surfaces(module_unreachable, options, exc, message):
    calls = surface_calls("ewma")
    for surface in ("batch", "dask.array", "dask.frame"):
        if surface not in calls or (surface == "dask.frame" and "axis" in options):
            continue
        with pytest.raises(exc) as info:
            calls[surface](alpha=0.5, **options)
        assert str(info.value) == message, surface


# Bad inputs: (indicator, {surface: the bad input}, exception, text every message holds). Where the
# surfaces take the same object (an array of one dtype), the messages are equal too.
U1 = np.array([["a", "b"]])
DATES = np.zeros((1, 3), dtype="datetime64[D]")
BAD_INPUTS = [
    ("ewma", {"function": U1[0], "batch": U1, "dask.array": U1}, TypeError,
     "ewma: series has dtype <U1; pass numbers (int or float), e.g. np.asarray(series, dtype=float)"),
    ("ema", {"function": DATES[0], "batch": DATES, "dask.array": DATES}, TypeError,
     "ema: x has dtype datetime64[D]; pass numbers (int or float), e.g. np.asarray(x, dtype=float)"),
    ("ewma", {"function": np.array([1e39]), "batch": np.array([[1e39]])}, ValueError,
     "ewma: series holds 1e+39, beyond float32's range (about 3.4e38); rescale the values"),
    ("ema", {"function": np.ones((3, 2)), "batch": np.ones(3), "dask.array": np.ones(3)}, ValueError,
     "ema: x has "),
    ("ema", {"function": None, "batch": None, "dask.array": None}, TypeError, "ema: x is "),
    ("ewma", {"batch": [["a"]]}, TypeError,
     "ewma: series[0] has dtype <U1; pass numbers (int or float), e.g. np.asarray(series[0], dtype=float)"),
    ("ewma", {"batch": [1.0, 2.0]}, TypeError,
     "ewma: series[0] is a number, not a series; pass a 2-D array (symbols x bars) or a list of "
     "series, one per symbol"),
    ("ewma", {"batch": "abc", "dask.array": "abc"}, TypeError, "ewma: series is str; pass a "),
    ("ewma", {"batch": [np.ones((2, 2))]}, ValueError,
     "ewma: series[0] has 2 dimensions (shape (2, 2)); pass one value per bar (1-D)"),
]


def _call_with(surface, name, value):
    parts = _dask()
    params = good(name)
    if surface == "function":
        return getattr(ct, name)(value, **params)
    if surface == "batch":
        return getattr(batch, name)(value, **params)
    da, _, cdask = parts
    lazy = da.from_array(value) if isinstance(value, np.ndarray) else value
    return cdask.array(name, lazy, **params)


@pytest.mark.parametrize("name, given, exc, text", BAD_INPUTS, ids=[c[3][:40] for c in BAD_INPUTS])
def test_bad_inputs_on_every_surface(module_unreachable, name, given, exc, text):
    messages = []
    for surface, value in given.items():
        if surface.startswith("dask") and _dask() is None:
            continue
        with pytest.raises(exc) as info:
            _call_with(surface, name, value)
        assert str(info.value).startswith(text), surface
        messages.append(str(info.value))
    if not text.endswith(" "):  # a whole message: the same everywhere
        assert set(messages) == {text}


def test_stream_inputs_are_refused_naming_the_argument():
    s = stream.HalfTrend()
    with pytest.raises(TypeError, match="argument 'high' must be a real number, not str"):
        s.update("1.0", 1, 1, 1)
    with pytest.raises(ValueError, match="symbols"):
        stream.Tema3(3, symbols=0)
    assert s.bars == 0


# Binding on the surfaces that take parameters as *args / **kwargs (the functions bind as Python does).
@pytest.mark.parametrize("call, exc, message", [
    (lambda: stream.Ewma(), TypeError, "ewma: alpha is missing; pass alpha > 0 and <= 1"),
    (lambda: stream.Tema3(3, 4), TypeError, "tema3: takes 1 parameter(s) (length) but 2 were given"),
    (lambda: stream.Tema3(3, window=4), TypeError,
     "tema3: unexpected parameter 'window'; the parameters are length"),
    (lambda: stream.Ema(3, period=4), TypeError, "ema: got multiple values for 'period'"),
    (lambda: stream.RangeFilter(3), TypeError, "range_filter: takes 0 parameter(s) (none) but 1 were given"),
])
def test_stream_binding(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_dask_binding_and_names():
    parts = _dask()
    if parts is None:
        pytest.skip("needs the Dask extra")
    da, _, cdask = parts
    x = da.zeros((4, 10), dtype=np.float64, chunks=2)
    with pytest.raises(ValueError, match="name must be one of ewma, ema2"):
        cdask.array("sma", x, 3)
    with pytest.raises(TypeError, match="^ema: x is ndarray; pass a dask.array.Array"):
        cdask.array("ema", np.zeros((4, 10)), 3)
    with pytest.raises(TypeError, match="^range_filter: needs 2 data array"):
        cdask.array("range_filter", x)
    with pytest.raises(TypeError, match="^ema: unexpected parameter 'window'"):
        cdask.array("ema", x, window=3)


# Function-only checks: pandas columns and indexes, lengths, run_nwe's rows. (call, exception, message)
FUNCTION_CASES = [
    (lambda: ct.halftrend(X, X, pd.Series(["x"] * N), "high-low"), TypeError,
     f"halftrend: close has dtype {pd.Series(['x']).dtype}; pass numbers, e.g. close.astype(float) or pd.to_numeric(close)"),
    (lambda: ct.ema(None, 3), TypeError,
     "ema: x is None; pass a pandas Series, a NumPy array or a list of numbers"),
    (lambda: ct.halftrend(FRAME.drop(columns="Low")), KeyError,
     "\"halftrend: the DataFrame has no 'low' column (it has: High, Close); name the columns "
     "open/high/low/close/volume in any case, or pass the series separately\""),
    (lambda: ct.halftrend(FRAME, X), TypeError,
     "halftrend: pass either a DataFrame with high/low/close columns or three series, not both"),
    (lambda: ct.halftrend(X, X), TypeError,
     "halftrend: close is missing; pass high, low and close, or a DataFrame with those columns"),
    (lambda: ct.halftrend(X, X[:-1], X), ValueError,
     "halftrend: low has 29 bars but high has 30; pass series of equal length, one value per bar"),
    (lambda: ct.range_filter(S, S.set_axis(range(1, N + 1))), ValueError,
     "range_filter: r's index differs from x's; align them first, e.g. r.reindex(x.index)"),
    (lambda: ct.halftrend(FRAME, tr="atr"), ValueError,
     "halftrend: tr='atr' is not a known range; pass 'high-low', 'true_range' or one value per bar"),
    (lambda: ct.run_nwe(NAN_ROWS, nan="propagate"), ValueError,
     "run_nwe: indata has 1 NaN or infinite values (first at row 7, column 0); drop or fill them "
     "first, e.g. df.dropna() or df.ffill()"),
    (lambda: ct.run_nwe(np.empty((10, 0))), ValueError,
     "run_nwe: indata has no columns; pass at least one column (column 0 is smoothed)"),
    (lambda: ct.run_nwe(X, last=4), ValueError,
     "run_nwe: last=4 is out of range; pass an integer of at least 5 (rows at the end)"),
    (lambda: ct.run_nwe(X, blas_threads=0), ValueError,
     "run_nwe: blas_threads=0 is out of range; pass an integer from 1 to 1024 (threads)"),
    (lambda: ct.run_nwe(X, columns=["close"]), TypeError,
     "run_nwe: columns= only applies to a DataFrame; select the columns of an array before passing it"),
]

# Batch-only checks: universes given unlike each other.
X2 = np.ones((3, 10))
BATCH_CASES = [
    (lambda: batch.range_filter(X2, X2[:, :5]), ValueError,
     "range_filter: r has 5 bars but x has 10; pass series of equal length, one value per bar"),
    (lambda: batch.range_filter(X2, X2[:2]), ValueError,
     "range_filter: r has 2 series but x has 3; pass one series per symbol in each"),
    (lambda: batch.range_filter(X2, list(X2)), TypeError,
     "range_filter: r must be given like x: both 2-D arrays, both lists or both DataFrames"),
    (lambda: batch.halftrend(X2, X2, X2[:, :4], X2), ValueError,
     "halftrend: close has 4 bars but high has 10; pass series of equal length, one value per bar"),
    (lambda: batch.range_filter(pd.DataFrame(X2), pd.DataFrame(X2, columns=list("abcdefghij"))), ValueError,
     "range_filter: r's columns differ from x's; align them first, e.g. r.reindex_like(x)"),
]


@pytest.mark.parametrize("call, exc, message", FUNCTION_CASES + BATCH_CASES,
                         ids=[c[2].split(":")[0].strip('"') + f"-{i}"
                              for i, c in enumerate(FUNCTION_CASES + BATCH_CASES)])
def test_messages(module_unreachable, call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    assert "\n" not in message


def test_nan_in_run_nwe_input_raises_without_warnings(recwarn):
    with pytest.raises(ValueError, match="NaN or infinite"):
        ct.run_nwe(NAN_ROWS, nan="propagate")
    assert len(recwarn) == 0


def test_dask_frame_gives_a_symbol_with_too_few_bars_its_warm_up():
    parts = _dask()
    if parts is None:
        pytest.skip("needs the Dask extra")
    _, dd, cdask = parts
    long = pd.DataFrame({"symbol": ["A"] * 10 + ["B"] * 3, "timestamp": np.arange(13),
                         "close": np.arange(13.0)})
    got = cdask.frame("sarvinto_swing", dd.from_pandas(long, npartitions=1), 2, 1.5).compute(scheduler="sync")
    want = ct.sarvinto_swing(long["close"][:10].to_numpy(), 2, 1.5)
    assert np.array_equal(got[["high_band", "low_band", "filter"]].to_numpy()[:10], want, equal_nan=True)
    assert got[["high_band", "low_band", "filter"]].iloc[10:].isna().all().all()
