"""run_nwe's fast coefficient search: it picks GridSearchCV's alpha or hands the choice back.

The corpus compares every input against scikit-learn's own search. CORVANE_NWE_CORPUS=N adds N
random inputs of 5 to 2000 rows (slow: GridSearchCV runs on each).
"""

import os
import threading

import numpy as np
import pytest
from sklearn.kernel_ridge import KernelRidge
from sklearn.model_selection import GridSearchCV

import corvane
import corvane_tools as ct
from conftest import same_bits
from corvane_tools import _nwe, _nwe_search as S

# The corpus holds folds of one row and constant targets on purpose: scikit-learn's own search warns
# about their scores, which is not what these tests look at.
pytestmark = pytest.mark.filterwarnings(
    "ignore:R\\^2 score is not well-defined:sklearn.exceptions.UndefinedMetricWarning",
    "ignore:One or more of the test scores are non-finite:UserWarning")

KINDS = ("walk", "noise", "flat", "dup", "ties", "constfold", "steps")


def make(kind, rows, cols, seed):
    """Inputs of the kinds that stress the choice: prices, noise, near-constant and duplicated
    columns, few distinct values (tied scores), a constant test fold, plateaus."""
    rng = np.random.default_rng(seed)
    if kind == "walk":
        x = 100 + rng.standard_normal((rows, cols)).cumsum(0) * rng.choice([0.1, 1, 5])
    elif kind == "noise":
        x = rng.standard_normal((rows, cols)) * rng.choice([0.01, 1, 100]) + rng.choice([0, 50])
    elif kind == "flat":
        x = 100 + rng.standard_normal((rows, cols)) * 1e-3
    elif kind == "dup":
        x = np.repeat((100 + rng.standard_normal(rows).cumsum())[:, None], cols, axis=1)
        x[:, 1:] += rng.standard_normal((rows, cols - 1)) * rng.choice([0, 1e-3])
    elif kind == "ties":
        x = rng.integers(0, 3, size=(rows, cols)).astype(float)
    elif kind == "constfold":
        x = 100 + rng.standard_normal((rows, cols)).cumsum(0)
        start, stop = S.fold_bounds(rows)[1]
        x[start:stop, 0] = 101.0
    else:  # plateaus
        x = np.repeat(rng.standard_normal((rows // 7 + 1, cols)).cumsum(0), 7, axis=0)[:rows] + 100
    return np.ascontiguousarray(x, dtype=np.float32)


def grid_search(x):
    """GridSearchCV's choice and mean scores, as the module runs it (without the refit)."""
    search = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(S.ALPHAS)}, refit=False)
    search.fit(x, x[:, 0])
    return float(search.best_params_["alpha"]), search.cv_results_["mean_test_score"]


def check_input(x):
    """The fast choice is GridSearchCV's or None, and GridSearchCV's scores stay within the
    margin the decision allows them; returns whether the fast path decided."""
    scores = S.search(x)
    alpha, reference = grid_search(x)
    if scores is None:
        return False
    if not np.all(np.isfinite(scores.scales)):
        assert scores.choice() is None
        return False
    errors = np.abs(reference - scores.means)
    assert np.all(errors <= S.MARGIN_FACTOR * scores.scales), (errors / scores.scales).max()
    choice = scores.choice()
    assert choice is None or choice == alpha, (choice, alpha, reference, scores.means)
    return choice is not None


def corpus():
    cases = []
    sizes = [5, 9, 10, 37, 151, 600]
    for k, kind in enumerate(KINDS):
        for s, rows in enumerate(sizes):
            cols = 1 + (k + s) % 4
            if kind == "dup":
                cols = max(cols, 2)
            cases.append((kind, rows, cols, 1000 * k + s))
    cases += [("walk", 2000, 2, 7),
              # GridSearchCV alone takes most of a minute here: the main job runs it, the other CI legs not
              pytest.param("walk", 4000, 2, 9, marks=pytest.mark.heavy)]
    extra = int(os.environ.get("CORVANE_NWE_CORPUS", "0"))
    rng = np.random.default_rng(20261218)
    for i in range(extra):
        kind = KINDS[i % len(KINDS)]
        cols = int(rng.integers(2 if kind == "dup" else 1, 5))
        cases.append((kind, int(rng.integers(5, 2001)), cols, int(rng.integers(1 << 31))))
    return cases


@pytest.mark.parametrize("kind, rows, cols, seed", corpus())
def test_fast_choice_is_grid_search_choice_or_falls_back(kind, rows, cols, seed):
    x = make(kind, rows, cols, seed)
    decided = check_input(x)
    if rows < 10 or kind == "constfold":
        assert not decided  # a one-row or constant test fold: R^2 is GridSearchCV's float32 luck


def test_most_price_like_inputs_take_the_fast_path():
    decided = [check_input(make("walk", 300, 2, seed)) for seed in range(6)]
    assert sum(decided) >= 4, decided


@pytest.mark.parametrize("means, scales, expected", [
    ([3, 2, 1, 0, 0, 0], [0.01] * 6, 0.5),
    ([0, 0, 0, 0, 0, 1], [0.01] * 6, 5.0),
    ([1, 1, 0, 0, 0, 0], [0.0] * 6, None),      # an exact tie here need not be one in float32
    ([1, 0.5, 0, 0, 0, 0], [0.01] * 6, None),   # a lead of 0.5 within 30 x (0.01 + 0.01)
    ([0, 1, 0.99, 0, 0, 0], [1e-5] * 6, 1.5),
    ([0, 1, 0.99, 0, 0, 0], [1e-3] * 6, None),
    ([np.nan, 1, 0, 0, 0, 0], [0.0] * 6, None),
    ([1, 0, 0, 0, 0, 0], [np.nan] + [0.0] * 5, None),
])
def test_choice_needs_a_lead_beyond_the_error_margin(means, scales, expected):
    assert S.Scores(np.array(means, float), np.array(scales, float)).choice() == expected


def walk(rows, seed):
    rng = np.random.default_rng(seed)
    return (100 + rng.standard_normal((rows, 2)).cumsum(0)).astype(np.float32)


@pytest.fixture
def fits(monkeypatch):
    """Counts GridSearchCV fits while keeping scikit-learn's own class in place."""
    calls = []
    real = GridSearchCV.fit

    def counting(self, *args, **kwargs):
        calls.append(1)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(GridSearchCV, "fit", counting)
    _nwe.forget_alpha()
    yield calls
    _nwe.forget_alpha()


def test_tools_result_is_the_modules_with_and_without_the_search(fits):
    x = walk(400, 3)
    assert S.fast_alpha(x) is not None
    fits.clear()
    fast = ct.run_nwe(x)
    assert not fits  # decided without GridSearchCV
    forced = ct.run_nwe(x, grid_search=True)
    assert len(fits) == 1
    assert corvane.GridSearchCV is GridSearchCV  # the binding is undone
    assert same_bits(fast, corvane.run_nwe(x)) and same_bits(forced, fast)


def test_fast_choice_is_stored_for_reuse(fits):
    a, b = walk(300, 4), walk(200, 5)
    noisy = np.random.default_rng(0).standard_normal((100, 20)) * 3  # picks 5.0
    noisy[:, 0] *= 0.1
    for data in (a, noisy.astype(np.float32)):
        expected_alpha = S.fast_alpha(data)
        assert expected_alpha is not None
        ct.run_nwe(data)
        reused = ct.run_nwe(b, reuse_alpha=True)
        ct.run_nwe(data, grid_search=True)
        assert same_bits(reused, ct.run_nwe(b, reuse_alpha=True))


def test_undecided_inputs_and_foreign_estimators_run_the_real_search(fits, namespace):
    constant_fold = make("constfold", 100, 2, 1)
    assert S.search(constant_fold) is None
    assert same_bits(ct.run_nwe(constant_fold), corvane.run_nwe(constant_fold))
    assert len(fits) == 2

    class Ridge(KernelRidge):
        pass

    namespace["KernelRidge"] = Ridge
    assert S.fast_alpha(walk(100, 1)) is None


def test_other_calls_during_the_binding_search_for_themselves(fits):
    x, other = walk(100, 1), np.random.default_rng(2).standard_normal((60, 3)).astype(np.float32)
    expected = corvane.run_nwe(other)
    seen = []
    with S.decided(x, 3.5):
        worker = threading.Thread(target=lambda: seen.append(corvane.run_nwe(other)))
        worker.start()
        worker.join()
        same_array_copy = corvane.run_nwe(x.copy())
    assert same_bits(seen[0], expected)
    assert same_bits(same_array_copy, corvane.run_nwe(x))
