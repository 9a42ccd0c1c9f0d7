"""A chart of the corvane indicators over price bars, and the ``corvane-chart`` command.

Needs the ``chart`` extra (matplotlib and pandas): ``pip install "corvane[chart]"``.

The price panel shows candles (or a close line), the HalfTrend line coloured by trend with its
channel and buy/sell arrows, the swing filter with its bands, the kernel-regression curve of
:func:`corvane_tools.run_nwe` over the last bars and a marker at the last close. A volume panel
follows when the bars have volume, then one panel per indicator asked for with ``panels=``. Bars
sit on a trading-day axis: one slot per bar, so weekends and nights leave no gaps, with dates as
tick labels. The legend lists only what is drawn, each swatch in its drawn colours.

Missing bars (NaN in a column an indicator reads) are left out of that indicator's input and
stay blank on the chart, so one bad row does not blank the lines after it.
"""

from __future__ import annotations

import argparse
import os
import re
import sys
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Callable, Mapping, Optional, Sequence, Union

import numpy as np
from numpy.typing import NDArray

from . import _frame as F
from . import _registry as R
from ._chart_csv import ChartError, parse_columns, read_bars

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["plot", "load_csv", "load_sample", "summary", "main", "ChartError", "PANEL_STYLES",
           "PanelStyle"]

_UP, _DOWN = "#1f77b4", "#d62728"        # trend colours: blue up, red down
_CANDLE_UP, _CANDLE_DOWN = "#2ca02c", "#e15759"
_SWING, _NWE = "#9467bd", "#ff7f0e"
_CHANNEL_ALPHA = 0.16
_OVERLAY_COLOURS = ("#17becf", "#8c564b", "#bcbd22", "#e377c2", "#7f7f7f")
_PANEL_COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#9467bd", "#8c564b", "#17becf")

#: A panel as ``plot(panels=...)`` takes it: ``"rsi"``, ``"sma:50"``, ``"macd:fast=5:slow=35"``
#: or ``("bollinger", {"period": 50})``.
PanelSpec = Union[str, "tuple[str, Mapping[str, Any]]"]


@dataclass(frozen=True)
class PanelStyle:
    """How an indicator is drawn, keyed by its name in :data:`PANEL_STYLES`.

    Indicators without an entry get a panel of their own with one line per output.
    """

    overlay: bool = False  # in price units: drawn on the price panel
    guides: tuple[float, ...] = ()  # horizontal reference lines (rsi 30/70)
    ylim: Optional[tuple[float, float]] = None
    bars: tuple[str, ...] = ()  # outputs drawn as bars around 0 (macd's hist)
    fill: Optional[tuple[str, str]] = None  # two outputs shaded between (a band's edges)
    hide: tuple[str, ...] = ()  # outputs not drawn
    params: Mapping[str, Any] = field(default_factory=dict)  # for parameters without a default


_BAND = ("upper", "lower")

#: The styles of the indicators that need more than a line per output.
PANEL_STYLES: dict[str, PanelStyle] = {
    "rsi": PanelStyle(guides=(30.0, 70.0), ylim=(0.0, 100.0)),
    "stochastic": PanelStyle(guides=(20.0, 80.0), ylim=(0.0, 100.0)),
    "williams_r": PanelStyle(guides=(-80.0, -20.0), ylim=(-100.0, 0.0)),
    "cci": PanelStyle(guides=(-100.0, 100.0)),
    "adx": PanelStyle(guides=(25.0,)),
    "macd": PanelStyle(bars=("hist",), guides=(0.0,)),
    "sma": PanelStyle(overlay=True, params={"period": 20}),
    "ema": PanelStyle(overlay=True, params={"period": 20}),
    "ewma": PanelStyle(overlay=True, params={"alpha": 2 / 21}),
    "ema2": PanelStyle(overlay=True, params={"length": 20.0}),
    "tema3": PanelStyle(overlay=True, params={"length": 20.0}),
    "bollinger": PanelStyle(overlay=True, fill=_BAND),
    "donchian": PanelStyle(overlay=True, fill=_BAND),
    "keltner": PanelStyle(overlay=True, fill=_BAND),
    "supertrend": PanelStyle(overlay=True, hide=("direction",)),
    "vwap": PanelStyle(overlay=True),
    "range_size": PanelStyle(params={"range_period": 10, "range_multiplier": 3.0}),
}

# Always on the price panel, with the chart's own options.
_BUILT_IN = {"halftrend": "@{amplitude} and @{channel_deviation}", "run_nwe": "@{nwe_bars}",
             "sarvinto_swing": "@{swing_period} and @{swing_multiplier}"}
_COLUMN_ROLES = ("open", "high", "low", "close", "volume")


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


def load_csv(path: str, *, date_format: Optional[str] = None,
             columns: Optional[Mapping[str, str]] = None, tz: Optional[str] = None,
             symbol: Optional[str] = None) -> pd.DataFrame:
    """Bars from a CSV file, oldest first.

    Parameters
    ----------
    path : str
        The file: comma, semicolon, tab or ``|`` separated (found from the header line). Headers
        match in any case: a stamp column ``Date``, ``Timestamp``, ``Datetime`` or ``Time``
        (or separate ``Date`` and ``Time`` columns), ``Close`` (or ``Last``/``Price``) and
        optionally ``Open``, ``High``, ``Low`` (both or neither), ``Volume`` (MetaTrader's
        ``<DATE>``, ``<TIME>``, ``<CLOSE>``, ... too). With ``;`` or tab separators a decimal
        comma is read; with commas, quoted thousands separators (``"1,234.50"``). A file written
        newest first is sorted; two bars with one stamp are refused. Empty cells are missing
        bars.
    date_format : str, optional
        A :func:`~datetime.datetime.strptime` format such as ``"%d/%m/%Y"``. Without it ISO dates
        and times (with or without UTC offsets), epoch seconds or milliseconds (shown in UTC),
        and ``dd/mm/yyyy`` or ``mm/dd/yyyy`` dates whose values settle which one is meant are
        read; dates that read both ways are refused rather than guessed.
    columns : mapping, optional
        Header of each role where the file names it otherwise, e.g.
        ``{"date": "Time", "close": "Last"}``; roles are date, open, high, low, close, volume.
    tz : str, optional
        A time zone such as ``"America/New_York"``: stamps with offsets are converted to it,
        stamps without are taken to be in it. Without it, stamps keep their own offset; where
        the offset changes within the file (daylight saving) the wall-clock times as written
        are kept.
    symbol : str, optional
        The name in the chart's title; default: the file name without its extension.

    Returns
    -------
    DataFrame
        ``Close`` and whichever of ``Open``, ``High``, ``Low``, ``Volume`` the file has, on a
        ``DatetimeIndex`` named ``Date``; ``attrs["name"]`` holds the symbol.

    Raises
    ------
    ChartError
        A ``ValueError`` saying what in the file cannot be read and how to fix it.
    OSError
        The file cannot be opened.
    """
    frame = read_bars(path, date_format=date_format, columns=columns, tz=tz)
    if symbol is not None:
        frame.attrs["name"] = symbol
    return frame


# --- the indicators ----------------------------------------------------------------------

@dataclass
class _Panel:
    entry: R.Indicator
    params: dict[str, Any]
    style: PanelStyle
    label: str
    values: Any = None  # DataFrame of the outputs on the bars' index


def _parse_value(text: str) -> Any:
    for kind in (int, float):
        try:
            return kind(text)
        except ValueError:
            pass
    return text


def _panel(spec: PanelSpec) -> _Panel:
    """One ``panels`` item checked: the indicator, its parameters, its style."""
    if isinstance(spec, str):
        name, *args = [p.strip() for p in spec.split(":")]
        args = [a for a in args if a]
        positional = [_parse_value(a) for a in args if "=" not in a]
        keywords: dict[str, Any] = {}
        for key, _, value in (a.partition("=") for a in args if "=" in a):
            if key.strip() in keywords:
                raise ChartError(f"@{{panels}} {spec!r} gives {key.strip()} twice; give it once")
            keywords[key.strip()] = _parse_value(value.strip())
    elif isinstance(spec, tuple) and len(spec) == 2 and isinstance(spec[0], str):
        name, positional, keywords = spec[0], [], dict(spec[1])
    else:
        raise ChartError(f"@{{panels}} got {spec!r}; give indicator names such as 'rsi', "
                         f"'sma:50' or 'macd:fast=5:slow=35'")
    if name in _BUILT_IN:
        raise ChartError(f"{name} is on the price panel already; set it with {_BUILT_IN[name]}")
    drawable = [e.name for e in R.INDICATORS.values() if _unsupported(e) is None]
    entry = R.INDICATORS.get(name)
    if entry is None:
        raise ChartError(f"@{{panels}} names {name!r}, which is not an indicator; the chart "
                         f"draws {', '.join(drawable)}")
    why = _unsupported(entry)
    if why is not None:
        raise ChartError(f"@{{panels}} names {name}, which {why}; the chart draws "
                         f"{', '.join(drawable)}")
    style = PANEL_STYLES.get(name, PanelStyle())
    bound = R.bind(entry, tuple(positional), keywords)
    for p in entry.params:
        if p.required and p.name not in bound and p.name in style.params:
            bound[p.name] = style.params[p.name]
    missing = [p.name for p in entry.params if p.required and p.name not in bound]
    if missing:
        example = ":".join(f"{m}=..." for m in missing)
        raise ChartError(f"@{{panels}} {name} needs {', '.join(missing)}; write {name}:{example}")
    params = R.check(entry, **bound)
    shown = [str(v) if not isinstance(v, float) else f"{v:g}" for k, v in params.items()
             if v is not None]
    label = f"{name}({', '.join(shown)})" if shown else name
    return _Panel(entry, params, style, label)


def _unsupported(entry: R.Indicator) -> Optional[str]:
    if entry.name in _BUILT_IN:
        return "is on the price panel already"
    if not entry.has("function"):
        return "has no function on pandas bars"
    for i in entry.inputs:
        if i.role not in _COLUMN_ROLES and i.default is R.REQUIRED:
            return f"takes its {i.name} input as a series of its own, not from the bars"
        if i.ndim != 1:
            return "takes rows of points, not bars"
    return None


def _needs(entry: R.Indicator) -> list[str]:
    return [i.role for i in entry.inputs if i.role in _COLUMN_ROLES]


def _has(bars: pd.DataFrame, role: str) -> bool:
    return any(isinstance(c, str) and c.lower() == role for c in bars.columns)


def _column(bars: pd.DataFrame, role: str) -> NDArray[np.float64]:
    return F.frame_column("plot", bars, role).to_numpy(dtype=float, na_value=np.nan)


def _on_bars(bars: pd.DataFrame, roles: Sequence[str], run: Callable[[pd.DataFrame], Any],
             need: int = 1) -> Any:
    """`run` over the bars where every column in `roles` is a number, put back on all bars.

    None where fewer than `need` such bars exist (too few for a first value).
    """
    import pandas as pd

    ok = np.ones(len(bars), dtype=bool)
    for role in roles:
        ok &= np.isfinite(_column(bars, role))
    if int(ok.sum()) < max(need, 1):
        return None
    result = run(bars if ok.all() else bars.iloc[np.flatnonzero(ok)])
    if isinstance(result, pd.Series):
        result = result.to_frame()
    if not ok.all():
        result = result.reindex(bars.index)
    return result


def _bars_needed(entry: R.Indicator, params: Mapping[str, Any]) -> int:
    need = 1
    for p in entry.params:
        value = params.get(p.name)
        if p.needs is not None and value is not None:
            need = max(need, p.needs(int(value)))
    return need


def _function(name: str) -> Callable[..., Any]:
    from . import indicators

    func: Callable[..., Any] = getattr(indicators, name)
    return func


@dataclass
class _Data:
    ht: Any = None
    trend: Optional[NDArray[np.int8]] = None
    swing: Any = None
    nwe: Any = None
    nwe_bars: int = 0
    panels: list[_Panel] = field(default_factory=list)


def _trend(ht: pd.DataFrame) -> NDArray[np.int8]:
    """1 in a down-trend, 0 in an up-trend, rebuilt from the signals (bar 0 starts up)."""
    buy = ht["buy"].to_numpy(dtype=float, na_value=0.0).copy()
    sell = ht["sell"].to_numpy(dtype=float, na_value=0.0).copy()
    buy[0] = sell[0] = 0
    state = np.where(sell == 1, 1, np.where(buy == 1, 0, -1))
    trend = np.zeros(len(state), dtype=np.int8)
    current = 0
    for i, s in enumerate(state):
        if s >= 0:
            current = int(s)
        trend[i] = current
    return trend


def _checked(bars: Any, func: str) -> None:
    if not F.is_frame(bars):
        raise TypeError(f"{func}: bars must be a pandas DataFrame with a close column (and "
                        f"open/high/low for candles); see corvane_tools.chart.load_csv")
    F.frame_column(func, bars, "close")
    if not np.isfinite(_column(bars, "close")).any():
        raise ChartError(f"{func}: no bar has a close; pass at least one bar with a price")


def _compute(bars: pd.DataFrame, *, amplitude: int, channel_deviation: float, swing_period: int,
             swing_multiplier: float, nwe_bars: int, reuse_alpha: bool, progress: Optional[bool],
             panels: Sequence[PanelSpec]) -> _Data:
    from .indicators import halftrend, run_nwe, sarvinto_swing

    ht_params = R.check("halftrend", amplitude=amplitude, channel_deviation=channel_deviation)
    swing_params = R.check("sarvinto_swing", swing_period=swing_period,
                           swing_multiplier=swing_multiplier)
    if type(nwe_bars) is not int or nwe_bars < 0 or 0 < nwe_bars < 5:
        raise ChartError(f"@{{nwe_bars}} got {nwe_bars!r}; pass 0 (no kernel-regression curve) "
                         f"or at least 5 bars")
    chosen = [_panel(p) for p in panels]
    # Bar 0's stand-in values (a channel of tr[0], zero bands) are not levels: leave them blank.
    data = _Data(panels=chosen)
    if _has(bars, "high") and _has(bars, "low"):
        data.ht = _on_bars(bars, ("high", "low", "close"),
                           lambda b: halftrend(b, **ht_params, placeholders="blank"),
                           _bars_needed(R.get("halftrend"), ht_params))
    if data.ht is not None:
        data.trend = _trend(data.ht)
    data.swing = _on_bars(bars, ("close",),
                          lambda b: sarvinto_swing(b, **swing_params, placeholders="blank"),
                          _bars_needed(R.get("sarvinto_swing"), swing_params))
    if data.swing is not None:
        # Before its first band the filter has no range to move by: it only repeats the first
        # close, which reads as a level it is not.
        bands = np.flatnonzero(np.isfinite(data.swing["high_band"].to_numpy(dtype=float)))
        start = int(bands[0]) if bands.size else len(bars)
        data.swing.iloc[:start, list(data.swing.columns).index("filter")] = np.nan
    if nwe_bars:
        finite = int(np.isfinite(_column(bars, "close")).sum())
        data.nwe_bars = min(nwe_bars, finite)
        data.nwe = _on_bars(bars, ("close",), lambda b: run_nwe(
            b, last=data.nwe_bars, reuse_alpha=reuse_alpha, progress=progress), 5)
        if data.nwe is None:
            data.nwe_bars = 0
    for panel in chosen:
        roles = _needs(panel.entry)
        lacking = [r for r in roles if not _has(bars, r)]
        if lacking:
            what = f"{' and '.join(lacking)} column{'s' if len(lacking) > 1 else ''}"
            if set(lacking) == {"volume"}:
                raise ChartError(f"{panel.entry.name} needs a volume column, which the bars do "
                                 f"not have")
            raise ChartError(f"{panel.entry.name} needs {what}, which the bars do not have; "
                             f"with closes only, draw {', '.join(_close_only())}")
        func = _function(panel.entry.name)
        params = panel.params
        panel.values = _on_bars(bars, roles, lambda b: func(b, **params),
                                _bars_needed(panel.entry, params))
    return data


def _close_only() -> list[str]:
    return [e.name for e in R.INDICATORS.values()
            if _unsupported(e) is None and set(_needs(e)) <= {"close"}]


# --- drawing -----------------------------------------------------------------------------

def _stamp_format(index: Any) -> Optional[str]:
    """How the stamps of `index` print: a date, or a date and time where the bars are intraday."""
    import pandas as pd

    if not isinstance(index, pd.DatetimeIndex):
        return None
    wall = index.tz_localize(None) if index.tz is not None else index
    if len(wall) and (wall == wall.normalize()).all():
        return "%Y-%m-%d"
    fmt = "%Y-%m-%d %H:%M" if (wall.second == 0).all() else "%Y-%m-%d %H:%M:%S"
    return fmt + (" %Z" if index.tz is not None else "")


def _labels(index: Any) -> list[str]:
    fmt = _stamp_format(index)
    if fmt is None:
        return [str(v) for v in index]
    return [str(t.strftime(fmt)) for t in index]


def _date_ticks(index: Any, most: int = 13) -> tuple[list[int], list[str]]:
    """Tick positions at the first bar of each year, month, day, hour, ... and their labels.

    The finest step that keeps at most `most` ticks wins, so a year of daily bars gets months
    and a week of 5-minute bars gets days.
    """
    import pandas as pd

    n = len(index)
    if not isinstance(index, pd.DatetimeIndex) or n == 0:
        step = max(1, n // most)
        positions = list(range(0, n, step))
        return positions, [str(index[i]) for i in positions]
    wall = index.tz_localize(None) if index.tz is not None else index
    keys: list[tuple[Any, str]] = [
        (wall.year, "%Y"),
        (wall.year * 4 + (wall.month - 1) // 6, "%b %Y"),
        (wall.year * 4 + (wall.month - 1) // 3, "%b %Y"),
        (wall.year * 6 + (wall.month - 1) // 2, "%b %Y"),
        (wall.year * 12 + wall.month, "%b %Y"),
        (wall.to_period("W").asi8 if n else wall.year, "%Y-%m-%d"),
        (wall.normalize().asi8, "%Y-%m-%d"),
    ]
    for freq in ("6h", "1h", "30min", "15min", "5min", "1min"):
        keys.append((wall.floor(freq).asi8, "%H:%M"))
    best: Optional[tuple[list[int], str]] = None
    for key, fmt in keys:
        key = np.asarray(key)
        positions = [0] + [int(p) for p in np.flatnonzero(key[1:] != key[:-1]) + 1]
        if len(positions) > most:
            if best is None:  # decades of bars: every k-th year
                best = (positions[::-(-len(positions) // most)], fmt)
            break
        best = (positions, fmt)
    assert best is not None
    positions, fmt = best
    labels = []
    previous: Optional[pd.Timestamp] = None
    for p in positions:
        t = wall[p]
        if fmt == "%H:%M" and (previous is None or t.normalize() != previous.normalize()):
            labels.append(t.strftime("%H:%M\n%Y-%m-%d"))
        else:
            labels.append(t.strftime(fmt))
        previous = t
    # The first bar is rarely a period's start: move its label off the next one's.
    spacing = float(np.median(np.diff(positions))) if len(positions) > 2 else 0.0
    if len(positions) > 2 and positions[1] - positions[0] < 0.6 * spacing:
        positions, labels = positions[1:], labels[1:]
    return positions, labels


def _volume_text(value: float, _pos: Any = None) -> str:
    for size, unit in ((1e9, "B"), (1e6, "M"), (1e3, "K")):
        if abs(value) >= size:
            return f"{value / size:g}{unit}"
    return f"{value:g}"


def _rgba(colours: Any) -> tuple[float, float, float, float]:
    r, g, b, a = (float(c) for c in np.asarray(colours, dtype=float).reshape(-1, 4)[0])
    return (r, g, b, a)


def _drawn(values: Any) -> bool:
    return bool(np.isfinite(np.asarray(values, dtype=float)).any())


def plot(bars: pd.DataFrame, *, last: Optional[int] = 250, nwe_bars: int = 200,
         amplitude: int = 2, channel_deviation: float = 2.0, swing_period: int = 10,
         swing_multiplier: float = 3.0, candles: Optional[bool] = None,
         title: Optional[str] = None, ax: Optional[Axes] = None, reuse_alpha: bool = False,
         progress: Optional[bool] = None, panels: Sequence[PanelSpec] = (),
         volume: Optional[bool] = None) -> Figure:
    """Draw price, volume and indicators.

    The indicators are computed over all of ``bars``; the chart shows the last ``last`` of them,
    one slot per bar (no gaps for weekends or nights).

    Parameters
    ----------
    bars : DataFrame
        A ``close`` column, and ``open`` (for candles), ``high``, ``low`` (for HalfTrend) and
        ``volume`` where the bars have them, in any case; the index gives the tick labels
        (dates, or bar numbers). With closes only, the price is a line and HalfTrend is left out.
    last : int or None
        Bars shown (default 250, about a year of daily bars); None shows all.
    nwe_bars : int
        Bars at the end smoothed by :func:`corvane_tools.run_nwe` (its cost grows with the square
        of this; 0 leaves the curve out, otherwise at least 5).
    amplitude, channel_deviation : int, float
        :func:`corvane_tools.halftrend` parameters.
    swing_period, swing_multiplier : int, float
        :func:`corvane_tools.sarvinto_swing` parameters.
    candles : bool or None
        Candles (needs an ``open`` column) or a close line; default: candles when there is an
        ``open`` column and at most 400 bars are shown.
    title : str, optional
        Default: the name in ``bars.attrs["name"]``, the stamps shown, the trend and last close.
    ax : matplotlib Axes, optional
        Draw the price panel into these axes instead of a new figure (no volume or indicator
        panels then).
    reuse_alpha, progress : bool
        Passed to :func:`corvane_tools.run_nwe`.
    panels : sequence
        Indicators to add, by registry name: ``"rsi"``, with parameters by position or name
        (``"sma:50"``, ``"macd:fast=5:slow=35"``) or as ``(name, {"period": 50})``. Indicators
        in price units (``sma``, ``bollinger``, ...) are drawn over the price; the others get a
        panel each under it (``rsi`` with 30/70 guides, ``macd``'s ``hist`` as bars). See
        :data:`PANEL_STYLES`.
    volume : bool or None
        The volume panel; default: when ``bars`` has a ``volume`` column with a value and ``ax``
        is not given.

    Returns
    -------
    matplotlib.figure.Figure
        The figure drawn into; save it with ``fig.savefig("chart.png")``.

    Raises
    ------
    ChartError
        A bad ``panels`` item, an indicator whose columns the bars lack, or a bad ``nwe_bars``.
    ValueError, TypeError
        A bad indicator parameter, ``last``, or ``bars`` that is not a DataFrame with a close.
    """
    _checked(bars, "plot")
    _check_last(last)
    data = _compute(bars, amplitude=amplitude, channel_deviation=channel_deviation,
                    swing_period=swing_period, swing_multiplier=swing_multiplier,
                    nwe_bars=nwe_bars, reuse_alpha=reuse_alpha, progress=progress, panels=panels)
    return _draw(bars, data, last=last, candles=candles, title=title, ax=ax, volume=volume,
                 channel_deviation=channel_deviation, swing_period=swing_period,
                 swing_multiplier=swing_multiplier)


def _check_last(last: Any) -> None:
    if last is not None and (type(last) is not int or last < 1):
        raise ChartError(f"@{{last}} got {last!r}; pass a positive number of bars to show")


def _draw(bars: pd.DataFrame, data: _Data, *, last: Optional[int], candles: Optional[bool],
          title: Optional[str], ax: Optional[Axes], volume: Optional[bool],
          channel_deviation: float, swing_period: int, swing_multiplier: float) -> Figure:
    from matplotlib.figure import Figure
    from matplotlib.legend_handler import HandlerTuple
    from matplotlib.patches import Patch
    from matplotlib.ticker import FixedLocator, FuncFormatter

    shown = slice(-last if last is not None else None, None)
    view = bars.iloc[shown]
    n = len(view)
    x = np.arange(n, dtype=float)
    close = _column(view, "close")
    has_hl = _has(view, "high") and _has(view, "low")
    high = _column(view, "high") if has_hl else close
    low = _column(view, "low") if has_hl else close
    has_open = _has(view, "open")
    if candles is None:
        candles = has_open and has_hl and n <= 400
    elif candles and not (has_open and has_hl):
        raise ChartError("candles=True needs open, high and low columns; the bars have "
                         f"{', '.join(map(str, view.columns))}")
    vol = _column(view, "volume") if _has(view, "volume") else None
    if volume is None:
        # Files of currency pairs often carry a volume column of zeros.
        volume = ax is None and vol is not None and bool(np.nan_to_num(vol).any())
    if volume and vol is None:
        raise ChartError("volume=True, but the bars have no volume column")
    separate = [p for p in data.panels if not p.style.overlay]
    if ax is not None and separate:
        raise ChartError(f"{separate[0].entry.name} needs a panel of its own; leave ax= out to "
                         f"let plot make the figure")

    own_figure = ax is None
    axes: list[Axes] = []
    if ax is None:
        ratios = [5.0] + [1.2] * bool(volume) + [1.6] * len(separate)
        fig = Figure(figsize=(14, 6.4 + 1.6 * (len(ratios) - 1)), dpi=110, layout="constrained")
        axes = list(fig.subplots(len(ratios), 1, sharex=True, squeeze=False,
                                 gridspec_kw={"height_ratios": ratios, "hspace": 0.02})[:, 0])
        ax = axes[0]
    else:
        figure: Any = ax.get_figure()  # a SubFigure too, in newer matplotlib
        fig = figure
        axes = [ax]
    handles: list[Any] = []
    levels: list[NDArray[np.float64]] = []
    both = {tuple: HandlerTuple(ndivide=None, pad=0)}
    opens = _column(view, "open") if has_open else np.full(n, np.nan)
    # Up or down: against the open, or the previous close where there is no open.
    rising = np.where(np.isfinite(opens), close >= opens,
                      np.concatenate([[True], close[1:] >= close[:-1]]))

    # Price.
    if candles:
        ok = np.isfinite(opens) & np.isfinite(close)
        colors: Any = np.where(rising, _CANDLE_UP, _CANDLE_DOWN)
        wick = np.isfinite(high) & np.isfinite(low)
        ax.vlines(x[wick], low[wick], high[wick], colors=colors[wick], linewidth=0.8, zorder=2)
        body = np.abs(close - opens)[ok]
        # A doji keeps a visible body.
        extent = float(np.nanmax(high) - np.nanmin(low)) if _drawn(high) else 1.0
        body = np.maximum(body, extent * 0.002)
        ax.bar(x[ok], body, 0.7, bottom=np.minimum(close, opens)[ok], color=colors[ok],
               edgecolor=colors[ok], linewidth=0.5, zorder=3, label="_candles")
        if ok.any():
            handles.append(((Patch(facecolor=_CANDLE_UP, edgecolor=_CANDLE_UP),
                             Patch(facecolor=_CANDLE_DOWN, edgecolor=_CANDLE_DOWN)),
                            "Price candle (green: close ≥ open, red: close < open)"))
    else:
        (line,) = ax.plot(x, close, color="0.25", linewidth=1.0, label="Close", zorder=3)
        if _drawn(close):
            handles.append((line, "Close"))

    # HalfTrend: the line coloured by trend, its channel, and the arrows.
    title_state = ""
    if data.ht is not None and data.trend is not None:
        ht = data.ht.iloc[shown]
        trend = data.trend[shown]
        line_v = ht["halftrend"].to_numpy(dtype=float)
        levels.append(line_v)
        # Each colour runs one bar into the next trend, so the line stays joined at a switch.
        following = np.concatenate([trend[1:], trend[-1:]])
        up = np.where((trend == 0) | (following == 0), line_v, np.nan)
        down = np.where((trend == 1) | (following == 1), line_v, np.nan)
        up_line = ax.plot(x, up, color=_UP, linewidth=2.2, zorder=4)[0]
        down_line = ax.plot(x, down, color=_DOWN, linewidth=2.2, zorder=4)[0]
        if _drawn(up):
            handles.append((up_line, "HalfTrend line, up-trend (support)"))
        if _drawn(down):
            handles.append((down_line, "HalfTrend line, down-trend (resistance)"))
        lo_ch = ht["atrLow"].to_numpy(dtype=float)
        hi_ch = ht["atrHigh"].to_numpy(dtype=float)
        fills = []
        for state, colour in ((0, _UP), (1, _DOWN)):
            where = (trend == state) & np.isfinite(lo_ch) & np.isfinite(hi_ch)
            if where.any():
                fills.append(ax.fill_between(x, lo_ch, hi_ch, where=where, color=colour,
                                             alpha=_CHANNEL_ALPHA, linewidth=0, zorder=1))
        if fills:
            # The swatch is made from the fills themselves: the colours drawn, nothing else.
            swatch = tuple(Patch(facecolor=_rgba(f.get_facecolor()), linewidth=0)
                           for f in fills)
            handles.append((swatch, f"HalfTrend channel (line ± {channel_deviation:g} × range "
                                    f"/ 2; blue: up, red: down)"))
        buy = ht["buy"].to_numpy(dtype=float, na_value=0.0) == 1
        sell = ht["sell"].to_numpy(dtype=float, na_value=0.0) == 1
        if buy.any():
            handles.append((ax.scatter(x[buy], ht["arrowUp"].to_numpy(dtype=float)[buy],
                                       marker="^", s=90, color=_CANDLE_UP, edgecolor="black",
                                       linewidth=0.6, zorder=6),
                            "Buy: trend turns up (arrow below the line)"))
        if sell.any():
            handles.append((ax.scatter(x[sell], ht["arrowDown"].to_numpy(dtype=float)[sell],
                                       marker="v", s=90, color=_DOWN, edgecolor="black",
                                       linewidth=0.6, zorder=6),
                            "Sell: trend turns down (arrow above the line)"))
        if n:
            changes = np.flatnonzero(buy | sell)
            stamps = _labels(view.index)
            since = f" since {stamps[changes[-1]]}" if changes.size else ""
            title_state = f"HalfTrend {'up' if trend[-1] == 0 else 'down'}{since}, "

    # The swing filter and its bands.
    if data.swing is not None:
        swing = data.swing.iloc[shown]
        filt = swing["filter"].to_numpy(dtype=float)
        levels.append(filt)
        (fl,) = ax.plot(x, filt, color=_SWING, linewidth=1.4, zorder=5)
        if _drawn(filt):
            handles.append((fl, f"Swing filter (period {swing_period}, × {swing_multiplier:g})"))
        hi_b = swing["high_band"].to_numpy(dtype=float)
        (band,) = ax.plot(x, hi_b, color=_SWING, linewidth=0.9, linestyle=":", zorder=5)
        ax.plot(x, swing["low_band"].to_numpy(dtype=float), color=_SWING, linewidth=0.9,
                linestyle=":", zorder=5)
        if _drawn(hi_b):
            handles.append((band, "Swing bands (filter ± smoothed range)"))

    # The kernel-regression curve over the last nwe_bars bars.
    if data.nwe is not None:
        nwe = data.nwe.iloc[shown, 0].to_numpy(dtype=float)
        levels.append(nwe)
        (curve,) = ax.plot(x, nwe, color=_NWE, linewidth=2.4, linestyle="--", zorder=5)
        if _drawn(nwe):
            handles.append((curve, f"Kernel regression (run_nwe) of the last {data.nwe_bars} "
                                   f"closes"))

    # Indicators in price units, over the price.
    colours = iter(_OVERLAY_COLOURS * 4)
    for panel in data.panels:
        if panel.style.overlay and panel.values is not None:
            handles += _draw_outputs(ax, x, panel, panel.values.iloc[shown], colours,
                                     prefix=f"{panel.label} ")
            levels += [panel.values.iloc[shown][c].to_numpy(dtype=float, na_value=np.nan)
                       for c in panel.values.columns
                       if c not in panel.style.hide and c in _line_outputs(panel)]

    # The last close, as a marker on the price axis.
    finite = np.flatnonzero(np.isfinite(close))
    if finite.size:
        at = int(finite[-1])
        colour = _CANDLE_UP if rising[at] else _CANDLE_DOWN
        marker = ax.axhline(close[at], color=colour, linewidth=0.8, linestyle=(0, (2, 2)),
                            zorder=2)
        ax.annotate(f"{close[at]:.2f}", xy=(1.0, close[at]), xycoords=("axes fraction", "data"),
                    xytext=(3, 0), textcoords="offset points", va="center", ha="left",
                    fontsize=9, color="white", fontweight="bold",
                    bbox={"boxstyle": "square,pad=0.25", "facecolor": colour, "edgecolor": colour},
                    annotation_clip=False, zorder=7)
        handles.append((marker, f"Last close {close[at]:.2f}"))

    name = str(bars.attrs.get("name", "")) if hasattr(bars, "attrs") else ""
    stamps = _labels(view.index)
    if title is None:
        span = f"{stamps[0]} to {stamps[-1]}" if n else "no bars"
        title = f"{name + ': ' if name else ''}last {n} bars, {span}"
        if finite.size:
            title += f"  |  {title_state}last close {close[finite[-1]]:.2f}"
    if own_figure:
        fig.suptitle(title, x=0.01, ha="left", fontsize=13)
    else:
        ax.set_title(title, loc="left", fontsize=13)
    ax.set_ylabel("Price")
    # The price and the lines over it set the scale; channels and bands may run off it.
    price_values = np.concatenate([low, high] + levels)
    price_values = price_values[np.isfinite(price_values)]
    if price_values.size:
        pad = (price_values.max() - price_values.min()) * 0.08 or 1.0
        ax.set_ylim(price_values.min() - pad, price_values.max() + pad)

    # Volume.
    position = 1
    if volume and vol is not None:
        vax = axes[position]
        position += 1
        ok = np.isfinite(vol)
        vax.bar(x[ok], vol[ok], 0.7, color=np.where(rising, _CANDLE_UP, _CANDLE_DOWN)[ok],
                alpha=0.55, linewidth=0)
        vax.set_ylabel("Volume")
        vax.yaxis.set_major_formatter(FuncFormatter(_volume_text))
        vax.set_ylim(0, float(np.nanmax(vol)) * 1.1 if ok.any() and np.nanmax(vol) > 0 else 1)

    # Indicator panels.
    for panel in separate:
        pax = axes[position]
        position += 1
        colours = iter(_PANEL_COLOURS * 4)
        entries: list[Any] = []
        if panel.values is not None:
            entries = _draw_outputs(pax, x, panel, panel.values.iloc[shown], colours)
        for level in panel.style.guides:
            pax.axhline(level, color="0.45", linewidth=0.8, linestyle="--", zorder=1)
        if panel.style.ylim is not None:
            pax.set_ylim(*panel.style.ylim)
        pax.set_ylabel(panel.label)
        if entries and not (len(entries) == 1 and entries[0][1] == panel.entry.name):
            pax.legend(handles=[h for h, _ in entries], labels=[t for _, t in entries],
                       loc="upper left", fontsize=8, framealpha=0.85, ncol=len(entries),
                       handler_map=both)

    for a in axes:
        a.grid(True, color="0.9", linewidth=0.8, zorder=0)
        a.set_axisbelow(True)
        if n:
            a.set_xlim(-0.8, n - 0.2)  # whole candles at both ends
    ticks, tick_labels = _date_ticks(view.index)
    bottom = axes[-1]
    bottom.xaxis.set_major_locator(FixedLocator(ticks))
    bottom.set_xticks(ticks, tick_labels)
    tz = getattr(view.index, "tz", None)
    if tz is not None:
        bottom.set_xlabel(f"Time zone: {tz}", fontsize=9, loc="right")

    labels = [text for _, text in handles]
    artists = [h for h, _ in handles]
    if own_figure:
        # Between the title and the bars: it never hides one.
        ax.legend(artists, labels, loc="lower left", bbox_to_anchor=(0.0, 1.01, 1.0, 0.0),
                  mode="expand", borderaxespad=0.0, fontsize=9, ncol=3, frameon=False,
                  handler_map=both)
    else:
        ax.legend(artists, labels, loc="best", fontsize=8, framealpha=0.9, ncol=2,
                  handler_map=both)
    return fig


def _line_outputs(panel: _Panel) -> list[str]:
    return [o.name for o in panel.entry.outputs if not _is_flag(o)]


def _is_flag(output: R.Output) -> bool:
    """A 0/1 signal (drawn as arrows, never as a line), whatever dtype holds it."""
    return output.dtype == "flag" or output.name in ("buy", "sell")


def _draw_outputs(ax: Axes, x: NDArray[np.float64], panel: _Panel, values: pd.DataFrame,
                  colours: Any, prefix: str = "") -> list[Any]:
    """One indicator's outputs on `ax`; the legend entries of those drawn."""
    entries: list[Any] = []
    style = panel.style
    flags = {o.name for o in panel.entry.outputs if _is_flag(o)}
    lines = [c for c in values.columns if c not in flags and c not in style.hide]
    first_line: Optional[NDArray[np.float64]] = None
    fill_colour: Optional[str] = None
    fill_entry: Optional[int] = None
    for name in lines:
        v = values[name].to_numpy(dtype=float, na_value=np.nan)
        if name in style.bars:
            ok = np.isfinite(v)
            colour = np.where(v >= 0, _CANDLE_UP, _CANDLE_DOWN)
            artist: Any = ax.bar(x[ok], v[ok], 0.7, color=colour[ok], alpha=0.6, linewidth=0)
            if ok.any():
                from matplotlib.patches import Patch

                entries.append(((Patch(facecolor=_CANDLE_UP, alpha=0.6),
                                 Patch(facecolor=_CANDLE_DOWN, alpha=0.6)), f"{prefix}{name}"))
            continue
        colour_s = next(colours)
        if style.fill is not None and name in style.fill:
            fill_colour = fill_colour or colour_s
            colour_s = fill_colour
        (artist,) = ax.plot(x, v, color=colour_s, linewidth=1.3, zorder=5)
        if first_line is None:
            first_line = v
        if style.fill is not None and name == style.fill[1] and fill_entry is not None:
            entries[fill_entry] = (entries[fill_entry][0],
                                   f"{prefix}{style.fill[0]} / {style.fill[1]}")
            continue  # one entry for the band's two edges, drawn alike
        if _drawn(v):
            if style.fill is not None and name == style.fill[0]:
                fill_entry = len(entries)
            alone = len(lines) == 1 and name == panel.entry.name
            entries.append((artist, (prefix.strip() or name) if alone else f"{prefix}{name}"))
    if style.fill is not None and all(f in values.columns for f in style.fill):
        upper = values[style.fill[0]].to_numpy(dtype=float, na_value=np.nan)
        lower = values[style.fill[1]].to_numpy(dtype=float, na_value=np.nan)
        ok = np.isfinite(upper) & np.isfinite(lower)
        if ok.any():
            ax.fill_between(x, lower, upper, where=ok, color=fill_colour, alpha=0.05,
                            linewidth=0, zorder=1)
    if first_line is not None:
        for flag, marker, flag_colour in (("buy", "^", _CANDLE_UP), ("sell", "v", _DOWN)):
            if flag in flags and flag in values.columns:
                hit = values[flag].to_numpy(dtype=float, na_value=0.0) == 1
                if hit.any():
                    entries.append((ax.scatter(x[hit], first_line[hit], marker=marker, s=60,
                                               color=flag_colour, edgecolor="black", linewidth=0.5,
                                               zorder=6), f"{prefix}{flag}"))
    return entries


# --- text --------------------------------------------------------------------------------

def summary(bars: pd.DataFrame, *, amplitude: int = 2, channel_deviation: float = 2.0,
            swing_period: int = 10, swing_multiplier: float = 3.0, nwe_bars: int = 200,
            reuse_alpha: bool = True, progress: Optional[bool] = None,
            panels: Sequence[PanelSpec] = ()) -> str:
    """A few lines of text: the bars, the trend and its last signals, the last values.

    Parameters are those of :func:`plot`. With ``reuse_alpha=True`` (default) the
    kernel-regression coefficient found by a previous :func:`plot` call is reused. Stamps show
    the time of day (and zone) where the bars are intraday.

    Returns
    -------
    str
        Lines separated by newlines, without a final newline.
    """
    _checked(bars, "summary")
    data = _compute(bars, amplitude=amplitude, channel_deviation=channel_deviation,
                    swing_period=swing_period, swing_multiplier=swing_multiplier,
                    nwe_bars=nwe_bars, reuse_alpha=reuse_alpha, progress=progress, panels=panels)
    return _summarize(bars, data, amplitude=amplitude, swing_period=swing_period,
                      swing_multiplier=swing_multiplier)


def _last(values: Any) -> float:
    v = np.asarray(values, dtype=float)
    ok = np.flatnonzero(np.isfinite(v))
    return float(v[ok[-1]]) if ok.size else float("nan")


def _summarize(bars: pd.DataFrame, data: _Data, *, amplitude: int, swing_period: int,
               swing_multiplier: float) -> str:
    close = _column(bars, "close")
    stamps = _labels(bars.index)
    name = str(bars.attrs.get("name", "bars"))
    if not len(bars):
        return f"{name}: no bars"
    count = f"{len(bars)} bar{'s' if len(bars) != 1 else ''}"
    lines = [f"{name}: {count} from {stamps[0]} to {stamps[-1]}, last close "
             f"{_last(close):.2f}"]
    if data.ht is not None and data.trend is not None:
        ht = data.ht
        buy = np.flatnonzero(ht["buy"].to_numpy(dtype=float, na_value=0.0) == 1)
        sell = np.flatnonzero(ht["sell"].to_numpy(dtype=float, na_value=0.0) == 1)
        trend = "up" if data.trend[-1] == 0 else "down"
        signals = sorted([(int(i), "buy") for i in buy] + [(int(i), "sell") for i in sell])
        since = f" since the {signals[-1][1]} on {stamps[signals[-1][0]]}" if signals else ""
        lines.append(f"HalfTrend (amplitude {amplitude}): trend {trend}{since}; line "
                     f"{_last(ht['halftrend']):.2f}, channel {_last(ht['atrLow']):.2f} .. "
                     f"{_last(ht['atrHigh']):.2f}; {len(buy)} buy and {len(sell)} sell signals")
        for i, kind in signals[-3:]:
            level = ht["arrowUp" if kind == "buy" else "arrowDown"].iloc[i]
            lines.append(f"  {stamps[i]}  {kind:<4}  close {close[i]:8.2f}  arrow {level:8.2f}")
    elif not (_has(bars, "high") and _has(bars, "low")):
        lines.append("HalfTrend: left out (it needs high and low columns)")
    else:
        lines.append(f"HalfTrend (amplitude {amplitude}): left out, too few bars")
    if data.swing is not None:
        sw = data.swing
        lines.append(f"Swing filter (period {swing_period}, x{swing_multiplier:g}): "
                     f"{_last(sw['filter']):.2f}, band {_last(sw['low_band']):.2f} .. "
                     f"{_last(sw['high_band']):.2f}")
    else:
        lines.append(f"Swing filter (period {swing_period}): left out, too few bars (it needs "
                     f"{_bars_needed(R.get('sarvinto_swing'), {'swing_period': swing_period})})")
    if data.nwe is not None:
        nwe = _last(data.nwe.iloc[:, 0])
        lines.append(f"Kernel regression over the last {data.nwe_bars} closes: {nwe:.2f} "
                     f"(close {100 * (_last(close) / nwe - 1):+.1f}%)")
    for panel in data.panels:
        if panel.values is None:
            lines.append(f"{panel.label}: too few bars for a first value")
            continue
        flags = {o.name for o in panel.entry.outputs if _is_flag(o)}
        values = ", ".join(f"{c} {_last(panel.values[c]):.2f}" for c in panel.values.columns
                           if c not in flags)
        lines.append(f"{panel.label}: {values}")
    return "\n".join(lines)


# --- the command -------------------------------------------------------------------------

class _Usage(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> Any:  # one line, not the usage block
        raise _Usage(message)


# The chart's own parameters, as the command spells them in messages.
_OPTIONS = {"amplitude": "--amplitude", "channel_deviation": "--channel-deviation",
            "swing_period": "--swing-period", "swing_multiplier": "--swing-multiplier"}
_PREFIX = re.compile(r"^(?:halftrend|sarvinto_swing|plot|summary): ")


def _cli_message(exc: BaseException) -> str:
    if isinstance(exc, ChartError):
        text = exc.cli()
    elif isinstance(exc, OSError) and exc.filename is not None and exc.strerror:
        text = f"{exc.filename}: {exc.strerror}"
    elif isinstance(exc, KeyError) and exc.args:
        text = str(exc.args[0])
    else:
        text = str(exc)
    if not isinstance(exc, ChartError) and _PREFIX.match(text):
        text = _PREFIX.sub("", text)
        for name, option in _OPTIONS.items():
            text = re.sub(rf"\b{name}=(\S+?)(?=[ ;,]|$)", rf"{option} \1", text)
            text = re.sub(rf"(?<!-)\b{name}\b", option, text)
    return " ".join(part.strip() for part in text.strip().splitlines() if part.strip())


def main(argv: Optional[Sequence[str]] = None) -> int:
    """The ``corvane-chart`` command: ``corvane-chart [bars.csv] --out chart.png``.

    Reads a CSV of bars (see :func:`load_csv`; default: matplotlib's GOOG sample), writes the
    chart of :func:`plot` and prints :func:`summary`. Returns the exit status: 0, or 2 with one
    line on stderr for bad input or options. A closed pipe (``| head``) ends it quietly.
    """
    try:
        return _run(argv)
    except BrokenPipeError:
        # The reader went away: nothing more to say, and nothing to say it with.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return 0


def _run(argv: Optional[Sequence[str]]) -> int:
    parser = _Parser(
        prog="corvane-chart",
        description="Draw price bars with the corvane indicators and print a short summary.")
    parser.add_argument("csv", nargs="?", help="CSV of bars: a Date (or Timestamp, Datetime, "
                        "Time) column and Close, optionally Open, High, Low, Volume, in any case; "
                        "comma, semicolon or tab separated (default: matplotlib's GOOG sample, "
                        "2004-2008)")
    parser.add_argument("--out", default="chart.png", help="image to write (default chart.png; "
                        "the format follows the extension)")
    parser.add_argument("--last", type=int, default=250, help="bars shown (default 250)")
    parser.add_argument("--panels", action="append", default=[], metavar="LIST",
                        help="indicator panels, comma separated, parameters after colons: "
                        "rsi,macd,sma:50,bollinger:period=20:k=2.5")
    parser.add_argument("--date-format", help="strptime format of the dates, e.g. %%d/%%m/%%Y "
                        "(default: ISO dates, epoch seconds, unambiguous dd/mm or mm/dd)")
    parser.add_argument("--columns", metavar="ROLE=HEADER,...", help="map headers to roles, "
                        "e.g. date=Time,close=Last (roles: date, open, high, low, close, volume)")
    parser.add_argument("--tz", help="time zone to show the stamps in, e.g. America/New_York "
                        "(naive stamps are taken to be in it)")
    parser.add_argument("--symbol", help="name in the title (default: the file name)")
    parser.add_argument("--title", help="the whole title (default: symbol, dates, trend)")
    parser.add_argument("--nwe-bars", type=int, default=200,
                        help="bars smoothed by the kernel regression (default 200; 0: none)")
    parser.add_argument("--amplitude", type=int, default=2, help="HalfTrend amplitude (2)")
    parser.add_argument("--channel-deviation", type=float, default=2.0,
                        help="HalfTrend channel width (2.0)")
    parser.add_argument("--swing-period", type=int, default=10, help="swing period (10)")
    parser.add_argument("--swing-multiplier", type=float, default=3.0,
                        help="swing multiplier (3.0)")
    try:
        args = parser.parse_args(argv)
        panels = [p.strip() for item in args.panels for p in item.split(",") if p.strip()]
        columns = parse_columns(args.columns) if args.columns else None
        _check_last(args.last)
        if args.csv:
            bars = load_csv(args.csv, date_format=args.date_format, columns=columns, tz=args.tz,
                            symbol=args.symbol)
        else:
            bars = load_sample()
            if args.symbol:
                bars.attrs["name"] = args.symbol
        if not np.isfinite(_column(bars, "close")).any():
            raise ChartError(f"{args.csv}: no bar has a close; the chart needs at least one")
        options: dict[str, Any] = {
            "amplitude": args.amplitude, "channel_deviation": args.channel_deviation,
            "swing_period": args.swing_period, "swing_multiplier": args.swing_multiplier}
        data = _compute(bars, nwe_bars=args.nwe_bars, reuse_alpha=False, progress=None,
                        panels=panels, **options)
        fig = _draw(bars, data, last=args.last, candles=None, title=args.title, ax=None,
                    volume=None, channel_deviation=args.channel_deviation,
                    swing_period=args.swing_period, swing_multiplier=args.swing_multiplier)
        fig.savefig(args.out)
        text = _summarize(bars, data, amplitude=args.amplitude, swing_period=args.swing_period,
                          swing_multiplier=args.swing_multiplier)
    except _Usage as exc:
        print(f"corvane-chart: {exc} (see corvane-chart --help)", file=sys.stderr)
        return 2
    except ImportError as exc:
        print(f"corvane-chart: {exc}; install the chart extra: pip install 'corvane[chart]'",
              file=sys.stderr)
        return 2
    except (OSError, ValueError, TypeError, KeyError) as exc:
        if isinstance(exc, BrokenPipeError):
            raise
        print(f"corvane-chart: {_cli_message(exc)}", file=sys.stderr)
        return 2
    print(text)
    print(f"chart written to {args.out}")
    sys.stdout.flush()  # a closed pipe shows here, not at exit
    return 0


if __name__ == "__main__":
    sys.exit(main())
