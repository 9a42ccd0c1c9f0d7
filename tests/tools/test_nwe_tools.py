"""run_nwe for people: search once and reuse, progress on stderr, a BLAS thread limit."""

import io
import sys

import numpy as np
import pytest
from sklearn.model_selection import GridSearchCV
from threadpoolctl import threadpool_info

import corvane
import corvane_tools as ct
import matrix
from conftest import same_bits


def blas_threads():
    return sorted({i["num_threads"] for i in threadpool_info() if i["user_api"] == "blas"})


@pytest.fixture
def fits(namespace):
    """Records every grid-search fit the module makes, with the BLAS thread counts during it."""
    calls = []

    def recording(estimator, grid):
        search = GridSearchCV(estimator, grid)
        fit = search.fit

        def recorded(x, y):
            calls.append(blas_threads())
            return fit(x, y)

        search.fit = recorded
        return search

    namespace["GridSearchCV"] = recording
    ct._nwe.forget_alpha()
    yield calls
    ct._nwe.forget_alpha()


def walk(rows, seed, scale):
    rng = np.random.default_rng(seed)
    return matrix.walk(rng, (rows, 1), scale=scale, axis=0, dtype=np.float32)


def wide():
    """Column 0 small against many noisy columns: the search picks 5.0 here, 0.5 on a walk."""
    x = np.random.default_rng(1).standard_normal((40, 20)) * 3
    x[:, 0] *= 0.1
    return x.astype(np.float32)


def test_reuse_uses_the_last_search_and_restores_the_name(fits):
    a, b = wide(), walk(40, 1, 1.0)
    own = corvane.run_nwe
    searched_a = ct.run_nwe(a, reuse_alpha=True)  # nothing to reuse yet: searches
    assert len(fits) == 1 and same_bits(searched_a, own(a))
    reused_b = ct.run_nwe(b, reuse_alpha=True)
    assert len(fits) == 2  # only the direct call above searched
    assert corvane.run_nwe is own
    # b searched on its own picks 0.5, not a's 5.0, so its result differs from the reused one.
    searched_b = ct.run_nwe(b)
    assert len(fits) == 3 and not same_bits(searched_b, reused_b)
    # Reusing now keeps b's coefficient, whoever searched last in the process.
    assert same_bits(ct.run_nwe(b, reuse_alpha=True), searched_b) and len(fits) == 3


def test_without_reuse_every_call_searches_even_if_the_name_was_rebound(fits, namespace):
    class Keep:
        best_alpha = 1.0

    namespace["run_nwe"] = Keep()
    x = walk(40, 3, 1.0)
    ct.run_nwe(x)
    ct.run_nwe(x)
    assert len(fits) == 2
    assert isinstance(namespace["run_nwe"], Keep)


def test_failure_restores_the_name_and_leaves_reuse_unarmed(fits, namespace):
    def broken(estimator, grid):
        raise RuntimeError("search failed")

    namespace["GridSearchCV"] = broken
    own = corvane.run_nwe
    with pytest.raises(RuntimeError, match="search failed"):
        ct.run_nwe(walk(20, 4, 1.0), reuse_alpha=True)
    assert corvane.run_nwe is own
    assert ct._nwe._searched is False


@pytest.mark.parametrize("limit", [1, 2])
def test_blas_threads_limit_the_search_only(fits, limit):
    before = blas_threads()
    ct.run_nwe(walk(40, 5, 1.0), blas_threads=limit)
    assert fits == [[limit]]
    assert blas_threads() == before


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("stream, progress, shown", [
    (io.StringIO, None, False),   # a pipe or a log: nothing
    (io.StringIO, False, False),
    (io.StringIO, True, True),
    (Terminal, None, True),       # a terminal: shown unless turned off
    (Terminal, False, False),
])
def test_progress_only_on_a_terminal_or_when_asked(fits, monkeypatch, stream, progress, shown):
    err = stream()
    monkeypatch.setattr(sys, "stderr", err)
    ct.run_nwe(walk(40, 6, 1.0), progress=progress)
    text = err.getvalue()
    if shown:
        assert "run_nwe: grid search + kernel regression, 40 rows: done in" in text
        assert text.endswith(" s\n") and text.count("\n") >= 1
        assert text.startswith("\r") == (stream is Terminal)
    else:
        assert text == ""
