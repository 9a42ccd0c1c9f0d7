"""corvane_tools.dask on a real two-process LocalCluster: results identical to the local batch."""

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")
dd = pytest.importorskip("dask.dataframe")
pd = pytest.importorskip("pandas")

import dask  # noqa: E402

import matrix  # noqa: E402
from conftest import same_bits  # noqa: E402
from corvane_tools import batch  # noqa: E402
from corvane_tools import dask as cdask  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(processes=True, n_workers=2, threads_per_worker=1, host="127.0.0.1",
                                       dashboard_address=":0")  # any free port: 8787 may be taken
    c = distributed.Client(cluster)
    try:
        yield c
    finally:
        c.close()
        cluster.close()


def test_arrays_chunked_along_symbols_and_bars(client, rng):
    x64 = matrix.walk(rng, (23, 150))
    x64[3, 40] = np.nan
    x32 = x64.astype(np.float32)
    # chunked along the bars too: rechunked into whole series per task
    d64 = da.from_array(x64, chunks=(5, 60))
    d32 = da.from_array(x32, chunks=(5, 60))
    cases = [
        ("ewma", [d32], [x32], (0.3,)),
        ("tema3", [d32], [x32], (7.0,)),
        ("ema", [d64], [x64], (14,)),
        ("range_size", [d64], [x64], (5, 2.0)),
        ("range_filter", [d64, abs(d64 - 100)], [x64, abs(x64 - 100)], ()),
        ("sarvinto_swing", [d64], [x64], (10, 3.0)),
    ]
    lazy = [cdask.array(name, *d, *params) for name, d, _, params in cases]
    assert len(client.scheduler_info()["workers"]) == 2
    computed = dask.compute(*lazy)
    for (name, _, local, params), got in zip(cases, computed):
        assert same_bits(got, getattr(batch, name)(*local, *params)), name
    # float64 prices for a float32 indicator: rounded per block, as batch rounds them
    assert same_bits(cdask.array("ewma", d64, 0.3).compute(), batch.ewma(x32, 0.3))
    # bars x symbols
    got = cdask.array("ema2", da.from_array(np.ascontiguousarray(x32.T), chunks=(50, 7)), 9, axis=0).compute()
    assert same_bits(got, batch.ema2(x32, 9))


def test_halftrend_array_dict(client, rng):
    close = matrix.walk(rng, (20, 120)).astype(np.float32)
    high = (close + 1).astype(np.float32)
    low = (close - 1).astype(np.float32)
    tr = (high - low).astype(np.float32)
    low[2, 30] = np.nan  # a window NumPy reduces
    lazy = cdask.array("halftrend", *(da.from_array(a, chunks=(6, 120)) for a in (high, low, close, tr)), 3, 1.5)
    (got,) = dask.compute(lazy)
    want = batch.halftrend(high, low, close, tr, 3, 1.5)
    assert list(got) == list(want)
    for key in want:
        assert got[key].dtype == want[key].dtype and same_bits(got[key], want[key]), key


def test_long_frame_partitioned_by_symbol(client, rng):
    lengths = {"AAA": 80, "BBB": 4, "CCC": 57, "DDD": 120, "EEE": 33}
    rows = []
    for sym, n in lengths.items():
        c = matrix.walk(rng, (1, n))[0]
        rows.append(pd.DataFrame({"symbol": sym, "timestamp": pd.date_range("2024-01-01", periods=n),
                                  "open": c, "high": c + 1, "low": c - 1, "close": c}))
    local = pd.concat(rows).sample(frac=1.0, random_state=1)  # rows in any order
    ddf = dd.from_pandas(local, npartitions=3)
    got = cdask.frame("ewma", ddf, 0.2, shuffle=True).compute()
    swing = cdask.frame("sarvinto_swing", ddf, 2, 1.5, shuffle=True).compute()
    trend = cdask.frame("halftrend", ddf, 1, 2.0, shuffle=True).compute()
    for sym, n in lengths.items():
        one = local[local.symbol == sym].sort_values("timestamp")
        close = one.close.to_numpy()
        mine = got[got.symbol == sym].sort_values("timestamp")
        assert same_bits(mine.ewma.to_numpy(), batch.ewma([close.astype(np.float32)], 0.2)[0]), sym
        bands = swing[swing.symbol == sym].sort_values("timestamp")[["high_band", "low_band", "filter"]]
        assert same_bits(bands.to_numpy(), batch.sarvinto_swing([close], 2, 1.5)[0]), sym
        ht = trend[trend.symbol == sym].sort_values("timestamp")
        h, lo = one.high.to_numpy(np.float32), one.low.to_numpy(np.float32)
        want = batch.halftrend([h], [lo], [close.astype(np.float32)], [(h - lo).astype(np.float32)], 1, 2.0)[0]
        for key in want:
            assert same_bits(ht[key].to_numpy(), want[key]), (sym, key)


# --- a long frame whose symbols are split across partitions: right or refused -------------------

@pytest.fixture(scope="module")
def threads_client():
    cluster = distributed.LocalCluster(processes=False, n_workers=1, threads_per_worker=2,
                                       dashboard_address=":0")
    c = distributed.Client(cluster)
    try:
        yield c
    finally:
        c.close()
        cluster.close()


@pytest.fixture(scope="module")
def interleaved():
    """Rows by date, every date holding each symbol: any split into partitions splits the symbols."""
    rng = np.random.default_rng(5)
    n, syms = 40, ["AAA", "BBB", "CCC", "DDD"]
    parts = []
    for sym in syms:
        c = matrix.walk(rng, (1, n))[0]
        parts.append(pd.DataFrame({"symbol": sym, "timestamp": pd.date_range("2024-01-01", periods=n),
                                   "high": c + 1, "low": c - 1, "close": c, "r": rng.random(n)}))
    local = pd.concat(parts).sort_values(["timestamp", "symbol"], ignore_index=True)
    return local, syms


def per_symbol(got, local, sym, columns):
    mine = got[got.symbol == sym].sort_values("timestamp")
    return mine[columns].to_numpy()


def test_long_frame_split_across_partitions_is_refused_naming_the_fix(threads_client, interleaved):
    local, _ = interleaved
    ddf = dd.from_pandas(local, npartitions=4, sort=False)
    result = cdask.frame("ewma", ddf, 0.2)  # the graph builds; computing it refuses
    with pytest.raises(ValueError, match=r"symbol '\w+' has rows in partitions 0 and 1.*shuffle=True"):
        result.compute()


@pytest.mark.parametrize("arrange", ["shuffle", "set_index", "grouped partitions"])
def test_long_frame_split_across_partitions_is_right_when_arranged(threads_client, interleaved, arrange):
    local, syms = interleaved
    ddf = dd.from_pandas(local, npartitions=4, sort=False)
    cases = [("ewma", (0.2,), ["ewma"]), ("atr", (5,), ["atr"]),
             ("sarvinto_swing", (2, 1.5), ["high_band", "low_band", "filter"])]
    for name, params, columns in cases:
        if arrange == "shuffle":
            got = cdask.frame(name, ddf, *params, shuffle=True).compute()
        elif arrange == "set_index":
            got = cdask.frame(name, ddf.set_index("symbol"), *params).compute().reset_index()
        else:  # partitions that each hold whole symbols, which dask does not know: checked, then run
            grouped = dd.concat([dd.from_pandas(local[local.symbol.isin(pair)], npartitions=1)
                                 for pair in (syms[:2], syms[2:])])
            got = cdask.frame(name, grouped, *params).compute()
        for sym in syms:
            one = local[local.symbol == sym]
            hlc = [one[c].to_numpy() for c in ("high", "low", "close")]
            want = {"ewma": lambda: batch.ewma([hlc[2].astype(np.float32)], 0.2)[0],
                    "atr": lambda: batch.atr([hlc[0]], [hlc[1]], [hlc[2]], 5)[0],
                    "sarvinto_swing": lambda: batch.sarvinto_swing([hlc[2]], 2, 1.5)[0]}[name]()
            assert same_bits(per_symbol(got, local, sym, columns).reshape(want.shape), want), (arrange, name, sym)


@pytest.mark.parametrize("name, args, kwargs, missing, text", [
    ("ewma", (0.2,), {}, "close", "'close' column .*column="),
    ("ewma", (0.2,), {"column": "adj"}, None, "'adj' column .*column="),
    ("ewma", (0.2,), {}, "timestamp", "'timestamp' column .*timestamp="),
    ("ewma", (0.2,), {}, "symbol", "'symbol' column or index .*symbol="),
    ("range_filter", (), {}, "r", "'r' column .*range_column="),
    ("atr", (), {}, "low", "'low' column .*name the columns high, low, close"),
    ("obv", (), {}, None, "'volume' column .*name the columns close, volume"),
    ("halftrend", (), {"tr": "range"}, None, "'range' column .*tr="),
])
def test_long_frame_missing_columns_fail_when_the_graph_is_built(interleaved, name, args, kwargs, missing, text):
    local, _ = interleaved
    frame = local.drop(columns=[missing]) if missing else local
    ddf = dd.from_pandas(frame, npartitions=2, sort=False)
    with pytest.raises(KeyError, match=text):
        cdask.frame(name, ddf, *args, **kwargs)  # no client: nothing is computed


def test_frame_keeps_the_payloads_of_results_that_are_all_nan(client, rng):
    payload = np.array([0x7FF8000000012345], dtype=np.uint64).view(np.float64)[0]
    walks = matrix.walk(rng, (3, 50))
    walks[0, 0] = payload  # every output of A is NaN, its prices are not
    walks[2] = payload  # every float of C's partition is NaN
    local = pd.concat([pd.DataFrame({"symbol": sym, "timestamp": np.arange(50), "close": c})
                       for sym, c in zip("ABC", walks)], ignore_index=True)
    ddf = dd.from_pandas(local, npartitions=3)  # one symbol each
    assert ddf.npartitions == 3
    got = cdask.frame("macd", ddf).compute()
    want = batch.macd(list(walks))
    for k, sym in enumerate("ABC"):
        rows = got[got.symbol == sym].sort_values("timestamp")
        for key in ("macd", "signal", "hist"):
            if sym == "C" and int(pd.__version__.split(".")[0]) < 3:
                # pandas before 3 concatenates a block that is all NaN in a partition as missing
                # data, filled with the default NaN: the prices lose their payload too.
                assert same_bits(rows[key].to_numpy(), np.full(50, np.nan))
                assert same_bits(rows["close"].to_numpy(), np.full(50, np.nan))
            else:
                assert same_bits(rows[key].to_numpy(), want[k][key]), (sym, key)
