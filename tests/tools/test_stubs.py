"""The typed signatures against the indicator registry and the run time.

``mypy.stubtest`` (in the types CI leg) compares every stub and annotation with the run time; these
tests tie the registry to it: the generated blocks are fresh, and the names users type as keywords
are the registry's on every surface.
"""

from __future__ import annotations

import inspect
import subprocess
import sys
from pathlib import Path
from typing import Any, Dict

import numpy as np
import pytest

import corvane_tools
from corvane_tools import _registry as R
from corvane_tools import batch, stream

ROOT = Path(__file__).resolve().parents[2]


def test_generated_signatures_are_fresh() -> None:
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "gen_stubs.py"), "--check"],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr


def _valid(p: R.Param) -> Any:
    if not p.required:
        return p.default
    low = p.low if p.low is not None else 0.0
    if p.kind == "int":
        return int(low) + 2
    return (low + p.high) / 2 if p.high is not None else low + 2.0


def _params(entry: R.Indicator) -> Dict[str, Any]:
    return {p.name: _valid(p) for p in entry.params}


@pytest.mark.parametrize("entry", R.for_surface("function"), ids=lambda e: e.name)
def test_function_parameters_are_the_registrys(entry: R.Indicator) -> None:
    # The overloads stubtest checks are written against these implementations.
    sig = inspect.signature(getattr(corvane_tools, entry.name))
    names = list(sig.parameters)
    assert names[:len(entry.inputs)] == [i.name for i in entry.inputs]
    in_order = [n for n in names if n in entry.param_names]
    assert in_order == list(entry.param_names)
    for p in entry.params:
        if not p.required:
            assert sig.parameters[p.name].default == p.default, p.name


@pytest.mark.parametrize("entry", R.for_surface("batch"), ids=lambda e: e.name)
def test_batch_parameters_are_the_registrys(entry: R.Indicator) -> None:
    sig = inspect.signature(getattr(batch, entry.name))
    expected = [i.name for i in entry.inputs] + list(entry.param_names) + ["axis", "threads", "out", "nan",
                                                                           "placeholders"]
    assert list(sig.parameters) == expected
    for p in entry.params:
        assert sig.parameters[p.name].default == (inspect.Parameter.empty if p.required else p.default)


@pytest.mark.parametrize("entry", R.for_surface("stream"), ids=lambda e: e.name)
def test_stream_keywords_are_the_registrys(entry: R.Indicator) -> None:
    """Constructors and update/peek/extend take the registry's names as keywords, with mask=None."""
    cls = getattr(stream, entry.stream or "")
    params = _params(entry)
    names = [i.name for i in entry.inputs]
    one = cls(**params)
    twin = cls(*params.values())
    assert [getattr(one, n) for n in params] == list(params.values())
    bar = {n: 1.5 for n in names}
    assert repr(one.update(**bar)) == repr(twin.update(*bar.values(), mask=None))
    assert repr(one.peek(**bar, mask=None)) == repr(twin.peek(*bar.values()))
    block = {n: np.full(4, 2.5, dtype=entry.dtype) for n in names}
    assert repr(one.extend(**block)) == repr(twin.extend(*block.values(), mask=None))
    with pytest.raises(TypeError, match="mask is only for streams with symbols=N"):
        one.update(**bar, mask=np.ones(1, dtype=bool))

    many = cls(**params, symbols=2)
    tick = {n: np.full(2, 1.5, dtype=entry.dtype) for n in names}
    out = many.update(**tick, mask=np.array([True, False]))
    assert many.bars.tolist() == [1, 0]
    assert out is not None
    for method in ("update", "peek", "extend"):
        sig = inspect.signature(getattr(cls, method))
        assert list(sig.parameters) == ["self", *names, "mask"]
        assert sig.parameters["mask"].kind is inspect.Parameter.KEYWORD_ONLY


def test_module_stubs_keyed_result_is_the_registrys() -> None:
    # corvane's stub is written by hand and stubtest does not look inside a TypedDict: halftrend's
    # keys and their dtypes there are held to the registry's outputs here.
    import ast

    tree = ast.parse((ROOT / "python" / "corvane-stubs" / "__init__.pyi").read_text())
    result = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "HalftrendResult")
    fields = [(s.target.id, ast.unparse(s.annotation)) for s in result.body
              if isinstance(s, ast.AnnAssign) and isinstance(s.target, ast.Name)]
    dtype = {"float32": "NDArray[numpy.float32]", "flag": "NDArray[numpy.int_]"}
    assert fields == [(o.name, dtype[o.dtype]) for o in R.get("halftrend").outputs]
