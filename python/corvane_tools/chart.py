"""A chart of the corvane indicators over price bars, and the ``corvane-chart`` command.

Needs the ``chart`` extra (matplotlib and pandas): ``pip install "corvane[chart]"``.

The chart shows price candles (or a close line), the HalfTrend line coloured by trend with its
channel and buy/sell arrows, the swing filter with its bands, and the kernel-regression curve of
:func:`corvane_tools.run_nwe` over the last bars, with a legend that names each element.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import TYPE_CHECKING, Any, Optional, Sequence

import numpy as np
from numpy.typing import NDArray

from . import _frame as F
from .indicators import halftrend, run_nwe, sarvinto_swing

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["plot", "load_csv", "load_sample", "summary", "main"]

_UP, _DOWN = "#1f77b4", "#d62728"        # trend colours: blue up, red down
_CANDLE_UP, _CANDLE_DOWN = "#2ca02c", "#e15759"
_SWING, _NWE = "#9467bd", "#ff7f0e"


def load_sample() -> pd.DataFrame:
    """matplotlib's daily GOOG sample bars (2004-08-19 .. 2008-10-14) as a DataFrame.

    Returns
    -------
    DataFrame
        Columns ``Open``, ``High``, ``Low``, ``Close``, ``Volume`` on a ``DatetimeIndex`` named
        ``Date``; ``attrs["name"]`` is ``"GOOG"``.
    """
    import pandas as pd
    from matplotlib import cbook

    sample: Any = cbook.get_sample_data("goog.npz")
    if not hasattr(sample, "files"):  # matplotlib before 3.8 hands out the open file
        sample = np.load(sample)
    bars = sample["price_data"]
    frame = pd.DataFrame({k.capitalize(): bars[k] for k in ("open", "high", "low", "close",
                                                           "volume")},
                         index=pd.DatetimeIndex(bars["date"], name="Date"))
    frame.attrs["name"] = "GOOG"
    return frame


def load_csv(path: str) -> pd.DataFrame:
    """Bars from a CSV file with a header ``Date,Open,High,Low,Close[,Volume]`` (any case).

    Parameters
    ----------
    path : str
        The file. ``Date`` becomes the index (parsed as dates, sorted ascending); other columns are
        kept as they are.

    Returns
    -------
    DataFrame
        ``attrs["name"]`` is the file name without its extension.

    Raises
    ------
    ValueError
        The file has no ``Date`` column or no ``open/high/low/close`` columns.
    """
    import pandas as pd

    frame = pd.read_csv(path)
    dates = [c for c in frame.columns if str(c).lower() == "date"]
    if not dates:
        raise ValueError(f"corvane-chart: {path} has no Date column (it has: "
                         f"{', '.join(map(str, frame.columns))}); use the header "
                         f"Date,Open,High,Low,Close[,Volume]")
    frame.index = pd.DatetimeIndex(pd.to_datetime(frame.pop(dates[0])), name="Date")
    frame = frame.sort_index()
    for name in ("open", "high", "low", "close"):
        try:
            F.frame_column("corvane-chart", frame, name)
        except KeyError as exc:
            raise ValueError(f"{exc.args[0]} ({path})") from None
    frame.attrs["name"] = os.path.splitext(os.path.basename(path))[0]
    return frame


def _trend(ht: pd.DataFrame) -> NDArray[np.int8]:
    """1 in a down-trend, 0 in an up-trend, rebuilt from the signals (bar 0 starts up)."""
    buy = ht["buy"].to_numpy().copy()
    sell = ht["sell"].to_numpy().copy()
    buy[0] = sell[0] = 0
    state = np.where(sell == 1, 1, np.where(buy == 1, 0, -1))
    trend = np.zeros(len(state), dtype=np.int8)
    current = 0
    for i, s in enumerate(state):
        if s >= 0:
            current = int(s)
        trend[i] = current
    return trend


def _indicators(bars: pd.DataFrame, amplitude: int, channel_deviation: float, swing_period: int,
                swing_multiplier: float, nwe_bars: int, reuse_alpha: bool,
                progress: Optional[bool]) -> dict[str, Any]:
    ht = halftrend(bars, amplitude=amplitude, channel_deviation=channel_deviation)
    swing = sarvinto_swing(bars, swing_period, swing_multiplier)
    count = min(nwe_bars, len(bars))
    nwe = run_nwe(bars, last=count, reuse_alpha=reuse_alpha, progress=progress) if count else None
    return {"ht": ht, "trend": _trend(ht), "swing": swing, "nwe": nwe, "nwe_bars": count}


def plot(bars: pd.DataFrame, *, last: Optional[int] = 250, nwe_bars: int = 200,
         amplitude: int = 2, channel_deviation: float = 2.0, swing_period: int = 10,
         swing_multiplier: float = 3.0, candles: Optional[bool] = None,
         title: Optional[str] = None, ax: Optional[Axes] = None, reuse_alpha: bool = False,
         progress: Optional[bool] = None) -> Figure:
    """Draw price and indicators.

    The indicators are computed over all of ``bars``; the chart shows the last ``last`` of them.

    Parameters
    ----------
    bars : DataFrame
        Columns ``open`` (for candles), ``high``, ``low``, ``close`` in any case; the index gives
        the x axis (dates or bar numbers).
    last : int or None
        Bars shown (default 250, about a year of daily bars); None shows all.
    nwe_bars : int
        Bars at the end smoothed by :func:`corvane_tools.run_nwe` (its cost grows with the square
        of this; 0 leaves the curve out).
    amplitude, channel_deviation : int, float
        :func:`corvane_tools.halftrend` parameters.
    swing_period, swing_multiplier : int, float
        :func:`corvane_tools.sarvinto_swing` parameters.
    candles : bool or None
        Candles (needs an ``open`` column) or a close line; default: candles when there is an
        ``open`` column and at most 400 bars are shown.
    title : str, optional
        Default: the name in ``bars.attrs["name"]`` and the dates shown.
    ax : matplotlib Axes, optional
        Draw into these axes instead of a new figure.
    reuse_alpha, progress : bool
        Passed to :func:`corvane_tools.run_nwe`.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn into; save it with ``fig.savefig("chart.png")``.
    """
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    if not F.is_frame(bars):
        raise TypeError("plot: bars must be a pandas DataFrame with open/high/low/close columns; "
                        "see corvane_tools.chart.load_csv")
    if last is not None and (not isinstance(last, int) or last < 1):
        raise ValueError(f"plot: last={last!r} must be a positive number of bars or None")
    data = _indicators(bars, amplitude, channel_deviation, swing_period, swing_multiplier,
                       nwe_bars, reuse_alpha, progress)
    shown = slice(-last if last is not None else None, None)
    view = bars.iloc[shown]
    x = np.asarray(view.index)
    n = len(view)
    own_figure = ax is None
    if ax is None:
        fig = Figure(figsize=(14, 8), dpi=110, layout="constrained")
        ax = fig.add_subplot()
    else:
        figure: Any = ax.get_figure()  # a SubFigure too, in newer matplotlib
        fig = figure
    close = F.frame_column("plot", view, "close").to_numpy(dtype=float)
    high = F.frame_column("plot", view, "high").to_numpy(dtype=float)
    low = F.frame_column("plot", view, "low").to_numpy(dtype=float)
    has_open = any(isinstance(c, str) and c.lower() == "open" for c in view.columns)
    if candles is None:
        candles = has_open and n <= 400
    handles: list[Any] = []

    # Price.
    numeric = np.issubdtype(x.dtype, np.number)
    if n > 1:
        step: Any = np.median(np.diff(x)) if numeric else np.diff(x).min()
    else:
        step = 1 if numeric else np.timedelta64(1, "D")
    if candles:
        opens = F.frame_column("plot", view, "open").to_numpy(dtype=float)
        rising = close >= opens
        width = step * 0.7
        colors = [_CANDLE_UP if r else _CANDLE_DOWN for r in rising]
        ax.vlines(x, low, high, colors=colors, linewidth=0.8, zorder=2)
        ax.bar(x, np.abs(close - opens), width, bottom=np.minimum(close, opens), color=colors,
               edgecolor=colors, linewidth=0.5, zorder=3, label="_candles")
        handles.append(Patch(facecolor=_CANDLE_UP, edgecolor=_CANDLE_UP,
                             label="Price candle (green: close ≥ open, red: close < open)"))
    else:
        (line,) = ax.plot(x, close, color="0.25", linewidth=1.0, label="Close", zorder=3)
        handles.append(line)

    # HalfTrend: the line coloured by trend, its channel, and the arrows.
    ht = data["ht"].iloc[shown]
    trend = data["trend"][shown]
    line = ht["halftrend"].to_numpy(dtype=float)
    # Each colour runs one bar into the next trend, so the line stays joined at a switch.
    following = np.concatenate([trend[1:], trend[-1:]])
    up = np.where((trend == 0) | (following == 0), line, np.nan)
    down = np.where((trend == 1) | (following == 1), line, np.nan)
    ax.plot(x, up, color=_UP, linewidth=2.2, zorder=4, label="_ht_up")
    ax.plot(x, down, color=_DOWN, linewidth=2.2, zorder=4, label="_ht_down")
    handles.append(Line2D([], [], color=_UP, linewidth=2.2,
                          label="HalfTrend line, up-trend (support)"))
    handles.append(Line2D([], [], color=_DOWN, linewidth=2.2,
                          label="HalfTrend line, down-trend (resistance)"))
    lo_ch = ht["atrLow"].to_numpy(dtype=float)
    hi_ch = ht["atrHigh"].to_numpy(dtype=float)
    ax.fill_between(x, lo_ch, hi_ch, where=trend == 0, color=_UP, alpha=0.10, linewidth=0,
                    interpolate=False, zorder=1)
    ax.fill_between(x, lo_ch, hi_ch, where=trend == 1, color=_DOWN, alpha=0.10, linewidth=0,
                    interpolate=False, zorder=1)
    handles.append(Patch(facecolor="0.6", alpha=0.3,
                         label=f"HalfTrend channel (line ± {channel_deviation:g} × range / 2)"))
    buy = ht["buy"].to_numpy() == 1
    sell = ht["sell"].to_numpy() == 1
    buys = ax.scatter(x[buy], ht["arrowUp"].to_numpy()[buy], marker="^", s=90, color=_CANDLE_UP,
                      edgecolor="black", linewidth=0.6, zorder=6,
                      label="Buy: trend turns up (arrow below the line)")
    sells = ax.scatter(x[sell], ht["arrowDown"].to_numpy()[sell], marker="v", s=90,
                       color=_DOWN, edgecolor="black", linewidth=0.6, zorder=6,
                       label="Sell: trend turns down (arrow above the line)")
    handles += [buys, sells]

    # The swing filter and its bands.
    swing = data["swing"].iloc[shown]
    (filt,) = ax.plot(x, swing["filter"].to_numpy(), color=_SWING, linewidth=1.4, zorder=5,
                      label=f"Swing filter (period {swing_period}, × {swing_multiplier:g})")
    (band,) = ax.plot(x, swing["high_band"].to_numpy(), color=_SWING, linewidth=0.9,
                      linestyle=":", zorder=5, label="Swing bands (filter ± smoothed range)")
    ax.plot(x, swing["low_band"].to_numpy(), color=_SWING, linewidth=0.9, linestyle=":",
            zorder=5, label="_band_low")
    handles += [filt, band]

    # The kernel-regression curve over the last nwe_bars bars.
    if data["nwe"] is not None:
        nwe = data["nwe"].iloc[shown].to_numpy(dtype=float)
        (curve,) = ax.plot(x, nwe, color=_NWE, linewidth=2.4, linestyle="--", zorder=5,
                           label=f"Kernel regression (run_nwe) of the last {data['nwe_bars']} "
                                 f"closes")
        handles.append(curve)

    name = str(bars.attrs.get("name", "")) if hasattr(bars, "attrs") else ""
    title_state = title is None
    if title is None:
        span = f"{_label(x[0])} to {_label(x[-1])}" if n else "no bars"
        title = f"{name + ': ' if name else ''}last {n} bars, {span}"
    if n and title_state:
        state = "up" if trend[-1] == 0 else "down"
        changes = np.flatnonzero(buy | sell)
        since = f" since {_label(x[changes[-1]])}" if changes.size else ""
        title += f"  |  HalfTrend {state}{since}, last close {close[-1]:.2f}"
    ax.set_title(title, loc="left", fontsize=13)
    ax.set_ylabel("Price")
    ax.grid(True, color="0.9", linewidth=0.8, zorder=0)
    ax.set_axisbelow(True)
    finite = np.concatenate([low, high])
    finite = finite[np.isfinite(finite)]
    if finite.size:
        pad = (finite.max() - finite.min()) * 0.08 or 1.0
        ax.set_ylim(finite.min() - pad, finite.max() + pad)
    if n:
        ax.set_xlim(x[0] - step * 0.6, x[-1] + step * 0.6)  # whole candles at both ends
    if own_figure:
        # Below the axes, so it never hides a bar.
        fig.legend(handles=handles, loc="outside lower center", fontsize=9, ncol=3,
                   frameon=False)
    else:
        ax.legend(handles=handles, loc="best", fontsize=8, framealpha=0.9, ncol=2)
    return fig


def _label(value: Any) -> str:
    if isinstance(value, np.datetime64):
        return str(value.astype("datetime64[D]"))
    return str(value)


def summary(bars: pd.DataFrame, *, amplitude: int = 2, channel_deviation: float = 2.0,
            swing_period: int = 10, swing_multiplier: float = 3.0, nwe_bars: int = 200,
            reuse_alpha: bool = True, progress: Optional[bool] = None) -> str:
    """A few lines of text: the bars, the trend and its last signals, the last values.

    Parameters are those of :func:`plot`. With ``reuse_alpha=True`` (default) the
    kernel-regression coefficient found by a previous :func:`plot` call is reused.

    Returns
    -------
    str
        Lines separated by newlines, without a final newline.
    """
    data = _indicators(bars, amplitude, channel_deviation, swing_period, swing_multiplier,
                       nwe_bars, reuse_alpha, progress)
    close = F.frame_column("summary", bars, "close").to_numpy(dtype=float)
    dates = [_label(v) for v in np.asarray(bars.index)]
    name = str(bars.attrs.get("name", "bars"))
    ht = data["ht"]
    buy = np.flatnonzero(ht["buy"].to_numpy())
    sell = np.flatnonzero(ht["sell"].to_numpy())
    lines = [f"{name}: {len(bars)} bars from {dates[0]} to {dates[-1]}, last close "
             f"{close[-1]:.2f}"]
    trend = "up" if data["trend"][-1] == 0 else "down"
    signals = sorted([(i, "buy") for i in buy] + [(i, "sell") for i in sell])
    since = f" since the {signals[-1][1]} on {dates[signals[-1][0]]}" if signals else ""
    lines.append(f"HalfTrend (amplitude {amplitude}): trend {trend}{since}; line "
                 f"{ht['halftrend'].iloc[-1]:.2f}, channel {ht['atrLow'].iloc[-1]:.2f} .. "
                 f"{ht['atrHigh'].iloc[-1]:.2f}; {len(buy)} buy and {len(sell)} sell signals")
    for i, kind in signals[-3:]:
        level = ht["arrowUp" if kind == "buy" else "arrowDown"].iloc[i]
        lines.append(f"  {dates[i]}  {kind:<4}  close {close[i]:8.2f}  arrow {level:8.2f}")
    swing = data["swing"].iloc[-1]
    lines.append(f"Swing filter (period {swing_period}, x{swing_multiplier:g}): "
                 f"{swing['filter']:.2f}, band {swing['low_band']:.2f} .. "
                 f"{swing['high_band']:.2f}")
    if data["nwe"] is not None:
        nwe = float(data["nwe"].iloc[-1])
        lines.append(f"Kernel regression over the last {data['nwe_bars']} closes: {nwe:.2f} "
                     f"(close {100 * (close[-1] / nwe - 1):+.1f}%)")
    return "\n".join(lines)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The ``corvane-chart`` command: ``corvane-chart [OHLC.csv] --out chart.png``.

    Reads a ``Date,Open,High,Low,Close[,Volume]`` CSV (default: matplotlib's GOOG sample), writes
    the chart of :func:`plot` and prints :func:`summary`. Returns the exit status.
    """
    parser = argparse.ArgumentParser(
        prog="corvane-chart",
        description="Draw price bars with the corvane indicators and print a short summary.")
    parser.add_argument("csv", nargs="?", help="CSV with Date,Open,High,Low,Close[,Volume] "
                        "(default: matplotlib's GOOG sample, 2004-2008)")
    parser.add_argument("--out", default="chart.png", help="image to write (default chart.png; "
                        "the format follows the extension)")
    parser.add_argument("--last", type=int, default=250, help="bars shown (default 250)")
    parser.add_argument("--nwe-bars", type=int, default=200,
                        help="bars smoothed by the kernel regression (default 200; 0: none)")
    parser.add_argument("--amplitude", type=int, default=2, help="HalfTrend amplitude (2)")
    parser.add_argument("--swing-period", type=int, default=10, help="swing period (10)")
    parser.add_argument("--swing-multiplier", type=float, default=3.0,
                        help="swing multiplier (3.0)")
    args = parser.parse_args(argv)
    try:
        bars = load_csv(args.csv) if args.csv else load_sample()
        fig = plot(bars, last=args.last, amplitude=args.amplitude, nwe_bars=args.nwe_bars,
                   swing_period=args.swing_period, swing_multiplier=args.swing_multiplier)
        fig.savefig(args.out)
        # The chart's search found the kernel coefficient for these bars: reuse it.
        text = summary(bars, amplitude=args.amplitude, nwe_bars=args.nwe_bars,
                       swing_period=args.swing_period, swing_multiplier=args.swing_multiplier,
                       reuse_alpha=True)
    except (OSError, ValueError, TypeError, KeyError) as exc:
        message = exc.args[0] if isinstance(exc, KeyError) and exc.args else exc
        print(f"corvane-chart: {message}", file=sys.stderr)
        return 2
    print(text)
    print(f"chart written to {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
