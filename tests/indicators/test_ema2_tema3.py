import math

import numpy as np
import pytest

import corvane
import matrix
from conftest import same_bits
from oracles import exponential


@pytest.fixture
def series(rng):
    s = matrix.walk(rng, 400, dtype=np.float32)
    s[150] = np.nan
    s[300] = np.inf
    return s


@pytest.fixture
def ewma_calls(monkeypatch):
    """Rebinds corvane.ewma to a recorder that still returns the real result."""
    calls = []
    real = corvane.ewma

    def recorder(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(corvane, "ewma", recorder)
    return calls


@pytest.mark.parametrize(
    "length, alpha",
    [(1, 1.0), (0, 1.0), (-5, 1.0), (math.nan, 1.0), (9, 0.2), (1.5, 0.8), (2, 2 / 3), (math.inf, 0.0),
     (9.0, 0.2)],
)
def test_ema2_hands_ewma_the_clamped_alpha(ewma_calls, length, alpha):
    source = np.arange(5, dtype=np.float32)
    result = corvane.ema2(source, length)
    [(args, kwargs)] = ewma_calls
    assert kwargs == {} and len(args) == 2
    assert args[0] is source
    assert type(args[1]) is float and args[1] == alpha
    assert same_bits(result, exponential.ewma(source, alpha))


# The oracle in every layout and length, and by keyword: tests/test_matrix.py.


def test_tema3_chains_three_ema2_passes_through_the_namespace(monkeypatch, series):
    calls = []
    real = corvane.ema2

    def recorder(source, length):
        result = real(source, length)
        calls.append((source, length, result))
        return result

    monkeypatch.setattr(corvane, "ema2", recorder)
    result = corvane.tema3(series, 7)
    assert len(calls) == 3
    assert calls[0][0] is series
    assert calls[1][0] is calls[0][2] and calls[2][0] is calls[1][2]
    assert all(type(length) is float and length == 7.0 for _, length, _ in calls)
    assert same_bits(result, exponential.tema3(series, 7))


def test_tema3_rounds_after_each_whole_array_step(monkeypatch, rng):
    """3 * (a - b) + c with one float32 rounding per operation, whatever the passes return."""
    a, b, c = (rng.normal(size=1000).astype(np.float32) * 1e3 for _ in range(3))
    passes = iter([a, b, c])
    monkeypatch.setattr(corvane, "ema2", lambda source, length: next(passes))
    expected = np.array(
        [np.float32(np.float32(3) * np.float32(x - y)) + z for x, y, z in zip(a, b, c)], dtype=np.float32
    )
    assert same_bits(corvane.tema3(a, 3), expected)


@pytest.mark.parametrize("value", [0.0, -0.0, 1.0, -273.15, 0.1, 1e-40, 3.4e38])
def test_tema3_of_a_constant_series_is_that_constant(value):
    source = np.full(50, value, dtype=np.float32)
    result = corvane.tema3(source, 5)
    assert result.dtype == np.float32 and result.shape == (50,)
    assert np.array_equal(result, source)


def test_empty_series():
    empty = np.empty(0, dtype=np.float32)
    for fn in (corvane.ema2, corvane.tema3):
        result = fn(empty, 3)
        assert result.dtype == np.float32 and result.shape == (0,)


@pytest.mark.parametrize("fn, callee", [("ema2", "ewma"), ("tema3", "ema2")])
@pytest.mark.parametrize(
    "source, error, message",
    [
        (np.zeros(4, dtype=np.float64), ValueError, "expected 'float32_t' but got 'double'"),
        (np.zeros((2, 2), dtype=np.float32), ValueError, "wrong number of dimensions"),
        ([1.0, 2.0], TypeError, "Argument 'source' has incorrect type"),
        (None, TypeError, "must be a numpy.ndarray, not None"),
    ],
)
def test_bad_sources_fail_before_any_call(monkeypatch, fn, callee, source, error, message):
    calls = []
    monkeypatch.setattr(corvane, callee, lambda *args: calls.append(args))
    with pytest.raises(error, match=message):
        getattr(corvane, fn)(source, 3)
    assert calls == []


def test_length_is_converted_before_source_is_tested():
    with pytest.raises(TypeError, match="must be real number"):
        corvane.ema2("not an array", "x")


@pytest.mark.parametrize(
    "returned, error, message",
    [
        ([1.0, 2.0], TypeError, "Cannot convert list to numpy.ndarray"),
        (np.zeros(3, dtype=np.float64), ValueError, "expected 'float32_t' but got 'double'"),
        (np.zeros((3, 1), dtype=np.float32), ValueError, "wrong number of dimensions"),
    ],
)
def test_tema3_checks_each_pass(monkeypatch, returned, error, message):
    monkeypatch.setattr(corvane, "ema2", lambda source, length: returned)
    with pytest.raises(error, match=message) as info:
        corvane.tema3(np.zeros(3, dtype=np.float32), 3)
    tb = info.tb
    while tb.tb_next:
        tb = tb.tb_next
    assert tb.tb_frame.f_code.co_name == "corvane.tema3"


def test_unbound_ewma_is_a_name_error(monkeypatch):
    monkeypatch.delattr(corvane, "ewma")
    with pytest.raises(NameError, match="name 'ewma' is not defined"):
        corvane.ema2(np.zeros(3, dtype=np.float32), 3)
