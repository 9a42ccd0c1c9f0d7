"""Hostile universes for corvane_tools.batch, checked row by row against the corvane functions.

Every batch function gets 2-D arrays and ragged lists of every dtype, dimension and layout (empty
series, NaN, infinities and signalling NaNs among the values), and hostile parameters, threads and
axis values. A call either raises a TypeError or ValueError naming its argument, or returns for every
row exactly the bits the function gives for that series (NaN payloads included); it refuses exactly
what the function refuses for some row. Inputs are never modified; repeated calls leak nothing.
"""
from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
from hypothesis import given, note, settings
from hypothesis import strategies as st

import corvane
from conftest import same_bits
from corvane_tools import _registry as R
from corvane_tools import batch
from fuzz import child, profiles
from fuzz.hostile import FloatLike, IndexLike, Raising, _same_snapshot, _snapshot
from fuzz.streams import bar_values

PROFILE = profiles.load()

F4 = np.dtype(np.float32)
F8 = np.dtype(np.float64)

# name -> (universe arguments, their dtype, scalar parameters and their kinds)
SIGNATURES: Dict[str, Tuple[Tuple[str, ...], np.dtype, Tuple[Tuple[str, str], ...]]] = {
    "ewma": (("series",), F4, (("alpha", "real"),)),
    "ema2": (("source",), F4, (("length", "real"),)),
    "tema3": (("source",), F4, (("length", "real"),)),
    "ema": (("x",), F8, (("period", "int"),)),
    "range_size": (("arr",), F8, (("range_period", "int"), ("range_multiplier", "real"))),
    "range_filter": (("x", "r"), F8, ()),
    "sarvinto_swing": (("arr",), F8, (("swing_period", "int"), ("swing_multiplier", "real"))),
    "halftrend": (("high", "low", "close", "tr"), F4, (("amplitude", "int"), ("channel_deviation", "real"))),
}
NAMES = sorted(SIGNATURES)


class Sub(np.ndarray):
    """A subclass that keeps its class through views."""


def _values(draw: Callable, dtype: np.dtype, shape: Tuple[int, ...]) -> np.ndarray:
    count = int(np.prod(shape))
    kind = draw(st.sampled_from(["walk", "walk", "any"]))
    if kind == "walk":  # prices, where every function has something to do
        seed = draw(st.integers(0, 2**32 - 1))
        values = 100 + np.cumsum(np.random.default_rng(seed).normal(size=count))
        out = values.astype(dtype)
        specials = draw(st.lists(st.tuples(st.integers(0, max(0, count - 1)), bar_values(dtype)), max_size=3))
        for i, v in specials:
            if count:
                out[i] = v
        return out.reshape(shape)
    return np.array(draw(st.lists(bar_values(dtype), min_size=count, max_size=count)), dtype).reshape(shape)


def _layout(draw: Callable, a: np.ndarray) -> Any:
    how = draw(st.sampled_from(["c"] * 6 + ["fortran", "strided", "reversed", "stride0", "misaligned", "readonly",
                                            "subclass", "matrix", "noncontig_rows"]))
    if how == "fortran":
        return np.asfortranarray(a)
    if how == "strided" and a.ndim:
        backing = np.zeros(a.shape[:-1] + (a.shape[-1] * 3,), a.dtype)
        backing[..., ::3] = a
        return backing[..., ::3]
    if how == "reversed" and a.ndim:
        return a[..., ::-1].copy()[..., ::-1]
    if how == "stride0" and a.size:
        one = a.reshape(-1)[:1].copy()
        return np.lib.stride_tricks.as_strided(one, a.shape, (0,) * a.ndim, writeable=False)
    if how == "misaligned":
        raw = bytearray(a.nbytes + 1)
        out = np.frombuffer(raw, a.dtype, count=a.size, offset=1).reshape(a.shape)
        out[...] = a
        return out
    if how == "readonly":
        out = a.copy()
        out.setflags(write=False)
        return out
    if how == "subclass":
        return a.view(Sub)
    if how == "matrix" and a.ndim == 2:
        return np.asmatrix(a)
    if how == "noncontig_rows" and a.ndim == 2:
        backing = np.zeros((a.shape[0] * 2,) + a.shape[1:], a.dtype)
        backing[::2] = a
        return backing[::2]
    return a.copy()


BAD_DTYPES = [np.dtype(t) for t in ("f2", ">f4", ">f8", "i4", "i8", "?", "c8", "O", "U1")]


HUGE: List[np.ndarray] = []  # rows of a universe whose result no memory holds
# Rows of a universe batch converts (other dtypes, lists, 1-D arrays) or refuses: the conversion is
# the companion's own and checked with it; here such a call must only end cleanly.
OTHER: List[np.ndarray] = []


@dataclass
class Universe:
    obj: Any
    rows: Optional[List[np.ndarray]]  # the series the function sees per row, None where batch must refuse

    def __repr__(self) -> str:
        return repr(self.obj)


@st.composite
def universe(draw: Callable, dtype: np.dtype, symbols: int, bars: List[int], axis: Any, ragged: bool) -> Universe:
    """A 2-D array (when every series is as long) or a list of 1-D arrays, maybe hostile."""
    ragged = ragged or len(set(bars)) > 1
    if draw(st.integers(0, 40)) == 0:
        return draw(huge_universe(dtype, ragged))
    wrong = draw(st.sampled_from([None] * 30 + ["dtype", "ndim", "member", "member_dtype", "member_ndim",
                                               "not_array", "scalar"]))
    if not ragged:
        n = bars[0] if bars else draw(st.integers(0, 3))
        values = _values(draw, dtype, (symbols, n))
        if wrong == "dtype":
            return Universe(values.astype(draw(st.sampled_from([d for d in BAD_DTYPES if d != dtype]))), OTHER)
        if wrong == "ndim":
            return Universe(draw(st.sampled_from([values.reshape(-1), values.reshape(values.shape + (1,)),
                                                  np.array(1.0, dtype)])), OTHER)
        if wrong in ("not_array", "scalar", "member", "member_dtype", "member_ndim"):
            return Universe(draw(st.sampled_from([[values.tolist()], 1.0, None, "x", {0: values}])), OTHER)
        as_given = values.T if axis in (0, -2) else values
        obj = _layout(draw, np.ascontiguousarray(as_given))
        # the rows as views: np.dot's sums (ema's windows) depend on the layout, and batch follows it
        seen = np.asarray(obj)
        seen = seen.T if axis in (0, -2) else seen
        return Universe(obj, list(seen))
    members = [_values(draw, dtype, (n,)) for n in bars]
    objs = [_layout(draw, m) for m in members]
    rows: Optional[List[np.ndarray]] = [np.asarray(o) for o in objs]
    container = draw(st.sampled_from([list, list, tuple]))
    if wrong and objs:
        i = draw(st.integers(0, len(objs) - 1))
        if wrong in ("dtype", "member_dtype"):
            objs[i] = members[i].astype(draw(st.sampled_from([d for d in BAD_DTYPES if d != dtype])))
        elif wrong in ("ndim", "member_ndim"):
            objs[i] = members[i].reshape(1, -1)
        elif wrong == "member":
            objs[i] = members[i].tolist()
        else:
            objs[i] = draw(st.sampled_from([None, 1.0, "x"]))
        rows = OTHER
    elif wrong in ("not_array", "scalar"):
        return Universe(draw(st.sampled_from([iter(objs), set(), "series", b"", 0])), OTHER)
    return Universe(container(objs), rows)


@st.composite
def huge_universe(draw: Callable, dtype: np.dtype, ragged: bool) -> Universe:
    """Stride-0 series longer than 32-bit lengths (refused), or more symbols than memory holds (a
    MemoryError for the result at most; left out under the sanitizers, whose allocator aborts)."""
    one = np.ones(1, dtype)
    bars = draw(st.sampled_from([2**31, 2**40]))
    series = np.lib.stride_tricks.as_strided(one, (bars,), (0,), writeable=False)
    if ragged or child.SANITIZED:
        return Universe([one[:0], series], None)
    # with axis=0 the long side is the symbols': then a MemoryError is as good as a refusal
    shape = (2, bars) if draw(st.booleans()) else (2**40, 3)
    return Universe(np.lib.stride_tricks.as_strided(one, shape, (0, 0), writeable=False), HUGE)


def real_param() -> st.SearchStrategy:
    return st.one_of(
        st.floats(1, 40), st.floats(0.001, 1), st.floats(-3, 40), st.floats(allow_nan=True, allow_infinity=True),
        st.sampled_from([np.nan, np.inf, -np.inf, 0.0, -0.0, 5e-324, 1e308, True, 3, 2**70, 10**400, "0.5",
                         None, b"1", np.float32(0.25), np.float64(0.5), np.int64(2), FloatLike(0.5), IndexLike(2),
                         FloatLike("x"), Raising(), 1 + 2j, [0.5], np.array(0.5), np.array([0.5])]))


def int_param(bars: int) -> st.SearchStrategy:
    return st.one_of(
        st.integers(-1, bars + 2), st.integers(-1, bars + 2), st.integers(1, 4),
        st.sampled_from([2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**63, -2**64, True, False, 2.0, 2.9, np.nan, "2",
                         None, np.int32(2), np.int64(3), np.uint8(1), IndexLike(2), FloatLike(2.0), Raising(),
                         np.array(2), np.float64(2.0)]))


THREADS = st.one_of(st.none(), st.none(), st.integers(1, 4), st.sampled_from(
    [0, -1, 2**31, 2**62, 2**63, 2**64, True, False, 1.0, "2", np.int64(2), np.uint64(3), IndexLike(2), 10**30]))
AXES = st.one_of(st.sampled_from([-1, -1, -1, 0, 0, 1, -2]), st.sampled_from(
    [2, -3, True, False, 0.0, -1.0, None, "0", np.int64(0), np.int8(-1), IndexLike(0), 2**63]))


@dataclass
class Call:
    name: str
    universes: Dict[str, Universe]
    params: Dict[str, Any]
    positional: int
    threads: Any
    axis: Any
    symbols: int

    def __repr__(self) -> str:
        return "batch.%s(%s)" % (self.name, ", ".join(
            ["%s=%r" % kv for kv in self.universes.items()] + ["%s=%r" % kv for kv in self.params.items()]
            + ["threads=%r" % (self.threads,), "axis=%r" % (self.axis,)]))

    def arguments(self) -> Tuple[List[Any], Dict[str, Any]]:
        names = list(self.universes) + list(self.params)
        values = [u.obj for u in self.universes.values()] + list(self.params.values())
        args = values[:self.positional]
        kwargs = dict(zip(names[self.positional:], values[self.positional:]))
        if self.threads is not OMIT:
            kwargs["threads"] = self.threads
        if self.axis is not OMIT:
            kwargs["axis"] = self.axis
        return args, kwargs

    def run(self) -> Any:
        args, kwargs = self.arguments()
        return getattr(batch, self.name)(*args, **kwargs)


class _Omit:
    def __repr__(self) -> str:
        return "OMIT"


OMIT = _Omit()


@st.composite
def calls(draw: Callable) -> Call:
    name = draw(st.sampled_from(NAMES))
    inputs, dtype, params = SIGNATURES[name]
    symbols = draw(st.integers(0, 4))
    same = draw(st.integers(0, 30))
    bars = [same] * symbols if draw(st.booleans()) else [draw(st.integers(0, 30)) for _ in range(symbols)]
    axis = draw(st.one_of(st.just(OMIT), st.just(OMIT), st.just(OMIT), AXES))
    axis_value = -1 if axis is OMIT else axis
    universes = {}
    ragged = draw(st.booleans())
    for i, n in enumerate(inputs):
        own = bars
        if i and draw(st.integers(0, 6)) == 0:  # a companion of other lengths or count
            own = [max(0, b + draw(st.integers(-2, 2))) for b in bars]
            if draw(st.integers(0, 3)) == 0:
                own = own[:-1] if own else [3]
        universes[n] = draw(universe(dtype, len(own), own, axis_value, ragged or len(set(bars)) > 1))
    values: Dict[str, Any] = {}
    shortest = min(bars) if bars else 10
    for p, kind in params:
        values[p] = draw(real_param() if kind == "real" else int_param(shortest))
    threads = draw(st.one_of(st.just(OMIT), st.just(OMIT), THREADS))
    positional = draw(st.integers(0, len(inputs) + len(params)))
    return Call(name, universes, values, positional, threads, axis, symbols)


def _axis_ok(axis: Any, two_d: bool) -> Optional[bool]:
    """Whether axis must be accepted (True), refused (False) or either (None)."""
    if axis is OMIT:
        return True
    if isinstance(axis, IndexLike):
        return None
    if isinstance(axis, bool) or not isinstance(axis, (int, np.integer)):
        return False
    return int(axis) in (-1, 0, 1, -2)


def _threads_ok(threads: Any) -> Optional[bool]:
    """Whether threads must be accepted (True), refused (False) or either (None)."""
    if threads is OMIT or threads is None:
        return True
    if isinstance(threads, bool) or isinstance(threads, (float, str)):
        return False
    if isinstance(threads, IndexLike):
        return None
    if isinstance(threads, (int, np.integer)):
        if threads < 1:
            return False
        return threads <= 1024  # the companion's range, whatever the engine caps at
    return False


def _plain(value: Any, kind: str) -> bool:
    """A parameter of the type batch documents: an int (not bool) or a real number."""
    if kind == "int":
        return isinstance(value, (int, np.integer)) and not isinstance(value, bool)
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool)


def expected_rows(call: Call) -> Any:
    """Each row's result from the function, or an exception where the function refuses some row (None
    where no row tells)."""
    inputs, _, params = SIGNATURES[call.name]
    series = [call.universes[n].rows for n in inputs]
    if any(s is None for s in series):
        return "refuse"
    if any(s is HUGE for s in series):
        return "refuse"  # or a MemoryError
    if any(s is OTHER for s in series):
        return "other"
    counts = {len(s) for s in series}
    if len(counts) != 1:
        return "refuse"
    if len({isinstance(call.universes[n].obj, (list, tuple)) for n in inputs}) != 1:
        return "refuse"  # given alike: all 2-D arrays or all lists
    if len(series) > 1 and any(len({len(s[i]) for s in series}) > 1 for i in range(len(series[0]))):
        return "refuse"  # a symbol's series equally long (range_filter's r too, unlike the function)
    values = {p: call.params[p] for p, _ in params}
    if child.registry_refuses(call.name, values):
        return "refuse"  # outside the declared ranges, whatever the function makes of it
    fn = getattr(corvane, call.name)
    out = []
    entry = R.get(call.name)
    need = entry.first_bars(R.check(entry, **values))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for r in range(counts.pop()):
            if len(series[0][r]) < need:
                out.append(_warm_up_row(entry, len(series[0][r]), values))
                continue
            try:
                out.append(fn(*(s[r] for s in series), *(call.params[p] for p, _ in params)))
            except Exception as exc:  # noqa: BLE001
                return exc
    return out


def _warm_up_row(entry: Any, bars: int, values: Dict[str, Any]) -> Any:
    """A batch row too short for a first value: NaN (0 for flags) at every bar it has."""
    from corvane_tools import _policy

    cols = _policy.nothing(entry, bars)
    if entry.name == "ema":  # the full windows only: none
        return cols[0][:max(bars - int(values["period"]) + 1, 0)]
    if entry.name == "halftrend":
        return dict(zip(entry.output_names, cols))
    return _policy.shape(entry, cols, None)


TALLY: Dict[str, int] = {"refused": 0, "compared": 0, "returned, not compared": 0}


def _rows_of(result: Any, name: str, ragged: bool) -> List[Any]:
    if name == "halftrend":
        if ragged:
            assert type(result) is list, type(result)
            return result
        assert type(result) is dict, type(result)
        count = len(result["buy"])
        return [{k: v[r] for k, v in result.items()} for r in range(count)]
    if ragged:
        assert type(result) is list, type(result)
        return result
    assert type(result) is np.ndarray, type(result)
    return list(result)


def snapshot(obj: Any) -> Any:
    if isinstance(obj, (list, tuple)):  # the members are snapshot on their own
        return (type(obj), [id(m) for m in obj])
    return _snapshot(obj)


def check_call(call: Call) -> None:
    args, kwargs = call.arguments()
    objects = list(args) + list(kwargs.values())
    members = [m for u in call.universes.values() if isinstance(u.obj, (list, tuple)) for m in u.obj]
    before = [snapshot(o) for o in objects + members]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            result = call.run()
        except (TypeError, ValueError, OverflowError, ArithmeticError, MemoryError) as exc:
            outcome: Any = exc
        else:
            outcome = result
    after = [snapshot(o) for o in objects + members]
    for i, (b, a) in enumerate(zip(before, after)):
        assert _same_snapshot(b, a), "input %d was modified: %r, now %r" % (i, b, a)
    inputs, _, params = SIGNATURES[call.name]
    ragged = isinstance(next(iter(call.universes.values())).obj, (list, tuple))
    want = expected_rows(call)
    threads_ok = _threads_ok(call.threads)
    axis_ok = _axis_ok(call.axis, not ragged)
    if isinstance(outcome, Exception):
        TALLY["refused"] += 1
        if type(outcome) is ArithmeticError:  # Raising's own
            return
        if isinstance(outcome, MemoryError) and any(u.rows is HUGE for u in call.universes.values()):
            return
        assert not isinstance(outcome, MemoryError), repr(outcome)
        assert isinstance(outcome, (TypeError, ValueError)), repr(outcome)
        names = list(inputs) + [p for p, _ in params] + ["threads", "axis", "argument"]
        assert any(n in str(outcome) for n in names), "the error names no argument: %r" % (outcome,)
        if want in ("refuse", "other") or isinstance(want, Exception) or threads_ok is not True or axis_ok is not True:
            return
        if not all(_plain(call.params[p], kind) for p, kind in params):
            return  # the function's own conversions (2.0 as a period, __float__ objects) are its own
        if not want:
            return  # no row: the function cannot say what it would refuse
        raise AssertionError("refused %r where the function takes every row" % (outcome,))
    assert threads_ok is not False, "accepted threads=%r" % (call.threads,)
    assert axis_ok is not False or ragged, "accepted axis=%r" % (call.axis,)
    assert want != "refuse", "accepted a universe it must refuse"
    if want == "other":
        TALLY["returned, not compared"] += 1
        return
    values = [call.params[p] for p, _ in params]
    assert not any(isinstance(v, (str, bytes)) for v in values), "accepted a string parameter"
    if isinstance(want, Exception) and not all(_plain(call.params[p], kind) for p, kind in params):
        return  # an __index__ object the function refuses, say: taking it is batch's choice
    assert not isinstance(want, Exception), "accepted where the function refuses a row with %r" % (want,)
    rows = _rows_of(outcome, call.name, ragged)
    assert len(rows) == len(want), (len(rows), len(want))
    TALLY["compared"] += 1
    series = [call.universes[n].rows for n in inputs]
    for r, (got, expected) in enumerate(zip(rows, want)):
        exact = child.exact_nans(*(s[r] for s in series), *values)
        if isinstance(expected, dict):
            assert list(got) == list(expected), (list(got), list(expected))
            for k in expected:
                assert same_bits(got[k], expected[k], exact), "row %d, %s: %r, the function %r" % (
                    r, k, got[k], expected[k])
        else:
            assert same_bits(got, expected, exact), "row %d: %r, the function %r" % (r, got, expected)


@given(calls())
def check_calls(call: Call) -> None:
    """Hostile universes, parameters, threads and axis against the function row by row."""
    child.record(call)
    note(repr(call))
    check_call(call)


@settings(max_examples=max(1, settings.default.max_examples // 20))
@given(calls())
def check_no_leaks(call: Call) -> None:
    """Repeated calls, accepted or refused, leave no objects and no references behind."""
    child.record(call)
    note(repr(call))
    shared = (int, float, complex, str, bytes, type(None), np.generic)
    args, kwargs = call.arguments()
    objects = [o for o in list(args) + list(kwargs.values()) if not isinstance(o, shared)]
    objects += [m for u in call.universes.values() if isinstance(u.obj, (list, tuple)) for m in u.obj]

    def once() -> None:
        try:
            call.run()
        except Exception:  # noqa: BLE001
            pass

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        child.assert_flat(once, objects)


CHECKS = {"calls": check_calls, "no_leaks": check_no_leaks}


def main(check: str) -> None:
    child.main(CHECKS, check, TALLY, PROFILE)
