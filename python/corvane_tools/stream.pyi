"""Live bars: incremental forms of the corvane indicators (see the module docstring of stream.py)."""

from typing import Any, NamedTuple, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

_F32 = npt.NDArray[np.float32]
_F64 = npt.NDArray[np.float64]
_Mask = Optional[npt.NDArray[np.bool_]]
_Real = Union[float, int, np.floating[Any], np.integer[Any]]
_State = Tuple[int, str, Tuple[Union[int, float], ...], Optional[int], bytes]

class HalfTrendBar(NamedTuple):
    """One bar of HalfTrend; the fields are named as the keys of corvane.halftrend's dict."""

    halftrend: np.float32
    atrHigh: np.float32
    atrLow: np.float32
    arrowUp: np.float32
    arrowDown: np.float32
    buy: int
    sell: int

class _Stream:
    @property
    def bars(self) -> Union[int, npt.NDArray[np.int64]]:
        """Bars committed so far (for ``symbols=N``: one count per symbol)."""
    @property
    def symbols(self) -> Optional[int]:
        """None for a single series, else the number of symbols."""
    def copy(self) -> "_Stream":
        """An independent copy of the stream and its state."""
    def __copy__(self) -> "_Stream": ...
    def __deepcopy__(self, memo: Any) -> "_Stream": ...
    def __reduce__(self) -> Tuple[type, Tuple[Union[int, float], ...], _State]: ...
    def __getstate__(self) -> _State:
        """``(version, type name, parameters, symbols, saved bars)``; version 1."""
    def __setstate__(self, state: _State) -> None:
        """Replace parameters and state with those saved by ``__getstate__`` from the same type."""

class _Float32Stream(_Stream):
    def update(self, source: Union[_Real, _F32], *, mask: _Mask = ...) -> Any:
        """Commit one bar and return its value: a ``np.float32`` (for ``symbols=N``: N values)."""
    def peek(self, source: Union[_Real, _F32], *, mask: _Mask = ...) -> Any:
        """The value ``update`` would return, without committing the bar."""
    def extend(self, source: _F32, *, mask: _Mask = ...) -> _F32:
        """Commit a block of float32 bars (``(bars, N)`` for ``symbols=N``) and return their values."""

class Ewma(_Float32Stream):
    """Incremental ``corvane.ewma(series, alpha)``: float32 bars, double arithmetic per step."""

    alpha: float
    def __init__(self, alpha: float, *, symbols: Optional[int] = None) -> None: ...

class Ema2(_Float32Stream):
    """Incremental ``corvane.ema2(source, length)``: ewma with alpha = 2 / (max(length, 1) + 1)."""

    length: float
    def __init__(self, length: float, *, symbols: Optional[int] = None) -> None: ...

class Tema3(_Float32Stream):
    """Incremental ``corvane.tema3(source, length)``: 3 * (e1 - e2) + e3 of three chained ema2 passes."""

    length: float
    def __init__(self, length: float, *, symbols: Optional[int] = None) -> None: ...

class Ema(_Stream):
    """Incremental ``corvane.ema(x, period)``: the mean of the last ``period`` float64 bars as
    ``np.dot(window, np.ones(period) / period)`` computes it. ``update`` returns None until the
    first window is full; ``extend`` returns only the full windows, as the function does. ``period``
    must be at least 1."""

    period: int
    def __init__(self, period: int, *, symbols: Optional[int] = None) -> None: ...
    def update(self, x: Union[_Real, _F64], *, mask: _Mask = ...) -> Any: ...
    def peek(self, x: Union[_Real, _F64], *, mask: _Mask = ...) -> Any: ...
    def extend(self, x: _F64, *, mask: _Mask = ...) -> _F64: ...

class RangeSize(_Stream):
    """Incremental ``corvane.range_size(arr, range_period, range_multiplier)``: NaN for the first
    ``3 * (range_period - 1)`` bars (also where the function itself would refuse so short a series)."""

    range_period: int
    range_multiplier: float
    def __init__(self, range_period: int, range_multiplier: float, *, symbols: Optional[int] = None) -> None: ...
    def update(self, arr: Union[_Real, _F64], *, mask: _Mask = ...) -> Any: ...
    def peek(self, arr: Union[_Real, _F64], *, mask: _Mask = ...) -> Any: ...
    def extend(self, arr: _F64, *, mask: _Mask = ...) -> _F64: ...

class RangeFilter(_Stream):
    """Incremental ``corvane.range_filter(x, r)``: bars of ``x`` and its range ``r``; each bar gives
    ``(high_band, low_band, filter)``, a block the ``(n, 3)`` array."""

    def __init__(self, *, symbols: Optional[int] = None) -> None: ...
    def update(self, x: Union[_Real, _F64], r: Union[_Real, _F64], *, mask: _Mask = ...) -> Any: ...
    def peek(self, x: Union[_Real, _F64], r: Union[_Real, _F64], *, mask: _Mask = ...) -> Any: ...
    def extend(self, x: _F64, r: _F64, *, mask: _Mask = ...) -> _F64: ...

class SarvintoSwing(_Stream):
    """Incremental ``corvane.sarvinto_swing(arr, swing_period, swing_multiplier)``: the range filter
    of the bars within their own range_size; each bar gives ``(high_band, low_band, filter)``."""

    swing_period: int
    swing_multiplier: float
    def __init__(self, swing_period: int, swing_multiplier: float, *, symbols: Optional[int] = None) -> None: ...
    def update(self, arr: Union[_Real, _F64], *, mask: _Mask = ...) -> Any: ...
    def peek(self, arr: Union[_Real, _F64], *, mask: _Mask = ...) -> Any: ...
    def extend(self, arr: _F64, *, mask: _Mask = ...) -> _F64: ...

class HalfTrend(_Stream):
    """Incremental ``corvane.halftrend(high, low, close, tr, amplitude, channel_deviation)``.

    ``update`` returns a :class:`HalfTrendBar`; ``extend`` the function's dict. Bar 0's ``buy`` and
    ``sell`` are 0: the function compares bar 0 with the series' last bar, which a stream does not
    have. ``amplitude`` must be at least 1."""

    amplitude: int
    channel_deviation: float
    def __init__(self, amplitude: int = 2, channel_deviation: float = 2.0, *,
                 symbols: Optional[int] = None) -> None: ...
    @overload
    def update(self, high: _Real, low: _Real, close: _Real, tr: _Real) -> HalfTrendBar: ...
    @overload
    def update(self, high: _F32, low: _F32, close: _F32, tr: _F32, *, mask: _Mask = ...) -> dict[str, np.ndarray]: ...
    @overload
    def peek(self, high: _Real, low: _Real, close: _Real, tr: _Real) -> HalfTrendBar: ...
    @overload
    def peek(self, high: _F32, low: _F32, close: _F32, tr: _F32, *, mask: _Mask = ...) -> dict[str, np.ndarray]: ...
    def extend(self, high: _F32, low: _F32, close: _F32, tr: _F32, *, mask: _Mask = ...) -> dict[str, np.ndarray]: ...

__all__ = ["Ewma", "Ema2", "Tema3", "Ema", "RangeSize", "RangeFilter", "SarvintoSwing", "HalfTrend", "HalfTrendBar"]
