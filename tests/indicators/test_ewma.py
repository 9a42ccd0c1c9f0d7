import re

import numpy as np
import pytest

import corvane
import matrix
from conftest import corvane_entries, same_bits
from oracles.moving_averages import ewma as ewma_oracle

F32 = np.float32
NAN, INF = float("nan"), float("inf")
ALPHAS = [0.5, 0.1, 0.0, 1.0, 2.0, -0.5, 1e-7, 0.999999, 1.0 / 3.0, NAN, INF, -INF, 1e300]


def f32_from_bits(*bits):
    return np.array(bits, np.uint32).view(np.float32)


SPECIAL = {
    "nan first": np.array([NAN, 1, 2, 3], F32),
    "nan inside": np.array([1, 2, NAN, 4, 5], F32),
    "inf": np.array([1, INF, 2, 3], F32),
    "-inf first": np.array([-INF, 1, 2], F32),
    "inf and -inf": np.array([INF, -INF, 1], F32),
    "signed zeros": np.array([-0.0, -0.0, 0.0, -0.0, 0.0], F32),
    "subnormals": np.array([1e-45, 3e-45, 1e-40, -1e-42, 0.0], F32),
    "extremes": np.array([3.4e38, 3.4e38, -3.4e38, 1.2e-38], F32),
    # element 0 is copied as its bits: a signalling NaN and a NaN payload stay as they are
    "signalling nan first": f32_from_bits(0x7F800001, 0x3F800000, 0x40000000),
    "nan payload first": f32_from_bits(0xFFC12345, 0x3F800000),
    # where two NaNs meet, the carried value's NaN wins (quieted), as in NumPy's whole-array operations
    "nans meeting": f32_from_bits(0x3F800000, 0xFFC00002, 0x7FC00001, 0x7F800003, 0xFFA00004),
}


def random_series(rng):
    return {
        "normal": rng.standard_normal(1000).astype(F32),
        "prices": matrix.walk(rng, 500, dtype=F32),
        "wide range": (rng.standard_normal(300) * 10.0 ** rng.integers(-30, 30, 300)).astype(F32),
    }


@pytest.mark.parametrize("alpha", ALPHAS)
def test_matches_oracle(rng, alpha):
    cases = {**SPECIAL, **random_series(rng), "empty": np.empty(0, F32), "one": np.array([2.5], F32)}
    for name, series in cases.items():
        got = corvane.ewma(series, alpha)
        assert same_bits(got, ewma_oracle(series, alpha)), name
        assert same_bits(got[:1], series[:1]), name  # element 0 is the raw copy


def layouts(base):
    return {**{name: matrix.layout(base, name) for name in matrix.LAYOUTS},
            **{name: make(base) for name, make in matrix.ODD_STRIDES.items()},
            "stride 0": matrix.constant(base)}


@pytest.mark.parametrize("alpha", [0.5, 0.1, 2.0, NAN])
def test_matches_oracle_through_strides(rng, alpha):
    base = rng.standard_normal(401).astype(F32)
    base[77] = NAN
    for name, series in layouts(base).items():
        got = corvane.ewma(series, alpha)
        assert got.flags.c_contiguous and got.shape == series.shape and got.dtype == F32, name
        assert same_bits(got, ewma_oracle(np.array(series), alpha)), name


@pytest.mark.parametrize("series, alpha, expected", [
    ([1, 2, 3], 0.5, [1.0, 1.5, 2.25]),
    ([1, 4], 2.0, [1.0, 7.0]),  # 2·series[1] - series[0]
    ([1, 4, 3], 1.0, [1.0, 4.0, 3.0]),  # a copy
    ([1, 4, 3], 0.0, [1.0, 1.0, 1.0]),  # series[0] throughout
    ([1, INF, 3], 0.0, [1.0, NAN, NAN]),  # infinity × 0
    ([1, 2, NAN, 4], 0.3, [1.0, 1.3, NAN, NAN]),
    ([1, 2, 3], NAN, [1.0, NAN, NAN]),
    ([NAN], NAN, [NAN]),
    ([-0.0], 0.5, [-0.0]),
])
def test_examples(series, alpha, expected):
    got = corvane.ewma(np.array(series, F32), alpha)
    assert same_bits(got, np.array(expected, F32), nan_payloads=False)


def test_one_rounding_per_step_from_double():
    got = corvane.ewma(np.array([1, 7], F32), 0.1)
    assert got[1] == F32(1.6) and float(got[1]) > 1.6
    # single precision throughout would land one float32 lower
    single = F32(1) * (F32(1) - F32(0.1)) + F32(7) * F32(0.1)
    assert single == np.nextafter(F32(1.6), F32(0))


def test_result_is_new_and_input_untouched(rng):
    base = rng.standard_normal(64).astype(F32)
    for name, series in {"contiguous": base, **layouts(base)}.items():
        parent = series.base if isinstance(series.base, np.ndarray) else series
        before, parent_before = np.array(series, copy=True), np.array(parent, copy=True)
        got = corvane.ewma(series, 0.25)
        assert not np.shares_memory(got, series), name
        assert same_bits(series, before) and same_bits(parent, parent_before), name
        assert got.flags.owndata and got.flags.writeable


def test_empty_and_one_element():
    empty = corvane.ewma(np.empty(0, F32), 0.5)
    assert type(empty) is np.ndarray and empty.dtype == F32 and empty.shape == (0,)
    for alpha in (0.5, NAN, INF, 0.0):
        assert same_bits(corvane.ewma(np.array([3.25], F32), alpha), np.array([3.25], F32))


def test_none_series_is_refused_before_any_work(namespace):
    del namespace["np"]  # any NumPy call would fail differently
    with pytest.raises(TypeError) as excinfo:
        corvane.ewma(None, 0.5)
    assert str(excinfo.value) == "ewma() argument 'series' must be a numpy.ndarray, not None"
    assert [e[0] for e in corvane_entries(excinfo)] == ["corvane.ewma"]


@pytest.mark.parametrize("n", [2**31, 2**31 + 3, 2**32 + 1])
def test_length_beyond_32_bits_is_refused_before_any_allocation(namespace, n):
    series = np.broadcast_to(F32(1), (n,))
    del namespace["np"]  # reaching np.empty would raise NameError instead
    with pytest.raises(OverflowError) as excinfo:
        corvane.ewma(series, 0.5)
    assert str(excinfo.value) == f"series has {n} elements; at most 2147483647 are supported"
    assert [e[0] for e in corvane_entries(excinfo)] == ["corvane.ewma"]


@pytest.mark.parametrize("series, error, message", [
    (np.zeros(3, np.float64), ValueError, "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
    (np.zeros((2, 2), F32), ValueError, "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ([1.0, 2.0], TypeError, "Argument 'series' has incorrect type (expected numpy.ndarray, got list)"),
])
def test_wrong_series_fails_before_any_allocation(namespace, series, error, message):
    del namespace["np"]
    with pytest.raises(error, match=re.escape(message)):
        corvane.ewma(series, 0.5)
