"""The indicators for polars: an expression namespace and a call over a long frame of symbols.

Importing this module registers the ``corvane`` namespace on polars expressions, with one method
per indicator of the function surface, built from the registry::

    import polars as pl
    import corvane_tools.polars  # noqa: F401  (registers pl.col(...).corvane)

    df.with_columns(
        pl.col("close").corvane.tema3(9).over("symbol").alias("tema3"),
        pl.col("high").corvane.atr("low", "close", period=14).over("symbol").alias("atr"),
        pl.col("high").corvane.halftrend("low", "close").over("symbol").alias("ht"),  # a struct
    )

Each method calls the :mod:`corvane_tools` function on the rows it is given (one symbol's inside
``.over``), so its values are the function's: the same bits, checks and messages. The expression
is the indicator's first input; the other inputs follow as expressions or column names.
Several outputs come back as a struct of the output names (``.struct.unnest()`` spreads it). As
with polars' own expressions the result keeps the input's column name: alias it. Parameters are
checked when the expression is built.

:func:`frame` runs the batch engine over a long frame (a symbol column, a date column, prices)
in one call, every symbol side by side: the fast way for a universe.

polars in and out of the functions themselves needs no import of this module: a polars Series or
DataFrame given to any :mod:`corvane_tools` function gives polars back (see :mod:`._polars`).
A NaN result is null in polars.
"""

from __future__ import annotations

import inspect
from importlib import import_module
from importlib.util import find_spec
from typing import Any, Callable, Dict, List, Literal, Optional, Sequence, Tuple, Union, cast

import numpy as np
from numpy.typing import NDArray

if find_spec("polars") is None:  # an optional dependency: say which extra brings it
    raise ImportError('corvane_tools.polars needs polars; pip install "corvane[polars]"')

import polars as pl  # noqa: E402

from . import _checks as K
from . import _frame as F
from . import _polars as P
from . import _registry as R

__all__ = ["frame", "CorvaneExpr", "INDICATORS", "FRAME_INDICATORS"]

#: The indicators of the expression namespace: those with the function surface.
INDICATORS = tuple(e.name for e in R.for_surface("function"))
#: The indicators :func:`frame` runs: those of :mod:`corvane_tools.batch`.
FRAME_INDICATORS = tuple(e.name for e in R.for_surface("batch"))

_DTYPES: Dict[str, Any] = {"float32": pl.Float32, "float64": pl.Float64, "flag": pl.Int64}


def _function(name: str) -> Callable[..., Any]:
    # The functions import corvane (and its scikit-learn start-up) on first use only.
    return getattr(import_module(f"{__package__}.indicators"), name)  # type: ignore[no-any-return]


def _return_dtype(entry: R.Indicator) -> Any:
    if len(entry.outputs) == 1:
        return _DTYPES[entry.outputs[0].dtype]
    return pl.Struct({o.name: _DTYPES[o.dtype] for o in entry.outputs})


#: An indicator's other inputs: an expression, or a column name.
IntoInput = Union[pl.Expr, str]

_UNSET: Any = object()  # a parameter left to the function's own default


class _Self:
    """Stands for the expression's own input while the call's arguments are checked."""


_SELF = _Self()


def _is_input(spec: R.Input, value: Any) -> bool:
    """An input given as an expression or a column name (not one of its named choices)."""
    if isinstance(value, pl.Expr):
        return True
    return isinstance(value, str) and value not in spec.choices


def _expression(name: str, expr: pl.Expr, named: Dict[str, Any], options: Dict[str, Any]) -> pl.Expr:
    """The indicator `name` of `expr` and the other inputs in `named`, as one expression.

    Everything is checked here, when the expression is built: the parameters (with the
    functions' messages), the inputs and the options (by the function's signature).
    """
    entry = R.get(name)
    fn = _function(name)
    given = {k: v for k, v in named.items() if v is not _UNSET}
    try:
        inspect.signature(fn).bind(_SELF, **given, **options)
    except TypeError as exc:
        K.fail(name, f"{exc}; pass the options of corvane_tools.{name} by keyword", TypeError)
    R.check(entry, **{p: given[p] for p in entry.param_names if p in given})
    columns: List[str] = [entry.inputs[0].name]
    exprs: List[pl.Expr] = [expr]
    for spec in entry.inputs[1:]:
        value = given.get(spec.name)
        if _is_input(spec, value):
            columns.append(spec.name)
            exprs.append(pl.col(value) if isinstance(value, str) else cast(pl.Expr, value))
            del given[spec.name]
        elif not (isinstance(value, str) and value in spec.choices):
            want = "an expression or a column name" + (
                f", or one of {', '.join(repr(c) for c in spec.choices)}" if spec.choices else "")
            K.fail(name, f"{spec.name}={K.show(value)} is not {want}", TypeError)
    call = {**given, **options}
    dtype = _return_dtype(entry)

    def run(series: Sequence[Any]) -> Any:
        out = fn(**dict(zip(columns, series)), **call)
        return out.to_struct(name) if P.is_frame(out) else out

    if len(exprs) == 1:
        return expr.map_batches(lambda s: run([s]), return_dtype=dtype)
    fields = [e.alias(f"_{i}") for i, e in enumerate(exprs)]
    return pl.struct(fields).map_batches(
        lambda s: run([s.struct.field(f"_{i}") for i in range(len(fields))]), return_dtype=dtype)


@pl.api.register_expr_namespace("corvane")
class CorvaneExpr:
    """``expr.corvane``: the corvane indicators of an expression, one method per indicator.

    The expression is the indicator's first input; the other inputs are expressions or column
    names. Parameters and options are checked when the expression is built.
    """

    def __init__(self, expr: pl.Expr) -> None:
        self._expr = expr

    # <generated: expression methods>
    def ewma(self, alpha: float, **options: Any) -> pl.Expr:
        """Exponentially weighted moving average, seeded with the first value.

        The expression is ``series`` (prices, one per bar). Inside ``.over(symbol)`` each symbol's
        rows are one series; rows where :func:`corvane_tools.ewma` gives NaN are null.

        Parameters
        ----------
        alpha : float
            smoothing factor; 2 / (N + 1) for an N-bar average (alpha > 0 and <= 1).
        **options
            Keyword options of :func:`corvane_tools.ewma`, passed on.

        Returns
        -------
        polars.Expr
            A Float32 expression, one value per row.
        """
        return _expression('ewma', self._expr, {"alpha": alpha}, options)

    def ema2(self, length: float, **options: Any) -> pl.Expr:
        """Exponential moving average over length bars: ewma with alpha = 2 / (length + 1).

        The expression is ``source`` (prices, one per bar). Inside ``.over(symbol)`` each symbol's
        rows are one series; rows where :func:`corvane_tools.ema2` gives NaN are null.

        Parameters
        ----------
        length : float
            Period in bars, at least 1; fractional lengths are used as given. (length >= 1).
        **options
            Keyword options of :func:`corvane_tools.ema2`, passed on.

        Returns
        -------
        polars.Expr
            A Float32 expression, one value per row.
        """
        return _expression('ema2', self._expr, {"length": length}, options)

    def tema3(self, length: float, **options: Any) -> pl.Expr:
        """Triple exponential moving average 3*(e1 - e2) + e3 of three chained ema2 passes.

        The expression is ``source`` (prices, one per bar). Inside ``.over(symbol)`` each symbol's
        rows are one series; rows where :func:`corvane_tools.tema3` gives NaN are null.

        Parameters
        ----------
        length : float
            Period in bars, at least 1; fractional lengths are used as given. (length >= 1).
        **options
            Keyword options of :func:`corvane_tools.tema3`, passed on.

        Returns
        -------
        polars.Expr
            A Float32 expression, one value per row.
        """
        return _expression('tema3', self._expr, {"length": length}, options)

    def ema(self, period: int, **options: Any) -> pl.Expr:
        """Equal-weight moving average over period bars (not exponential).

        The expression is ``x`` (prices, one per bar). Inside ``.over(symbol)`` each symbol's rows
        are one series; rows where :func:`corvane_tools.ema` gives NaN are null.

        Parameters
        ----------
        period : int
            window length in bars (an integer of at least 1).
        **options
            Keyword options of :func:`corvane_tools.ema`, passed on.

        Returns
        -------
        polars.Expr
            A Float64 expression, one value per row.
        """
        return _expression('ema', self._expr, {"period": period}, options)

    def sma(self, period: int, **options: Any) -> pl.Expr:
        """Simple moving average: ema under the name traders use for it.

        The expression is ``x`` (prices, one per bar). Inside ``.over(symbol)`` each symbol's rows
        are one series; rows where :func:`corvane_tools.sma` gives NaN are null.

        Parameters
        ----------
        period : int
            window length in bars (an integer of at least 1).
        **options
            Keyword options of :func:`corvane_tools.sma`, passed on.

        Returns
        -------
        polars.Expr
            A Float64 expression, one value per row.
        """
        return _expression('sma', self._expr, {"period": period}, options)

    def range_size(self, range_period: int, range_multiplier: float, **options: Any) -> pl.Expr:
        """Smoothed bar-to-bar range, times a multiplier.

        The expression is ``arr`` (prices, one per bar). Inside ``.over(symbol)`` each symbol's rows
        are one series; rows where :func:`corvane_tools.range_size` gives NaN are null.

        Parameters
        ----------
        range_period : int
            smoothing period in bars (an integer of at least 1).
        range_multiplier : float
            scale of the range (range_multiplier >= 0).
        **options
            Keyword options of :func:`corvane_tools.range_size`, passed on.

        Returns
        -------
        polars.Expr
            A Float64 expression, one value per row.
        """
        return _expression('range_size', self._expr, {"range_period": range_period, "range_multiplier":
            range_multiplier}, options)

    def range_filter(self, r: IntoInput, **options: Any) -> pl.Expr:
        """Range filter of x within the band half-width r.

        The expression is ``x`` (prices, one per bar). Inside ``.over(symbol)`` each symbol's rows
        are one series; rows where :func:`corvane_tools.range_filter` gives NaN are null.

        Parameters
        ----------
        r : polars.Expr or str
            Band half-width per bar, as long as x; NaN holds the filter: an expression or a column
            name.
        **options
            Keyword options of :func:`corvane_tools.range_filter`, passed on.

        Returns
        -------
        polars.Expr
            A struct expression of the fields ``high_band``, ``low_band``, ``filter``.
        """
        return _expression('range_filter', self._expr, {"r": r}, options)

    def sarvinto_swing(self, swing_period: int, swing_multiplier: float, **options: Any) -> pl.Expr:
        """The swing filter: range_filter of arr within its own range_size.

        The expression is ``arr`` (prices, one per bar). Inside ``.over(symbol)`` each symbol's rows
        are one series; rows where :func:`corvane_tools.sarvinto_swing` gives NaN are null.

        Parameters
        ----------
        swing_period : int
            range_size period in bars (an integer of at least 1).
        swing_multiplier : float
            band width in units of the smoothed range (swing_multiplier >= 0).
        **options
            Keyword options of :func:`corvane_tools.sarvinto_swing`, passed on.

        Returns
        -------
        polars.Expr
            A struct expression of the fields ``high_band``, ``low_band``, ``filter``.
        """
        return _expression('sarvinto_swing', self._expr, {"swing_period": swing_period, "swing_multiplier":
            swing_multiplier}, options)

    def halftrend(self, low: IntoInput, close: IntoInput,
                  tr: Union[IntoInput, Literal['high-low', 'true_range']] = 'high-low', amplitude: int = 2,
                  channel_deviation: float = 2.0, **options: Any) -> pl.Expr:
        """HalfTrend: a ratcheting trend line, its channel, arrows and buy/sell signals.

        The expression is ``high`` (bar highs). Inside ``.over(symbol)`` each symbol's rows are one
        series; rows where :func:`corvane_tools.halftrend` gives NaN are null.

        Parameters
        ----------
        low : polars.Expr or str
            Bar lows: an expression or a column name.
        close : polars.Expr or str
            Bar closes: an expression or a column name.
        tr : polars.Expr or str
            The range setting the channel width, one value per bar: an expression or a column name
            (or one of 'high-low', 'true_range').
        amplitude : int, default 2
            window of the highest low / lowest high in bars (an integer of at least 1).
        channel_deviation : float, default 2.0
            channel half-width in units of tr / 2 (channel_deviation >= 0).
        **options
            Keyword options of :func:`corvane_tools.halftrend`, passed on.

        Returns
        -------
        polars.Expr
            A struct expression of the fields ``halftrend``, ``atrHigh``, ``atrLow``, ``arrowUp``,
            ``arrowDown``, ``buy``, ``sell``.
        """
        return _expression('halftrend', self._expr, {"low": low, "close": close, "tr": tr, "amplitude":
            amplitude, "channel_deviation": channel_deviation}, options)

    def true_range(self, low: IntoInput, close: IntoInput, **options: Any) -> pl.Expr:
        """True range: the largest of high - low and the distances of high and low from the previous
        close.

        The expression is ``high`` (bar highs). Inside ``.over(symbol)`` each symbol's rows are one
        series; rows where :func:`corvane_tools.true_range` gives NaN are null.

        Parameters
        ----------
        low : polars.Expr or str
            Bar lows: an expression or a column name.
        close : polars.Expr or str
            Bar closes: an expression or a column name.
        **options
            Keyword options of :func:`corvane_tools.true_range`, passed on.

        Returns
        -------
        polars.Expr
            A Float64 expression, one value per row.
        """
        return _expression('true_range', self._expr, {"low": low, "close": close}, options)

    def atr(self, low: IntoInput, close: IntoInput, period: int = 14, **options: Any) -> pl.Expr:
        """Average true range as TA-Lib's ATR: Wilder's smoothing of the true range, seeded with the
        mean of the first period true ranges (which start at bar 1).

        The expression is ``high`` (bar highs). Inside ``.over(symbol)`` each symbol's rows are one
        series; rows where :func:`corvane_tools.atr` gives NaN are null.

        Parameters
        ----------
        low : polars.Expr or str
            Bar lows: an expression or a column name.
        close : polars.Expr or str
            Bar closes: an expression or a column name.
        period : int, default 14
            smoothing period in bars (an integer of at least 1).
        **options
            Keyword options of :func:`corvane_tools.atr`, passed on.

        Returns
        -------
        polars.Expr
            A Float64 expression, one value per row.
        """
        return _expression('atr', self._expr, {"low": low, "close": close, "period": period}, options)

    def williams_r(self, low: IntoInput, close: IntoInput, period: int = 14, **options: Any) -> pl.Expr:
        """Williams %R as TA-Lib's WILLR: (highest high - close) / (highest high - lowest low) *
        -100 over the last period bars; a window without range gives -50, a NaN bar in the window
        NaN.

        The expression is ``high`` (bar highs). Inside ``.over(symbol)`` each symbol's rows are one
        series; rows where :func:`corvane_tools.williams_r` gives NaN are null.

        Parameters
        ----------
        low : polars.Expr or str
            Bar lows: an expression or a column name.
        close : polars.Expr or str
            Bar closes: an expression or a column name.
        period : int, default 14
            window length in bars (an integer of at least 1).
        **options
            Keyword options of :func:`corvane_tools.williams_r`, passed on.

        Returns
        -------
        polars.Expr
            A Float64 expression, one value per row.
        """
        return _expression('williams_r', self._expr, {"low": low, "close": close, "period": period}, options)

    def cci(self, low: IntoInput, close: IntoInput, period: int = 20, **options: Any) -> pl.Expr:
        """Commodity channel index as TA-Lib's CCI: (tp - mean(tp)) / (0.015 * mean absolute
        deviation of tp) over the last period bars, tp = (high + low + close) / 3; a window of equal
        typical prices gives 0.

        The expression is ``high`` (bar highs). Inside ``.over(symbol)`` each symbol's rows are one
        series; rows where :func:`corvane_tools.cci` gives NaN are null.

        Parameters
        ----------
        low : polars.Expr or str
            Bar lows: an expression or a column name.
        close : polars.Expr or str
            Bar closes: an expression or a column name.
        period : int, default 20
            window length in bars (an integer of at least 2).
        **options
            Keyword options of :func:`corvane_tools.cci`, passed on.

        Returns
        -------
        polars.Expr
            A Float64 expression, one value per row.
        """
        return _expression('cci', self._expr, {"low": low, "close": close, "period": period}, options)

    def macd(self, fast: int = 12, slow: int = 26, signal: int = 9, **options: Any) -> pl.Expr:
        """MACD as TA-Lib's: the fast EMA minus the slow EMA of the closes, its signal EMA and the
        histogram (their difference); each EMA seeded with a mean, both price EMAs from bar slow -
        1.

        The expression is ``close`` (bar closes). Inside ``.over(symbol)`` each symbol's rows are
        one series; rows where :func:`corvane_tools.macd` gives NaN are null.

        Parameters
        ----------
        fast : int, default 12
            fast EMA period in bars (an integer of at least 2).
        slow : int, default 26
            slow EMA period in bars (a fast above it is swapped) (an integer of at least 2).
        signal : int, default 9
            signal EMA period in bars (an integer of at least 1).
        **options
            Keyword options of :func:`corvane_tools.macd`, passed on.

        Returns
        -------
        polars.Expr
            A struct expression of the fields ``macd``, ``signal``, ``hist``.
        """
        return _expression('macd', self._expr, {"fast": fast, "slow": slow, "signal": signal}, options)

    def rsi(self, period: int = 14, **options: Any) -> pl.Expr:
        """Relative strength index as TA-Lib's RSI: Wilder's smoothing of the gains and losses, 100
        * gain / (gain + loss); 50 on flat prices.

        The expression is ``close`` (bar closes). Inside ``.over(symbol)`` each symbol's rows are
        one series; rows where :func:`corvane_tools.rsi` gives NaN are null.

        Parameters
        ----------
        period : int, default 14
            smoothing period in bars (an integer of at least 2).
        **options
            Keyword options of :func:`corvane_tools.rsi`, passed on.

        Returns
        -------
        polars.Expr
            A Float64 expression, one value per row.
        """
        return _expression('rsi', self._expr, {"period": period}, options)

    def obv(self, volume: IntoInput, **options: Any) -> pl.Expr:
        """On-balance volume as TA-Lib's OBV: the running sum of the volume of up bars minus that of
        down bars, from bar 0's volume.

        The expression is ``close`` (bar closes). Inside ``.over(symbol)`` each symbol's rows are
        one series; rows where :func:`corvane_tools.obv` gives NaN are null.

        Parameters
        ----------
        volume : polars.Expr or str
            Bar volumes: an expression or a column name.
        **options
            Keyword options of :func:`corvane_tools.obv`, passed on.

        Returns
        -------
        polars.Expr
            A Float64 expression, one value per row.
        """
        return _expression('obv', self._expr, {"volume": volume}, options)

    def adx(self, low: IntoInput, close: IntoInput, period: int = 14, **options: Any) -> pl.Expr:
        """Average directional index with its directional indicators, as TA-Lib's ADX, PLUS_DI and
        MINUS_DI.

        The expression is ``high`` (bar highs). Inside ``.over(symbol)`` each symbol's rows are one
        series; rows where :func:`corvane_tools.adx` gives NaN are null.

        Parameters
        ----------
        low : polars.Expr or str
            Bar lows: an expression or a column name.
        close : polars.Expr or str
            Bar closes: an expression or a column name.
        period : int, default 14
            smoothing period in bars (an integer of at least 2).
        **options
            Keyword options of :func:`corvane_tools.adx`, passed on.

        Returns
        -------
        polars.Expr
            A struct expression of the fields ``adx``, ``plus_di``, ``minus_di``.
        """
        return _expression('adx', self._expr, {"low": low, "close": close, "period": period}, options)

    def keltner(self, low: IntoInput, close: IntoInput, period: int = 20, k: float = 2.0,
                **options: Any) -> pl.Expr:
        """Keltner channel: TA-Lib's EMA of the closes, plus and minus k times TA-Lib's ATR over the
        same period.

        The expression is ``high`` (bar highs). Inside ``.over(symbol)`` each symbol's rows are one
        series; rows where :func:`corvane_tools.keltner` gives NaN are null.

        Parameters
        ----------
        low : polars.Expr or str
            Bar lows: an expression or a column name.
        close : polars.Expr or str
            Bar closes: an expression or a column name.
        period : int, default 20
            EMA and ATR period in bars (an integer of at least 1).
        k : float, default 2.0
            band width in ATRs (k >= 0).
        **options
            Keyword options of :func:`corvane_tools.keltner`, passed on.

        Returns
        -------
        polars.Expr
            A struct expression of the fields ``upper``, ``middle``, ``lower``.
        """
        return _expression('keltner', self._expr, {"low": low, "close": close, "period": period, "k": k},
            options)

    def supertrend(self, low: IntoInput, close: IntoInput, period: int = 10, k: float = 3.0,
                   **options: Any) -> pl.Expr:
        """SuperTrend: bands hl2 +/- k * ATR carried over from bar to bar; the line follows the
        lower band in an up trend and the upper band in a down trend.

        The expression is ``high`` (bar highs). Inside ``.over(symbol)`` each symbol's rows are one
        series; rows where :func:`corvane_tools.supertrend` gives NaN are null.

        Parameters
        ----------
        low : polars.Expr or str
            Bar lows: an expression or a column name.
        close : polars.Expr or str
            Bar closes: an expression or a column name.
        period : int, default 10
            ATR period in bars (an integer of at least 1).
        k : float, default 3.0
            band width in ATRs (k >= 0).
        **options
            Keyword options of :func:`corvane_tools.supertrend`, passed on.

        Returns
        -------
        polars.Expr
            A struct expression of the fields ``supertrend``, ``direction``, ``buy``, ``sell``.
        """
        return _expression('supertrend', self._expr, {"low": low, "close": close, "period": period, "k": k},
            options)

    def vwap(self, low: IntoInput, close: IntoInput, volume: IntoInput,
             anchor: Union[IntoInput, Literal['session']] = 'session', **options: Any) -> pl.Expr:
        """Volume-weighted average price of the typical price (high + low + close) / 3, restarted at
        every session: at each date of a DatetimeIndex, or wherever the anchor labels change.

        The expression is ``high`` (bar highs). Inside ``.over(symbol)`` each symbol's rows are one
        series; rows where :func:`corvane_tools.vwap` gives NaN are null.

        Parameters
        ----------
        low : polars.Expr or str
            Bar lows: an expression or a column name.
        close : polars.Expr or str
            Bar closes: an expression or a column name.
        volume : polars.Expr or str
            Bar volumes: an expression or a column name.
        anchor : polars.Expr or str
            Session labels, one per bar: a session starts wherever the label changes (each NaN label
            alone); the function surface also takes "session", a new session at each date of the
            input's DatetimeIndex: an expression or a column name (or one of 'session').
        **options
            Keyword options of :func:`corvane_tools.vwap`, passed on.

        Returns
        -------
        polars.Expr
            A Float64 expression, one value per row.
        """
        return _expression('vwap', self._expr, {"low": low, "close": close, "volume": volume, "anchor":
            anchor}, options)

    def donchian(self, low: IntoInput, period: int = 20, **options: Any) -> pl.Expr:
        """Donchian channel: the highest high and the lowest low of the last period bars, and their
        mean; a NaN bar in the window gives NaN.

        The expression is ``high`` (bar highs). Inside ``.over(symbol)`` each symbol's rows are one
        series; rows where :func:`corvane_tools.donchian` gives NaN are null.

        Parameters
        ----------
        low : polars.Expr or str
            Bar lows: an expression or a column name.
        period : int, default 20
            window length in bars (an integer of at least 1).
        **options
            Keyword options of :func:`corvane_tools.donchian`, passed on.

        Returns
        -------
        polars.Expr
            A struct expression of the fields ``upper``, ``middle``, ``lower``.
        """
        return _expression('donchian', self._expr, {"low": low, "period": period}, options)

    def bollinger(self, period: int = 20, k: float = 2.0, **options: Any) -> pl.Expr:
        """Bollinger bands as TA-Lib's BBANDS (simple average): the mean of the last period closes,
        plus and minus k population standard deviations about it; a window of equal closes gives
        three lines on the close.

        The expression is ``close`` (bar closes). Inside ``.over(symbol)`` each symbol's rows are
        one series; rows where :func:`corvane_tools.bollinger` gives NaN are null.

        Parameters
        ----------
        period : int, default 20
            window length in bars (an integer of at least 1).
        k : float, default 2.0
            band half-width in standard deviations (k >= 0).
        **options
            Keyword options of :func:`corvane_tools.bollinger`, passed on.

        Returns
        -------
        polars.Expr
            A struct expression of the fields ``upper``, ``middle``, ``lower``.
        """
        return _expression('bollinger', self._expr, {"period": period, "k": k}, options)

    def stochastic(self, low: IntoInput, close: IntoInput, k: int = 14, k_smooth: int = 3, d: int = 3,
                   **options: Any) -> pl.Expr:
        """Slow stochastic as TA-Lib's STOCH (simple averages): fast %K = (close - lowest low) /
        (highest high - lowest low) * 100 over k bars, %K its mean over k_smooth bars, %D the mean
        of %K over d bars; a window without range gives a fast %K of 50.

        The expression is ``high`` (bar highs). Inside ``.over(symbol)`` each symbol's rows are one
        series; rows where :func:`corvane_tools.stochastic` gives NaN are null.

        Parameters
        ----------
        low : polars.Expr or str
            Bar lows: an expression or a column name.
        close : polars.Expr or str
            Bar closes: an expression or a column name.
        k : int, default 14
            bars of the high-low window (an integer of at least 1).
        k_smooth : int, default 3
            bars of the mean that smooths fast %K into %K (an integer of at least 1).
        d : int, default 3
            bars of the mean of %K that gives %D (an integer of at least 1).
        **options
            Keyword options of :func:`corvane_tools.stochastic`, passed on.

        Returns
        -------
        polars.Expr
            A struct expression of the fields ``k``, ``d``.
        """
        return _expression('stochastic', self._expr, {"low": low, "close": close, "k": k, "k_smooth":
            k_smooth, "d": d}, options)

    def run_nwe(self, last: Optional[int] = None, blas_threads: Optional[int] = _UNSET,
                **options: Any) -> pl.Expr:
        """Nadaraya-Watson kernel-regression smoother, its coefficient found by grid search.

        The expression is ``indata`` (rows of points; column 0 is smoothed). Inside
        ``.over(symbol)`` each symbol's rows are one series; rows where
        :func:`corvane_tools.run_nwe` gives NaN are null.

        Parameters
        ----------
        last : int, default None
            use only the last rows (an integer of at least 5).
        blas_threads : int, default 2 (1 on a one-core machine)
            BLAS threads during the call; None leaves BLAS as is (an integer from 1 to 1024).
        **options
            Keyword options of :func:`corvane_tools.run_nwe`, passed on.

        Returns
        -------
        polars.Expr
            A Float32 expression, one value per row.
        """
        return _expression('run_nwe', self._expr, {"last": last, "blas_threads": blas_threads}, options)
    # </generated: expression methods>


# --- a long frame through the batch engine ----------------------------------------------------

def _frame_entry(name: Any) -> R.Indicator:
    if not isinstance(name, str) or name not in FRAME_INDICATORS:
        raise ValueError(f"name must be one of {', '.join(FRAME_INDICATORS)}; got {name!r}")
    return R.get(name)


def _find(func: str, data: Any, name: str, what: str) -> str:
    """The column `name` of `data`: exactly, else in any case."""
    if not isinstance(name, str):
        K.fail(func, f"{what}={K.show(name)} is not a column name; pass a str", TypeError)
    if name in data.columns:
        return name
    matches = [c for c in data.columns if c.lower() == name.lower()]
    if len(matches) == 1:
        return str(matches[0])
    have = ", ".join(data.columns[:8]) or "none"
    fix = (f"name the column with {what}=" if what in ("symbol", "date", "column", "range_column", "tr")
           else f"name the columns {what}")
    K.fail(func, f"data has no {name!r} column (it has: {have}); {fix}", KeyError)


def _codes(keys: Any) -> NDArray[Any]:
    """An integer per row, equal for the rows of one symbol (polars hashes; no sort of the keys)."""
    if keys.dtype in (pl.Categorical, pl.Enum):
        codes = keys.to_physical().to_numpy()
    elif keys.dtype == pl.String:
        codes = keys.cast(pl.Categorical).to_physical().to_numpy()
    elif keys.dtype.is_integer() or keys.dtype == pl.Boolean:
        codes = keys.rank("dense").to_numpy()
    else:
        codes = keys.cast(pl.String).cast(pl.Categorical).to_physical().to_numpy()
    # NumPy's stable sort is a radix sort for 16-bit keys.
    return codes.astype(np.uint16) if codes.max() < 2**16 else codes  # type: ignore[no-any-return]


def _width(keys: Any) -> int:
    """The symbols per date where the rows repeat one list of distinct symbols (0 otherwise)."""
    n = len(keys)
    again = (keys.slice(1) == keys[0]).arg_true()
    width = int(again[0]) + 1 if len(again) else 0
    if width < 2 or n % width or keys.slice(0, width).n_unique() != width:
        return 0
    return width if bool((keys.slice(width) == keys.slice(0, n - width)).all()) else 0


def _order(func: str, data: Any, symbol: str, date: str) -> Tuple[Optional[NDArray[np.int64]],
                                                               NDArray[np.int64]]:
    """The rows by symbol (None: already grouped) and where each symbol's rows start.

    Dates must increase within every symbol in row order: rows out of order or twice are refused
    as the pandas inputs' dates are, since a silent sort would hide the fault in the data.
    """
    keys = data[symbol]
    if keys.null_count():
        at = int(keys.is_null().arg_true()[0])
        K.fail(func, f"{symbol} is null at row {at}; drop those rows or fill the symbol first")
    perm: Optional[NDArray[np.int64]] = None
    width = _width(keys)
    if keys.is_sorted():  # grouped already: the common layout costs no sort
        runs = keys.rle_id().to_numpy()
        starts = np.flatnonzero(np.r_[True, runs[1:] != runs[:-1]]).astype(np.int64)
    elif width:  # by date, the same symbols in the same order at every date: a transpose
        bars = len(keys) // width
        perm = np.arange(len(keys), dtype=np.int64).reshape(bars, width).T.ravel()
        starts = np.arange(width, dtype=np.int64) * bars
    else:
        runs = _codes(keys)
        perm = np.argsort(runs, kind="stable")
        runs = runs[perm]
        starts = np.flatnonzero(np.r_[True, runs[1:] != runs[:-1]]).astype(np.int64)
    stamps = data[date]
    if stamps.null_count():
        at = int(stamps.is_null().arg_true()[0])
        K.fail(func, f"{date} is null at row {at}; drop the rows without a date")
    physical = stamps.to_physical().to_numpy()
    if perm is not None:
        physical = physical[perm]
    step = physical[1:] > physical[:-1]
    step[starts[1:] - 1] = True  # a new symbol starts over
    if not step.all():
        i = int(np.flatnonzero(~step)[0])
        rows = (i, i + 1) if perm is None else (int(perm[i]), int(perm[i + 1]))
        sym, when, before = keys[rows[1]], stamps[rows[1]], stamps[rows[0]]
        if physical[i + 1] == physical[i]:
            K.fail(func, f"symbol {sym!r} has two rows dated {when} (rows {rows[0]} and {rows[1]}); "
                   f"keep one, e.g. data.unique(subset=[{symbol!r}, {date!r}], keep='last', "
                   f"maintain_order=True)")
        K.fail(func, f"the dates of symbol {sym!r} are not increasing: row {rows[1]} is dated {when}, "
               f"after {before} at row {rows[0]}; sort first, e.g. data.sort({symbol!r}, {date!r})")
    return perm, starts


def _long(result: Any, lengths: NDArray[np.int64], total: int) -> NDArray[Any]:
    """One result, symbols after one another (grouped order), NaN before ema's first window."""
    if isinstance(result, np.ndarray):
        if result.shape[1] == lengths[0]:
            return result.reshape(-1)
        rows = [result[i] for i in range(result.shape[0])]
    else:
        rows = list(result)
    out = np.empty(total, dtype=rows[0].dtype if rows else np.float64)
    if out.dtype.kind == "f":
        out[:] = np.nan
    end = np.cumsum(lengths)
    for stop, r in zip(end, rows):
        out[stop - r.shape[0]:stop] = r
    return out


def frame(name: str, data: Any, *params: Any, symbol: str = "symbol", date: str = "date",
          column: str = "close", range_column: str = "r", tr: Optional[str] = None,
          threads: Optional[int] = None, **kwargs: Any) -> Any:
    """A batch indicator of every symbol of a long polars frame, in one call.

    Parameters
    ----------
    name : str
        One of :data:`FRAME_INDICATORS`.
    data : polars.DataFrame
        One row per symbol and bar: a ``symbol`` column, a ``date`` column (any orderable
        type) and the prices, in any row order across symbols (rows of many symbols may
        interleave); within a symbol the dates must increase.
    *params
        The indicator's parameters, as for :mod:`corvane_tools.batch`.
    symbol, date : str, optional
        The symbol and date columns.
    column : str, optional
        The series of the one-series indicators (default "close", any case); ``range_column`` the
        range of range_filter. halftrend reads "high", "low", "close", and its ``tr`` is a column,
        "true_range", or by default high - low in float32; the bar kernels (atr, macd, vwap, ...)
        read each input from the column of its role ("high", "low", "close", "volume") or name
        ("anchor": session labels, one per row).
    threads : int, optional
        Threads of the batch engine (default: the cores this process may use).
    **kwargs
        The indicator's parameters by keyword; other keywords go to the batch function.

    Returns
    -------
    polars.DataFrame
        ``data`` with the result columns added, row for row: the indicator's name for one output,
        ``high_band``, ``low_band``, ``filter`` for the bands, halftrend's keys. Each symbol's
        values are the batch engine's (and so :mod:`corvane`'s) over its rows in date order; NaN
        results are null.

    Raises
    ------
    TypeError
        ``data`` is not a polars DataFrame, or a parameter has the wrong type.
    KeyError
        A column is missing (named in the message).
    ValueError
        A bad parameter, a null symbol or date, or dates that do not increase within a symbol.
        A symbol with too few bars for a first value gets nulls, and missing bars (null or NaN
        prices) follow ``nan=`` as in :mod:`corvane_tools.batch`.
    """
    entry = _frame_entry(name)
    batch = import_module(f"{__package__}.batch")
    if isinstance(data, pl.LazyFrame):
        K.fail(name, "data is a LazyFrame; collect it first (data.collect())", TypeError)
    if not P.is_frame(data):
        K.fail(name, f"data is {type(data).__name__}; pass a polars DataFrame (one row per symbol "
               f"and bar)", TypeError)
    own = {k: kwargs.pop(k) for k in list(kwargs) if k in entry.param_names}
    checked = R.check(entry, **R.bind(entry, params, own))
    symbol = _find(name, data, symbol, "symbol")
    date = _find(name, data, date, "date")
    if entry.kernel:  # each input is the column of its role (high, low, close, volume, ...)
        wanted = {i.name: i.role for i in entry.inputs}
    elif entry.name == "halftrend":
        wanted = {"high": "high", "low": "low", "close": "close"}
        if tr is not None and tr != "true_range":
            wanted["tr"] = tr
    elif entry.name == "range_filter":
        wanted = {"x": column, "r": range_column}
    else:
        wanted = {entry.inputs[0].name: column}
    roles = ", ".join(v for k, v in wanted.items() if k != "tr")
    option = {"x": "column", "r": "range_column", "tr": "tr"}
    if entry.kernel or entry.name == "halftrend":
        option.update({k: roles for k in wanted if k != "tr"})
    found = {k: _find(name, data, v, option.get(k, "column")) for k, v in wanted.items()}
    total = data.height
    if total == 0:
        return data.with_columns([P.column(o.name, np.empty(0, dtype=batch._FLAG_DTYPE if
                                                            o.dtype == "flag" else o.dtype))
                                  for o in entry.outputs])
    perm, starts = _order(name, data, symbol, date)
    lengths = np.diff(np.r_[starts, total]).astype(np.int64)
    # A symbol with too few bars for a first value gets nulls (the batch function's warm-up).

    def series(col: str) -> Any:
        values = F.convert(name, col, data[col], entry.dtype).values
        if perm is not None:
            values = values[perm]
        if (lengths == lengths[0]).all():
            return np.ascontiguousarray(values).reshape(len(lengths), -1)
        return np.split(values, starts[1:])

    inputs = {k: series(c) for k, c in found.items()}
    if entry.name == "halftrend" and "tr" not in inputs:
        if tr == "true_range":
            # From the float32 prices, as the function computes it.
            wide = [inputs[k].astype(np.float64) if isinstance(inputs[k], np.ndarray)
                    else [v.astype(np.float64) for v in inputs[k]] for k in ("high", "low", "close")]
            ranges = batch.true_range(*wide, threads=threads)
            inputs["tr"] = (ranges.astype(np.float32) if isinstance(ranges, np.ndarray)
                            else [r.astype(np.float32) for r in ranges])
        elif isinstance(inputs["high"], np.ndarray):
            inputs["tr"] = inputs["high"] - inputs["low"]
        else:
            inputs["tr"] = [h - lo for h, lo in zip(inputs["high"], inputs["low"])]
    result = getattr(batch, name)(*inputs.values(), *checked.values(), threads=threads, **kwargs)
    if isinstance(result, list) and result and isinstance(result[0], dict):  # ragged halftrend
        result = {k: [r[k] for r in result] for k in entry.output_names}
    if isinstance(result, dict):
        outputs = {k: result[k] for k in entry.output_names}
    elif len(entry.outputs) == 3:  # the bands: (symbols, bars, 3) or (bars, 3) per symbol
        if isinstance(result, np.ndarray):
            outputs = {k: result[:, :, i] for i, k in enumerate(entry.output_names)}
        else:
            outputs = {k: [r[:, i] for r in result] for i, k in enumerate(entry.output_names)}
    else:
        outputs = {entry.outputs[0].name: result}
    columns = []
    for key, value in outputs.items():
        flat = _long(value, lengths, total)
        if perm is not None:
            back = np.empty_like(flat)
            back[perm] = flat
            flat = back
        columns.append(P.column(key, flat))
    return data.with_columns(columns)
