"""The registry agrees with what each surface really is: the module's signatures and keys, the
companion's signatures, the native streams, the warm-ups, and the generated reference page."""

import importlib.util
import inspect
import sys
import pathlib

import numpy as np
import pytest

import corvane
import corvane_tools as ct
from conftest import same_bits
from matrix import walk
from corvane_tools import _engine, batch, stream
from corvane_tools import _registry as R

ROOT = pathlib.Path(__file__).resolve().parents[2]
ENTRIES = list(R.INDICATORS.values())
MODULE_ENTRIES = [e for e in ENTRIES if e.module is not None]
GOOD = {"alpha": 0.3, "length": 5.5, "period": 4, "range_period": 3, "range_multiplier": 1.5,
        "swing_period": 3, "swing_multiplier": 1.5, "amplitude": 3, "channel_deviation": 1.25,
        "fast": 3, "slow": 5, "signal": 2, "k": 3, "k_smooth": 2, "d": 2}


def inputs_of(entry, rng, bars=40):
    x = walk(rng, bars)
    if entry.inputs[0].ndim == 2:
        return [np.stack([x, x[::-1]], axis=1).astype(entry.dtype)]
    # high >= close >= low, tr from them, as a user would give them
    values = {"high": x + 1, "low": x - 1, "close": x, "range": np.full(bars, 2.0), "volume": np.full(bars, 1e3),
              "anchor": np.zeros(bars)}
    return [values[i.role].astype(i.dtype) for i in entry.inputs]


def module_args(entry):
    """The module function's parameter names, in order, and the defaults the registry gives."""
    names = [i.name for i in entry.inputs] + [p.name for p in entry.params if p.module]
    defaults = {p.name: p.default for p in entry.params if p.module and not p.required}
    return names, defaults


def same(a, b):
    if isinstance(a, dict):
        return list(a) == list(b) and all(same_bits(a[k], b[k]) for k in a)
    return same_bits(a, b)


@pytest.mark.parametrize("entry", MODULE_ENTRIES, ids=[e.name for e in MODULE_ENTRIES])
def test_registry_agrees_with_the_module_signature(entry, rng):
    fn = getattr(corvane, entry.module)
    names, defaults = module_args(entry)
    values = inputs_of(entry, rng, 12 if entry.name == "run_nwe" else 40)
    values += [GOOD[n] for n in names[len(values):]]
    by_position = fn(*values)
    if entry.name == "run_nwe":  # run_nwe(indata, /): one positional argument only
        with pytest.raises(TypeError):
            fn(*values, 0)
        return
    # names and order: the same values by keyword give the same bits
    assert same(fn(**dict(zip(names, values))), by_position)
    with pytest.raises(TypeError):
        fn(*values, 0)  # no parameter beyond the registry's
    with pytest.raises(TypeError):
        fn(*values[:-1], **{"no_such_parameter": values[-1]})
    # defaults: omitted ones equal the registry's values given explicitly
    required = [v for n, v in zip(names, values) if n not in defaults]
    if defaults:
        explicit = fn(*required, *defaults.values())
        assert same(fn(*required), explicit)
    else:
        with pytest.raises(TypeError):
            fn(*values[:-1])


@pytest.mark.parametrize("entry", ENTRIES, ids=[e.name for e in ENTRIES])
def test_companion_signatures_follow_the_registry(entry):
    surfaces = {"function": getattr(ct, entry.name)}
    if entry.has("batch"):
        surfaces["batch"] = getattr(batch, entry.name)
    assert entry.has("batch") == hasattr(batch, entry.name)
    for surface, fn in surfaces.items():
        params = inspect.signature(fn).parameters
        inputs = [i.name for i in entry.inputs]
        assert list(params)[:len(inputs)] == inputs, surface
        for p in entry.params:
            assert params[p.name].default == (inspect.Parameter.empty if p.required else p.default), \
                (surface, p.name)
        ordered = [n for n in params if n in entry.param_names]
        assert ordered == list(entry.param_names), surface


@pytest.mark.parametrize("entry", R.for_surface("stream"), ids=lambda e: e.name)
def test_stream_classes_follow_the_registry_and_the_native_types(entry):
    cls = getattr(stream, entry.stream)
    native = getattr(_engine, entry.stream)
    # Python 3.9 reads no text signature from a type made from a spec; 3.10 on do.
    natives = [native] if sys.version_info >= (3, 10) else []
    for sig in [inspect.signature(c) for c in [cls, *natives]]:
        params = [p for p in sig.parameters.values() if p.name not in ("symbols", "nan", "placeholders")]
        assert [p.name for p in params] == list(entry.param_names)
        assert [None if p.default is inspect.Parameter.empty else p.default for p in params] == \
            [None if q.required else q.default for q in entry.params]
    made = cls(**{p.name: GOOD.get(p.name, p.default) for p in entry.params}, nan="propagate",
               placeholders="module")
    assert isinstance(made, cls) and type(made) is native
    policed = cls(**{p.name: GOOD.get(p.name, p.default) for p in entry.params})  # the data policy around it
    assert isinstance(policed, cls) and type(policed.native) is native
    assert not isinstance(made, stream.HalfTrend if entry.stream != "HalfTrend" else stream.Ewma)
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Mine", (cls,), {})


def test_stream_names_surfaces_and_dask():
    # the package's lazy names are written out so that importing it stays free of NumPy
    assert ct._INDICATORS == set(R.INDICATORS) | {"HALFTREND_COLUMNS", "SWING_COLUMNS"}
    assert set(ct.__all__) == ct._INDICATORS | {"__version__"}
    from_registry = {e.stream for e in R.for_surface("stream")}
    bars = {f"{e.stream}Bar" for e in R.for_surface("stream") if e.kernel and len(e.outputs) > 1}
    assert from_registry == set(stream.__all__) - {"HalfTrendBar"} - bars
    assert bars <= set(stream.__all__)
    assert [e.name for e in R.for_surface("batch")] == sorted(batch.__all__, key=list(R.INDICATORS).index)
    pytest.importorskip("dask.array")
    from corvane_tools import dask as cdask

    assert set(cdask.INDICATORS) == {e.name for e in R.for_surface("dask")}

def _edges(p):
    """(value, accepted) at the bounds of a numeric parameter, and the non-finite floats."""
    cases = []
    if p.low is not None:
        below = p.low - 1 if p.kind == "int" else np.nextafter(p.low, -np.inf)
        cases += [(p.low, not p.low_open), (below, False)]
    if p.high is not None:  # the high itself can size a ring of that many bars: only past it
        cases.append((p.high + 1 if p.kind == "int" else np.nextafter(p.high, np.inf), False))
    if p.kind == "float":
        cases += [(np.nan, False), (np.inf, False), (-np.inf, False)]
    return [(int(v) if p.kind == "int" else float(v), ok) for v, ok in cases]


@pytest.mark.parametrize("entry", [e for e in ENTRIES if e.kernel], ids=lambda e: e.name)
def test_bar_kernels_own_checks_keep_the_registry_bounds(entry):
    # A bar kernel checks its parameters itself (for the engine's own callers) with bounds written
    # in C++ apart from the registry's: the two must refuse and accept at the same edges.
    native = getattr(_engine, entry.stream)
    good = {p.name: GOOD.get(p.name, p.default) for p in entry.params}
    for p in entry.params:
        assert p.kind in ("int", "float"), p.name
        for value, accepted in _edges(p):
            args = {**good, p.name: value}
            if accepted:
                native(**args)
            else:
                with pytest.raises(ValueError, match=rf"^{entry.stream}: {p.name} must be "):
                    native(**args)



def test_outputs_are_the_keys_every_surface_gives(rng):
    entry = R.get("halftrend")
    high, low, close, tr = inputs_of(entry, rng)
    assert tuple(corvane.halftrend(high, low, close, tr)) == entry.output_names
    assert tuple(ct.halftrend(high, low, close, tr)) == entry.output_names
    assert tuple(batch.halftrend(*[a[None] for a in (high, low, close, tr)])) == entry.output_names
    bar = stream.HalfTrend().update(high[0], low[0], close[0], tr[0])
    assert tuple(f for f in entry.output_names if hasattr(bar, f)) == entry.output_names
    flags = [o.name for o in entry.outputs if o.dtype == "flag"]
    assert flags == ["buy", "sell"] and ct.HALFTREND_COLUMNS == entry.output_names
    assert ct.SWING_COLUMNS == R.get("sarvinto_swing").output_names


@pytest.mark.parametrize("entry", [e for e in ENTRIES if e.name != "run_nwe"], ids=lambda e: e.name)
def test_warmup_is_the_leading_bars_without_a_value(entry, rng):
    params = {p.name: GOOD.get(p.name, p.default) for p in entry.params}
    got = getattr(ct, entry.name)(*inputs_of(entry, rng), **params)
    first = np.asarray(got[entry.output_names[0]] if isinstance(got, dict) else got, dtype=float)
    first = first[:, 0] if first.ndim == 2 else first
    warm = entry.warmup(params)
    assert not np.isnan(first[warm:]).any()  # finite prices: a value at every bar from there
    assert warm == 0 or np.isnan(first[warm - 1])


def test_check_converts_and_fills_defaults():
    assert R.check("halftrend", amplitude=np.int64(3)) == {"amplitude": 3, "channel_deviation": 2.0}
    assert type(R.check("ewma", alpha=np.float32(0.5))["alpha"]) is float
    with pytest.raises(ValueError, match="no indicator named 'nope'"):
        R.get("nope")


def _reference_generator():
    spec = importlib.util.spec_from_file_location("generate_reference", ROOT / "docs" / "generate_reference.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_reference_pages_and_readme_table_are_fresh():
    """The overview, a page per indicator (each stating its formula and reference) and the README's
    table, as the generator writes them; no page left of an indicator that is gone."""
    gen = _reference_generator()
    files = gen.outputs()
    for path, text in files.items():
        assert path.read_text(encoding="utf-8") == text, f"regenerate {path.name}: python docs/generate_reference.py"
    assert gen.stale_pages(files) == []


def _example_namespaces(entry, rng, bars=60, symbols=3):
    """What the examples' names stand for, per surface: df, the inputs by name, bars."""
    import pandas as pd

    def by_role(shape):
        x = walk(rng, shape)
        return {"open": x - 0.1, "high": x + 1, "low": x - 1, "close": x, "range": np.full(shape, 2.0),
                "volume": np.abs(rng.normal(1e5, 3e4, shape)), "points": x,
                "anchor": np.broadcast_to(np.arange(x.shape[-1]) // 5, x.shape).astype(np.float64)}

    one = by_role(bars)
    df = pd.DataFrame({k.capitalize(): one[k] for k in ("open", "high", "low", "close", "volume")},
                      index=pd.date_range("2026-01-05", periods=bars, freq="D"))
    many = by_role((symbols, bars))
    ns = {
        "function": {"ct": ct, "df": df, **{i.name: one[i.role] for i in entry.inputs}},
        "batch": {"batch": batch, **{i.name: many[i.role] for i in entry.inputs}},
        "stream": {"stream": stream, **{i.name: one[i.role].astype(i.dtype) for i in entry.inputs}},
    }
    if entry.has("dask"):
        da = pytest.importorskip("dask.array")
        dd = pytest.importorskip("dask.dataframe")
        from corvane_tools import dask as cdask

        long = pd.DataFrame({"symbol": np.repeat([f"s{k}" for k in range(symbols)], bars),
                             "timestamp": np.tile(df.index, symbols),
                             **{k: many[k].ravel() for k in ("open", "high", "low", "close", "volume")},
                             "r": many["range"].ravel(), "anchor": many["anchor"].ravel()})
        ns["dask"] = {"cdask": cdask, "bars": dd.from_pandas(long, npartitions=1),
                      **{i.name: da.from_array(many[i.role], chunks=(1, -1)) for i in entry.inputs}}
    pl = pytest.importorskip("polars")
    cpl = pytest.importorskip("corvane_tools.polars")
    ns["polars"] = {"pl": pl, "cpl": cpl, "bars": pl.DataFrame({
        "symbol": np.repeat([f"s{k}" for k in range(symbols)], bars),
        "date": np.tile(np.arange(bars), symbols),
        **{k: many[k].ravel() for k in ("open", "high", "low", "close", "volume")},
        "r": many["range"].ravel(), "anchor": many["anchor"].ravel()})}
    return ns


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e.name)
def test_reference_examples_run_and_give_what_they_say(entry, rng):
    """Every surface's example on its page runs as written, with the outputs it names."""
    gen = _reference_generator()
    names = list(entry.output_names)
    namespaces = _example_namespaces(entry, rng)
    for surface, code in gen.examples(entry).items():
        ns = namespaces[surface]
        exec(compile(code, f"<{entry.name} {surface} example>", "exec"), ns)
        if surface == "function":
            out = ns["out"]
            assert list(out.columns) == names if len(names) > 1 else out.name == names[0]
            assert out.index.equals(ns["df"].index)
        elif surface == "batch":
            out = ns["out"]
            if isinstance(out, dict):
                assert list(out) == names
            else:
                assert out.shape[0] == 3 and (out.ndim == 2) == (len(names) == 1)
        elif surface == "stream":
            latest = ns["latest"]
            if len(names) == 1:
                assert np.ndim(latest) == 0
            else:
                assert isinstance(latest, tuple) and len(latest) == len(names)
            assert ns["ticks"].symbols == 2000
        elif surface == "polars":
            if "expr" in ns:
                got = ns["bars"].select(ns["expr"]).to_series()
                assert len(got) == 3 * 60
                assert (got.struct.fields if len(names) > 1 else names) == names
            if "out" in ns:
                assert ns["out"].columns[-len(names):] == names
        else:
            lazy = ns["lazy"]
            for part in lazy.values() if isinstance(lazy, dict) else [lazy]:
                assert part.compute().shape[0] == 3
            assert set(names) <= set(ns["frame"].compute().columns)


TALIB_ENTRIES = [e for e in ENTRIES if e.talib is not None]


@pytest.mark.parametrize("entry", TALIB_ENTRIES, ids=lambda e: e.name)
def test_talib_counterparts_give_the_same_values(entry, rng, goog):
    """The registry's TA-Lib counterpart, called as the docs and the benchmarks call it, gives the
    function's values to 1e-12 relative and the same warm-up (ours may have values where an entry's
    note says TA-Lib has none, in TA-Lib's warm-up)."""
    talib = pytest.importorskip("talib")
    import matrix

    t = entry.talib
    walk = matrix.drifting_bars(rng, 500)
    for source in ({k: np.asarray(goog[k], dtype=np.float64) for k in ("open", "high", "low", "close", "volume")},
                   {"high": walk[0], "low": walk[1], "close": walk[2], "open": np.roll(walk[2], 1),
                    "volume": np.abs(rng.normal(1e6, 3e5, 500))}):
        data = {i.name: np.ascontiguousarray(source[i.role], dtype=np.float64) for i in entry.inputs}
        for params in _talib_parameter_sets(entry):
            _compare_with_talib(entry, talib, data, params)


def _talib_parameter_sets(entry):
    """The defaults, and every parameter moved off them (so a parameter TA-Lib is not given shows)."""
    base = {p.name: p.default if not p.required else p.example for p in entry.params}
    moved = {p.name: base[p.name] + 3 if p.kind == "int" else base[p.name] * 1.5 + 0.25
             for p in entry.params if p.kind in ("int", "float") and base[p.name] is not None}
    return [base, R.check(entry, **{**base, **moved})] if moved else [base]


def _compare_with_talib(entry, talib, data, params):
    t = entry.talib
    ours = getattr(ct, entry.name)(*data.values(), **params)
    ours = [ours] if len(entry.outputs) == 1 else [ours[k] for k in entry.output_names]
    theirs = []
    for name in t.functions:
        got = getattr(talib, name)(*(data[k] for k in (t.inputs or data)), **t.keywords(params))
        theirs += list(got) if isinstance(got, tuple) else [got]
    assert len(theirs) == len(ours)
    # Outputs that are differences of price-scale values (macd, hist) cancel: their error is
    # relative to the inputs' scale.
    atol = 1e-12 * max(float(np.nanmax(np.abs(v))) for v in data.values())
    for o, w, key in zip(ours, theirs, entry.output_names):
        o = np.asarray(o, dtype=np.float64)
        both = ~np.isnan(w) & ~np.isnan(o)
        np.testing.assert_allclose(o[both], w[both], rtol=1e-12, atol=atol, err_msg=key)
        assert not (np.isnan(o) & ~np.isnan(w)).any(), key
        # A value where TA-Lib has none only in its warm-up, and only where the entry says so.
        extra = ~np.isnan(o) & np.isnan(w)
        assert not extra[np.argmax(~np.isnan(w)):].any(), key
        assert t.note or not extra.any(), key


def test_stream_pickles_are_those_of_the_native_types(rng, module_arithmetic):
    """States pickled when the stream classes were the native types load, and new pickles have the
    very same bytes (both name corvane_tools.stream.<Class>)."""
    import copyreg
    import io
    import pickle

    x = inputs_of(R.get("halftrend"), rng)
    made = stream.HalfTrend(3, 1.5)
    made.extend(*x)
    old = io.BytesIO()
    pickler = pickle.Pickler(old)
    pickler.dispatch_table = {}  # no copyreg entries: the native reduction, as before
    saved, stream.HalfTrend = stream.HalfTrend, _engine.HalfTrend
    try:
        pickler.dump(made)
    finally:
        stream.HalfTrend = saved
    assert pickle.dumps(made) == old.getvalue()
    loaded = pickle.loads(old.getvalue())
    assert isinstance(loaded, stream.HalfTrend) and loaded.__getstate__() == made.__getstate__()
    reduced = copyreg.dispatch_table[_engine.HalfTrend](made)
    assert reduced[0] is stream.HalfTrend  # unpickling builds through the checks
