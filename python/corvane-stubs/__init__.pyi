"""Technical-analysis indicators over NumPy price arrays (a native CPython extension).

Every function takes NumPy arrays of the exact dtype it names and returns new arrays; inputs are
never modified. For pandas, lists and checked arguments use :mod:`corvane_tools`.
"""

from typing import Any, SupportsFloat, SupportsInt, TypedDict, type_check_only

import numpy
from numpy.typing import NDArray

np = numpy

KernelRidge: type
GridSearchCV: type
__test__: dict[str, Any]

@type_check_only
class HalftrendResult(TypedDict):
    """The dict :func:`halftrend` returns; every array has ``len(high)`` elements.

    Exists for type checkers only: import it under ``typing.TYPE_CHECKING``.
    """

    halftrend: NDArray[numpy.float32]
    atrHigh: NDArray[numpy.float32]
    atrLow: NDArray[numpy.float32]
    arrowUp: NDArray[numpy.float32]
    arrowDown: NDArray[numpy.float32]
    buy: NDArray[numpy.int_]
    sell: NDArray[numpy.int_]

def ewma(series: NDArray[numpy.float32], alpha: SupportsFloat) -> NDArray[numpy.float32]:
    """Exponentially weighted moving average of a 1-D float32 series.

    ``out[0] = series[0]``; ``out[i] = float32(out[i-1]*(1-alpha) + series[i]*alpha)``, computed
    in double. ``alpha`` is used as given (no range check). Same length as ``series``.
    """

def ema2(source: NDArray[numpy.float32], length: SupportsFloat) -> NDArray[numpy.float32]:
    """``ewma(source, 2 / (L + 1))`` with ``L = length`` if ``length > 1`` else 1 (NaN counts as 1)."""

def tema3(source: NDArray[numpy.float32], length: SupportsFloat) -> NDArray[numpy.float32]:
    """Triple EMA ``3 * (e1 - e2) + e3`` of three chained :func:`ema2` passes, float32."""

def halftrend(
    high: NDArray[numpy.float32],
    low: NDArray[numpy.float32],
    close: NDArray[numpy.float32],
    tr: NDArray[numpy.float32],
    amplitude: SupportsInt = 2,
    channel_deviation: SupportsFloat = 2.0,
) -> HalftrendResult:
    """HalfTrend over four 1-D float32 bar series of ``len(high)`` or more elements.

    ``tr`` is the caller's true range (e.g. ``high - low``); ``amplitude`` must lie in
    1..``len(high)``. Returns the line, its channel (bar 0 holds ``tr[0]``), arrow levels and
    buy/sell signals (bar 0 compares with the last bar).
    """

def ema(x: NDArray[numpy.float64], period: SupportsInt) -> NDArray[numpy.float64]:
    """Equal-weight window means of a 1-D float64 series: ``len(x) - period + 1`` values, no padding.

    Despite the name this is a simple moving average; ``0 <= period <= len(x) + 1``.
    """

def range_size(
    arr: NDArray[numpy.float64], range_period: SupportsInt, range_multiplier: SupportsFloat
) -> NDArray[numpy.float64]:
    """``|arr[i] - arr[i-1]|`` smoothed by :func:`ema` twice, times ``range_multiplier``.

    Same length as ``arr``; the first ``3*(range_period - 1)`` entries are NaN. Needs
    ``range_period >= 1`` and ``len(arr) >= 3*(range_period - 1)``.
    """

def range_filter(x: NDArray[numpy.float64], r: NDArray[numpy.float64]) -> NDArray[numpy.float64]:
    """Range filter of ``x`` within ``r``: shape ``(len(x), 3)``, Fortran order.

    Columns: high band, low band, filter. Row 0 is ``[0, 0, x[0]]``.
    """

def sarvinto_swing(
    arr: NDArray[numpy.float64], swing_period: SupportsInt, swing_multiplier: SupportsFloat
) -> NDArray[numpy.float64]:
    """``range_filter(arr, range_size(arr, swing_period, swing_multiplier))``."""

def run_nwe(indata: NDArray[numpy.float32], /) -> NDArray[numpy.float32]:
    """Nadaraya-Watson smoother of column 0 of a 2-D float32 array, one value per row.

    The Gaussian coefficient comes from a scikit-learn grid search on every call (at least 5
    finite rows), then a trailing mean of up to five values is taken.
    """
