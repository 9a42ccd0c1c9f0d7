"""Checks come before any corvane call and say, in one line, what is wrong and what to do."""

import numpy as np
import pytest

import corvane
import corvane_tools as ct

pd = pytest.importorskip("pandas")

N = 30
X = np.linspace(100.0, 130.0, N)
S = pd.Series(X)
FRAME = pd.DataFrame({"High": X + 1, "Low": X - 1, "Close": X})
NAN_ROWS = X.copy()
NAN_ROWS[7] = np.nan

# (call, exception, exact message)
CASES = [
    # dtypes: which argument, and the fix
    (lambda: ct.ewma(["a", "b"], 0.5), TypeError,
     "ewma: series has dtype <U1; pass numbers (int or float), e.g. np.asarray(series, dtype=float)"),
    (lambda: ct.halftrend(X, X, pd.Series(["x"] * N), "high-low"), TypeError,
     f"halftrend: close has dtype {pd.Series(['x']).dtype}; pass numbers, e.g. close.astype(float) or pd.to_numeric(close)"),
    (lambda: ct.halftrend(X, np.zeros(N, dtype="datetime64[D]"), X), TypeError,
     "halftrend: low has dtype datetime64[D]; pass numbers (int or float), e.g. np.asarray(low, dtype=float)"),
    (lambda: ct.ema(None, 3), TypeError,
     "ema: x is None; pass a pandas Series, a NumPy array or a list of numbers"),
    (lambda: ct.ema(np.ones((3, 2)), 2), ValueError,
     "ema: x has 2 dimensions (shape (3, 2)); pass one value per bar (1-D)"),
    (lambda: ct.ewma(np.array([1e39]), 0.5), ValueError,
     "ewma: series holds 1e+39, beyond float32's range (about 3.4e38); rescale the values"),
    # DataFrame columns
    (lambda: ct.halftrend(FRAME.drop(columns="Low")), KeyError,
     "\"halftrend: the DataFrame has no 'low' column (it has: High, Close); name the columns "
     "open/high/low/close in any case, or pass the series separately\""),
    (lambda: ct.halftrend(FRAME, X), TypeError,
     "halftrend: pass either a DataFrame with high/low/close columns or three series, not both"),
    (lambda: ct.halftrend(X, X), TypeError,
     "halftrend: close is missing; pass high, low and close, or a DataFrame with those columns"),
    # lengths and indexes
    (lambda: ct.halftrend(X, X[:-1], X), ValueError,
     "halftrend: low has 29 bars but high has 30; pass series of equal length, one value per bar"),
    (lambda: ct.range_filter(S, S.set_axis(range(1, N + 1))), ValueError,
     "range_filter: r's index differs from x's; align them first, e.g. r.reindex(x.index)"),
    # amplitude: an integer from 1 to the number of bars
    (lambda: ct.halftrend(FRAME, amplitude=2.5), TypeError,
     "halftrend: amplitude=2.5 is not an integer; pass an integer from 1 to 30 (bars in the window)"),
    (lambda: ct.halftrend(FRAME, amplitude=0), ValueError,
     "halftrend: amplitude=0 is out of range; pass an integer from 1 to 30 (bars in the window)"),
    (lambda: ct.halftrend(FRAME, amplitude=31), ValueError,
     "halftrend: amplitude=31 is out of range; pass an integer from 1 to 30 (bars in the window)"),
    (lambda: ct.halftrend(FRAME, amplitude=True), TypeError,
     "halftrend: amplitude=True is a bool; pass an integer from 1 to 30 (bars in the window)"),
    (lambda: ct.halftrend(X[:0], X[:0], X[:0]), ValueError,
     "halftrend: high has no bars; pass at least one bar"),
    (lambda: ct.halftrend(FRAME, channel_deviation=-1), ValueError,
     "halftrend: channel_deviation=-1.0 is out of range; pass channel_deviation >= 0 (in units of tr / 2)"),
    (lambda: ct.halftrend(FRAME, tr="atr"), ValueError,
     "halftrend: tr='atr' is not a known range; pass 'high-low', 'true_range' or one value per bar"),
    # periods, with the bars they need
    (lambda: ct.range_size(S, 0, 3), ValueError,
     "range_size: range_period=0 is out of range; pass an integer of at least 1 (bars per window)"),
    (lambda: ct.range_size(S, 11, 3), ValueError,
     "range_size: range_period=11 needs at least 31 bars (3*range_period - 2) for a first value, "
     "but arr has 30; pass more bars or a smaller range_period"),
    (lambda: ct.sarvinto_swing(S, "10", 3), TypeError,
     "sarvinto_swing: swing_period='10' is not an integer; pass an integer of at least 1 (bars per window)"),
    (lambda: ct.sarvinto_swing(S, 3, float("nan")), ValueError,
     "sarvinto_swing: swing_multiplier=nan is not finite; pass a finite float (the range is scaled by it)"),
    (lambda: ct.sma(S, 31), ValueError,
     "sma: period=31 needs at least 31 bars for a first value, but x has 30; pass more bars or a smaller period"),
    (lambda: ct.ema2(S, 0), ValueError,
     "ema2: length=0.0 is out of range; pass length >= 1 (bars; fractions are kept)"),
    (lambda: ct.tema3(S, "4"), TypeError,
     "tema3: length='4' is not a number; pass a finite float (bars; fractions are kept)"),
    (lambda: ct.ewma(S, 14), ValueError,
     "ewma: alpha=14.0 is out of range; pass alpha > 0 and <= 1, such as 2 / (N + 1) for an N-bar average"),
    # run_nwe: finite values, at least 5 rows
    (lambda: ct.run_nwe(NAN_ROWS), ValueError,
     "run_nwe: indata has 1 NaN or infinite values (first at row 7, column 0); drop or fill them "
     "first, e.g. df.dropna() or df.ffill()"),
    (lambda: ct.run_nwe(X[:4]), ValueError,
     "run_nwe: indata has 4 rows; pass at least 5 (the grid search's 5-fold cross-validation needs them)"),
    (lambda: ct.run_nwe(np.empty((10, 0))), ValueError,
     "run_nwe: indata has no columns; pass at least one column (column 0 is smoothed)"),
    (lambda: ct.run_nwe(X, last=40), ValueError,
     "run_nwe: last=40 is out of range; pass an integer from 5 to 30 (rows at the end)"),
    (lambda: ct.run_nwe(X, blas_threads=0), ValueError,
     "run_nwe: blas_threads=0 is out of range; pass an integer from 1 to 1024 (threads)"),
    (lambda: ct.run_nwe(X, columns=["close"]), TypeError,
     "run_nwe: columns= only applies to a DataFrame; select the columns of an array before passing it"),
]


@pytest.fixture
def module_unreachable(monkeypatch):
    """Every corvane function raises if reached: the checks must fire first."""
    def reached(*args, **kwargs):
        raise AssertionError("corvane was called")

    for name in ("ewma", "ema2", "tema3", "halftrend", "ema", "range_size", "range_filter",
                 "sarvinto_swing", "run_nwe"):
        monkeypatch.setattr(corvane, name, reached)
    monkeypatch.setattr(ct._nwe, "_RUN_NWE", reached)


@pytest.mark.parametrize("call, exc, message", CASES, ids=[c[2].split(":")[0].strip('"') + f"-{i}"
                                                          for i, c in enumerate(CASES)])
def test_messages(module_unreachable, call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message
    assert "\n" not in message


def test_nan_in_run_nwe_input_raises_without_warnings(recwarn):
    with pytest.raises(ValueError, match="NaN or infinite"):
        ct.run_nwe(NAN_ROWS)
    assert len(recwarn) == 0
