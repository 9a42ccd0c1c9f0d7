"""What a type checker infers from the companion's signatures; checked by mypy --strict in CI.

Not collected by pytest: each ``assert_type`` is a claim about the overloads and stubs, and a wrong
overload (a 2-D array giving ``Union[ndarray, list]``, a stream keyword that is not the run time's)
fails the types leg.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Tuple

import dask.array as da
import numpy as np
import pandas as pd
import polars as pl
from numpy.typing import NDArray
from typing_extensions import assert_type

import corvane_tools as ct
from corvane_tools import batch, stream
from corvane_tools import dask as cdask
from corvane_tools.batch import HalftrendArrays
from corvane_tools.polars import CorvaneExpr

x2d = np.zeros((3, 10), dtype=np.float32)
x1d = np.zeros(10, dtype=np.float32)
rows = [x2d[0], x2d[1, :5]]
wide = pd.DataFrame(x2d.T)

# batch: a 2-D array gives an array, a list a list, a DataFrame DataFrames.
assert_type(batch.ewma(x2d, 0.1), NDArray[np.float32])
bars_of_each = batch.ewma(x2d, 0.1).shape[1]  # a Union with list would have no .shape
assert_type(batch.tema3(rows, 9), List[NDArray[np.float32]])
assert_type(batch.ema(x2d.astype(np.float64), 3, threads=2), NDArray[np.float64])
assert_type(batch.sarvinto_swing(rows, 10, 3.0, axis=-1), List[NDArray[np.float64]])
assert_type(batch.range_size(wide, 10, 3.0), pd.DataFrame)
assert_type(batch.range_filter(wide, wide), Dict[str, pd.DataFrame])
assert_type(batch.halftrend(x2d, x2d, x2d, x2d), HalftrendArrays)
assert_type(batch.halftrend(x2d, x2d, x2d, x2d, 2, 2.0)["buy"], NDArray[np.int_])
assert_type(batch.halftrend(rows, rows, rows, rows), List[HalftrendArrays])

# stream: one bar gives a scalar, a tick of N symbols arrays; keywords are the run time's.
ewma = stream.Ewma(0.1)
assert_type(ewma.update(1.0), np.float32)
assert_type(ewma.update(series=np.float32(2.0)), np.float32)
assert_type(ewma.copy(), stream.Ewma)
assert_type(stream.Ewma(alpha=0.1, symbols=3).update(x2d[:, 0], mask=None), NDArray[np.float32])
assert_type(stream.Ema(period=3).update(x=1.0), Optional[float])
assert_type(stream.RangeFilter().update(x=1.0, r=2.0), Tuple[float, float, float])
assert_type(stream.HalfTrend(2, 2.0).update(1.0, 0.5, 0.7, 0.5).buy, int)
assert_type(stream.HalfTrend(symbols=3).extend(x2d, x2d, x2d, x2d), HalftrendArrays)
assert_type(stream.SarvintoSwing(10, 3.0).extend(np.ones(50)), NDArray[np.float64])
# several outputs: a named tuple per bar, a dict of arrays per tick or block
assert_type(stream.Macd(12, 26, 9).update(1.0), stream.MacdBar)
assert_type(stream.Macd().update(close=1.0).hist, float)
assert_type(stream.Macd(symbols=3).extend(np.ones((5, 3))), Dict[str, NDArray[np.float64]])
assert_type(batch.macd(np.ones((3, 50)), 12, 26, 9)["signal"], NDArray[np.float64])
assert_type(batch.macd(wide), Dict[str, pd.DataFrame])
assert_type(ct.macd(np.ones(50)), Dict[str, NDArray[np.float64]])
assert_type(ct.macd(pd.Series(x1d)), pd.DataFrame)

# dask: halftrend gives a dict of arrays, every other indicator one array.
closes = da.zeros((4, 100), dtype=np.float32, chunks=(2, -1))
assert_type(cdask.array("ewma", closes, 0.1), da.Array)
assert_type(cdask.array("halftrend", closes, closes, closes, closes), Dict[str, da.Array])
assert_type(cdask.array("macd", closes), Dict[str, da.Array])

# the functions: pandas in, pandas out; arrays in, arrays out.
assert_type(ct.ewma(x1d, 0.1), NDArray[np.float32])
assert_type(ct.ewma([1.0, 2.0], 0.1), NDArray[np.float32])
assert_type(ct.sma(pd.Series(x1d), 3), pd.Series)
assert_type(ct.halftrend(wide.rename(columns=str)), pd.DataFrame)

# polars in, polars out; the expression namespace typed through CorvaneExpr.
assert_type(ct.ewma(pl.Series(x1d), 0.1), pl.Series)
assert_type(ct.halftrend(pl.DataFrame({"high": x1d, "low": x1d, "close": x1d})), pl.DataFrame)
assert_type(ct.atr(pl.DataFrame({"high": x1d, "low": x1d, "close": x1d}), period=3), pl.Series)
assert_type(CorvaneExpr(pl.col("high")).halftrend("low", pl.col("close"), "true_range"), pl.Expr)
