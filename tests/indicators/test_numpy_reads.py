"""Every attribute of np is read where the body reads it, also when the numpy module's class answers
the reads itself (lazy importers and instrumentation replace `np.__class__`): the fast paths, which
read each attribute once, are taken only on a plain module."""

import contextlib
import types
from collections import Counter

import numpy as np
import pytest

import corvane
from conftest import same_bits
from oracles.table import ORACLES

# The attributes of np the module's functions read (NumPy's own code reads others, e.g. _NoValue).
READ_NAMES = frozenset({"dot", "max", "min", "empty", "empty_like", "zeros", "ones", "where", "roll",
                        "vstack", "nan", "float32", "float64", "int32"})


class Answers:
    """What np answers: NumPy's own attribute, except that every other read of a name in `changing`
    gets the stand-in given for it."""

    def __init__(self, changing):
        self.reads = []
        self.changing = changing
        self.counts = Counter()

    def answer(self, name, value):
        if name not in READ_NAMES:
            return value
        self.reads.append(name)
        k = self.counts[name]
        self.counts[name] += 1
        return self.changing[name] if name in self.changing and k % 2 == 1 else value


@contextlib.contextmanager
def answering_numpy(answers):
    """The numpy module itself, its class replaced by one whose __getattribute__ asks `answers`."""

    class Answering(types.ModuleType):
        def __getattribute__(self, name):
            return answers.answer(name, super().__getattribute__(name))

    np.__class__ = Answering
    try:
        yield
    finally:
        np.__class__ = types.ModuleType


class StandIn:
    """Not a module at all: the module cannot but take its literal path."""

    def __init__(self, answers):
        self._answers = answers

    def __getattr__(self, name):
        return self._answers.answer(name, getattr(np, name))


def plus_one(reduction):
    return lambda *args: reduction(*args) + 1


F = np.linspace(1.0, 3.0, 40, dtype=np.float32) + np.float32(0.25) * np.sin(np.arange(40, dtype=np.float32))
X = np.cumsum(np.sin(np.arange(60.0))) + 10.0
LOW, CLOSE, TR = F - np.float32(0.5), F - np.float32(0.1), np.full(40, 0.5, np.float32)
R = np.full(60, 0.5)
OWN_RUN_NWE = corvane.run_nwe  # called directly: the namespace entry is rebound below
XY = np.column_stack([F[:30], F[10:40]]).astype(np.float32)

CASES = {
    "ewma": (lambda: corvane.ewma(F, 0.3), {"float32": np.float32}),
    "ema2": (lambda: corvane.ema2(F, 4), {}),
    "tema3": (lambda: corvane.tema3(F, 4), {"empty": np.zeros}),
    "halftrend": (lambda: corvane.halftrend(F, LOW, CLOSE, TR, 3),
                  {"max": plus_one(np.max), "min": plus_one(np.min)}),
    "ema": (lambda: corvane.ema(X[:30], 3), {"dot": plus_one(np.dot)}),
    "range_size": (lambda: corvane.range_size(X, 4, 2.0), {"dot": plus_one(np.dot)}),
    "range_filter": (lambda: corvane.range_filter(X, R), {"zeros": np.ones}),
    "sarvinto_swing": (lambda: corvane.sarvinto_swing(X, 4, 2.0), {"dot": plus_one(np.dot)}),
    "run_nwe": (lambda: OWN_RUN_NWE(XY), {}),
}


def test_every_function_has_a_case():
    assert sorted(CASES) == sorted(ORACLES)


def assert_same_results(a, b):
    if isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            assert same_bits(a[key], b[key]), key
    else:
        assert same_bits(a, b)


@pytest.mark.parametrize("name", sorted(CASES))
def test_reads_happen_where_the_body_makes_them(namespace, name):
    call, changing = CASES[name]
    if name == "run_nwe":
        def fitted():  # reuse the stored coefficient: no fit, whose NumPy reads are scikit-learn's
            pass
        fitted.best_alpha = 1.0
        namespace["run_nwe"] = fitted

    literal_answers = Answers(changing)
    namespace["np"] = StandIn(literal_answers)
    expected = call()
    namespace["np"] = np

    answers = Answers(changing)
    with answering_numpy(answers):
        got = call()
    assert answers.reads == literal_answers.reads
    assert_same_results(got, expected)


def test_ema_reads_np_dot_once_per_window(namespace):
    answers = Answers({"dot": plus_one(np.dot)})
    with answering_numpy(answers):
        out = corvane.ema(X[:30], 3)
    assert answers.counts["dot"] == 28
    windows = np.array([np.dot(X[i:i + 3], np.ones(3) / 3) for i in range(28)])
    assert same_bits(out, windows + np.arange(28) % 2)  # every other window saw the changed answer


def test_halftrend_reads_a_reduction_per_window(namespace):
    answers = Answers({"max": plus_one(np.max)})
    with answering_numpy(answers):
        corvane.halftrend(F, LOW, CLOSE, TR, 3)
    assert answers.counts["max"] == 40 and answers.counts["min"] == 40


def test_a_name_missing_from_numpys_dict_is_read_through_getattr(monkeypatch):
    # np.dot taken out of the dict but still answered by the module's __getattr__: each window asks.
    real_dot = np.dot
    real_getattr = np.__dict__.get("__getattr__")
    calls = []

    def dot(a, b):
        calls.append(len(a))
        return real_dot(a, b)

    def module_getattr(name):
        if name == "dot":
            return dot
        if real_getattr is None:
            raise AttributeError(name)
        return real_getattr(name)

    monkeypatch.delattr(np, "dot")
    monkeypatch.setattr(np, "__getattr__", module_getattr, raising=False)
    out = corvane.ema(X[:10], 4)
    assert calls == [4] * 7
    assert same_bits(out, np.array([real_dot(X[i:i + 4], np.ones(4) / 4) for i in range(7)]))
