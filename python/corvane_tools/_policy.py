"""The data policy every companion function follows, applied from the registry.

A function of :mod:`.indicators` computes the module's values from its inputs; :func:`apply` wraps
it with the rules a trader's data needs, the same for every indicator:

* ``nan="skip"`` (default): a bar is missing when any input it needs is NaN. The indicator runs
  over the bars that exist and the result is put back on the full index, NaN at the missing bars
  (0 for ``buy``/``sell``). ``"propagate"`` gives the module's arithmetic on NaN as it is,
  ``"raise"`` refuses the first missing bar.
* ``placeholders="blank"`` (default): bar 0's stand-ins are NaN (0 for ``buy``/``sell``), so no
  value depends on a later bar; ``"module"`` keeps the module's.
* Too few bars for a first value give NaN of full length; bad parameters still raise.
* A pandas input whose dates are shuffled or repeated is refused.
"""

from __future__ import annotations

import functools
import inspect
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

from . import _checks as K
from . import _frame as F
from . import _polars as PL
from . import _registry as R

#: The inputs a DataFrame gives as columns, by role.
FRAME_ROLES = ("open", "high", "low", "close", "volume")

#: The options a call that names none gets. The test suite's module-arithmetic checks set them to
#: propagate/module; users pass the keywords.
DEFAULTS: Dict[str, str] = {"nan": R.NAN.default, "placeholders": R.PLACEHOLDERS.default}

# The integer type NumPy gives np.where(mask, 1, 0): halftrend's buy and sell have it.
FLAG_DTYPE = np.where(np.array([True]), 1, 0).dtype

#: Reads a call's inputs: the arrays that decide the missing bars (by input name, converted) and
#: the arguments to call the plain function with instead, given those arrays cut to some bars.
Reader = Callable[[Dict[str, Any]], Tuple[Dict[str, F.Bars], Callable[[Dict[str, NDArray[Any]]], Dict[str, Any]]]]


def options(entry: R.Indicator, nan: Any, placeholders: Any) -> Tuple[str, str]:
    """The policy options of a call, checked; None (not given) takes the default."""
    return R.check_policy(entry, DEFAULTS["nan"] if nan is None else nan,
                          DEFAULTS["placeholders"] if placeholders is None else placeholders)


def _dtype(out: R.Output) -> Any:
    return FLAG_DTYPE if out.dtype == "flag" else np.dtype(out.dtype)


def _fill(out: R.Output) -> Any:
    return 0 if out.dtype == "flag" else np.nan


def _bands(entry: R.Indicator) -> bool:
    return entry.output_names == ("high_band", "low_band", "filter")


def columns_of(entry: R.Indicator, result: Any) -> List[NDArray[Any]]:
    """A function's NumPy result as one array per output."""
    if isinstance(result, dict):
        return [result[name] for name in entry.output_names]
    if _bands(entry):
        return [result[:, k] for k in range(3)]
    return [result]


def nothing(entry: R.Indicator, bars: int) -> List[NDArray[Any]]:
    """The result of a series too short for a first value: NaN (0 for flags) at every bar."""
    return [np.full(bars, _fill(o), dtype=_dtype(o)) for o in entry.outputs]


def blank(entry: R.Indicator, columns: List[NDArray[Any]], first: int = 0) -> List[NDArray[Any]]:
    """Bar `first`'s stand-ins replaced: NaN, or 0 for the signals. Copies what it changes."""
    out = []
    for o, values in zip(entry.outputs, columns):
        if o.bar0 and values.shape[0] > first:
            values = values.copy()
            values[first] = 0 if o.bar0 == "zero" else np.nan
        out.append(values)
    return out


def expand(entry: R.Indicator, columns: List[NDArray[Any]], keep: NDArray[np.bool_]) -> List[NDArray[Any]]:
    """Results over the existing bars put back on all bars: NaN (0 for flags) at the missing ones."""
    full = []
    for o, values in zip(entry.outputs, columns):
        out = np.full(keep.shape[0], _fill(o), dtype=values.dtype)
        out[keep] = values
        full.append(out)
    return full


def shape(entry: R.Indicator, columns: List[NDArray[Any]], index: Any, name: Optional[str] = None) -> Any:
    """One array per output in the function's form: a Series/DataFrame on `index`, or NumPy."""
    if _bands(entry):
        table = np.empty((3, columns[0].shape[0]), dtype=np.float64).T  # column-major, as corvane
        for k, values in enumerate(columns):
            table[:, k] = values
        return F.table_out(table, index, entry.output_names)
    if len(columns) == 1:
        return F.series_out(columns[0], index, name or entry.outputs[0].name)
    return F.frame_out(dict(zip(entry.output_names, columns)), index)


def run(entry: R.Indicator, plain: Callable[..., Any], bars: Dict[str, F.Bars],
        rebuild: Callable[[Dict[str, NDArray[Any]]], Dict[str, Any]], params: Dict[str, Any],
        nan: str, placeholders: str, name: Optional[str] = None) -> Any:
    """The policy around one call of `plain` (the module's values of NumPy inputs)."""
    first = next(iter(bars.values()))
    n = len(first)
    index = F.first_index(*bars.values())
    R.check_order(entry, index)
    values = {k: b.values for k, b in bars.items()}
    keep: Optional[NDArray[np.bool_]] = None
    if nan != "propagate" and n:
        missing = R.missing_bars(entry, values)
        if missing is not None and missing.any():
            if nan == "raise":
                at = int(np.flatnonzero(missing)[0])
                # polars rows have no labels: the position alone
                label = None if index is None or isinstance(index, PL.Rows) else index[at]
                R.fail_missing(entry, values, at, label)
            keep = ~missing
            values = {k: v[keep] for k, v in values.items()}
    bars_left = n if keep is None else int(keep.sum())
    if bars_left < entry.first_bars(params):
        columns = nothing(entry, n)
    else:
        columns = columns_of(entry, plain(**rebuild(values)))
        if placeholders == "blank":
            columns = blank(entry, columns)
        if keep is not None:
            columns = expand(entry, columns, keep)
    return shape(entry, columns, index, name)


def _default_reader(entry: R.Indicator) -> Reader:
    names = [i.name for i in entry.inputs]
    func = entry.name

    def read(a: Dict[str, Any]) -> Tuple[Dict[str, F.Bars], Callable[[Dict[str, NDArray[Any]]], Dict[str, Any]]]:
        given = {n: a.get(n) for n in names}
        frame = given[names[0]] if len(names) > 1 and F.is_table(given[names[0]]) else None
        if frame is not None:
            if any(given[i.name] is not None for i in entry.inputs[1:] if not i.choices):
                raise _Plain  # the function's own message for a DataFrame and series both
            for i in entry.inputs:
                if i.role in FRAME_ROLES:
                    given[i.name] = F.frame_column(func, frame, i.role)
        bars: Dict[str, F.Bars] = {}
        for i in entry.inputs:
            value = given[i.name]
            if value is None or (i.choices and isinstance(value, str)):
                if value is None and i.default is R.REQUIRED:
                    raise _Plain  # the function names what is missing
                continue
            column = a.get("column") if i is entry.inputs[0] and "column" in a else None
            bars[i.name] = R.convert_input(entry, i.name, value, column=column)
        keys = list(bars)
        F.same_length(func, keys[0], bars[keys[0]], {k: bars[k] for k in keys[1:]})
        for i in entry.inputs:
            if i.role == "anchor" and isinstance(given[i.name], str) and given[i.name] == "session":
                # The labels come from the dates of the index, which the cut arrays no longer have.
                index = F.first_index(*bars.values())
                bars[i.name] = F.Bars(sessions(func, index), index)

        def rebuild(values: Dict[str, NDArray[Any]]) -> Dict[str, Any]:
            call = dict(a)
            for i in entry.inputs:
                if i.name in values:
                    call[i.name] = values[i.name]
                elif frame is not None and not (i.choices and isinstance(call.get(i.name), str)):
                    call[i.name] = None
            if "column" in call:
                call["column"] = "close"
            return call

        return bars, rebuild

    return read


def sessions(name: str, index: Any) -> NDArray[np.float64]:
    """Session labels from a DatetimeIndex: one session per date (in the index's time zone)."""
    pd = F._pandas()
    if not isinstance(index, pd.DatetimeIndex):
        K.fail(name, "anchor='session' needs the bars on a DatetimeIndex (a session is a date); pass "
               "them so, or pass anchor= labels, one per bar", TypeError)
    dates = index.normalize().asi8
    return np.cumsum(np.r_[True, dates[1:] != dates[:-1]][:len(dates)]).astype(np.float64)


class _Plain(Exception):
    """The arguments are wrong in a way the plain function reports itself."""


def apply(plain: Callable[..., Any], name: Optional[str] = None, reader: Optional[Reader] = None,
          output: Optional[str] = None) -> Callable[..., Any]:
    """`plain` with the policy's ``nan=`` and ``placeholders=`` keywords, for its registry entry."""
    entry = R.get(name or plain.__name__)
    signature = inspect.signature(plain)
    read = reader or _default_reader(entry)
    P = inspect.Parameter
    params = list(signature.parameters.values())
    params += [P("nan", P.KEYWORD_ONLY, default=R.NAN.default),
               P("placeholders", P.KEYWORD_ONLY, default=R.PLACEHOLDERS.default)]

    @functools.wraps(plain)
    def call(*args: Any, nan: Any = None, placeholders: Any = None, **kwargs: Any) -> Any:
        try:
            bound = signature.bind(*args, **kwargs)
        except TypeError:
            return plain(*args, **kwargs)  # Python's own message for the call
        nan, placeholders = options(entry, nan, placeholders)
        bound.apply_defaults()
        a = dict(bound.arguments)
        try:
            bars, rebuild = read(a)
        except _Plain:
            return plain(*args, **kwargs)
        checked = R.check(entry, **{k: a[k] for k in entry.param_names if k in a})
        return run(entry, plain, bars, rebuild, checked, nan, placeholders, output)

    call.__signature__ = signature.replace(parameters=params)  # type: ignore[attr-defined]
    call.__doc__ = _document(entry, plain.__doc__)
    call.__policy__ = True  # type: ignore[attr-defined]
    return call


_DOC = """nan : {{'skip', 'propagate', 'raise'}}, default 'skip'
        A bar is missing when an input it needs is NaN (a NaN ``r`` of ``range_filter`` holds
        the filter instead, as in :mod:`corvane`). ``'skip'`` runs over the bars that
        exist and gives NaN at the missing ones (0 for ``buy``/``sell``), as if they were not
        there; ``'propagate'`` computes with the NaN as :mod:`corvane` does, bit for bit;
        ``'raise'`` raises ValueError naming the first missing bar.
    placeholders : {{'blank', 'module'}}, default 'blank'
        ``'blank'`` gives NaN (0 for ``buy``/``sell``) where the module writes a bar-0 stand-in
        ({which}); ``'module'`` keeps the module's values.{lookahead}
"""


def _document(entry: R.Indicator, doc: Optional[str]) -> Optional[str]:
    if not doc or "\n    Returns\n" not in doc:
        return doc
    stand_ins = [o.name for o in entry.outputs if o.bar0]
    which = ", ".join(stand_ins) + " at bar 0" if stand_ins else "none for this indicator"
    ahead = " The module's bar-0 ``buy`` compares with the *last* bar." if "buy" in stand_ins else ""
    text = "    " + _DOC.format(which=which, lookahead=ahead)
    head, tail = doc.split("\n    Returns\n", 1)
    doc = head.rstrip("\n") + "\n" + text + "\n    Returns\n" + tail
    if entry.dtype == np.float32 and "\n    Notes\n" not in doc:
        doc = doc.rstrip() + "\n\n    " + _FLOAT32.strip().replace("\n", "\n    ") + "\n    "
    return doc


_FLOAT32 = """
Notes
-----
Computed in float32, about 7 significant digits. Above 10^5 price units one float32 step is
2^-7 (about 0.008; 0.0625 above 10^6), so such prices keep about two decimals: rescale them,
or use a float64 indicator there. pandas prints a float32 result with its shortest repr
(``101.3``); ``.astype("float64")`` or ``.tolist()`` show the stored value
(``101.30000305175781``), and ``.round(2)`` rounds that stored value.
"""


def applies(name: Optional[str] = None, reader: Optional[Reader] = None,
            output: Optional[str] = None) -> Callable[[Callable[..., Any]], Callable[..., Any]]:
    """:func:`apply` as a decorator."""
    return lambda plain: apply(plain, name, reader, output)
