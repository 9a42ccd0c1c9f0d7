"""The batch indicators on Dask: universes larger than one machine, on a local or remote cluster.

Two forms of input:

* :func:`array`: a ``dask.array`` of symbols x bars (or bars x symbols with ``axis=0``). Each task
  runs :mod:`corvane_tools.batch` on one block of whole series, so the array is **rechunked along
  the bars into a single chunk** where it is split along them (the symbols' chunks are kept).
* :func:`frame`: a long-format ``dask.dataframe`` with a symbol, a timestamp and price columns,
  **partitioned by symbol** (every row of a symbol in one partition: checked before any result,
  or arranged by ``shuffle=True``).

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
_dask: Any = import_module("dask")

from . import _frame as F
from . import _policy as P
from . import _registry as R
from . import batch

__all__ = ["array", "frame", "INDICATORS"]

#: The indicators Dask runs: those of :mod:`corvane_tools.batch`.
INDICATORS = tuple(e.name for e in R.for_surface("dask"))


def _entry(name: Any) -> R.Indicator:
    if not isinstance(name, str) or name not in INDICATORS:
        raise ValueError(f"name must be one of {', '.join(INDICATORS)}; got {name!r}")
    return R.get(name)


def _whole_series(entry: R.Indicator, a: Any, name: str, axis: int) -> "da.Array":
    func = entry.name
    if not isinstance(a, _da.Array):
        raise TypeError(f"{func}: {name} is {type(a).__name__}; pass a dask.array.Array "
                        f"(symbols x bars)")
    if a.ndim != 2:
        raise ValueError(f"{func}: {name} has {a.ndim} dimensions (shape {a.shape}); pass a 2-D "
                         f"array (symbols x bars) or a list of series")
    # The dtype is checked as batch checks it; each task converts its block as batch does.
    F.convert(func, name, np.empty((0, 0), dtype=a.dtype), entry.dtype, ndim=2)
    if axis in (0, -2):
        a = a.T
    if len(a.chunks[1]) > 1:
        a = a.rechunk({1: -1})  # a task needs whole series
    return cast("da.Array", a)


def _halftrend_block(high: np.ndarray, low: np.ndarray, close: np.ndarray, tr: np.ndarray, amplitude: int,
                     channel_deviation: float, threads: Optional[int], policy: Dict[str, str]) -> np.ndarray:
    result = cast(Dict[str, np.ndarray], batch.halftrend(high, low, close, tr, amplitude, channel_deviation,
                                                         threads=threads, nan=policy["nan"],
                                                         placeholders=policy["placeholders"]))
    # One block for the seven results: float32 holds the 0/1 flags exactly.
    return np.stack([result[key].astype(np.float32, copy=False) for key in R.INDICATORS["halftrend"].output_names])


# <generated: dask array>
@overload
def array(name: Literal["halftrend", "macd", "adx", "keltner", "supertrend", "donchian", "bollinger", "stochastic"],
          *data_and_params: Any, axis: int = ..., threads: Optional[int] = ..., nan: Optional[str] = ...,
          placeholders: Optional[str] = ..., **params: Any) -> Dict[str, da.Array]: ...
@overload
def array(name: Literal["ewma", "ema2", "tema3", "ema", "range_size", "range_filter", "sarvinto_swing", "true_range", "atr", "williams_r", "cci", "rsi", "obv", "vwap"],
          *data_and_params: Any, axis: int = ..., threads: Optional[int] = ..., nan: Optional[str] = ...,
          placeholders: Optional[str] = ..., **params: Any) -> da.Array: ...
@overload
def array(name: str, *data_and_params: Any, axis: int = ..., threads: Optional[int] = ...,
          nan: Optional[str] = ..., placeholders: Optional[str] = ...,
          **params: Any) -> Union[da.Array, Dict[str, da.Array]]: ...
# </generated: dask array>
def array(name: str, *data_and_params: Any, axis: int = -1, threads: Optional[int] = 1,
          nan: Optional[str] = None, placeholders: Optional[str] = None,
          **params: Any) -> Union["da.Array", Dict[str, "da.Array"]]:
    """A batch indicator over a ``dask.array`` universe, lazily.

    Everything is checked here, when the graph is built, as :mod:`corvane_tools.batch` checks it
    (same errors, same messages): the name, the arrays' dimensions and dtypes, the parameters, and
    the bars the parameters need.

    Parameters
    ----------
    name : str
        One of :data:`INDICATORS`.
    *data_and_params
        As for the function of :mod:`corvane_tools.batch`: the data arrays (``dask.array`` of any
        numeric dtype, converted per block to float32 for ewma/ema2/tema3/halftrend and to float64
        otherwise; all of one shape), then the indicator's parameters.
    axis : int, optional
        -1 (symbols x bars, default) or 0 (bars x symbols).
    threads : int, optional
        Threads per task (default 1; None for the cores a worker may use).
    **params
        The indicator's parameters by keyword.

    Returns
    -------
    dask.array.Array or dict of dask.array.Array
        (symbols, ...) as the local batch gives it; for halftrend a dict with the module's keys.
        Compute them together (``dask.compute(result)``) to run each block once.
    """
    entry = _entry(name)
    ax = batch._axis(name, axis)
    count = len(entry.inputs)
    names = [i.name for i in entry.inputs]
    if len(data_and_params) < count:
        raise TypeError(f"{name}: needs {count} data array(s) ({', '.join(names)}), got "
                        f"{len(data_and_params)}")
    arrays: List[Any] = [_whole_series(entry, a, n, ax) for a, n in zip(data_and_params[:count], names)]
    first = arrays[0]
    for i in range(1, count):
        if arrays[i].shape != first.shape:
            raise ValueError(f"{name}: {names[i]} has shape {arrays[i].shape} but {names[0]} has "
                             f"{first.shape}; pass arrays of one shape")
        if arrays[i].chunks[0] != first.chunks[0]:
            arrays[i] = arrays[i].rechunk({0: first.chunks[0]})
    bars = first.shape[1]
    checked = R.check(entry, **R.bind(entry, data_and_params[count:], params))
    # Resolved here, so that every worker runs with the caller's options.
    nan, placeholders = P.options(entry, nan, placeholders)
    policy = {"nan": nan, "placeholders": placeholders}
    if threads is not None:
        batch._threads(name, threads)
    symbols_chunks = first.chunks[0]
    values = tuple(checked.values())

    if name == "halftrend":
        stacked = _da.map_blocks(_halftrend_block, *arrays, *values, threads, policy, dtype=np.float32,
                                 new_axis=0, chunks=((7,), symbols_chunks, (bars,)))
        flag = batch._FLAG_DTYPE
        keys = entry.output_names
        return {key: stacked[k] if k < 5 else stacked[k].astype(flag) for k, key in enumerate(keys)}

    fn = getattr(batch, name)

    def block(*blocks: np.ndarray) -> np.ndarray:
        return cast(np.ndarray, fn(*blocks, *values, threads=threads, **policy))

    if entry.kernel and len(entry.outputs) > 1:  # one block of (outputs, symbols, bars), then split
        keys = entry.output_names

        def stacked_block(*blocks: np.ndarray) -> np.ndarray:
            result = cast(Dict[str, np.ndarray], fn(*blocks, *values, threads=threads, **policy))
            return np.stack([result[key] for key in keys])

        stacked = _da.map_blocks(stacked_block, *arrays, dtype=np.float64, new_axis=0,
                                 chunks=((len(keys),), symbols_chunks, (bars,)))
        return {key: stacked[k] for k, key in enumerate(keys)}

    dtype = np.dtype(entry.outputs[0].dtype)
    if len(entry.outputs) == 3:  # range_filter, sarvinto_swing: (symbols, bars, 3)
        return cast("da.Array", _da.map_blocks(block, *arrays, dtype=dtype, new_axis=2,
                                               chunks=(symbols_chunks, (bars,), (3,))))
    width = max(bars - entry.warmup(checked), 0) if name == "ema" else bars
    return cast("da.Array", _da.map_blocks(block, *arrays, dtype=dtype, chunks=(symbols_chunks, (width,))))


def _columns(name: str) -> Tuple[str, ...]:
    return R.INDICATORS[name].output_names


def _consolidated(out: pd.DataFrame) -> pd.DataFrame:
    """The partition with each dtype's columns in one block.

    Dask computes a frame by concatenating its partitions; pandas before 3 rebuilds a float block
    that is all NaN in one partition from a fresh default NaN there, dropping the payloads the
    kernels carry (a series whose every output is NaN after a NaN bar). In one block with the other
    columns of its dtype (the prices), a result is only rebuilt when all of them are NaN.
    """
    return out.copy(deep=True)


def _partition(part: pd.DataFrame, name: str, args: Tuple[Any, ...], params: Dict[str, Any], symbol: str,
               timestamp: str, column: str, range_column: Optional[str], tr: Optional[str],
               threads: int) -> pd.DataFrame:
    entry = R.INDICATORS[name]
    dtype = entry.dtype
    # Shallow here, deep (so consolidated) on the way out: see _consolidated.
    out = part.copy(deep=False)
    columns = _columns(name)
    for c in columns:
        out[c] = np.zeros(len(part), dtype=batch._FLAG_DTYPE if c in ("buy", "sell") else dtype)
    if len(part) == 0:
        return _consolidated(out)
    keys = part[symbol].to_numpy() if symbol in part.columns else part.index.get_level_values(symbol).to_numpy()
    stamps = part[timestamp].to_numpy()
    order = np.lexsort((stamps, keys))  # by symbol, then time
    sorted_keys = keys[order]
    starts = np.flatnonzero(np.r_[True, sorted_keys[1:] != sorted_keys[:-1]])
    groups = np.split(order, starts[1:])
    # Each symbol's bars are taken in time order; two bars at one time cannot be ordered.
    for s, g in zip(starts, groups):
        R.check_order(name, pd.Index(stamps[g]), f"the {timestamp} column of {sorted_keys[s]!r}")

    def series(col: str) -> List[np.ndarray]:
        values = F.convert(name, col, part[col], dtype).values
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
        return _consolidated(out)
    if entry.kernel:  # every input from its column: the price's role, else the input's name
        kernel_inputs = [series(i.role if i.role in ("open", "high", "low", "close", "volume") else i.name)
                         for i in entry.inputs]
        kernel_results = getattr(batch, name)(*kernel_inputs, *args, threads=threads, **params)
        for c in columns:
            target = np.full(len(part), np.nan, dtype=dtype)
            for g, r in zip(groups, kernel_results):
                target[g] = r[c] if isinstance(r, dict) else r
            out[c] = target
        return _consolidated(out)
    inputs = [series(column)]
    if name == "range_filter":
        inputs.append(series(range_column or "r"))
    results = getattr(batch, name)(*inputs, *args, threads=threads, **params)
    for k, c in enumerate(columns):
        target = np.full(len(part), np.nan, dtype=dtype)
        for g, r in zip(groups, results):
            values = r[c] if isinstance(r, dict) else r[:, k] if r.ndim == 2 else r
            target[g[len(g) - len(values):]] = values  # ema: each window at its last bar
        out[c] = target
    return _consolidated(out)


def _require(name: str, data: Any, symbol: str, timestamp: str, wanted: Dict[str, str]) -> None:
    """Every column the partitions read (with the fix for a missing one), checked when the graph is
    built."""
    have = list(data.columns)
    shown = ", ".join(map(str, have[:8])) or "none"
    if symbol not in have and symbol not in (data.index.name, *getattr(data._meta.index, "names", ())):
        raise KeyError(f"{name}: data has no {symbol!r} column or index (it has: {shown}); name it "
                       f"with symbol=")
    if timestamp not in have:
        raise KeyError(f"{name}: data has no {timestamp!r} column (it has: {shown}); name it with "
                       f"timestamp=")
    for col, fix in wanted.items():
        if col not in have:
            raise KeyError(f"{name}: data has no {col!r} column (it has: {shown}); {fix}")
        kind = data._meta[col].dtype.kind
        if kind not in "biuf":
            raise TypeError(f"{name}: column {col!r} has dtype {data._meta[col].dtype}; pass numbers, "
                            f"e.g. data.astype({{{col!r}: float}})")


def _symbols(part: pd.DataFrame, symbol: str) -> np.ndarray:
    keys = part[symbol] if symbol in part.columns else part.index.get_level_values(symbol)
    return cast(np.ndarray, pd.unique(np.asarray(keys)))


def _one_partition_each(found: List[np.ndarray], name: str, symbol: str) -> bool:
    """True when no symbol has rows in two partitions; else the error that says how to fix it."""
    seen: Dict[Any, int] = {}
    for i, keys in enumerate(found):
        for key in keys.tolist():
            j = seen.setdefault(key, i)
            if j != i:
                raise ValueError(
                    f"{name}: symbol {key!r} has rows in partitions {j} and {i}, so no task sees its "
                    f"whole series; pass shuffle=True (every row moves once), or partition by symbol "
                    f"first: data.set_index({symbol!r}) or data.shuffle(on={symbol!r})")
    return True


def _grouped(data: Any, symbol: str) -> bool:
    """Known divisions of a symbol index put every symbol in one partition."""
    return bool(data.index.name == symbol and data.known_divisions)


def _partition_checked(part: pd.DataFrame, checked: bool, *args: Any) -> pd.DataFrame:
    return _partition(part, *args)


def frame(name: str, data: "dd.DataFrame", *params: Any, symbol: str = "symbol", timestamp: str = "timestamp",
          column: str = "close", range_column: Optional[str] = None, tr: Optional[str] = None,
          shuffle: bool = False, threads: int = 1, nan: Optional[str] = None,
          placeholders: Optional[str] = None, **kwargs: Any) -> "dd.DataFrame":
    """A batch indicator per symbol of a long-format ``dask.dataframe``, lazily.

    A task computes the symbols of one partition, so a symbol's rows must all lie in one
    partition; a symbol split across partitions is never computed in pieces. With
    ``shuffle=False`` (the default) the graph first checks this: every partition's symbols are
    read (one extra pass over the symbol column, no rows move) and, if a symbol lies in two
    partitions, computing raises a ``ValueError`` naming it, its partitions and the fix. A frame
    indexed by symbol with known divisions (``data.set_index("symbol")``) needs no check. With
    ``shuffle=True`` the frame is shuffled by symbol first: every row moves once between the
    workers (a full shuffle, the cost of ``data.shuffle(on=symbol)``), and no check is needed.

    Parameters
    ----------
    name : str
        One of :data:`INDICATORS`.
    data : dask.dataframe.DataFrame
        One row per symbol and bar: ``symbol`` (a column or the index), ``timestamp`` and the price
        columns.
    *params
        The indicator's parameters, as for :mod:`corvane_tools.batch`.
    symbol, timestamp : str, optional
        Column names (``symbol`` may name the index).
    column : str, optional
        The series for the one-series indicators (default "close"); ``range_column`` the range of
        range_filter (default "r"). halftrend reads "high", "low", "close" and ``tr`` (by default
        high - low in float32). The float64 bar kernels (atr, macd, vwap, ...) read each input from
        the column of its role ("high", "low", "close", "volume") or name ("anchor").
    shuffle : bool, optional
        Shuffle the rows by symbol first (default False: check instead).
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
        NaN payloads are kept, except under pandas before 3 where every column of one float dtype
        is NaN in a partition: pandas' concatenation refills those with the default NaN.

    Raises
    ------
    KeyError
        A column the indicator reads is missing (when the graph is built).
    ValueError
        A bad parameter (when the graph is built); when computed, a symbol whose rows lie in two
        partitions (``shuffle=False``) or with too few bars for a parameter.
    """
    entry = _entry(name)
    if not isinstance(data, _dd.DataFrame):
        raise TypeError(f"{name}: data is {type(data).__name__}; pass a dask.dataframe.DataFrame")
    # Checked here, not on a worker; only the bars a parameter needs wait for each symbol's rows.
    values = tuple(R.check(entry, **R.bind(entry, params, kwargs)).values())
    nan, placeholders = P.options(entry, nan, placeholders)
    policy = {"nan": nan, "placeholders": placeholders}
    batch._threads(name, threads)
    if entry.kernel:  # each input is the column of its role
        roles = [i.role for i in entry.inputs]
        wanted = {r: f"name the columns {', '.join(roles)}" for r in roles}
    elif name == "halftrend":
        wanted = {c: "name the columns high, low and close" for c in ("high", "low", "close")}
        if tr:
            wanted[tr] = "name it with tr="
    else:
        wanted = {column: "name it with column="}
        if name == "range_filter":
            wanted[range_column or "r"] = "name it with range_column="
    _require(name, data, symbol, timestamp, wanted)
    args: Tuple[Any, ...] = (name, values, policy, symbol, timestamp, column, range_column, tr, threads)
    meta = _partition(data._meta, *args)
    if shuffle:
        return cast("dd.DataFrame", data.shuffle(on=symbol).map_partitions(_partition, *args, meta=meta))
    if _grouped(data, symbol):
        return cast("dd.DataFrame", data.map_partitions(_partition, *args, meta=meta))
    keys = data[[symbol]] if symbol in data.columns else data.index.to_frame()
    found = [_dask.delayed(_symbols)(p, symbol) for p in keys.to_delayed()]
    ok = _dask.delayed(_one_partition_each)(found, name, symbol)
    # Each partition's task depends on the check through delayed objects: some dask releases pass a
    # Delayed argument of map_partitions on unevaluated, which would skip the check.
    tasks = [_dask.delayed(_partition_checked)(p, ok, *args) for p in data.to_delayed()]
    divisions = data.divisions if data.known_divisions else None
    return cast("dd.DataFrame", _dd.from_delayed(tasks, meta=meta, divisions=divisions, verify_meta=False))
