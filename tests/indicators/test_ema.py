import traceback

import numpy as np
import pytest

import corvane
from conftest import Recorder, same_bits
from oracles import sma


# The oracle in every layout and period: tests/test_matrix.py.


def test_matches_oracle_on_goog(goog):
    close = goog["close"]  # a strided field of the structured bars
    for period in (1, 10, 50):
        assert same_bits(corvane.ema(close, period), sma.ema(close, period))


@pytest.mark.parametrize(
    "period, expected",
    [
        (3, [7 / 3, 13 / 3, 22 / 3]),
        (1, [1.0, 2.0, 4.0, 7.0, 11.0]),
        (5, [5.0]),
        (0, [0.0] * 6),  # empty windows: the dot product of two empty vectors
        (6, []),
    ],
)
def test_window_means(period, expected):
    out = corvane.ema(np.array([1.0, 2.0, 4.0, 7.0, 11.0]), period)
    assert out.dtype == np.float64
    np.testing.assert_allclose(out, expected, rtol=1e-15)


def test_nan_spoils_exactly_its_windows():
    x = np.arange(10.0)
    x[4] = np.nan
    out = corvane.ema(x, 3)
    assert np.isnan(out).tolist() == [i in (2, 3, 4) for i in range(8)]


@pytest.mark.parametrize("period", [7, 2**29, 2**31 - 1])
def test_period_beyond_length_fails_before_allocating(monkeypatch, period):
    rec = Recorder()
    monkeypatch.setattr(corvane, "np", rec)
    with pytest.raises(ValueError, match="longer than len"):
        corvane.ema(np.zeros(5), period)
    assert rec.names == []


@pytest.mark.parametrize("period", [-1, -(2**31)])
def test_negative_period_is_refused_by_numpy(period):
    with pytest.raises(ValueError, match="negative dimensions"):
        corvane.ema(np.zeros(5), period)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None, 2), TypeError, "argument 'x' must be a numpy.ndarray, not None"),
        (([1.0, 2.0], 2), TypeError, "Argument 'x' has incorrect type"),
        ((np.zeros(4, np.float32), 2), ValueError, "expected 'double' but got 'float'"),
        ((np.zeros((2, 2)), 2), ValueError, r"wrong number of dimensions \(expected 1, got 2\)"),
        ((np.zeros(4), "2"), TypeError, "an integer is required"),
        ((np.zeros(4), 2**31), OverflowError, None),
        ((None, "2"), TypeError, "an integer is required"),  # period is converted first
    ],
)
def test_bad_arguments(args, error, message):
    with pytest.raises(error, match=message):
        corvane.ema(*args)


def test_failure_carries_traceback_entry():
    with pytest.raises(ValueError) as info:
        corvane.ema(np.zeros(3), 9)
    assert "corvane.ema" in "".join(traceback.format_tb(info.tb))


def test_namespace_reads_in_order(monkeypatch):
    calls = []

    def dot(a, b):
        calls.append((a.copy(), b))
        return np.dot(a, b)

    rec = Recorder(dot=dot)
    monkeypatch.setattr(corvane, "np", rec)
    x = np.array([1.0, 2.0, 4.0, 7.0, 11.0])
    out = corvane.ema(x, 3)
    assert rec.names == ["ones", "float64", "empty", "float64", "dot", "dot", "dot"]
    for i, (window, weights) in enumerate(calls):
        assert window.tolist() == x[i:i + 3].tolist()
        assert weights.tolist() == [1 / 3] * 3
    assert out.tolist() == [float(np.dot(x[i:i + 3], calls[0][1])) for i in range(3)]


def test_empty_window_count_makes_no_dot_call(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(corvane, "np", rec)
    assert corvane.ema(np.zeros(4), 5).shape == (0,)
    assert "dot" not in rec.names


@pytest.mark.parametrize(
    "empty, error, message",
    [
        (lambda n, dtype: np.empty(n - 1, dtype), ValueError, "np.empty returned has 2 elements, 3 needed"),
        (lambda n, dtype: list(range(n)), TypeError, "Cannot convert list to numpy.ndarray"),
        (lambda n, dtype: np.empty(n, np.float32), ValueError, "expected 'double'"),
    ],
)
def test_bad_result_array(monkeypatch, empty, error, message):
    monkeypatch.setattr(corvane, "np", Recorder(empty=empty))
    with pytest.raises(error, match=message):
        corvane.ema(np.zeros(5), 3)


def test_dot_result_must_convert_to_float(monkeypatch):
    monkeypatch.setattr(corvane, "np", Recorder(dot=lambda a, b: "x"))
    with pytest.raises(TypeError):
        corvane.ema(np.zeros(5), 3)
