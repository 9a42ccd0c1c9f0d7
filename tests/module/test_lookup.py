"""The namespace lookup as the bodies see it: `np` rebound, deleted, found among the builtins, and the
objects a rebound `np.empty` hands back."""
import builtins
import sys
import re

import numpy as np
import pytest

import corvane
from conftest import corvane_entries, same_bits

A = np.array([1, 2, 3, 4, 5], np.float32)
EXPECTED = corvane.ewma(A, 0.5)


class FakeNumpy:
    """Stands in for `np`: counts the attribute reads and records the calls to `empty`."""

    def __init__(self, make=None):
        self.reads = []
        self.calls = []
        self._make = make or (lambda n, dtype: np.empty(n, dtype))

    def __getattr__(self, name):
        self.reads.append(name)
        if name == "float32":
            return "the float32 of the fake"
        if name == "empty":
            def empty(*args, **kwargs):
                self.calls.append((args, kwargs))
                return self._make(args[0], np.float32)
            return empty
        raise AttributeError(name)


def test_np_is_looked_up_at_every_call(namespace):
    corvane.ewma(A, 0.5)  # the lookup site has seen the real np
    fake = namespace["np"] = FakeNumpy()
    assert same_bits(corvane.ewma(A, 0.5), EXPECTED)
    assert same_bits(corvane.ewma(A[:2], 0.5), EXPECTED[:2])
    # np.empty(n, dtype=np.float32), both attributes read afresh each call
    assert fake.reads == ["empty", "float32"] * 2
    assert fake.calls == [((5,), {"dtype": "the float32 of the fake"}), ((2,), {"dtype": "the float32 of the fake"})]
    assert all(type(args[0]) is int for args, _ in fake.calls)
    namespace["np"] = np
    assert same_bits(corvane.ewma(A, 0.5), EXPECTED)
    assert len(fake.calls) == 2


def test_deleted_np_and_the_builtins_fallback(namespace):
    assert not hasattr(builtins, "np")
    corvane.ewma(A, 0.5)
    del corvane.np
    for _ in range(2):  # the second time through the site's cache
        with pytest.raises(NameError) as excinfo:
            corvane.ewma(A, 0.5)
        assert str(excinfo.value) == "name 'np' is not defined"
        [(name, file, line)] = corvane_entries(excinfo)
        assert name == "corvane.ewma" and file.startswith("src/") and line > 0

    builtins.np = np
    assert same_bits(corvane.ewma(A, 0.5), EXPECTED)
    # a builtin is never cached: rebinding or deleting it shows at once
    builtins.np = fake = FakeNumpy()
    corvane.ewma(A, 0.5)
    assert len(fake.calls) == 1
    del builtins.np
    with pytest.raises(NameError, match=re.escape("name 'np' is not defined")):
        corvane.ewma(A, 0.5)

    # the namespace wins over the builtins again once np is bound there
    builtins.np = fake
    corvane.np = np
    assert same_bits(corvane.ewma(A, 0.5), EXPECTED)
    assert len(fake.calls) == 1


def test_short_result_array_is_refused_before_any_write(namespace):
    backing = np.full(8, 7.0, np.float32)
    for short in (backing[:3], backing[::2][:2], backing[:0]):
        namespace["np"] = FakeNumpy(lambda n, dtype, short=short: short)
        with pytest.raises(ValueError) as excinfo:
            corvane.ewma(A, 0.5)
        assert re.fullmatch(r".* has \d elements, 5 needed", str(excinfo.value)), str(excinfo.value)
        assert [e[0] for e in corvane_entries(excinfo)] == ["corvane.ewma"]
        assert (backing == 7.0).all()


def test_longer_result_array_is_filled_and_returned(namespace):
    longer = np.full(8, 7.0, np.float32)
    namespace["np"] = FakeNumpy(lambda n, dtype: longer)
    assert corvane.ewma(A, 0.5) is longer
    assert same_bits(longer[:5], EXPECTED) and (longer[5:] == 7.0).all()


def read_only_array(n, dtype):
    a = np.empty(n, dtype)
    a.setflags(write=False)
    return a


class Sub(np.ndarray):
    pass


BAD_RESULTS = [
    ("list", lambda n, dtype: [0.0] * n, TypeError, "Cannot convert list to numpy.ndarray"),
    ("float", lambda n, dtype: 0.0, TypeError, "Cannot convert float to numpy.ndarray"),
    ("None", lambda n, dtype: None, ValueError, None),  # passes the result test, then is too short
    ("float64", lambda n, dtype: np.empty(n, np.float64), ValueError,
     "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
    ("2-d", lambda n, dtype: np.empty((n, 1), dtype), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
    ("read-only", read_only_array, ValueError, "buffer source array is read-only"),  # NumPy's own refusal
]


@pytest.mark.parametrize("make, error, message", [b[1:] for b in BAD_RESULTS], ids=[b[0] for b in BAD_RESULTS])
def test_bad_result_arrays(namespace, make, error, message):
    namespace["np"] = FakeNumpy(make)
    with pytest.raises(error) as excinfo:
        corvane.ewma(A, 0.5)
    if message is not None:
        assert str(excinfo.value) == message
    assert [e[0] for e in corvane_entries(excinfo)] == ["corvane.ewma"]


def test_subclass_result_is_accepted_and_returned(namespace):
    namespace["np"] = FakeNumpy(lambda n, dtype: np.empty(n, dtype).view(Sub))
    result = corvane.ewma(A, 0.5)
    assert type(result) is Sub and same_bits(result.view(np.ndarray), EXPECTED)


def test_errors_of_np_propagate_unchanged(namespace):
    def boom(n, dtype):
        raise KeyError("from empty")

    namespace["np"] = FakeNumpy(boom)
    with pytest.raises(KeyError) as excinfo:
        corvane.ewma(A, 0.5)
    assert excinfo.value.args == ("from empty",)
    assert [e[0] for e in corvane_entries(excinfo)] == ["corvane.ewma"]

    namespace["np"] = object()
    with pytest.raises(AttributeError, match="'object' object has no attribute 'empty'"):
        corvane.ewma(A, 0.5)


def test_recursion_through_the_module_is_caught(namespace):
    class Reentrant:
        float32 = np.float32

        @staticmethod
        def empty(n, dtype):
            return corvane.ewma(A, 0.5)  # np.empty calling back into the module, without end

    namespace["np"] = Reentrant
    with pytest.raises(RecursionError) as excinfo:
        corvane.ewma(A, 0.5)
    assert "maximum recursion depth exceeded" in str(excinfo.value)
    assert len(corvane_entries(excinfo)) > 10
    namespace["np"] = np
    assert same_bits(corvane.ewma(A, 0.5), EXPECTED)


def test_no_reference_is_kept_on_any_way_out(namespace):
    wrong = np.empty(5, np.float64)  # fails the writable view after np.empty handed it over
    right = np.empty(5, np.float32)
    series = A.copy()
    alpha = FloatLikeHalf()
    before = [sys.getrefcount(o) for o in (wrong, right, series, alpha)]
    for handed, error in ((wrong, ValueError), (right, None)):
        namespace["np"] = FakeNumpy(lambda n, dtype, handed=handed: handed)
        for _ in range(5):
            if error:
                with pytest.raises(error):
                    corvane.ewma(series, alpha)
            else:
                assert corvane.ewma(series, alpha) is right
    del handed
    namespace["np"] = np  # the fake holds the last array it hands over
    assert [sys.getrefcount(o) for o in (wrong, right, series, alpha)] == before


class FloatLikeHalf:
    def __float__(self):
        return 0.5
