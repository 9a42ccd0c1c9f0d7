"""The entry frame: argument binding, scalar conversions, argument type tests and their traceback entries.

Binding and conversion run before any body, so the functions whose bodies are still missing are
exercised here too. Accepted bindings are checked by comparing the outcome of two calls that must bind
to the same native values, which holds whether or not the body exists yet.
"""
import ctypes
import fractions
import math
import pathlib
import re
import warnings

import numpy as np
import pytest

import corvane
from conftest import corvane_entries, same_bits

X = np.arange(40, dtype=np.float32)
D = np.arange(40, dtype=np.float64)


def outcome(call):
    """The result of a call, or the type and text of what it raised."""
    try:
        return call()
    except Exception as e:  # noqa: BLE001
        return (type(e), str(e))


def assert_same_outcome(a, b):
    assert_outcomes_equal(outcome(a), outcome(b))


def assert_outcomes_equal(ra, rb):
    if isinstance(ra, np.ndarray) and isinstance(rb, np.ndarray):
        assert same_bits(ra, rb)
    elif isinstance(ra, dict) and isinstance(rb, dict):
        assert ra.keys() == rb.keys() and all(same_bits(ra[k], rb[k]) for k in ra)
    else:
        assert ra == rb


def count_error(fn, word, expected, given):
    return f"{fn}() takes {word} {expected} positional arguments ({given} given)"


h = l = c = t = X

BINDING_ERRORS = [
    # (call, message); all TypeError
    (lambda: corvane.ewma(), count_error("ewma", "exactly", 2, 0)),
    (lambda: corvane.ewma(X), count_error("ewma", "exactly", 2, 1)),
    (lambda: corvane.ewma(X, 0.5, 0.5), count_error("ewma", "exactly", 2, 3)),
    (lambda: corvane.ewma(X, 0.5, 1, alpha=0.5), count_error("ewma", "exactly", 2, 3)),
    # alpha is missing before the repeated series is noticed
    (lambda: corvane.ewma(X, series=X), count_error("ewma", "exactly", 2, 1)),
    (lambda: corvane.ewma(alpha=0.5), count_error("ewma", "exactly", 2, 0)),
    (lambda: corvane.ewma(X, 0.5, alpha=0.5), "ewma() got multiple values for keyword argument 'alpha'"),
    (lambda: corvane.ewma(X, 0.5, series=X), "ewma() got multiple values for keyword argument 'series'"),
    (lambda: corvane.ewma(X, 0.5, period=3), "ewma() got an unexpected keyword argument 'period'"),
    (lambda: corvane.ewma(series=X, alpha=0.5, period=3), "ewma() got an unexpected keyword argument 'period'"),
    (lambda: corvane.ewma(X, alpha=0.5, Alpha=0.5), "ewma() got an unexpected keyword argument 'Alpha'"),
    (lambda: corvane.halftrend(h, l), count_error("halftrend", "at least", 4, 2)),
    (lambda: corvane.halftrend(h, l, c, amplitude=3), count_error("halftrend", "at least", 4, 3)),
    (lambda: corvane.halftrend(h, l, c, close=c), count_error("halftrend", "at least", 4, 3)),
    (lambda: corvane.halftrend(h, l, c, t, 3, 1.5, 0), count_error("halftrend", "at most", 6, 7)),
    (lambda: corvane.halftrend(h, l, c, t, 3, 1.5, 0, amplitude=3), count_error("halftrend", "at most", 6, 7)),
    (lambda: corvane.halftrend(h, l, c, t, 3, amplitude=3),
     "halftrend() got multiple values for keyword argument 'amplitude'"),
    (lambda: corvane.halftrend(h, l, c, t, width=3), "halftrend() got an unexpected keyword argument 'width'"),
    (lambda: corvane.halftrend(h, l, c, t, amplitude=3, width=3),
     "halftrend() got an unexpected keyword argument 'width'"),
    (lambda: corvane.ema(D), count_error("ema", "exactly", 2, 1)),
    (lambda: corvane.ema(D, 3, x=D), "ema() got multiple values for keyword argument 'x'"),
    (lambda: corvane.range_size(D, 3), count_error("range_size", "exactly", 3, 2)),
    (lambda: corvane.range_filter(D, D, D), count_error("range_filter", "exactly", 2, 3)),
    (lambda: corvane.sarvinto_swing(arr=D, swing_period=3), count_error("sarvinto_swing", "exactly", 3, 2)),
    (lambda: corvane.tema3(X, length=3, alpha=1), "tema3() got an unexpected keyword argument 'alpha'"),
    (lambda: corvane.ema2(X, 3, source=X), "ema2() got multiple values for keyword argument 'source'"),
    # conversions run in parameter order, before any argument type test
    (lambda: corvane.halftrend(h, l, c, t, channel_deviation="a", amplitude="b"), "an integer is required"),
    (lambda: corvane.halftrend([1], l, c, t, amplitude="b"), "an integer is required"),
    (lambda: corvane.ema([1.0], "3"), "an integer is required"),
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == message
    # one entry for the function that was called
    [(name, file, line)] = corvane_entries(excinfo)
    assert name.startswith("corvane.") and file.startswith("src/") and line > 0


TYPE_TEST_ERRORS = [
    (lambda: corvane.ewma([1.0, 2.0], 0.5), "series", "list"),
    (lambda: corvane.ewma(np.float32(1), 0.5), "series", "numpy.float32"),
    (lambda: corvane.ewma(memoryview(X), 0.5), "series", "memoryview"),
    (lambda: corvane.halftrend(h, [1.0], (1.0,), t), "low", "list"),
    (lambda: corvane.ema("x", 3), "x", "str"),
    (lambda: corvane.range_filter(D, 1.0), "r", "float"),
    (lambda: corvane.run_nwe([[1.0]]), "indata", "list"),
]


@pytest.mark.parametrize("call, param, got", TYPE_TEST_ERRORS)
def test_argument_type_test(call, param, got):
    with pytest.raises(TypeError) as excinfo:
        call()
    assert str(excinfo.value) == f"Argument '{param}' has incorrect type (expected numpy.ndarray, got {got})"
    assert corvane_entries(excinfo) == []


def test_run_nwe_takes_exactly_one_positional_argument():
    # the interpreter enforces the one-object convention with its own messages
    for call in (lambda: corvane.run_nwe(), lambda: corvane.run_nwe(D, D), lambda: corvane.run_nwe(indata=D)):
        with pytest.raises(TypeError, match="argument"):
            call()


def test_ndarray_subclasses_pass_the_type_test():
    class Series(np.ndarray):
        pass

    a = np.array([1, 2, 3], np.float32)
    assert same_bits(corvane.ewma(a.view(Series), 0.5), corvane.ewma(a, 0.5))
    assert same_bits(corvane.ewma(np.ma.masked_array(a), 0.5), corvane.ewma(a, 0.5))


@pytest.mark.parametrize("call", [
    lambda: corvane.ewma(series=X, alpha=0.5),
    lambda: corvane.ewma(X, alpha=0.5),
    lambda: corvane.ewma(alpha=0.5, series=X),
])
def test_keyword_forms_bind_like_positions(call):
    assert same_bits(call(), corvane.ewma(X, 0.5))


class Key(str):
    """A keyword name that is a str but not an exact one: matched by equality, not identity."""


class RaisingKey(str):
    def __eq__(self, other):
        raise RuntimeError("compared")

    __hash__ = str.__hash__


def test_keyword_names_that_are_str_subclasses():
    assert same_bits(corvane.ewma(**{Key("series"): X, Key("alpha"): 0.5}), corvane.ewma(X, 0.5))
    assert_same_outcome(lambda: corvane.halftrend(h, l, c, t, **{Key("amplitude"): 3}),
                        lambda: corvane.halftrend(h, l, c, t, 3))
    with pytest.raises(TypeError, match=re.escape("ewma() got an unexpected keyword argument 'alfa'")):
        corvane.ewma(X, 0.5, **{Key("alfa"): 0.5})
    # a comparison that raises propagates, with the function's entry
    with pytest.raises(RuntimeError, match="^compared$") as excinfo:
        corvane.ewma(X, **{RaisingKey("alpha"): 0.5})
    assert [e[0] for e in corvane_entries(excinfo)] == ["corvane.ewma"]


def test_keyword_names_must_be_strings():
    # Python refuses such calls itself; a C caller can still make one.
    try:
        vectorcall = ctypes.pythonapi.PyObject_Vectorcall
    except AttributeError:
        pytest.skip("PyObject_Vectorcall is not exported by this interpreter")
    vectorcall.restype = ctypes.py_object
    vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    args = (ctypes.py_object * 3)(X, 0.5, 0.5)
    with pytest.raises(TypeError) as excinfo:
        vectorcall(corvane.ewma, args, 2, (1,))
    assert str(excinfo.value) == "ewma() keywords must be strings"
    assert [e[0] for e in corvane_entries(excinfo)] == ["corvane.ewma"]
    with pytest.raises(TypeError, match=re.escape(count_error("ewma", "exactly", 2, 1))):
        vectorcall(corvane.ewma, args, 1, (1,))


def test_halftrend_defaults():
    assert_same_outcome(lambda: corvane.halftrend(h, l, c, t), lambda: corvane.halftrend(h, l, c, t, 2, 2.0))
    assert_same_outcome(lambda: corvane.halftrend(h, l, c, t, channel_deviation=1.5),
                        lambda: corvane.halftrend(h, l, c, t, 2, 1.5))
    assert_same_outcome(lambda: corvane.halftrend(tr=t, close=c, low=l, high=h, amplitude=3),
                        lambda: corvane.halftrend(h, l, c, t, 3, 2.0))


# ---- float conversion -------------------------------------------------------------------------


class FloatLike:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


class IndexOnly:
    def __index__(self):
        return 1


class FloatSub(float):
    pass


@pytest.mark.parametrize("alpha, value", [
    (1, 1.0),
    (True, 1.0),
    (0, 0.0),
    (FloatSub(0.25), 0.25),
    (np.float32(0.1), float(np.float32(0.1))),
    (np.float64(0.3), 0.3),
    (np.array(0.3), 0.3),
    (FloatLike(0.25), 0.25),
    (fractions.Fraction(1, 3), 1 / 3),
    (IndexOnly(), 1.0),
    (10**20, 1e20),
])
def test_float_conversion_accepts(alpha, value):
    a = np.array([1, 7, -2, 5], np.float32)
    assert same_bits(corvane.ewma(a, alpha), corvane.ewma(a, value))


@pytest.mark.parametrize("alpha", [
    "0.5", None, [0.5], b"1", 10**400, FloatLike(1), FloatLike("x"), FloatLike(ZeroDivisionError("inside")),
], ids=repr)
def test_float_conversion_errors_are_the_interpreters(alpha):
    with pytest.raises(Exception) as expected:
        math.fabs(alpha)  # the interpreter's own float conversion
    # alpha is converted before series is tested, so a list series does not matter
    with pytest.raises(type(expected.value)) as excinfo:
        corvane.ewma([1.0], alpha)
    assert str(excinfo.value) == str(expected.value)
    assert [e[0] for e in corvane_entries(excinfo)] == ["corvane.ewma"]


# ---- integer conversion -----------------------------------------------------------------------


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


class IntSub(int):
    pass


@pytest.mark.parametrize("period, value", [
    (14.9, 14),
    (-14.9, -14),
    (np.float64(7.99), 7),
    (True, 1),
    (IntSub(5), 5),
    (np.int64(5), 5),
    (np.int32(-2), -2),
    (IntLike(6), 6),
    (-(2**31), -(2**31)),
])
def test_integer_conversion_accepts(period, value):
    assert_same_outcome(lambda: corvane.ema(D, period), lambda: corvane.ema(D, value))


@pytest.mark.parametrize("period, error, message", [
    ("3", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (b"3", TypeError, "an integer is required"),
    (IndexOnly(), TypeError, "an integer is required"),  # __index__ is not consulted
    (IntLike(3.0), TypeError, "__int__ returned non-int (type float)"),
    (IntLike("3"), TypeError, "__int__ returned non-int (type str)"),
    (IntLike(ValueError("inside")), ValueError, "inside"),
    (2**31, OverflowError, None),
    (-(2**31) - 1, OverflowError, None),
    (2**64, OverflowError, None),
    (-(2**200), OverflowError, None),
    (2.0**31, OverflowError, None),
    (IntLike(2**40), OverflowError, None),
    (float("inf"), OverflowError, "cannot convert float infinity to integer"),
    (float("nan"), ValueError, "cannot convert float NaN to integer"),
], ids=repr)
def test_integer_conversion_errors(period, error, message):
    with pytest.raises(error) as excinfo:
        corvane.ema([1.0], period)  # period is converted before x is tested
    assert type(excinfo.value) is error
    if message is not None:
        assert str(excinfo.value) == message
    assert [e[0] for e in corvane_entries(excinfo)] == ["corvane.ema"]


BOOL_WARNING = ("__int__ returned non-int (type bool).  The ability to return an instance of a strict subclass of int "
                "is deprecated, and may be removed in a future version of Python.")


def test_int_returning_an_int_subclass_warns_and_is_used():
    with pytest.warns(DeprecationWarning) as record:
        first = outcome(lambda: corvane.ema(D, IntLike(True)))
    [w] = record
    assert str(w.message) == BOOL_WARNING
    assert w.filename == __file__  # stack level 1: the caller's line
    assert_outcomes_equal(first, outcome(lambda: corvane.ema(D, 1)))


def test_int_subclass_warning_as_error_fails_the_conversion():
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning) as excinfo:
            corvane.ema(D, IntLike(IntSub(3)))
    assert str(excinfo.value) == BOOL_WARNING.replace("bool", "IntSub")
    assert [e[0] for e in corvane_entries(excinfo)] == ["corvane.ema"]


# ---- traceback entries --------------------------------------------------------------------------


SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]


class ShortEmpty:
    float32 = np.float32

    @staticmethod
    def empty(n, dtype):
        return np.empty(n - 1, dtype)


@pytest.mark.parametrize("rebind, call, statement", [
    (None, lambda: corvane.ewma(X), "return enter(ewma_signature"),
    (None, lambda: corvane.ewma(D, 0.5), "View<const float32_t, 1> series("),
    (None, lambda: corvane.ewma(None, 0.5), "require_array(series_obj"),
    ({}, lambda: corvane.ewma(X, 0.5), "float32_result(n)"),
    ({"np": ShortEmpty}, lambda: corvane.ewma(X, 0.5), "out.require("),
])
def test_traceback_entry_points_at_the_failing_statement(namespace, rebind, call, statement):
    if rebind is not None:
        del namespace["np"]
        namespace.update(rebind)
    with pytest.raises(Exception) as excinfo:
        call()
    [(name, file, line)] = corvane_entries(excinfo)
    assert name == "corvane.ewma" and file == "src/indicators/moving_averages.cpp"
    source = SOURCE_ROOT / file
    if not source.exists():
        pytest.skip("the sources are not beside the tests")
    assert statement in source.read_text().splitlines()[line - 1]
    # the cached entry of a site is the same on the next failure there
    with pytest.raises(Exception) as again:
        call()
    assert corvane_entries(again) == corvane_entries(excinfo)
