"""The failure every companion check raises, and the checks that belong to no one parameter.

Each check raises with one line: which indicator, which argument, the value, and what to do. The
parameter checks themselves live with the indicator definitions in :mod:`._registry`.
"""

from __future__ import annotations

from typing import Any, NoReturn

import numpy as np
from numpy.typing import NDArray

INT32_MAX = 2**31 - 1


def fail(func: str, text: str, exc: type[Exception] = ValueError) -> NoReturn:
    raise exc(f"{func}: {text}")


def show(value: Any) -> str:
    """A value as messages quote it: its repr, cut short."""
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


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
