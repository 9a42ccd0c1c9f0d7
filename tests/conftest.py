import os
import sys

import numpy as np
import pytest

# The oracles are plain modules beside the tests.
sys.path.insert(0, os.path.dirname(__file__))


@pytest.fixture(scope="session")
def goog():
    """The daily GOOG bars that matplotlib ships as sample data."""
    from matplotlib import cbook

    return cbook.get_sample_data("goog.npz")["price_data"]


@pytest.fixture
def rng():
    return np.random.default_rng(20261218)


class Recorder:
    """Stands in for `np`: records every attribute read, optionally replacing some attributes."""

    def __init__(self, **overrides):
        self.names = []
        self.overrides = overrides

    def __getattr__(self, name):
        self.names.append(name)
        return self.overrides.get(name, getattr(np, name))


def same_bits(a, b):
    """Bit-for-bit equality of two arrays of the same dtype and shape (NaN payloads included)."""
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    assert a.dtype == b.dtype, (a.dtype, b.dtype)
    assert a.shape == b.shape, (a.shape, b.shape)
    width = {2: np.uint16, 4: np.uint32, 8: np.uint64}[a.dtype.itemsize]
    return np.array_equal(a.view(width), b.view(width))
