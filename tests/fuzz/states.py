"""Forged stream states: __setstate__ and pickle.loads on truncated, bit-flipped and forged states.

A state is refused with a ValueError or TypeError before the stream allocates for it (a MemoryError
only where the saved bytes could hold that many symbols), and a refused state leaves the stream as it
was. A state that loads gives back what was loaded from __getstate__ and takes the next bar. Corrupted
pickles end in a Python exception. Nothing crashes, whatever the bytes say.
"""
from __future__ import annotations

import pickle
import warnings
from typing import Any, Callable, Dict, Optional, Tuple

import numpy as np
from hypothesis import given, note, settings
from hypothesis import strategies as st

from fuzz import child, profiles
from fuzz.hostile import IndexLike
from fuzz.streams import KINDS, NAMES, bar_values, param_values, same_state

PROFILE = profiles.load()

REFUSALS = (ValueError, TypeError)
INT64_EDGES = [2**63 - 1, 2**63 - 2, 2**62, 2**32, 2**31, 2**31 - 1, 0, 1, -1, -2**63, 2**40 + 1]


class Forged:
    """Pickles as the stream type with the given constructor arguments and state."""

    def __init__(self, cls: type, args: Tuple[Any, ...], state: Any) -> None:
        self.cls, self.args, self.state = cls, args, state

    def __reduce__(self) -> Tuple[Any, ...]:
        return (self.cls, self.args, self.state)


def _put(raw: bytes, offset: int, value: int, width: int = 8) -> bytes:
    offset = min(offset, max(0, len(raw) - width))
    return raw[:offset] + (value % 2**(8 * width)).to_bytes(width, "little") + raw[offset + width:]


@st.composite
def real_states(draw: Callable) -> Tuple[str, Tuple[Any, ...], Optional[int], Any]:
    """A stream with some history: (type name, constructor arguments, symbols, stream)."""
    name = draw(st.sampled_from(NAMES))
    args, _ = draw(param_values(name).filter(lambda a: not a[1]))
    symbols = draw(st.one_of(st.none(), st.integers(1, 4)))
    kind = KINDS[name]
    s = kind.cls(*args, **({} if symbols is None else {"symbols": symbols}))
    bars = draw(st.integers(0, 30))
    shape = (bars,) if symbols is None else (bars, symbols)
    values = [np.array(draw(st.lists(bar_values(kind.dtype), min_size=int(np.prod(shape)),
                                     max_size=int(np.prod(shape)))), kind.dtype).reshape(shape)
              for _ in kind.inputs]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        s.extend(*values)
    return name, args, symbols, s


@st.composite
def forgeries(draw: Callable) -> Dict[str, Any]:
    name, args, symbols, s = draw(real_states())
    version, type_name, params, saved_symbols, raw = s.__getstate__()
    how = draw(st.sampled_from(["truncate", "append", "flip", "flip", "int64", "int64", "count", "version",
                                "name", "params", "symbols", "symbols", "bytes", "shape", "swap_type"]))
    state: Any = (version, type_name, params, saved_symbols, raw)
    must_refuse = True
    detail = None
    if how == "truncate" and raw:
        state = (version, type_name, params, saved_symbols, raw[:draw(st.integers(0, len(raw) - 1))])
    elif how == "append":
        state = (version, type_name, params, saved_symbols, raw + draw(st.binary(min_size=1, max_size=16)))
    elif how == "flip" and raw:
        at = draw(st.integers(0, len(raw) * 8 - 1))
        flipped = bytearray(raw)
        flipped[at // 8] ^= 1 << (at % 8)
        state = (version, type_name, params, saved_symbols, bytes(flipped))
        must_refuse = False
    elif how in ("int64", "count") and raw:
        # a count, bar number or length field: the first one is every stream's bar count
        offset = 0 if how == "count" else draw(st.integers(0, max(0, len(raw) - 8)))
        value = draw(st.one_of(st.sampled_from(INT64_EDGES), st.integers(-2**63, 2**64 - 1)))
        state = (version, type_name, params, saved_symbols, _put(raw, offset, value))
        must_refuse = False
    elif how == "version":
        state = (draw(st.sampled_from([0, 2, -1, 2**31, 2**63, 2**64, -2**63 - 1, 10**30, 1.0, "1", None,
                                       np.int64(2), IndexLike(1)])),) + state[1:]
    elif how == "name":
        state = state[:1] + (draw(st.sampled_from([n for n in NAMES if n != name] + [None, name.lower(), b"Ewma",
                                                                               name + "\0", ""])),) + state[2:]
    elif how == "params":
        forged = detail = draw(st.sampled_from(["drop", "add", "value", "type"]))
        p = list(params)
        if forged == "drop" and p:
            p.pop()
        elif forged == "add":
            p.append(1)
        elif forged == "value" and p:
            i = draw(st.integers(0, len(p) - 1))
            # a window of 2**31 - 1 bars is 32 GiB: a MemoryError here, a kill under the sanitizers
            huge = [] if child.SANITIZED else [2**31 - 1]
            p[i] = draw(st.sampled_from([0, -1, 1, 2, 2**20, 2**31, 2**63, np.nan, np.inf, -0.0, 1e308] + huge))
            must_refuse = False
        elif p:
            p[draw(st.integers(0, len(p) - 1))] = draw(st.sampled_from([None, "3", b"3", [1], IndexLike(3)]))
            must_refuse = False  # an __index__ object may pass
        else:
            p.append(None)
        state = state[:2] + (draw(st.sampled_from([tuple(p), tuple(p), list(p), None])),) + state[3:]
        if not isinstance(state[2], tuple):
            must_refuse = True
    elif how == "symbols":
        forged_symbols = draw(st.sampled_from([None, 0, -1, 1, 2, 2**24, 2**40, 2**40 + 1, 2**63, True, 1.5, "2",
                                               np.int64(2), (saved_symbols or 1) + 1, (saved_symbols or 1) - 1]))
        state = state[:3] + (forged_symbols,) + state[4:]
        must_refuse = False
    elif how == "bytes":
        state = state[:4] + (draw(st.sampled_from([b"", bytearray(raw), memoryview(raw), raw.decode("latin-1"), None,
                                                   raw * 2, b"\0" * 8, b"\xff" * 64])),)
        # each symbol's state is at least its bar count: too short, too long or not bytes at all
        must_refuse = not isinstance(state[4], bytes) or state[4] in (b"", raw * 2)
    elif how == "shape":
        state = draw(st.sampled_from([list(state), state[:4], state + (0,), None, {}, (state,), "state"]))
    elif how == "swap_type":
        other = draw(st.sampled_from([n for n in NAMES if n != name]))
        state = state[:1] + (other,) + state[2:]
    else:
        must_refuse = False
    route = draw(st.sampled_from(["setstate", "setstate", "pickle", "pickle_bytes"]))
    if state is None and route == "pickle":
        must_refuse = False  # a pickle without a state does not call __setstate__
    target_args, _ = draw(param_values(name).filter(lambda a: not a[1]))
    return dict(name=name, args=args, symbols=symbols, how=how, detail=detail, state=state, route=route,
                target_args=target_args, must_refuse=must_refuse, flip=draw(st.integers(0, 2**20)),
                cut=draw(st.integers(0, 2**20)))


def _bytes_hold(state: Any) -> bool:
    """Whether the saved bytes could hold the symbols' states (each at least its 8-byte bar count)."""
    try:
        symbols = state[3]
        raw = state[4]
        count = 1 if symbols is None else int(symbols)
        return isinstance(raw, bytes) and len(raw) >= 8 * count
    except Exception:  # noqa: BLE001
        return True


TALLY: Dict[str, int] = {"refused": 0, "loaded": 0, "pickles refused": 0}


def _load(case: Dict[str, Any]) -> Any:
    """The stream the case's route gives, or the exception it raised."""
    kind = KINDS[case["name"]]
    target = kind.cls(*case["target_args"])
    before = target.__getstate__()
    try:
        if case["route"] == "setstate":
            target.__setstate__(case["state"])
            return target
        return pickle.loads(pickle.dumps(Forged(kind.cls, tuple(case["target_args"]), case["state"])))
    except REFUSALS + (MemoryError, OverflowError) as exc:
        if case["route"] == "setstate":
            assert same_state(target.__getstate__(), before), "a refused state changed the stream"
        return exc


def check_one(case: Dict[str, Any]) -> None:
    kind = KINDS[case["name"]]
    if case["route"] == "pickle_bytes":
        # the pickle itself corrupted: any Python exception, or a stream
        s = kind.cls(*case["args"], **({} if case["symbols"] is None else {"symbols": case["symbols"]}))
        data = bytearray(pickle.dumps(s, protocol=case["flip"] % (pickle.HIGHEST_PROTOCOL + 1)))
        if case["flip"] % 3:
            at = case["flip"] % (len(data) * 8)
            data[at // 8] ^= 1 << (at % 8)
        else:
            del data[case["cut"] % len(data):]
        try:
            loaded = pickle.loads(bytes(data))
        except Exception:  # noqa: BLE001
            TALLY["pickles refused"] += 1
            return
        _continue(loaded, kind)
        return
    outcome = _load(case)
    if isinstance(outcome, BaseException):
        TALLY["refused"] += 1
        if isinstance(outcome, MemoryError):
            assert _bytes_hold(case["state"]), "allocated for a state whose bytes cannot hold it: %r" % (outcome,)
            return
        assert not isinstance(outcome, OverflowError), repr(outcome)
        assert str(outcome), "an empty message: %r" % (outcome,)
        return
    TALLY["loaded"] += 1
    assert not case["must_refuse"], "loaded a state it must refuse: %r" % (case["state"],)
    state = outcome.__getstate__()
    forged = case["state"]
    if forged is None:  # a pickle without a state: the stream as constructed
        forged = state
    assert state[1] == kind.name and state[4] == bytes(forged[4]), (state, forged)
    _continue(outcome, kind)


def _continue(s: Any, kind: Any) -> None:
    """A loaded stream takes the next bar, counts it and saves what it loaded."""
    saved = s.__getstate__()
    assert same_state(pickle.loads(pickle.dumps(s)).__getstate__(), saved)
    bars = s.bars
    symbols = s.symbols
    bar = [kind.dtype.type(100.0) if symbols is None else np.full(symbols, 100.0, kind.dtype) for _ in kind.inputs]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            s.update(*bar)
        except (ValueError, OverflowError) as exc:  # a count at its limit may refuse the bar
            assert same_state(s.__getstate__(), saved), "a refused bar changed the state: %r" % (exc,)
            return
    after = s.bars
    if symbols is None:
        assert after == bars + 1, (bars, after)
    else:
        assert list(after) == [b + 1 for b in bars], (bars, after)


@settings(max_examples=max(1, settings.default.max_examples // 2))
@given(forgeries())
def check_forged(case: Dict[str, Any]) -> None:
    """Truncated, flipped and forged states through __setstate__, pickle.loads and corrupted pickles."""
    child.record(case)
    note(repr(case))
    check_one(case)


@settings(max_examples=max(1, settings.default.max_examples // 32))
@given(forgeries())
def check_no_leaks(case: Dict[str, Any]) -> None:
    """Loading and refusing states, over and over, leaves no objects behind."""
    child.record(case)
    note(repr(case))
    kind = KINDS[case["name"]]
    target = kind.cls(*case["target_args"])

    def once() -> None:
        # __setstate__ alone: pickle's own machinery keeps caches that blur the count
        try:
            target.__setstate__(case["state"])
        except Exception:  # noqa: BLE001
            pass
        target.__getstate__()

    child.assert_flat(once, [case["state"]])


CHECKS = {"forged": check_forged, "no_leaks": check_no_leaks}


def main(check: str) -> None:
    child.main(CHECKS, check, TALLY, PROFILE)
