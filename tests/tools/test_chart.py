"""The chart has its elements and the command writes a file and a summary; no pixels compared."""

import numpy as np
import pytest

pd = pytest.importorskip("pandas")
matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")

from corvane_tools import chart  # noqa: E402


@pytest.fixture(scope="module")
def bars():
    return chart.load_sample()


def labels(fig):
    return [t.get_text() for legend in fig.legends for t in legend.get_texts()]


def test_plot_draws_every_element_with_a_legend_entry(bars):
    fig = chart.plot(bars, last=120, nwe_bars=60)
    ax = fig.axes[0]
    text = labels(fig)
    for expected in ("Price candle", "HalfTrend line, up-trend", "HalfTrend line, down-trend",
                     "HalfTrend channel", "Buy:", "Sell:", "Swing filter", "Swing bands",
                     "Kernel regression (run_nwe) of the last 60 closes"):
        assert any(t.startswith(expected) for t in text), expected
    # Candles: one body per bar shown; markers sit on the bars with signals.
    assert len(ax.patches) == 120
    ht = chart.halftrend(bars).iloc[-120:]
    buys, sells = (c for c in ax.collections if c.get_offsets().shape[0] and
                   isinstance(c, matplotlib.collections.PathCollection))
    assert len(buys.get_offsets()) == int(ht["buy"].sum())
    assert len(sells.get_offsets()) == int(ht["sell"].sum())
    nwe = next(line for line in ax.get_lines() if line.get_label().startswith("Kernel"))
    assert np.isfinite(nwe.get_ydata()).sum() == 60
    assert ax.get_title(loc="left").startswith("GOOG: last 120 bars")


def test_close_line_instead_of_candles_and_own_axes(bars):
    from matplotlib.figure import Figure

    fig = Figure()
    ax = fig.add_subplot()
    chart.plot(bars.drop(columns="Open"), last=None, nwe_bars=0, ax=ax, title="mine")
    assert ax.get_title(loc="left") == "mine" and not ax.patches
    text = [t.get_text() for t in ax.get_legend().get_texts()]
    assert "Close" in text and not any(t.startswith("Kernel") for t in text)


def test_command_reads_a_csv_writes_the_chart_and_prints_a_summary(tmp_path, capsys, bars):
    csv = tmp_path / "ACME.csv"
    bars.iloc[-150:].rename(columns=str.lower).to_csv(csv, index_label="date")
    out = tmp_path / "acme.png"
    assert chart.main([str(csv), "--out", str(out), "--nwe-bars", "40"]) == 0
    assert out.stat().st_size > 10_000 and out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    printed = capsys.readouterr()
    assert printed.out.startswith("ACME: 150 bars from 2008-03-13 to 2008-10-14")
    assert "HalfTrend (amplitude 2): trend " in printed.out and "Swing filter" in printed.out
    assert "Kernel regression over the last 40 closes" in printed.out
    assert printed.err == ""  # no progress output when stderr is not a terminal


def test_command_reports_a_bad_csv_in_one_line(tmp_path, capsys):
    csv = tmp_path / "bad.csv"
    csv.write_text("Date,Open,High,Close\n2024-01-02,1,2,1.5\n")
    assert chart.main([str(csv), "--out", str(tmp_path / "x.png")]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and "no 'low' column" in err
    assert not (tmp_path / "x.png").exists()
