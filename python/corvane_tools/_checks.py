"""Argument checks that run before any :mod:`corvane` call.

Each check raises with one line: which function, which argument, the value, and what to do.
The module itself rejects many of these late (inside NumPy or scikit-learn) or not at all.
"""

from __future__ import annotations

import math
import numbers
import operator
from typing import Any, NoReturn

import numpy as np
from numpy.typing import NDArray

INT32_MAX = 2**31 - 1


def fail(func: str, text: str, exc: type[Exception] = ValueError) -> NoReturn:
    raise exc(f"{func}: {text}")


def _show(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def whole_number(func: str, name: str, value: Any, low: int, high: int, what: str) -> int:
    """An integer from low to high (inclusive); floats such as 2.5 or 2.0 are refused, not truncated."""
    span = f"of at least {low}" if high >= INT32_MAX // 3 else f"from {low} to {high}"
    if isinstance(value, (bool, np.bool_)) or isinstance(value, (float, np.floating)):
        kind = "a bool" if isinstance(value, (bool, np.bool_)) else "not an integer"
        fail(func, f"{name}={_show(value)} is {kind}; pass an integer {span} ({what})",
             TypeError)
    try:
        number = operator.index(value)
    except TypeError:
        fail(func, f"{name}={_show(value)} is not an integer; pass an integer {span} "
             f"({what})", TypeError)
    if not low <= number <= high:
        fail(func, f"{name}={number} is out of range; pass an integer {span} ({what})")
    return number


def real_number(func: str, name: str, value: Any, *, low: float | None = None,
                high: float | None = None, low_open: bool = False, hint: str = "") -> float:
    """A finite real within optional bounds; `hint` is added to the fix."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (numbers.Real, np.floating,
                                                                     np.integer)):
        fail(func, f"{name}={_show(value)} is not a number; pass a finite float{hint}", TypeError)
    number = float(value)
    if not math.isfinite(number):
        fail(func, f"{name}={number!r} is not finite; pass a finite float{hint}")
    if low is not None and (number < low or (low_open and number == low)):
        sign = ">" if low_open else ">="
        limit = f"{name} {sign} {low:g}" + ("" if high is None else f" and <= {high:g}")
        fail(func, f"{name}={number!r} is out of range; pass {limit}{hint}")
    if high is not None and number > high:
        sign = ">" if low_open else ">="
        fail(func, f"{name}={number!r} is out of range; pass {name} {sign} {low:g} and <= {high:g}"
             f"{hint}")
    return number


def period_bars(func: str, name: str, value: Any, bars: int, series: str,
                needed: int | None = None, formula: str = "") -> int:
    """A period of at least 1 whose first value needs `needed(period)` bars of `series`.

    `needed` is given as the number of bars the first value needs for this period; `formula`
    states it in the user's terms (e.g. "3*range_period - 2").
    """
    period = whole_number(func, name, value, 1, INT32_MAX // 3, "bars per window")
    need = period if needed is None else needed
    if bars < need:
        how = f" ({formula})" if formula else ""
        fail(func, f"{name}={period} needs at least {need} bars{how} for a first value, but {series} "
             f"has {bars}; pass more bars or a smaller {name}")
    return period


def finite_rows(func: str, name: str, data: NDArray[np.float32], min_rows: int) -> None:
    """run_nwe's input: enough rows and only finite values (scikit-learn rejects the rest late)."""
    rows = data.shape[0]
    if data.shape[1] < 1:
        fail(func, f"{name} has no columns; pass at least one column (column 0 is smoothed)")
    if rows < min_rows:
        fail(func, f"{name} has {rows} rows; pass at least {min_rows} (the grid search's "
             f"{min_rows}-fold cross-validation needs them)")
    bad = ~np.isfinite(data)
    if bad.any():
        row, col = (int(i) for i in np.argwhere(bad)[0])
        fail(func, f"{name} has {int(bad.sum())} NaN or infinite values (first at row {row}, "
             f"column {col}); drop or fill them first, e.g. df.dropna() or df.ffill()")
