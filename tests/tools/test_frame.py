"""corvane_tools' pandas and array-like layer gives corvane's bits on the input's index."""

import numpy as np
import pytest

import corvane
import corvane_tools as ct
from conftest import same_bits

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def bars(goog):
    """The GOOG bars as a trader's DataFrame: capitalised columns, a DatetimeIndex."""
    return pd.DataFrame({k.capitalize(): goog[k] for k in ("open", "high", "low", "close", "volume")},
                        index=pd.DatetimeIndex(goog["date"], name="Date"))


def arrays(bars, dtype):
    return [bars[c].to_numpy().astype(dtype) for c in ("High", "Low", "Close")]


# (tools call on the close Series, direct corvane call on the converted close, output name)
SINGLE = [
    ("ewma", lambda s: ct.ewma(s, 0.1), lambda c: corvane.ewma(c, 0.1), np.float32),
    ("ema2", lambda s: ct.ema2(s, 9.5), lambda c: corvane.ema2(c, 9.5), np.float32),
    ("tema3", lambda s: ct.tema3(s, 4), lambda c: corvane.tema3(c, 4.0), np.float32),
    ("range_size", lambda s: ct.range_size(s, 10, 3.0), lambda c: corvane.range_size(c, 10, 3.0),
     np.float64),
]


@pytest.mark.parametrize("name, tools, module, dtype", SINGLE, ids=[c[0] for c in SINGLE])
def test_single_series_functions_give_module_bits_on_the_index(bars, name, tools, module, dtype):
    close = bars["Close"]
    want = module(close.to_numpy().astype(dtype))
    for given in (close, bars, close.to_numpy(), close.tolist()):
        got = tools(given)
        if isinstance(given, (pd.Series, pd.DataFrame)):
            assert isinstance(got, pd.Series) and got.name == name
            assert got.index.equals(bars.index)
            got = got.to_numpy()
        else:
            assert isinstance(got, np.ndarray)
        assert same_bits(got, want)


@pytest.mark.parametrize("func", [ct.sma, ct.ema])
def test_sma_is_full_length_with_nan_before_the_first_window(bars, func):
    close = bars["Close"]
    got = func(close, 20)
    want = corvane.ema(close.to_numpy(), 20)
    assert len(got) == len(close) and got.name == func.__name__
    assert np.isnan(got.to_numpy()[:19]).all()
    assert same_bits(got.to_numpy()[19:], want)
    # df["sma"] = ... is the assignment that failed with the module's short result.
    frame = bars.copy()
    frame["sma"] = ct.sma(frame, 20)
    assert same_bits(frame["sma"].to_numpy(), got.to_numpy())
    assert same_bits(ct.sma(close.to_numpy(), 20), got.to_numpy())


def test_float64_prices_are_rounded_to_float32_for_float32_indicators():
    # 0.1 is not a float32 value: the result is that of the rounded price, not of 0.1 in double.
    x = pd.Series([0.1, 0.2, 0.3])
    got = ct.ewma(x, 1.0)
    assert got.dtype == np.float32
    assert same_bits(got.to_numpy(), np.array([0.1, 0.2, 0.3], dtype=np.float32))


def test_halftrend_frame_and_arrays_give_the_module_dict(bars):
    h, l, c = arrays(bars, np.float32)
    want = corvane.halftrend(h, l, c, h - l, 3, 1.5)
    frame = ct.halftrend(bars, amplitude=3, channel_deviation=1.5, placeholders="module")
    assert list(frame.columns) == list(ct.HALFTREND_COLUMNS) == list(want)
    assert frame.index.equals(bars.index)
    series = ct.halftrend(bars["High"], bars["Low"], bars["Close"], amplitude=3, channel_deviation=1.5,
                          placeholders="module")
    plain = ct.halftrend(h.astype(np.float64), l.tolist(), c, amplitude=3, channel_deviation=1.5,
                         placeholders="module")
    assert isinstance(plain, dict)
    for key in want:
        assert same_bits(frame[key].to_numpy(), want[key]), key
        assert same_bits(series[key].to_numpy(), want[key]), key
        assert same_bits(plain[key], want[key]), key


def test_halftrend_lowercase_columns_and_explicit_or_true_range_tr(bars):
    lower = bars.rename(columns=str.lower)
    h, l, c = arrays(bars, np.float32)
    tr = ct.true_range(h, l, c).astype(np.float32)
    want = corvane.halftrend(h, l, c, tr)
    for got in (ct.halftrend(lower, tr="true_range", placeholders="module"),
                ct.halftrend(lower, tr=pd.Series(tr, index=bars.index), placeholders="module")):
        for key in want:
            assert same_bits(got[key].to_numpy(), want[key]), key


def test_true_range_uses_the_previous_close_on_gaps():
    high = [10.0, 15.0, 9.0, 11.0]
    low = [9.0, 14.0, 8.0, 10.0]
    close = [9.5, 14.5, 8.5, 10.5]
    # bar 1 gaps up from 9.5: 15 - 9.5; bar 2 gaps down from 14.5: 14.5 - 8; bar 3: 11 - 8.5.
    assert ct.true_range(high, low, close).tolist() == [1.0, 5.5, 6.5, 2.5]
    frame = pd.DataFrame({"HIGH": high, "LOW": low, "CLOSE": close}, index=list("abcd"))
    got = ct.true_range(frame)
    assert got.name == "true_range" and list(got.index) == list("abcd")


def test_swing_and_range_filter_name_their_columns(bars):
    close = bars["Close"]
    x = close.to_numpy()
    want = corvane.sarvinto_swing(x, 10, 3.0)
    swing = ct.sarvinto_swing(bars, 10, 3.0, placeholders="module")
    assert list(swing.columns) == ["high_band", "low_band", "filter"]
    assert same_bits(swing.to_numpy(), want)
    assert same_bits(ct.sarvinto_swing(x, 10, 3.0, placeholders="module"), want)
    rng = ct.range_size(close, 10, 3.0)
    got = ct.range_filter(close, rng, placeholders="module")
    assert same_bits(got.to_numpy(), corvane.range_filter(x, rng.to_numpy()))


def test_placeholders_are_blank_by_default_and_only_at_bar_zero(bars):
    h, l, c = arrays(bars, np.float32)
    want = corvane.halftrend(h, l, c, h - l)
    got = ct.halftrend(bars)
    for key in ("atrHigh", "atrLow"):
        assert np.isnan(got[key].iloc[0])
    assert got["buy"].iloc[0] == 0 and got["sell"].iloc[0] == 0
    for key in want:
        assert same_bits(got[key].to_numpy()[1:], want[key][1:]), key
    # Cut at a sell so the series ends in a down-trend: the module's buy[0] is then 1.
    k = int(np.flatnonzero(want["sell"][1:])[0]) + 2
    assert corvane.halftrend(h[:k], l[:k], c[:k], (h - l)[:k])["buy"][0] == 1
    assert ct.halftrend(h[:k], l[:k], c[:k])["buy"][0] == 0
    assert ct.halftrend(h[:k], l[:k], c[:k], placeholders="module")["buy"][0] == 1
    swing = ct.sarvinto_swing(bars["Close"].to_numpy(), 10, 3.0)
    full = corvane.sarvinto_swing(bars["Close"].to_numpy(), 10, 3.0)
    assert np.isnan(swing[0, :2]).all() and swing[0, 2] == full[0, 2]
    assert same_bits(swing[1:], full[1:])


def test_inputs_are_not_modified(bars):
    frame = bars.copy()
    h = frame["High"].to_numpy().copy()
    frame.iloc[3, 1] = np.nan  # a missing bar: the skip path reads the inputs too
    before = frame.copy()
    ct.halftrend(frame)
    ct.sarvinto_swing(frame, 5, 2.0)
    assert frame.equals(before)
    frame = bars.copy()
    ct.halftrend(frame)
    assert frame.equals(bars) and same_bits(frame["High"].to_numpy(), h)


def test_nullable_and_integer_columns_convert(bars):
    prices = pd.Series([1, 2, None, 4], dtype="Int64")
    got = ct.ewma(prices, 0.5, nan="propagate")
    assert same_bits(got.to_numpy(), corvane.ewma(np.array([1, 2, np.nan, 4], dtype=np.float32), 0.5))


def test_run_nwe_series_last_window_and_array_match_the_module(bars):
    close = bars["Close"]
    window = close.to_numpy()[-60:].astype(np.float32).reshape(-1, 1)
    want = corvane.run_nwe(window)
    got = ct.run_nwe(close, last=60)
    assert got.name == "nwe" and got.index.equals(bars.index)
    assert np.isnan(got.to_numpy()[:-60]).all()
    assert same_bits(got.to_numpy()[-60:], want)
    assert same_bits(ct.run_nwe(window), want)
    two = bars[["Close", "Volume"]].to_numpy()[-40:].astype(np.float32)
    frame_got = ct.run_nwe(bars, columns=["close", "VOLUME"], last=40).to_numpy()[-40:]
    assert same_bits(frame_got, corvane.run_nwe(two))


def test_version_is_the_distributions():
    from importlib.metadata import version

    assert ct.__version__ == version("corvane")


def test_import_is_light_until_an_indicator_is_used(run_python):
    out = run_python("""
        import sys
        import corvane_tools
        print("corvane" in sys.modules, "sklearn" in sys.modules, "ewma" in dir(corvane_tools))
        corvane_tools.ewma
        print("corvane" in sys.modules)
    """)
    assert out.split() == ["False", "False", "True", "True"]


# ---- batch: the same input kinds, and wide DataFrames in and out -------------------------------

def wide(bars, symbols=("GOOG", "REV", "HALF")):
    """A wide DataFrame, bars x symbols, of float64 closes on the bars' index."""
    c = bars["Close"].to_numpy()
    return pd.DataFrame(np.stack([c, c[::-1].copy(), c * 0.5], axis=1), index=bars.index,
                        columns=list(symbols))


# (batch name, parameters, the corvane_tools function giving one symbol's column(s))
WIDE = [
    ("ewma", (0.1,), ct.ewma),
    ("tema3", (6.0,), ct.tema3),
    ("ema", (14,), ct.ema),
    ("range_size", (10, 3.0), ct.range_size),
    ("sarvinto_swing", (5, 2.0), ct.sarvinto_swing),
]


@pytest.mark.parametrize("name, params, function", WIDE, ids=[c[0] for c in WIDE])
def test_batch_wide_frame_gives_frames_on_its_index_and_columns(bars, name, params, function):
    frame = wide(bars)
    got = getattr(ct.batch, name)(frame, *params)
    for symbol in frame.columns:
        want = function(frame[symbol], *params)
        if isinstance(want, pd.DataFrame):  # the bands: one DataFrame per output
            assert list(got) == list(want.columns)
            for key in want.columns:
                assert got[key].index.equals(frame.index) and list(got[key].columns) == list(frame.columns)
                assert same_bits(got[key][symbol].to_numpy(), want[key].to_numpy()), (symbol, key)
        else:
            assert got.index.equals(frame.index) and list(got.columns) == list(frame.columns)
            assert same_bits(got[symbol].to_numpy(), want.to_numpy()), symbol


def test_batch_halftrend_wide_frames(bars):
    high, low, close = (pd.DataFrame({"A": bars[c], "B": bars[c] * 2}) for c in ("High", "Low", "Close"))
    tr = high - low
    got = ct.batch.halftrend(high, low, close, tr.astype(np.float32), 3, 1.5)
    assert list(got) == list(ct.HALFTREND_COLUMNS)
    for symbol in ("A", "B"):
        want = ct.halftrend(high[symbol], low[symbol], close[symbol], tr[symbol], 3, 1.5)
        for key in ct.HALFTREND_COLUMNS:
            assert same_bits(got[key][symbol].to_numpy(), want[key].to_numpy()), (symbol, key)


def test_batch_converts_as_the_functions_do(bars):
    c = bars["Close"].to_numpy()
    rounded = [c.astype(np.float32), c[::-1].astype(np.float32)]
    want = ct.batch.ewma(np.stack(rounded), 0.2)
    # float64 arrays, lists of lists, lists of Series and of int arrays are converted explicitly
    assert same_bits(ct.batch.ewma(np.stack([c, c[::-1]]), 0.2), want)
    for given in ([c.tolist(), c[::-1].tolist()], [pd.Series(c), pd.Series(c[::-1])]):
        got = ct.batch.ewma(given, 0.2)
        assert isinstance(got, list) and all(same_bits(g, w) for g, w in zip(got, want))
    ints = np.arange(40).reshape(2, 20)
    assert same_bits(ct.batch.ema(ints, 3), ct.batch.ema(ints.astype(np.float64), 3))
    swapped = np.stack(rounded).astype(">f4")
    assert same_bits(ct.batch.ewma(swapped, 0.2), want)
