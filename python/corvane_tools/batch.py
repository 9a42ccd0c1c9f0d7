"""The corvane indicators over many symbols at once.

Every function takes the series of a universe as one 2-D array (symbols x bars, or bars x symbols
with ``axis=0``), as a list of series of different lengths (a ragged universe: arrays, lists or
pandas Series), or as a pandas wide DataFrame (bars x symbols: one column per symbol). Row ``r`` of
the result (every key of it, for :func:`halftrend`) has exactly the bits that the :mod:`corvane`
function gives for series ``r``: the batch engine runs the same kernels, several symbols side by
side in SIMD lanes, on ``threads`` threads with the interpreter lock released.

Inputs are converted as :mod:`corvane_tools`' functions convert them: any numeric dtype becomes the
indicator's dtype explicitly (float64 prices are rounded to float32 for the float32 indicators),
and values beyond float32's range are refused. Parameters are checked as there too, with the same
messages. Arguments are checked before any work; inputs are never written.

A DataFrame in gives DataFrames out, on its index and columns: one DataFrame for the single-output
indicators (``ema`` NaN-padded to the index, as :func:`corvane_tools.ema`), a dict of DataFrames
keyed by output for :func:`range_filter`, :func:`sarvinto_swing` and :func:`halftrend`.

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

import numbers
from importlib import import_module
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union, cast, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

from . import _checks as K
from . import _frame as F
from . import _polars as P
from . import _registry as R
from ._typing import HalftrendArrays as HalftrendArrays  # halftrend's result, for annotations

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
]

Universe = Union[np.ndarray, Sequence[Any], "pd.DataFrame"]
"""A 2-D array of series, a list (or tuple) of series, or a wide DataFrame (bars x symbols)."""

BatchResult = Union[np.ndarray, List[np.ndarray], "pd.DataFrame", Dict[str, "pd.DataFrame"]]
"""An array, one array per series of a list, or DataFrames for a DataFrame input."""

#: Threads a call may ask for; the engine uses at most this many.
MAX_THREADS = 1024
_AXES = (-1, 0, 1, -2)
# The integer type NumPy gives np.where(mask, 1, 0): halftrend's buy and sell have it.
_FLAG_DTYPE = np.where(np.array([True]), 1, 0).dtype


class _Series:
    """Checked series of one argument: the rows handed to the engine and their lengths.

    ``frame`` holds a wide DataFrame's (index, columns), to put the results back on.
    """

    __slots__ = ("rows", "lengths", "ragged", "frame")

    def __init__(self, rows: Any, lengths: List[int], ragged: bool,
                 frame: Optional[Tuple[Any, Any]] = None) -> None:
        self.rows = rows
        self.lengths = lengths
        self.ragged = ragged
        self.frame = frame

    def labels(self, name: str) -> Dict[str, int]:
        """Each series' label as the user knows it, and its bars (one entry for a 2-D input)."""
        if self.ragged:
            return {f"{name}[{i}]": n for i, n in enumerate(self.lengths)}
        return {name: self.rows.shape[1]}


def _bars_limit(func: str, label: str, bars: int) -> None:
    if bars > K.INT32_MAX:
        K.fail(func, f"{label} has {bars} bars; at most {K.INT32_MAX} are supported")


def _axis(func: str, axis: Any) -> int:
    if type(axis) is int and axis in _AXES:
        return axis
    if isinstance(axis, (bool, np.bool_)) or not isinstance(axis, (numbers.Integral, np.integer)):
        K.fail(func, f"axis={K.show(axis)} is not an integer; pass -1 (bars along rows) or 0 "
               f"(bars along columns)", TypeError)
    if int(axis) not in _AXES:
        K.fail(func, f"axis={int(axis)} is out of range; pass -1 (bars along rows) or 0 (bars "
               f"along columns)")
    return int(axis)


def _threads(func: str, threads: Any) -> int:
    if threads is None:
        return int(_engine.usable_cores())
    if type(threads) is int and 1 <= threads <= MAX_THREADS:
        return threads
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, (numbers.Integral,
                                                                          np.integer)):
        K.fail(func, f"threads={K.show(threads)} is not an integer; pass an integer from 1 to "
               f"{MAX_THREADS}, or None for the cores this process may use", TypeError)
    if not 1 <= int(threads) <= MAX_THREADS:
        K.fail(func, f"threads={int(threads)} is out of range; pass an integer from 1 to "
               f"{MAX_THREADS}, or None for the cores this process may use")
    return int(threads)


def _series(entry: R.Indicator, name: str, data: Any, axis: int) -> _Series:
    func = entry.name
    dtype = entry.dtype  # every input of an indicator has its dtype
    if type(data) is np.ndarray and data.ndim == 2 and data.dtype == dtype:
        # The common case, taken as it is: convert() would return this very array.
        rows = data if axis in (-1, 1) else data.T
        _bars_limit(func, name, rows.shape[1])
        return _Series(rows, [rows.shape[1]] * rows.shape[0], False)
    if F.is_table(data):
        bars = F.convert(func, name, data, dtype, ndim=2)
        rows = bars.values.T
        _bars_limit(func, name, rows.shape[1])
        columns = data.columns if F.is_frame(data) else P.Columns(data.columns)
        return _Series(rows, [rows.shape[1]] * rows.shape[0], False, (bars.index, columns))
    if isinstance(data, np.ndarray):
        if data.ndim != 2:
            K.fail(func, f"{name} has {data.ndim} dimensions (shape {data.shape}); pass a 2-D "
                   f"array (symbols x bars) or a list of series")
        values = F.convert(func, name, data, dtype, ndim=2).values
        rows = values if axis in (-1, 1) else values.T
        _bars_limit(func, name, rows.shape[1])
        return _Series(rows, [rows.shape[1]] * rows.shape[0], False)
    if isinstance(data, (list, tuple)):
        items = []
        for i, item in enumerate(data):
            if type(item) is np.ndarray and item.ndim == 1 and item.dtype == dtype:
                if item.shape[0] > K.INT32_MAX:
                    _bars_limit(func, f"{name}[{i}]", item.shape[0])
                items.append(item)
                continue
            label = f"{name}[{i}]"
            if isinstance(item, (numbers.Number, np.generic)):
                K.fail(func, f"{label} is a number, not a series; pass a 2-D array (symbols x "
                       f"bars) or a list of series, one per symbol", TypeError)
            values = F.convert(func, label, item, dtype).values
            _bars_limit(func, label, values.shape[0])
            items.append(values)
        return _Series(tuple(items), [a.shape[0] for a in items], True)
    K.fail(func, f"{name} is {type(data).__name__}; pass a 2-D array (symbols x bars), a list of "
           f"series or a pandas DataFrame (bars x symbols)", TypeError)


def _same_layout(func: str, series: _Series, other: _Series, name: str, like: str) -> None:
    if series.ragged != other.ragged or (series.frame is None) != (other.frame is None):
        K.fail(func, f"{name} must be given like {like}: both 2-D arrays, both lists or both "
               f"DataFrames", TypeError)
    if series.frame is not None and other.frame is not None:
        for part, a, b in (("index differs", series.frame[0], other.frame[0]),
                           ("columns differ", series.frame[1], other.frame[1])):
            if not a.equals(b):
                K.fail(func, f"{name}'s {part} from {like}'s; align them first, e.g. "
                       f"{name}.reindex_like({like})")
    if len(series.lengths) != len(other.lengths):
        K.fail(func, f"{name} has {len(series.lengths)} series but {like} has "
               f"{len(other.lengths)}; pass one series per symbol in each")
    for i, (n, m) in enumerate(zip(series.lengths, other.lengths)):
        if n != m:
            where = f"{name}[{i}]" if series.ragged else name
            of = f"{like}[{i}]" if series.ragged else like
            K.fail(func, f"{where} has {n} bars but {of} has {m}; pass series of equal length, "
                   f"one value per bar")


def _prepare(name: str, data: Dict[str, Any], params: Dict[str, Any], axis: Any,
             threads: Any) -> Tuple[R.Indicator, List[_Series], Dict[str, Any], int]:
    """The checks every batch function makes, in one order: axis, inputs, parameters, threads."""
    entry = R.get(name)
    ax = _axis(name, axis)
    sets = [_series(entry, key, value, ax) for key, value in data.items()]
    keys = list(data)
    for other, key in zip(sets[1:], keys[1:]):
        _same_layout(name, other, sets[0], key, keys[0])
    checked = R.check(entry, sets[0].labels(keys[0]), **params)
    return entry, sets, checked, _threads(name, threads)


def _with_policy(plain: Any) -> Any:
    """`plain` with the data policy's ``nan=`` and ``placeholders=`` keywords (below)."""
    import functools
    import inspect

    entry = R.get(plain.__name__)
    signature = inspect.signature(plain)
    P_ = inspect.Parameter

    @functools.wraps(plain)
    def call(*args: Any, nan: Any = None, placeholders: Any = None, **kwargs: Any) -> Any:
        from . import _policy as P

        try:
            bound = signature.bind(*args, **kwargs)
        except TypeError:
            return plain(*args, **kwargs)  # Python's own message for the call
        nan, placeholders = P.options(entry, nan, placeholders)
        bound.apply_defaults()
        return _policy_call(plain, entry, dict(bound.arguments), nan, placeholders)

    call.__signature__ = signature.replace(parameters=[  # type: ignore[attr-defined]
        *signature.parameters.values(),
        P_("nan", P_.KEYWORD_ONLY, default=R.NAN.default),
        P_("placeholders", P_.KEYWORD_ONLY, default=R.PLACEHOLDERS.default)])
    call.__policy__ = True  # type: ignore[attr-defined]
    return call


def _empty(series: _Series, dtype: Any, count: Any = None) -> Any:
    """Result arrays for the engine to write: one per series, or one 2-D array."""
    bars = (lambda n: n) if count is None else count
    if series.ragged:
        return [np.empty(bars(n), dtype=dtype) for n in series.lengths]
    return np.empty((len(series.lengths), bars(series.rows.shape[1])), dtype=dtype)


def _wanted(dtype: Any, shape: Tuple[int, ...], layout: str = "C-contiguous") -> str:
    name = np.dtype(dtype).name
    return f"a {layout} {name} array of shape {shape}, e.g. np.empty({shape}, np.{name})"


def _out_array(func: str, label: str, value: Any, dtype: Any, shape: Tuple[int, ...],
               bands: bool = False) -> np.ndarray:
    """One caller array for results: the dtype, shape and a layout the engine writes, writable.

    ``bands``: a (..., bars, 3) block, C-ordered or the module's column-major (bars, 3) blocks.
    """
    layout = "C-contiguous or column-major per series" if bands else "C-contiguous"
    if not isinstance(value, np.ndarray):
        K.fail(func, f"{label} is {type(value).__name__}; pass {_wanted(dtype, shape, layout)}", TypeError)
    if value.dtype != dtype or not value.dtype.isnative:
        K.fail(func, f"{label} has dtype {value.dtype}; pass {_wanted(dtype, shape, layout)}")
    if value.shape != shape:
        K.fail(func, f"{label} has shape {value.shape}; pass {_wanted(dtype, shape, layout)}")
    if not value.flags.writeable:
        K.fail(func, f"{label} is read-only; pass a writable array")
    columns = value.ndim == 3 and value.transpose(0, 2, 1).flags.c_contiguous
    column = value.ndim == 2 and bands and value.flags.f_contiguous
    if not (value.flags.c_contiguous or (bands and (columns or column))):
        K.fail(func, f"{label} is not {layout}; pass {_wanted(dtype, shape, layout)}")
    return value


def _out_series(func: str, series: _Series, out: Any, dtype: Any, count: Any = None,
                bands: bool = False) -> Tuple[Any, List[np.ndarray]]:
    """The caller's result in the form _empty makes it (one 2-D array, or one array per series),
    checked; and every array in it, for the overlap check."""
    bars = (lambda n: n) if count is None else count
    tail = (3,) if bands else ()
    if series.frame is not None:
        K.fail(func, "out= takes arrays; a DataFrame universe gives new DataFrames", TypeError)
    if not series.ragged:
        shape = (len(series.lengths), bars(series.rows.shape[1]), *tail)
        array = _out_array(func, "out", out, dtype, shape, bands)
        return array, [array]
    if not isinstance(out, (list, tuple)):
        K.fail(func, f"out is {type(out).__name__}; a list of series takes a list of arrays, one "
               f"per series", TypeError)
    if len(out) != len(series.lengths):
        K.fail(func, f"out has {len(out)} arrays but there are {len(series.lengths)} series; pass "
               f"one per series")
    arrays = [_out_array(func, f"out[{i}]", a, dtype, (bars(n), *tail), bands)
              for i, (a, n) in enumerate(zip(out, series.lengths))]
    return arrays, arrays


def _out_keyed(func: str, series: _Series, out: Any, dtypes: Dict[str, Any]) -> Tuple[List[Any], List[np.ndarray]]:
    """A keyed result (halftrend's, a kernel's outputs) from the caller: a dict of arrays by output
    (a list of such dicts for a list of series); one entry per output, in output order."""
    keys = list(dtypes)

    def entries(label: str, value: Any) -> List[Any]:
        if not isinstance(value, dict):
            K.fail(func, f"{label} is {type(value).__name__}; pass a dict of arrays keyed "
                   f"{', '.join(keys)}", TypeError)
        if sorted(value) != sorted(keys):
            K.fail(func, f"{label} has keys {', '.join(map(str, value))}; pass exactly "
                   f"{', '.join(keys)}")
        return [value[k] for k in keys]

    if series.frame is not None:
        K.fail(func, "out= takes arrays; a DataFrame universe gives new DataFrames", TypeError)
    if not series.ragged:
        shape = (len(series.lengths), series.rows.shape[1])
        arrays = [_out_array(func, f"out[{k!r}]", a, dtypes[k], shape)
                  for k, a in zip(keys, entries("out", out))]
        return arrays, arrays
    if not isinstance(out, (list, tuple)) or len(out) != len(series.lengths):
        K.fail(func, f"out must be a list of {len(series.lengths)} dicts of arrays, one per series",
               TypeError if not isinstance(out, (list, tuple)) else ValueError)
    per_series = [[_out_array(func, f"out[{i}][{k!r}]", a, dtypes[k], (n,))
                   for k, a in zip(keys, entries(f"out[{i}]", value))]
                  for i, (value, n) in enumerate(zip(out, series.lengths))]
    by_output = [list(column) for column in zip(*per_series)] if per_series else [[] for _ in keys]
    return by_output, [a for arrays in per_series for a in arrays]


def _no_overlap(func: str, outs: List[np.ndarray], sets: Sequence[_Series]) -> None:
    """Refuses result arrays that share memory with an input or with each other: the engine reads
    and writes them at once, in lanes and threads."""
    ins = [a for s in sets for a in (s.rows if s.ragged else (s.rows,))]
    k = int(_engine._overlap(outs, ins))
    if k >= 0:
        what = "an input" if any(np.may_share_memory(outs[k], a) for a in ins) else "another result array"
        K.fail(func, f"out{'' if len(outs) == 1 else f' (array {k})'} shares memory with {what}; pass "
               f"separate arrays (inputs are never written)")


def _frame_out(series: _Series, result: Any, name: str, warmup: int = 0) -> Any:
    """DataFrames on a wide DataFrame input's index and columns; other inputs get `result`."""
    if series.frame is None:
        return result
    index, columns = series.frame

    def one(rows: np.ndarray) -> Any:
        values = rows.T
        if values.shape[0] != len(index):  # ema: the full windows only
            padded = np.full((len(index), values.shape[1]), np.nan, dtype=values.dtype)
            padded[len(index) - values.shape[0]:] = values
            values = padded
        if isinstance(index, P.Rows):
            return index.table(values, list(columns))
        return F._pandas().DataFrame(values, index=index, columns=columns)

    if isinstance(result, dict):
        return {key: one(value) for key, value in result.items()}
    if result.ndim == 3:  # (symbols, bars, 3): the three bands
        outputs = R.INDICATORS[name].output_names
        return {key: one(result[:, :, k]) for k, key in enumerate(outputs)}
    return one(result)


def _results(name: str, series: _Series, out: Any, dtype: Any, count: Any = None) -> Any:
    """The arrays the engine writes: the caller's `out`, checked, or fresh ones."""
    if out is None:
        return _empty(series, dtype, count)
    given, arrays = _out_series(name, series, out, dtype, count)
    _no_overlap(name, arrays, [series])
    return given


def _exponential(name: str, input_name: str, data: Universe, params: Dict[str, Any], axis: Any,
                 threads: Any, out: Any) -> Any:
    _, (series,), checked, workers = _prepare(name, {input_name: data}, params, axis, threads)
    result = _results(name, series, out, np.float32)
    _KERNELS[name](series.rows, result, *checked.values(), workers)
    return _frame_out(series, result, name)


_KERNELS = {"ewma": _engine.batch_ewma, "ema2": _engine.batch_ema2, "tema3": _engine.batch_tema3}


# <generated: batch ewma>
@overload
def ewma(series: NDArray[Any], alpha: float, *, axis: int = ..., threads: Optional[int] = ..., nan: str = ...,
         placeholders: str = ..., out: Optional[NDArray[np.float32]] = ...) -> NDArray[np.float32]: ...
@overload
def ewma(series: Sequence[ArrayLike], alpha: float, *, axis: int = ..., threads: Optional[int] = ...,
         nan: str = ..., placeholders: str = ...,
         out: Optional[Sequence[NDArray[np.float32]]] = ...) -> List[NDArray[np.float32]]: ...
@overload
def ewma(series: pd.DataFrame, alpha: float, *, axis: int = ..., threads: Optional[int] = ..., nan: str = ...,
         placeholders: str = ..., out: None = ...) -> pd.DataFrame: ...
# </generated: batch ewma>
@_with_policy
def ewma(series: Universe, alpha: float, *, axis: int = -1, threads: Optional[int] = None,
         out: Any = None) -> BatchResult:
    """Exponentially weighted moving average of every series, as :func:`corvane.ewma`.

    Parameters
    ----------
    series : numpy.ndarray, list of series or pandas.DataFrame
        The series: a 2-D array (symbols x bars; bars x symbols with ``axis=0``), a list of series
        of any lengths, or a wide DataFrame (bars x symbols). Converted to float32.
    alpha : float
        The smoothing factor, ``0 < alpha <= 1``.
    axis : int, optional
        The bars' axis of a 2-D array: -1 (default) or 0. Ignored for a list or a DataFrame.
    threads : int, optional
        Threads to run on, from 1 to 1024; by default the cores this process may use.
    out : numpy.ndarray or list of numpy.ndarray, optional
        Arrays to write the result into, in place of fresh ones (which cost page faults on every
        call): of the result's shape and dtype, C-contiguous, writable, sharing no memory with an
        input; for a list of series, a list of one array per series. Returned, filled. Not for a
        DataFrame universe. Functions with several outputs take them as their result is keyed (a
        dict of arrays, for :func:`halftrend`), the bands as one ``(symbols, bars, 3)`` array.

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float32, (symbols, bars) for a 2-D input, one array per series for a list, a DataFrame on
        the input's index and columns for a DataFrame.
    """
    return cast(BatchResult, _exponential("ewma", "series", series, {"alpha": alpha}, axis, threads, out))


# <generated: batch ema2>
@overload
def ema2(source: NDArray[Any], length: float, *, axis: int = ..., threads: Optional[int] = ...,
         nan: str = ..., placeholders: str = ...,
         out: Optional[NDArray[np.float32]] = ...) -> NDArray[np.float32]: ...
@overload
def ema2(source: Sequence[ArrayLike], length: float, *, axis: int = ..., threads: Optional[int] = ...,
         nan: str = ..., placeholders: str = ...,
         out: Optional[Sequence[NDArray[np.float32]]] = ...) -> List[NDArray[np.float32]]: ...
@overload
def ema2(source: pd.DataFrame, length: float, *, axis: int = ..., threads: Optional[int] = ...,
         nan: str = ..., placeholders: str = ..., out: None = ...) -> pd.DataFrame: ...
# </generated: batch ema2>
@_with_policy
def ema2(source: Universe, length: float, *, axis: int = -1, threads: Optional[int] = None,
         out: Any = None) -> BatchResult:
    """:func:`corvane.ema2` of every series: ``ewma`` with factor 2 / (length + 1).

    Parameters (``out`` included) and result as for :func:`ewma`, with ``length`` (bars, at least
    1) in place of ``alpha``.
    """
    return cast(BatchResult, _exponential("ema2", "source", source, {"length": length}, axis, threads, out))


# <generated: batch tema3>
@overload
def tema3(source: NDArray[Any], length: float, *, axis: int = ..., threads: Optional[int] = ...,
          nan: str = ..., placeholders: str = ...,
          out: Optional[NDArray[np.float32]] = ...) -> NDArray[np.float32]: ...
@overload
def tema3(source: Sequence[ArrayLike], length: float, *, axis: int = ..., threads: Optional[int] = ...,
          nan: str = ..., placeholders: str = ...,
          out: Optional[Sequence[NDArray[np.float32]]] = ...) -> List[NDArray[np.float32]]: ...
@overload
def tema3(source: pd.DataFrame, length: float, *, axis: int = ..., threads: Optional[int] = ...,
          nan: str = ..., placeholders: str = ..., out: None = ...) -> pd.DataFrame: ...
# </generated: batch tema3>
@_with_policy
def tema3(source: Universe, length: float, *, axis: int = -1, threads: Optional[int] = None,
          out: Any = None) -> BatchResult:
    """:func:`corvane.tema3` of every series: ``3 * (e1 - e2) + e3`` of three chained ``ema2`` passes.

    Parameters and result as for :func:`ema2`.
    """
    return cast(BatchResult, _exponential("tema3", "source", source, {"length": length}, axis, threads, out))


# <generated: batch ema>
@overload
def ema(x: NDArray[Any], period: int, *, axis: int = ..., threads: Optional[int] = ..., nan: str = ...,
        placeholders: str = ..., out: Optional[NDArray[np.float64]] = ...) -> NDArray[np.float64]: ...
@overload
def ema(x: Sequence[ArrayLike], period: int, *, axis: int = ..., threads: Optional[int] = ..., nan: str = ...,
        placeholders: str = ...,
        out: Optional[Sequence[NDArray[np.float64]]] = ...) -> List[NDArray[np.float64]]: ...
@overload
def ema(x: pd.DataFrame, period: int, *, axis: int = ..., threads: Optional[int] = ..., nan: str = ...,
        placeholders: str = ..., out: None = ...) -> pd.DataFrame: ...
# </generated: batch ema>
@_with_policy
def ema(x: Universe, period: int, *, axis: int = -1, threads: Optional[int] = None,
        out: Any = None) -> BatchResult:
    """:func:`corvane.ema` of every series: the ``len - period + 1`` equal-weight window means.

    Each window is the dot product with ``np.ones(period) / period`` that ``np.dot`` computes.

    Parameters
    ----------
    x : numpy.ndarray, list of series or pandas.DataFrame
        The series, as for :func:`ewma`; converted to float64.
    period : int
        Window length, from 1 to the bars of the shortest series.
    axis, threads, out
        As for :func:`ewma`.

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, (symbols, bars - period + 1) for a 2-D input; for a DataFrame the windows stand at
        their last bar, with NaN before the first full window.
    """
    _, (series,), checked, workers = _prepare("ema", {"x": x}, {"period": period}, axis, threads)
    p = checked["period"]
    # Without a series no period is bounded by bars: make no weights that no window reads.
    weights = np.ones(p if series.lengths else 1, dtype=np.float64) / p
    result = _results("ema", series, out, np.float64, lambda n: n - p + 1)
    _engine.batch_ema(series.rows, result, weights, workers)
    return cast(BatchResult, _frame_out(series, result, "ema"))


def _range_weights(period: int) -> Tuple[np.ndarray, np.ndarray]:
    second = 2 * period - 1
    return np.ones(period, dtype=np.float64) / period, np.ones(second, dtype=np.float64) / second


# <generated: batch range_size>
@overload
def range_size(arr: NDArray[Any], range_period: int, range_multiplier: float, *, axis: int = ...,
               threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
               out: Optional[NDArray[np.float64]] = ...) -> NDArray[np.float64]: ...
@overload
def range_size(arr: Sequence[ArrayLike], range_period: int, range_multiplier: float, *, axis: int = ...,
               threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
               out: Optional[Sequence[NDArray[np.float64]]] = ...) -> List[NDArray[np.float64]]: ...
@overload
def range_size(arr: pd.DataFrame, range_period: int, range_multiplier: float, *, axis: int = ...,
               threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
               out: None = ...) -> pd.DataFrame: ...
# </generated: batch range_size>
@_with_policy
def range_size(arr: Universe, range_period: int, range_multiplier: float, *, axis: int = -1,
               threads: Optional[int] = None, out: Any = None) -> BatchResult:
    """:func:`corvane.range_size` of every series: smoothed absolute differences, NaN-padded.

    Parameters
    ----------
    arr : numpy.ndarray, list of series or pandas.DataFrame
        The series, as for :func:`ewma`; converted to float64. Each needs at least
        ``3 * range_period - 2`` bars.
    range_period : int
        The smoothing period, at least 1.
    range_multiplier : float
        The scale factor, finite and at least 0.
    axis, threads, out
        As for :func:`ewma`.

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series.
    """
    _, (series,), checked, workers = _prepare(
        "range_size", {"arr": arr},
        {"range_period": range_period, "range_multiplier": range_multiplier}, axis, threads)
    w1, w2 = _range_weights(checked["range_period"] if series.lengths else 1)  # as in ema
    result = _results("range_size", series, out, np.float64)
    _engine.batch_range_size(series.rows, result, w1, w2, checked["range_multiplier"], workers)
    return cast(BatchResult, _frame_out(series, result, "range_size"))


def _band_outputs(name: str, series: _Series, out: Any, inputs: Sequence[_Series]) -> Tuple[Any, Any, Any, Any]:
    # Each series' (bars, 3) result is the transpose of a C-ordered (3, bars) block, as the module
    # builds it: column-major, columns high band, low band, filter.
    if out is not None:
        given, arrays = _out_series(name, series, out, np.float64, bands=True)
        _no_overlap(name, arrays, inputs)
        if series.ragged:
            return ([a[:, 0] for a in given], [a[:, 1] for a in given], [a[:, 2] for a in given], list(given))
        return given[:, :, 0], given[:, :, 1], given[:, :, 2], given
    if series.ragged:
        blocks = [np.empty((3, n), dtype=np.float64) for n in series.lengths]
        return ([b[0] for b in blocks], [b[1] for b in blocks], [b[2] for b in blocks], [b.T for b in blocks])
    block = np.empty((len(series.lengths), 3, series.rows.shape[1]), dtype=np.float64)
    return block[:, 0, :], block[:, 1, :], block[:, 2, :], block.transpose(0, 2, 1)


# <generated: batch range_filter>
@overload
def range_filter(x: NDArray[Any], r: NDArray[Any], *, axis: int = ..., threads: Optional[int] = ...,
                 nan: str = ..., placeholders: str = ...,
                 out: Optional[NDArray[np.float64]] = ...) -> NDArray[np.float64]: ...
@overload
def range_filter(x: Sequence[ArrayLike], r: Sequence[ArrayLike], *, axis: int = ...,
                 threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
                 out: Optional[Sequence[NDArray[np.float64]]] = ...) -> List[NDArray[np.float64]]: ...
@overload
def range_filter(x: pd.DataFrame, r: pd.DataFrame, *, axis: int = ..., threads: Optional[int] = ...,
                 nan: str = ..., placeholders: str = ..., out: None = ...) -> Dict[str, pd.DataFrame]: ...
# </generated: batch range_filter>
@_with_policy
def range_filter(x: Universe, r: Universe, *, axis: int = -1, threads: Optional[int] = None,
                 out: Any = None) -> BatchResult:
    """:func:`corvane.range_filter` of every series ``x`` within its range ``r``.

    Parameters
    ----------
    x : numpy.ndarray, list of series or pandas.DataFrame
        The series, as for :func:`ewma`; converted to float64.
    r : numpy.ndarray, list of series or pandas.DataFrame
        The ranges, given like ``x`` (both 2-D, both lists or both DataFrames on the same index and
        columns), each as long as its series.
    axis, threads
        As for :func:`ewma`; ``axis`` applies to both.

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or dict of pandas.DataFrame
        float64, (symbols, bars, 3) for 2-D input: high band, low band, filter. Each series'
        (bars, 3) block is column-major, as the module's result. For DataFrames, one DataFrame per
        band, keyed ``high_band``, ``low_band``, ``filter``.
    """
    _, (xs, rs), _, workers = _prepare("range_filter", {"x": x, "r": r}, {}, axis, threads)
    hi, lo, filt, result = _band_outputs("range_filter", xs, out, (xs, rs))
    _engine.batch_range_filter(xs.rows, rs.rows, hi, lo, filt, workers)
    return cast(BatchResult, _frame_out(xs, result, "range_filter"))


# <generated: batch sarvinto_swing>
@overload
def sarvinto_swing(arr: NDArray[Any], swing_period: int, swing_multiplier: float, *, axis: int = ...,
                   threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
                   out: Optional[NDArray[np.float64]] = ...) -> NDArray[np.float64]: ...
@overload
def sarvinto_swing(arr: Sequence[ArrayLike], swing_period: int, swing_multiplier: float, *, axis: int = ...,
                   threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
                   out: Optional[Sequence[NDArray[np.float64]]] = ...) -> List[NDArray[np.float64]]: ...
@overload
def sarvinto_swing(arr: pd.DataFrame, swing_period: int, swing_multiplier: float, *, axis: int = ...,
                   threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
                   out: None = ...) -> Dict[str, pd.DataFrame]: ...
# </generated: batch sarvinto_swing>
@_with_policy
def sarvinto_swing(arr: Universe, swing_period: int, swing_multiplier: float, *, axis: int = -1,
                   threads: Optional[int] = None, out: Any = None) -> BatchResult:
    """:func:`corvane.sarvinto_swing` of every series: the range filter within its own range_size.

    Parameters
    ----------
    arr : numpy.ndarray, list of series or pandas.DataFrame
        The series, as for :func:`range_size`.
    swing_period : int
        The range_size period, at least 1.
    swing_multiplier : float
        The range_size multiplier, finite and at least 0.
    axis, threads, out
        As for :func:`ewma`.

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or dict of pandas.DataFrame
        As for :func:`range_filter`.
    """
    _, (series,), checked, workers = _prepare(
        "sarvinto_swing", {"arr": arr},
        {"swing_period": swing_period, "swing_multiplier": swing_multiplier}, axis, threads)
    w1, w2 = _range_weights(checked["swing_period"] if series.lengths else 1)  # as in ema
    hi, lo, filt, result = _band_outputs("sarvinto_swing", series, out, (series,))
    _engine.batch_sarvinto_swing(series.rows, None, hi, lo, filt, workers, w1, w2,
                                 checked["swing_multiplier"])
    return cast(BatchResult, _frame_out(series, result, "sarvinto_swing"))


# <generated: batch halftrend>
@overload
def halftrend(high: NDArray[Any], low: NDArray[Any], close: NDArray[Any], tr: NDArray[Any],
              amplitude: int = ..., channel_deviation: float = ..., *, axis: int = ...,
              threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
              out: Optional[Mapping[str, Any]] = ...) -> HalftrendArrays: ...
@overload
def halftrend(high: Sequence[ArrayLike], low: Sequence[ArrayLike], close: Sequence[ArrayLike],
              tr: Sequence[ArrayLike], amplitude: int = ..., channel_deviation: float = ..., *,
              axis: int = ..., threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
              out: Optional[Sequence[Mapping[str, Any]]] = ...) -> List[HalftrendArrays]: ...
@overload
def halftrend(high: pd.DataFrame, low: pd.DataFrame, close: pd.DataFrame, tr: pd.DataFrame,
              amplitude: int = ..., channel_deviation: float = ..., *, axis: int = ...,
              threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
              out: None = ...) -> Dict[str, pd.DataFrame]: ...
# </generated: batch halftrend>
@_with_policy
def halftrend(high: Universe, low: Universe, close: Universe, tr: Universe, amplitude: int = 2,
              channel_deviation: float = 2.0, *, axis: int = -1,
              threads: Optional[int] = None, out: Any = None) -> Any:
    """:func:`corvane.halftrend` of every symbol.

    Parameters
    ----------
    high, low, close, tr : numpy.ndarray, list of series or pandas.DataFrame
        The bars, all given alike (2-D arrays of one shape, lists of equally long series, or
        DataFrames on one index and columns); converted to float32.
    amplitude : int, optional
        The window of the price extremes, from 1 to the bars of the shortest series.
    channel_deviation : float, optional
        The channel width in units of half ``tr``, finite and at least 0.
    axis, threads
        As for :func:`ewma`; ``axis`` applies to all four.
    out : dict or list of dict, optional
        Arrays to write the result into, keyed as the result (for a list of series, one such dict
        per series), each of its output's shape and dtype (``buy``/``sell`` NumPy's default
        integer), C-contiguous and writable; see :func:`ewma`.

    Returns
    -------
    dict or list of dict
        For 2-D input one dict with the module's keys ("halftrend", "atrHigh", "atrLow",
        "arrowUp", "arrowDown", "buy", "sell"), each a (symbols, bars) array; for lists one such
        dict of 1-D arrays per series, as the module returns it; for DataFrames one DataFrame per
        key.
    """
    entry, sets, checked, workers = _prepare(
        "halftrend", {"high": high, "low": low, "close": close, "tr": tr},
        {"amplitude": amplitude, "channel_deviation": channel_deviation}, axis, threads)
    dtypes = {o.name: np.dtype(np.float32 if o.dtype == "float32" else _FLAG_DTYPE) for o in entry.outputs}
    outputs = _keyed_results("halftrend", sets, out, dtypes)
    _engine.batch_halftrend(*(s.rows for s in sets), *outputs, checked["amplitude"],
                            checked["channel_deviation"], workers)
    keys = entry.output_names
    if sets[0].ragged:
        return [dict(zip(keys, arrays)) for arrays in zip(*outputs)]
    return cast(Dict[str, np.ndarray], _frame_out(sets[0], dict(zip(keys, outputs)), "halftrend"))


def _keyed_results(name: str, sets: Sequence[_Series], out: Any, dtypes: Dict[str, Any]) -> List[Any]:
    """One result per output (a 2-D array, or a list of arrays for a list of series): the caller's
    `out`, checked, or fresh ones."""
    if out is None:
        return [_empty(sets[0], dtype) for dtype in dtypes.values()]
    if len(dtypes) == 1:
        given, arrays = _out_series(name, sets[0], out, next(iter(dtypes.values())))
        _no_overlap(name, arrays, sets)
        return [given]
    by_output, arrays = _out_keyed(name, sets[0], out, dtypes)
    _no_overlap(name, arrays, sets)
    return by_output


def _kernel(name: str, data: Dict[str, Any], params: Dict[str, Any], axis: Any, threads: Any,
            out: Any = None) -> Any:
    """A kernel indicator of every series: one float64 array per output, as the function's."""
    entry, sets, checked, workers = _prepare(name, data, params, axis, threads)
    outs = _keyed_results(name, sets, out, {o.name: np.dtype(np.float64) for o in entry.outputs})
    _engine.batch_kernel(name, tuple(s.rows for s in sets), tuple(outs), tuple(checked.values()),
                         workers)
    if len(outs) == 1:
        return _frame_out(sets[0], outs[0], name)
    if sets[0].ragged:
        return [dict(zip(entry.output_names, arrays)) for arrays in zip(*outs)]
    return _frame_out(sets[0], dict(zip(entry.output_names, outs)), name)


# <generated: batch kernels>
__all__ += ["true_range", "atr", "williams_r", "cci", "macd", "rsi", "obv", "adx", "keltner", "supertrend", "vwap", "donchian", "bollinger", "stochastic"]

@overload
def true_range(high: NDArray[Any], low: NDArray[Any], close: NDArray[Any], *, axis: int = ...,
               threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
               out: Optional[NDArray[np.float64]] = ...) -> NDArray[np.float64]: ...
@overload
def true_range(high: Sequence[ArrayLike], low: Sequence[ArrayLike], close: Sequence[ArrayLike], *,
               axis: int = ..., threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
               out: Optional[Sequence[NDArray[np.float64]]] = ...) -> List[NDArray[np.float64]]: ...
@overload
def true_range(high: pd.DataFrame, low: pd.DataFrame, close: pd.DataFrame, *, axis: int = ...,
               threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
               out: None = ...) -> pd.DataFrame: ...
@_with_policy
def true_range(high: Universe, low: Universe, close: Universe, *, axis: int = -1,
               threads: Optional[int] = None, out: Any = None) -> Any:
    """true_range of every series, as :func:`corvane_tools.true_range`.

    True range: the largest of high - low and the distances of high and low from the previous close.

    Parameters
    ----------
    high : numpy.ndarray, list of series or pandas.DataFrame
        Bar highs.
    low : numpy.ndarray, list of series or pandas.DataFrame
        Bar lows.
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('true_range', {"high": high, "low": low, "close": close}, {}, axis, threads, out)


@overload
def atr(high: NDArray[Any], low: NDArray[Any], close: NDArray[Any], period: int = ..., *, axis: int = ...,
        threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
        out: Optional[NDArray[np.float64]] = ...) -> NDArray[np.float64]: ...
@overload
def atr(high: Sequence[ArrayLike], low: Sequence[ArrayLike], close: Sequence[ArrayLike], period: int = ..., *,
        axis: int = ..., threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
        out: Optional[Sequence[NDArray[np.float64]]] = ...) -> List[NDArray[np.float64]]: ...
@overload
def atr(high: pd.DataFrame, low: pd.DataFrame, close: pd.DataFrame, period: int = ..., *, axis: int = ...,
        threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
        out: None = ...) -> pd.DataFrame: ...
@_with_policy
def atr(high: Universe, low: Universe, close: Universe, period: int = 14, *, axis: int = -1,
        threads: Optional[int] = None, out: Any = None) -> Any:
    """atr of every series, as :func:`corvane_tools.atr`.

    Average true range as TA-Lib's ATR: Wilder's smoothing of the true range, seeded with the mean of the first period true ranges (which start at bar 1).

    Parameters
    ----------
    high : numpy.ndarray, list of series or pandas.DataFrame
        Bar highs.
    low : numpy.ndarray, list of series or pandas.DataFrame
        Bar lows.
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    period : int, default 14
        smoothing period in bars (an integer of at least 1).
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('atr', {"high": high, "low": low, "close": close}, {"period": period}, axis, threads, out)


@overload
def williams_r(high: NDArray[Any], low: NDArray[Any], close: NDArray[Any], period: int = ..., *,
               axis: int = ..., threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
               out: Optional[NDArray[np.float64]] = ...) -> NDArray[np.float64]: ...
@overload
def williams_r(high: Sequence[ArrayLike], low: Sequence[ArrayLike], close: Sequence[ArrayLike],
               period: int = ..., *, axis: int = ..., threads: Optional[int] = ..., nan: str = ...,
               placeholders: str = ...,
               out: Optional[Sequence[NDArray[np.float64]]] = ...) -> List[NDArray[np.float64]]: ...
@overload
def williams_r(high: pd.DataFrame, low: pd.DataFrame, close: pd.DataFrame, period: int = ..., *,
               axis: int = ..., threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
               out: None = ...) -> pd.DataFrame: ...
@_with_policy
def williams_r(high: Universe, low: Universe, close: Universe, period: int = 14, *, axis: int = -1,
               threads: Optional[int] = None, out: Any = None) -> Any:
    """williams_r of every series, as :func:`corvane_tools.williams_r`.

    Williams %R as TA-Lib's WILLR: (highest high - close) / (highest high - lowest low) * -100 over the last period bars; a window without range gives -50, a NaN bar in the window NaN.

    Parameters
    ----------
    high : numpy.ndarray, list of series or pandas.DataFrame
        Bar highs.
    low : numpy.ndarray, list of series or pandas.DataFrame
        Bar lows.
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    period : int, default 14
        window length in bars (an integer of at least 1).
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('williams_r', {"high": high, "low": low, "close": close}, {"period": period}, axis, threads, out)


@overload
def cci(high: NDArray[Any], low: NDArray[Any], close: NDArray[Any], period: int = ..., *, axis: int = ...,
        threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
        out: Optional[NDArray[np.float64]] = ...) -> NDArray[np.float64]: ...
@overload
def cci(high: Sequence[ArrayLike], low: Sequence[ArrayLike], close: Sequence[ArrayLike], period: int = ..., *,
        axis: int = ..., threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
        out: Optional[Sequence[NDArray[np.float64]]] = ...) -> List[NDArray[np.float64]]: ...
@overload
def cci(high: pd.DataFrame, low: pd.DataFrame, close: pd.DataFrame, period: int = ..., *, axis: int = ...,
        threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
        out: None = ...) -> pd.DataFrame: ...
@_with_policy
def cci(high: Universe, low: Universe, close: Universe, period: int = 20, *, axis: int = -1,
        threads: Optional[int] = None, out: Any = None) -> Any:
    """cci of every series, as :func:`corvane_tools.cci`.

    Commodity channel index as TA-Lib's CCI: (tp - mean(tp)) / (0.015 * mean absolute deviation of tp) over the last period bars, tp = (high + low + close) / 3; a window of equal typical prices gives 0.

    Parameters
    ----------
    high : numpy.ndarray, list of series or pandas.DataFrame
        Bar highs.
    low : numpy.ndarray, list of series or pandas.DataFrame
        Bar lows.
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    period : int, default 20
        window length in bars (an integer of at least 2).
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('cci', {"high": high, "low": low, "close": close}, {"period": period}, axis, threads, out)


@overload
def macd(close: NDArray[Any], fast: int = ..., slow: int = ..., signal: int = ..., *, axis: int = ...,
         threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
         out: Optional[Mapping[str, Any]] = ...) -> Dict[str, NDArray[np.float64]]: ...
@overload
def macd(close: Sequence[ArrayLike], fast: int = ..., slow: int = ..., signal: int = ..., *, axis: int = ...,
         threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
         out: Optional[Sequence[Mapping[str, Any]]] = ...) -> List[Dict[str, NDArray[np.float64]]]: ...
@overload
def macd(close: pd.DataFrame, fast: int = ..., slow: int = ..., signal: int = ..., *, axis: int = ...,
         threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
         out: None = ...) -> Dict[str, pd.DataFrame]: ...
@_with_policy
def macd(close: Universe, fast: int = 12, slow: int = 26, signal: int = 9, *, axis: int = -1,
         threads: Optional[int] = None, out: Any = None) -> Any:
    """macd of every series, as :func:`corvane_tools.macd`.

    MACD as TA-Lib's: the fast EMA minus the slow EMA of the closes, its signal EMA and the histogram (their difference); each EMA seeded with a mean, both price EMAs from bar slow - 1.

    Parameters
    ----------
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    fast : int, default 12
        fast EMA period in bars (an integer of at least 2).
    slow : int, default 26
        slow EMA period in bars (a fast above it is swapped) (an integer of at least 2).
    signal : int, default 9
        signal EMA period in bars (an integer of at least 1).
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('macd', {"close": close}, {"fast": fast, "slow": slow, "signal": signal}, axis, threads, out)


@overload
def rsi(close: NDArray[Any], period: int = ..., *, axis: int = ..., threads: Optional[int] = ...,
        nan: str = ..., placeholders: str = ...,
        out: Optional[NDArray[np.float64]] = ...) -> NDArray[np.float64]: ...
@overload
def rsi(close: Sequence[ArrayLike], period: int = ..., *, axis: int = ..., threads: Optional[int] = ...,
        nan: str = ..., placeholders: str = ...,
        out: Optional[Sequence[NDArray[np.float64]]] = ...) -> List[NDArray[np.float64]]: ...
@overload
def rsi(close: pd.DataFrame, period: int = ..., *, axis: int = ..., threads: Optional[int] = ...,
        nan: str = ..., placeholders: str = ..., out: None = ...) -> pd.DataFrame: ...
@_with_policy
def rsi(close: Universe, period: int = 14, *, axis: int = -1, threads: Optional[int] = None,
        out: Any = None) -> Any:
    """rsi of every series, as :func:`corvane_tools.rsi`.

    Relative strength index as TA-Lib's RSI: Wilder's smoothing of the gains and losses, 100 * gain / (gain + loss); 50 on flat prices.

    Parameters
    ----------
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    period : int, default 14
        smoothing period in bars (an integer of at least 2).
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('rsi', {"close": close}, {"period": period}, axis, threads, out)


@overload
def obv(close: NDArray[Any], volume: NDArray[Any], *, axis: int = ..., threads: Optional[int] = ...,
        nan: str = ..., placeholders: str = ...,
        out: Optional[NDArray[np.float64]] = ...) -> NDArray[np.float64]: ...
@overload
def obv(close: Sequence[ArrayLike], volume: Sequence[ArrayLike], *, axis: int = ...,
        threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
        out: Optional[Sequence[NDArray[np.float64]]] = ...) -> List[NDArray[np.float64]]: ...
@overload
def obv(close: pd.DataFrame, volume: pd.DataFrame, *, axis: int = ..., threads: Optional[int] = ...,
        nan: str = ..., placeholders: str = ..., out: None = ...) -> pd.DataFrame: ...
@_with_policy
def obv(close: Universe, volume: Universe, *, axis: int = -1, threads: Optional[int] = None,
        out: Any = None) -> Any:
    """obv of every series, as :func:`corvane_tools.obv`.

    On-balance volume as TA-Lib's OBV: the running sum of the volume of up bars minus that of down bars, from bar 0's volume.

    Parameters
    ----------
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    volume : numpy.ndarray, list of series or pandas.DataFrame
        Bar volumes.
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('obv', {"close": close, "volume": volume}, {}, axis, threads, out)


@overload
def adx(high: NDArray[Any], low: NDArray[Any], close: NDArray[Any], period: int = ..., *, axis: int = ...,
        threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
        out: Optional[Mapping[str, Any]] = ...) -> Dict[str, NDArray[np.float64]]: ...
@overload
def adx(high: Sequence[ArrayLike], low: Sequence[ArrayLike], close: Sequence[ArrayLike], period: int = ..., *,
        axis: int = ..., threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
        out: Optional[Sequence[Mapping[str, Any]]] = ...) -> List[Dict[str, NDArray[np.float64]]]: ...
@overload
def adx(high: pd.DataFrame, low: pd.DataFrame, close: pd.DataFrame, period: int = ..., *, axis: int = ...,
        threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
        out: None = ...) -> Dict[str, pd.DataFrame]: ...
@_with_policy
def adx(high: Universe, low: Universe, close: Universe, period: int = 14, *, axis: int = -1,
        threads: Optional[int] = None, out: Any = None) -> Any:
    """adx of every series, as :func:`corvane_tools.adx`.

    Average directional index with its directional indicators, as TA-Lib's ADX, PLUS_DI and MINUS_DI.

    Parameters
    ----------
    high : numpy.ndarray, list of series or pandas.DataFrame
        Bar highs.
    low : numpy.ndarray, list of series or pandas.DataFrame
        Bar lows.
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    period : int, default 14
        smoothing period in bars (an integer of at least 2).
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('adx', {"high": high, "low": low, "close": close}, {"period": period}, axis, threads, out)


@overload
def keltner(high: NDArray[Any], low: NDArray[Any], close: NDArray[Any], period: int = ..., k: float = ..., *,
            axis: int = ..., threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
            out: Optional[Mapping[str, Any]] = ...) -> Dict[str, NDArray[np.float64]]: ...
@overload
def keltner(high: Sequence[ArrayLike], low: Sequence[ArrayLike], close: Sequence[ArrayLike],
            period: int = ..., k: float = ..., *, axis: int = ..., threads: Optional[int] = ...,
            nan: str = ..., placeholders: str = ...,
            out: Optional[Sequence[Mapping[str, Any]]] = ...) -> List[Dict[str, NDArray[np.float64]]]: ...
@overload
def keltner(high: pd.DataFrame, low: pd.DataFrame, close: pd.DataFrame, period: int = ..., k: float = ..., *,
            axis: int = ..., threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
            out: None = ...) -> Dict[str, pd.DataFrame]: ...
@_with_policy
def keltner(high: Universe, low: Universe, close: Universe, period: int = 20, k: float = 2.0, *,
            axis: int = -1, threads: Optional[int] = None, out: Any = None) -> Any:
    """keltner of every series, as :func:`corvane_tools.keltner`.

    Keltner channel: TA-Lib's EMA of the closes, plus and minus k times TA-Lib's ATR over the same period.

    Parameters
    ----------
    high : numpy.ndarray, list of series or pandas.DataFrame
        Bar highs.
    low : numpy.ndarray, list of series or pandas.DataFrame
        Bar lows.
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    period : int, default 20
        EMA and ATR period in bars (an integer of at least 1).
    k : float, default 2.0
        band width in ATRs (k >= 0).
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('keltner', {"high": high, "low": low, "close": close}, {"period": period, "k": k}, axis, threads, out)


@overload
def supertrend(high: NDArray[Any], low: NDArray[Any], close: NDArray[Any], period: int = ..., k: float = ...,
               *, axis: int = ..., threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
               out: Optional[Mapping[str, Any]] = ...) -> Dict[str, NDArray[np.float64]]: ...
@overload
def supertrend(high: Sequence[ArrayLike], low: Sequence[ArrayLike], close: Sequence[ArrayLike],
               period: int = ..., k: float = ..., *, axis: int = ..., threads: Optional[int] = ...,
               nan: str = ..., placeholders: str = ...,
               out: Optional[Sequence[Mapping[str, Any]]] = ...) -> List[Dict[str, NDArray[np.float64]]]: ...
@overload
def supertrend(high: pd.DataFrame, low: pd.DataFrame, close: pd.DataFrame, period: int = ..., k: float = ...,
               *, axis: int = ..., threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
               out: None = ...) -> Dict[str, pd.DataFrame]: ...
@_with_policy
def supertrend(high: Universe, low: Universe, close: Universe, period: int = 10, k: float = 3.0, *,
               axis: int = -1, threads: Optional[int] = None, out: Any = None) -> Any:
    """supertrend of every series, as :func:`corvane_tools.supertrend`.

    SuperTrend: bands hl2 +/- k * ATR carried over from bar to bar; the line follows the lower band in an up trend and the upper band in a down trend.

    Parameters
    ----------
    high : numpy.ndarray, list of series or pandas.DataFrame
        Bar highs.
    low : numpy.ndarray, list of series or pandas.DataFrame
        Bar lows.
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    period : int, default 10
        ATR period in bars (an integer of at least 1).
    k : float, default 3.0
        band width in ATRs (k >= 0).
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('supertrend', {"high": high, "low": low, "close": close}, {"period": period, "k": k}, axis, threads, out)


@overload
def vwap(high: NDArray[Any], low: NDArray[Any], close: NDArray[Any], volume: NDArray[Any],
         anchor: NDArray[Any], *, axis: int = ..., threads: Optional[int] = ..., nan: str = ...,
         placeholders: str = ..., out: Optional[NDArray[np.float64]] = ...) -> NDArray[np.float64]: ...
@overload
def vwap(high: Sequence[ArrayLike], low: Sequence[ArrayLike], close: Sequence[ArrayLike],
         volume: Sequence[ArrayLike], anchor: Sequence[ArrayLike], *, axis: int = ...,
         threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
         out: Optional[Sequence[NDArray[np.float64]]] = ...) -> List[NDArray[np.float64]]: ...
@overload
def vwap(high: pd.DataFrame, low: pd.DataFrame, close: pd.DataFrame, volume: pd.DataFrame,
         anchor: pd.DataFrame, *, axis: int = ..., threads: Optional[int] = ..., nan: str = ...,
         placeholders: str = ..., out: None = ...) -> pd.DataFrame: ...
@_with_policy
def vwap(high: Universe, low: Universe, close: Universe, volume: Universe, anchor: Universe, *,
         axis: int = -1, threads: Optional[int] = None, out: Any = None) -> Any:
    """vwap of every series, as :func:`corvane_tools.vwap`.

    Volume-weighted average price of the typical price (high + low + close) / 3, restarted at every session: at each date of a DatetimeIndex, or wherever the anchor labels change.

    Parameters
    ----------
    high : numpy.ndarray, list of series or pandas.DataFrame
        Bar highs.
    low : numpy.ndarray, list of series or pandas.DataFrame
        Bar lows.
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    volume : numpy.ndarray, list of series or pandas.DataFrame
        Bar volumes.
    anchor : numpy.ndarray, list of series or pandas.DataFrame
        Session labels, one per bar: a session starts wherever the label changes (each NaN label alone); the function surface also takes "session", a new session at each date of the input's DatetimeIndex.
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('vwap', {"high": high, "low": low, "close": close, "volume": volume, "anchor": anchor}, {}, axis, threads, out)


@overload
def donchian(high: NDArray[Any], low: NDArray[Any], period: int = ..., *, axis: int = ...,
             threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
             out: Optional[Mapping[str, Any]] = ...) -> Dict[str, NDArray[np.float64]]: ...
@overload
def donchian(high: Sequence[ArrayLike], low: Sequence[ArrayLike], period: int = ..., *, axis: int = ...,
             threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
             out: Optional[Sequence[Mapping[str, Any]]] = ...) -> List[Dict[str, NDArray[np.float64]]]: ...
@overload
def donchian(high: pd.DataFrame, low: pd.DataFrame, period: int = ..., *, axis: int = ...,
             threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
             out: None = ...) -> Dict[str, pd.DataFrame]: ...
@_with_policy
def donchian(high: Universe, low: Universe, period: int = 20, *, axis: int = -1,
             threads: Optional[int] = None, out: Any = None) -> Any:
    """donchian of every series, as :func:`corvane_tools.donchian`.

    Donchian channel: the highest high and the lowest low of the last period bars, and their mean; a NaN bar in the window gives NaN.

    Parameters
    ----------
    high : numpy.ndarray, list of series or pandas.DataFrame
        Bar highs.
    low : numpy.ndarray, list of series or pandas.DataFrame
        Bar lows.
    period : int, default 20
        window length in bars (an integer of at least 1).
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('donchian', {"high": high, "low": low}, {"period": period}, axis, threads, out)


@overload
def bollinger(close: NDArray[Any], period: int = ..., k: float = ..., *, axis: int = ...,
              threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
              out: Optional[Mapping[str, Any]] = ...) -> Dict[str, NDArray[np.float64]]: ...
@overload
def bollinger(close: Sequence[ArrayLike], period: int = ..., k: float = ..., *, axis: int = ...,
              threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
              out: Optional[Sequence[Mapping[str, Any]]] = ...) -> List[Dict[str, NDArray[np.float64]]]: ...
@overload
def bollinger(close: pd.DataFrame, period: int = ..., k: float = ..., *, axis: int = ...,
              threads: Optional[int] = ..., nan: str = ..., placeholders: str = ...,
              out: None = ...) -> Dict[str, pd.DataFrame]: ...
@_with_policy
def bollinger(close: Universe, period: int = 20, k: float = 2.0, *, axis: int = -1,
              threads: Optional[int] = None, out: Any = None) -> Any:
    """bollinger of every series, as :func:`corvane_tools.bollinger`.

    Bollinger bands as TA-Lib's BBANDS (simple average): the mean of the last period closes, plus and minus k population standard deviations about it; a window of equal closes gives three lines on the close.

    Parameters
    ----------
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    period : int, default 20
        window length in bars (an integer of at least 1).
    k : float, default 2.0
        band half-width in standard deviations (k >= 0).
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('bollinger', {"close": close}, {"period": period, "k": k}, axis, threads, out)


@overload
def stochastic(high: NDArray[Any], low: NDArray[Any], close: NDArray[Any], k: int = ..., k_smooth: int = ...,
               d: int = ..., *, axis: int = ..., threads: Optional[int] = ..., nan: str = ...,
               placeholders: str = ...,
               out: Optional[Mapping[str, Any]] = ...) -> Dict[str, NDArray[np.float64]]: ...
@overload
def stochastic(high: Sequence[ArrayLike], low: Sequence[ArrayLike], close: Sequence[ArrayLike], k: int = ...,
               k_smooth: int = ..., d: int = ..., *, axis: int = ..., threads: Optional[int] = ...,
               nan: str = ..., placeholders: str = ...,
               out: Optional[Sequence[Mapping[str, Any]]] = ...) -> List[Dict[str, NDArray[np.float64]]]: ...
@overload
def stochastic(high: pd.DataFrame, low: pd.DataFrame, close: pd.DataFrame, k: int = ..., k_smooth: int = ...,
               d: int = ..., *, axis: int = ..., threads: Optional[int] = ..., nan: str = ...,
               placeholders: str = ..., out: None = ...) -> Dict[str, pd.DataFrame]: ...
@_with_policy
def stochastic(high: Universe, low: Universe, close: Universe, k: int = 14, k_smooth: int = 3, d: int = 3, *,
               axis: int = -1, threads: Optional[int] = None, out: Any = None) -> Any:
    """stochastic of every series, as :func:`corvane_tools.stochastic`.

    Slow stochastic as TA-Lib's STOCH (simple averages): fast %K = (close - lowest low) / (highest high - lowest low) * 100 over k bars, %K its mean over k_smooth bars, %D the mean of %K over d bars; a window without range gives a fast %K of 50.

    Parameters
    ----------
    high : numpy.ndarray, list of series or pandas.DataFrame
        Bar highs.
    low : numpy.ndarray, list of series or pandas.DataFrame
        Bar lows.
    close : numpy.ndarray, list of series or pandas.DataFrame
        Bar closes.
    k : int, default 14
        bars of the high-low window (an integer of at least 1).
    k_smooth : int, default 3
        bars of the mean that smooths fast %K into %K (an integer of at least 1).
    d : int, default 3
        bars of the mean of %K that gives %D (an integer of at least 1).
    axis, threads, out
        As for :func:`ewma` (``out`` keyed by output where there are several).

    Returns
    -------
    numpy.ndarray, list of numpy.ndarray or pandas.DataFrame
        float64, the shape of the series; with several outputs, a dict of them by output.
    """
    return _kernel('stochastic', {"high": high, "low": low, "close": close}, {"k": k, "k_smooth": k_smooth, "d": d}, axis, threads, out)
# </generated: batch kernels>


# --- missing bars, bar-0 placeholders and short series, per series --------------------------

def _policy_call(plain: Any, entry: R.Indicator, a: Dict[str, Any], nan: str,
                 placeholders: str) -> Any:
    """`plain` (the module's values of every series) with the companion's data policy.

    Universes that need nothing of it (no missing bars, no stand-ins to blank, every series long
    enough) take the plain call. The others run as a list of the series cut to their existing bars,
    each result put back on its bars, then in the input's form.
    """
    # out= takes the universe's result: the series run again over their existing bars write
    # into fresh arrays, copied over.
    out = a.pop("out", None)
    names = [i.name for i in entry.inputs]
    ax = _axis(entry.name, a.get("axis", -1))
    sets = [_series(entry, n, a[n], ax) for n in names]
    for other, key in zip(sets[1:], names[1:]):
        _same_layout(entry.name, other, sets[0], key, names[0])
    checked = R.check(entry, **{k: a[k] for k in entry.param_names if k in a})
    _threads(entry.name, a.get("threads"))
    first = sets[0]
    if first.frame is not None:
        R.check_order(entry, first.frame[0])
    need = entry.first_bars(checked)
    count = len(first.lengths)
    if first.ragged:
        dirty = [s for s in range(count) if first.lengths[s] < need]
        gaps = [z for z, i in zip(sets, entry.inputs) if i.gaps]
        if nan != "propagate":
            dirty += [s for s in range(count) if s not in dirty
                      and any(np.isnan(z.rows[s]).any() for z in gaps)]
    else:
        width = first.rows.shape[1]
        if width < need:
            dirty = list(range(count))
        elif nan != "propagate" and count:
            bad = np.zeros(count, dtype=bool)
            for z, i in zip(sets, entry.inputs):
                if i.gaps:
                    bad |= np.isnan(z.rows).any(axis=1)
            dirty = [int(s) for s in np.flatnonzero(bad)]
        else:
            dirty = []
    if nan == "raise" and dirty:
        for s in sorted(dirty):
            rows = {n: z.rows[s] for n, z in zip(names, sets)}
            missing = R.missing_bars(entry, rows)
            if missing is not None and missing.any():
                at = int(np.flatnonzero(missing)[0])
                label = (None if first.frame is None or isinstance(first.frame[0], P.Rows)
                         else first.frame[0][at])
                series = (f"{names[0]}[{s}]" if first.frame is None
                          else f"{names[0]}[{list(first.frame[1])[s]!r}]")
                R.fail_missing(entry, rows, at, label, series)
    if out is not None and (first.frame is not None or (dirty and (first.ragged or len(dirty) == count))):
        # Checked as the plain call checks it (a frame's out is refused there) before the work.
        _check_out(entry, sets, out, checked)
        if first.frame is not None:
            return None
    if not dirty or (not first.ragged and len(dirty) < count):
        # Every series long enough: the whole universe in one call, then the series with missing
        # bars again, each over its existing bars, written over their rows.
        result = plain(**a) if out is None else plain(**a, out=out)
        if placeholders == "blank" and any(o.bar0 for o in entry.outputs):
            _blank_first(entry, result)
        if dirty:
            framed = first.frame is not None
            for s, cols in zip(dirty, _series_columns(plain, entry, a, sets, checked, need, nan,
                                                      placeholders, dirty, trim=not framed)):
                _write_row(entry, result, s, cols, framed)
        return result
    result = _per_series(plain, entry, a, sets, checked, need, nan, placeholders)
    if out is None:
        return result
    _copy_into(out, result)
    return out


def _check_out(entry: R.Indicator, sets: List[_Series], out: Any, checked: Dict[str, Any]) -> None:
    """The caller's `out` checked with the plain call's rules and messages, computing nothing: the
    plain call would also refuse a series too short for a first value, which the policy takes."""
    name, first = entry.name, sets[0]
    if entry.output_names == ("high_band", "low_band", "filter"):
        _, arrays = _out_series(name, first, out, np.float64, bands=True)
    elif len(entry.outputs) > 1:
        dtypes = {o.name: np.dtype(_FLAG_DTYPE if o.dtype == "flag" else o.dtype) for o in entry.outputs}
        _, arrays = _out_keyed(name, first, out, dtypes)
    else:
        count = None
        if name == "ema":  # the full windows only
            period = int(checked["period"])
            count = lambda n: max(n - period + 1, 0)  # noqa: E731
        _, arrays = _out_series(name, first, out, np.dtype(entry.outputs[0].dtype), count)
    _no_overlap(name, arrays, sets)


def _copy_into(out: Any, result: Any) -> None:
    """The per-series result written into the caller's arrays, of the same structure."""
    if isinstance(out, dict):
        for key in out:
            _copy_into(out[key], result[key])
    elif isinstance(out, np.ndarray):
        np.copyto(out, result)
    else:
        for o, r in zip(out, result):
            _copy_into(o, r)


def _write_row(entry: R.Indicator, result: Any, s: int, cols: List[np.ndarray], framed: bool) -> None:
    """Series `s`'s outputs written into a plain result (arrays, bands, dicts or DataFrames)."""
    for k, (o, values) in enumerate(zip(entry.outputs, cols)):
        target = result[o.name] if isinstance(result, dict) else result
        if framed and P.is_frame(target):
            _replace_column(target, s, values)
        elif framed:
            target.iloc[:, s] = values
        elif target.ndim == 3:  # (symbols, bars, 3): the bands
            target[s, :, k] = values
        else:
            target[s] = values


def _replace_column(table: Any, k: int, values: np.ndarray) -> None:
    """Column `k` of a polars result replaced in place (polars frames take no item writes)."""
    table.replace_column(k, P.column(table.columns[k], values))


def _blank_first(entry: R.Indicator, result: Any) -> None:
    """Bar 0's stand-ins of a fresh plain result set in place: NaN, 0 for the signals."""
    if isinstance(result, list):
        for one in result:
            _blank_first(entry, one)
        return
    for k, o in enumerate(entry.outputs):
        if not o.bar0:
            continue
        value = 0 if o.bar0 == "zero" else np.nan
        if isinstance(result, dict):
            part = result[o.name]
            if F.is_frame(part):
                if len(part):
                    part.iloc[0] = value
            elif P.is_frame(part):
                for k_col in range(part.width if len(part) else 0):
                    values = part.to_series(k_col).to_numpy().copy()
                    values[0] = value
                    _replace_column(part, k_col, values)
            elif part.shape[-1]:
                part[..., 0] = value
        elif result.ndim == 3:  # (symbols, bars, 3)
            if result.shape[1]:
                result[:, 0, k] = value
        elif result.shape[0]:  # one series' (bars, 3)
            result[0, k] = value


def _per_series(plain: Any, entry: R.Indicator, a: Dict[str, Any], sets: List[_Series],
                checked: Dict[str, Any], need: int, nan: str, placeholders: str) -> Any:
    count = len(sets[0].lengths)
    columns = _series_columns(plain, entry, a, sets, checked, need, nan, placeholders,
                              list(range(count)), trim=True)
    return _assemble(entry, sets[0], columns)


def _series_columns(plain: Any, entry: R.Indicator, a: Dict[str, Any], sets: List[_Series],
                    checked: Dict[str, Any], need: int, nan: str, placeholders: str,
                    which: List[int], trim: bool) -> List[List[np.ndarray]]:
    """The outputs of the series `which`, each run over its existing bars and put back on all.

    ``trim`` cuts ema's bars before its first full window, as the module's ema gives them.
    """
    from . import _policy as P

    names = [i.name for i in entry.inputs]
    first = sets[0]
    keeps: List[Any] = []
    compact: Dict[str, List[np.ndarray]] = {n: [] for n in names}
    run: List[int] = []
    for s in which:
        rows = [z.rows[s] for z in sets]
        keep = None
        if nan != "propagate" and first.lengths[s]:
            missing = R.missing_bars(entry, dict(zip(names, rows)))
            if missing is not None and missing.any():
                keep = ~missing
                rows = [r[keep] for r in rows]
        keeps.append(keep)
        if rows[0].shape[0] >= need:
            run.append(s)
            for n, r in zip(names, rows):
                compact[n].append(np.ascontiguousarray(r))
    results = plain(**{**a, **compact, "axis": -1}) if run else []
    columns: List[List[np.ndarray]] = []
    done = dict(zip(run, results))
    for s, keep in zip(which, keeps):
        n_all = first.lengths[s]
        if s in done:
            cols = P.columns_of(entry, done[s])
            n_have = n_all if keep is None else int(keep.sum())
            cols = [F.pad_front(c, n_have) for c in cols]
            if placeholders == "blank":
                cols = P.blank(entry, cols)
            if keep is not None:
                cols = P.expand(entry, cols, keep)
        else:
            cols = P.nothing(entry, n_all)
        if trim and entry.name == "ema":  # the module's ema gives the full windows only
            cut = min(n_all, int(checked["period"]) - 1)
            cols = [c[cut:] for c in cols]
        columns.append(cols)
    return columns


def _assemble(entry: R.Indicator, first: _Series, columns: List[List[np.ndarray]]) -> Any:
    """Per-series results (one array per output) in the form the plain call gives."""
    from . import _policy as P

    keys = entry.output_names
    bands = keys == ("high_band", "low_band", "filter")
    if first.ragged:
        if bands:
            return [P.shape(entry, cols, None) for cols in columns]
        if len(keys) == 1:
            return [cols[0] for cols in columns]
        return [dict(zip(keys, cols)) for cols in columns]
    count = len(first.lengths)
    width = columns[0][0].shape[0] if columns else first.rows.shape[1]
    stacked = []
    for k, o in enumerate(entry.outputs):
        dtype = columns[0][k].dtype if columns else P.nothing(entry, 0)[k].dtype
        out = np.empty((count, width), dtype=dtype)
        for s, cols in enumerate(columns):
            out[s] = cols[k]
        stacked.append(out)
    if bands:
        block = np.empty((count, 3, width), dtype=np.float64)
        for k in range(3):
            block[:, k, :] = stacked[k]
        result: Any = block.transpose(0, 2, 1)
    elif len(keys) == 1:
        result = stacked[0]
    else:
        result = dict(zip(keys, stacked))
    return _frame_out(first, result, entry.name)


# Every batch function of the registry follows the data policy, whether written here or generated.
for _entry in R.for_surface("batch"):
    _plain = globals().get(_entry.name)
    if _plain is not None and not getattr(_plain, "__policy__", False):
        globals()[_entry.name] = _with_policy(_plain)
