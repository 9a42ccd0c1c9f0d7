"""Hostile calls on the stream types, checked against the corvane functions.

Every stream gets a random sequence of update/peek/extend calls, good and bad: scalars of every kind,
arrays of the wrong dtype, shape or layout, masks of every kind for ``symbols=N``. A call either
raises a Python exception that names its argument, leaving the state as it was, or returns what the
function gives at those bars over each symbol's whole history, bit for bit (NaN payloads included).
Inputs are never modified. A second check calls one stream from several threads while another
thread extends a second stream.
"""
from __future__ import annotations

import copy
import pickle
import threading
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
from hypothesis import given, note, settings
from hypothesis import strategies as st

import corvane
from conftest import same_bits
from corvane_tools import stream
from fuzz import child, profiles
from fuzz.hostile import FloatLike, IndexLike, Raising, _same_snapshot, _snapshot

PROFILE = profiles.load()

F4 = np.dtype(np.float32)
F8 = np.dtype(np.float64)
HT_KEYS = ("halftrend", "atrHigh", "atrLow", "arrowUp", "arrowDown", "buy", "sell")
BAND_KEYS = ("high", "low", "filter")

# Exceptions a refused call may raise (RuntimeError, "being extended", only with other threads).
REFUSALS = (TypeError, ValueError, OverflowError)


class Marker:
    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return self.name


NONE_OR_NAN = Marker("NONE_OR_NAN")  # Ema before its first full window
ANY_NAN = Marker("ANY_NAN")  # RangeSize on a history the function refuses as too short
SKIP = Marker("SKIP")  # no function value to compare with


@dataclass(frozen=True)
class Kind:
    """One stream type: its inputs, parameters and the function that defines its values."""

    name: str
    inputs: Tuple[str, ...]
    dtype: np.dtype
    params: Tuple[str, ...]
    keys: Tuple[str, ...]
    function: Callable[..., Any]

    @property
    def cls(self) -> type:
        return getattr(stream, self.name)


def _only(values: np.ndarray) -> Dict[str, np.ndarray]:
    return {"v": values}


def _bands(values: np.ndarray) -> Dict[str, np.ndarray]:
    return {k: np.ascontiguousarray(values[:, i]) for i, k in enumerate(BAND_KEYS)}


def _ema_values(x: np.ndarray, period: int) -> Dict[str, Any]:
    full = corvane.ema(x, period) if len(x) >= period else np.empty(0)
    values: List[Any] = [NONE_OR_NAN] * (len(x) - len(full)) + list(full)
    return {"v": values}


def _range_size_values(x: np.ndarray, period: int, multiplier: float) -> Dict[str, Any]:
    if len(x) < 3 * (period - 1):
        return {"v": [ANY_NAN] * len(x)}
    return _only(corvane.range_size(x, period, multiplier))


def _swing_values(x: np.ndarray, period: int, multiplier: float) -> Optional[Dict[str, Any]]:
    if len(x) < 3 * (period - 1):
        return None
    return _bands(corvane.sarvinto_swing(x, period, multiplier))


def _halftrend_values(h: np.ndarray, lo: np.ndarray, c: np.ndarray, tr: np.ndarray, amplitude: int,
                      deviation: float) -> Optional[Dict[str, Any]]:
    if len(h) < amplitude:
        return None
    out = corvane.halftrend(h, lo, c, tr, amplitude, deviation)
    values: Dict[str, Any] = {k: list(out[k]) for k in HT_KEYS}
    for k in ("buy", "sell"):  # bar 0 is compared with the last bar by the function only
        values[k][0] = 0
    return values


KINDS = {k.name: k for k in [
    Kind("Ewma", ("series",), F4, ("alpha",), ("v",), lambda x, a: _only(corvane.ewma(x, a))),
    Kind("Ema2", ("source",), F4, ("length",), ("v",), lambda x, n: _only(corvane.ema2(x, n))),
    Kind("Tema3", ("source",), F4, ("length",), ("v",), lambda x, n: _only(corvane.tema3(x, n))),
    Kind("Ema", ("x",), F8, ("period",), ("v",), _ema_values),
    Kind("RangeSize", ("arr",), F8, ("range_period", "range_multiplier"), ("v",), _range_size_values),
    Kind("RangeFilter", ("x", "r"), F8, (), BAND_KEYS, lambda x, r: _bands(corvane.range_filter(x, r))),
    Kind("SarvintoSwing", ("arr",), F8, ("swing_period", "swing_multiplier"), BAND_KEYS, _swing_values),
    Kind("HalfTrend", ("high", "low", "close", "tr"), F4, ("amplitude", "channel_deviation"), HT_KEYS,
         _halftrend_values),
]}
NAMES = sorted(KINDS)
FUNCTION_OF = {"Ewma": "ewma", "Ema2": "ema2", "Tema3": "tema3", "Ema": "ema", "RangeSize": "range_size",
               "RangeFilter": "range_filter", "SarvintoSwing": "sarvinto_swing", "HalfTrend": "halftrend"}


def as_array(values: List[Any], dtype: np.dtype) -> np.ndarray:
    """Numpy scalars as an array, bit for bit (np.array of a list quiets signalling NaNs)."""
    width = {4: np.uint32, 8: np.uint64}[dtype.itemsize]
    return np.array([np.asarray(v, dtype).view(width) for v in values], width).view(dtype).reshape(len(values))


def function_values(kind: Kind, history: List[List[Any]], params: Tuple[Any, ...]) -> Optional[Dict[str, Any]]:
    """The function's values at every bar of one symbol's history (a list per input), or None."""
    arrays = [as_array(h, kind.dtype) for h in history]
    if not arrays[0].size:
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return kind.function(*arrays, *params)


# ---------------------------------------------------------------------------------------------------
# Values


def _bits(dtype: np.dtype, raw: int) -> Any:
    return np.array(raw, {4: np.uint32, 8: np.uint64}[dtype.itemsize]).view(dtype)[()]


def bar_values(dtype: np.dtype) -> st.SearchStrategy:
    """Prices, specials and raw bit patterns (NaNs of every payload, signalling ones included)."""
    width = dtype.itemsize * 8
    prices = st.floats(90, 110, width=width).map(dtype.type)
    special = st.sampled_from([0.0, -0.0, np.inf, -np.inf, np.nan, 1e-300, 3.4e38, -1e30]).map(
        lambda v: _cast(dtype, v))
    nans = st.integers(0, 2**(width - 1) - 1).map(
        lambda p: _bits(dtype, (0x7F800001 if width == 32 else 0x7FF0000000000001) | p | (1 << (width - 1)) * (p & 1)))
    raw = st.integers(0, 2**width - 1).map(lambda b: _bits(dtype, b))
    return st.one_of(prices, prices, prices, prices, special, nans, raw)


def _cast(dtype: np.dtype, v: float) -> Any:
    with np.errstate(all="ignore"):
        return dtype.type(v)


@st.composite
def scalar_bar(draw: Callable, dtype: np.dtype) -> Tuple[Any, Any, str]:
    """An object passed as one input of a single-series bar, the value the stream sees if it takes it, and
    whether it must ("must"), may ("may") or must not ("") refuse it."""
    value = draw(bar_values(dtype))
    kind = draw(st.sampled_from(["same"] * 6 + ["float", "float", "other", "other", "maybe", "hostile"]))
    if kind == "same":
        return value, value, ""
    if kind == "float":
        as_float = float(value)
        return as_float, _cast(dtype, as_float), ""
    if kind == "other":
        obj = draw(st.sampled_from([
            draw(st.integers(-2**70, 2**70)), True, np.float64(float(value)), np.float32(value), np.float16(1.5),
            IndexLike(draw(st.integers(-10**6, 10**6))), np.int64(7), np.uint8(200),
        ]))
        if type(obj) is dtype.type:  # a scalar of the stream's own type keeps its bits
            return obj, obj, ""
        return obj, _cast(dtype, float(obj)), ""
    if kind == "maybe":  # not numbers in their own right: refusing them is a choice
        obj = draw(st.sampled_from([FloatLike(float(value)), np.array(float(value), dtype)]))
        return obj, _cast(dtype, float(obj)), "may"
    obj = draw(st.sampled_from([
        10**400, -10**400, "1.5", None, b"1", Raising(), FloatLike("x"), 1 + 2j, [1.0], np.array([1.0], dtype),
        FloatLike(10**400), IndexLike(10**400),
    ]))
    return obj, None, "must"


def _layout(draw: Callable, values: np.ndarray) -> Tuple[Any, bool]:
    """The values as an array of some layout; whether the layout is one the stream must refuse."""
    how = draw(st.sampled_from(["contiguous"] * 5 + ["strided", "reversed", "stride0", "misaligned", "readonly",
                                                     "subclass", "fortran"]))
    if how == "strided" and values.ndim:
        backing = np.zeros((values.shape[0] * 2,) + values.shape[1:], values.dtype)
        backing[::2] = values
        return backing[::2], False
    if how == "reversed" and values.ndim:
        return values[::-1].copy()[::-1], False
    if how == "stride0" and values.size:
        one = values.reshape(-1)[:1].copy()
        values[...] = one[0]
        return np.lib.stride_tricks.as_strided(one, values.shape, (0,) * values.ndim, writeable=False), False
    if how == "misaligned" and values.ndim:
        raw = bytearray(values.nbytes + 1)
        out = np.frombuffer(raw, values.dtype, count=values.size, offset=1).reshape(values.shape)
        out[...] = values
        return out, False
    if how == "readonly":
        out = values.copy()
        out.setflags(write=False)
        return out, False
    if how == "subclass":
        return values.view(Sub), False
    if how == "fortran" and values.ndim == 2:
        return np.asfortranarray(values), False
    return values.copy(), False


class Sub(np.ndarray):
    """A subclass that keeps its class through views."""


@st.composite
def array_input(draw: Callable, dtype: np.dtype, shape: Tuple[int, ...],
                free_bars: bool) -> Tuple[Any, Optional[np.ndarray]]:
    """An object for one array input, and the values the stream must see (None: it must refuse)."""
    count = int(np.prod(shape))
    values = np.array(draw(st.lists(bar_values(dtype), min_size=count, max_size=count)), dtype).reshape(shape)
    wrong = draw(st.sampled_from([None] * 12 + ["dtype", "swapped", "short", "long", "ndim", "list", "scalar",
                                                "none"]))
    if wrong is None:
        obj, _ = _layout(draw, values)
        return obj, np.array(obj, copy=True).view(np.ndarray)
    if wrong == "dtype":
        other = F8 if dtype == F4 else F4
        return values.astype(draw(st.sampled_from([other, np.dtype("i4"), np.dtype("?"), np.dtype("O")]))), None
    if wrong == "swapped":
        return values.astype(dtype.newbyteorder(">")), None
    if wrong in ("short", "long"):
        if free_bars:  # a shorter or longer block of the first input is just another block
            return values.reshape(shape + (1,)), None
        n = shape[-1] + (1 if wrong == "long" else -1)
        if n < 0:
            return None, None
        return np.zeros(shape[:-1] + (n,), dtype), None
    if wrong == "ndim":
        return values.reshape(shape + (1,)), None
    if wrong == "list":
        return values.tolist(), None
    if wrong == "scalar":
        return dtype.type(1), None
    return None, None


@st.composite
def mask_input(draw: Callable, shape: Tuple[int, ...]) -> Tuple[Any, Optional[np.ndarray], bool]:
    """(mask object, the effective mask, whether it must be refused); the object is OMITTED for none."""
    count = int(np.prod(shape))
    kind = draw(st.sampled_from(["omit", "omit", "none", "good", "good", "good", "all", "nothing", "int",
                                 "uint8", "short", "2d", "list", "scalar"]))
    bools = np.array(draw(st.lists(st.booleans(), min_size=count, max_size=count)), bool).reshape(shape)
    if kind == "omit":
        return OMIT, None, False
    if kind == "none":
        return None, None, False
    if kind in ("good", "all", "nothing"):
        if kind != "good":
            bools[...] = kind == "all"
        obj, _ = _layout(draw, bools)
        return obj, np.array(obj, copy=True).view(np.ndarray), False
    if kind in ("int", "uint8"):
        return bools.astype(np.int64 if kind == "int" else np.uint8), None, True
    if kind == "short":
        return bools.reshape(-1)[:-1] if bools.size else np.ones(1, bool), None, True
    if kind == "2d":
        return bools.reshape(shape + (1,)), None, True
    if kind == "list":
        return bools.tolist(), None, True
    return np.bool_(True), None, True


OMIT = Marker("OMIT")


# ---------------------------------------------------------------------------------------------------
# Streams and calls


def param_values(name: str) -> st.SearchStrategy:
    """(constructor argument tuple, whether it may be refused)."""
    small_real = st.floats(0.05, 12)
    if name in ("Ewma",):
        good = st.tuples(st.floats(0, 1, exclude_min=True))
    elif name in ("Ema2", "Tema3"):
        good = st.tuples(st.one_of(st.floats(1, 12), st.floats(1, 60)))
    elif name == "Ema":
        good = st.tuples(st.integers(1, 12))
    elif name in ("RangeSize", "SarvintoSwing"):
        good = st.tuples(st.integers(1, 5), st.one_of(small_real, st.floats(0, 3)))
    elif name == "HalfTrend":
        good = st.tuples(st.integers(1, 6), st.one_of(small_real, st.floats(0, 3)))
    else:
        good = st.just(())
    count = len(KINDS[name].params)
    specials = st.sampled_from([np.nan, np.inf, -np.inf, 0.0, -0.0, 1e308, 5e-324, -1, 1.0, -1e-300])
    # a window of 2**31 - 1 bars is tens of GiB: a MemoryError here, a kill under the sanitizers
    huge = [] if child.SANITIZED else [2**31 - 1]
    hostile = st.sampled_from([None, "2", True, 2**31, 2**63, -2**63, 10**400, 1.5, np.int64(3), np.float32(0.5),
                               IndexLike(3), FloatLike(0.5), Raising()] + huge)
    if not count:
        return good.map(lambda t: (t, False))

    def replace(t: Tuple[Any, ...], i: int, v: Any) -> Tuple[Tuple[Any, ...], bool]:
        return t[:i] + (v,) + t[i + 1:], True

    return st.one_of(
        good.map(lambda t: (t, False)), good.map(lambda t: (t, False)), good.map(lambda t: (t, False)),
        st.tuples(good, st.integers(0, count - 1), specials).map(lambda a: replace(*a)),
        st.tuples(good, st.integers(0, count - 1), hostile).map(lambda a: replace(*a)),
    )


SYMBOLS = st.one_of(st.none(), st.none(), st.integers(1, 5))
HOSTILE_SYMBOLS = st.sampled_from([0, -1, 2**40 + 1, 2**63, True, 1.5, "2", np.int64(2), IndexLike(2)])


@dataclass
class Op:
    method: str  # update, peek, extend
    args: List[Any]
    kwargs: Dict[str, Any]
    values: List[Any]  # per input: what the stream sees if it takes the call
    mask: Optional[np.ndarray]  # the effective mask (None: every symbol)
    refuse: str  # "must", "may" or ""

    def __repr__(self) -> str:
        return "%s(*%r, **%r)%s" % (self.method, self.args, self.kwargs,
                                    " [%s refuse]" % self.refuse if self.refuse else "")


def _worst(*levels: str) -> str:
    return "must" if "must" in levels else ("may" if "may" in levels else "")


@st.composite
def ops(draw: Callable, kind: Kind, symbols: Optional[int]) -> Op:
    method = draw(st.sampled_from(["update", "update", "update", "peek", "extend", "extend"]))
    args: List[Any] = []
    values: List[Any] = []
    refuse = ""
    if method == "extend":
        bars = draw(st.integers(0, 12))
        shape: Tuple[int, ...] = (bars,) if symbols is None else (bars, symbols)
    else:
        shape = () if symbols is None else (symbols,)
    for i, _ in enumerate(kind.inputs):
        if shape == ():
            obj, seen, level = draw(scalar_bar(kind.dtype))
            seen = None if seen is None else np.array(seen, kind.dtype)
        else:
            obj, seen = draw(array_input(kind.dtype, shape, symbols is None and method == "extend" and i == 0))
            level = "must" if seen is None else ""
        args.append(obj)
        values.append(seen)
        refuse = _worst(refuse, level)
    kwargs: Dict[str, Any] = {}
    mask = None
    if symbols is not None:
        mask_obj, mask, bad = draw(mask_input(shape))
        if mask_obj is not OMIT:
            kwargs["mask"] = mask_obj
        refuse = _worst(refuse, "must" if bad else "")
    elif draw(st.integers(0, 15)) == 0:
        # a single series has no mask to give: None may stand for none, an array is refused
        kwargs["mask"] = draw(st.sampled_from([None, np.ones(max(1, shape[0] if shape else 1), bool)]))
        refuse = _worst(refuse, "may" if kwargs["mask"] is None else "must")
    wrong = draw(st.sampled_from([None] * 20 + ["extra", "keyword", "missing"]))
    if wrong == "extra":
        args.append(args[0])
        refuse = "must"
    elif wrong == "keyword":
        kwargs["bar"] = 1.0
        refuse = "must"
    elif wrong == "missing":
        args.pop()
        refuse = "must"
    return Op(method, args, kwargs, values, mask, refuse)


@dataclass
class Model:
    """What a stream has committed: per symbol, per input, the bars."""

    kind: Kind
    params: Tuple[Any, ...]
    symbols: Optional[int]
    history: List[List[List[Any]]] = field(default_factory=list)
    # (symbol, bar, key, value) returned for committed bars: compared when the histories are known
    pending: List[Tuple[int, int, str, Any]] = field(default_factory=list)

    def __post_init__(self) -> None:
        count = 1 if self.symbols is None else self.symbols
        self.history = [[[] for _ in self.kind.inputs] for _ in range(count)]


def assert_clean_refusal(exc: BaseException, names: List[str]) -> None:
    """A refusal is an exception of the documented kinds naming its argument, or the exception an
    argument's own conversion raised."""
    if type(exc) is ArithmeticError:  # Raising's
        return
    assert isinstance(exc, REFUSALS), repr(exc)
    text = str(exc)
    assert any(n in text for n in names), "the error names no argument: %r" % (exc,)


def _scalar(value: Any) -> Any:
    return value.item() if isinstance(value, np.ndarray) and value.ndim == 0 else value


def _per_symbol(kind: Kind, result: Any, symbols: Optional[int], rows: Optional[int]) -> List[Dict[str, Any]]:
    """A result split into per-bar dicts of key -> value: rows x symbols entries, row-major."""
    if kind.name == "HalfTrend":
        if symbols is None and rows is None:
            assert type(result) is stream.HalfTrendBar, type(result)
            return [dict(zip(HT_KEYS, result))]
        assert isinstance(result, dict) and tuple(result) == HT_KEYS, result
        arrays = {k: np.asarray(result[k]) for k in HT_KEYS}
        return [{k: arrays[k].reshape(-1)[i] for k in HT_KEYS} for i in range(arrays["buy"].size)]
    if kind.keys == BAND_KEYS:
        if symbols is None and rows is None:
            assert type(result) is tuple and len(result) == 3, result
            return [dict(zip(BAND_KEYS, (np.float64(v) for v in result)))]
        a = np.asarray(result)
        assert a.dtype == F8 and a.shape[-1] == 3, (a.dtype, a.shape)
        a = a.reshape(-1, 3)
        return [dict(zip(BAND_KEYS, row)) for row in a]
    if symbols is None and rows is None:
        if kind.name == "Ema" and result is None:
            return [{"v": None}]
        if kind.dtype == F4:
            assert type(result) is np.float32, type(result)
        else:
            assert type(result) is float, type(result)
            result = np.float64(result)
        return [{"v": result}]
    a = result
    assert type(a) is np.ndarray and a.dtype == kind.dtype, (type(a), getattr(a, "dtype", None))
    return [{"v": v} for v in a.reshape(-1)]


def same_value(got: Any, want: Any, exact: bool = True) -> bool:
    if want is SKIP:
        return True
    if want is NONE_OR_NAN:
        return got is None or bool(np.isnan(got))
    if want is ANY_NAN:
        return got is not None and np.isnan(got)
    if got is None or want is None:
        return got is want
    g, w = np.asarray(got), np.asarray(want)
    if g.dtype.kind == "f" and w.dtype.kind == "f":
        if g.dtype != w.dtype:
            return False
        width = {4: np.uint32, 8: np.uint64}[g.dtype.itemsize]
        return bool(g.view(width) == w.view(width)) or (not exact and bool(np.isnan(g) and np.isnan(w)))
    return bool(g == w)


def masked_off(got: Any, key: str) -> bool:
    return got == 0 if key in ("buy", "sell") else bool(np.isnan(got))


class Runner:
    """Applies ops to a stream and its model, checking each call."""

    def __init__(self, s: Any, model: Model) -> None:
        self.s = s
        self.m = model

    def apply(self, op: Op) -> None:
        kind = self.m.kind
        objects = list(op.args) + list(op.kwargs.values())
        before = [_snapshot(o) for o in objects]
        state = self.s.__getstate__()
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                result = getattr(self.s, op.method)(*op.args, **op.kwargs)
            except REFUSALS + (ArithmeticError,) as exc:
                outcome: Any = exc
            else:
                outcome = result
        for i, (b, a) in enumerate(zip(before, [_snapshot(o) for o in objects])):
            assert _same_snapshot(b, a), "input %d was modified: %r, now %r" % (i, b, a)
        if isinstance(outcome, Exception):
            assert op.refuse, "refused a good call: %r" % (outcome,)
            TALLY["refused"] += 1
            assert_clean_refusal(outcome, list(kind.inputs) + ["mask", "argument", "positional", "keyword"])
            assert same_state(self.s.__getstate__(), state), "a refused call changed the state"
            return
        assert op.refuse != "must", "accepted a call it must refuse, returning %r" % (outcome,)
        TALLY["accepted"] += 1
        self._check(op, outcome)

    def _check(self, op: Op, result: Any) -> None:
        kind, m = self.m.kind, self.m
        values = op.values
        assert values is not None
        symbols = m.symbols
        if op.method == "extend":
            rows = values[0].shape[0]
            mask = op.mask if op.mask is not None else np.ones((rows,) + ((symbols,) if symbols else ()), bool)
            cols = 1 if symbols is None else symbols
            mask = mask.reshape(rows, cols)
            entries = _per_symbol(kind, result, symbols, rows)
            if kind.name == "Ema" and symbols is None:
                # only the full windows come back
                start = max(0, kind_period(m) - 1 - len(m.history[0][0]))
                entries = [{"v": SKIP}] * min(rows, start) + entries
            assert len(entries) == rows * cols, (len(entries), rows, cols)
            for t in range(rows):
                for s in range(cols):
                    e = entries[t * cols + s]
                    bar = [v.reshape(rows, cols)[t, s] for v in values]
                    self._bar(s, bar, bool(mask[t, s]), e, commit=True)
        else:
            cols = 1 if symbols is None else symbols
            mask = op.mask if op.mask is not None else np.ones(cols, bool)
            entries = _per_symbol(kind, result, symbols, None)
            assert len(entries) == cols, (len(entries), cols)
            for s in range(cols):
                bar = [v.reshape(-1)[s] for v in values]
                self._bar(s, bar, bool(mask.reshape(-1)[s]), entries[s], commit=op.method == "update")
        bars = self.s.bars
        counts = [len(h[0]) for h in m.history]
        if symbols is None:
            assert bars == counts[0], (bars, counts)
        else:
            assert list(bars) == counts, (bars, counts)

    def _bar(self, s: int, bar: List[Any], has_bar: bool, entry: Dict[str, Any], commit: bool) -> None:
        m = self.m
        if not has_bar:
            for key, got in entry.items():
                assert masked_off(got, key), "symbol %d without a bar got %s=%r" % (s, key, got)
            return
        if commit:
            for k, v in enumerate(bar):
                m.history[s][k].append(v)
            t = len(m.history[s][0]) - 1
            for key, got in entry.items():
                if got is not SKIP:
                    m.pending.append((s, t, key, got))
        else:  # a peek: the function over the history with this bar
            hist = [h + [v] for h, v in zip(m.history[s], bar)]
            want = function_values(m.kind, hist, m.params)
            if want is not None:
                exact = child.exact_nans(*(as_array(h, m.kind.dtype) for h in hist), *m.params)
                for key, got in entry.items():
                    w = want[key][-1]
                    assert same_value(got, w, exact), "peek of symbol %d: %s=%r, the function %r" % (
                        s, key, got, w)

    def verify(self) -> None:
        m = self.m
        wants = [function_values(m.kind, h, m.params) for h in m.history]
        exact = [child.exact_nans(*(as_array(x, m.kind.dtype) for x in h), *m.params) for h in m.history]
        for s, t, key, got in m.pending:
            want = wants[s]
            if want is None:
                continue
            w = want[key][t]
            assert same_value(got, w, exact[s]), "symbol %d bar %d: %s=%r (bits %s), the function %r (bits %s)" % (
                s, t, key, got, _hex(got), w, _hex(w))
        m.pending.clear()


def same_state(a: Any, b: Any) -> bool:
    """Equal states, NaN parameters included (their pickles hold the bits)."""
    return pickle.dumps(a) == pickle.dumps(b)


def _hex(v: Any) -> str:
    if isinstance(v, (np.floating, float)):
        a = np.asarray(v)
        return hex(int(a.view({4: np.uint32, 8: np.uint64}[a.dtype.itemsize])))
    return "-"


def kind_period(m: Model) -> int:
    return int(m.params[0])


def stream_params(s: Any, kind: Kind) -> Tuple[Any, ...]:
    return tuple(getattr(s, p) for p in kind.params)


TALLY: Dict[str, int] = {"streams": 0, "refused constructions": 0, "accepted": 0, "refused": 0}


@st.composite
def stream_cases(draw: Callable) -> Tuple[str, Tuple[Any, ...], bool, Any, List[Op]]:
    name = draw(st.sampled_from(NAMES))
    args, may_refuse = draw(param_values(name))
    symbols: Any = draw(SYMBOLS)
    bad_symbols = False
    if draw(st.integers(0, 15)) == 0:
        symbols = draw(HOSTILE_SYMBOLS)
        bad_symbols = True
    effective = symbols
    if bad_symbols:
        effective = 2 if isinstance(symbols, (np.integer, IndexLike)) else (1 if symbols is True else None)
    calls = draw(st.lists(ops(KINDS[name], effective if isinstance(effective, int) else None), min_size=1, max_size=8))
    return name, args, may_refuse or bad_symbols, symbols, calls


@given(stream_cases())
def check_calls(drawn: Tuple[str, Tuple[Any, ...], bool, Any, List[Op]]) -> None:
    """update/peek/extend with hostile bars, masks and arguments against the function's values."""
    name, args, may_refuse, symbols, calls = drawn
    child.record(drawn)
    note(repr(drawn))
    kind = KINDS[name]
    kwargs = {} if symbols is None else {"symbols": symbols}
    declared = dict(zip(kind.params, args))
    must_refuse = child.registry_refuses(FUNCTION_OF[name], declared)
    try:
        s = kind.cls(*args, **kwargs)
    except REFUSALS + (ArithmeticError, MemoryError) as exc:
        assert may_refuse, "refused good parameters %r: %r" % (args, exc)
        if not isinstance(exc, MemoryError):  # symbols=2**40 may ask for too much
            # "period" for range_period and swing_period: the message says which stream
            tails = [p.split("_")[-1] for p in kind.params]
            assert_clean_refusal(exc, list(kind.params) + tails + ["symbols", "argument"])
        TALLY["refused constructions"] += 1
        return
    assert not must_refuse, "took parameters %r outside the declared ranges" % (args,)
    TALLY["streams"] += 1
    if s.symbols != (None if symbols is None else int(symbols)):
        return  # an odd symbols value accepted as a count: not the case drawn
    model = Model(kind, stream_params(s, kind), s.symbols)
    runner = Runner(s, model)
    for op in calls:
        runner.apply(op)
    runner.verify()
    state = s.__getstate__()
    assert same_state(copy.copy(s).__getstate__(), state)
    assert same_state(pickle.loads(pickle.dumps(s)).__getstate__(), state)


# ---------------------------------------------------------------------------------------------------
# Threads


@st.composite
def thread_cases(draw: Callable) -> Dict[str, Any]:
    name = draw(st.sampled_from(NAMES))
    args, _ = draw(param_values(name).filter(lambda a: not a[1]))
    symbols = draw(st.one_of(st.none(), st.integers(1, 3)))
    kind = KINDS[name]
    value = draw(bar_values(kind.dtype))
    mask = None
    if symbols is not None and draw(st.booleans()):
        mask = np.array(draw(st.lists(st.booleans(), min_size=symbols, max_size=symbols)), bool)
    plans = draw(st.lists(st.lists(st.sampled_from(["update", "peek", "extend", "repr", "state", "copy"]),
                                   min_size=3, max_size=12), min_size=2, max_size=3))
    block = draw(st.integers(1, 3000))
    other = draw(st.sampled_from(NAMES))
    other_args, _ = draw(param_values(other).filter(lambda a: not a[1]))
    return dict(name=name, args=args, symbols=symbols, value=value, mask=mask, plans=plans, block=block,
                other=other, other_args=other_args, other_bars=draw(st.integers(2000, 40000)),
                seed=draw(st.integers(0, 2**32 - 1)))


def assert_whole(kind: Kind, params: Tuple[Any, ...], series: List[np.ndarray], result: Any) -> None:
    """A single stream's extend over a whole history against the function (the history long enough)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fn = getattr(corvane, FUNCTION_OF[kind.name])
        want = fn(*series, *params)
    exact = child.exact_nans(*series, *params)
    if kind.name == "HalfTrend":
        for key in ("buy", "sell"):
            want[key][0] = 0
        assert list(result) == list(want)
        for key in HT_KEYS:
            assert same_bits(result[key], want[key], exact), key
    else:
        assert same_bits(result, want, exact)


def _constant(kind: Kind, value: Any, rows: int, symbols: Optional[int]) -> List[np.ndarray]:
    shape = (rows,) if symbols is None else (rows, symbols)
    return [np.full(shape, value, kind.dtype) for _ in kind.inputs]


@settings(max_examples=max(1, settings.default.max_examples // 20))
@given(thread_cases())
def check_threads(case: Dict[str, Any]) -> None:
    """Threads calling one stream with one repeated bar while another thread extends a second stream: each
    call works or says the stream is busy, and the state is that of the committed bars, in any order."""
    child.record(case)
    note(repr(case))
    kind = KINDS[case["name"]]
    symbols = case["symbols"]
    kwargs = {} if symbols is None else {"symbols": symbols}
    shared = kind.cls(*case["args"], **kwargs)
    # the bar made as the replay's block is, so that a signalling NaN is quieted (or not) alike
    bar = [np.full((), case["value"], kind.dtype)[()] if symbols is None else
           np.full(symbols, case["value"], kind.dtype) for _ in kind.inputs]
    block = _constant(kind, case["value"], case["block"], symbols)
    mask_kw = {} if case["mask"] is None else {"mask": case["mask"]}
    block_mask = {} if case["mask"] is None else {"mask": np.tile(case["mask"], (case["block"], 1))}
    committed = [0] * len(case["plans"])
    errors: List[BaseException] = []
    start = threading.Barrier(len(case["plans"]) + 1)

    def work(i: int, plan: List[str]) -> None:
        try:
            start.wait()
            for step in plan:
                try:
                    if step == "update":
                        shared.update(*bar, **mask_kw)
                        committed[i] += 1
                    elif step == "peek":
                        shared.peek(*bar, **mask_kw)
                    elif step == "extend":
                        shared.extend(*block, **block_mask)
                        committed[i] += case["block"]
                    elif step == "repr":
                        repr(shared)
                    elif step == "state":
                        shared.__getstate__()
                    else:
                        shared.copy()
                except RuntimeError as exc:
                    assert "another thread" in str(exc) or "changed" in str(exc), repr(exc)
        except BaseException as exc:  # noqa: BLE001  reported by the main thread
            errors.append(exc)

    other_kind = KINDS[case["other"]]
    other = other_kind.cls(*case["other_args"])
    rng = np.random.default_rng(case["seed"])
    series = [(100 + np.cumsum(rng.normal(size=case["other_bars"]))).astype(other_kind.dtype)
              for _ in other_kind.inputs]
    if other_kind.name == "RangeFilter":
        series[1] = np.abs(series[1] - 100)
    extended: List[Any] = []

    def extend_other() -> None:
        try:
            start.wait()
            extended.append(other.extend(*series))
        except BaseException as exc:  # noqa: BLE001
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i, p)) for i, p in enumerate(case["plans"])]
    threads.append(threading.Thread(target=extend_other))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors
    # the other stream: the function's values
    assert_whole(other_kind, stream_params(other, other_kind), series, extended[0])
    # the shared stream: its state is that of a fresh stream given the same count of the same bar
    total = sum(committed)
    replay = kind.cls(*case["args"], **kwargs)
    if total:
        replay.extend(*_constant(kind, case["value"], total, symbols),
                      **({} if case["mask"] is None else {"mask": np.tile(case["mask"], (total, 1))}))
    if kind.name == "HalfTrend" and child.known("halftrend update lost"):
        return
    assert same_state(shared.__getstate__(), replay.__getstate__()), "after %d bars from %d threads" % (total, len(threads))


# ---------------------------------------------------------------------------------------------------
# Leaks


@settings(max_examples=max(1, settings.default.max_examples // 20))
@given(stream_cases())
def check_no_leaks(drawn: Tuple[str, Tuple[Any, ...], bool, Any, List[Op]]) -> None:
    """Repeated calls on a stream, good and refused, leave no objects or references behind."""
    name, args, _, symbols, calls = drawn
    child.record(drawn)
    note(repr(drawn))
    kind = KINDS[name]
    kwargs = {} if symbols is None else {"symbols": symbols}

    def run() -> None:
        try:
            s = kind.cls(*args, **kwargs)
        except Exception:  # noqa: BLE001
            return
        for op in calls:
            try:
                getattr(s, op.method)(*op.args, **op.kwargs)
            except Exception:  # noqa: BLE001
                pass
        try:
            s.__setstate__(s.__getstate__())
        except Exception:  # noqa: BLE001
            pass

    shared = (int, float, complex, str, bytes, type(None), np.generic)
    objects = [o for op in calls for o in list(op.args) + list(op.kwargs.values()) if not isinstance(o, shared)]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        child.assert_flat(run, objects)


CHECKS = {"calls": check_calls, "threads": check_threads, "no_leaks": check_no_leaks}


def main(check: str) -> None:
    child.main(CHECKS, check, TALLY, PROFILE)
