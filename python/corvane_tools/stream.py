"""Live bars: incremental forms of the corvane indicators.

Each class is built with the scalar parameters of the :mod:`corvane` function of the same name and
keeps the state that function's recurrence carries from one bar to the next. After any sequence of
``update`` and ``extend`` calls, every value equals what the function gives at that bar over the
whole series, bit for bit (NaN payloads included). The one exception is ``HalfTrend``'s bar-0
``buy``/``sell``: the function compares bar 0 with the series' last bar, a stream cannot, and gives 0.

Methods (all classes):

``update(*bar)``
    Commit one bar and return its values. A bar is one number per input (float32 streams round a
    Python float as ``np.float32`` does and keep a ``np.float32``'s bits).
``peek(*bar)``
    The values the bar would get, without committing it (an unfinished bar).
``extend(*arrays)``
    Commit a block of bars (1-D arrays of the function's dtype, equal lengths) and return what the
    function returns for them: an array, an ``(n, 3)`` array, or the dict. Use it to warm-start
    from history.
``copy()``, pickling, ``repr``
    An independent copy; ``pickle`` saves the state (versioned) and restores it exactly; a
    readable summary of the parameters and the bars seen.

Results per bar: ``Ewma``/``Ema2``/``Tema3`` a ``np.float32``; ``Ema`` a float, or ``None`` until
``period`` bars have arrived (``extend`` returns only the full windows, as the function does);
``RangeSize`` a float (NaN for the first ``3 * (range_period - 1)`` bars); ``RangeFilter`` and
``SarvintoSwing`` a tuple ``(high_band, low_band, filter)``; ``HalfTrend`` a :class:`HalfTrendBar`,
whose fields are named as the function's dict; ``TrueRange``, ``Atr`` (and every stream on a bar
kernel) a float per bar, or where the indicator has several outputs a named tuple ``<Class>Bar`` (``MacdBar``)
whose fields are its outputs in order; ticks and blocks give a dict of arrays by output.

Many symbols: ``symbols=N`` holds N independent states. ``update``/``peek`` then take 1-D arrays of
N values per input, plus an optional boolean ``mask`` of N entries (True: the symbol has a new bar).
Symbols without a bar keep their state and get NaN (0 for ``buy``/``sell``) in the result; NaN
itself is an ordinary bar, handled as the function handles it. ``extend`` takes ``(bars, N)``
arrays and an optional ``(bars, N)`` mask. Results: arrays of N values (``(N, 3)`` for the range
filters, a dict of arrays for ``HalfTrend``; ``Ema`` gives NaN before a symbol's window is full).

Parameters are checked when a stream is built, with the same exception and message as
:mod:`corvane_tools`' functions, :mod:`.batch` and :mod:`.dask` give for the same value (for
example ``Ewma(0.0)``: ``ewma: alpha=0.0 is out of range; pass alpha > 0 and <= 1, ...``). A failed
call (wrong type, shape or dtype) raises an error naming the argument and leaves the state as it
was. ``isinstance(s, Ewma)`` holds for every ``Ewma`` stream; ``type(s)`` is the native type behind
the class.

Where a stream differs from the function on purpose: ``RangeSize``/``SarvintoSwing`` give NaN for a
history shorter than ``3 * (period - 1)``, which the function refuses, because those bars are NaN
once the series is long enough; ``extend`` wants its arrays of equal length (the function reads the
first array's length from longer ones); and NumPy's floating-point warnings (for example ``inf - inf``
in a window) are not reported, though the values are the same.

Where two different NaNs meet in one of the function's whole-array NumPy operations, NumPy's choice
between them can depend on the series' length (and on NumPy 1, on alignment), which a stream cannot
know bar by bar. A NaN ``range_multiplier`` times a NaN mean keeps the NaN NumPy keeps over a long
array (the multiplier's on NumPy 2, which keeps the mean's when at most 8 values are scaled).
``Tema3`` with an infinite ``length`` on a series starting at +-inf meets two NaNs in its sum after a
NaN bar: a one-series ``extend`` asks NumPy about the block, so warming a fresh stream up with a whole
series gives the function's bits; ``update`` and many-symbol blocks keep the first operand's NaN.
"""

from __future__ import annotations

import copyreg
import inspect
from typing import Any, Dict, Optional, Tuple

import numpy as np

from . import _engine
from . import _frame as F
from . import _policy as P
from . import _registry as R
from ._engine import HalfTrendBar


class _Checked(type):
    """The stream classes: building one checks the parameters, then makes the native stream.

    The native types cannot be subclassed, so each class here stands for one: instances, methods
    and attributes are the native type's, and ``isinstance`` looks through to it.
    """

    _native: Any
    _entry: R.Indicator

    def __call__(cls, *args: Any, symbols: Any = None, nan: Any = None, placeholders: Any = None,
                 **kwargs: Any) -> Any:
        params = R.check(cls._entry, **R.bind(cls._entry, args, kwargs))
        nan, placeholders = P.options(cls._entry, nan, placeholders)
        native = cls._native(*params.values(), symbols=symbols)
        blank = placeholders == "blank" and any(o.bar0 for o in cls._entry.outputs)
        if nan == "propagate" and not blank:
            return native  # the module's arithmetic: the native stream itself
        return police(native, cls._entry.name, nan, blank)

    def __instancecheck__(cls, obj: Any) -> bool:
        if isinstance(obj, Policed):
            obj = obj.native
        return isinstance(obj, cls._native)

    def __subclasscheck__(cls, sub: Any) -> bool:
        return sub is cls or (isinstance(sub, type) and issubclass(sub, cls._native))


_FLOAT32, _FLOAT64 = np.float32, np.float64


def _is_nan(value: Any) -> bool:
    return isinstance(value, (float, np.floating)) and value != value


class Policed:
    """A stream under the data policy: a missing bar (any input NaN) is not committed (``nan="skip"``:
    its result is NaN, 0 for ``buy``/``sell``) or refused (``"raise"``), and each series' first bar
    has its stand-ins blanked as the functions blank bar 0.

    Methods and attributes are the native stream's (:attr:`native`); copies and pickles keep the
    policy and which symbols have had their first bar.
    """

    __slots__ = ("native", "_entry", "_nan", "_blank", "_single", "_count", "_gaps")

    def __init__(self, native: Any, name: str, nan: str, blank: bool) -> None:
        self.native = native
        self._entry = R.get(name)
        self._nan = nan
        self._blank = blank
        self._single = native.symbols is None
        self._count = len(self._entry.inputs)
        self._gaps = tuple(i.gaps for i in self._entry.inputs)

    @property
    def _seen(self) -> Any:
        # A series has had its first bar once it has committed one: only existing bars commit.
        bars = self.native.bars
        return bars > 0 if self.native.symbols is None else np.asarray(bars) > 0

    def __getattr__(self, name: str) -> Any:
        return getattr(self.native, name)

    def __repr__(self) -> str:
        return f"{repr(self.native)[:-1]}, nan={self._nan!r})"

    def __reduce__(self) -> Tuple[Any, ...]:
        _, args, state = self.native.__reduce__()
        return (_restore, (self._entry.name, args, state, self._nan, self._blank))

    # The native stream's saved state: the policy is the constructor's, not part of the bytes.
    def __getstate__(self) -> Any:
        return self.native.__getstate__()

    def __setstate__(self, state: Any) -> None:
        self.native.__setstate__(state)

    def copy(self) -> Policed:
        return police(self.native.copy(), self._entry.name, self._nan, self._blank)

    @property
    def nan(self) -> str:
        return self._nan

    # -- one bar ----------------------------------------------------------------------------

    def update(self, *bar: Any, mask: Any = None, **named: Any) -> Any:
        if self._single and not named and mask is None and len(bar) == self._count:
            # The live path: one bar of plain numbers, kept short.
            native = self.native
            if not (self._blank and native.bars == 0):
                for v, g in zip(bar, self._gaps):
                    kind = type(v)
                    if g and (kind is float or kind is _FLOAT32 or kind is _FLOAT64) and v != v:
                        break
                else:
                    return native.update(*bar)
        values = self._inputs(bar, named)
        if values is None:
            return self.native.update(*bar, mask=mask, **named)  # its own message
        return self._tick(values, mask, True)

    def peek(self, *bar: Any, mask: Any = None, **named: Any) -> Any:
        values = self._inputs(bar, named)
        if values is None:
            return self.native.peek(*bar, mask=mask, **named)
        return self._tick(values, mask, False)

    def _inputs(self, given: Tuple[Any, ...], named: Dict[str, Any]) -> Optional[Tuple[Any, ...]]:
        """The inputs in order, positional or by name; None where the call is wrong."""
        names = [i.name for i in self._entry.inputs]
        if not named:
            return given if len(given) == len(names) else None
        rest = names[len(given):]
        if set(named) != set(rest):
            return None
        return (*given, *(named[n] for n in rest))

    def _missing_bar(self) -> Any:
        outs = self._entry.outputs
        values = [0 if o.dtype == "flag" else (np.float32(np.nan) if o.dtype == "float32" else np.nan)
                  for o in outs]
        if self._entry.stream == "HalfTrend":
            return HalfTrendBar(values)
        return values[0] if len(values) == 1 else tuple(values)

    def _blank_bar(self, result: Any) -> Any:
        values = list(result)
        for k, o in enumerate(self._entry.outputs):
            if o.bar0:
                values[k] = 0 if o.bar0 == "zero" else type(values[k])(np.nan)
        return HalfTrendBar(values) if isinstance(result, HalfTrendBar) else tuple(values)

    def _tick(self, bar: Tuple[Any, ...], mask: Any, commit: bool) -> Any:
        native = self.native
        method = native.update if commit else native.peek
        names = [i.name for i in self._entry.inputs]
        if native.symbols is None:
            if self._nan != "propagate" and any(_is_nan(v) for v, g in zip(bar, self._gaps) if g):
                if self._nan == "raise":
                    values = {n: np.asarray([float(v)]) for n, v in zip(names, bar)}
                    R.fail_missing(self._entry, values, 0, bar=int(native.bars))
                return self._missing_bar()
            seen = self._seen
            result = method(*bar, mask=mask)
            if self._blank and not seen:
                result = self._blank_bar(result)
            return result
        arrays = [np.asarray(v) for v in bar]
        if (len(arrays) != len(names) or any(a.dtype.kind != "f" or a.shape != (native.symbols,)
                                             for a in arrays)):
            return method(*bar, mask=mask)  # the native stream names what is wrong
        has = np.ones(native.symbols, dtype=bool) if mask is None else np.asarray(mask, dtype=bool)
        if self._nan != "propagate":
            missing = R.missing_bars(self._entry, dict(zip(names, arrays))) & has
            if missing.any():
                s = int(np.flatnonzero(missing)[0])
                if self._nan == "raise":
                    R.fail_missing(self._entry, dict(zip(names, arrays)), s, series=f"symbol {s}",
                                   bar=int(native.bars[s]))
                has = has & ~missing
                mask = has
        first = has & ~self._seen
        result = method(*bar, mask=mask)
        if self._blank and first.any():
            _blank_rows(self._entry, result, first)
        return result

    # -- blocks -----------------------------------------------------------------------------

    def extend(self, *arrays: Any, mask: Any = None, **named: Any) -> Any:
        native = self.native
        entry = self._entry
        names = [i.name for i in entry.inputs]
        values = self._inputs(arrays, named)
        if values is None:
            return native.extend(*arrays, mask=mask, **named)
        arrays = values
        given = [np.asarray(a) for a in arrays]
        plain = (len(given) != len(names) or any(a.dtype.kind != "f" for a in given)
                 or len({a.shape for a in given}) != 1)
        if plain:
            return native.extend(*arrays, mask=mask)
        if native.symbols is None:
            return self._extend_one(given, mask)
        return self._extend_many(given, mask)

    def _extend_one(self, given: Any, mask: Any) -> Any:
        native, entry = self.native, self._entry
        n = given[0].shape[0] if given[0].ndim == 1 else 0
        if given[0].ndim != 1:
            return native.extend(*given, mask=mask)
        names = [i.name for i in entry.inputs]
        missing = (R.missing_bars(entry, dict(zip(names, given))) if self._nan != "propagate" and n
                   else None)
        if missing is not None and missing.any():
            at = int(np.flatnonzero(missing)[0])
            if self._nan == "raise":
                R.fail_missing(entry, dict(zip([i.name for i in entry.inputs], given)), at,
                               bar=int(native.bars) + at)
            keep = ~missing
            kept = [np.ascontiguousarray(a[keep]) for a in given]
        else:
            keep, kept = None, given
        seen = self._seen
        result = native.extend(*kept, mask=mask)
        if keep is None and (seen or not self._blank):
            return result
        have = kept[0].shape[0]
        cols = P.columns_of(entry, result)
        short = have - cols[0].shape[0]  # Ema: the full windows only
        cols = [F.pad_front(c, have) if short else c for c in cols]
        if self._blank and not seen and have:
            cols = P.blank(entry, cols)
        if keep is not None:
            cols = P.expand(entry, cols, keep)
        if short:
            kept_at = np.flatnonzero(keep) if keep is not None else np.arange(n)
            start = int(kept_at[short]) if short < kept_at.shape[0] else n
            cols = [c[start:] for c in cols]
        return P.shape(entry, cols, None)

    def _extend_many(self, given: Any, mask: Any) -> Any:
        native, entry = self.native, self._entry
        if given[0].ndim != 2 or given[0].shape[1] != native.symbols:
            return native.extend(*given, mask=mask)
        bars = given[0].shape[0]
        has = np.ones(given[0].shape, dtype=bool) if mask is None else np.asarray(mask, dtype=bool)
        if has.shape != given[0].shape:
            return native.extend(*given, mask=mask)
        if self._nan != "propagate":
            flat = {i.name: a.reshape(-1) for i, a in zip(entry.inputs, given)}
            missing = R.missing_bars(entry, flat).reshape(given[0].shape) & has
            if missing.any():
                t, s = (int(i) for i in np.argwhere(missing)[0])
                if self._nan == "raise":
                    column = {i.name: a[:, s] for i, a in zip(entry.inputs, given)}
                    R.fail_missing(entry, column, t, series=f"symbol {s}",
                                   bar=int(native.bars[s]) + int(has[:t, s].sum()))
                has = has & ~missing
                mask = has
        fresh = ~self._seen
        result = native.extend(*given, mask=mask)
        if self._blank and bars:
            rows = np.argmax(has, axis=0)
            for s in np.flatnonzero(fresh & has.any(axis=0)):
                _blank_at(entry, result, (int(rows[s]), int(s)))
        return result


class _Direct(Policed):
    """A stream skipping missing bars with nothing to blank: update and peek are the native
    stream's own, which skips them itself (the live path at native speed); extend is the policy's."""

    __slots__ = ("update", "peek")  # type: ignore[misc]  # the native methods, over the class's


def police(native: Any, name: str, nan: str, blank: bool) -> Policed:
    """`native` under the policy, in the form that keeps the live path fastest."""
    # The native stream skips a bar with any NaN input: only where every input has gaps.
    if nan == "skip" and not blank and all(i.gaps for i in R.get(name).inputs):
        direct = _Direct(native, name, nan, blank)
        native._skip_missing(True)
        direct.update = native.update  # type: ignore[method-assign]
        direct.peek = native.peek  # type: ignore[method-assign]
        return direct
    return Policed(native, name, nan, blank)


def _restore(name: str, args: Any, state: Any, nan: str, blank: bool) -> Policed:
    cls = _STREAMS[R.get(name).stream]
    native = cls(*args, nan="propagate", placeholders="module")
    native.__setstate__(state)
    return police(native, name, nan, blank)


def _blank_at(entry: R.Indicator, result: Any, at: Tuple[Any, ...]) -> None:
    """One entry's stand-ins blanked in a many-symbol result (arrays, or (..., 3) bands)."""
    for k, o in enumerate(entry.outputs):
        if not o.bar0:
            continue
        value = 0 if o.bar0 == "zero" else np.nan
        if isinstance(result, dict):
            result[o.name][at] = value
        else:
            result[(*at, k)] = value


def _blank_rows(entry: R.Indicator, result: Any, symbols: Any) -> None:
    for s in np.flatnonzero(symbols):
        _blank_at(entry, result, (int(s),))


def _no_subclass(cls: Any, /, **kwargs: Any) -> None:
    # A subclass would build the native type, not itself; the native types refuse subclasses too.
    raise TypeError(f"type 'corvane_tools.stream.{cls.__mro__[1].__name__}' is not an acceptable "
                    f"base type")


def _reduce(obj: Any) -> Tuple[Any, ...]:
    # The native reduction names the native type; pickles name the checked class instead, under
    # the same module and name, so states pickled before and after load alike.
    _, args, state = obj.__reduce__()
    return (_CLASSES[type(obj)], args, state)


def _signature(entry: R.Indicator) -> inspect.Signature:
    P = inspect.Parameter
    params = [P(p.name, P.POSITIONAL_OR_KEYWORD,
                default=P.empty if p.required else p.default) for p in entry.params]
    params.append(P("symbols", P.KEYWORD_ONLY, default=None))
    params.append(P("nan", P.KEYWORD_ONLY, default=R.NAN.default))
    params.append(P("placeholders", P.KEYWORD_ONLY, default=R.PLACEHOLDERS.default))
    return inspect.Signature(params)


def _make(entry: R.Indicator) -> Any:
    assert entry.stream is not None
    native = getattr(_engine, entry.stream)
    ranges = "; ".join(f"{p.name}: {p.range_text()}" for p in entry.params)
    doc = (native.__doc__ or "") + (f"\n\nParameters: {ranges}." if ranges else "")
    # The native methods and attributes, so that Ewma.update and help(Ewma) show them.
    namespace: Dict[str, Any] = {k: v for k, v in vars(native).items() if not k.startswith("__")}
    namespace.update({"__module__": __name__, "__qualname__": entry.stream, "__doc__": doc,
                      "__slots__": (), "_native": native, "_entry": entry,
                      "__signature__": _signature(entry),
                      "__init_subclass__": classmethod(_no_subclass)})
    cls = _Checked(entry.stream, (), namespace)
    _CLASSES[native] = cls
    copyreg.pickle(native, _reduce)
    return cls


_CLASSES: Dict[Any, Any] = {}
_STREAMS = {e.stream: _make(e) for e in R.for_surface("stream")}

# The named tuples of one bar of the kernels with several outputs (MacdBar, ...).
_BARS = {f"{e.stream}Bar": getattr(_engine, f"{e.stream}Bar") for e in R.for_surface("stream")
         if e.kernel and len(e.outputs) > 1}

globals().update(_STREAMS)
globals().update(_BARS)
__all__ = [*_STREAMS, "HalfTrendBar", *_BARS]
