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
    "TaLib",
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

    ``role`` says what it holds (``close``, ``high``, ``low``, ``volume``, ``range``, ``anchor``
    (session labels) or ``points``); a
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
    # A NaN here makes the bar missing (the data policy's nan=). range_filter's r is not a price:
    # its NaN means no range yet, which the filter holds through as corvane does.
    gaps: bool = True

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
    example: Any = None  # the value the docs' examples pass where there is no default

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
    # The module's bar-0 stand-in for a value nothing can be known of yet: "nan" or "zero" is what
    # the companion shows instead by default (placeholders="blank").
    bar0: str = ""


@dataclass(frozen=True)
class TaLib:
    """The TA-Lib function(s) an indicator reproduces; the benchmarks and the docs read it.

    The outputs of ``functions``, called in order (a tuple result counting as several), are the
    indicator's outputs in its order. ``inputs`` are the indicator's inputs in TA-Lib's argument
    order (empty: all of them, in the indicator's order); ``params`` maps a parameter to the TA-Lib
    keywords that take its value (Bollinger's ``k`` is both ``nbdevup`` and ``nbdevdn``), ``fixed``
    holds TA-Lib keywords at one value (``matype=0``). ``note`` states where the values differ on
    purpose.
    """

    functions: Tuple[str, ...]
    params: Tuple[Tuple[str, Tuple[str, ...]], ...] = ()
    fixed: Tuple[Tuple[str, Any], ...] = ()
    inputs: Tuple[str, ...] = ()
    note: str = ""

    def keywords(self, params: Mapping[str, Any]) -> Dict[str, Any]:
        """TA-Lib's keyword arguments for the indicator's checked parameters."""
        out: Dict[str, Any] = dict(self.fixed)
        for ours, theirs in self.params:
            for name in theirs:
                out[name] = params[ours]
        return out

    @property
    def text(self) -> str:
        """The functions as the docs name them: ``ADX``, ``PLUS_DI``, ``MINUS_DI``."""
        return "/".join(self.functions)


def _talib(*functions: str, fixed: Optional[Mapping[str, Any]] = None, inputs: Tuple[str, ...] = (),
          note: str = "", **params: Union[str, Tuple[str, ...]]) -> TaLib:
    """A :class:`TaLib` reference: ``_talib("ATR", period="timeperiod")``."""
    return TaLib(tuple(functions),
                 tuple((k, (v,) if isinstance(v, str) else tuple(v)) for k, v in params.items()),
                 tuple((fixed or {}).items()), tuple(inputs), note)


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
    # The definition, in reStructuredText, for its page in the docs.
    formula: str = ""
    # What its values are checked against, in reStructuredText; a TA-Lib reference states its own.
    reference: str = ""
    talib: Optional[TaLib] = None

    # Bars a first value needs whatever the parameters (run_nwe's cross-validation wants 5 rows).
    min_bars: int = 0

    def first_bars(self, params: Mapping[str, Any]) -> int:
        """The bars a first value needs for these (checked) parameters; fewer give only NaN."""
        need = self.min_bars
        for p in self.params:
            value = params.get(p.name)
            if p.needs is not None and value is not None:
                need = max(need, p.needs(int(value)))
        return need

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
                doc="Period in bars, at least 1; fractional lengths are used as given.", example=9.0)


def _period(name: str, doc: str) -> Param:
    return Param(name, "int", low=1, high=MAX_PERIOD, hint="bars per window",
                 needs=lambda p: 3 * p - 2, needs_text=f"3*{name} - 2", doc=doc, example=14)


def _multiplier(name: str, doc: str) -> Param:
    return Param(name, "float", low=0.0, hint=" (the range is scaled by it)", doc=doc, example=3.0)


def _one(name: str, dtype: str, doc: str) -> Tuple[Output, ...]:
    return (Output(name, dtype, doc),)


_BANDS = (
    Output("high_band", "float64", "upper band: the filter plus the range", bar0="nan"),
    Output("low_band", "float64", "lower band: the filter minus the range", bar0="nan"),
    Output("filter", "float64", "the filter line"),
)

_HALFTREND = (
    Output("halftrend", "float32", "the trend line"),
    Output("atrHigh", "float32", "upper channel line", bar0="nan"),
    Output("atrLow", "float32", "lower channel line", bar0="nan"),
    Output("arrowUp", "float32", "up-arrow level, 0 except at switches up"),
    Output("arrowDown", "float32", "down-arrow level, 0 except at switches down"),
    # The module's bar 0 compares with the last bar (a cyclic roll): a look at the future.
    Output("buy", "flag", "1 at a switch up, else 0", bar0="zero"),
    Output("sell", "flag", "1 at a switch down, else 0", bar0="zero"),
)


_HALFTREND_FORMULA = """\
With ``a = amplitude``: ``high_price[i]`` / ``low_price[i]`` are the highest high and lowest low of
the last ``a`` bars, ``highma`` / ``lowma`` are ``tema3(high, 2a)`` / ``tema3(low, 2a)``, and
``atr2 = tr / 2``, ``dev = channel_deviation * atr2``. The trend starts up, with
``max_low = low[0]``, ``min_high = high[0]``, waiting for a turn up. While it waits for a turn
down, ``max_low`` ratchets up to ``low_price[i-1]`` and the trend turns down when
``max_low > highma[i]`` and ``low[i-1] > close[i]`` (``min_high`` restarts at ``high_price[i]``);
while it waits for a turn up, ``min_high`` ratchets down to ``high_price[i-1]`` and the trend turns
up when ``lowma[i] > min_high`` and ``close[i] > high[i-1]`` (``max_low`` restarts at
``low_price[i]``). The line ``up`` (up trend) starts from the previous
``down`` at a switch and then only rises to ``max_low``; ``down`` (down trend) starts from the
previous ``up`` and only falls to ``min_high``. ``halftrend`` is the line of the trend, the channel
``atrHigh`` / ``atrLow`` is that line ``± dev``, ``arrowUp = up - atr2`` / ``arrowDown = down + atr2``
at switches, and ``buy`` / ``sell`` mark the bars where the trend switched up / down. All in
float32, strict comparisons."""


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


def _exponential(name: str, input_name: str, param: Param, summary: str, stream: str,
                 formula: str) -> Indicator:
    return Indicator(
        name=name, summary=summary,
        inputs=(Input(input_name, "close", "float32", doc="prices, one per bar"),),
        params=(param,), outputs=_one(name, "float32", "the average, one value per bar"),
        warmup=_no_warmup, warmup_text="none: bar 0 is the first input",
        module=name, stream=stream, surfaces=_ALL, formula=formula,
        reference=f":func:`corvane.{name}`, bit for bit (float32 results).")


_WINDOW_MEAN = """\
``out[i] = np.dot(x[i-period+1 : i+1], np.ones(period) / period)`` for ``i >= period - 1``, the
window summed in the order of the BLAS routine ``np.dot`` runs; NaN before. :func:`corvane.ema`
returns the ``len(x) - period + 1`` window means alone; the companion pads them to full length."""


def _window_mean(name: str, summary: str, stream: Optional[str],
                 surfaces: FrozenSet[str]) -> Indicator:
    return Indicator(
        name=name, summary=summary,
        inputs=(Input("x", "close", "float64", doc="prices, one per bar"),),
        params=(Param("period", "int", low=1, high=MAX_PERIOD, hint="bars per window",
                      needs=lambda p: p, needs_text="", doc="window length in bars",
                      example=20),),
        outputs=_one(name, "float64", "the window means"),
        warmup=lambda p: int(p["period"]) - 1, warmup_text="period - 1 bars",
        module="ema", stream=stream, surfaces=surfaces, formula=_WINDOW_MEAN,
        reference=":func:`corvane.ema`, bit for bit, behind period - 1 NaN.",
        talib=_talib("SMA", period="timeperiod",
                     note="its running sum gives other last bits than the window sums"))


_ENTRIES: Tuple[Indicator, ...] = (
    _exponential("ewma", "series",
                 Param("alpha", "float", low=0.0, high=1.0, low_open=True,
                       hint=", such as 2 / (N + 1) for an N-bar average",
                       doc="smoothing factor; 2 / (N + 1) for an N-bar average", example=0.2),
                 "Exponentially weighted moving average, seeded with the first value.", "Ewma",
                 "``out[0] = series[0]``; ``out[i] = float32(out[i-1] * (1 - alpha) + series[i] * alpha)``,\n"
                 "the sum computed in float64 and rounded to float32 once per bar."),
    _exponential("ema2", "source", _LENGTH,
                 "Exponential moving average over length bars: ewma with alpha = 2 / (length + 1).",
                 "Ema2",
                 "``ewma(source, 2 / (L + 1))`` with ``L = length`` (fractions kept); the recurrence of\n"
                 ":func:`ewma`, seeded with ``source[0]``."),
    _exponential("tema3", "source", _LENGTH,
                 "Triple exponential moving average 3*(e1 - e2) + e3 of three chained ema2 passes.",
                 "Tema3",
                 "``e1 = ema2(source, length)``, ``e2 = ema2(e1, length)``, ``e3 = ema2(e2, length)``;\n"
                 "``out = 3 * (e1 - e2) + e3``, rounded to float32 after every operation. Unlike TA-Lib's\n"
                 "``TEMA`` each pass is seeded with its first input, so there is no warm-up."),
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
        module="range_size", stream="RangeSize", surfaces=_ALL,
        formula="``d[0] = 0``, ``d[i] = |arr[i] - arr[i-1]|``; ``out = ema(ema(d, range_period),\n"
                "2 * range_period - 1) * range_multiplier`` with :func:`ema`'s window means, each pass\n"
                "dropping its first ``period - 1`` bars, which become NaN.",
        reference=":func:`corvane.range_size`, bit for bit."),
    Indicator(
        name="range_filter",
        summary="Range filter of x within the band half-width r.",
        inputs=(Input("x", "close", "float64", doc="prices, one per bar"),
                Input("r", "range", "float64", gaps=False,
                      doc="band half-width per bar, as long as x; NaN holds the filter")),
        params=(), outputs=_BANDS,
        warmup=lambda p: 1,
        warmup_text="1 bar: bar 0's bands are NaN (the module's 0.0 with placeholders='module')",
        module="range_filter", stream="RangeFilter", surfaces=_ALL,
        formula="``f[0] = x[0]``. Then, with ``p = f[i-1]`` (0 where it is NaN): where ``r[i]`` is NaN\n"
                "``f[i] = p``; where ``x[i] > p``, ``f[i] = x[i] - r[i]`` if that is above ``p``, else\n"
                "``p``; otherwise ``f[i] = x[i] + r[i]`` if that is below ``p``, else ``p``. The bands\n"
                "are ``f[i] + r[i]`` and ``f[i] - r[i]`` (0 at bar 0); a NaN filter row repeats the row\n"
                "before it.",
        reference=":func:`corvane.range_filter`, bit for bit."),
    Indicator(
        name="sarvinto_swing",
        summary="The swing filter: range_filter of arr within its own range_size.",
        inputs=(Input("arr", "close", "float64", doc="prices, one per bar"),),
        params=(_period("swing_period", "range_size period in bars"),
                _multiplier("swing_multiplier", "band width in units of the smoothed range")),
        outputs=_BANDS,
        warmup=lambda p: max(3 * (int(p["swing_period"]) - 1), 1),
        warmup_text="3 * (swing_period - 1) bars of NaN bands, at least bar 0",
        module="sarvinto_swing", stream="SarvintoSwing", surfaces=_ALL,
        formula="``range_filter(arr, range_size(arr, swing_period, swing_multiplier))``.",
        reference=":func:`corvane.sarvinto_swing`, bit for bit."),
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
        warmup=_no_warmup,
        warmup_text="none for the line (bar 0's channel is NaN; tr[0] with placeholders='module')",
        module="halftrend", stream="HalfTrend", surfaces=_ALL, min_bars=1,
        formula=_HALFTREND_FORMULA,
        reference=":func:`corvane.halftrend`, bit for bit, except the streams' bar-0 ``buy``/"
                  "``sell`` (the function compares bar 0 with the last bar; a stream gives 0)."),
    Indicator(
        name="true_range",
        summary="True range: the largest of high - low and the distances of high and low from the "
                "previous close.",
        inputs=_HLC,
        params=(), outputs=_one("true_range", "float64", "the range, in price units"),
        warmup=_no_warmup, warmup_text="none (bar 0 is high - low)",
        module=None, stream="TrueRange", surfaces=_ALL, kernel=True,
        formula="``tr[0] = high[0] - low[0]``; ``tr[i] = max(high[i] - low[i], |high[i] - close[i-1]|,\n"
                "|low[i] - close[i-1]|)``. Where two different NaNs meet in the maximum, the first\n"
                "term's is kept.",
        talib=_talib("TRANGE", note="bar 0 is high - low, where TRANGE gives NaN")),
    Indicator(
        name="atr",
        summary="Average true range as TA-Lib's ATR: Wilder's smoothing of the true range, seeded "
                "with the mean of the first period true ranges (which start at bar 1).",
        inputs=_HLC,
        params=(Param("period", "int", default=14, low=1, high=MAX_PERIOD, hint="bars per window",
                      doc="smoothing period in bars"),),
        outputs=_one("atr", "float64", "the average range, in price units"),
        warmup=lambda p: int(p["period"]), warmup_text="period bars of NaN",
        module=None, stream="Atr", surfaces=_ALL, kernel=True,
        formula="With ``tr`` the true range from bar 1 (TA-Lib's ``TRANGE``: a NaN distance from the\n"
                "previous close is passed over): ``atr[period] = (tr[1] + ... + tr[period]) / period``,\n"
                "then Wilder's smoothing ``atr[i] = (atr[i-1] * (period - 1) + tr[i]) / period``; NaN\n"
                "before bar ``period``. ``period=1`` gives the true ranges from bar 1.",
        talib=_talib("ATR", period="timeperiod")),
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
        module=None, stream="WilliamsR", surfaces=_ALL, kernel=True,
        formula=("``hh`` and ``ll``: the highest high and the lowest low of the last ``period`` bars; "
                 "``williams_r = (hh - close) / (hh - ll) * -100``, -50 where ``hh == ll``; NaN before "
                 "bar ``period - 1`` and wherever the window holds a NaN bar."),
        talib=_talib("WILLR", period="timeperiod",
                     note="a window without range gives -50, where WILLR gives 0")),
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
        module=None, stream="Cci", surfaces=_ALL, kernel=True,
        formula=("``tp = (high + low + close) / 3``; over the last ``period`` bars ``mean`` of ``tp`` and "
                 "``md = mean(|tp - mean|)``; ``cci = (tp - mean) / (0.015 * md)``, 0 where ``md`` is 0; "
                 "NaN before bar ``period - 1`` and wherever the window holds a NaN bar."),
        talib=_talib("CCI", period="timeperiod")),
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
        module=None, stream="Macd", surfaces=_ALL, kernel=True,
        formula=('EMA(x, n): the mean of its first n inputs, then ``ema = (x - ema) * k + ema`` with ``k ='
                 " 2 / (n + 1)`` (TA-Lib's). The slow EMA is seeded with closes 0 to slow - 1, the fast "
                 'one with the ``fast`` closes ending at bar slow - 1 (as TA-Lib does); ``macd = fast EMA '
                 '- slow EMA``; ``signal`` = EMA(macd, signal) seeded with the first ``signal`` lines; '
                 '``hist = macd - signal``. All three are NaN before bar slow + signal - 2. A fast period '
                 'above the slow one is swapped.'),
        talib=_talib("MACD", fast="fastperiod", slow="slowperiod", signal="signalperiod")),
    Indicator(
        name="rsi",
        summary="Relative strength index as TA-Lib's RSI: Wilder's smoothing of the gains and losses, "
                "100 * gain / (gain + loss); 50 on flat prices.",
        inputs=_CLOSE,
        params=(_ema_period("period", 14, 2, "smoothing period in bars"),),
        outputs=_one("rsi", "float64", "the index, from 0 to 100"),
        warmup=lambda p: int(p["period"]), warmup_text="period bars of NaN",
        module=None, stream="Rsi", surfaces=_ALL, kernel=True,
        formula=('``change = close - previous close`` from bar 1; gain and loss (a NaN change counts as a '
                 'gain) summed over bars 1 to period and divided by period, then ``avg = (avg * (period - '
                 '1) + part) / period``. ``rsi = 100 * gain / (gain + loss)``, 50 where ``gain + loss`` is'
                 ' 0; NaN before bar period. A NaN close is carried on (NaN from there); TA-Lib gives 50 '
                 'for ever after one.'),
        talib=_talib("RSI", period="timeperiod",
                     note="a NaN close makes every later value NaN, where RSI gives 50")),
    Indicator(
        name="obv",
        summary="On-balance volume as TA-Lib's OBV: the running sum of the volume of up bars minus "
                "that of down bars, from bar 0's volume.",
        inputs=(Input("close", "close", "float64", doc="bar closes"),
                Input("volume", "volume", "float64", doc="bar volumes")),
        params=(), outputs=_one("obv", "float64", "the running volume"),
        warmup=_no_warmup, warmup_text="none (bar 0 is its volume)",
        module=None, stream="Obv", surfaces=_ALL, kernel=True,
        formula=('``obv[0] = volume[0]``; then ``obv + volume`` where the close rose from the previous '
                 'close, ``obv - volume`` where it fell, else unchanged (a NaN close, and the bar after '
                 'it, change nothing).'),
        talib=_talib("OBV")),
    Indicator(
        name="adx",
        summary="Average directional index with its directional indicators, as TA-Lib's ADX, "
                "PLUS_DI and MINUS_DI.",
        inputs=_HLC,
        params=(_ema_period("period", 14, 2, "smoothing period in bars"),),
        outputs=(Output("adx", "float64", "the average directional index, from bar 2 * period - 1"),
                 Output("plus_di", "float64", "+DI, from bar period"),
                 Output("minus_di", "float64", "-DI, from bar period")),
        warmup=lambda p: 2 * int(p["period"]) - 1,
        warmup_text="2 * period - 1 bars of NaN (period for plus_di and minus_di)",
        module=None, stream="Adx", surfaces=_ALL, kernel=True,
        formula=('From bar 1: ``up = high - previous high``, ``down = previous low - low``; ``+DM = up`` '
                 'where ``up > 0`` and ``up > down``, ``-DM = down`` where ``down > 0`` and ``down > up``,'
                 ' else 0; TR the true range. Each is summed over bars 1 to period - 1, then from bar '
                 'period ``s = s - s / period + x``. ``+DI = 100 * +DM / TR``, ``-DI`` likewise (0 where '
                 'TR is 0), from bar period; ``DX = 100 * |+DI - -DI| / (+DI + -DI)``; ADX is the mean of '
                 'the DX of bars period to 2 * period - 1, then ``(adx * (period - 1) + dx) / period``. A '
                 'bar without DX (TR or the DI sum 0) counts 0 in the mean and leaves the running ADX '
                 "unchanged, as in TA-Lib. NaN bars are carried on; TA-Lib's DIs give 0 and its ADX its "
                 'last value for ever after one.'),
        talib=_talib("ADX", "PLUS_DI", "MINUS_DI", period="timeperiod",
                     note="NaN bars are carried on, where TA-Lib gives 0 or keeps its last value")),
    Indicator(
        name="keltner",
        summary="Keltner channel: TA-Lib's EMA of the closes, plus and minus k times TA-Lib's ATR over "
                "the same period.",
        inputs=_HLC,
        params=(_ema_period("period", 20, 1, "EMA and ATR period in bars"),
                Param("k", "float", default=2.0, low=0.0, hint=" (band width in ATRs)",
                      doc="band width in ATRs")),
        outputs=(Output("upper", "float64", "middle + k * ATR"),
                 Output("middle", "float64", "the EMA of the closes, from bar period - 1"),
                 Output("lower", "float64", "middle - k * ATR")),
        warmup=lambda p: int(p["period"]), warmup_text="period bars of NaN (period - 1 for middle)",
        module=None, stream="Keltner", surfaces=_ALL, kernel=True,
        formula=("``middle`` = TA-Lib's EMA of the closes over period (seeded with the mean of the first "
                 'period closes, from bar period - 1); ``upper = middle + k * atr``, ``lower = middle - k '
                 '* atr`` with :func:`atr` over the same period (from bar period).'),
        reference=("The stated formula, against a plain NumPy reading of it, from TA-Lib's ``EMA`` "
                   "and ``ATR``.")),
    Indicator(
        name="supertrend",
        summary="SuperTrend: bands hl2 +/- k * ATR carried over from bar to bar; the line follows the "
                "lower band in an up trend and the upper band in a down trend.",
        inputs=_HLC,
        params=(_ema_period("period", 10, 1, "ATR period in bars"),
                Param("k", "float", default=3.0, low=0.0, hint=" (band width in ATRs)",
                      doc="band width in ATRs")),
        outputs=(Output("supertrend", "float64", "the line: the band of the trend"),
                 Output("direction", "float64", "+1 in an up trend, -1 in a down trend"),
                 Output("buy", "float64", "1 at the bar the trend turns up, else 0"),
                 Output("sell", "float64", "1 at the bar the trend turns down, else 0")),
        warmup=lambda p: int(p["period"]), warmup_text="period bars of NaN",
        module=None, stream="Supertrend", surfaces=_ALL, kernel=True,
        formula=('``hl2 = (high + low) / 2``, ``atr`` = :func:`atr` over period. Basic bands ``hl2 ± k * '
                 'atr``. The upper band takes the basic one where that is below the previous upper band or'
                 ' the previous close was above it, else keeps the previous band; the lower band takes the'
                 ' basic one where that is above the previous lower band or the previous close was below '
                 'it. The first bar with an ATR (bar period) starts a down trend. In a down trend a close '
                 'above the upper band turns it up; in an up trend a close below the lower band turns it '
                 'down. ``supertrend`` is the lower band in an up trend, the upper band in a down trend; '
                 '``direction`` +1 / -1; ``buy`` / ``sell`` 1.0 at the bar the trend turns up / down, else'
                 ' 0.0. All NaN before bar period.'),
        reference=("The stated formula, against a plain loop over the bars that reads it line by "
                   "line.")),
    Indicator(
        name="vwap",
        summary="Volume-weighted average price of the typical price (high + low + close) / 3, "
                "restarted at every session: at each date of a DatetimeIndex, or wherever the anchor "
                "labels change.",
        inputs=(*_HLC, Input("volume", "volume", "float64", doc="bar volumes"),
                Input("anchor", "anchor", "float64", choices=("session",), default="session",
                      gaps=False,  # session labels: a NaN label starts a session, no bar is missing
                      doc="session labels, one per bar: a session starts wherever the label changes "
                          "(each NaN label alone); the function surface also takes \"session\", "
                          "a new session at each date of the input's DatetimeIndex")),
        params=(), outputs=_one("vwap", "float64", "the session's average price, NaN before it trades"),
        warmup=_no_warmup, warmup_text="none (NaN while a session has traded no volume)",
        module=None, stream="Vwap", surfaces=_ALL, kernel=True,
        formula=('``typical = (high + low + close) / 3``; per session, ``vwap = cumsum(typical * volume) /'
                 " cumsum(volume)``, NaN while the session's volume so far is 0. A session starts at bar 0"
                 " and wherever ``anchor`` differs from the previous bar's (a NaN label starts one at each"
                 ' bar). With ``anchor="session"`` (the function\'s default) the labels are the dates of '
                 "the input's DatetimeIndex, in its time zone; arrays, ``batch``, streams and Dask take "
                 'the labels themselves (for example day numbers or session ids).'),
        reference="The stated formula, against ``cumsum`` per session in NumPy."),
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
        module=None, stream="Donchian", surfaces=_ALL, kernel=True,
        formula=("``upper`` = the highest high and ``lower`` = the lowest low of the last ``period`` "
                 "bars, ``middle = (upper + lower) / 2``; NaN before bar ``period - 1`` and wherever the "
                 "window holds a NaN bar."),
        reference="The stated formula, against NumPy's ``max`` and ``min`` over each window."),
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
        module=None, stream="Bollinger", surfaces=_ALL, kernel=True,
        formula=("``middle`` = the mean of the last ``period`` closes, ``sd`` their population standard "
                 "deviation about that mean (not TA-Lib's ``E[x^2] - E[x]^2``, which puts the bands of a "
                 "flat window a rounding error off the close); ``upper = middle + k * sd``, ``lower = "
                 "middle - k * sd``; NaN before bar ``period - 1`` and wherever the window holds a NaN."),
        talib=_talib("BBANDS", period="timeperiod", k=("nbdevup", "nbdevdn"), fixed={"matype": 0})),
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
        module=None, stream="Stochastic", surfaces=_ALL, kernel=True,
        formula=("fast ``%K = (close - ll) / (hh - ll) * 100`` over the last ``k`` bars (50 where ``hh "
                 "== ll``); ``k`` output = the mean of fast %K over ``k_smooth`` bars, ``d`` = the mean of "
                 "that over ``d`` bars; both NaN before bar ``(k - 1) + (k_smooth - 1) + (d - 1)``, as "
                 "TA-Lib aligns them, and wherever a window holds a NaN bar."),
        talib=_talib("STOCH", k="fastk_period", k_smooth="slowk_period", d="slowd_period",
                     fixed={"slowk_matype": 0, "slowd_matype": 0},
                     note="a window without range gives a fast %K of 50, where STOCH gives 0")),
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
        module="run_nwe", stream=None, surfaces=_FUNCTION, min_bars=5,
        formula="For rows ``i`` and ``j`` of ``indata``, ``w[i, j] = exp(-alpha * |row_i - row_j|^2)``\n"
                "(squared Euclidean distance); the raw estimate of row ``i`` is\n"
                "``sum_j w[i, j] * indata[j, 0] / sum_j w[i, j]``, and ``nwe[i]`` the mean of the raw\n"
                "estimates of rows ``i-4 .. i`` (fewer at the start). ``alpha`` is the value\n"
                "``GridSearchCV(KernelRidge(kernel=\"rbf\"), {\"alpha\": [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]})``\n"
                "picks when fitted on ``(indata, indata[:, 0])``.",
        reference=":func:`corvane.run_nwe`: the same coefficient and, within float32 rounding, "
                  "the same values."),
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
        column = spec.role if spec.role in ("open", "high", "low", "close", "volume") else spec.name
    return F.convert(entry.name, label or name, obj, spec.np_dtype, column=column, ndim=spec.ndim)


# --- the data policy: missing bars, bar-0 placeholders, the index ----------------------------

#: What every surface does with a missing bar, one where any input the indicator needs is NaN.
NAN = Param("nan", "str", default="skip", choices=("skip", "propagate", "raise"),
            hint=" (skip: run over the bars that exist; propagate: the module's arithmetic; "
                 "raise: refuse missing bars)",
            doc="missing bars: 'skip' runs over the bars that exist and gives NaN (0 for buy/sell) "
                "at the missing ones, 'propagate' computes NaN as corvane does, 'raise' refuses "
                "them")

#: What bar 0 shows where the module writes a stand-in (range bands 0.0, halftrend's tr[0]) or
#: a value of the last bar (halftrend's bar-0 buy).
PLACEHOLDERS = Param("placeholders", "str", default="blank", choices=("blank", "module"),
                     hint=" (blank: NaN, 0 for buy/sell; module: corvane's own values)",
                     doc="bar 0's stand-ins: 'blank' gives NaN (0 for buy/sell), 'module' "
                         "corvane's values, of which halftrend's buy compares with the last bar")


def check_policy(indicator: Union[str, Indicator], nan: Any,
                 placeholders: Any = "blank") -> Tuple[str, str]:
    """The ``nan`` and ``placeholders`` options checked, with the message every surface gives."""
    func = get(indicator).name
    return _check_str(func, NAN, nan), _check_str(func, PLACEHOLDERS, placeholders)


def missing_bars(indicator: Union[str, Indicator], inputs: Mapping[str, Any]) -> Any:
    """Per bar, True where an input that has gaps (1-D, or 2-D rows by columns) is NaN.

    `inputs` maps input names to arrays of one length; None where no input can have gaps.
    """
    entry = get(indicator)
    gaps = {i.name for i in entry.inputs if i.gaps}
    mask: Any = None
    for name, a in inputs.items():
        if name not in gaps:
            continue
        bad = np.isnan(a)
        if bad.ndim == 2:
            bad = bad.any(axis=1)
        mask = bad if mask is None else mask | bad
    return mask


def fail_missing(indicator: Union[str, Indicator], inputs: Mapping[str, Any], position: int,
                 label: Any = None, series: str = "", bar: Optional[int] = None) -> None:
    """The ValueError of nan='raise': the first missing bar by position (and label) and its input.

    `position` indexes `inputs`; `bar` is the position named, where the two differ (a stream's
    bar counts the bars it has seen).
    """
    func = get(indicator).name
    gaps = {i.name for i in get(indicator).inputs if i.gaps}
    names = [n for n, a in inputs.items() if n in gaps and np.isnan(a[position]).any()]
    shown = position if bar is None else bar
    where = f"{series} bar {shown}" if series else f"bar {shown}"
    if label is not None:
        where += f" ({label})"
    K.fail(func, f"{where} is missing ({' and '.join(names)} {'are' if len(names) > 1 else 'is'} NaN); drop or fill the missing bars "
           f"first (e.g. df.dropna() or df.ffill()), or pass nan='skip' to run over the bars "
           f"that exist")


def check_order(indicator: Union[str, Indicator], index: Any, what: str = "the index") -> None:
    """Dates must increase: a shuffled or duplicated DatetimeIndex (or date column) is refused.

    Only datetime-like labels are checked; other labels say nothing about the order of the bars.
    """
    if index is None or len(index) < 2:
        return
    kind = getattr(getattr(index, "dtype", None), "kind", "")
    if kind != "M" and type(index).__name__ != "PeriodIndex":
        return
    if index.is_monotonic_increasing and index.is_unique:
        return
    func = get(indicator).name
    values = np.asarray(index.asi8 if hasattr(index, "asi8") else index)
    step = np.diff(values)
    at = int(np.flatnonzero(step <= 0)[0]) + 1
    if step[at - 1] == 0:
        K.fail(func, f"{what} has a duplicate date {index[at]} at position {at}; keep one bar per "
               f"date first, e.g. df = df[~df.index.duplicated(keep='last')] (or "
               f"df.drop_duplicates('date', keep='last') for a date column)")
    K.fail(func, f"{what} is not increasing: {index[at]} at position {at} comes after "
           f"{index[at - 1]}; sort the bars first, e.g. df = df.sort_index() (or "
           f"df.sort_values('date') for a date column)")
