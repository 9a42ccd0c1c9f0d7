"""The corvane indicators over many symbols at once.

Every function takes the series of a universe either as one 2-D array (symbols x bars, or bars x
symbols with ``axis=0``) or as a list of 1-D arrays of different lengths (a ragged universe). Row
``r`` of the result (every key of it, for :func:`halftrend`) has exactly the bits that the
:mod:`corvane` function gives for series ``r``: the batch engine runs the same kernels, several
symbols side by side in SIMD lanes, on ``threads`` threads with the interpreter lock released.

Arguments are checked before any work; errors name the argument. Inputs are never written.

Examples
--------
>>> import numpy as np
>>> from corvane_tools import batch
>>> closes = np.random.default_rng(0).random((500, 2000), dtype=np.float32)   # 500 symbols
>>> smoothed = batch.ewma(closes, 0.1)                 # (500, 2000) float32
>>> ragged = [closes[0, :10], closes[1, :1500]]
>>> [a.shape for a in batch.ema2(ragged, 9)]
[(10,), (1500,)]
"""

from __future__ import annotations

import operator
from importlib import import_module
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from ._typing import HalftrendArrays

if TYPE_CHECKING:
    import pandas as pd

_engine: Any = import_module(f"{__package__}._engine")  # called with checked, loosely typed rows

__all__ = [
    "ewma",
    "ema2",
    "tema3",
    "halftrend",
    "ema",
    "range_size",
    "range_filter",
    "sarvinto_swing",
    "HalftrendArrays",
]

Universe = Union[np.ndarray, Sequence[np.ndarray]]
"""A 2-D array of series, or a list (or tuple) of 1-D arrays."""

BatchResult = Union[np.ndarray, List[np.ndarray]]

_INT32_MAX = 2**31 - 1
_HALFTREND_KEYS = ("halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell")
# The integer type NumPy gives np.where(mask, 1, 0): halftrend's buy and sell have it.
_FLAG_DTYPE = np.where(np.array([True]), 1, 0).dtype


class _Series:
    """Checked series of one argument: the rows handed to the engine and their lengths."""

    __slots__ = ("rows", "lengths", "ragged")

    def __init__(self, rows: Any, lengths: List[int], ragged: bool) -> None:
        self.rows = rows
        self.lengths = lengths
        self.ragged = ragged


def _series(data: Any, name: str, dtype: type, axis: int) -> _Series:
    want = np.dtype(dtype)
    if isinstance(data, np.ndarray):
        if data.ndim != 2:
            raise ValueError(
                f"{name} must be a 2-D array (symbols x bars) or a list of 1-D arrays, "
                f"got a {data.ndim}-D array"
            )
        if data.dtype != want:
            raise TypeError(f"{name} must have dtype {want.name}, got {data.dtype}")
        if axis in (-1, 1):
            rows = data
        elif axis in (0, -2):
            rows = data.T
        else:
            raise ValueError(f"axis must be -1 (bars along rows) or 0 (bars along columns), got {axis!r}")
        if rows.shape[1] > _INT32_MAX:
            raise ValueError(f"{name} has {rows.shape[1]} bars; at most {_INT32_MAX} are supported")
        return _Series(rows, [rows.shape[1]] * rows.shape[0], False)
    if isinstance(data, (list, tuple)):
        if axis not in (-1, 0, 1, -2):
            raise ValueError(f"axis must be -1 or 0, got {axis!r}")
        lengths = []
        for i, item in enumerate(data):
            if not isinstance(item, np.ndarray):
                raise TypeError(f"{name}[{i}] must be a numpy.ndarray, got {type(item).__name__}")
            if item.ndim != 1:
                raise ValueError(f"{name}[{i}] must be 1-D, got {item.ndim}-D")
            if item.dtype != want:
                raise TypeError(f"{name}[{i}] must have dtype {want.name}, got {item.dtype}")
            if item.shape[0] > _INT32_MAX:
                raise ValueError(f"{name}[{i}] has {item.shape[0]} bars; at most {_INT32_MAX} are supported")
            lengths.append(item.shape[0])
        return _Series(tuple(data), lengths, True)
    raise TypeError(
        f"{name} must be a 2-D numpy.ndarray or a list of 1-D numpy.ndarray, got {type(data).__name__}"
    )


def _same_layout(series: _Series, other: _Series, name: str, like: str, at_least: bool = False) -> None:
    if series.ragged != other.ragged:
        raise TypeError(f"{name} must be given like {like}: both 2-D arrays or both lists")
    if len(series.lengths) != len(other.lengths):
        raise ValueError(f"{name} has {len(series.lengths)} series, {like} has {len(other.lengths)}")
    for i, (n, m) in enumerate(zip(series.lengths, other.lengths)):
        if (n < m) if at_least else (n != m):
            what = "at least" if at_least else "exactly"
            where = f"{name}[{i}]" if series.ragged else name
            raise ValueError(f"{where} has {n} bars, {what} {m} expected (the bars of {like})")


def _threads(threads: Optional[int]) -> int:
    if threads is None:
        return int(_engine.usable_cores())
    if isinstance(threads, bool) or not isinstance(threads, (int, np.integer)):
        raise TypeError(f"threads must be an int or None, got {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, got {threads}")
    return int(threads)


def _real(value: Any, name: str) -> float:
    try:
        return float(value)
    except (TypeError, ValueError) as error:
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}") from error


def _int32(value: Any, name: str) -> int:
    try:
        result = operator.index(value)
    except TypeError as error:
        raise TypeError(f"{name} must be an int, got {type(value).__name__}") from error
    if not -(2**31) <= result <= _INT32_MAX:
        raise ValueError(f"{name} must fit a 32-bit signed int, got {result}")
    return result


def _outputs(series: _Series, dtype: Any, bars: Any = None) -> Tuple[Any, BatchResult]:
    """Result arrays: what the engine writes into, and what the caller gets."""
    counts = [bars(n) for n in series.lengths] if bars else series.lengths
    if series.ragged:
        arrays = [np.empty(c, dtype=dtype) for c in counts]
        return arrays, arrays
    count = counts[0] if counts else (bars(series.rows.shape[1]) if bars else series.rows.shape[1])
    array = np.empty((len(counts), count), dtype=dtype)
    return array, array


def _exponential(kernel: Any, data: Universe, name: str, parameter: Any, parameter_name: str, axis: int,
                 threads: Optional[int]) -> BatchResult:
    value = _real(parameter, parameter_name)
    series = _series(data, name, np.float32, axis)
    workers = _threads(threads)
    out, result = _outputs(series, np.float32)
    kernel(series.rows, out, value, workers)
    return result


# <generated: batch ewma>
@overload
def ewma(series: NDArray[Any], alpha: float, *, axis: int = ...,
         threads: Optional[int] = ...) -> NDArray[np.float32]: ...
@overload
def ewma(series: Sequence[ArrayLike], alpha: float, *, axis: int = ...,
         threads: Optional[int] = ...) -> List[NDArray[np.float32]]: ...
@overload
def ewma(series: pd.DataFrame, alpha: float, *, axis: int = ...,
         threads: Optional[int] = ...) -> pd.DataFrame: ...
# </generated: batch ewma>
def ewma(series: Any, alpha: float, *, axis: int = -1, threads: Optional[int] = None) -> Any:
    """Exponentially weighted moving average of every series, as :func:`corvane.ewma`.

    Parameters
    ----------
    series : numpy.ndarray or list of numpy.ndarray
        float32 series: a 2-D array (symbols x bars; bars x symbols with ``axis=0``) or a list of
        1-D arrays of any lengths.
    alpha : float
        The smoothing factor, used unchanged.
    axis : int, optional
        The bars' axis of a 2-D ``series``: -1 (default) or 0. Ignored for a list.
    threads : int, optional
        Threads to run on; by default the cores this process may use.

    Returns
    -------
    numpy.ndarray or list of numpy.ndarray
        float32, (symbols, bars) for a 2-D input, one array per series for a list.
    """
    return _exponential(_engine.batch_ewma, series, "series", alpha, "alpha", axis, threads)


# <generated: batch ema2>
@overload
def ema2(source: NDArray[Any], length: float, *, axis: int = ...,
         threads: Optional[int] = ...) -> NDArray[np.float32]: ...
@overload
def ema2(source: Sequence[ArrayLike], length: float, *, axis: int = ...,
         threads: Optional[int] = ...) -> List[NDArray[np.float32]]: ...
@overload
def ema2(source: pd.DataFrame, length: float, *, axis: int = ...,
         threads: Optional[int] = ...) -> pd.DataFrame: ...
# </generated: batch ema2>
def ema2(source: Any, length: float, *, axis: int = -1, threads: Optional[int] = None) -> Any:
    """:func:`corvane.ema2` of every series: ``ewma`` with factor 2 / (max(1, length) + 1).

    Parameters and result as for :func:`ewma`, with ``length`` (a real number) in place of ``alpha``.
    """
    return _exponential(_engine.batch_ema2, source, "source", length, "length", axis, threads)


# <generated: batch tema3>
@overload
def tema3(source: NDArray[Any], length: float, *, axis: int = ...,
          threads: Optional[int] = ...) -> NDArray[np.float32]: ...
@overload
def tema3(source: Sequence[ArrayLike], length: float, *, axis: int = ...,
          threads: Optional[int] = ...) -> List[NDArray[np.float32]]: ...
@overload
def tema3(source: pd.DataFrame, length: float, *, axis: int = ...,
          threads: Optional[int] = ...) -> pd.DataFrame: ...
# </generated: batch tema3>
def tema3(source: Any, length: float, *, axis: int = -1, threads: Optional[int] = None) -> Any:
    """:func:`corvane.tema3` of every series: ``3 * (e1 - e2) + e3`` of three chained ``ema2`` passes.

    Parameters and result as for :func:`ema2`.
    """
    return _exponential(_engine.batch_tema3, source, "source", length, "length", axis, threads)


# <generated: batch ema>
@overload
def ema(x: NDArray[Any], period: int, *, axis: int = ...,
        threads: Optional[int] = ...) -> NDArray[np.float64]: ...
@overload
def ema(x: Sequence[ArrayLike], period: int, *, axis: int = ...,
        threads: Optional[int] = ...) -> List[NDArray[np.float64]]: ...
@overload
def ema(x: pd.DataFrame, period: int, *, axis: int = ..., threads: Optional[int] = ...) -> pd.DataFrame: ...
# </generated: batch ema>
def ema(x: Any, period: int, *, axis: int = -1, threads: Optional[int] = None) -> Any:
    """:func:`corvane.ema` of every series: the ``len - period + 1`` equal-weight window means.

    Each window is the dot product with ``np.ones(period) / period`` that ``np.dot`` computes.

    Parameters
    ----------
    x : numpy.ndarray or list of numpy.ndarray
        float64 series, as for :func:`ewma`.
    period : int
        Window length, from 0 to the bars of the shortest series + 1.
    axis, threads
        As for :func:`ewma`.

    Returns
    -------
    numpy.ndarray or list of numpy.ndarray
        float64, (symbols, bars - period + 1) for a 2-D input.
    """
    p = _int32(period, "period")
    series = _series(x, "x", np.float64, axis)
    if p < 0:
        raise ValueError(f"period must not be negative, got {p}")
    for i, n in enumerate(series.lengths):
        if p > n + 1:
            where = f"x[{i}]" if series.ragged else "x"
            raise ValueError(f"period {p} is longer than len({where}) + 1 = {n + 1}")
    workers = _threads(threads)
    weights = np.ones(p, dtype=np.float64) / p
    out, result = _outputs(series, np.float64, lambda n: n - p + 1)
    _engine.batch_ema(series.rows, out, weights, workers)
    return result


def _range_weights(period: Any, name: str, series: _Series, data_name: str) -> Tuple[np.ndarray, np.ndarray]:
    p = _int32(period, name)
    if p < 1:
        raise ValueError(f"{name} must be at least 1, got {p}")
    need = 3 * (p - 1)
    for i, n in enumerate(series.lengths):
        if n < need:
            where = f"{data_name}[{i}]" if series.ragged else data_name
            raise ValueError(f"{name} {p} needs at least {need} bars; {where} has {n}")
    second = 2 * p - 1
    return np.ones(p, dtype=np.float64) / p, np.ones(second, dtype=np.float64) / second


# <generated: batch range_size>
@overload
def range_size(arr: NDArray[Any], range_period: int, range_multiplier: float, *, axis: int = ...,
               threads: Optional[int] = ...) -> NDArray[np.float64]: ...
@overload
def range_size(arr: Sequence[ArrayLike], range_period: int, range_multiplier: float, *, axis: int = ...,
               threads: Optional[int] = ...) -> List[NDArray[np.float64]]: ...
@overload
def range_size(arr: pd.DataFrame, range_period: int, range_multiplier: float, *, axis: int = ...,
               threads: Optional[int] = ...) -> pd.DataFrame: ...
# </generated: batch range_size>
def range_size(arr: Any, range_period: int, range_multiplier: float, *, axis: int = -1,
               threads: Optional[int] = None) -> Any:
    """:func:`corvane.range_size` of every series: smoothed absolute differences, NaN-padded.

    Parameters
    ----------
    arr : numpy.ndarray or list of numpy.ndarray
        float64 series, as for :func:`ewma`; each needs at least ``3 * (range_period - 1)`` bars.
    range_period : int
        The smoothing period, at least 1.
    range_multiplier : float
        The scale factor.
    axis, threads
        As for :func:`ewma`.

    Returns
    -------
    numpy.ndarray or list of numpy.ndarray
        float64, the shape of the series.
    """
    multiplier = _real(range_multiplier, "range_multiplier")
    series = _series(arr, "arr", np.float64, axis)
    w1, w2 = _range_weights(range_period, "range_period", series, "arr")
    workers = _threads(threads)
    out, result = _outputs(series, np.float64)
    if multiplier != multiplier:
        # NaN times a NaN: which NaN NumPy keeps depends on its loop for the array's length, so the
        # unscaled smoothing (times 1.0 changes no bit of it) is scaled by NumPy, as the module does.
        _engine.batch_range_size(series.rows, out, w1, w2, 1.0, workers)
        pad = 3 * (len(w1) - 1)
        for row in out:
            row[pad:] = np.array(row[pad:]) * multiplier
    else:
        _engine.batch_range_size(series.rows, out, w1, w2, multiplier, workers)
    return result


def _band_outputs(series: _Series) -> Tuple[Any, Any, Any, BatchResult]:
    # Each series' (bars, 3) result is the transpose of a C-ordered (3, bars) block, as the module
    # builds it: column-major, columns high band, low band, filter.
    if series.ragged:
        blocks = [np.empty((3, n), dtype=np.float64) for n in series.lengths]
        return ([b[0] for b in blocks], [b[1] for b in blocks], [b[2] for b in blocks], [b.T for b in blocks])
    block = np.empty((len(series.lengths), 3, series.rows.shape[1]), dtype=np.float64)
    return block[:, 0, :], block[:, 1, :], block[:, 2, :], block.transpose(0, 2, 1)


# <generated: batch range_filter>
@overload
def range_filter(x: NDArray[Any], r: NDArray[Any], *, axis: int = ...,
                 threads: Optional[int] = ...) -> NDArray[np.float64]: ...
@overload
def range_filter(x: Sequence[ArrayLike], r: Sequence[ArrayLike], *, axis: int = ...,
                 threads: Optional[int] = ...) -> List[NDArray[np.float64]]: ...
@overload
def range_filter(x: pd.DataFrame, r: pd.DataFrame, *, axis: int = ...,
                 threads: Optional[int] = ...) -> Dict[str, pd.DataFrame]: ...
# </generated: batch range_filter>
def range_filter(x: Any, r: Any, *, axis: int = -1, threads: Optional[int] = None) -> Any:
    """:func:`corvane.range_filter` of every series ``x`` within its range ``r``.

    Parameters
    ----------
    x : numpy.ndarray or list of numpy.ndarray
        float64 series, as for :func:`ewma`.
    r : numpy.ndarray or list of numpy.ndarray
        float64 ranges, given like ``x`` (both 2-D, or both lists), one per series with at least
        its bars (as in the module, later elements are not read).
    axis, threads
        As for :func:`ewma`; ``axis`` applies to both.

    Returns
    -------
    numpy.ndarray or list of numpy.ndarray
        float64, (symbols, bars, 3) for 2-D input: high band, low band, filter. Each series'
        (bars, 3) block is column-major, as the module's result.
    """
    xs = _series(x, "x", np.float64, axis)
    rs = _series(r, "r", np.float64, axis)
    _same_layout(rs, xs, "r", "x", at_least=True)
    workers = _threads(threads)
    hi, lo, filt, result = _band_outputs(xs)
    _engine.batch_range_filter(xs.rows, rs.rows, hi, lo, filt, workers)
    return result


# <generated: batch sarvinto_swing>
@overload
def sarvinto_swing(arr: NDArray[Any], swing_period: int, swing_multiplier: float, *, axis: int = ...,
                   threads: Optional[int] = ...) -> NDArray[np.float64]: ...
@overload
def sarvinto_swing(arr: Sequence[ArrayLike], swing_period: int, swing_multiplier: float, *, axis: int = ...,
                   threads: Optional[int] = ...) -> List[NDArray[np.float64]]: ...
@overload
def sarvinto_swing(arr: pd.DataFrame, swing_period: int, swing_multiplier: float, *, axis: int = ...,
                   threads: Optional[int] = ...) -> Dict[str, pd.DataFrame]: ...
# </generated: batch sarvinto_swing>
def sarvinto_swing(arr: Any, swing_period: int, swing_multiplier: float, *, axis: int = -1,
                   threads: Optional[int] = None) -> Any:
    """:func:`corvane.sarvinto_swing` of every series: the range filter within its own range_size.

    Parameters
    ----------
    arr : numpy.ndarray or list of numpy.ndarray
        float64 series, as for :func:`range_size`.
    swing_period : int
        The range_size period, at least 1.
    swing_multiplier : float
        The range_size multiplier.
    axis, threads
        As for :func:`ewma`.

    Returns
    -------
    numpy.ndarray or list of numpy.ndarray
        As for :func:`range_filter`.
    """
    multiplier = _real(swing_multiplier, "swing_multiplier")
    series = _series(arr, "arr", np.float64, axis)
    w1, w2 = _range_weights(swing_period, "swing_period", series, "arr")
    workers = _threads(threads)
    if multiplier != multiplier:  # the range's NaNs come from NumPy (see range_size)
        r = range_size(arr, swing_period, multiplier, axis=axis, threads=workers)
        if isinstance(r, np.ndarray) and axis in (0, -2):
            r = r.T  # given like arr
        return range_filter(arr, r, axis=axis, threads=workers)
    hi, lo, filt, result = _band_outputs(series)
    _engine.batch_sarvinto_swing(series.rows, None, hi, lo, filt, workers, w1, w2, multiplier)
    return result


# <generated: batch halftrend>
@overload
def halftrend(high: NDArray[Any], low: NDArray[Any], close: NDArray[Any], tr: NDArray[Any],
              amplitude: int = ..., channel_deviation: float = ..., *, axis: int = ...,
              threads: Optional[int] = ...) -> HalftrendArrays: ...
@overload
def halftrend(high: Sequence[ArrayLike], low: Sequence[ArrayLike], close: Sequence[ArrayLike],
              tr: Sequence[ArrayLike], amplitude: int = ..., channel_deviation: float = ..., *,
              axis: int = ..., threads: Optional[int] = ...) -> List[HalftrendArrays]: ...
@overload
def halftrend(high: pd.DataFrame, low: pd.DataFrame, close: pd.DataFrame, tr: pd.DataFrame,
              amplitude: int = ..., channel_deviation: float = ..., *, axis: int = ...,
              threads: Optional[int] = ...) -> Dict[str, pd.DataFrame]: ...
# </generated: batch halftrend>
def halftrend(high: Any, low: Any, close: Any, tr: Any, amplitude: int = 2,
              channel_deviation: float = 2.0, *, axis: int = -1,
              threads: Optional[int] = None) -> Any:
    """:func:`corvane.halftrend` of every symbol.

    Parameters
    ----------
    high, low, close, tr : numpy.ndarray or list of numpy.ndarray
        float32 bars, all given alike (2-D arrays of one shape, or lists of equally long arrays).
    amplitude : int, optional
        The window of the price extremes, from 1 to the bars of the shortest series.
    channel_deviation : float, optional
        The channel width in units of half ``tr``.
    axis, threads
        As for :func:`ewma`; ``axis`` applies to all four.

    Returns
    -------
    dict or list of dict
        For 2-D input one dict with the module's keys ("halftrend", "atrHigh", "atrLow",
        "arrowUp", "arrowDown", "buy", "sell"), each a (symbols, bars) array; for lists one such
        dict of 1-D arrays per series, as the module returns it.
    """
    amp = _int32(amplitude, "amplitude")
    deviation = _real(channel_deviation, "channel_deviation")
    sets = [_series(data, name, np.float32, axis)
            for data, name in ((high, "high"), (low, "low"), (close, "close"), (tr, "tr"))]
    for other, name in zip(sets[1:], ("low", "close", "tr")):
        _same_layout(other, sets[0], name, "high")
    for i, n in enumerate(sets[0].lengths):
        if not 1 <= amp <= n:
            where = f"high[{i}]" if sets[0].ragged else "high"
            raise ValueError(f"amplitude must be from 1 to the bars of each series; got {amp} for {where} of {n} bars")
    if amp < 1:
        raise ValueError(f"amplitude must be at least 1, got {amp}")
    workers = _threads(threads)
    outputs = [_outputs(sets[0], np.float32)[0] for _ in range(5)]
    outputs += [_outputs(sets[0], _FLAG_DTYPE)[0] for _ in range(2)]
    extra: Tuple[Any, ...] = ()
    if deviation != deviation:
        # A NaN deviation times a NaN atr2: which NaN NumPy keeps depends on its loop, so the channel
        # half-widths are NumPy's own products, made as the module makes them.
        extra = ([deviation * (t * 0.5) for t in sets[3].rows],)
    _engine.batch_halftrend(*(s.rows for s in sets), *outputs, amp, deviation, workers, *extra)
    if sets[0].ragged:
        return [dict(zip(_HALFTREND_KEYS, arrays)) for arrays in zip(*outputs)]
    return dict(zip(_HALFTREND_KEYS, outputs))
