"""Native batch and stream engine of corvane_tools, on the kernels corvane uses.

The batch entries write into the result arrays they are given and return None; their callers in
:mod:`corvane_tools.batch` check every argument first. The stream types are those of
:mod:`corvane_tools.stream`.
"""

from typing import Any, Optional, Sequence, Union

import numpy as np
from numpy.typing import NDArray

from corvane_tools.stream import Ema as Ema
from corvane_tools.stream import Ema2 as Ema2
from corvane_tools.stream import Ewma as Ewma
from corvane_tools.stream import HalfTrend as HalfTrend
from corvane_tools.stream import HalfTrendBar as HalfTrendBar
from corvane_tools.stream import RangeFilter as RangeFilter
from corvane_tools.stream import RangeSize as RangeSize
from corvane_tools.stream import SarvintoSwing as SarvintoSwing
from corvane_tools.stream import Tema3 as Tema3

# Rows of a universe: a 2-D array (one series per row, any strides) or a sequence of 1-D arrays.
_Rows32 = Union[NDArray[np.float32], Sequence[NDArray[np.float32]]]
_Rows64 = Union[NDArray[np.float64], Sequence[NDArray[np.float64]]]
_Out = Union[NDArray[Any], Sequence[NDArray[Any]]]
_Weights = NDArray[np.float64]

def batch_ewma(series: _Rows32, out: _Out, alpha: float, threads: int, /) -> None: ...
def batch_ema2(source: _Rows32, out: _Out, length: float, threads: int, /) -> None: ...
def batch_tema3(source: _Rows32, out: _Out, length: float, threads: int, /) -> None: ...
def batch_ema(x: _Rows64, out: _Out, weights: _Weights, threads: int, /) -> None: ...
def batch_range_size(arr: _Rows64, out: _Out, weights1: _Weights, weights2: _Weights, multiplier: float,
                     threads: int, /) -> None: ...
def batch_range_filter(x: _Rows64, r: _Rows64, hi: _Out, lo: _Out, filt: _Out, threads: int, /) -> None: ...
def batch_sarvinto_swing(arr: _Rows64, r: None, hi: _Out, lo: _Out, filt: _Out, threads: int, weights1: _Weights,
                         weights2: _Weights, multiplier: float, /) -> None: ...
def batch_halftrend(high: _Rows32, low: _Rows32, close: _Rows32, tr: _Rows32, line: _Out, atrHigh: _Out,
                    atrLow: _Out, arrowUp: _Out, arrowDown: _Out, buy: _Out, sell: _Out, amplitude: int,
                    channel_deviation: float, threads: int, dev: Optional[_Rows32] = None, /) -> None: ...
def _set_simd(allowed: bool, /) -> None: ...
def _simd_path() -> str: ...
def _lanes() -> int: ...
def usable_cores() -> int: ...
