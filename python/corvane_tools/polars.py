"""The indicators for polars: an expression namespace and a call over a long frame of symbols.

Importing this module registers the ``corvane`` namespace on polars expressions, with one method
per indicator of the function surface, built from the registry::

    import polars as pl
    import corvane_tools.polars  # noqa: F401  (registers pl.col(...).corvane)

    df.with_columns(
        pl.col("close").corvane.tema3(9).over("symbol").alias("tema3"),
        pl.col("high").corvane.atr("low", "close", period=14).over("symbol").alias("atr"),
        pl.col("high").corvane.halftrend("low", "close").over("symbol").alias("ht"),  # a struct
    )

Each method calls the :mod:`corvane_tools` function on the rows it is given (one symbol's inside
``.over``), so its values are the function's: the same bits, checks and messages. The expression
is the indicator's first input; the other inputs follow as expressions or column names.
Several outputs come back as a struct of the output names (``.struct.unnest()`` spreads it). As
with polars' own expressions the result keeps the input's column name: alias it. Parameters are
checked when the expression is built.

:func:`frame` runs the batch engine over a long frame (a symbol column, a date column, prices)
in one call, every symbol side by side: the fast way for a universe.

polars in and out of the functions themselves needs no import of this module: a polars Series or
DataFrame given to any :mod:`corvane_tools` function gives polars back (see :mod:`._polars`).
A NaN result is null in polars.
"""

from __future__ import annotations

import inspect
from importlib import import_module
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

import polars as pl

from . import _checks as K
from . import _frame as F
from . import _polars as P
from . import _registry as R

__all__ = ["frame", "CorvaneExpr", "INDICATORS", "FRAME_INDICATORS"]

#: The indicators of the expression namespace: those with the function surface.
INDICATORS = tuple(e.name for e in R.for_surface("function"))
#: The indicators :func:`frame` runs: those of :mod:`corvane_tools.batch`.
FRAME_INDICATORS = tuple(e.name for e in R.for_surface("batch"))

_DTYPES: Dict[str, Any] = {"float32": pl.Float32, "float64": pl.Float64, "flag": pl.Int64}


def _function(name: str) -> Callable[..., Any]:
    # The functions import corvane (and its scikit-learn start-up) on first use only.
    return getattr(import_module(f"{__package__}.indicators"), name)  # type: ignore[no-any-return]


def _return_dtype(entry: R.Indicator) -> Any:
    if len(entry.outputs) == 1:
        return _DTYPES[entry.outputs[0].dtype]
    return pl.Struct({o.name: _DTYPES[o.dtype] for o in entry.outputs})


class _Self:
    """Stands for the expression's own input while the call's arguments are bound."""


_SELF = _Self()


def _as_expr(value: Any) -> Any:
    return pl.col(value) if isinstance(value, str) else value


def _is_input(spec: R.Input, value: Any) -> bool:
    """An input given as an expression or a column name (not one of its named choices)."""
    if isinstance(value, pl.Expr):
        return True
    return isinstance(value, str) and value not in spec.choices


def _expression(entry: R.Indicator, expr: Any, args: Tuple[Any, ...],
                kwargs: Mapping[str, Any]) -> Any:
    name = entry.name
    fn = _function(name)
    try:
        bound = inspect.signature(fn).bind(_SELF, *args, **kwargs)
    except TypeError as exc:
        K.fail(name, f"{exc}; pass the other inputs as expressions or column names, then the "
               f"parameters", TypeError)
    given = dict(bound.arguments)
    # Parameters are checked now, not when the frame is collected.
    R.check(entry, **{p: given[p] for p in entry.param_names if p in given})
    first = entry.inputs[0].name
    columns: List[str] = [first]
    exprs: List[Any] = [expr]
    for spec in entry.inputs[1:]:
        value = given.get(spec.name)
        if value is None and spec.default is R.REQUIRED:
            others = ", ".join(repr(i.name) for i in entry.inputs[1:])
            K.fail(name, f"{spec.name} is missing; pass it as an expression or a column name, e.g. "
                   f"pl.col({first!r}).corvane.{name}({others})", TypeError)
        if value is not None and _is_input(spec, value):
            columns.append(spec.name)
            exprs.append(_as_expr(value))
            del given[spec.name]
    del given[first]
    dtype = _return_dtype(entry)

    def run(series: Sequence[Any]) -> Any:
        out = fn(**dict(zip(columns, series)), **given)
        return out.to_struct(name) if P.is_frame(out) else out

    if len(exprs) == 1:
        return expr.map_batches(lambda s: run([s]), return_dtype=dtype)
    fields = [e.alias(f"_{i}") for i, e in enumerate(exprs)]
    return pl.struct(fields).map_batches(
        lambda s: run([s.struct.field(f"_{i}") for i in range(len(fields))]), return_dtype=dtype)


def _method(entry: R.Indicator) -> Callable[..., Any]:
    def method(self: CorvaneExpr, *args: Any, **kwargs: Any) -> Any:
        return _expression(entry, self._expr, args, kwargs)

    others = [i.name for i in entry.inputs[1:]]
    params = ", ".join(f"{p.name}={p.default!r}" if not p.required else p.name for p in entry.params)
    method.__name__ = method.__qualname__ = entry.name
    outputs = entry.output_names
    result = (f"A {_DTYPES[entry.outputs[0].dtype]} expression" if len(outputs) == 1 else
              f"A struct expression with fields {', '.join(outputs)}")
    method.__doc__ = (
        f"{entry.summary}\n\n"
        f"``pl.col(...).corvane.{entry.name}({', '.join(others + [params]).strip(', ')})``: "
        f"the expression is {entry.inputs[0].name!r}"
        + (f"; {', '.join(others)} are expressions or column names" if others else "")
        + f". Keyword options of :func:`corvane_tools.{entry.name}` are passed on.\n\n"
        f"Returns\n-------\npolars.Expr\n    {result}, one value per row (null where the function "
        f"gives NaN).\n")
    return method


class CorvaneExpr:
    """``expr.corvane``: the corvane indicators of an expression, one method per indicator."""

    def __init__(self, expr: Any) -> None:
        self._expr = expr


for _entry_ in R.for_surface("function"):
    setattr(CorvaneExpr, _entry_.name, _method(_entry_))
del _entry_

pl.api.register_expr_namespace("corvane")(CorvaneExpr)


# --- a long frame through the batch engine ----------------------------------------------------

def _frame_entry(name: Any) -> R.Indicator:
    if not isinstance(name, str) or name not in FRAME_INDICATORS:
        raise ValueError(f"name must be one of {', '.join(FRAME_INDICATORS)}; got {name!r}")
    return R.get(name)


def _find(func: str, data: Any, name: str, what: str) -> str:
    """The column `name` of `data`: exactly, else in any case."""
    if not isinstance(name, str):
        K.fail(func, f"{what}={K.show(name)} is not a column name; pass a str", TypeError)
    if name in data.columns:
        return name
    matches = [c for c in data.columns if c.lower() == name.lower()]
    if len(matches) == 1:
        return str(matches[0])
    have = ", ".join(data.columns[:8]) or "none"
    fix = (f"name the column with {what}=" if what in ("symbol", "date", "column", "range_column", "tr")
           else f"name the columns {what}")
    K.fail(func, f"data has no {name!r} column (it has: {have}); {fix}", KeyError)


def _codes(keys: Any) -> NDArray[Any]:
    """An integer per row, equal for the rows of one symbol (polars hashes; no sort of the keys)."""
    if keys.dtype in (pl.Categorical, pl.Enum):
        codes = keys.to_physical().to_numpy()
    elif keys.dtype == pl.String:
        codes = keys.cast(pl.Categorical).to_physical().to_numpy()
    elif keys.dtype.is_integer() or keys.dtype == pl.Boolean:
        codes = keys.rank("dense").to_numpy()
    else:
        codes = keys.cast(pl.String).cast(pl.Categorical).to_physical().to_numpy()
    # NumPy's stable sort is a radix sort for 16-bit keys.
    return codes.astype(np.uint16) if codes.max() < 2**16 else codes  # type: ignore[no-any-return]


def _order(func: str, data: Any, symbol: str, date: str) -> Tuple[Optional[NDArray[np.int64]],
                                                               NDArray[np.int64]]:
    """The rows by symbol (None: already grouped) and where each symbol's rows start.

    Dates must increase within every symbol in row order: rows out of order or twice are refused
    as the pandas inputs' dates are, since a silent sort would hide the fault in the data.
    """
    keys = data[symbol]
    if keys.null_count():
        at = int(keys.is_null().arg_true()[0])
        K.fail(func, f"{symbol} is null at row {at}; drop those rows or fill the symbol first")
    perm: Optional[NDArray[np.int64]] = None
    if keys.is_sorted():  # grouped already: the common layout costs no sort
        runs = keys.rle_id().to_numpy()
    else:
        runs = _codes(keys)
        perm = np.argsort(runs, kind="stable")
        runs = runs[perm]
    starts = np.flatnonzero(np.r_[True, runs[1:] != runs[:-1]]).astype(np.int64)
    stamps = data[date]
    if stamps.null_count():
        at = int(stamps.is_null().arg_true()[0])
        K.fail(func, f"{date} is null at row {at}; drop the rows without a date")
    physical = stamps.to_physical().to_numpy()
    if perm is not None:
        physical = physical[perm]
    step = physical[1:] > physical[:-1]
    step[starts[1:] - 1] = True  # a new symbol starts over
    if not step.all():
        i = int(np.flatnonzero(~step)[0])
        rows = (i, i + 1) if perm is None else (int(perm[i]), int(perm[i + 1]))
        sym, when, before = keys[rows[1]], stamps[rows[1]], stamps[rows[0]]
        if physical[i + 1] == physical[i]:
            K.fail(func, f"symbol {sym!r} has two rows dated {when} (rows {rows[0]} and {rows[1]}); "
                   f"keep one, e.g. data.unique(subset=[{symbol!r}, {date!r}], keep='last', "
                   f"maintain_order=True)")
        K.fail(func, f"the dates of symbol {sym!r} are not increasing: row {rows[1]} is dated {when}, "
               f"after {before} at row {rows[0]}; sort first, e.g. data.sort({symbol!r}, {date!r})")
    return perm, starts


def _long(result: Any, lengths: NDArray[np.int64], total: int) -> NDArray[Any]:
    """One result, symbols after one another (grouped order), NaN before ema's first window."""
    if isinstance(result, np.ndarray):
        if result.shape[1] == lengths[0]:
            return result.reshape(-1)
        rows = [result[i] for i in range(result.shape[0])]
    else:
        rows = list(result)
    out = np.empty(total, dtype=rows[0].dtype if rows else np.float64)
    if out.dtype.kind == "f":
        out[:] = np.nan
    end = np.cumsum(lengths)
    for stop, r in zip(end, rows):
        out[stop - r.shape[0]:stop] = r
    return out


def frame(name: str, data: Any, *params: Any, symbol: str = "symbol", date: str = "date",
          column: str = "close", range_column: str = "r", tr: Optional[str] = None,
          threads: Optional[int] = None, **kwargs: Any) -> Any:
    """A batch indicator of every symbol of a long polars frame, in one call.

    Parameters
    ----------
    name : str
        One of :data:`FRAME_INDICATORS`.
    data : polars.DataFrame
        One row per symbol and bar: a ``symbol`` column, a ``date`` column (any orderable
        type) and the prices, in any row order across symbols (rows of many symbols may
        interleave); within a symbol the dates must increase.
    *params
        The indicator's parameters, as for :mod:`corvane_tools.batch`.
    symbol, date : str, optional
        The symbol and date columns.
    column : str, optional
        The series of the one-series indicators (default "close", any case); ``range_column`` the
        range of range_filter. halftrend, true_range and atr read "high", "low", "close";
        halftrend's ``tr`` is a column, "true_range", or by default high - low in float32.
    threads : int, optional
        Threads of the batch engine (default: the cores this process may use).
    **kwargs
        The indicator's parameters by keyword; other keywords go to the batch function.

    Returns
    -------
    polars.DataFrame
        ``data`` with the result columns added, row for row: the indicator's name for one output,
        ``high_band``, ``low_band``, ``filter`` for the bands, halftrend's keys. Each symbol's
        values are the batch engine's (and so :mod:`corvane`'s) over its rows in date order; NaN
        results are null.

    Raises
    ------
    TypeError
        ``data`` is not a polars DataFrame, or a parameter has the wrong type.
    KeyError
        A column is missing (named in the message).
    ValueError
        A bad parameter, a symbol with too few bars for it, a null symbol or date, or dates that
        do not increase within a symbol.
    """
    entry = _frame_entry(name)
    batch = import_module(f"{__package__}.batch")
    if isinstance(data, pl.LazyFrame):
        K.fail(name, "data is a LazyFrame; collect it first (data.collect())", TypeError)
    if not P.is_frame(data):
        K.fail(name, f"data is {type(data).__name__}; pass a polars DataFrame (one row per symbol "
               f"and bar)", TypeError)
    own = {k: kwargs.pop(k) for k in list(kwargs) if k in entry.param_names}
    checked = R.check(entry, **R.bind(entry, params, own))
    symbol = _find(name, data, symbol, "symbol")
    date = _find(name, data, date, "date")
    if entry.name == "halftrend" or entry.kernel:
        wanted = {"high": "high", "low": "low", "close": "close"}
        if entry.name == "halftrend" and tr is not None and tr != "true_range":
            wanted["tr"] = tr
    elif entry.name == "range_filter":
        wanted = {"x": column, "r": range_column}
    else:
        wanted = {entry.inputs[0].name: column}
    option = {"r": "range_column", "tr": "tr", "high": "high, low and close", "low": "high, low and close",
              "close": "high, low and close" if "high" in wanted else "column"}
    found = {k: _find(name, data, v, option.get(k, "column")) for k, v in wanted.items()}
    total = data.height
    if total == 0:
        return data.with_columns([P.column(o.name, np.empty(0, dtype=batch._FLAG_DTYPE if
                                                            o.dtype == "flag" else o.dtype))
                                  for o in entry.outputs])
    perm, starts = _order(name, data, symbol, date)
    lengths = np.diff(np.r_[starts, total]).astype(np.int64)
    labels = data[symbol].gather(starts if perm is None else perm[starts])
    first_input = next(iter(found.values()))
    R.check_bars(entry, checked, {f"{first_input} of {s!r}": int(n)
                                  for s, n in zip(labels, lengths)})

    def series(col: str) -> Any:
        values = F.convert(name, col, data[col], entry.dtype).values
        if perm is not None:
            values = values[perm]
        if (lengths == lengths[0]).all():
            return np.ascontiguousarray(values).reshape(len(lengths), -1)
        return np.split(values, starts[1:])

    inputs = {k: series(c) for k, c in found.items()}
    if entry.name == "halftrend" and "tr" not in inputs:
        if tr == "true_range":
            # From the float32 prices, as the function computes it.
            wide = [inputs[k].astype(np.float64) if isinstance(inputs[k], np.ndarray)
                    else [v.astype(np.float64) for v in inputs[k]] for k in ("high", "low", "close")]
            ranges = batch.true_range(*wide, threads=threads)
            inputs["tr"] = (ranges.astype(np.float32) if isinstance(ranges, np.ndarray)
                            else [r.astype(np.float32) for r in ranges])
        elif isinstance(inputs["high"], np.ndarray):
            inputs["tr"] = inputs["high"] - inputs["low"]
        else:
            inputs["tr"] = [h - lo for h, lo in zip(inputs["high"], inputs["low"])]
    result = getattr(batch, name)(*inputs.values(), *checked.values(), threads=threads, **kwargs)
    if isinstance(result, list) and result and isinstance(result[0], dict):  # ragged halftrend
        result = {k: [r[k] for r in result] for k in entry.output_names}
    if isinstance(result, dict):
        outputs = {k: result[k] for k in entry.output_names}
    elif len(entry.outputs) == 3:  # the bands: (symbols, bars, 3) or (bars, 3) per symbol
        if isinstance(result, np.ndarray):
            outputs = {k: result[:, :, i] for i, k in enumerate(entry.output_names)}
        else:
            outputs = {k: [r[:, i] for r in result] for i, k in enumerate(entry.output_names)}
    else:
        outputs = {entry.outputs[0].name: result}
    columns = []
    for key, value in outputs.items():
        flat = _long(value, lengths, total)
        if perm is not None:
            back = np.empty_like(flat)
            back[perm] = flat
            flat = back
        columns.append(P.column(key, flat))
    return data.with_columns(columns)
