"""The batch indicators on Dask: universes larger than one machine, on a local or remote cluster.

Two forms of input:

* :func:`array`: a ``dask.array`` of symbols x bars (or bars x symbols with ``axis=0``). Each task
  runs :mod:`corvane_tools.batch` on one block of whole series, so the array is **rechunked along
  the bars into a single chunk** where it is split along them (the symbols' chunks are kept).
* :func:`frame`: a long-format ``dask.dataframe`` with a symbol, a timestamp and price columns,
  **partitioned by symbol** (every row of a symbol in one partition; ``shuffle=True`` arranges it).

Results are those of the local batch, bit for bit: each block is computed by the same functions.
Tasks run on one thread each by default (``threads=1``), as a worker process usually holds one task
per core.

Examples
--------
>>> from distributed import Client
>>> client = Client("tcp://scheduler:8786")               # or a LocalCluster
>>> import dask.array as da
>>> closes = da.from_zarr("closes.zarr")                   # symbols x bars, float32
>>> smoothed = corvane_tools.dask.array("ewma", closes, 0.1).compute()
"""

from __future__ import annotations

from importlib import import_module
from typing import TYPE_CHECKING, Any, Dict, List, Literal, Optional, Tuple, Union, cast, overload

import numpy as np
import pandas as pd

if TYPE_CHECKING:
    import dask.array as da
    import dask.dataframe as dd

# Dask's functions carry few type hints; they are called through untyped module objects.
_da: Any = import_module("dask.array")
_dd: Any = import_module("dask.dataframe")

from . import batch

__all__ = ["array", "frame", "INDICATORS"]

INDICATORS = ("ewma", "ema2", "tema3", "halftrend", "ema", "range_size", "range_filter", "sarvinto_swing")
_FLOAT32 = ("ewma", "ema2", "tema3", "halftrend")
_KEYS = ("halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell")
_BANDS = ("high_band", "low_band", "filter")


def _check_name(name: str) -> None:
    if name not in INDICATORS:
        raise ValueError(f"name must be one of {', '.join(INDICATORS)}; got {name!r}")


def _whole_series(a: Any, name: str, axis: int, dtype: type) -> "da.Array":
    if not isinstance(a, _da.Array):
        raise TypeError(f"{name} must be a dask.array.Array, got {type(a).__name__}")
    if a.ndim != 2:
        raise ValueError(f"{name} must be 2-D (symbols x bars), got {a.ndim}-D")
    if a.dtype != np.dtype(dtype):
        raise TypeError(f"{name} must have dtype {np.dtype(dtype).name}, got {a.dtype}")
    if axis in (0, -2):
        a = a.T
    elif axis not in (-1, 1):
        raise ValueError(f"axis must be -1 or 0, got {axis!r}")
    if len(a.chunks[1]) > 1:
        a = a.rechunk({1: -1})  # a task needs whole series
    return cast("da.Array", a)


def _halftrend_block(high: np.ndarray, low: np.ndarray, close: np.ndarray, tr: np.ndarray, amplitude: int,
                     channel_deviation: float, threads: int) -> np.ndarray:
    result = cast(Dict[str, np.ndarray], batch.halftrend(high, low, close, tr, amplitude, channel_deviation,
                                                         threads=threads))
    # One block for the seven results: float32 holds the 0/1 flags exactly.
    return np.stack([result[key].astype(np.float32, copy=False) for key in _KEYS])


# <generated: dask array>
@overload
def array(name: Literal["halftrend"], *data_and_params: Any, axis: int = ..., threads: Optional[int] = ...,
          **params: Any) -> Dict[str, da.Array]: ...
@overload
def array(name: Literal["ewma", "ema2", "tema3", "ema", "range_size", "range_filter", "sarvinto_swing"],
          *data_and_params: Any, axis: int = ..., threads: Optional[int] = ..., **params: Any) -> da.Array: ...
@overload
def array(name: str, *data_and_params: Any, axis: int = ..., threads: Optional[int] = ...,
          **params: Any) -> Union[da.Array, Dict[str, da.Array]]: ...
# </generated: dask array>
def array(name: str, *data_and_params: Any, axis: int = -1, threads: Optional[int] = 1,
          **params: Any) -> Union["da.Array", Dict[str, "da.Array"]]:
    """A batch indicator over a ``dask.array`` universe, lazily.

    Parameters
    ----------
    name : str
        One of :data:`INDICATORS`.
    *data_and_params
        As for the function of :mod:`corvane_tools.batch`: the data arrays (``dask.array``,
        float32 for ewma/ema2/tema3/halftrend, float64 otherwise; all chunked alike along the
        symbols), then the indicator's parameters.
    axis : int, optional
        -1 (symbols x bars, default) or 0 (bars x symbols).
    threads : int, optional
        Threads per task (default 1).
    **params
        The indicator's parameters by keyword.

    Returns
    -------
    dask.array.Array or dict of dask.array.Array
        (symbols, ...) as the local batch gives it; for halftrend a dict with the module's keys.
        Compute them together (``dask.compute(result)``) to run each block once.
    """
    _check_name(name)
    count = 4 if name == "halftrend" else 2 if name == "range_filter" else 1
    if len(data_and_params) < count:
        raise TypeError(f"{name} needs {count} data array(s)")
    dtype = np.float32 if name in _FLOAT32 else np.float64
    names = ("high", "low", "close", "tr") if name == "halftrend" else ("x", "r") if name == "range_filter" else ("data",)
    arrays: List[Any] = [_whole_series(a, n, axis, dtype) for a, n in zip(data_and_params[:count], names)]
    args = data_and_params[count:]
    first = arrays[0]
    for i in range(1, count):
        if arrays[i].shape != first.shape:
            raise ValueError(f"{names[i]} has shape {arrays[i].shape}, {names[0]} has {first.shape}")
        if arrays[i].chunks[0] != first.chunks[0]:
            arrays[i] = arrays[i].rechunk({0: first.chunks[0]})
    bars = first.shape[1]
    symbols_chunks = first.chunks[0]

    if name == "halftrend":
        amplitude = params.pop("amplitude", args[0] if len(args) > 0 else 2)
        deviation = params.pop("channel_deviation", args[1] if len(args) > 1 else 2.0)
        if params:
            raise TypeError(f"unexpected keyword arguments {sorted(params)}")
        # checked up front, on an empty universe of the same bars
        empty = np.zeros((0, bars), np.float32)
        batch.halftrend(empty, empty, empty, empty, amplitude, deviation)
        if not 1 <= int(amplitude) <= bars:
            raise ValueError(f"amplitude must be from 1 to the bars of each series; got {amplitude} for {bars} bars")
        stacked = _da.map_blocks(_halftrend_block, *arrays, amplitude, deviation, threads, dtype=np.float32,
                                new_axis=0, chunks=((7,), symbols_chunks, (bars,)))
        flag = batch._FLAG_DTYPE
        return {key: stacked[k] if k < 5 else stacked[k].astype(flag) for k, key in enumerate(_KEYS)}

    fn = getattr(batch, name)
    # The parameters are checked once, here, on a small local universe of the same bars.
    probe = fn(*[np.zeros((1, bars), dtype)] * count, *args, threads=1, **params)
    tail = probe.shape[1:]

    def block(*blocks: np.ndarray) -> np.ndarray:
        return cast(np.ndarray, fn(*blocks, *args, threads=threads, **params))

    if len(tail) == 2:  # range_filter, sarvinto_swing: (symbols, bars, 3)
        return cast("da.Array", _da.map_blocks(block, *arrays, dtype=np.float64, new_axis=2,
                                               chunks=(symbols_chunks, (tail[0],), (3,))))
    return cast("da.Array", _da.map_blocks(block, *arrays, dtype=probe.dtype, chunks=(symbols_chunks, (tail[0],))))


def _columns(name: str) -> Tuple[str, ...]:
    if name == "halftrend":
        return _KEYS
    if name in ("range_filter", "sarvinto_swing"):
        return _BANDS
    return (name,)


def _partition(part: pd.DataFrame, name: str, args: Tuple[Any, ...], params: Dict[str, Any], symbol: str,
               timestamp: str, column: str, range_column: Optional[str], tr: Optional[str],
               threads: int) -> pd.DataFrame:
    dtype = np.float32 if name in _FLOAT32 else np.float64
    out = part.copy()
    columns = _columns(name)
    for c in columns:
        out[c] = np.zeros(len(part), dtype=batch._FLAG_DTYPE if c in ("buy", "sell") else dtype)
    if len(part) == 0:
        return out
    keys = part[symbol].to_numpy() if symbol in part.columns else part.index.get_level_values(symbol).to_numpy()
    stamps = part[timestamp].to_numpy()
    order = np.lexsort((stamps, keys))  # by symbol, then time
    sorted_keys = keys[order]
    starts = np.flatnonzero(np.r_[True, sorted_keys[1:] != sorted_keys[:-1]])
    groups = np.split(order, starts[1:])

    def series(col: str) -> List[np.ndarray]:
        values = part[col].to_numpy().astype(dtype, copy=False)
        return [np.ascontiguousarray(values[g]) for g in groups]

    if name == "halftrend":
        high, low, close = series("high"), series("low"), series("close")
        trs = series(tr) if tr else [(h - lo).astype(np.float32) for h, lo in zip(high, low)]
        results = cast(List[Dict[str, np.ndarray]],
                       batch.halftrend(high, low, close, trs, *args, threads=threads, **params))
        for c in columns:
            target = out[c].to_numpy().copy()
            for g, r in zip(groups, results):
                target[g] = r[c]
            out[c] = target
        return out
    inputs = [series(column)]
    if name == "range_filter":
        inputs.append(series(range_column or "r"))
    results = getattr(batch, name)(*inputs, *args, threads=threads, **params)
    for k, c in enumerate(columns):
        target = np.full(len(part), np.nan, dtype=dtype)
        for g, r in zip(groups, results):
            values = r[:, k] if r.ndim == 2 else r
            target[g[len(g) - len(values):]] = values  # ema: each window at its last bar
        out[c] = target
    return out


def frame(name: str, data: "dd.DataFrame", *params: Any, symbol: str = "symbol", timestamp: str = "timestamp",
          column: str = "close", range_column: Optional[str] = None, tr: Optional[str] = None,
          shuffle: bool = False, threads: int = 1, **kwargs: Any) -> "dd.DataFrame":
    """A batch indicator per symbol of a long-format ``dask.dataframe``, lazily.

    Parameters
    ----------
    name : str
        One of :data:`INDICATORS`.
    data : dask.dataframe.DataFrame
        One row per symbol and bar: ``symbol`` (a column or the index), ``timestamp`` and the price
        columns. Every symbol's rows must lie in one partition (``shuffle=True`` moves them there).
    *params
        The indicator's parameters, as for :mod:`corvane_tools.batch`.
    symbol, timestamp : str, optional
        Column names (``symbol`` may name the index).
    column : str, optional
        The series for the one-series indicators (default "close"); ``range_column`` the range of
        range_filter (default "r"). halftrend reads "high", "low", "close" and ``tr`` (by default
        high - low in float32).
    shuffle : bool, optional
        Shuffle the rows by symbol first.
    threads : int, optional
        Threads per task (default 1).
    **kwargs
        The indicator's parameters by keyword.

    Returns
    -------
    dask.dataframe.DataFrame
        The input's rows and columns plus the result columns: the indicator's name, the three bands
        ("high_band", "low_band", "filter"), or halftrend's keys. Each symbol's series is taken in
        timestamp order and cast to the indicator's dtype (float32 for ewma, ema2, tema3 and
        halftrend); ema's windows stand at their last bar, with NaN before the first full window.
    """
    _check_name(name)
    if not isinstance(data, _dd.DataFrame):
        raise TypeError(f"data must be a dask.dataframe.DataFrame, got {type(data).__name__}")
    frame_: Any = data.shuffle(on=symbol) if shuffle else data
    meta = _partition(frame_._meta, name, params, kwargs, symbol, timestamp, column, range_column, tr, threads)
    mapped = frame_.map_partitions(_partition, name, params, kwargs, symbol, timestamp, column, range_column, tr,
                                 threads, meta=meta)
    return cast("dd.DataFrame", mapped)
