"""pandas in and out: turning Series, DataFrames, arrays and lists into the arrays :mod:`corvane`
takes, and wrapping results back onto the input's index. polars objects go through
:mod:`._polars` at the same two points (values in, results out).

pandas stays optional: it is only looked up in ``sys.modules``, since an object can only be a
pandas object if pandas has been imported already.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Mapping, Optional, Sequence, Union, overload

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray

from . import _polars as P
from ._checks import fail

if TYPE_CHECKING:
    import pandas as pd

    _PandasIndex = pd.Index  # annotations only: pandas stays optional

#: Where results go: a pandas input's index, or the rows of a polars input (which has none).
Index = Union["_PandasIndex", P.Rows]

#: What the indicator functions accept for one price series.
SeriesLike = Union["pd.Series", "pd.DataFrame", ArrayLike]

_NUMERIC_KINDS = "biuf"


def _pandas() -> Any:
    return sys.modules.get("pandas")


def is_series(obj: object) -> bool:
    pd = _pandas()
    return pd is not None and isinstance(obj, pd.Series)


def is_frame(obj: object) -> bool:
    pd = _pandas()
    return pd is not None and isinstance(obj, pd.DataFrame)


def is_table(obj: object) -> bool:
    """A frame whose columns the functions pick by name: pandas or polars."""
    return is_frame(obj) or P.is_frame(obj)


@overload
def frame_column(func: str, frame: pd.DataFrame, name: str) -> pd.Series: ...
@overload
def frame_column(func: str, frame: Any, name: str) -> Any: ...
def frame_column(func: str, frame: Any, name: str) -> Any:
    """The column `name` of `frame` (pandas or polars), matched case-insensitively (Close, CLOSE
    and close all work)."""
    matches = [c for c in frame.columns if isinstance(c, str) and c.lower() == name]
    if len(matches) == 1:
        return frame[matches[0]]
    have = ", ".join(str(c) for c in list(frame.columns)[:8]) or "none"
    if not matches:
        fail(func, f"the DataFrame has no {name!r} column (it has: {have}); name the columns "
             f"open/high/low/close/volume in any case, or pass the series separately", KeyError)
    fail(func, f"the DataFrame has {len(matches)} columns named {name!r} in different cases "
         f"({', '.join(map(str, matches))}); keep one", KeyError)


@dataclass
class Bars:
    """One input converted: the values for corvane and the index to put results on (or None)."""

    values: NDArray[Any]
    index: Optional[Index]

    def __len__(self) -> int:
        return int(self.values.shape[0])


def convert(func: str, name: str, obj: Any, dtype: DTypeLike, *, column: str = "close",
            ndim: int = 1) -> Bars:
    """`obj` as a `dtype` array of `ndim` dimensions, with its pandas index if it had one.

    A DataFrame gives its `column` (case-insensitive) for one-dimensional inputs. The conversion is
    explicit, so float64 prices become float32 for the float32 indicators (one rounding per value).
    """
    index = None
    if obj is None:
        fail(func, f"{name} is None; pass a pandas Series, a NumPy array or a list of numbers",
             TypeError)
    if is_table(obj) and ndim == 1:
        obj = frame_column(func, obj, column)
    if P.is_polars(obj):
        values = P.values(func, name, obj)
        index = P.Rows(values.shape[0])
    elif is_series(obj) or is_frame(obj):
        index = obj.index
        kinds = [obj.dtype.kind] if is_series(obj) else [d.kind for d in obj.dtypes]
        for kind, label in zip(kinds, [obj.dtype] if is_series(obj) else list(obj.dtypes)):
            if kind not in _NUMERIC_KINDS:
                fail(func, f"{name} has dtype {label}; pass numbers, e.g. "
                     f"{name}.astype(float) or pd.to_numeric({name})", TypeError)
        values = obj.to_numpy(dtype=np.float64, na_value=np.nan)
    else:
        try:
            values = np.asarray(obj)
        except (TypeError, ValueError) as exc:
            fail(func, f"{name} cannot be read as an array ({exc}); pass a Series, an array or a "
                 f"list of numbers", TypeError)
        if values.dtype.kind not in _NUMERIC_KINDS:
            fail(func, f"{name} has dtype {values.dtype}; pass numbers (int or float), e.g. "
                 f"np.asarray({name}, dtype=float)", TypeError)
    if values.ndim == 1 and ndim == 2:
        values = values.reshape(-1, 1)
    if values.ndim != ndim:
        want = "one value per bar (1-D)" if ndim == 1 else "rows of bars by columns (2-D)"
        fail(func, f"{name} has {values.ndim} dimensions (shape {values.shape}); pass {want}")
    if np.dtype(dtype) == np.float32 and values.dtype.kind == "f" and values.dtype.itemsize > 4:
        # Checked before the cast, which would turn such values into infinities with a warning.
        with np.errstate(invalid="ignore"):
            over = np.abs(values) > np.finfo(np.float32).max
        if over.any():
            at = int(np.flatnonzero(over.ravel())[0])
            fail(func, f"{name} holds {float(values.ravel()[at])!r}, beyond float32's range (about "
                 f"3.4e38); rescale the values")
    return Bars(np.asarray(values, dtype=dtype), index)


def same_length(func: str, first: str, bars: Bars, others: Mapping[str, Bars]) -> None:
    """Every series has as many bars as the first one, and pandas inputs share its index."""
    for name, other in others.items():
        if len(other) != len(bars):
            fail(func, f"{name} has {len(other)} bars but {first} has {len(bars)}; pass series of "
                 f"equal length, one value per bar")
        if bars.index is not None and other.index is not None and not bars.index.equals(other.index):
            fail(func, f"{name}'s index differs from {first}'s; align them first, e.g. "
                 f"{name}.reindex({first}.index)")


def first_index(*bars: Bars) -> Optional[Index]:
    for b in bars:
        if b.index is not None:
            return b.index
    return None


def series_out(values: NDArray[Any], index: Optional[Index], name: str) -> Any:
    """NumPy in gives NumPy out; pandas in gives a Series on the input's index, polars a Series."""
    if index is None:
        return values
    if isinstance(index, P.Rows):
        return index.series(values, name)
    return _pandas().Series(values, index=index, name=name)


def frame_out(columns: Mapping[str, NDArray[Any]], index: Optional[Index]) -> Any:
    if index is None:
        return dict(columns)
    if isinstance(index, P.Rows):
        return index.frame(columns)
    return _pandas().DataFrame(dict(columns), index=index)


def table_out(values: NDArray[Any], index: Optional[Index], names: Sequence[str]) -> Any:
    """An (n, k) result: the array itself for NumPy input, a DataFrame with `names` for pandas."""
    if index is None:
        return values
    if isinstance(index, P.Rows):
        return index.table(values, names)
    return _pandas().DataFrame(values, index=index, columns=list(names))


def pad_front(values: NDArray[Any], length: int) -> NDArray[Any]:
    """`values` preceded by NaN up to `length` elements: no value exists yet for those bars."""
    missing = length - values.shape[0]
    if missing == 0:
        return values
    out = np.empty(length, dtype=values.dtype)
    out[:missing] = np.nan
    out[missing:] = values
    return out
