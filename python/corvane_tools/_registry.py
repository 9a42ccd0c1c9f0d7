"""One definition per indicator: what every companion surface is built from.

Each :class:`Indicator` states its inputs, parameters (kind, default, valid range and the hint that
completes a bad value's message), outputs, warm-up, the :mod:`corvane` function it stands for, its
stream class and the surfaces it has. The functions in :mod:`corvane_tools`, :mod:`.batch`,
:mod:`.stream` and :mod:`.dask` check their parameters with :func:`check` and convert their inputs
with :func:`convert_input`, so the same bad value gives the same error on every surface. The API
reference in ``docs/`` is generated from these entries.

It imports nothing beyond NumPy (no corvane, no pandas), so the stubs generator and the docs can
read it cheaply.
"""

from __future__ import annotations

import math
import numbers
import os
import operator
from dataclasses import dataclass, field
from functools import cached_property
from typing import Any, Callable, Dict, FrozenSet, Mapping, Optional, Tuple, Union

import numpy as np

from . import _checks as K
from . import _frame as F

__all__ = [
    "Input",
    "Param",
    "Output",
    "Indicator",
    "REQUIRED",
    "SURFACES",
    "INDICATORS",
    "get",
    "check",
    "convert_input",
    "for_surface",
]

#: The surfaces an indicator may have: ``corvane_tools.<name>``, ``batch.<name>``,
#: ``stream.<Class>`` and ``dask.array`` / ``dask.frame``.
SURFACES = ("function", "batch", "stream", "dask")

#: run_nwe's BLAS threads: 2 was the fastest measured from 500 to 2000 rows (1 on one core).
DEFAULT_BLAS_THREADS = min(2, os.cpu_count() or 1)

#: Largest period: ``3 * period - 2`` bars must still fit a 32-bit count.
MAX_PERIOD = K.INT32_MAX // 3


class _Required:
    """The default of a parameter that has none."""

    _instance: Optional[_Required] = None

    def __new__(cls) -> _Required:
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __repr__(self) -> str:
        return "REQUIRED"

    def __reduce__(self) -> str:
        return "REQUIRED"


REQUIRED: Any = _Required()


@dataclass(frozen=True)
class Input:
    """One input series.

    ``role`` says what it holds (``close``, ``high``, ``low``, ``range`` or ``points``); a
    DataFrame passed to a function surface gives the column of that name. ``choices`` are names
    the function surface also takes in place of values (halftrend's ``tr``), ``default`` the one
    it uses when the input is omitted.
    """

    name: str
    role: str
    dtype: str  # "float32" or "float64": the dtype the kernel computes in
    ndim: int = 1
    choices: Tuple[str, ...] = ()
    default: Any = REQUIRED
    doc: str = ""

    @cached_property
    def np_dtype(self) -> np.dtype[Any]:
        return np.dtype(self.dtype)


@dataclass(frozen=True)
class Param:
    """One scalar parameter and its valid values.

    ``kind`` is ``int`` (whole numbers only: 2.0 and True are refused), ``float`` (a finite real)
    or ``str`` (one of ``choices``). ``low``/``high`` bound it, ``low_open``/``high_open`` make a
    bound exclusive. ``needs`` gives the bars a first value needs for a value of it (checked only
    where the bars are known), stated for users as ``needs_text``. ``hint`` ends every message about
    a bad value: in parentheses for ``int`` parameters, appended as written (``" (...)"`` or
    ``", ..."``) for the others.
    """

    name: str
    kind: str  # "int", "float" or "str"
    default: Any = REQUIRED
    low: Optional[float] = None
    high: Optional[float] = None
    low_open: bool = False
    high_open: bool = False
    hint: str = ""
    needs: Optional[Callable[[int], int]] = field(default=None, compare=False)
    needs_text: str = ""
    nullable: bool = False  # None is a valid value (it means: not given)
    choices: Tuple[str, ...] = ()
    doc: str = ""
    module: bool = True  # the corvane function takes it too, under this name and default
    default_text: str = ""  # the default as the docs state it, where it depends on the machine

    @property
    def required(self) -> bool:
        return self.default is REQUIRED

    def range_text(self) -> str:
        """The valid values, as the messages and the docs state them."""
        if self.kind == "str":
            return "one of " + ", ".join(repr(c) for c in self.choices)
        if self.kind == "int":
            low = int(self.low) if self.low is not None else None
            if self.high is None or self.high >= MAX_PERIOD:
                return f"an integer of at least {low}"
            return f"an integer from {low} to {int(self.high)}"
        parts = []
        if self.low is not None:
            parts.append(f"{self.name} {'>' if self.low_open else '>='} {self.low:g}")
        if self.high is not None:
            joiner = "and " if parts else f"{self.name} "
            parts.append(f"{joiner}{'<' if self.high_open else '<='} {self.high:g}")
        return " ".join(parts) if parts else "a finite float"


@dataclass(frozen=True)
class Output:
    """One result: its key (or column, or Series name) and dtype.

    ``dtype`` ``"flag"`` is the integer type NumPy gives ``np.where(mask, 1, 0)``.
    """

    name: str
    dtype: str
    doc: str = ""


@dataclass(frozen=True)
class Indicator:
    """One indicator, as every surface shows it."""

    name: str
    summary: str
    inputs: Tuple[Input, ...]
    params: Tuple[Param, ...]
    outputs: Tuple[Output, ...]
    warmup: Callable[[Mapping[str, Any]], int] = field(compare=False)
    warmup_text: str
    module: Optional[str]  # the corvane function it stands for
    stream: Optional[str]  # its class in corvane_tools.stream
    surfaces: FrozenSet[str]
    # Runs on a bar kernel of the engine's kernel table (float64 in and out): every surface is then
    # generic, generated from this entry by scripts/gen_stubs.py.
    kernel: bool = False

    def param(self, name: str) -> Param:
        for p in self.params:
            if p.name == name:
                return p
        raise KeyError(name)

    @cached_property
    def param_names(self) -> Tuple[str, ...]:
        return tuple(p.name for p in self.params)

    @cached_property
    def output_names(self) -> Tuple[str, ...]:
        return tuple(o.name for o in self.outputs)

    @cached_property
    def dtype(self) -> np.dtype[Any]:
        """The dtype of the price inputs (every input of an indicator has the same)."""
        return self.inputs[0].np_dtype

    def has(self, surface: str) -> bool:
        return surface in self.surfaces


# --- the entries ----------------------------------------------------------------------------

_ALL = frozenset(SURFACES)
_NO_STREAM = frozenset(("function", "batch", "dask"))
_FUNCTION = frozenset(("function",))

_LENGTH = Param("length", "float", low=1.0, hint=" (bars; fractions are kept)",
                doc="Period in bars, at least 1; fractional lengths are used as given.")


def _period(name: str, doc: str) -> Param:
    return Param(name, "int", low=1, high=MAX_PERIOD, hint="bars per window",
                 needs=lambda p: 3 * p - 2, needs_text=f"3*{name} - 2", doc=doc)


def _multiplier(name: str, doc: str) -> Param:
    return Param(name, "float", low=0.0, hint=" (the range is scaled by it)", doc=doc)


def _one(name: str, dtype: str, doc: str) -> Tuple[Output, ...]:
    return (Output(name, dtype, doc),)


_BANDS = (
    Output("high_band", "float64", "upper band: the filter plus the range"),
    Output("low_band", "float64", "lower band: the filter minus the range"),
    Output("filter", "float64", "the filter line"),
)

_HALFTREND = (
    Output("halftrend", "float32", "the trend line"),
    Output("atrHigh", "float32", "upper channel line"),
    Output("atrLow", "float32", "lower channel line"),
    Output("arrowUp", "float32", "up-arrow level, 0 except at switches up"),
    Output("arrowDown", "float32", "down-arrow level, 0 except at switches down"),
    Output("buy", "flag", "1 at a switch up, else 0"),
    Output("sell", "flag", "1 at a switch down, else 0"),
)


#: The bars of the float64 bar kernels.
_HLC = (Input("high", "high", "float64", doc="bar highs"),
        Input("low", "low", "float64", doc="bar lows"),
        Input("close", "close", "float64", doc="bar closes"))


_CLOSE = (Input("close", "close", "float64", doc="bar closes"),)


def _ema_period(name: str, default: int, low: int, doc: str) -> Param:
    return Param(name, "int", default=default, low=low, high=MAX_PERIOD, hint="bars per window",
                 doc=doc)


def _no_warmup(params: Mapping[str, Any]) -> int:
    return 0


def _exponential(name: str, input_name: str, param: Param, summary: str, stream: str) -> Indicator:
    return Indicator(
        name=name, summary=summary,
        inputs=(Input(input_name, "close", "float32", doc="prices, one per bar"),),
        params=(param,), outputs=_one(name, "float32", "the average, one value per bar"),
        warmup=_no_warmup, warmup_text="none: bar 0 is the first input",
        module=name, stream=stream, surfaces=_ALL)


def _window_mean(name: str, summary: str, stream: Optional[str],
                 surfaces: FrozenSet[str]) -> Indicator:
    return Indicator(
        name=name, summary=summary,
        inputs=(Input("x", "close", "float64", doc="prices, one per bar"),),
        params=(Param("period", "int", low=1, high=MAX_PERIOD, hint="bars per window",
                      needs=lambda p: p, needs_text="", doc="window length in bars"),),
        outputs=_one(name, "float64", "the window means"),
        warmup=lambda p: int(p["period"]) - 1, warmup_text="period - 1 bars",
        module="ema", stream=stream, surfaces=surfaces)


_ENTRIES: Tuple[Indicator, ...] = (
    _exponential("ewma", "series",
                 Param("alpha", "float", low=0.0, high=1.0, low_open=True,
                       hint=", such as 2 / (N + 1) for an N-bar average",
                       doc="smoothing factor; 2 / (N + 1) for an N-bar average"),
                 "Exponentially weighted moving average, seeded with the first value.", "Ewma"),
    _exponential("ema2", "source", _LENGTH,
                 "Exponential moving average over length bars: ewma with alpha = 2 / (length + 1).",
                 "Ema2"),
    _exponential("tema3", "source", _LENGTH,
                 "Triple exponential moving average 3*(e1 - e2) + e3 of three chained ema2 passes.",
                 "Tema3"),
    _window_mean("ema", "Equal-weight moving average over period bars (not exponential).", "Ema",
                 _ALL),
    _window_mean("sma", "Simple moving average: ema under the name traders use for it.", None,
                 _FUNCTION),
    Indicator(
        name="range_size",
        summary="Smoothed bar-to-bar range, times a multiplier.",
        inputs=(Input("arr", "close", "float64", doc="prices, one per bar"),),
        params=(_period("range_period", "smoothing period in bars"),
                _multiplier("range_multiplier", "scale of the range")),
        outputs=_one("range_size", "float64", "the range, in price units"),
        warmup=lambda p: 3 * (int(p["range_period"]) - 1),
        warmup_text="3 * (range_period - 1) bars",
        module="range_size", stream="RangeSize", surfaces=_ALL),
    Indicator(
        name="range_filter",
        summary="Range filter of x within the band half-width r.",
        inputs=(Input("x", "close", "float64", doc="prices, one per bar"),
                Input("r", "range", "float64", doc="band half-width per bar, as long as x")),
        params=(), outputs=_BANDS,
        warmup=_no_warmup, warmup_text="none (bar 0's bands are 0.0 placeholders)",
        module="range_filter", stream="RangeFilter", surfaces=_ALL),
    Indicator(
        name="sarvinto_swing",
        summary="The swing filter: range_filter of arr within its own range_size.",
        inputs=(Input("arr", "close", "float64", doc="prices, one per bar"),),
        params=(_period("swing_period", "range_size period in bars"),
                _multiplier("swing_multiplier", "band width in units of the smoothed range")),
        outputs=_BANDS,
        warmup=lambda p: 3 * (int(p["swing_period"]) - 1),
        warmup_text="3 * (swing_period - 1) bars of NaN bands",
        module="sarvinto_swing", stream="SarvintoSwing", surfaces=_ALL),
    Indicator(
        name="halftrend",
        summary="HalfTrend: a ratcheting trend line, its channel, arrows and buy/sell signals.",
        inputs=(Input("high", "high", "float32", doc="bar highs"),
                Input("low", "low", "float32", doc="bar lows"),
                Input("close", "close", "float32", doc="bar closes"),
                Input("tr", "range", "float32", choices=("high-low", "true_range"),
                      default="high-low",
                      doc="the range setting the channel width, one value per bar")),
        params=(Param("amplitude", "int", default=2, low=1, high=MAX_PERIOD,
                      hint="bars in the window", needs=lambda a: a, needs_text="",
                      doc="window of the highest low / lowest high in bars"),
                Param("channel_deviation", "float", default=2.0, low=0.0,
                      hint=" (in units of tr / 2)",
                      doc="channel half-width in units of tr / 2")),
        outputs=_HALFTREND,
        warmup=_no_warmup, warmup_text="none (bar 0's channel holds tr[0])",
        module="halftrend", stream="HalfTrend", surfaces=_ALL),
    Indicator(
        name="true_range",
        summary="True range: the largest of high - low and the distances of high and low from the "
                "previous close.",
        inputs=_HLC,
        params=(), outputs=_one("true_range", "float64", "the range, in price units"),
        warmup=_no_warmup, warmup_text="none (bar 0 is high - low)",
        module=None, stream="TrueRange", surfaces=_ALL, kernel=True),
    Indicator(
        name="atr",
        summary="Average true range as TA-Lib's ATR: Wilder's smoothing of the true range, seeded "
                "with the mean of the first period true ranges (which start at bar 1).",
        inputs=_HLC,
        params=(Param("period", "int", default=14, low=1, high=MAX_PERIOD, hint="bars per window",
                      doc="smoothing period in bars"),),
        outputs=_one("atr", "float64", "the average range, in price units"),
        warmup=lambda p: int(p["period"]), warmup_text="period bars of NaN",
        module=None, stream="Atr", surfaces=_ALL, kernel=True),
    Indicator(
        name="williams_r",
        summary="Williams %R as TA-Lib's WILLR: (highest high - close) / (highest high - lowest low) "
                "* -100 over the last period bars; a window without range gives -50, a NaN bar in "
                "the window NaN.",
        inputs=_HLC,
        params=(Param("period", "int", default=14, low=1, high=MAX_PERIOD, hint="bars per window",
                      doc="window length in bars"),),
        outputs=_one("williams_r", "float64", "from -100 (close at the lowest low) to 0 (at the highest high)"),
        warmup=lambda p: int(p["period"]) - 1, warmup_text="period - 1 bars of NaN",
        module=None, stream="WilliamsR", surfaces=_ALL, kernel=True),
    Indicator(
        name="cci",
        summary="Commodity channel index as TA-Lib's CCI: (tp - mean(tp)) / (0.015 * mean absolute "
                "deviation of tp) over the last period bars, tp = (high + low + close) / 3; a window "
                "of equal typical prices gives 0.",
        inputs=_HLC,
        params=(Param("period", "int", default=20, low=2, high=MAX_PERIOD, hint="bars per window",
                      doc="window length in bars"),),
        outputs=_one("cci", "float64", "the typical price's distance from its mean, in units of 0.015 mean deviations"),
        warmup=lambda p: int(p["period"]) - 1, warmup_text="period - 1 bars of NaN",
        module=None, stream="Cci", surfaces=_ALL, kernel=True),
    Indicator(
        name="macd",
        summary="MACD as TA-Lib's: the fast EMA minus the slow EMA of the closes, its signal EMA and "
                "the histogram (their difference); each EMA seeded with a mean, both price EMAs from "
                "bar slow - 1.",
        inputs=_CLOSE,
        params=(_ema_period("fast", 12, 2, "fast EMA period in bars"),
                _ema_period("slow", 26, 2, "slow EMA period in bars (a fast above it is swapped)"),
                _ema_period("signal", 9, 1, "signal EMA period in bars")),
        outputs=(Output("macd", "float64", "fast EMA minus slow EMA"),
                 Output("signal", "float64", "EMA of macd"),
                 Output("hist", "float64", "macd minus signal")),
        warmup=lambda p: max(int(p["fast"]), int(p["slow"])) + int(p["signal"]) - 2,
        warmup_text="max(fast, slow) + signal - 2 bars of NaN",
        module=None, stream="Macd", surfaces=_ALL, kernel=True),
    Indicator(
        name="donchian",
        summary="Donchian channel: the highest high and the lowest low of the last period bars, and "
                "their mean; a NaN bar in the window gives NaN.",
        inputs=_HLC[:2],
        params=(Param("period", "int", default=20, low=1, high=MAX_PERIOD, hint="bars per window",
                      doc="window length in bars"),),
        outputs=(Output("upper", "float64", "the highest high of the window"),
                 Output("middle", "float64", "(upper + lower) / 2"),
                 Output("lower", "float64", "the lowest low of the window")),
        warmup=lambda p: int(p["period"]) - 1, warmup_text="period - 1 bars of NaN",
        module=None, stream="Donchian", surfaces=_ALL, kernel=True),
    Indicator(
        name="bollinger",
        summary="Bollinger bands as TA-Lib's BBANDS (simple average): the mean of the last period "
                "closes, plus and minus k population standard deviations about it; a window of "
                "equal closes gives three lines on the close.",
        inputs=(_HLC[2],),
        params=(Param("period", "int", default=20, low=1, high=MAX_PERIOD, hint="bars per window",
                      doc="window length in bars"),
                Param("k", "float", default=2.0, low=0.0, hint=" (standard deviations)",
                      doc="band half-width in standard deviations")),
        outputs=(Output("upper", "float64", "middle + k standard deviations"),
                 Output("middle", "float64", "the mean close of the window"),
                 Output("lower", "float64", "middle - k standard deviations")),
        warmup=lambda p: int(p["period"]) - 1, warmup_text="period - 1 bars of NaN",
        module=None, stream="Bollinger", surfaces=_ALL, kernel=True),
    Indicator(
        name="stochastic",
        summary="Slow stochastic as TA-Lib's STOCH (simple averages): fast %K = (close - lowest "
                "low) / (highest high - lowest low) * 100 over k bars, %K its mean over k_smooth "
                "bars, %D the mean of %K over d bars; a window without range gives a fast %K of 50.",
        inputs=_HLC,
        params=(Param("k", "int", default=14, low=1, high=MAX_PERIOD, hint="bars per window",
                      doc="bars of the high-low window"),
                Param("k_smooth", "int", default=3, low=1, high=MAX_PERIOD, hint="bars per mean",
                      doc="bars of the mean that smooths fast %K into %K"),
                Param("d", "int", default=3, low=1, high=MAX_PERIOD, hint="bars per mean",
                      doc="bars of the mean of %K that gives %D")),
        outputs=(Output("k", "float64", "%K, from 0 (close at the lowest low) to 100"),
                 Output("d", "float64", "%D, the mean of %K")),
        warmup=lambda p: int(p["k"]) + int(p["k_smooth"]) + int(p["d"]) - 3,
        warmup_text="(k - 1) + (k_smooth - 1) + (d - 1) bars of NaN",
        module=None, stream="Stochastic", surfaces=_ALL, kernel=True),
    Indicator(
        name="run_nwe",
        summary="Nadaraya-Watson kernel-regression smoother, its coefficient found by grid search.",
        inputs=(Input("indata", "points", "float32", ndim=2,
                      doc="rows of points; column 0 is smoothed"),),
        params=(Param("last", "int", default=None, low=5, high=K.INT32_MAX, nullable=True,
                      hint="rows at the end", needs=lambda n: n, needs_text="",
                      doc="use only the last rows", module=False),
                Param("blas_threads", "int", default=DEFAULT_BLAS_THREADS, low=1, high=1024, nullable=True,
                      default_text="2 (1 on a one-core machine)",
                      hint="threads", doc="BLAS threads during the call; None leaves BLAS as is",
                      module=False)),
        outputs=_one("nwe", "float32", "the smoothed values"),
        warmup=lambda p: 0, warmup_text="none; with last, the bars before the last rows",
        module="run_nwe", stream=None, surfaces=_FUNCTION),
)

#: Every indicator by name, in the order the docs list them.
INDICATORS: Dict[str, Indicator] = {e.name: e for e in _ENTRIES}


def get(indicator: Union[str, Indicator]) -> Indicator:
    if isinstance(indicator, Indicator):
        return indicator
    try:
        return INDICATORS[indicator]
    except (KeyError, TypeError):
        raise ValueError(f"no indicator named {indicator!r}; the indicators are "
                         f"{', '.join(INDICATORS)}") from None


def for_surface(surface: str) -> Tuple[Indicator, ...]:
    """The indicators a surface has, in registry order."""
    return tuple(e for e in _ENTRIES if surface in e.surfaces)


# --- checks ---------------------------------------------------------------------------------

def _check_int(func: str, p: Param, value: Any) -> int:
    if type(value) is int and (p.low is None or value >= p.low) and (p.high is None or value <= p.high):
        return value
    fix = f"pass {p.range_text()} ({p.hint})"
    if isinstance(value, (bool, np.bool_)):
        K.fail(func, f"{p.name}={K.show(value)} is a bool; {fix}", TypeError)
    if isinstance(value, (float, np.floating)):
        K.fail(func, f"{p.name}={K.show(value)} is not an integer; {fix}", TypeError)
    try:
        number = operator.index(value)
    except TypeError:
        K.fail(func, f"{p.name}={K.show(value)} is not an integer; {fix}", TypeError)
    if p.low is not None and number < p.low:
        K.fail(func, f"{p.name}={number} is out of range; {fix}")
    if p.high is not None and number > p.high:
        # Named here even where the range text leaves it out: periods of a few hundred million.
        K.fail(func, f"{p.name}={number} is out of range; pass an integer from {int(p.low or 0)} "
               f"to {int(p.high)} ({p.hint})")
    return number


def _inside(p: Param, number: float) -> bool:
    below = p.low is not None and (number < p.low or (p.low_open and number == p.low))
    above = p.high is not None and (number > p.high or (p.high_open and number == p.high))
    return not (below or above)


def _check_float(func: str, p: Param, value: Any) -> float:
    if type(value) is float and math.isfinite(value) and _inside(p, value):
        return value
    hint = p.hint
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.floating,
                                                                     np.integer)):
        K.fail(func, f"{p.name}={K.show(value)} is not a number; pass a finite float{hint}",
               TypeError)
    try:
        number = float(value)
    except OverflowError:  # an int beyond any float
        K.fail(func, f"{p.name}={K.show(value)} is too large for a float; pass a finite float{hint}")
    if not math.isfinite(number):
        K.fail(func, f"{p.name}={number!r} is not finite; pass a finite float{hint}")
    if not _inside(p, number):
        K.fail(func, f"{p.name}={number!r} is out of range; pass {p.range_text()}{hint}")
    return number


def _check_str(func: str, p: Param, value: Any) -> str:
    if not isinstance(value, str) or value not in p.choices:
        K.fail(func, f"{p.name}={K.show(value)} is not {p.range_text()}{p.hint}",
               TypeError if not isinstance(value, str) else ValueError)
    return value


def check_param(indicator: Union[str, Indicator], name: str, value: Any) -> Any:
    """One parameter's value checked and converted (int, float or str); None where nullable."""
    entry = get(indicator)
    p = entry.param(name)
    if value is None and p.nullable:
        return None
    if p.kind == "int":
        return _check_int(entry.name, p, value)
    if p.kind == "float":
        return _check_float(entry.name, p, value)
    return _check_str(entry.name, p, value)


def check_bars(indicator: Union[str, Indicator], params: Mapping[str, Any],
               lengths: Mapping[str, int]) -> None:
    """The bars each series has against those its parameters need for a first value.

    ``lengths`` maps a series' label as the user knows it (``x``, ``x[3]``) to its bars.
    """
    entry = get(indicator)
    for p in entry.params:
        value = params.get(p.name)
        if p.needs is None or value is None:
            continue
        need = p.needs(int(value))
        for label, bars in lengths.items():
            if bars < need:
                how = f" ({p.needs_text})" if p.needs_text else ""
                K.fail(entry.name, f"{p.name}={value} needs at least {need} bars{how} for a first "
                       f"value, but {label} has {bars}; pass more bars or a smaller {p.name}")


def check(indicator: Union[str, Indicator], /, lengths: Optional[Mapping[str, int]] = None,
          **params: Any) -> Dict[str, Any]:
    """Every parameter of `indicator` checked and converted, defaults filled in, in order.

    Missing required or unknown parameters raise TypeError. With `lengths` (series label to bars)
    the bars a first value needs are checked too; surfaces that see no bars yet (a new stream)
    leave it out. The messages are the same on every surface:
    ``"<indicator>: <param>=<value> is ...; pass ..."``.
    """
    entry = get(indicator)
    names = entry.param_names
    unknown = [k for k in params if k not in names]
    if unknown:
        K.fail(entry.name, f"unexpected parameter {unknown[0]!r}; the parameters are "
               f"{', '.join(entry.param_names) or 'none'}", TypeError)
    checked: Dict[str, Any] = {}
    for p in entry.params:
        if p.name in params:
            checked[p.name] = check_param(entry, p.name, params[p.name])
        elif p.required:
            K.fail(entry.name, f"{p.name} is missing; pass {p.range_text()}", TypeError)
        else:
            checked[p.name] = p.default
    if lengths is not None:
        check_bars(entry, checked, lengths)
    return checked


def bind(indicator: Union[str, Indicator], args: Tuple[Any, ...],
         kwargs: Mapping[str, Any]) -> Dict[str, Any]:
    """Positional and keyword parameters as one mapping, in the indicator's parameter order."""
    entry = get(indicator)
    names = entry.param_names
    if len(args) > len(names):
        K.fail(entry.name, f"takes {len(names)} parameter(s) ({', '.join(names) or 'none'}) but "
               f"{len(args)} were given", TypeError)
    bound = dict(zip(names, args))
    for key, value in kwargs.items():
        if key in bound:
            K.fail(entry.name, f"got multiple values for {key!r}", TypeError)
        bound[key] = value
    return bound


# --- inputs ---------------------------------------------------------------------------------

def convert_input(indicator: Union[str, Indicator], name: str, obj: Any, *, label: str = "",
                  column: Optional[str] = None) -> F.Bars:
    """One input as a NumPy array of the indicator's dtype, and its pandas index or None.

    Lists, arrays of any numeric dtype and pandas objects are taken; the conversion is explicit
    (float64 prices become float32 for the float32 indicators, one rounding per value), and values
    beyond float32's range are refused rather than turned into infinities. ``label`` names the
    input in messages (``series[3]`` for one series of a ragged universe); ``column`` picks a
    DataFrame's column (by default the input's role).

    Returns a :class:`corvane_tools._frame.Bars` (``values`` and ``index``).
    """
    entry = get(indicator)
    spec = next((i for i in entry.inputs if i.name == name), None)
    if spec is None:
        raise KeyError(name)
    if column is None:
        column = spec.role if spec.role in ("open", "high", "low", "close") else spec.name
    return F.convert(entry.name, label or name, obj, spec.np_dtype, column=column, ndim=spec.ndim)
