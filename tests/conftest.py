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


def same_bits(a, b, nan_payloads=True):
    """Bit-for-bit equality of two arrays of the same dtype and shape (NaN payloads included).

    With nan_payloads=False any two NaNs count as equal, for expectations written with a plain NaN.
    Paths are compared exactly: where two NaNs meet, every path keeps the first operand's.
    """
    a = np.ascontiguousarray(a)
    b = np.ascontiguousarray(b)
    assert a.dtype == b.dtype, (a.dtype, b.dtype)
    assert a.shape == b.shape, (a.shape, b.shape)
    width = {2: np.uint16, 4: np.uint32, 8: np.uint64}[a.dtype.itemsize]
    same = a.view(width) == b.view(width)
    if not nan_payloads and a.dtype.kind == "f":
        same |= np.isnan(a) & np.isnan(b)
    return bool(np.all(same))


def corvane_entries(excinfo_or_exc):
    """The module's own traceback entries of a raised exception, as (name, file, line) triples."""
    exc = getattr(excinfo_or_exc, "value", excinfo_or_exc)
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith("corvane.") or code.co_name == "init corvane":
            entries.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return entries


@pytest.fixture
def namespace():
    """The corvane module namespace, restored (contents and order) after the test, with `builtins.np`."""
    import builtins

    import corvane

    saved = dict(corvane.__dict__)
    had_np = hasattr(builtins, "np")
    saved_np = getattr(builtins, "np", None)
    try:
        yield corvane.__dict__
    finally:
        corvane.__dict__.clear()
        corvane.__dict__.update(saved)
        if had_np:
            builtins.np = saved_np
        elif hasattr(builtins, "np"):
            del builtins.np


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter that imports the same corvane; returns its stdout."""
    import subprocess
    import textwrap

    import corvane

    here = os.path.dirname(os.path.abspath(corvane.__file__))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])

    def run(code, *flags):
        proc = subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    return run


@pytest.fixture
def module_arithmetic(monkeypatch):
    """Calls that name no policy compute as corvane does: NaN propagated, bar-0 stand-ins kept.

    For the tests of the module's bits on every path; the policy itself has its own tests.
    """
    from corvane_tools import _policy

    monkeypatch.setitem(_policy.DEFAULTS, "nan", "propagate")
    monkeypatch.setitem(_policy.DEFAULTS, "placeholders", "module")
