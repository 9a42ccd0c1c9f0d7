import os
import subprocess
import sys
import textwrap
import traceback

import numpy as np
import pytest

import corvane
import matrix
from conftest import same_bits
from oracles import kernel_regression as oracle

pytestmark = [  # scikit-learn on tiny folds and rejected inputs
    pytest.mark.filterwarnings("ignore::UserWarning"),
    pytest.mark.filterwarnings("ignore::sklearn.exceptions.FitFailedWarning"),
]

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def entries(excinfo):
    """How many traceback entries run_nwe added."""
    return [f.f_code.co_name for f, _ in traceback.walk_tb(excinfo.tb)].count("corvane.run_nwe")


def walk(rng, n, d):
    return matrix.walk(rng, (n, d), start=0.0, axis=0, dtype=np.float32)


def noisy():
    """Column 0 small against many noisy columns: this draw makes the search pick the largest alpha, 5.0."""
    x = np.random.default_rng(1).standard_normal((40, 20)) * 3
    x[:, 0] *= 0.1
    return x.astype(np.float32)


# The memory layouts are tried in test_matrix.py; these are inputs whose values matter.
DATA = {
    "one column": lambda rng, goog: walk(rng, 45, 1),
    "three columns": lambda rng, goog: walk(rng, 45, 3),
    "large alpha wins": lambda rng, goog: noisy(),
    # This draw has a square that libm's powf rounds apart from diff * diff, and it reaches result[0].
    "powf rounding": lambda rng, goog: np.random.default_rng(1131).standard_normal((30, 1)).astype(np.float32),
    "goog closes and volumes": lambda rng, goog: np.column_stack(
        [goog["close"][-50:], goog["volume"][-50:] / 1e7]).astype(np.float32),
}


@pytest.mark.parametrize("data", DATA)
def test_matches_oracle_bit_for_bit(data, rng, goog):
    x = DATA[data](rng, goog)
    before = x.copy()
    out = corvane.run_nwe(x)
    assert out.dtype == np.float32 and out.shape == (x.shape[0],)
    assert same_bits(out, oracle.run_nwe(x))
    assert same_bits(x, before)


# Rows 8 apart: neighbours' weights vanish in float32, so every raw estimate is the row's own value.
SEPARATED = 8.0 * np.arange(1, 31)
ABSORBED = np.concatenate([[2.0**60], SEPARATED[1:]])


@pytest.mark.parametrize("column, expected", [
    # the means of the first one to four estimates, then of the last five
    (SEPARATED, [8, 12, 16, 20, 24] + [8 * (i - 1) for i in range(5, 30)]),
    # the sum is carried: 16 + 24 + 32 + 40 + 48 vanish into 2**60 and stay missing once it has left
    (ABSORBED, [2.0**60, 2.0**59, 2.0**60 / 3, 2.0**58, 2.0**60 / 5] + [8 * (i - 1) - 160 / 5 for i in range(5, 30)]),
], ids=["window", "running sum"])
def test_result_is_running_trailing_mean_of_up_to_five(column, expected):
    x = column.astype(np.float32).reshape(-1, 1)
    assert same_bits(corvane.run_nwe(x), np.array(expected, dtype=np.float32))


@pytest.mark.parametrize("d", [1, 3])
def test_constant_column_is_reproduced(d, rng):
    x = rng.standard_normal((30, d)).astype(np.float32)
    x[:, 0] = 7.25
    out = corvane.run_nwe(x)
    assert same_bits(out, oracle.run_nwe(x))
    np.testing.assert_allclose(out, 7.25, rtol=1e-6)
    if d == 1:
        assert np.all(out == np.float32(7.25))


@pytest.mark.parametrize("rows, bad", [(4, None), (0, None), (30, np.nan), (30, np.inf)],
                         ids=["4 rows", "0 rows", "nan", "inf"])
def test_scikit_learn_errors_propagate_with_two_entries(rows, bad, rng):
    x = walk(rng, rows, 2)
    if bad is not None:
        x[rows // 3, 1] = bad
    with pytest.raises(ValueError) as expected:
        oracle.coefficient(x)
    with pytest.raises(ValueError) as got:
        corvane.run_nwe(x)
    assert str(got.value) == str(expected.value)
    assert entries(got) == 2


def test_each_call_runs_its_own_search(monkeypatch, rng):
    fits = []

    class Recording(corvane.GridSearchCV):
        def fit(self, X, y):
            fits.append(X)
            return super().fit(X, y)

    monkeypatch.setattr(corvane, "GridSearchCV", Recording)
    first, second = noisy(), walk(rng, 40, 2)
    first_alpha, second_alpha = oracle.coefficient(first), oracle.coefficient(second)
    assert first_alpha != second_alpha  # (5.0 and 0.5 with scikit-learn's current defaults)
    assert same_bits(corvane.run_nwe(first), oracle.smooth(first, first_alpha))
    assert same_bits(corvane.run_nwe(second), oracle.smooth(second, second_alpha))
    assert [f is x for f, x in zip(fits, (first, second))] == [True, True]


class NumpyProxy:
    """Delegates to NumPy, logging attribute reads; `empty` can be replaced."""

    def __init__(self, log, empty=None):
        self._log, self._empty = log, empty

    def __getattr__(self, name):
        self._log.append(("np", name))
        if name == "empty" and self._empty is not None:
            return self._empty
        return getattr(np, name)


@pytest.fixture
def fake_search(monkeypatch):
    """Fake estimator and search that log every interaction; best_params_ is settable."""
    log = []
    grids = []
    state = {"best_params_": {"alpha": 0.3}}

    class FakeRidge:
        def __init__(self, *args, **kwargs):
            log.append(("KernelRidge", args, kwargs))

    class FakeSearch:
        def __init__(self, *args, **kwargs):
            log.append(("GridSearchCV", type(args[0]).__name__, args[1], kwargs))
            grids.append(args[1])
            args[1]["alpha"].append(99.0)  # a caller mutating the grid must not affect the next call

        def fit(self, X, y):
            log.append(("fit", X, y))
            return "ignored"

        @property
        def best_params_(self):
            log.append("best_params_")
            return state["best_params_"]

    monkeypatch.setattr(corvane, "KernelRidge", FakeRidge)
    monkeypatch.setattr(corvane, "GridSearchCV", FakeSearch)
    return log, state


def test_calls_in_order_with_the_chosen_coefficient(fake_search, monkeypatch, rng):
    log, _ = fake_search
    monkeypatch.setattr(corvane, "np", NumpyProxy(log))
    x = walk(rng, 30, 2)
    for _ in range(2):
        log.clear()
        out = corvane.run_nwe(x)
        assert same_bits(out, oracle.smooth(x, 0.3))
        (_, fit_x, fit_y) = log[2]
        assert fit_x is x and np.shares_memory(fit_y, x) and same_bits(fit_y, x[:, 0])
        log[2] = "fit"
        assert log == [
            ("KernelRidge", (), {"kernel": "rbf"}),
            ("GridSearchCV", "FakeRidge", {"alpha": oracle.GRID + [99.0]}, {}),
            "fit",
            "best_params_",
        ] + [("np", "empty"), ("np", "float32")] * 3


class ShortColumn(np.ndarray):
    def __getitem__(self, key):
        return np.asarray(self)[1:, 0]


def short_empty(n, dtype):
    return np.empty(n - 1, dtype=dtype)


@pytest.mark.parametrize("best_params, empty, exc, message", [
    ({}, None, KeyError, "'alpha'"),
    ({"alpha": "high"}, None, TypeError, "must be real number, not str"),
    ({"alpha": 0.3}, short_empty, ValueError, "np.empty returned has 29 elements, 30 needed"),
    ({"alpha": 0.3}, lambda n, dtype: [0.0] * n, TypeError, "Cannot convert list to numpy.ndarray"),
    ({"alpha": 0.3}, lambda n, dtype: np.empty(n), ValueError,
     "Buffer dtype mismatch, expected 'float32_t' but got 'double'"),
])
def test_body_failures_add_two_entries(fake_search, monkeypatch, rng, best_params, empty, exc, message):
    log, state = fake_search
    state["best_params_"] = best_params
    monkeypatch.setattr(corvane, "np", NumpyProxy(log, empty))
    with pytest.raises(exc) as got:
        corvane.run_nwe(walk(rng, 30, 2))
    assert message in str(got.value)
    assert entries(got) == 2


@pytest.mark.parametrize("missing, name", [
    (["KernelRidge"], "KernelRidge"),
    (["GridSearchCV", "KernelRidge"], "GridSearchCV"),
    (["np"], "np"),
])
def test_missing_globals(monkeypatch, fake_search, rng, missing, name):
    for attr in missing:
        monkeypatch.delattr(corvane, attr)
    with pytest.raises(NameError, match=f"name '{name}' is not defined") as got:
        corvane.run_nwe(walk(rng, 30, 2))
    assert entries(got) == 2


@pytest.mark.parametrize("indata, exc, message, count", [
    (None, TypeError, "'NoneType' object is not subscriptable", 2),
    (np.zeros((30, 0), np.float32), IndexError, "out of bounds", 2),
    (np.zeros((30, 2), np.float32).view(ShortColumn), ValueError, "has 29 elements, 30 needed", 2),
    (np.zeros((30, 2)), ValueError, "Buffer dtype mismatch, expected 'float32_t' but got 'double'", 1),
    (np.zeros(30, np.float32), ValueError, "Buffer has wrong number of dimensions (expected 2, got 1)", 1),
    (np.zeros((3, 3, 3), np.float32), ValueError, "Buffer has wrong number of dimensions (expected 2, got 3)", 1),
    ([[1.0]], TypeError, "Argument 'indata' has incorrect type (expected numpy.ndarray, got list)", 0),
], ids=["None", "no columns", "short column", "float64", "1-D", "3-D", "list"])
def test_input_errors(fake_search, indata, exc, message, count):
    with pytest.raises(exc) as got:
        corvane.run_nwe(indata)
    assert message in str(got.value)
    assert entries(got) == count


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "takes exactly one argument (0 given)"),
    ((np.zeros((30, 2), np.float32),) * 2, {}, "takes exactly one argument (2 given)"),
    ((), {"indata": np.zeros((30, 2), np.float32)}, "takes no keyword arguments"),
])
def test_interpreter_argument_checks(args, kwargs, message):
    with pytest.raises(TypeError) as got:
        corvane.run_nwe(*args, **kwargs)
    assert message in str(got.value)


def run_fresh(script):
    """Runs a script in a new interpreter: the stored coefficient is process-wide."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    prelude = textwrap.dedent("""
        import types, warnings
        import numpy as np
        import corvane
        import matrix
        from conftest import same_bits
        from oracles import kernel_regression as oracle
        warnings.simplefilter("ignore", UserWarning)
        rng = np.random.default_rng(5)
        own = corvane.run_nwe
        holder = types.SimpleNamespace(best_alpha=None)
        fits = []

        class Recording(corvane.GridSearchCV):
            def fit(self, X, y):
                fits.append(1)
                return super().fit(X, y)

        corvane.GridSearchCV = Recording

        def walk(n, d):
            return matrix.walk(rng, (n, d), start=0.0, axis=0, dtype=np.float32)
    """)
    done = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script) + "\nprint('ok')"],
                          cwd=TESTS_DIR, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), done.stderr


def test_best_alpha_rebinding_before_any_fit_uses_zero():
    run_fresh("""
        corvane.run_nwe = holder
        x = walk(40, 2)
        plain_mean = np.float32(sum(float(v) for v in x[:, 0]) / 40)
        assert same_bits(own(x), np.full(40, plain_mean))
        # With coefficient 0 a NaN or infinite distance poisons every weight sum.
        for bad in (np.nan, np.inf):
            y = x.copy()
            y[7, 1] = bad
            out = own(y)
            assert np.isnan(out).all() and same_bits(out, oracle.smooth(y, 0.0))
        assert fits == []
    """)


def test_stored_coefficient_lifecycle():
    run_fresh("""
        big = np.random.default_rng(1).standard_normal((40, 20)) * 3
        big[:, 0] *= 0.1
        big = big.astype(np.float32)     # the search picks 5.0 (scikit-learn's current defaults)
        x = walk(40, 2)                  # the search picks 0.5
        big_alpha, x_alpha = oracle.coefficient(big), oracle.coefficient(x)
        assert big_alpha != x_alpha

        # A failed fit leaves the coefficient at 0.0.
        try:
            own(x[:3])
        except ValueError:
            pass
        corvane.run_nwe = holder
        assert same_bits(own(x), oracle.smooth(x, 0.0))

        # A fit stores its choice; a rebound run_nwe with best_alpha reuses it without fitting.
        corvane.run_nwe = own
        assert same_bits(own(big), oracle.smooth(big, big_alpha))
        corvane.run_nwe = holder
        n_fits = len(fits)
        assert same_bits(own(x), oracle.smooth(x, big_alpha))
        # Only row 3's own estimate is NaN (inf - inf); the running sum keeps it from there on.
        y = x.copy()
        y[3, 1] = np.inf
        out = own(y)
        assert np.isfinite(out[:3]).all() and np.isnan(out[3:]).all() and same_bits(out, oracle.smooth(y, big_alpha))
        assert len(fits) == n_fits

        # Any error while fetching best_alpha means "no attribute": the search runs.
        class Raising:
            @property
            def best_alpha(self):
                raise RuntimeError("not this one")
        corvane.run_nwe = Raising()
        assert same_bits(own(x), oracle.smooth(x, x_alpha)) and len(fits) == n_fits + 1

        # A failure after the fit keeps the new choice.
        class NoEmpty:
            def __getattr__(self, name):
                if name == "empty":
                    raise MemoryError("no arrays today")
                return getattr(np, name)
        corvane.run_nwe = own
        corvane.np = NoEmpty()
        try:
            own(big)
        except MemoryError:
            pass
        else:
            raise AssertionError("np.empty should have failed")
        corvane.np = np
        corvane.run_nwe = holder
        assert same_bits(own(x), oracle.smooth(x, big_alpha))
    """)


def test_work_estimate_of_a_huge_stride_0_input_saturates():
    # 65536 rows of 2^31 columns, all one element: n * n * d is 2^63. The estimate that splits the rows
    # across threads must not overflow (the sanitizer build aborts on it at once); the regression
    # itself would take ages, so it is left running, without the interpreter lock, and abandoned.
    run_fresh("""
        import os, threading, time
        corvane.run_nwe = holder
        x = np.lib.stride_tricks.as_strided(np.zeros(1, np.float32), shape=(65536, 2 ** 31), strides=(0, 0))
        threading.Thread(target=own, args=(x,), daemon=True).start()
        time.sleep(0.5)
        print("ok", flush=True)
        os._exit(0)
    """)
