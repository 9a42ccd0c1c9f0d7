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
from typing import Any, Dict, Tuple

from . import _engine
from . import _registry as R
from ._engine import HalfTrendBar


class _Checked(type):
    """The stream classes: building one checks the parameters, then makes the native stream.

    The native types cannot be subclassed, so each class here stands for one: instances, methods
    and attributes are the native type's, and ``isinstance`` looks through to it.
    """

    _native: Any
    _entry: R.Indicator

    def __call__(cls, *args: Any, symbols: Any = None, **kwargs: Any) -> Any:
        params = R.check(cls._entry, **R.bind(cls._entry, args, kwargs))
        return cls._native(*params.values(), symbols=symbols)

    def __instancecheck__(cls, obj: Any) -> bool:
        return isinstance(obj, cls._native)

    def __subclasscheck__(cls, sub: Any) -> bool:
        return sub is cls or (isinstance(sub, type) and issubclass(sub, cls._native))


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
