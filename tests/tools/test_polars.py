"""polars in and out: the functions, batch, the expression namespace and the long-frame call give
the bits of the pandas and array paths, with polars' null where those give NaN."""

import subprocess
import sys

import numpy as np
import pytest

import corvane_tools as ct
from conftest import same_bits
from corvane_tools import _registry as R
from corvane_tools import batch

pl = pytest.importorskip("polars")
pd = pytest.importorskip("pandas")
cpl = pytest.importorskip("corvane_tools.polars")


#: The bar kernels: their calls are built from the registry, each input the column of its role.
KERNELS = [e for e in R.for_surface("function") if e.kernel]


def example_params(entry):
    return {p.name: p.default if not p.required else p.example for p in entry.params
            if p.required or p.default is not None}


def kernel_inputs(entry):
    """The inputs the calls pass: the price columns by role, and vwap's anchor as session labels."""
    return [i for i in entry.inputs if not i.choices]


def values(result):
    """A polars result as NumPy, null back to NaN (the pandas path's value)."""
    if isinstance(result, pl.DataFrame):
        return {c: values(result[c]) for c in result.columns}
    if result.dtype.is_float():
        return result.fill_null(float("nan")).to_numpy()
    return result.to_numpy()


def plain(result):
    if isinstance(result, pd.DataFrame):
        return {c: result[c].to_numpy() for c in result.columns}
    return result.to_numpy()


def assert_same(got, want, what=""):
    if isinstance(want, dict):
        assert list(got) == list(want), what
        for key in want:
            assert same_bits(got[key], want[key], nan_payloads=False), (what, key)
    else:
        assert same_bits(got, want, nan_payloads=False), what


@pytest.fixture(scope="module")
def bars(goog):
    frame = {k.capitalize(): goog[k][:300] for k in ("open", "high", "low", "close", "volume")}
    return pd.DataFrame(frame), pl.DataFrame(frame)


# Every function-surface indicator, called on a frame (pandas or polars) and on its Close column.
CALLS = {
    "ewma": lambda f, s: ct.ewma(s, 0.2),
    "ema2": lambda f, s: ct.ema2(f, 9.5),
    "tema3": lambda f, s: ct.tema3(s, 4),
    "ema": lambda f, s: ct.ema(f, 10),
    "sma": lambda f, s: ct.sma(s, 10),
    "range_size": lambda f, s: ct.range_size(f, 5, 2.0),
    "range_filter": lambda f, s: ct.range_filter(f, s * 0.01),
    "sarvinto_swing": lambda f, s: ct.sarvinto_swing(s, 5, 2.0),
    "halftrend": lambda f, s: ct.halftrend(f, amplitude=3, tr="true_range"),
    "run_nwe": lambda f, s: ct.run_nwe(f, columns=["Close", "Open"], last=40, reuse_alpha=True),
}


for _e in KERNELS:  # a frame in; an anchor (vwap's) as labels, one per bar
    CALLS[_e.name] = (lambda e: lambda f, s: getattr(ct, e.name)(
        f, **({"anchor": np.arange(len(s)) // 50} if any(i.choices for i in e.inputs) else {}),
        **example_params(e)))(_e)


def test_every_function_is_covered():
    assert set(CALLS) == {e.name for e in R.for_surface("function")}


@pytest.mark.parametrize("name", list(CALLS))
def test_polars_in_gives_polars_out_with_the_pandas_bits(bars, name):
    pdf, pldf = bars
    want = CALLS[name](pdf, pdf["Close"])
    got = CALLS[name](pldf, pldf["Close"])
    if isinstance(want, pd.Series):
        assert isinstance(got, pl.Series) and got.name == want.name and len(got) == len(want)
        assert got.dtype == {np.float32: pl.Float32, np.float64: pl.Float64}[want.dtype.type]
    else:
        assert isinstance(got, pl.DataFrame) and got.columns == list(want.columns)
    assert_same(values(got), plain(want), name)


def test_nulls_are_missing_bars_and_nan_results_are_null():
    s = pl.Series("c", [1.0, None, 3.0, 4.0, 5.0])
    got = ct.sma(s, 2)
    assert got.to_list() == [None, None, 2.0, 3.5, 4.5]  # the warm-up bar, then the missing one
    assert same_bits(values(got), ct.sma(np.array([1.0, np.nan, 3.0, 4.0, 5.0]), 2))
    assert got.mean() == 10.0 / 3.0  # null, unlike NaN, leaves polars' aggregations working
    ints = pl.Series("c", [1, None, 3], dtype=pl.Int32)
    assert same_bits(values(ct.ewma(ints, 0.5)), ct.ewma(np.array([1.0, np.nan, 3.0]), 0.5))


@pytest.mark.parametrize("call, error, text", [
    (lambda: ct.ewma(pl.Series(["a", "b"]), 0.5), TypeError, "polars dtype String"),
    (lambda: ct.halftrend(pl.DataFrame({"high": [1.0], "low": [1.0]})), KeyError, "no 'close' column"),
    (lambda: ct.range_filter(pl.Series([1.0, 2.0]), pl.Series([1.0])), ValueError, "r has 1 bars"),
    (lambda: ct.range_filter(pl.Series([1.0, 2.0]), pd.Series([1.0, 1.0])), ValueError, "index differs"),
])
def test_polars_inputs_are_checked_as_pandas_ones(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_batch_takes_a_wide_polars_frame(rng):
    x = rng.standard_normal((40, 3)).cumsum(axis=0) + 50
    wide = pl.DataFrame(x, schema=["A", "B", "C"])
    got = batch.ema(wide, 5)
    assert isinstance(got, pl.DataFrame) and got.columns == ["A", "B", "C"]
    assert same_bits(values(got["B"]), ct.ema(x[:, 1], 5), nan_payloads=False)
    bands = batch.sarvinto_swing(wide, 3, 1.0)
    assert same_bits(values(bands["filter"]["C"]), ct.sarvinto_swing(x[:, 2], 3, 1.0)[:, 2])
    with pytest.raises(TypeError, match="both DataFrames"):
        batch.range_filter(wide, x.T)


def test_polars_is_not_imported_by_the_companion():
    code = ("import sys, numpy, corvane_tools as ct; ct.ewma(numpy.ones(3), 0.5); ct.batch.ewma("
            "numpy.ones((2, 3), 'f4'), 0.5); assert 'polars' not in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True)


# --- the expression namespace and the long-frame call -------------------------------------------

def long_frame(rng, lengths, shuffle=True):
    """Symbols of the given lengths, their rows interleaved by date (and shuffled across symbols)."""
    parts = []
    for sym, n in lengths.items():
        c = 100 + rng.standard_normal(n).cumsum()
        parts.append(pl.DataFrame({"symbol": sym, "date": pl.date_range(
            pl.date(2024, 1, 1), pl.date(2024, 1, 1) + pl.duration(days=n - 1), eager=True),
            "high": c + rng.random(n), "low": c - rng.random(n), "close": c, "r": rng.random(n),
            "volume": rng.integers(1000, 5000, n).astype(float), "anchor": np.arange(n) // 10}))
    data = pl.concat(parts).sort("date", maintain_order=True)
    if shuffle:  # rows of different symbols in any order, each symbol's still by date
        data = data.with_columns(pl.Series("key", rng.random(data.height))).sort("key").drop("key")
        data = data.sort("symbol", "date").sort("date", maintain_order=True)
    return data


LENGTHS = {"AAA": 60, "BB": 23, "C": 41}

# (method call on the expressions, the function of one symbol's polars frame)
EXPRESSIONS = {
    "ewma": (lambda: pl.col("close").corvane.ewma(0.3), lambda f: ct.ewma(f["close"], 0.3)),
    "ema2": (lambda: pl.col("close").corvane.ema2(4.5), lambda f: ct.ema2(f["close"], 4.5)),
    "tema3": (lambda: pl.col("close").corvane.tema3(length=3), lambda f: ct.tema3(f["close"], 3)),
    "ema": (lambda: pl.col("close").corvane.ema(7), lambda f: ct.ema(f["close"], 7)),
    "sma": (lambda: pl.col("close").corvane.sma(period=7), lambda f: ct.sma(f["close"], 7)),
    "range_size": (lambda: pl.col("close").corvane.range_size(3, 1.5),
                   lambda f: ct.range_size(f["close"], 3, 1.5)),
    "range_filter": (lambda: pl.col("close").corvane.range_filter(pl.col("r") * 2),
                     lambda f: ct.range_filter(f["close"], f["r"] * 2)),
    "sarvinto_swing": (lambda: pl.col("close").corvane.sarvinto_swing(3, 1.5),
                       lambda f: ct.sarvinto_swing(f["close"], 3, 1.5)),
    "halftrend": (lambda: pl.col("high").corvane.halftrend("low", "close", "r", 3, 1.0),
                  lambda f: ct.halftrend(f["high"], f["low"], f["close"], f["r"], 3, 1.0)),
    "run_nwe": (lambda: pl.col("close").corvane.run_nwe(reuse_alpha=True),
                lambda f: ct.run_nwe(f["close"], reuse_alpha=True)),
}


def _kernel_expression(e):
    first, *rest = [i.role for i in e.inputs]
    anchor = {"anchor": pl.col("anchor")} if "anchor" in rest else {}
    columns = [r for r in rest if r != "anchor"]
    return (lambda: getattr(pl.col(first).corvane, e.name)(*columns, **anchor, **example_params(e)),
            lambda f: getattr(ct, e.name)(*[f[i.role] for i in e.inputs], **example_params(e)))


EXPRESSIONS.update({e.name: _kernel_expression(e) for e in KERNELS})


def test_every_indicator_has_an_expression():
    assert set(EXPRESSIONS) == set(cpl.INDICATORS) == {e.name for e in R.for_surface("function")}


@pytest.mark.parametrize("name", list(EXPRESSIONS))
def test_expression_over_symbols_is_the_function_per_symbol(rng, name):
    data = long_frame(rng, LENGTHS)
    expr, function = EXPRESSIONS[name]
    got = data.with_columns(expr().over("symbol").alias("out"))
    assert got.height == data.height
    for sym in LENGTHS:
        mine = got.filter(pl.col("symbol") == sym)
        want = function(mine)
        out = mine["out"]
        if isinstance(want, pl.DataFrame):  # several outputs: a struct of their names
            out = out.struct.unnest()
            assert out.columns == want.columns
        assert_same(values(out), values(want), (name, sym))


@pytest.mark.parametrize("build, error, text", [
    (lambda: pl.col("c").corvane.ewma(1.5), ValueError, "alpha=1.5 is out of range"),
    (lambda: pl.col("c").corvane.tema3(), TypeError, "length"),
    (lambda: pl.col("h").corvane.atr("l"), TypeError, "close"),
    (lambda: pl.col("h").corvane.halftrend("l", "c", amplitude=0), ValueError, "amplitude=0"),
    (lambda: pl.col("h").corvane.halftrend("l", "c", tr=3.0), TypeError, "tr=3.0 is not an expression"),
    (lambda: pl.col("c").corvane.ewma(0.5, colour="red"), TypeError, "ewma: got an unexpected keyword"),
])
def test_expressions_are_checked_when_built(build, error, text):
    with pytest.raises(error, match=text):
        build()


FRAME_CASES = [
    ("ewma", (0.25,), {}, lambda s: batch.ewma(s["close"], 0.25)),
    ("ema2", (5.0,), {}, lambda s: batch.ema2(s["close"], 5.0)),
    ("tema3", (), {"length": 3.0}, lambda s: batch.tema3(s["close"], 3.0)),
    ("ema", (6,), {}, lambda s: batch.ema(s["close"], 6)),
    ("range_size", (3, 2.0), {}, lambda s: batch.range_size(s["close"], 3, 2.0)),
    ("range_filter", (), {}, lambda s: batch.range_filter(s["close"], s["r"])),
    ("sarvinto_swing", (2, 1.0), {}, lambda s: batch.sarvinto_swing(s["close"], 2, 1.0)),
    ("halftrend", (3,), {"tr": "r"},
     lambda s: batch.halftrend(s["high"], s["low"], s["close"], s["r"], 3, 2.0)),
]
FRAME_CASES += [(e.name, (), example_params(e),
                 (lambda e: lambda s: getattr(batch, e.name)(*[s[i.role] for i in e.inputs], **example_params(e)))(e))
                for e in R.for_surface("batch") if e.kernel]


def test_every_batch_indicator_has_a_frame_case():
    assert sorted(c[0] for c in FRAME_CASES) == sorted(cpl.FRAME_INDICATORS)


@pytest.mark.parametrize("lengths", [LENGTHS, {"AAA": 30, "BB": 30}], ids=["ragged", "equal"])
@pytest.mark.parametrize("name, params, kwargs, want", FRAME_CASES, ids=[c[0] for c in FRAME_CASES])
def test_frame_is_the_batch_engine_per_symbol_row_for_row(rng, lengths, name, params, kwargs, want):
    data = long_frame(rng, lengths)
    # Equal lengths by date repeat one list of symbols: the rows are grouped by a transpose.
    assert bool(cpl._width(data["symbol"])) == (len(set(lengths.values())) == 1)
    got = cpl.frame(name, data, *params, **kwargs)
    assert got.select(data.columns).equals(data)  # the input's rows, in its order
    entry = R.INDICATORS[name]
    syms = list(lengths)
    dtype = entry.dtype
    per = {c: [data.filter(pl.col("symbol") == s)[c].to_numpy().astype(dtype) for s in syms]
           for c in ("high", "low", "close", "r", "volume", "anchor")}
    expected = want(per)
    for i, sym in enumerate(syms):
        mine = got.filter(pl.col("symbol") == sym)
        one = expected[i]
        n = len(per["close"][i])
        for k, out in enumerate(entry.output_names):
            if isinstance(one, dict):
                w = one[out]
            elif one.ndim == 2:
                w = one[:, k]
            else:
                w = np.concatenate([np.full(n - len(one), np.nan, one.dtype), one])  # ema: at each window's end
            assert same_bits(values(mine[out]), w, nan_payloads=False), (sym, out)


def test_frame_halftrend_true_range_and_threads(rng):
    data = long_frame(rng, LENGTHS)
    got = cpl.frame("halftrend", data, 2, tr="true_range", threads=1)
    one = data.filter(pl.col("symbol") == "BB")
    want = ct.halftrend(one["high"], one["low"], one["close"], "true_range", 2)
    mine = got.filter(pl.col("symbol") == "BB").select(want.columns)
    assert_same(values(mine), values(want))


@pytest.mark.parametrize("change, error, text", [
    (lambda d: d.drop("close"), KeyError, "no 'close' column .*column="),
    (lambda d: d.rename({"date": "day"}), KeyError, "no 'date' column .*date="),
    (lambda d: pl.concat([d, d.tail(1)]), ValueError, "symbol '.*' has two rows dated"),
    (lambda d: d.sort("date", descending=True), ValueError, "not increasing.*data.sort"),
    (lambda d: d.with_columns(pl.when(pl.int_range(pl.len()) == 4).then(pl.col("date").first())
                              .otherwise(pl.col("date")).alias("date")), ValueError, "two rows dated|not increasing"),
    (lambda d: d.with_columns(pl.when(pl.int_range(pl.len()) == 3).then(None)
                              .otherwise(pl.col("symbol")).alias("symbol")), ValueError, "null at row 3"),
    (lambda d: d.lazy(), TypeError, "collect it first"),
    (lambda d: d.to_pandas(), TypeError, "pass a polars DataFrame"),
])
@pytest.mark.parametrize("lengths", [LENGTHS, {"AAA": 30, "BB": 30}], ids=["ragged", "equal"])
def test_frame_refuses_what_it_cannot_compute_right(rng, lengths, change, error, text):
    data = long_frame(rng, lengths)
    with pytest.raises(error, match=text):
        cpl.frame("ewma", change(data), 0.5)


def test_frame_checks_parameters_and_bars_per_symbol(rng):
    data = long_frame(rng, LENGTHS)
    with pytest.raises(ValueError, match="alpha=0.0 is out of range"):
        cpl.frame("ewma", data, 0.0)
    swing = cpl.frame("sarvinto_swing", data, 9, 1.0)  # BB's 23 bars are short of 25: a warm-up
    for key, rows in swing.group_by("symbol"):
        bands = rows.sort("date")["high_band"]
        want = ct.sarvinto_swing(rows.sort("date")["close"], 9, 1.0)["high_band"]
        assert bands.null_count() == (23 if key[0] == "BB" else want.null_count())
        assert same_bits(values(bands), values(want), nan_payloads=False)
    with pytest.raises(ValueError, match="name must be one of"):
        cpl.frame("run_nwe", data)
    empty = cpl.frame("halftrend", data.head(0))
    assert empty.height == 0 and empty.columns[-1] == "sell"


def test_expressions_see_whole_series_in_lazy_streaming_and_group_by(rng):
    # A chunk of a series handed to the function would restart the recurrence mid-series.
    data = long_frame(rng, {"AAA": 3000, "BB": 2000})
    expr = pl.col("close").corvane.tema3(5).over("symbol").alias("t")
    eager = data.with_columns(expr)
    for engine in ("in-memory", "streaming"):
        assert data.lazy().with_columns(expr).collect(engine=engine).equals(eager), engine
    grouped = data.group_by("symbol", maintain_order=True).agg(pl.col("close").corvane.tema3(5))
    for sym, values in zip(grouped["symbol"], grouped["close"]):
        assert same_bits(values.to_numpy(), ct.tema3(data.filter(pl.col("symbol") == sym)["close"], 5).to_numpy())


def test_the_data_policy_holds_for_polars_frames(rng):
    """A polars frame takes the same policy as pandas: blanks, skipped nulls, refused nulls."""
    x = rng.standard_normal((30, 2)).cumsum(axis=0) + 50
    x[7, 1] = np.nan
    wide = pl.DataFrame(x, schema=["A", "B"], nan_to_null=True)
    bands = batch.range_filter(wide, pl.DataFrame(np.full((30, 2), 0.5), schema=["A", "B"]))
    for k, symbol in enumerate("AB"):
        want = ct.range_filter(x[:, k], np.full(30, 0.5))
        for j, key in enumerate(("high_band", "low_band", "filter")):
            assert same_bits(values(bands[key][symbol]), want[:, j], nan_payloads=False), (symbol, key)
    with pytest.raises(ValueError, match=r"^ewma: series\['B'\] bar 7 is missing"):
        batch.ewma(wide, 0.5, nan="raise")
    frame = pl.DataFrame({"high": x[:, 1] + 1, "low": x[:, 1] - 1, "close": x[:, 1]}, nan_to_null=True)
    with pytest.raises(ValueError, match="^true_range: bar 7 is missing"):
        ct.true_range(frame, nan="raise")
    assert ct.halftrend(frame)["atrHigh"].to_list()[:1] == [None]  # bar 0's channel blanked
