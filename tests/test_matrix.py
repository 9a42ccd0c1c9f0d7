"""Every function against its oracle in every memory layout, on special values, and on refused arrays."""
from __future__ import annotations

import numpy as np
import pytest

import corvane
import matrix
from conftest import corvane_entries, same_bits
from oracles.table import ORACLES


def assert_same_result(got, want, name=""):
    if isinstance(want, dict):
        assert list(got) == list(want), name
        for key in want:
            assert type(got[key]) is np.ndarray, (name, key)
            assert same_bits(got[key], want[key]), (name, key)
    else:
        assert type(got) is np.ndarray, name
        assert same_bits(got, want), name
        assert (got.flags.c_contiguous, got.flags.f_contiguous) == (want.flags.c_contiguous, want.flags.f_contiguous)


def run_both(o, arrays, params):
    with np.errstate(all="ignore"):  # infinities meet inside windows; the bits are the point here
        return getattr(corvane, o.function)(*arrays, *params), o.oracle(*arrays, *params)


@pytest.mark.parametrize("layout", matrix.LAYOUTS)
@pytest.mark.parametrize("function", ORACLES)
def test_matches_the_oracle_in_every_layout(function, layout):
    o = ORACLES[function]
    rng = np.random.default_rng(sorted(ORACLES).index(function))
    plain = o.inputs(rng, False)
    arrays = [matrix.layout(a, layout) for a in plain]
    bases = [a.base if a.base is not None else a for a in arrays]
    before = [np.array(b, copy=True) if isinstance(b, np.ndarray) else bytes(b) for b in bases]
    for params in o.param_sets:
        got, want = run_both(o, arrays, params)
        assert_same_result(got, want, params)
    for base, was in zip(bases, before):  # the views and whatever lies around them
        assert (same_bits(base, was) if isinstance(base, np.ndarray) else bytes(base) == was), "input written"
    for a, p in zip(arrays, plain):
        assert same_bits(a, p)


@pytest.mark.parametrize("function", ORACLES)
def test_special_values_match_the_oracle(function):
    o = ORACLES[function]
    arrays = o.inputs(np.random.default_rng(7), True)
    for params in o.param_sets:
        got, want = run_both(o, arrays, params)
        assert_same_result(got, want, params)


@pytest.mark.parametrize("function", [f for f in ORACLES if f != "run_nwe"])  # run_nwe takes no keywords
def test_keywords_bind_like_positions(function):
    o = ORACLES[function]
    arrays, params = o.inputs(np.random.default_rng(3), False), o.param_sets[-1]
    names = o.arrays + o.scalars
    by_keyword = dict(reversed(list(zip(names, (*arrays, *params)))))  # in the reverse order
    got, want = run_both(o, arrays, params)
    with np.errstate(all="ignore"):
        assert_same_result(getattr(corvane, function)(**by_keyword), got)


def refusals(o):
    """(argument name, array, exception, message) for each way an array argument is refused."""
    other, other_name = (np.float64, "'double'") if o.dtype == np.float32 else (np.float32, "'float'")
    view_name = "float32_t" if o.dtype == np.float32 else "double"
    shape = (8, 2) if o.ndim == 2 else (8,)
    wrong_ndim = np.ones((8, 2, 1) if o.ndim == 2 else (8, 2), o.dtype)
    for name in o.arrays:
        good = np.ones(shape, o.dtype)
        yield name, good.tolist(), TypeError, \
            f"Argument '{name}' has incorrect type (expected numpy.ndarray, got list)"
        yield name, good.astype(other), ValueError, \
            f"Buffer dtype mismatch, expected '{view_name}' but got {other_name}"
        yield name, wrong_ndim, ValueError, \
            f"Buffer has wrong number of dimensions (expected {o.ndim}, got {wrong_ndim.ndim})"
        yield name, matrix.byte_swapped(good), ValueError, "Big-endian buffer not supported on little-endian compiler"


REFUSALS = [(f, *r) for f, o in ORACLES.items() for r in refusals(o)]


@pytest.mark.parametrize("function, argument, array, error, message", REFUSALS,
                         ids=[f"{f}-{a}-{m.split()[0]}" for f, a, _, _, m in REFUSALS])
def test_refused_arrays_name_what_is_wrong(function, argument, array, error, message):
    o = ORACLES[function]
    shape = (8, 2) if o.ndim == 2 else (8,)
    arrays = {name: (array if name == argument else np.ones(shape, o.dtype)) for name in o.arrays}
    before = [np.array(a, copy=True) for a in arrays.values() if isinstance(a, np.ndarray)]
    with pytest.raises(error) as excinfo:
        getattr(corvane, function)(*arrays.values(), *o.param_sets[0])
    assert str(excinfo.value) == message
    if error is TypeError:  # the argument type test adds no traceback entry
        assert corvane_entries(excinfo) == []
    else:
        assert f"corvane.{function}" in [e[0] for e in corvane_entries(excinfo)]
    after = [a for a in arrays.values() if isinstance(a, np.ndarray)]
    assert all(same_bits(a, b) for a, b in zip(after, before))


def test_the_table_lists_every_function():
    functions = {name for name, value in vars(corvane).items()
                 if callable(value) and getattr(value, "__module__", None) == "corvane" and not isinstance(value, type)}
    assert functions == set(ORACLES)


@pytest.mark.parametrize("shape", [(24,), (6, 4)])
def test_the_layouts_are_what_they_say(shape):
    # a layout that quietly became a contiguous copy would make every test above pass for nothing
    a = np.arange(24.0, dtype=np.float32).reshape(shape)
    got = {name: matrix.layout(a, name) for name in matrix.LAYOUTS}
    assert got["C"].flags.c_contiguous and got["C"].flags.writeable
    assert not got["F"].flags.c_contiguous
    assert all(s >= 2 * t for s, t in zip(got["strided"].strides, got["C"].strides))  # gaps on every axis
    assert all(s < 0 for s in got["reversed"].strides)
    assert not got["read-only"].flags.writeable
    assert not got["unaligned"].flags.aligned
    assert type(got["subclass"]) is matrix.Subclass
    assert all(same_bits(v, a) for v in got.values())


@pytest.mark.parametrize("dtype, width", [(np.float32, np.uint32), (np.float64, np.uint64)])
def test_the_special_values_are_all_there(dtype, width):
    x = matrix.special_values(dtype)
    bits = x.view(width)
    sign = width(1) << width(8 * x.itemsize - 1)
    quiet = width(1) << width(np.finfo(dtype).nmant - 1)
    nans = bits[np.isnan(x)]
    assert (nans & sign).any() and not (nans & sign).all()  # NaNs of both signs
    assert len(set((nans & ~sign).tolist())) >= 3  # several payloads
    assert not (nans & quiet).all()  # a signalling NaN
    assert {np.inf, -np.inf} <= set(x.tolist())
    assert set(bits[x == 0].tolist()) == {0, int(sign)}  # both zeros
    assert (np.abs(x[np.isfinite(x)]) < np.finfo(dtype).tiny).sum() >= 4  # subnormals beside the zeros
