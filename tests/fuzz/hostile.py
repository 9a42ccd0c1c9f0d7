"""Hostile inputs for every function, checked against the oracles.

Each check is a Hypothesis search meant to run in a child interpreter (test_hostile.py starts it), so a
crash fails one test with the case that caused it instead of taking the suite down. The case about to
run is written to the file named by CORVANE_FUZZ_CASE first.

Every call must either raise a Python exception or return what the oracle returns, bit for bit; an
input is never modified; repeated calls leave no objects or references behind.
"""
import array
import fractions
import gc
import sys
import types
import warnings
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np
from hypothesis import given, note, settings
from hypothesis import strategies as st

import corvane
from conftest import same_bits
from fuzz import child, profiles
from oracles import exponential, halftrend as halftrend_oracle, kernel_regression, moving_averages
from oracles import range_filter as range_oracle
from oracles import sma

PROFILE = profiles.load()  # before the checks below are made

F4 = np.dtype(np.float32)
F8 = np.dtype(np.float64)


class _Marker:
    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return self.name


RAISES = _Marker("RAISES")  # the call must raise
UNKNOWN = _Marker("UNKNOWN")  # either way; no oracle to compare with
OMITTED = _Marker("OMITTED")


@dataclass(frozen=True)
class Param:
    name: str
    kind: str  # "array", "double" or "int"
    dtype: Optional[np.dtype] = None
    ndim: int = 1
    default: Any = OMITTED


def _arrays(*names: str, dtype: np.dtype, ndim: int = 1) -> List[Param]:
    return [Param(n, "array", dtype, ndim) for n in names]


SIGNATURES: Dict[str, List[Param]] = {
    "ewma": _arrays("series", dtype=F4) + [Param("alpha", "double")],
    "ema2": _arrays("source", dtype=F4) + [Param("length", "double")],
    "tema3": _arrays("source", dtype=F4) + [Param("length", "double")],
    "halftrend": _arrays("high", "low", "close", "tr", dtype=F4)
    + [Param("amplitude", "int", default=2), Param("channel_deviation", "double", default=2.0)],
    "ema": _arrays("x", dtype=F8) + [Param("period", "int")],
    "range_size": _arrays("arr", dtype=F8) + [Param("range_period", "int"), Param("range_multiplier", "double")],
    "range_filter": _arrays("x", "r", dtype=F8),
    "sarvinto_swing": _arrays("arr", dtype=F8)
    + [Param("swing_period", "int"), Param("swing_multiplier", "double")],
    "run_nwe": _arrays("indata", dtype=F4, ndim=2),
}
FUNCTIONS = sorted(SIGNATURES)
# What the functions call through the namespace, besides np.
CALLEES = ["ewma", "ema2", "tema3", "ema", "range_size", "range_filter", "GridSearchCV", "KernelRidge"]

# The coefficient run_nwe reuses while it is rebound to something with best_alpha; set by prime().
_coefficient: List[float] = []
_real_run_nwe = corvane.run_nwe


def prime() -> None:
    """One real grid search, so the coefficient the rebound run_nwe reuses is known."""
    rng = np.random.default_rng(7)
    data = (np.cumsum(rng.normal(0, 1, (12, 2)), axis=0) + 100).astype(np.float32)
    _real_run_nwe(data)
    _coefficient[:] = [kernel_regression.coefficient(data)]


def oracle(name: str, a: Dict[str, Any]) -> Any:
    if name == "ewma":
        return moving_averages.ewma(a["series"], a["alpha"])
    if name == "ema2":
        return exponential.ema2(a["source"], a["length"])
    if name == "tema3":
        return exponential.tema3(a["source"], a["length"])
    if name == "halftrend":
        return halftrend_oracle.halftrend(a["high"], a["low"], a["close"], a["tr"], a["amplitude"],
                                          a["channel_deviation"])
    if name == "ema":
        return sma.ema(a["x"], a["period"])
    if name == "range_size":
        return range_oracle.range_size(a["arr"], a["range_period"], a["range_multiplier"])
    if name == "range_filter":
        return range_oracle.range_filter(a["x"], a["r"])
    if name == "sarvinto_swing":
        return range_oracle.sarvinto_swing(a["arr"], a["swing_period"], a["swing_multiplier"])
    if name == "run_nwe":
        return kernel_regression.smooth(a["indata"], _coefficient[0])
    raise AssertionError(name)


def assert_same(result: Any, expected: Any, nan_payloads: bool = True) -> None:
    if isinstance(expected, dict):
        assert isinstance(result, dict) and list(result) == list(expected), result
        for key in expected:
            assert_same(result[key], expected[key], nan_payloads)
        return
    assert type(result) is np.ndarray, type(result)
    assert same_bits(result, expected, nan_payloads), (result, expected)


def _nans_can_meet(inputs: Dict[str, Any]) -> bool:
    # Where two NaNs meet in one operation the oracle's payload is whichever operand order CPython's
    # own float code was compiled with (ewma([inf, nan], 1.0) differs in the sign of its NaN). Only
    # inputs free of NaN and infinity (which makes NaNs) pin the payloads down.
    for v in inputs.values():
        if isinstance(v, (np.ndarray, float)) and not np.isfinite(v).all():
            return True
    return False


# ---------------------------------------------------------------------------------------------------
# Arrays


class Sub(np.ndarray):
    """A subclass that keeps its class through views."""


_ANY_BAD_DTYPE = [np.dtype(t) for t in ("f2", ">f4", ">f8", "i4", "i8", "u4", "?", "c8", "c16", "g", "O", "S4",
                                    "U1", "M8[s]")] + [
    np.dtype([("a", "f4"), ("b", "f4")]),
    np.dtype([("a", "f8")]),
    np.dtype([("a", "f4")]),
    np.dtype({"names": ["a"], "formats": ["f4"], "offsets": [4], "itemsize": 8}),
]


def _bad_dtypes(dtype: np.dtype) -> List[np.dtype]:
    # a structure whose only field is the element type at offset 0 is that element type
    return [d for d in _ANY_BAD_DTYPE if d != dtype and d != np.dtype([("a", dtype)])]


def _good_variants(dtype: np.dtype) -> List[np.dtype]:
    # other spellings of the same element type that the format check accepts
    return [dtype, dtype.newbyteorder("="), np.dtype([("v", dtype)])]


def _as_dtype(values: np.ndarray, dtype: np.dtype) -> np.ndarray:
    with np.errstate(all="ignore"):
        if dtype.names:
            out = np.zeros(values.shape, dtype)
            out[dtype.names[0]] = values
            return out
        if dtype.kind == "M":
            return np.zeros(values.shape, dtype)
        return values.astype(dtype)


def _element_values(dtype: np.dtype, count: int) -> st.SearchStrategy:
    width = dtype.itemsize * 8
    bits = {32: np.uint32, 64: np.uint64}[width]
    raw = st.integers(0, 2**width - 1).map(lambda b: np.array(b, bits).view(dtype)[()])
    prices = st.floats(-1e3, 1e3, width=width)
    special = st.sampled_from([0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, 5e-324, 1e-40, 3.4e38, 1.8e308])
    element = st.one_of(prices, prices, special, raw)
    return st.lists(element, min_size=count, max_size=count).map(lambda xs: _cast(xs, dtype))


def _cast(xs: List[Any], dtype: np.dtype) -> np.ndarray:
    with np.errstate(all="ignore"):  # 1.8e308 becomes inf in float32
        return np.array(xs, dtype)


@st.composite
def hostile_array(draw: Callable, param: Param, length: int, first: bool = False) -> Tuple[Any, Any]:
    """An object for an array parameter and the values the oracle sees (RAISES or UNKNOWN otherwise).

    The first array of a call sets its length, and may be a stride-0 array too long for 32-bit
    lengths (companions that long would only make the whole-array steps slow)."""
    dtype, ndim = param.dtype, param.ndim
    if first and draw(st.integers(0, 15)) == 0:
        rows = draw(st.sampled_from([2**31, 2**40, 2**56]))
        shape = (rows, draw(st.integers(1, 2))) if ndim == 2 else (rows,)
        one = np.ones(1, dtype)
        huge = np.lib.stride_tricks.as_strided(one, shape=shape, strides=(0,) * ndim, writeable=False)
        return huge, RAISES
    if ndim == 2:
        shape: Tuple[int, ...] = (length, draw(st.integers(0, 3)))
    else:
        shape = (length,)
    kind = draw(st.sampled_from(["good"] * 16 + ["none", "dtype", "dtype", "ndim", "buffer"]))
    if kind == "none":
        return None, UNKNOWN
    values = draw(_element_values(dtype, int(np.prod(shape)))).reshape(shape)
    expected: Any = values
    if kind == "buffer":
        flat = values.ravel()
        obj = draw(st.sampled_from([
            lambda: bytearray(flat.tobytes()), lambda: memoryview(flat), lambda: flat.tolist(),
            lambda: array.array(dtype.char, flat.tolist()), lambda: dtype.type(0), lambda: 1.5,
        ]))()
        return obj, RAISES
    if kind == "ndim":
        new_ndim = draw(st.sampled_from([d for d in (0, 1, 2, 3) if d != ndim]))
        values = np.resize(values, 1).reshape(()) if new_ndim == 0 else values.reshape(
            (values.size,) + (1,) * (new_ndim - 1))
        expected = RAISES
    elem = draw(st.sampled_from(_good_variants(dtype)))
    if kind == "dtype":
        elem = draw(st.sampled_from(_bad_dtypes(dtype)))
        expected = RAISES
    layout = draw(st.sampled_from(["contiguous", "strided", "reversed", "stride0", "misaligned", "fortran",
                                   "subclass", "masked", "matrix"]))
    if layout == "stride0" and values.size:
        values = np.full(values.shape, values.ravel()[0], values.dtype)
        if expected is not RAISES:
            expected = values
    base = _as_dtype(values, elem)
    if layout == "strided" and base.ndim:
        step = draw(st.integers(2, 3))
        backing = np.zeros((base.shape[0] * step,) + base.shape[1:], elem)
        backing[::step] = base
        obj = backing[::step]
    elif layout == "reversed" and base.ndim:
        obj = base[::-1].copy()[::-1]
    elif layout == "stride0" and base.ndim:
        one = base.reshape(-1)[:1].copy() if base.size else np.zeros(1, elem)
        obj = np.lib.stride_tricks.as_strided(one, shape=base.shape, strides=(0,) * base.ndim, writeable=False)
    elif layout == "misaligned" and base.ndim and elem.kind != "O":
        raw = bytearray(base.nbytes + 1)
        obj = np.frombuffer(raw, elem, count=base.size, offset=1).reshape(base.shape)
        obj[...] = base
    elif layout == "fortran" and base.ndim == 2:
        obj = np.asfortranarray(base)
    elif layout == "subclass":
        obj = base.view(Sub)
    elif layout == "masked" and elem.kind != "M":
        obj = np.ma.masked_array(base, mask=False)
    elif layout == "matrix" and base.ndim == 2 and not elem.names and elem.kind not in "OSUM":
        obj = np.asmatrix(base)
    else:
        obj = base.copy()
    if draw(st.booleans()) and isinstance(obj, np.ndarray) and obj.flags.writeable:
        obj.setflags(write=False)
    return obj, expected


# ---------------------------------------------------------------------------------------------------
# Scalars


class FloatLike:
    def __init__(self, value: Any) -> None:
        self.value = value

    def __float__(self) -> Any:
        return self.value

    def __repr__(self) -> str:
        return "FloatLike(%r)" % (self.value,)


class IndexLike:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value

    def __repr__(self) -> str:
        return "IndexLike(%r)" % (self.value,)


class Raising:
    def __float__(self) -> float:
        raise ArithmeticError("float")

    def __int__(self) -> int:
        raise ArithmeticError("int")

    def __index__(self) -> int:
        raise ArithmeticError("index")


INT32 = (-2**31, 2**31 - 1)


def double_scalars() -> st.SearchStrategy:
    """(object, the double the module must see, or RAISES/UNKNOWN)."""
    floats = st.floats(allow_nan=True, allow_infinity=True).map(lambda f: (f, f))
    small = st.floats(-4, 40).map(lambda f: (f, f))
    ints = st.integers(-2**70, 2**70).map(lambda i: (i, float(i)))
    numpy_scalars = st.floats(width=32).map(lambda f: (np.float32(f), float(np.float32(f))))
    others = st.sampled_from([
        (True, 1.0), (fractions.Fraction(1, 3), 1 / 3), (FloatLike(0.25), 0.25), (IndexLike(3), 3.0),
        (np.int64(-7), -7.0), ("0.5", RAISES), (None, RAISES), (b"1", RAISES), (FloatLike("x"), RAISES),
        (Raising(), RAISES), ([0.5], RAISES), (2**1100, RAISES), (1 + 2j, RAISES),
    ])
    return st.one_of(small, small, floats, ints, numpy_scalars, others)


def int_scalars(length: int) -> st.SearchStrategy:
    """(object, the 32-bit int the module must see, or RAISES/UNKNOWN)."""
    near = st.integers(-1, length + 3).map(lambda i: (i, i))
    wide = st.integers(-2**40, 2**40).map(lambda i: (i, i if INT32[0] <= i <= INT32[1] else RAISES))
    edges = st.sampled_from([INT32[0], INT32[1], INT32[0] - 1, INT32[1] + 1, 2**63, -2**64]).map(
        lambda i: (i, i if INT32[0] <= i <= INT32[1] else RAISES))
    others = st.sampled_from([
        (True, 1), (np.int32(2), 2), (np.int64(3), 3), (np.uint8(1), 1), (IndexLike(2), UNKNOWN),
        (2.9, 2), (-0.5, 0), (float("nan"), RAISES), (float("inf"), RAISES), ("2", RAISES), (None, RAISES),
        (Raising(), RAISES), (fractions.Fraction(5, 2), UNKNOWN), (FloatLike(2.0), UNKNOWN),
    ])
    return st.one_of(near, near, near, wide, edges, others)


# ---------------------------------------------------------------------------------------------------
# Calls


@dataclass
class Case:
    name: str
    args: List[Any]
    kwargs: Dict[str, Any]
    native: Dict[str, Any]  # parameter -> oracle value, RAISES or UNKNOWN

    def expectation(self) -> Any:
        values = list(self.native.values())
        if any(v is RAISES for v in values):
            return RAISES
        if any(v is UNKNOWN for v in values):
            return UNKNOWN
        return self.native

    def call(self, fn: Optional[Callable] = None) -> Any:
        if fn is None:
            fn = _real_run_nwe if self.name == "run_nwe" else getattr(corvane, self.name)
        return fn(*self.args, **self.kwargs)


@st.composite
def cases(draw: Callable, names: List[str] = FUNCTIONS, binding: bool = True) -> Case:
    name = draw(st.sampled_from(names))
    params = SIGNATURES[name]
    length = draw(st.integers(0, 8 if name == "run_nwe" else 14))
    objects: Dict[str, Any] = {}
    native: Dict[str, Any] = {}
    for i, p in enumerate(params):
        if p.kind == "array":
            # each array its own length now and then: longer and shorter companions
            n = length if draw(st.integers(0, 4)) else draw(st.integers(0, length + 2))
            objects[p.name], native[p.name] = draw(hostile_array(p, n, first=i == 0))
        elif p.kind == "double":
            objects[p.name], native[p.name] = draw(double_scalars())
        else:
            objects[p.name], native[p.name] = draw(int_scalars(length))
    args: List[Any] = []
    kwargs: Dict[str, Any] = {}
    positional = draw(st.integers(0, len(params)))
    if name == "run_nwe" and (not binding or draw(st.integers(0, 5))):
        positional = 1
    for i, p in enumerate(params):
        if i >= positional and p.default is not OMITTED and draw(st.booleans()):
            native[p.name] = p.default  # left to its default
        elif i < positional:
            args.append(objects[p.name])
        else:
            kwargs[p.name] = objects[p.name]
    if binding:
        wrong = draw(st.sampled_from([None] * 16 + ["extra", "unknown", "repeat", "missing", "nonstr"]))
        if wrong == "extra":
            if len(args) == len(params):
                args.append(0.5)
            else:
                wrong = None
        elif wrong == "unknown":
            kwargs["period_"] = 3
        elif wrong == "repeat":
            kwargs[params[0].name] = objects[params[0].name]
            if positional == 0:
                wrong = None
        elif wrong == "missing":
            required = [p.name for p in params if p.name in kwargs and p.default is OMITTED]
            if required:
                del kwargs[required[-1]]
            else:
                wrong = None
        elif wrong == "nonstr":
            kwargs[1] = 0.5
        if wrong is not None:
            native["binding"] = RAISES
    if name == "run_nwe" and kwargs:
        native["binding"] = RAISES  # one positional argument, no keywords
    return Case(name, args, kwargs, native)


def _snapshot(obj: Any) -> Any:
    if isinstance(obj, np.ndarray):
        data = obj.view(np.ndarray)
        # a stride-0 dimension is one element of memory, however long
        data = data[tuple(slice(0, 1) if step == 0 else slice(None) for step in data.strides)]
        if data.dtype.names:  # field by field: copies leave the padding between fields undefined
            content: Any = tuple(_snapshot(data[name]) for name in data.dtype.names)
        elif data.dtype.kind == "O":
            content = data.tolist()
        else:
            content = data.tobytes()
        return (type(obj), obj.shape, obj.strides, obj.dtype, obj.flags.writeable, content)
    if isinstance(obj, (bytearray, array.array)):
        return bytes(obj)
    if isinstance(obj, list):
        return list(obj)
    return obj


def _oracle_inputs(case: Case) -> Dict[str, Any]:
    out = {}
    for p in SIGNATURES[case.name]:
        value = case.native[p.name]
        out[p.name] = np.ascontiguousarray(value) if p.kind == "array" else value
    return out


@contextmanager
def restored_namespace():
    """The tests/conftest.py `namespace` fixture as a context manager, for use inside one example."""
    saved = dict(corvane.__dict__)
    try:
        yield corvane.__dict__
    finally:
        corvane.__dict__.clear()
        corvane.__dict__.update(saved)


def _record(case: Any) -> None:
    child.record(case)


def _rebound_run_nwe(namespace: Dict[str, Any]) -> None:
    # Reuse the primed coefficient: the grid search is checked elsewhere and costs a second a call.
    namespace["run_nwe"] = types.SimpleNamespace(best_alpha=True)


TALLY: Dict[str, int] = {"raised": 0, "compared with the oracle": 0, "returned, not compared": 0}


def check_case(case: Case, fn: Optional[Callable] = None, compare: bool = True,
               warnings_mode: str = "ignore") -> Any:
    """One call: a clean exception or the oracle's result, and no input touched. Returns the outcome.

    With warnings_mode "error" the floating-point warnings the module reports (np.dot's) are raised
    in the middle of its work."""
    objects = list(case.args) + list(case.kwargs.values())
    before = [_snapshot(o) for o in objects]
    with warnings.catch_warnings():
        warnings.simplefilter(warnings_mode)
        try:
            result = case.call(fn)
        except Exception as exc:  # noqa: BLE001  any Python exception is a clean outcome
            outcome: Any = exc
        else:
            outcome = result
    after = [_snapshot(o) for o in objects]
    for i, (b, a) in enumerate(zip(before, after)):
        assert _same_snapshot(b, a), "input %d was modified: %r, now %r" % (i, b, a)
    expected = case.expectation()
    if isinstance(outcome, Exception):
        TALLY["raised"] += 1
    elif compare and expected is not UNKNOWN and expected is not RAISES:
        TALLY["compared with the oracle"] += 1
    else:
        TALLY["returned, not compared"] += 1
    if expected is RAISES:
        assert isinstance(outcome, Exception), "returned where it must raise: %r" % (outcome,)
    elif compare and expected is not UNKNOWN and not isinstance(outcome, Exception):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                inputs = _oracle_inputs(case)
                reference = oracle(case.name, inputs)
        except Exception as exc:  # noqa: BLE001
            raise AssertionError("the module returned a result where the oracle raised %r" % exc) from exc
        assert_same(outcome, reference, nan_payloads=not _nans_can_meet(inputs))
    return outcome


def _same_snapshot(a: Any, b: Any) -> bool:
    if isinstance(a, tuple):
        return len(a) == len(b) and all(_same_snapshot(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return same_bits(a, b)
    if isinstance(a, float) and a != a:
        return isinstance(b, float) and b != b
    return a is b or a == b


# ---------------------------------------------------------------------------------------------------
# Checks


@given(cases(), st.sampled_from(["ignore", "ignore", "error"]))
def check_arrays_and_arguments(case: Case, warnings_mode: str) -> None:
    """Every dtype, dimension, layout and buffer kind; argument kinds, keywords and extreme scalars."""
    _record((case, warnings_mode))
    note(repr(case))
    with restored_namespace() as namespace:
        if case.name == "run_nwe":
            _rebound_run_nwe(namespace)
        check_case(case, warnings_mode=warnings_mode)


def _lies(real: Callable, inputs: List[np.ndarray]) -> st.SearchStrategy:
    """Stand-ins for a callable: wrong shapes, wrong dtypes, None, views of an input, non-arrays, errors,
    and rebinding the namespace in the middle of the call."""

    def shorter(*a, **k):
        r = real(*a, **k)
        return r[:-1] if isinstance(r, np.ndarray) and r.ndim else r

    def longer(*a, **k):
        r = real(*a, **k)
        return np.concatenate([r, r]) if isinstance(r, np.ndarray) and r.ndim == 1 else r

    def flat2d(*a, **k):
        r = real(*a, **k)
        return r.reshape(1, -1) if isinstance(r, np.ndarray) else r

    def other_dtype(dtype):
        def lie(*a, **k):
            r = real(*a, **k)
            return r.astype(dtype) if isinstance(r, np.ndarray) else r
        return lie

    def view_of_input(index):
        def lie(*a, **k):
            return inputs[index % len(inputs)][::-1] if inputs else None
        return lie

    def strided(*a, **k):
        r = real(*a, **k)
        if isinstance(r, np.ndarray) and r.ndim == 1:
            backing = np.zeros(2 * r.size, r.dtype)
            backing[::2] = r
            return backing[::2]
        return r

    def raising(*a, **k):
        raise RuntimeError("stand-in refuses")

    def rebinding(target, value):
        def lie(*a, **k):
            if value is OMITTED:
                corvane.__dict__.pop(target, None)
            else:
                corvane.__dict__[target] = value
            return real(*a, **k)
        return lie

    honest = st.sampled_from([("honest", real)])
    lying = st.sampled_from([
        ("None", lambda *a, **k: None), ("shorter", shorter), ("longer", longer), ("2-d", flat2d),
        ("float64", other_dtype(np.float64)), ("float32", other_dtype(np.float32)),
        ("int32", other_dtype(np.int32)), ("list", lambda *a, **k: [0.0, 1.0]), ("float", lambda *a, **k: 3.0),
        ("str", lambda *a, **k: "x"), ("strided", strided), ("raises", raising),
        ("view0", view_of_input(0)), ("view1", view_of_input(1)),
    ])
    rebinds = st.tuples(st.sampled_from(["np", "ewma", "ema2", "ema", "range_size", "range_filter", "tema3"]),
                        st.sampled_from([OMITTED, None, np, 0, corvane])).map(
        lambda tv: ("rebinds %s to %r" % tv, rebinding(*tv)))
    return st.one_of(honest, lying, lying, rebinds)


class NumpyProxy:
    """Stands in for np: every attribute as numpy's, except the one replaced."""

    def __init__(self, name: str, value: Any) -> None:
        self._name = name
        self._value = value

    def __getattr__(self, name: str) -> Any:
        return self._value if name == self._name else getattr(np, name)

    def __repr__(self) -> str:
        return "NumpyProxy(%s)" % self._name


NUMPY_NAMES = ["empty", "empty_like", "zeros", "ones", "dot", "max", "min", "where", "roll", "vstack"]
NUMPY_VALUES = {"nan": [0.0, None, "nan", np.float32("nan")],
                "float32": [np.float64, np.int32, None, "f4"],
                "float64": [np.float32, None, "f8"],
                "int32": [np.int64, np.float32, None]}


class FakeSearch:
    """Stands in for GridSearchCV: best_params_ as given, fit doing what it is told."""

    def __init__(self, best: Any, fit_error: bool) -> None:
        self.best = best
        self.fit_error = fit_error

    def __call__(self, estimator: Any, grid: Any) -> "FakeSearch":
        return self

    def fit(self, x: Any, y: Any) -> "FakeSearch":
        if self.fit_error:
            raise ValueError("fake estimator refuses")
        return self

    @property
    def best_params_(self) -> Any:
        return self.best

    def __repr__(self) -> str:
        return "FakeSearch(%r, %r)" % (self.best, self.fit_error)


@st.composite
def stand_in_cases(draw: Callable) -> Tuple[Case, str, str, Any]:
    case = draw(cases(binding=False))
    inputs = [o for o in case.args + list(case.kwargs.values()) if isinstance(o, np.ndarray)]
    for o in inputs:
        o.setflags(write=False)  # a stand-in handing an input back must not get it written
    target = draw(st.sampled_from(["np"] * 3 + CALLEES + ["estimator"] * (case.name == "run_nwe")))
    if target == "np":
        attr = draw(st.sampled_from(NUMPY_NAMES + sorted(NUMPY_VALUES)))
        if attr in NUMPY_VALUES:
            label, value = "value", draw(st.sampled_from(NUMPY_VALUES[attr]))
            label = "%s=%r" % (label, value)
        else:
            label, value = draw(_lies(getattr(np, attr), inputs))
        return case, "np.%s" % attr, label, NumpyProxy(attr, value)
    if target == "estimator":
        best = draw(st.sampled_from([{"alpha": 2.5}, {"alpha": 0.0}, {"alpha": -3.0}, {"alpha": float("nan")},
                                     {"alpha": 1e300}, {"alpha": "1"}, {"alpha": None}, {}, None, [1.0]]))
        fake = FakeSearch(best, draw(st.booleans()))
        return case, "estimator", repr(fake), fake
    real = getattr(corvane, target)
    label, value = draw(_lies(real, inputs))
    return case, target, label, value


@given(stand_in_cases())
def check_stand_ins(drawn: Tuple[Case, str, str, Any]) -> None:
    """Stand-ins for np, the module's functions and the estimators: a clean outcome, inputs untouched;
    honest stand-ins (and an estimator naming a usable coefficient) give the oracle's result."""
    case, target, label, value = drawn
    _record((case, target, label))
    note("%s -> %s" % (target, label))
    honest = label == "honest"
    with restored_namespace() as namespace:
        if target.startswith("np."):
            namespace["np"] = value
        elif target == "estimator":
            namespace["GridSearchCV"] = value
            best = value.best
            usable = isinstance(best, dict) and isinstance(best.get("alpha"), float) and not value.fit_error
            # The fake's coefficient is stored for the process: search again afterwards for a known one.
            _coefficient[:] = [best["alpha"]] if usable else [float("nan")]
            try:
                check_case(case, compare=usable)
            finally:
                prime()
            return
        else:
            namespace[target] = value
        if case.name == "run_nwe":
            _rebound_run_nwe(namespace)
        check_case(case, compare=honest)


# Each example makes 65 calls: a third of the profile's examples.
@settings(max_examples=max(1, settings.default.max_examples // 3))
@given(cases(binding=True))
def check_no_leaks(case: Case) -> None:
    """Repeated calls, successful or failing, leave no objects and no references behind."""
    _record(case)
    note(repr(case))
    # Numbers, strings and None are shared with the rest of the process: their counts move anyway.
    shared = (int, float, complex, str, bytes, type(None), np.generic)
    objects = [o for o in list(case.args) + list(case.kwargs.values()) if not isinstance(o, shared)]
    with restored_namespace() as namespace:
        if case.name == "run_nwe":
            _rebound_run_nwe(namespace)
        fn = _real_run_nwe if case.name == "run_nwe" else namespace[case.name]
        for _ in range(5):  # warm-up: the site caches and traceback code objects are made once
            check_case(case, fn, compare=False)
        gc.collect()
        refs = [sys.getrefcount(o) for o in objects]
        blocks = sys.getallocatedblocks()
        calls = 60
        for _ in range(calls):  # the bare call: the checks' own snapshots would count too
            try:
                case.call(fn)
            except Exception:  # noqa: BLE001
                pass
        gc.collect()
        grown = sys.getallocatedblocks() - blocks
        now = [sys.getrefcount(o) for o in objects]
        assert now == refs, "references to the arguments: %r before %d calls, %r after" % (refs, calls, now)
        assert grown < calls // 3, "%d blocks more after %d calls" % (grown, calls)


CHECKS = {
    "arrays_and_arguments": check_arrays_and_arguments,
    "stand_ins": check_stand_ins,
    "no_leaks": check_no_leaks,
}


def main(check: str) -> None:
    child.main(CHECKS, check, TALLY, PROFILE, prepare=prime)


if __name__ == "__main__":
    main(sys.argv[1])
