"""polars in and out: the values of polars Series and DataFrames, and results made polars again.

polars stays optional: it is only looked up in ``sys.modules``, since an object can only be a
polars object if polars has been imported already. polars has no index: rows align by position,
and a :class:`Rows` stands where a pandas input keeps its index, so the conversion layer puts
results back as polars.

Missing values: a null in becomes NaN (a missing bar); a NaN result (warm-up, missing bars) comes
back as null, polars' missing value, which ``drop_nulls``, ``fill_null`` and ``mean()`` treat as
missing (a NaN would make ``mean()`` NaN).
"""

from __future__ import annotations

import sys
from typing import Any, Iterator, Mapping, Sequence

import numpy as np
from numpy.typing import NDArray

from ._checks import fail


def _pl() -> Any:
    return sys.modules.get("polars")


def is_series(obj: object) -> bool:
    pl = _pl()
    return pl is not None and isinstance(obj, pl.Series)


def is_frame(obj: object) -> bool:
    pl = _pl()
    return pl is not None and isinstance(obj, pl.DataFrame)


def is_polars(obj: object) -> bool:
    return is_series(obj) or is_frame(obj)


def _numeric(dtype: Any) -> bool:
    pl = _pl()
    return bool(dtype.is_numeric()) or dtype == pl.Boolean


def _column_values(func: str, name: str, s: Any) -> NDArray[Any]:
    pl = _pl()
    if not _numeric(s.dtype):
        fail(func, f"{name} has polars dtype {s.dtype}; pass numbers, e.g. "
             f"{name}.cast(pl.Float64)", TypeError)
    if s.dtype in (pl.Float32, pl.Float64) and s.null_count() == 0:
        return np.asarray(s.to_numpy())
    # Integers, booleans and decimals as float64 (what pandas' to_numpy(float64) gives); null is NaN.
    return np.asarray(s.cast(pl.Float64).fill_null(float("nan")).to_numpy())


def values(func: str, name: str, obj: Any) -> NDArray[Any]:
    """A Series' values (1-D) or a DataFrame's (2-D, rows by columns); nulls as NaN."""
    if is_series(obj):
        return _column_values(func, name, obj)
    if obj.width == 0:
        return np.empty((obj.height, 0), dtype=np.float64)
    columns = [_column_values(func, f"{name}[{c!r}]", obj[c]) for c in obj.columns]
    return np.column_stack(columns)


class Rows:
    """Where a polars input's results go: ``length`` rows, by position (polars has no index)."""

    __slots__ = ("length",)

    def __init__(self, length: int) -> None:
        self.length = length

    def __len__(self) -> int:
        return self.length

    def __repr__(self) -> str:
        return f"Rows({self.length})"

    def equals(self, other: object) -> bool:
        return isinstance(other, Rows) and other.length == self.length

    def series(self, data: NDArray[Any], name: str) -> Any:
        return column(name, data)

    def frame(self, columns: Mapping[str, NDArray[Any]]) -> Any:
        return _pl().DataFrame([column(k, v) for k, v in columns.items()])

    def table(self, data: NDArray[Any], names: Sequence[str]) -> Any:
        return _pl().DataFrame([column(k, data[:, i]) for i, k in enumerate(names)])


class Columns:
    """A polars frame's column names, compared as a pandas Index compares."""

    __slots__ = ("names",)

    def __init__(self, names: Sequence[str]) -> None:
        self.names = tuple(names)

    def __iter__(self) -> Iterator[str]:
        return iter(self.names)

    def equals(self, other: object) -> bool:
        return isinstance(other, Columns) and other.names == self.names


def column(name: str, data: NDArray[Any]) -> Any:
    """One result as a polars Series of its dtype, NaN as null."""
    pl = _pl()
    return pl.Series(name, data, nan_to_null=data.dtype.kind == "f")


def hstack(series: Sequence[Any]) -> Any:
    """polars Series side by side, as one DataFrame (run_nwe's columns)."""
    return _pl().DataFrame(list(series))
