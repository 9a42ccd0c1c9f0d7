"""The chart: what is drawn and listed, the CSV shapes the command reads, its errors and panels.

No pixels are compared: the tests read the artists matplotlib holds.
"""

import re
import subprocess
import sys
from dataclasses import replace

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

import corvane_tools as ct  # noqa: E402
from corvane_tools import _registry as R  # noqa: E402
from corvane_tools import chart, indicators  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402


@pytest.fixture(scope="module")
def bars():
    return chart.load_sample()


def legend_texts(ax):
    legend = ax.get_legend()
    return [t.get_text() for t in legend.get_texts()] if legend else []


def has(texts, prefix):
    return any(t.startswith(prefix) for t in texts)


def walk(n=80, seed=3, start="2024-01-01", freq="B"):
    """Daily bars of a random walk, weekends left out."""
    rng = np.random.default_rng(seed)
    close = 100 + np.cumsum(rng.normal(0, 1, n))
    opens = np.concatenate([[100.0], close[:-1]])
    high = np.maximum(opens, close) + rng.uniform(0, 0.8, n)
    low = np.minimum(opens, close) - rng.uniform(0, 0.8, n)
    index = pd.date_range(start, periods=n, freq=freq, name="Date")
    return pd.DataFrame({"Open": opens, "High": high, "Low": low, "Close": close,
                         "Volume": rng.integers(1000, 9000, n).astype(float)}, index=index)


def test_price_panel_candles_axis_marker_volume_and_swatches(bars):
    fig = chart.plot(bars, last=120, nwe_bars=60)
    ax, vax = fig.axes
    view = bars.iloc[-120:]
    texts = legend_texts(ax)
    for expected in ("Price candle", "HalfTrend line, up-trend", "HalfTrend line, down-trend",
                     "HalfTrend channel", "Buy:", "Sell:", "Swing filter", "Swing bands",
                     "Kernel regression (run_nwe) of the last 60 closes", "Last close 362.71"):
        assert has(texts, expected), expected
    # One slot per bar: Fridays and Mondays are neighbours, no weekend gaps.
    bodies = sorted(p.get_x() + p.get_width() / 2 for p in ax.patches)
    assert len(bodies) == 120 and np.allclose(np.diff(bodies), 1.0)
    # The last candle whole, with room on the right.
    assert ax.get_xlim()[1] >= bodies[-1] + ax.patches[0].get_width() / 2
    # Dates as tick labels, at the first bar of each month.
    ticks = [int(t) for t in vax.get_xticks()]
    labels = [t.get_text() for t in vax.get_xticklabels()]
    assert labels[:2] == [f"{view.index[ticks[0]]:%b %Y}", f"{view.index[ticks[1]]:%b %Y}"]
    assert all(view.index[t].month != view.index[t - 1].month for t in ticks)
    # The last close marked on the price axis.
    assert [a.get_text() for a in ax.texts] == ["362.71"]
    # Volume: one bar per bar shown, the values of the column.
    heights = [p.get_height() for p in sorted(vax.patches, key=lambda p: p.get_x())]
    assert heights == view["Volume"].tolist()
    # The channel's swatch shows the colours of the channel as drawn (blue and pink), no grey.
    # fill_between's collections: PolyCollection, or its subclass from matplotlib 3.10 on.
    fills = {to_rgba(c.get_facecolor()[0]) for c in ax.collections
             if isinstance(c, matplotlib.collections.PolyCollection)}
    swatches = {to_rgba(p.get_facecolor())
                for p in ax.get_legend().findobj(matplotlib.patches.Rectangle)}
    assert len(fills) == 2 and fills <= swatches
    assert not any(r == g == b for r, g, b, _ in swatches)


def test_missing_bars_leave_a_gap_not_a_blank_line(bars):
    holed = bars.copy()
    holed.iloc[-60:-57, :4] = np.nan  # three bars without prices
    fig = chart.plot(holed, last=120, nwe_bars=40)
    ax = fig.axes[0]
    up, down = (np.asarray(line.get_ydata(), dtype=float) for line in ax.get_lines()
                if line.get_linewidth() == 2.2)
    drawn = np.isfinite(up) | np.isfinite(down)
    assert drawn[-57:].all() and not drawn[-60:-57].any()  # a gap, then the line again
    texts = legend_texts(ax)
    assert has(texts, "HalfTrend line") and has(texts, "Kernel regression")


@pytest.mark.parametrize("case, change, absent", [
    ("closes only", lambda b: b[["Close"]], ("HalfTrend", "Buy:", "Sell:", "Price candle")),
    ("no curve", lambda b: b, ("Kernel regression",)),
    ("no signal in view", lambda b: b.loc[:"2008-01-24"], ("Buy:", "Sell:")),
    ("too few bars for the swing", lambda b: b.iloc[:20], ("Swing",)),
])
def test_legend_lists_only_what_is_drawn(bars, case, change, absent):
    frame = change(bars)
    if case == "no signal in view":
        ht = ct.halftrend(frame).iloc[-12:]
        assert ht["buy"].sum() == ht["sell"].sum() == 0
    fig = chart.plot(frame, last=12 if case == "no signal in view" else 100, nwe_bars=0)
    texts = legend_texts(fig.axes[0])
    assert texts and not any(t.startswith(a) for a in absent for t in texts), texts
    if case == "closes only":
        assert "Close" in texts and len(fig.axes) == 1  # no volume column: no volume panel


def test_panels_from_the_registry(bars):
    n = 150
    fig = chart.plot(bars, last=n, nwe_bars=0, panels=["atr", "true_range:", "sma:50",
                                                       ("ema", {"period": 10})])
    price, _volume, atr_ax, tr_ax = fig.axes
    assert [atr_ax.get_ylabel(), tr_ax.get_ylabel()] == ["atr(14)", "true_range"]
    (line,) = atr_ax.get_lines()
    want = ct.atr(bars).to_numpy()[-n:]
    assert np.asarray(line.get_ydata(), dtype=float).tobytes() == want.tobytes()
    # Averages in price units go over the price, with their parameters in the legend.
    assert has(legend_texts(price), "sma(50)") and has(legend_texts(price), "ema(10)")
    sma = next(ln for ln in price.get_lines() if ln.get_color() == "#17becf")
    assert np.asarray(sma.get_ydata()).tobytes() == ct.sma(bars, 50).to_numpy()[-n:].tobytes()


@pytest.mark.parametrize("columns, end, colour", [
    (["Open", "High", "Low", "Close"], None, "#e15759"),   # 2008-10-14 closed below its open
    (["Close"], None, "#e15759"),                          # and below the close before
    (["Close"], "2008-10-13", "#2ca02c"),                  # which was above the one before it
])
def test_last_close_marker_takes_the_last_bar_direction(bars, columns, end, colour):
    frame = bars.loc[:end, columns]
    ax = chart.plot(frame, last=50, nwe_bars=0).axes[0]
    (label,) = ax.texts
    assert label.get_text() == f"{frame['Close'].iloc[-1]:.2f}"
    assert to_rgba(label.get_bbox_patch().get_facecolor()) == to_rgba(colour)


@pytest.fixture
def fake_indicators(monkeypatch):
    """An rsi and a macd as other branches add them: registry entries and functions."""
    base = R.INDICATORS["sma"]
    period = R.Param("period", "int", default=14, low=1, high=R.MAX_PERIOD, hint="bars")
    fast, slow, signal = (R.Param(p, "int", default=d, low=1, high=999, hint="bars")
                          for p, d in (("fast", 12), ("slow", 26), ("signal", 9)))
    rsi = replace(base, name="rsi", params=(period,), outputs=(R.Output("rsi", "float64"),))
    macd = replace(base, name="macd", params=(fast, slow, signal),
                   outputs=tuple(R.Output(o, "float64") for o in ("macd", "signal", "hist")))
    monkeypatch.setitem(R.INDICATORS, "rsi", rsi)
    monkeypatch.setitem(R.INDICATORS, "macd", macd)
    calls = []

    def fake_rsi(df, period=14):
        calls.append(("rsi", period))
        c = df["Close"]
        return pd.Series(50 + 40 * np.sin(np.arange(len(c)) / period), index=df.index, name="rsi")

    def fake_macd(df, fast=12, slow=26, signal=9):
        calls.append(("macd", fast, slow, signal))
        m = df["Close"].ewm(span=fast).mean() - df["Close"].ewm(span=slow).mean()
        s = m.ewm(span=signal).mean()
        out = pd.DataFrame({"macd": m, "signal": s, "hist": m - s}, index=df.index)
        out.iloc[:slow] = np.nan
        return out

    def fake_supertrend(df, period=10, k=3.0):
        line = df["Close"].rolling(period).mean()
        direction = np.sign(df["Close"] - line)
        turn = direction.diff()
        return pd.DataFrame({"supertrend": line, "direction": direction,
                             "buy": (turn > 0).astype(float), "sell": (turn < 0).astype(float)},
                            index=df.index)

    band = (R.Param("period", "int", default=10, low=1, high=999, hint="bars"),
            R.Param("k", "float", default=3.0, low=0.0, hint=""))
    supertrend = replace(base, name="supertrend", params=band, outputs=tuple(
        R.Output(o, "float64") for o in ("supertrend", "direction", "buy", "sell")))
    monkeypatch.setitem(R.INDICATORS, "supertrend", supertrend)
    monkeypatch.setattr(indicators, "supertrend", fake_supertrend, raising=False)
    monkeypatch.setattr(indicators, "rsi", fake_rsi, raising=False)
    monkeypatch.setattr(indicators, "macd", fake_macd, raising=False)
    return calls


def test_styled_panels_rsi_guides_and_macd_histogram(bars, fake_indicators):
    n = 100
    fig = chart.plot(bars, last=n, nwe_bars=0, volume=False,
                     panels=["rsi:9", "macd:fast=5:slow=35"])
    _price, rsi_ax, macd_ax = fig.axes
    assert fake_indicators == [("rsi", 9), ("macd", 5, 35, 9)]
    assert rsi_ax.get_ylim() == (0.0, 100.0)
    guides = sorted(ln.get_ydata()[0] for ln in rsi_ax.get_lines() if ln.get_linestyle() == "--")
    assert guides == [30.0, 70.0]
    assert macd_ax.get_ylabel() == "macd(5, 35, 9)"
    assert legend_texts(macd_ax) == ["macd", "signal", "hist"]
    assert len(macd_ax.patches) == n  # hist as bars, the two lines as lines
    assert len([ln for ln in macd_ax.get_lines() if ln.get_linestyle() == "-"]) == 2


def test_overlay_with_signals_draws_arrows_not_lines_of_zeros(bars, fake_indicators):
    fig = chart.plot(bars, last=100, nwe_bars=0, volume=False, panels=["supertrend"])
    (price,) = fig.axes
    texts = legend_texts(price)
    assert "supertrend(10, 3)" in texts and "supertrend(10, 3) buy" in texts
    assert not has(texts, "supertrend(10, 3) direction")  # hidden by its style
    assert price.get_ylim()[0] > 250  # no 0/1 signal line on the price scale


@pytest.mark.parametrize("spec, message", [
    ("nope", "'nope', which is not an indicator; the chart draws"),
    ("halftrend", "halftrend is on the price panel already; set it with amplitude= and"),
    ("range_filter", "takes its r input as a series of its own"),
    ("run_nwe", "run_nwe is on the price panel already; set it with nwe_bars="),
    ("sma:0", "sma: period=0 is out of range"),
    ("atr:period=3:period=4", "gives period twice"),
    (3, "panels= got 3; give indicator names"),
])
def test_bad_panels(bars, spec, message):
    with pytest.raises(ValueError, match="^.*$") as info:
        chart.plot(bars, nwe_bars=0, panels=[spec])
    assert message in str(info.value)


def test_panel_needing_its_own_axes_with_ax_given(bars):
    from matplotlib.figure import Figure

    ax = Figure().add_subplot()
    chart.plot(bars, nwe_bars=0, ax=ax, panels=["sma:5"])  # over the price: fine
    with pytest.raises(chart.ChartError, match="atr needs a panel of its own; leave ax= out"):
        chart.plot(bars, nwe_bars=0, ax=ax, panels=["atr"])


# --- the command ---------------------------------------------------------------------------

def rows(frame, stamp, sep=",", decimal=".", header=("Date", "Open", "High", "Low", "Close",
                                                       "Volume")):
    lines = [sep.join(header)]
    for t, r in frame.iterrows():
        values = [f"{v:.4f}".replace(".", decimal) for v in r.to_numpy()[:len(header) - 1]]
        lines.append(sep.join([stamp(t)] + values))
    return "\n".join(lines) + "\n"


W = walk()


def sessions(zone, first="2024-03-07", days=5):
    """Half-hour bars, 09:30 to 15:30 each trading day, in `zone`."""
    stamps = [t for day in pd.bdate_range(first, periods=days)
              for t in pd.date_range(day + pd.Timedelta("9h30min"), periods=13, freq="30min")]
    frame = walk(n=len(stamps))
    frame.index = pd.DatetimeIndex(stamps, name="Date").tz_localize(zone)
    return frame


# New York changes to summer time on 2024-03-10: the offsets in the file change.
IN_NY, IN_BERLIN = sessions("America/New_York"), sessions("Europe/Berlin")
CSV_CASES = {
    # name: (file text, extra options, first summary line)
    "timestamp": (rows(W, lambda t: f"{t:%Y-%m-%d}", header=("timestamp", "open", "high", "low",
                                                              "close", "volume")), [],
                  "timestamp: 80 bars from 2024-01-01 to 2024-04-19"),
    "DATE, ; and dd/mm": (rows(W, lambda t: f"{t:%d/%m/%Y}", sep=";", decimal=",",
                               header=("DATE", "Open", "High", "Low", "Close", "Volume")), [],
                          "DATE, ; and dd/mm: 80 bars from 2024-01-01 to 2024-04-19"),
    "close only, tab": (rows(W[["Close"]], lambda t: f"{t:%Y-%m-%d}", sep="\t",
                             header=("Datetime", "Close")), [],
                        "close only, tab: 80 bars from 2024-01-01 to 2024-04-19"),
    "MetaTrader": (rows(W.assign(Volume=0.0), lambda t: f"{t:%Y.%m.%d}\t09:30", sep="\t",
                        header=("<DATE>", "<TIME>", "<OPEN>", "<HIGH>", "<LOW>", "<CLOSE>",
                                "<VOL>")), [],
                   "MetaTrader: 80 bars from 2024-01-01 09:30 to 2024-04-19 09:30"),
    "thousands": ("Date,Close,Volume\n" + "".join(
        f'{t:%Y-%m-%d},"{1000 + 10 * i:,.2f}","{2_000_000 + i:,}"\n'
        for i, t in enumerate(W.index)), [], "thousands: 80 bars from 2024-01-01 to 2024-04-19, "
        "last close 1790.00"),
    "newest first": (rows(W.iloc[::-1], lambda t: f"{t:%Y-%m-%d}"), ["--symbol", "ACME"],
                     "ACME: 80 bars from 2024-01-01 to 2024-04-19"),
    "mapped": (rows(W, lambda t: f"{t:%d.%m.%Y}", header=("Time", "O", "H", "L", "Last", "V")),
               ["--columns", "date=Time,open=O,high=H,low=L,close=Last,volume=V",
                "--date-format", "%d.%m.%Y"], "mapped: 80 bars from 2024-01-01 to 2024-04-19"),
    "epoch": (rows(W, lambda t: str(int(t.timestamp())), header=("time", "open", "high", "low",
                                                                 "close")), [],
              "epoch: 80 bars from 2024-01-01 to 2024-04-19"),
    "epoch intraday": (rows(IN_BERLIN, lambda t: str(int(t.timestamp())),
                            header=("time", "open", "high", "low", "close")), [],
                       "epoch intraday: 65 bars from 2024-03-07 08:30 UTC to 2024-03-13 14:30 UTC"),
    "zoned intraday": (rows(IN_BERLIN, lambda t: t.isoformat()), [],
                       "zoned intraday: 65 bars from 2024-03-07 09:30 UTC+01:00 to "
                       "2024-03-13 15:30 UTC+01:00"),
    "intraday across a clock change": (rows(IN_NY, lambda t: t.isoformat()), [],
                                       "intraday across a clock change: 65 bars from "
                                       "2024-03-07 09:30 to 2024-03-13 15:30"),
    "intraday to a zone": (rows(IN_NY, lambda t: t.isoformat()), ["--tz", "Europe/London"],
                           "intraday to a zone: 65 bars from 2024-03-07 14:30 GMT to "
                           "2024-03-13 19:30 GMT"),
}


@pytest.mark.parametrize("case", list(CSV_CASES))
def test_command_reads_the_csv_shapes_traders_have(tmp_path, capsys, case):
    text, options, first = CSV_CASES[case]
    csv = tmp_path / (re.sub(r"\W+", "_", case) + ".csv")
    csv.write_text(text)
    out = tmp_path / "chart.png"
    assert chart.main([str(csv), "--out", str(out), "--nwe-bars", "0", *options]) == 0
    printed = capsys.readouterr()
    assert printed.err == ""
    lines = printed.out.splitlines()
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    name = csv.stem
    assert lines[0].startswith(first.replace(case, name, 1) if case in first else first)
    if case in ("close only, tab", "thousands"):
        assert lines[1] == "HalfTrend: left out (it needs high and low columns)"
    elif "intraday" in case:
        # Signal lines carry the time of day (and the zone where the stamps have one).
        signals = [ln for ln in lines if ln.startswith("  2024-")]
        assert signals and all(re.match(r"  2024-03-\d\d \d\d:\d\d ", ln) for ln in signals)
    else:
        assert lines[1].startswith("HalfTrend (amplitude 2): trend ")


def test_command_summary_and_chart_with_the_curve_and_panels(tmp_path, capsys):
    csv = tmp_path / "ACME.csv"
    csv.write_text(CSV_CASES["timestamp"][0])
    out = tmp_path / "acme.svg"
    assert chart.main([str(csv), "--out", str(out), "--nwe-bars", "40", "--panels", "atr,sma:5",
                       "--title", "My title"]) == 0
    printed = capsys.readouterr().out.splitlines()
    assert printed[-4].startswith("Kernel regression over the last 40 closes: ")
    assert printed[-3] == f"atr(14): atr {ct.atr(W).iloc[-1]:.2f}"
    assert printed[-2] == f"sma(5): sma {ct.sma(W, 5).iloc[-1]:.2f}"
    assert printed[-1] == f"chart written to {out}"
    svg = out.read_text()
    assert "My title" in svg


CLI_ERRORS = [
    ("Date,Close\n01/02/2024,1\n02/03/2024,2\n", [],
     "the Date values such as '01/02/2024' read as day/month and as month/day; say which with "
     "--date-format %d/%m/%Y or --date-format %m/%d/%Y"),
    ("Date,Close\n2024-01-02,1\n2024-01-02,2\n", [], "two bars stamped 2024-01-02"),
    ("Date,Open,High,Close\n2024-01-02,1,2,1.5\n", [], "has a high column but no low column"),
    ("When,Close\n2024-01-02,1\n", [], "no date column (it has: When, Close); name it Date, "
     "Timestamp or Datetime, or map it with --columns date=When"),
    ("Date,Close\n2024-01-02,1\n2024-01-03,null\n2024-01-04,1..2\n", [],
     "Close holds '1..2' in data row 3, which is not a number"),
    ("Date,Close\n", [], "bars.csv has a header but no bars"),
    ("Date,Close\n2024-01-02,\n", [], "no bar has a close"),
    ("Date,Close\nyesterday,1\n", [], "give its format with --date-format"),
    (None, ["--amplitude", "0"], "--amplitude 0 is out of range; pass an integer of at least 1"),
    (None, ["--swing-multiplier", "-1"],
     "--swing-multiplier -1.0 is out of range; pass --swing-multiplier >= 0"),
    (None, ["--last", "0"], "--last got 0; pass a positive number of bars"),
    (None, ["--nwe-bars", "3"], "--nwe-bars got 3; pass 0"),
    (None, ["--panels", "rsx"], "--panels names 'rsx', which is not an indicator"),
    (None, ["--columns", "close"], "--columns got 'close'; write role=header pairs"),
    (None, ["--bogus"], "unrecognized arguments: --bogus (see corvane-chart --help)"),
    ("Date,Close\n2024-01-02,1\n", ["--panels", "atr"],
     "atr needs high and low columns, which the bars do not have; with closes only, draw"),
    ("missing", [], "No such file or directory"),
]


@pytest.mark.parametrize("text, options, message", CLI_ERRORS)
def test_command_errors_are_one_line_with_one_prefix(tmp_path, capsys, text, options, message):
    csv = tmp_path / "bars.csv"
    if text is None:
        csv.write_text(CSV_CASES["timestamp"][0])
    elif text != "missing":
        csv.write_text(text)
    out = tmp_path / "x.png"
    assert chart.main([str(csv), "--out", str(out), "--nwe-bars", "0", *options]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and err.count("corvane-chart:") == 1 and err.startswith(
        "corvane-chart: "), err
    assert message in err, err
    assert "date_format=" not in err and "amplitude=" not in err  # the command's own options
    assert not out.exists()


def test_load_csv_hints_name_python_arguments(tmp_path):
    csv = tmp_path / "bars.csv"
    csv.write_text("Date,Close\n01/02/2024,1\n02/03/2024,2\n")
    with pytest.raises(chart.ChartError, match=r"date_format='%d/%m/%Y' or date_format="):
        chart.load_csv(str(csv))
    frame = chart.load_csv(str(csv), date_format="%d/%m/%Y", symbol="X")
    assert list(frame.index.month) == [2, 3] and frame.attrs["name"] == "X"


def test_a_closed_pipe_ends_quietly(tmp_path):
    csv = tmp_path / "bars.csv"
    csv.write_text(CSV_CASES["timestamp"][0])
    proc = subprocess.Popen([sys.executable, "-m", "corvane_tools.chart", str(csv), "--out",
                             str(tmp_path / "x.png"), "--nwe-bars", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    proc.stdout.close()  # as `| head` does once it has its lines
    err = proc.stderr.read()
    assert proc.wait(timeout=120) == 0
    assert err == b""
