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
                doc="Period in bars, at least 1; fractional lengths are used as given.")


def _period(name: str, doc: str) -> Param:
    return Param(name, "int", low=1, high=MAX_PERIOD, hint="bars per window",
                 needs=lambda p: 3 * p - 2, needs_text=f"3*{name} - 2", doc=doc)


def _multiplier(name: str, doc: str) -> Param:
    return Param(name, "float", low=0.0, hint=" (the range is scaled by it)", doc=doc)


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


#: The bars of the float64 bar kernels.
_HLC = (Input("high", "high", "float64", doc="bar highs"),
        Input("low", "low", "float64", doc="bar lows"),
        Input("close", "close", "float64", doc="bar closes"))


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
                Input("r", "range", "float64", gaps=False,
                      doc="band half-width per bar, as long as x; NaN holds the filter")),
        params=(), outputs=_BANDS,
        warmup=lambda p: 1,
        warmup_text="1 bar: bar 0's bands are NaN (the module's 0.0 with placeholders='module')",
        module="range_filter", stream="RangeFilter", surfaces=_ALL),
    Indicator(
        name="sarvinto_swing",
        summary="The swing filter: range_filter of arr within its own range_size.",
        inputs=(Input("arr", "close", "float64", doc="prices, one per bar"),),
        params=(_period("swing_period", "range_size period in bars"),
                _multiplier("swing_multiplier", "band width in units of the smoothed range")),
        outputs=_BANDS,
        warmup=lambda p: max(3 * (int(p["swing_period"]) - 1), 1),
        warmup_text="3 * (swing_period - 1) bars of NaN bands, at least bar 0",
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
        warmup=_no_warmup,
        warmup_text="none for the line (bar 0's channel is NaN; tr[0] with placeholders='module')",
        module="halftrend", stream="HalfTrend", surfaces=_ALL, min_bars=1),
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
        module="run_nwe", stream=None, surfaces=_FUNCTION, min_bars=5),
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
