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
                Input("r", "range", "float64", doc="band half-width per bar, as long as x")),
        params=(), outputs=_BANDS,
        warmup=_no_warmup, warmup_text="none (bar 0's bands are 0.0 placeholders)",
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
        warmup=lambda p: 3 * (int(p["swing_period"]) - 1),
        warmup_text="3 * (swing_period - 1) bars of NaN bands",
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
        warmup=_no_warmup, warmup_text="none (bar 0's channel holds tr[0])",
        module="halftrend", stream="HalfTrend", surfaces=_ALL,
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
        module="run_nwe", stream=None, surfaces=_FUNCTION,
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
        column = spec.role if spec.role in ("open", "high", "low", "close") else spec.name
    return F.convert(entry.name, label or name, obj, spec.np_dtype, column=column, ndim=spec.ndim)
