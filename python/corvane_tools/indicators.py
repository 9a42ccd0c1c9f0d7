"""The :mod:`corvane` indicators for pandas, arrays and lists.

Every function here checks its arguments first (one line naming the argument, the value and the
fix), converts the inputs explicitly to the dtype the indicator computes in, calls the
:mod:`corvane` function and returns its values unchanged, bit for bit, on the input's index,
after the data policy below (missing bars, bar-0 stand-ins, warm-up, dates).

Conventions shared by all functions:

* **Inputs.** A pandas ``Series``, a ``DataFrame``, a NumPy array or a list. A ``DataFrame`` gives
  its price columns by name, matched case-insensitively: ``open``, ``high``, ``low``, ``close``
  (``Close`` and ``CLOSE`` work too); single-series indicators read ``close`` unless ``column=``
  names another one.
* **dtype.** ``ewma``, ``ema2``, ``tema3``, ``halftrend`` and ``run_nwe`` compute in float32:
  float64 prices are rounded to float32 first, and that rounding is part of the result. ``ema``,
  ``sma``, ``range_size``, ``range_filter``, ``sarvinto_swing`` and ``true_range`` compute in
  float64. Integer and bool inputs are converted; anything else (strings, dates, objects) is refused.
* **Outputs.** pandas in gives pandas out: a ``Series`` or ``DataFrame`` on the input's index.
  NumPy arrays and lists give NumPy arrays (a ``dict`` of arrays for ``halftrend``, an
  ``(n, 3)`` array for ``range_filter`` and ``sarvinto_swing``). Every result has one value per
  input bar; bars before the first full window hold NaN.
* **Missing bars** (``nan=``). A bar is missing when any input it needs is NaN
  (``range_filter``'s ``r`` excepted: a NaN range holds the filter, as in :mod:`corvane`, so
  ``range_filter(x, range_size(x, p, m))`` stays ``sarvinto_swing(x, p, m)``). By default
  (``"skip"``) the indicator runs over the bars that exist and the result is put back on the full
  index, NaN at the missing bars (0 for ``buy``/``sell``): a gap does not end the series.
  ``"propagate"`` computes with the NaN as :mod:`corvane` does, bit for bit (an exponential
  average is then NaN from the gap on); ``"raise"`` raises ValueError naming the first missing
  bar by position and label. pandas' ``ewm`` and ``rolling`` also carry on past a gap
  (``ignore_na``/``min_periods`` differ in detail); TA-Lib propagates NaN like ``"propagate"``.
* **Placeholders** (``placeholders=``). Some indicators write a stand-in at bar 0 where nothing
  can be known yet (``range_filter``'s bands are 0.0, ``halftrend``'s channel holds ``tr[0]``)
  and ``halftrend``'s bar-0 ``buy`` compares with the *last* bar, a look at the future. By default
  (``"blank"``) they are NaN (0 for the signals), so every value at bar i depends only on bars up
  to i; ``"module"`` gives :mod:`corvane`'s values. ``run_nwe`` is the exception: a smoother, each
  of its values uses every row.
* **Warm-up.** Too few bars for a first value give NaN of full length, as pandas' ``rolling``
  and TA-Lib do; bad parameters still raise.
* **Dates.** A pandas input whose DatetimeIndex is not increasing or repeats a date raises
  ValueError naming the first offending label and the fix (``sort_index()``, dropping
  duplicates).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Dict, Literal, Optional, Sequence, Tuple, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

import corvane

from . import _checks as K
from . import _engine
from . import _frame as F
from . import _nwe
from . import _polars as P
from . import _policy
from . import _registry as R

if TYPE_CHECKING:
    import pandas as pd
    import polars as pl

#: A pandas input: pandas out.
PandasIn = Union["pd.Series", "pd.DataFrame"]
#: A polars input: polars out.
PolarsIn = Union["pl.Series", "pl.DataFrame"]

__all__ = ["ewma", "ema2", "tema3", "ema", "sma", "range_size", "range_filter", "sarvinto_swing",
           "halftrend", "true_range", "run_nwe", "HALFTREND_COLUMNS", "SWING_COLUMNS"]

#: Column names of :func:`halftrend`'s result, in order (the keys of :func:`corvane.halftrend`).
HALFTREND_COLUMNS: tuple[Literal["halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy",
                                  "sell"], ...] = R.INDICATORS["halftrend"].output_names  # type: ignore[assignment]
#: Column names of :func:`range_filter` and :func:`sarvinto_swing` results, in order.
SWING_COLUMNS: tuple[str, ...] = R.INDICATORS["range_filter"].output_names

TrueRange = Union[ArrayLike, "pd.Series", Literal["high-low", "true_range"]]


# --- exponential family (float32) ------------------------------------------------------------

@overload
def ewma(series: PandasIn, alpha: float, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> pd.Series: ...
@overload
def ewma(series: PolarsIn, alpha: float, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> pl.Series: ...
@overload
def ewma(series: ArrayLike, alpha: float, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> NDArray[np.float32]: ...
@_policy.applies()
def ewma(series: Any, alpha: float, *, column: str = "close") -> Any:
    """Exponentially weighted moving average, seeded with the first value.

    ``out[0] = series[0]``; ``out[i] = out[i-1]·(1 - alpha) + series[i]·alpha``, computed in
    double and stored in float32 at every step.

    Parameters
    ----------
    series : Series, DataFrame, array or list
        Prices, one per bar; rounded to float32 first.
    alpha : float
        Smoothing factor, ``0 < alpha <= 1``. For an N-bar average use ``2 / (N + 1)`` or
        :func:`ema2`.
    column : str
        The column read from a DataFrame (case-insensitive).

    Returns
    -------
    Series named ``"ewma"`` or float32 ndarray
        Same length as ``series``; no warm-up (bar 0 is ``series[0]``). With ``nan='propagate'``
        a NaN input makes every later value NaN.

    Raises
    ------
    TypeError
        ``series`` is not numeric, or ``alpha`` is not a number.
    ValueError
        ``series`` is not one-dimensional, or ``alpha`` is outside ``(0, 1]``.
    """
    a = R.check_param("ewma", "alpha", alpha)
    bars = R.convert_input("ewma", "series", series, column=column)
    return F.series_out(corvane.ewma(bars.values, a), bars.index, "ewma")


@overload
def ema2(source: PandasIn, length: float, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> pd.Series: ...
@overload
def ema2(source: PolarsIn, length: float, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> pl.Series: ...
@overload
def ema2(source: ArrayLike, length: float, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> NDArray[np.float32]: ...
@_policy.applies()
def ema2(source: Any, length: float, *, column: str = "close") -> Any:
    """Exponential moving average over ``length`` bars: :func:`ewma` with ``alpha = 2/(length+1)``.

    Parameters
    ----------
    source : Series, DataFrame, array or list
        Prices, one per bar; rounded to float32 first.
    length : float
        Period in bars, at least 1; fractional lengths are used as given.
    column : str
        The column read from a DataFrame (case-insensitive).

    Returns
    -------
    Series named ``"ema2"`` or float32 ndarray
        Same length as ``source``, seeded with ``source[0]`` (no warm-up NaN).

    Raises
    ------
    TypeError
        ``source`` is not numeric, or ``length`` is not a number.
    ValueError
        ``length`` is below 1 or not finite, or ``source`` is not one-dimensional.
    """
    n = R.check_param("ema2", "length", length)
    bars = R.convert_input("ema2", "source", source, column=column)
    return F.series_out(corvane.ema2(bars.values, n), bars.index, "ema2")


@overload
def tema3(source: PandasIn, length: float, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> pd.Series: ...
@overload
def tema3(source: PolarsIn, length: float, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> pl.Series: ...
@overload
def tema3(source: ArrayLike, length: float, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> NDArray[np.float32]: ...
@_policy.applies()
def tema3(source: Any, length: float, *, column: str = "close") -> Any:
    """Triple exponential moving average ``3·(e1 - e2) + e3`` of three chained :func:`ema2` passes.

    Parameters
    ----------
    source : Series, DataFrame, array or list
        Prices, one per bar; rounded to float32 first.
    length : float
        Period in bars of each pass, at least 1.
    column : str
        The column read from a DataFrame (case-insensitive).

    Returns
    -------
    Series named ``"tema3"`` or float32 ndarray
        Same length as ``source``; bar 0 is ``source[0]``. Each operation rounds to float32.

    Raises
    ------
    TypeError
        ``source`` is not numeric, or ``length`` is not a number.
    ValueError
        ``length`` is below 1 or not finite, or ``source`` is not one-dimensional.
    """
    n = R.check_param("tema3", "length", length)
    bars = R.convert_input("tema3", "source", source, column=column)
    return F.series_out(corvane.tema3(bars.values, n), bars.index, "tema3")


# --- equal-weight mean and the range filter (float64) ----------------------------------------

def _sma(name: str, x: Any, period: int, column: str) -> Any:
    bars = R.convert_input(name, "x", x, column=column)
    p = R.check(name, {"x": len(bars)}, period=period)["period"]
    return F.series_out(F.pad_front(corvane.ema(bars.values, p), len(bars)), bars.index, name)


_SMA_DOC = """Simple (equal-weight) moving average over ``period`` bars.

    Each value is the mean of the ``period`` bars ending at it, computed as :func:`corvane.ema`
    does (a dot product with weights ``1/period``). {note}

    Parameters
    ----------
    x : Series, DataFrame, array or list
        Prices, one per bar, as float64.
    period : int
        Window length in bars, from 1 to ``len(x)``.
    column : str
        The column read from a DataFrame (case-insensitive).

    Returns
    -------
    Series named ``"{name}"`` or float64 ndarray
        Same length as ``x``: the first ``period - 1`` bars are NaN (no full window yet), where
        :func:`corvane.ema` returns only the ``len(x) - period + 1`` full windows.

    Raises
    ------
    TypeError
        ``x`` is not numeric, or ``period`` is not an integer.
    ValueError
        ``period`` is below 1. A ``period`` longer than ``x`` gives NaN at every bar.
    """


@overload
def sma(x: PandasIn, period: int, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> pd.Series: ...
@overload
def sma(x: PolarsIn, period: int, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> pl.Series: ...
@overload
def sma(x: ArrayLike, period: int, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def sma(x: Any, period: int, *, column: str = "close") -> Any:
    return _sma("sma", x, period, column)


@overload
def ema(x: PandasIn, period: int, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> pd.Series: ...
@overload
def ema(x: PolarsIn, period: int, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> pl.Series: ...
@overload
def ema(x: ArrayLike, period: int, *, column: str = ...,
         nan: str = ..., placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def ema(x: Any, period: int, *, column: str = "close") -> Any:
    return _sma("ema", x, period, column)


sma.__doc__ = _policy._document(R.get("sma"), _SMA_DOC.format(
    name="sma", note="The same values as :func:`ema`, under the name traders use for it."))
ema.__doc__ = _policy._document(R.get("ema"), _SMA_DOC.format(
    name="ema", note="Despite the name this is *not* an exponential average; :func:`sma` is the "
    "same function under a clearer name, and :func:`ema2` is the exponential one."))


@overload
def range_size(arr: PandasIn, range_period: int, range_multiplier: float, *,
               column: str = ..., nan: str = ..., placeholders: str = ...) -> pd.Series: ...
@overload
def range_size(arr: PolarsIn, range_period: int, range_multiplier: float, *,
               column: str = ...) -> pl.Series: ...
@overload
def range_size(arr: ArrayLike, range_period: int, range_multiplier: float, *,
               column: str = ..., nan: str = ..., placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def range_size(arr: Any, range_period: int, range_multiplier: float, *,
               column: str = "close") -> Any:
    """Smoothed bar-to-bar range: ``|arr[i] - arr[i-1]|`` averaged over ``range_period`` bars, then
    over ``2·range_period - 1`` bars, times ``range_multiplier``.

    Parameters
    ----------
    arr : Series, DataFrame, array or list
        Prices, one per bar, as float64.
    range_period : int
        Period in bars, at least 1. The first value needs ``3·range_period - 2`` bars.
    range_multiplier : float
        Scale of the range, finite and at least 0.
    column : str
        The column read from a DataFrame (case-insensitive).

    Returns
    -------
    Series named ``"range_size"`` or float64 ndarray
        Same length as ``arr``, in price units; the first ``3·(range_period - 1)`` bars are NaN.

    Raises
    ------
    TypeError
        ``arr`` is not numeric, or an argument has the wrong type.
    ValueError
        ``range_period`` is below 1; ``range_multiplier`` is negative or not finite. Fewer bars
        than ``3·range_period - 2`` give NaN at every bar.
    """
    m = R.check_param("range_size", "range_multiplier", range_multiplier)
    bars = R.convert_input("range_size", "arr", arr, column=column)
    p = R.check("range_size", {"arr": len(bars)}, range_period=range_period,
                range_multiplier=m)["range_period"]
    return F.series_out(corvane.range_size(bars.values, p, m), bars.index, "range_size")


@overload
def range_filter(x: PandasIn, r: Any, *, column: str = ...,
                 nan: str = ..., placeholders: str = ...) -> pd.DataFrame: ...
@overload
def range_filter(x: PolarsIn, r: Any, *, column: str = ...,
                 nan: str = ..., placeholders: str = ...) -> pl.DataFrame: ...
@overload
def range_filter(x: ArrayLike, r: Any, *, column: str = ...,
                 nan: str = ..., placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def range_filter(x: Any, r: Any, *, column: str = "close") -> Any:
    """Range filter of ``x`` within the range ``r``: it follows ``x`` only when ``x`` leaves the
    band of ``r[i]`` around it, and reports that band.

    Parameters
    ----------
    x : Series, DataFrame, array or list
        Prices, one per bar, as float64.
    r : Series, array or list
        Band half-width per bar, in price units (typically :func:`range_size`); same length
        as ``x``. NaN bars hold the filter and give NaN bands.
    column : str
        The column read from a DataFrame ``x`` (case-insensitive).

    Returns
    -------
    DataFrame or float64 ndarray of shape (n, 3)
        Columns ``high_band``, ``low_band``, ``filter`` (the filter ± ``r``). Bar 0 is
        ``[NaN, NaN, x[0]]`` (``[0, 0, x[0]]`` with ``placeholders="module"``).

    Raises
    ------
    TypeError
        ``x`` or ``r`` is not numeric.
    ValueError
        ``r`` has a different length or index than ``x``.
    """
    func = "range_filter"
    xb = R.convert_input(func, "x", x, column=column)
    rb = R.convert_input(func, "r", r)
    F.same_length(func, "x", xb, {"r": rb})
    table = corvane.range_filter(xb.values, rb.values)
    return F.table_out(table, xb.index, SWING_COLUMNS)


@overload
def sarvinto_swing(arr: PandasIn, swing_period: int, swing_multiplier: float, *,
                   column: str = ..., nan: str = ..., placeholders: str = ...) -> pd.DataFrame: ...
@overload
def sarvinto_swing(arr: PolarsIn, swing_period: int, swing_multiplier: float, *,
                   column: str = ..., nan: str = ..., placeholders: str = ...) -> pl.DataFrame: ...
@overload
def sarvinto_swing(arr: ArrayLike, swing_period: int, swing_multiplier: float, *,
                   column: str = ..., nan: str = ..., placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def sarvinto_swing(arr: Any, swing_period: int, swing_multiplier: float, *,
                   column: str = "close") -> Any:
    """The swing filter in one call: :func:`range_filter` of ``arr`` within
    :func:`range_size` ``(arr, swing_period, swing_multiplier)``.

    Parameters
    ----------
    arr : Series, DataFrame, array or list
        Prices, one per bar, as float64.
    swing_period : int
        Period in bars, at least 1; bands exist from bar ``3·(swing_period - 1)`` on, so at
        least ``3·swing_period - 2`` bars are needed.
    swing_multiplier : float
        Band width in units of the smoothed range, finite and at least 0.
    column : str
        The column read from a DataFrame (case-insensitive).

    Returns
    -------
    DataFrame or float64 ndarray of shape (n, 3)
        Columns ``high_band``, ``low_band``, ``filter``. During the warm-up the bands are NaN and
        the filter holds ``arr[0]``.

    Raises
    ------
    TypeError
        ``arr`` is not numeric, or an argument has the wrong type.
    ValueError
        ``swing_period`` is below 1; ``swing_multiplier`` is negative or not finite. Fewer bars
        than ``3·swing_period - 2`` give NaN bands at every bar.
    """
    func = "sarvinto_swing"
    m = R.check_param(func, "swing_multiplier", swing_multiplier)
    bars = R.convert_input(func, "arr", arr, column=column)
    p = R.check(func, {"arr": len(bars)}, swing_period=swing_period,
                swing_multiplier=m)["swing_period"]
    table = corvane.sarvinto_swing(bars.values, p, m)
    return F.table_out(table, bars.index, SWING_COLUMNS)


# --- halftrend (float32) ---------------------------------------------------------------------

def _hlc(func: str, high: Any, low: Any, close: Any) -> tuple[F.Bars, F.Bars, F.Bars]:
    if F.is_table(high):
        if low is not None or close is not None:
            K.fail(func, "pass either a DataFrame with high/low/close columns or three series, "
                   "not both", TypeError)
        frame = high
        high, low, close = (F.frame_column(func, frame, c) for c in ("high", "low", "close"))
    for name, value in (("low", low), ("close", close)):
        if value is None:
            K.fail(func, f"{name} is missing; pass high, low and close, or a DataFrame with those "
                   f"columns", TypeError)
    hb = R.convert_input(func, "high", high)
    lb = R.convert_input(func, "low", low)
    cb = R.convert_input(func, "close", close)
    F.same_length(func, "high", hb, {"low": lb, "close": cb})
    return hb, lb, cb


@overload
def halftrend(high: PandasIn, low: Any = ..., close: Any = ..., tr: TrueRange = ...,
              amplitude: int = ..., channel_deviation: float = ..., *,
              nan: str = ..., placeholders: str = ...) -> pd.DataFrame: ...
@overload
def halftrend(high: PolarsIn, low: Any = ..., close: Any = ..., tr: TrueRange = ...,
              amplitude: int = ..., channel_deviation: float = ..., *,
              nan: str = ..., placeholders: str = ...) -> pl.DataFrame: ...
@overload
def halftrend(high: ArrayLike, low: ArrayLike, close: ArrayLike, tr: TrueRange = ...,
              amplitude: int = ..., channel_deviation: float = ..., *,
              nan: str = ..., placeholders: str = ...) -> Dict[str, NDArray[Any]]: ...
@_policy.applies()
def halftrend(high: Any, low: Any = None, close: Any = None, tr: Any = "high-low",
              amplitude: int = 2, channel_deviation: float = 2.0) -> Any:
    """The HalfTrend indicator: a trend line that ratchets up in an up-trend and down in a
    down-trend, a channel around it, arrow levels and buy/sell signals at trend changes.

    Parameters
    ----------
    high : Series, DataFrame, array or list
        Bar highs, or a DataFrame with ``high``, ``low`` and ``close`` columns (any case).
    low, close : Series, array or list
        Bar lows and closes (omitted with a DataFrame). All inputs are rounded to float32.
    tr : "high-low", "true_range", or Series, array or list
        The range that sets the channel width and the arrow offsets: ``"high-low"`` (default,
        ``high - low`` in float32), ``"true_range"`` (:func:`true_range` in float32), or one value
        per bar.
    amplitude : int
        Window of the highest low / lowest high, in bars, from 1 to the number of bars; the
        smoothing uses ``2·amplitude`` bars.
    channel_deviation : float
        Channel half-width in units of ``tr / 2``, finite and at least 0.

    Returns
    -------
    DataFrame or dict of ndarrays
        Columns (keys) ``halftrend`` (the line), ``atrHigh`` and ``atrLow`` (the channel),
        ``arrowUp`` and ``arrowDown`` (arrow levels, 0.0 except at trend changes), all float32 in
        price units, then ``buy`` and ``sell`` (integer 1 at a change up / down, else 0). One row
        per bar; no warm-up NaN.

    Raises
    ------
    TypeError
        An input is missing or not numeric, or ``amplitude`` is not an integer.
    ValueError
        The series differ in length or index, ``amplitude`` is below 1, or
        ``channel_deviation`` is negative or not finite. Fewer bars than ``amplitude`` give NaN
        (0 for ``buy``/``sell``) at every bar.
    """
    func = "halftrend"
    hb, lb, cb = _hlc(func, high, low, close)
    if len(hb) == 0:
        K.fail(func, "high has no bars; pass at least one bar")
    checked = R.check(func, {"high": len(hb)}, amplitude=amplitude,
                      channel_deviation=channel_deviation)
    amp, dev = checked["amplitude"], checked["channel_deviation"]
    if isinstance(tr, str):
        if tr == "high-low":
            trv = hb.values - lb.values
        elif tr == "true_range":
            # float32 differences rounded from float64 ones are the float32 differences exactly.
            wide = [F.Bars(b.values.astype(np.float64), b.index) for b in (hb, lb, cb)]
            trv = _kernel_outputs(R.INDICATORS["true_range"], wide, {})[0].astype(np.float32)
        else:
            K.fail(func, f"tr={tr!r} is not a known range; pass 'high-low', 'true_range' or one "
                   f"value per bar")
    else:
        tb = R.convert_input(func, "tr", tr)
        F.same_length(func, "high", hb, {"tr": tb})
        trv = tb.values
    found = corvane.halftrend(hb.values, lb.values, cb.values, trv, amp, dev)
    result: Dict[str, NDArray[Any]] = {key: found[key] for key in HALFTREND_COLUMNS}
    return F.frame_out(result, F.first_index(hb, lb, cb))


# --- run_nwe ---------------------------------------------------------------------------------

def _nwe_input(func: str, indata: Any, columns: Optional[Sequence[str]]) -> F.Bars:
    if F.is_table(indata):
        names = list(columns) if columns is not None else ["close"]
        if not names:
            K.fail(func, "columns is empty; name at least one column (the first is smoothed)")
        frame = indata
        picked = [F.frame_column(func, frame, str(c).lower()) for c in names]
        data = _frame_values(picked)
        return R.convert_input(func, "indata", data)
    if columns is not None:
        K.fail(func, "columns= only applies to a DataFrame; select the columns of an array "
               "before passing it", TypeError)
    return R.convert_input(func, "indata", indata)


def _nwe_reader(a: Dict[str, Any]) -> Tuple[Dict[str, F.Bars], Any]:
    bars = _nwe_input("run_nwe", a["indata"], a["columns"])

    def rebuild(values: Dict[str, NDArray[Any]]) -> Dict[str, Any]:
        return {**a, "indata": values["indata"], "columns": None}

    return {"indata": bars}, rebuild


def _frame_values(columns: Sequence[Any]) -> Any:
    if columns and P.is_series(columns[0]):
        return P.hstack(columns)
    pd = F._pandas()
    return pd.concat(list(columns), axis=1)


@overload
def run_nwe(indata: PandasIn, *, columns: Optional[Sequence[str]] = ..., last: Optional[int] = ...,
            reuse_alpha: bool = ..., progress: Optional[bool] = ...,
            blas_threads: Optional[int] = ..., grid_search: bool = ..., nan: str = ...,
            placeholders: str = ...) -> pd.Series: ...
@overload
def run_nwe(indata: PolarsIn, *, columns: Optional[Sequence[str]] = ..., last: Optional[int] = ...,
            reuse_alpha: bool = ..., progress: Optional[bool] = ...,
            blas_threads: Optional[int] = ..., grid_search: bool = ...) -> pl.Series: ...
@overload
def run_nwe(indata: ArrayLike, *, columns: None = ..., last: Optional[int] = ...,
            reuse_alpha: bool = ..., progress: Optional[bool] = ...,
            blas_threads: Optional[int] = ..., grid_search: bool = ..., nan: str = ...,
            placeholders: str = ...) -> NDArray[np.float32]: ...
@_policy.applies(reader=lambda a: _nwe_reader(a))
def run_nwe(indata: Any, *, columns: Optional[Sequence[str]] = None, last: Optional[int] = None,
            reuse_alpha: bool = False, progress: Optional[bool] = None,
            blas_threads: Optional[int] = _nwe.DEFAULT_BLAS_THREADS,
            grid_search: bool = False) -> Any:
    """Nadaraya-Watson kernel-regression smoother of a price series (:func:`corvane.run_nwe`).

    The Gaussian kernel's coefficient is chosen by a scikit-learn grid search (5-fold
    cross-validated kernel ridge over ``alpha`` in 0.5 .. 5.0), then column 0 is smoothed by the
    kernel regression over all rows and averaged over the last up to five values.

    The coefficient is the one GridSearchCV picks, found by default without it: the kernel is
    computed once and the 30 (fold, alpha) ridge problems are factorised side by side in
    float64. When the best coefficient's lead over every other is within a bound on the
    float32 rounding of GridSearchCV's own scores (near-ties), or a test fold has one row or a
    constant target, the real GridSearchCV runs, so the result is always the module's. The
    cost grows with the cube of the rows.

    Parameters
    ----------
    indata : Series, DataFrame, array or list
        The points: a Series, 1-D array or list is one column; a 2-D array is rows by columns
        (column 0 is smoothed, all columns measure distance); a DataFrame gives ``columns``.
        Rounded to float32. Needs at least 5 rows and only finite values.
    columns : sequence of str, optional
        DataFrame columns to use, the first one smoothed (case-insensitive); default
        ``["close"]``.
    last : int, optional
        Use only the last ``last`` rows (at least 5); earlier bars are NaN in the result.
    reuse_alpha : bool
        Search once, then reuse: when True and a grid search has already run through this
        function in this process, its coefficient is reused and no search runs (much faster).
        The stored coefficient is **process-wide**: it is the one from the most recent search in
        the process, on whatever data, including searches made by direct
        :func:`corvane.run_nwe` calls. Use it for repeated calls on similar data. Calls
        through this function run one at a time across threads.
    progress : bool, optional
        Print the elapsed time on stderr while the call runs. Default: only when stderr is a
        terminal (never in pipes, logs or tests).
    blas_threads : int or None
        BLAS threads during GridSearchCV (through threadpoolctl). The default, 2 (1 on a
        one-core machine), was the fastest measured from 500 to 2000 rows; with one thread per
        core the search's small matrices make the threads fight (four times slower at 2000 rows
        on 15 cores). None leaves BLAS as it is. The fast search always runs one BLAS thread
        per factorisation, on up to one thread per usable core.
    grid_search : bool
        Run scikit-learn's GridSearchCV even when the fast search settles the coefficient (the
        same coefficient, slower).

    Returns
    -------
    Series named ``"nwe"`` or float32 ndarray
        One value per row of ``indata``, in its units; NaN before the last ``last`` rows.

    Raises
    ------
    TypeError
        ``indata`` is not numeric, or an option has the wrong type.
    ValueError
        Infinite values (or NaN with ``nan='propagate'``), no columns, or a bad ``last`` or
        ``blas_threads``. Fewer than 5 rows (or than ``last``) give NaN at every row.
    """
    func = "run_nwe"
    bars = _nwe_input(func, indata, columns)
    total = len(bars)
    data = bars.values
    checked = R.check(func, last=last, blas_threads=blas_threads)
    if last is not None:
        if total < 5:
            K.finite_rows(func, "indata", data, 5)
        R.check_bars(func, checked, {"indata": total})
        data = data[total - checked["last"]:]
    K.finite_rows(func, "indata" if last is None else f"the last {last} rows of indata",
                  data, 5)
    data = np.ascontiguousarray(data)
    out = _nwe.call(data, reuse_alpha=bool(reuse_alpha), progress=progress,
                    blas_threads=blas_threads, grid_search=bool(grid_search))
    return F.series_out(F.pad_front(out, total), bars.index, "nwe")


# --- bar kernels (float64): the functions are generated from the registry ----------------------

def _kernel_outputs(entry: R.Indicator, bars: Sequence[F.Bars], params: Dict[str, Any]) -> list[NDArray[np.float64]]:
    """The kernel's outputs over one series, from the engine's batch entry on one row."""
    outs = [np.empty(len(bars[0].values), dtype=np.float64) for _ in entry.outputs]
    _engine.batch_kernel(entry.name, tuple((b.values,) for b in bars), tuple((o,) for o in outs),
                         tuple(params.values()), 1)
    return outs


#: The inputs a DataFrame gives as its columns; the others (vwap's anchor) are arguments.
_COLUMN_ROLES = ("open", "high", "low", "close", "volume")


_sessions = _policy.sessions


def _kernel(name: str, inputs: Tuple[Any, ...], params: Dict[str, Any]) -> Any:
    """A kernel indicator of its inputs (or of a DataFrame's columns by role), on their index."""
    entry = R.INDICATORS[name]
    names = [i.name for i in entry.inputs]
    priced = [i.role in _COLUMN_ROLES for i in entry.inputs]
    columns = [n for n, p in zip(names, priced) if p]
    listed = ", ".join(columns[:-1]) + " and " + columns[-1] if len(columns) > 1 else columns[0]
    given = list(inputs)
    if len(columns) > 1 and F.is_table(inputs[0]):
        if any(v is not None for v, p in zip(inputs[1:], priced[1:]) if p):
            K.fail(name, f"pass either a DataFrame with "
                   f"{'/'.join(i.role for i, p in zip(entry.inputs, priced) if p)} columns or "
                   f"{len(columns)} series, not both", TypeError)
        given = [F.frame_column(name, inputs[0], i.role) if p else v
                 for i, p, v in zip(entry.inputs, priced, inputs)]
    given = [i.default if v is None and i.choices else v for i, v in zip(entry.inputs, given)]
    for n, value in zip(names, given):
        if value is None:
            K.fail(name, f"{n} is missing; pass {listed}, or a DataFrame with those columns",
                   TypeError)
    bars = {n: R.convert_input(entry, n, v) for n, v in zip(names, given) if not isinstance(v, str)}
    index = F.first_index(*bars.values())
    for i, value in zip(entry.inputs, given):
        if isinstance(value, str):
            if value not in i.choices:
                K.fail(name, f"{i.name}={value!r} is not known; pass "
                       f"{' or '.join(repr(c) for c in i.choices)}, or one label per bar")
            bars[i.name] = F.Bars(_sessions(name, index), index)
    series = [bars[n] for n in names]
    if len(series) > 1:
        F.same_length(name, names[0], series[0], dict(zip(names[1:], series[1:])))
    checked = R.check(entry, {names[0]: len(series[0].values)}, **params)
    outs = _kernel_outputs(entry, series, checked)
    if len(outs) == 1:
        return F.series_out(outs[0], index, entry.outputs[0].name)
    return F.frame_out(dict(zip(entry.output_names, outs)), index)


# <generated: kernel functions>
@overload
def true_range(high: PandasIn, low: Any = ..., close: Any = ..., *, nan: str = ...,
               placeholders: str = ...) -> pd.Series: ...
@overload
def true_range(high: PolarsIn, low: Any = ..., close: Any = ..., *, nan: str = ...,
               placeholders: str = ...) -> pl.Series: ...
@overload
def true_range(high: ArrayLike, low: ArrayLike, close: ArrayLike, *, nan: str = ...,
               placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def true_range(high: Any, low: Any = None, close: Any = None) -> Any:
    """True range: the largest of high - low and the distances of high and low from the previous close.

    Warm-up: none (bar 0 is high - low). A DataFrame as ``high`` gives the high/low/close columns.

    Parameters
    ----------
    high : Series, DataFrame, array or list
        Bar highs.
    low : Series, DataFrame, array or list
        Bar lows.
    close : Series, DataFrame, array or list
        Bar closes.

    Returns
    -------
    Series named ``"true_range"`` or float64 ndarray
        One value per bar.
    """
    return _kernel('true_range', (high, low, close), {})


@overload
def atr(high: PandasIn, low: Any = ..., close: Any = ..., period: int = ..., *, nan: str = ...,
        placeholders: str = ...) -> pd.Series: ...
@overload
def atr(high: PolarsIn, low: Any = ..., close: Any = ..., period: int = ..., *, nan: str = ...,
        placeholders: str = ...) -> pl.Series: ...
@overload
def atr(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: int = ..., *, nan: str = ...,
        placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def atr(high: Any, low: Any = None, close: Any = None, period: int = 14) -> Any:
    """Average true range as TA-Lib's ATR: Wilder's smoothing of the true range, seeded with the mean of the first period true ranges (which start at bar 1).

    Warm-up: period bars of NaN. A DataFrame as ``high`` gives the high/low/close columns.

    Parameters
    ----------
    high : Series, DataFrame, array or list
        Bar highs.
    low : Series, DataFrame, array or list
        Bar lows.
    close : Series, DataFrame, array or list
        Bar closes.
    period : int, default 14
        smoothing period in bars (an integer of at least 1).

    Returns
    -------
    Series named ``"atr"`` or float64 ndarray
        One value per bar.
    """
    return _kernel('atr', (high, low, close), {"period": period})


@overload
def williams_r(high: PandasIn, low: Any = ..., close: Any = ..., period: int = ..., *, nan: str = ...,
               placeholders: str = ...) -> pd.Series: ...
@overload
def williams_r(high: PolarsIn, low: Any = ..., close: Any = ..., period: int = ..., *, nan: str = ...,
               placeholders: str = ...) -> pl.Series: ...
@overload
def williams_r(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: int = ..., *, nan: str = ...,
               placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def williams_r(high: Any, low: Any = None, close: Any = None, period: int = 14) -> Any:
    """Williams %R as TA-Lib's WILLR: (highest high - close) / (highest high - lowest low) * -100 over the last period bars; a window without range gives -50, a NaN bar in the window NaN.

    Warm-up: period - 1 bars of NaN. A DataFrame as ``high`` gives the high/low/close columns.

    Parameters
    ----------
    high : Series, DataFrame, array or list
        Bar highs.
    low : Series, DataFrame, array or list
        Bar lows.
    close : Series, DataFrame, array or list
        Bar closes.
    period : int, default 14
        window length in bars (an integer of at least 1).

    Returns
    -------
    Series named ``"williams_r"`` or float64 ndarray
        One value per bar.
    """
    return _kernel('williams_r', (high, low, close), {"period": period})


@overload
def cci(high: PandasIn, low: Any = ..., close: Any = ..., period: int = ..., *, nan: str = ...,
        placeholders: str = ...) -> pd.Series: ...
@overload
def cci(high: PolarsIn, low: Any = ..., close: Any = ..., period: int = ..., *, nan: str = ...,
        placeholders: str = ...) -> pl.Series: ...
@overload
def cci(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: int = ..., *, nan: str = ...,
        placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def cci(high: Any, low: Any = None, close: Any = None, period: int = 20) -> Any:
    """Commodity channel index as TA-Lib's CCI: (tp - mean(tp)) / (0.015 * mean absolute deviation of tp) over the last period bars, tp = (high + low + close) / 3; a window of equal typical prices gives 0.

    Warm-up: period - 1 bars of NaN. A DataFrame as ``high`` gives the high/low/close columns.

    Parameters
    ----------
    high : Series, DataFrame, array or list
        Bar highs.
    low : Series, DataFrame, array or list
        Bar lows.
    close : Series, DataFrame, array or list
        Bar closes.
    period : int, default 20
        window length in bars (an integer of at least 2).

    Returns
    -------
    Series named ``"cci"`` or float64 ndarray
        One value per bar.
    """
    return _kernel('cci', (high, low, close), {"period": period})


@overload
def macd(close: PandasIn, fast: int = ..., slow: int = ..., signal: int = ..., *, nan: str = ...,
         placeholders: str = ...) -> pd.DataFrame: ...
@overload
def macd(close: PolarsIn, fast: int = ..., slow: int = ..., signal: int = ..., *, nan: str = ...,
         placeholders: str = ...) -> pl.DataFrame: ...
@overload
def macd(close: ArrayLike, fast: int = ..., slow: int = ..., signal: int = ..., *, nan: str = ...,
         placeholders: str = ...) -> Dict[str, NDArray[np.float64]]: ...
@_policy.applies()
def macd(close: Any, fast: int = 12, slow: int = 26, signal: int = 9) -> Any:
    """MACD as TA-Lib's: the fast EMA minus the slow EMA of the closes, its signal EMA and the histogram (their difference); each EMA seeded with a mean, both price EMAs from bar slow - 1.

    Warm-up: max(fast, slow) + signal - 2 bars of NaN. A DataFrame as ``close`` gives the close columns.

    Parameters
    ----------
    close : Series, DataFrame, array or list
        Bar closes.
    fast : int, default 12
        fast EMA period in bars (an integer of at least 2).
    slow : int, default 26
        slow EMA period in bars (a fast above it is swapped) (an integer of at least 2).
    signal : int, default 9
        signal EMA period in bars (an integer of at least 1).

    Returns
    -------
    DataFrame with columns ``"macd"``, ``"signal"``, ``"hist"``, or a dict of float64 ndarrays
        One value per bar.
    """
    return _kernel('macd', (close,), {"fast": fast, "slow": slow, "signal": signal})


@overload
def rsi(close: PandasIn, period: int = ..., *, nan: str = ..., placeholders: str = ...) -> pd.Series: ...
@overload
def rsi(close: PolarsIn, period: int = ..., *, nan: str = ..., placeholders: str = ...) -> pl.Series: ...
@overload
def rsi(close: ArrayLike, period: int = ..., *, nan: str = ...,
        placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def rsi(close: Any, period: int = 14) -> Any:
    """Relative strength index as TA-Lib's RSI: Wilder's smoothing of the gains and losses, 100 * gain / (gain + loss); 50 on flat prices.

    Warm-up: period bars of NaN. A DataFrame as ``close`` gives the close columns.

    Parameters
    ----------
    close : Series, DataFrame, array or list
        Bar closes.
    period : int, default 14
        smoothing period in bars (an integer of at least 2).

    Returns
    -------
    Series named ``"rsi"`` or float64 ndarray
        One value per bar.
    """
    return _kernel('rsi', (close,), {"period": period})


@overload
def obv(close: PandasIn, volume: Any = ..., *, nan: str = ..., placeholders: str = ...) -> pd.Series: ...
@overload
def obv(close: PolarsIn, volume: Any = ..., *, nan: str = ..., placeholders: str = ...) -> pl.Series: ...
@overload
def obv(close: ArrayLike, volume: ArrayLike, *, nan: str = ...,
        placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def obv(close: Any, volume: Any = None) -> Any:
    """On-balance volume as TA-Lib's OBV: the running sum of the volume of up bars minus that of down bars, from bar 0's volume.

    Warm-up: none (bar 0 is its volume). A DataFrame as ``close`` gives the close/volume columns.

    Parameters
    ----------
    close : Series, DataFrame, array or list
        Bar closes.
    volume : Series, DataFrame, array or list
        Bar volumes.

    Returns
    -------
    Series named ``"obv"`` or float64 ndarray
        One value per bar.
    """
    return _kernel('obv', (close, volume), {})


@overload
def adx(high: PandasIn, low: Any = ..., close: Any = ..., period: int = ..., *, nan: str = ...,
        placeholders: str = ...) -> pd.DataFrame: ...
@overload
def adx(high: PolarsIn, low: Any = ..., close: Any = ..., period: int = ..., *, nan: str = ...,
        placeholders: str = ...) -> pl.DataFrame: ...
@overload
def adx(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: int = ..., *, nan: str = ...,
        placeholders: str = ...) -> Dict[str, NDArray[np.float64]]: ...
@_policy.applies()
def adx(high: Any, low: Any = None, close: Any = None, period: int = 14) -> Any:
    """Average directional index with its directional indicators, as TA-Lib's ADX, PLUS_DI and MINUS_DI.

    Warm-up: 2 * period - 1 bars of NaN (period for plus_di and minus_di). A DataFrame as ``high`` gives the high/low/close columns.

    Parameters
    ----------
    high : Series, DataFrame, array or list
        Bar highs.
    low : Series, DataFrame, array or list
        Bar lows.
    close : Series, DataFrame, array or list
        Bar closes.
    period : int, default 14
        smoothing period in bars (an integer of at least 2).

    Returns
    -------
    DataFrame with columns ``"adx"``, ``"plus_di"``, ``"minus_di"``, or a dict of float64 ndarrays
        One value per bar.
    """
    return _kernel('adx', (high, low, close), {"period": period})


@overload
def keltner(high: PandasIn, low: Any = ..., close: Any = ..., period: int = ..., k: float = ..., *,
            nan: str = ..., placeholders: str = ...) -> pd.DataFrame: ...
@overload
def keltner(high: PolarsIn, low: Any = ..., close: Any = ..., period: int = ..., k: float = ..., *,
            nan: str = ..., placeholders: str = ...) -> pl.DataFrame: ...
@overload
def keltner(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: int = ..., k: float = ..., *,
            nan: str = ..., placeholders: str = ...) -> Dict[str, NDArray[np.float64]]: ...
@_policy.applies()
def keltner(high: Any, low: Any = None, close: Any = None, period: int = 20, k: float = 2.0) -> Any:
    """Keltner channel: TA-Lib's EMA of the closes, plus and minus k times TA-Lib's ATR over the same period.

    Warm-up: period bars of NaN (period - 1 for middle). A DataFrame as ``high`` gives the high/low/close columns.

    Parameters
    ----------
    high : Series, DataFrame, array or list
        Bar highs.
    low : Series, DataFrame, array or list
        Bar lows.
    close : Series, DataFrame, array or list
        Bar closes.
    period : int, default 20
        EMA and ATR period in bars (an integer of at least 1).
    k : float, default 2.0
        band width in ATRs (k >= 0).

    Returns
    -------
    DataFrame with columns ``"upper"``, ``"middle"``, ``"lower"``, or a dict of float64 ndarrays
        One value per bar.
    """
    return _kernel('keltner', (high, low, close), {"period": period, "k": k})


@overload
def supertrend(high: PandasIn, low: Any = ..., close: Any = ..., period: int = ..., k: float = ..., *,
               nan: str = ..., placeholders: str = ...) -> pd.DataFrame: ...
@overload
def supertrend(high: PolarsIn, low: Any = ..., close: Any = ..., period: int = ..., k: float = ..., *,
               nan: str = ..., placeholders: str = ...) -> pl.DataFrame: ...
@overload
def supertrend(high: ArrayLike, low: ArrayLike, close: ArrayLike, period: int = ..., k: float = ..., *,
               nan: str = ..., placeholders: str = ...) -> Dict[str, NDArray[np.float64]]: ...
@_policy.applies()
def supertrend(high: Any, low: Any = None, close: Any = None, period: int = 10, k: float = 3.0) -> Any:
    """SuperTrend: bands hl2 +/- k * ATR carried over from bar to bar; the line follows the lower band in an up trend and the upper band in a down trend.

    Warm-up: period bars of NaN. A DataFrame as ``high`` gives the high/low/close columns.

    Parameters
    ----------
    high : Series, DataFrame, array or list
        Bar highs.
    low : Series, DataFrame, array or list
        Bar lows.
    close : Series, DataFrame, array or list
        Bar closes.
    period : int, default 10
        ATR period in bars (an integer of at least 1).
    k : float, default 3.0
        band width in ATRs (k >= 0).

    Returns
    -------
    DataFrame with columns ``"supertrend"``, ``"direction"``, ``"buy"``, ``"sell"``, or a dict of float64 ndarrays
        One value per bar.
    """
    return _kernel('supertrend', (high, low, close), {"period": period, "k": k})


@overload
def vwap(high: PandasIn, low: Any = ..., close: Any = ..., volume: Any = ..., anchor: Any = ..., *,
         nan: str = ..., placeholders: str = ...) -> pd.Series: ...
@overload
def vwap(high: PolarsIn, low: Any = ..., close: Any = ..., volume: Any = ..., anchor: Any = ..., *,
         nan: str = ..., placeholders: str = ...) -> pl.Series: ...
@overload
def vwap(high: ArrayLike, low: ArrayLike, close: ArrayLike, volume: ArrayLike, anchor: ArrayLike, *,
         nan: str = ..., placeholders: str = ...) -> NDArray[np.float64]: ...
@_policy.applies()
def vwap(high: Any, low: Any = None, close: Any = None, volume: Any = None,
         anchor: Any = 'session') -> Any:
    """Volume-weighted average price of the typical price (high + low + close) / 3, restarted at every session: at each date of a DatetimeIndex, or wherever the anchor labels change.

    Warm-up: none (NaN while a session has traded no volume). A DataFrame as ``high`` gives the high/low/close/volume columns.

    Parameters
    ----------
    high : Series, DataFrame, array or list
        Bar highs.
    low : Series, DataFrame, array or list
        Bar lows.
    close : Series, DataFrame, array or list
        Bar closes.
    volume : Series, DataFrame, array or list
        Bar volumes.
    anchor : Series, DataFrame, array or list
        Session labels, one per bar: a session starts wherever the label changes (each NaN label alone); the function surface also takes "session", a new session at each date of the input's DatetimeIndex.

    Returns
    -------
    Series named ``"vwap"`` or float64 ndarray
        One value per bar.
    """
    return _kernel('vwap', (high, low, close, volume, anchor), {})


@overload
def donchian(high: PandasIn, low: Any = ..., period: int = ..., *, nan: str = ...,
             placeholders: str = ...) -> pd.DataFrame: ...
@overload
def donchian(high: PolarsIn, low: Any = ..., period: int = ..., *, nan: str = ...,
             placeholders: str = ...) -> pl.DataFrame: ...
@overload
def donchian(high: ArrayLike, low: ArrayLike, period: int = ..., *, nan: str = ...,
             placeholders: str = ...) -> Dict[str, NDArray[np.float64]]: ...
@_policy.applies()
def donchian(high: Any, low: Any = None, period: int = 20) -> Any:
    """Donchian channel: the highest high and the lowest low of the last period bars, and their mean; a NaN bar in the window gives NaN.

    Warm-up: period - 1 bars of NaN. A DataFrame as ``high`` gives the high/low columns.

    Parameters
    ----------
    high : Series, DataFrame, array or list
        Bar highs.
    low : Series, DataFrame, array or list
        Bar lows.
    period : int, default 20
        window length in bars (an integer of at least 1).

    Returns
    -------
    DataFrame with columns ``"upper"``, ``"middle"``, ``"lower"``, or a dict of float64 ndarrays
        One value per bar.
    """
    return _kernel('donchian', (high, low), {"period": period})


@overload
def bollinger(close: PandasIn, period: int = ..., k: float = ..., *, nan: str = ...,
              placeholders: str = ...) -> pd.DataFrame: ...
@overload
def bollinger(close: PolarsIn, period: int = ..., k: float = ..., *, nan: str = ...,
              placeholders: str = ...) -> pl.DataFrame: ...
@overload
def bollinger(close: ArrayLike, period: int = ..., k: float = ..., *, nan: str = ...,
              placeholders: str = ...) -> Dict[str, NDArray[np.float64]]: ...
@_policy.applies()
def bollinger(close: Any, period: int = 20, k: float = 2.0) -> Any:
    """Bollinger bands as TA-Lib's BBANDS (simple average): the mean of the last period closes, plus and minus k population standard deviations about it; a window of equal closes gives three lines on the close.

    Warm-up: period - 1 bars of NaN. A DataFrame as ``close`` gives the close columns.

    Parameters
    ----------
    close : Series, DataFrame, array or list
        Bar closes.
    period : int, default 20
        window length in bars (an integer of at least 1).
    k : float, default 2.0
        band half-width in standard deviations (k >= 0).

    Returns
    -------
    DataFrame with columns ``"upper"``, ``"middle"``, ``"lower"``, or a dict of float64 ndarrays
        One value per bar.
    """
    return _kernel('bollinger', (close,), {"period": period, "k": k})


@overload
def stochastic(high: PandasIn, low: Any = ..., close: Any = ..., k: int = ..., k_smooth: int = ...,
               d: int = ..., *, nan: str = ..., placeholders: str = ...) -> pd.DataFrame: ...
@overload
def stochastic(high: PolarsIn, low: Any = ..., close: Any = ..., k: int = ..., k_smooth: int = ...,
               d: int = ..., *, nan: str = ..., placeholders: str = ...) -> pl.DataFrame: ...
@overload
def stochastic(high: ArrayLike, low: ArrayLike, close: ArrayLike, k: int = ..., k_smooth: int = ...,
               d: int = ..., *, nan: str = ..., placeholders: str = ...) -> Dict[str, NDArray[np.float64]]: ...
@_policy.applies()
def stochastic(high: Any, low: Any = None, close: Any = None, k: int = 14, k_smooth: int = 3,
               d: int = 3) -> Any:
    """Slow stochastic as TA-Lib's STOCH (simple averages): fast %K = (close - lowest low) / (highest high - lowest low) * 100 over k bars, %K its mean over k_smooth bars, %D the mean of %K over d bars; a window without range gives a fast %K of 50.

    Warm-up: (k - 1) + (k_smooth - 1) + (d - 1) bars of NaN. A DataFrame as ``high`` gives the high/low/close columns.

    Parameters
    ----------
    high : Series, DataFrame, array or list
        Bar highs.
    low : Series, DataFrame, array or list
        Bar lows.
    close : Series, DataFrame, array or list
        Bar closes.
    k : int, default 14
        bars of the high-low window (an integer of at least 1).
    k_smooth : int, default 3
        bars of the mean that smooths fast %K into %K (an integer of at least 1).
    d : int, default 3
        bars of the mean of %K that gives %D (an integer of at least 1).

    Returns
    -------
    DataFrame with columns ``"k"``, ``"d"``, or a dict of float64 ndarrays
        One value per bar.
    """
    return _kernel('stochastic', (high, low, close), {"k": k, "k_smooth": k_smooth, "d": d})
# </generated: kernel functions>


# Every function of the registry follows the data policy, whether written here or generated.
for _entry in R.for_surface("function"):
    _plain = globals().get(_entry.name)
    if _plain is not None and not getattr(_plain, "__policy__", False):
        globals()[_entry.name] = _policy.apply(_plain, _entry.name)
