"""What is measured, in one table: a row per benchmark case with its inputs, the corvane call, the
numba floor, the peers, the sizes, and what the other surfaces (batch, stream) run for it.

The corvane call of a row is `corvane.<func>(*inputs, *params)`, with `inputs` named arrays made by
`make_inputs(n)`; the floor takes the same arguments. `batch.<func>` gets the same names as 2-D
universes (`universe()`) and the same parameters; `stream.<stream>(*params)` is extended with the
1-D inputs and updated with their last bar. A new indicator adds one row to `ROWS`.
"""

from __future__ import annotations

import contextlib
import importlib
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import numpy as np

import floors
from harness import bound, literal_numpy, max_abs_diff

import corvane


def optional(module: str) -> Tuple[Any, Optional[str]]:
    try:
        return importlib.import_module(module), None
    except Exception as e:  # ImportError, or a binary that fails to load
        return None, f"{type(e).__name__}: {e}"


pd, PANDAS_ERROR = optional("pandas")
talib, TALIB_ERROR = optional("talib")
bn, BOTTLENECK_ERROR = optional("bottleneck")
talib_stream, _ = optional("talib.stream")
talipp, TALIPP_ERROR = optional("talipp.indicators")

PEER_LIBRARIES = {"pandas": (pd, PANDAS_ERROR), "TA-Lib": (talib, TALIB_ERROR),
                  "bottleneck": (bn, BOTTLENECK_ERROR), "talipp": (talipp, TALIPP_ERROR)}


def available(library: Optional[str]) -> bool:
    return library is None or PEER_LIBRARIES[library][0] is not None


# Parameters: a period of 9 is alpha 0.2 for every exponential average; 14 for the equal-weight ones.
ALPHA = 0.2
LENGTH = 9
PERIOD = 14
LONG_PERIOD = 200
MULTIPLIER = 3.0
AMPLITUDE = 2
DEVIATION = 2.0
NWE_COLUMNS = 2

Inputs = Dict[str, Any]


@dataclass
class Peer:
    """Another library's code doing comparable work; `args` picks its arguments from the inputs."""
    name: str
    library: Optional[str]  # skipped cleanly when that library is missing
    fn: Callable[..., Any]
    args: Callable[[Inputs], Tuple[Any, ...]]
    agree: Optional[Callable[[Any, Any], float]] = None  # (corvane result, this) -> max abs diff
    partial: bool = False  # does only part of the function's work


@dataclass
class StreamPeer:
    """A live-bar peer: `make(inputs)` returns (statement, namespace) for one update with a warm state."""
    column: str  # "TA-Lib stream" or "talipp"
    label: str
    library: str
    make: Callable[[Inputs], Tuple[str, Dict[str, Any]]]
    partial: bool = False


@dataclass
class Impl:
    """One timed implementation of a row in the functions section."""
    name: str
    kind: str  # "corvane", "literal", "floor", "extra" (another floor variant) or "peer"
    fn: Callable[..., Any]
    args: Callable[[Inputs], Tuple[Any, ...]]
    context: Callable[[], Any] = contextlib.nullcontext
    agree: Optional[Callable[[Any, Any], float]] = None
    library: Optional[str] = None
    partial: bool = False


@dataclass
class Row:
    name: str
    func: str  # the corvane function
    inputs: Tuple[str, ...]  # names in make_inputs(n), in call order
    params: Tuple[Any, ...]
    make_inputs: Callable[[int], Inputs]
    floor: Optional[Callable[..., Any]] = None
    peers: List[Peer] = field(default_factory=list)
    extras: List[Tuple[str, Callable[..., Any]]] = field(default_factory=list)  # floor variants
    context: Callable[[], Any] = contextlib.nullcontext  # around every corvane call
    literal_calls: Optional[Callable[[int], Dict[str, int]]] = None  # has a literal path
    sizes: Union[str, List[int]] = "common"
    complexity: float = 1.0  # time ~ n ** complexity, for the time budget
    setup: Optional[Callable[[], Optional[str]]] = None  # once before the row; returns a note
    floor_name: str = "numba floor"
    # the other surfaces
    batch: bool = False  # batch.<func> exists
    batch_baseline: bool = False  # also timed with the engine's SIMD lanes off
    batch_peers: List[Peer] = field(default_factory=list)  # over the 2-D universe
    stream: Optional[str] = None  # the corvane_tools.stream class
    stream_peers: List[StreamPeer] = field(default_factory=list)
    #: goals, by kind: "floor" (corvane / floor <=), "literal" (literal / corvane >=),
    #: "peer" ((name, corvane / peer <=)), "faster_than" (name: corvane / peer < 1),
    #: "batch_peer" ((name, batch on 1 thread / peer <=)),
    #: "batch_loop" (corvane loop / batch on 1 thread >=), "update" (seconds per update <=)
    targets: Dict[str, Any] = field(default_factory=dict)
    params_text: str = ""

    @property
    def params_label(self) -> str:
        return self.params_text or ", ".join(map(str, self.params))

    def args(self, d: Inputs) -> Tuple[Any, ...]:
        return tuple(d[k] for k in self.inputs) + self.params

    def corvane_call(self) -> Callable[..., Any]:
        return getattr(corvane, self.func)

    def impls(self) -> List[Impl]:
        out = [Impl("corvane", "corvane", self.corvane_call(), self.args, context=self.context)]
        if self.literal_calls is not None:
            out.append(Impl("literal", "literal", self.corvane_call(), self.args, context=literal_path))
        if self.floor is not None:
            out.append(Impl(self.floor_name, "floor", self.floor, self.args))
        out += [Impl(name, "extra", fn, self.args) for name, fn in self.extras]
        out += [Impl(p.name, "peer", p.fn, p.args, agree=p.agree, library=p.library, partial=p.partial)
                for p in self.peers]
        return out


def literal_path() -> Any:
    return bound(corvane, "np", literal_numpy())


# --- inputs --------------------------------------------------------------------------------------

def bars(n: int, seed: int = 0) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """A random-walk price series with highs, lows and true ranges (float64)."""
    rng = np.random.default_rng(seed + n)
    close = 100.0 + np.cumsum(rng.normal(0.0, 0.5, n))
    high = close + np.abs(rng.normal(0.0, 0.3, n))
    low = close - np.abs(rng.normal(0.0, 0.3, n))
    prev = np.concatenate([close[:1], close[:-1]])
    tr = np.maximum(high, prev) - np.minimum(low, prev)
    return close, high, low, tr


def series_inputs(n: int) -> Inputs:
    close = bars(n)[0]
    d: Inputs = {"x64": close, "x32": close.astype(np.float32)}
    d["x32_as64"] = d["x32"].astype(np.float64)  # the float32 values, for float64-only peers
    if pd is not None:
        d["series"] = pd.Series(d["x32_as64"])
        d["series64"] = pd.Series(d["x64"])
    return d


def halftrend_inputs(n: int) -> Inputs:
    close, high, low, tr = bars(n)
    d: Inputs = {k: v.astype(np.float32) for k, v in
                 (("close", close), ("high", high), ("low", low), ("tr", tr))}
    d["high64"] = d["high"].astype(np.float64)
    d["low64"] = d["low"].astype(np.float64)
    return d


def range_inputs(n: int) -> Inputs:
    d = series_inputs(n)
    d["r"] = floors.range_size(d["x64"], PERIOD, MULTIPLIER)
    return d


def nwe_inputs(n: int, seed: int = 0) -> Inputs:
    rng = np.random.default_rng(seed + 7 * n)
    walk = np.cumsum(rng.normal(0.0, 1.0, n))
    walk = (walk - walk.mean()) / (walk.std() or 1.0)
    cols = [walk] + [np.linspace(-1.0, 1.0, n)] * (NWE_COLUMNS - 1)
    return {"indata": np.ascontiguousarray(np.stack(cols, axis=1), dtype=np.float32)}


def universe(symbols: int, length: int, seed: int = 20261218) -> Inputs:
    """The batch inputs: one series per row, under the names the rows' 1-D inputs use."""
    rng = np.random.default_rng(seed)
    close = 100.0 + np.cumsum(rng.standard_normal((symbols, length)), axis=1)
    spread = np.abs(rng.standard_normal((symbols, length)))
    high, low = close + spread, close - spread
    prev = np.concatenate([close[:, :1], close[:, :-1]], axis=1)
    tr = np.maximum(high, prev) - np.minimum(low, prev)
    u: Inputs = {"x64": close, "x32": close.astype(np.float32)}
    u.update({k: v.astype(np.float32) for k, v in (("close", close), ("high", high), ("low", low), ("tr", tr))})
    r = np.empty_like(close)  # range_filter's range, made once: its making is not the filter's time
    for i in range(symbols):
        r[i] = floors.range_size(close[i], PERIOD, MULTIPLIER)
    u["r"] = r
    return u


# --- peers ---------------------------------------------------------------------------------------

def pandas_ewm(s: Any, alpha: float) -> Any:
    return s.ewm(alpha=alpha, adjust=False).mean()


def pandas_tema(s: Any, alpha: float) -> Any:
    e1 = s.ewm(alpha=alpha, adjust=False).mean()
    e2 = e1.ewm(alpha=alpha, adjust=False).mean()
    e3 = e2.ewm(alpha=alpha, adjust=False).mean()
    return 3 * (e1 - e2) + e3


def abs_diff(x: np.ndarray) -> np.ndarray:
    d = np.empty_like(x)
    d[0] = 0.0
    np.abs(np.subtract(x[1:], x[:-1], out=d[1:]), out=d[1:])
    return d


def talib_range_size(x: np.ndarray, p: int, m: float) -> np.ndarray:
    return talib.SMA(talib.SMA(abs_diff(x), p), 2 * p - 1) * m


def bottleneck_range_size(x: np.ndarray, p: int, m: float) -> np.ndarray:
    return bn.move_mean(bn.move_mean(abs_diff(x), p), 2 * p - 1) * m


def bottleneck_swing(x: np.ndarray, p: int, m: float) -> np.ndarray:
    """NumPy differences, two bottleneck move_means and the compiled loop of the filter."""
    return floors.range_filter(x, bottleneck_range_size(x, p, m))


def pandas_range_size(x: np.ndarray, p: int, m: float) -> np.ndarray:
    s = pd.Series(abs_diff(x))
    return (s.rolling(p).mean().rolling(2 * p - 1).mean() * m).to_numpy()


def talib_halftrend_parts(high: np.ndarray, low: np.ndarray, a: int) -> Tuple[np.ndarray, ...]:
    return (talib.MAX(high, a), talib.MIN(low, a), talib.TEMA(high, 2 * a), talib.TEMA(low, 2 * a))


def bottleneck_halftrend_parts(high: np.ndarray, low: np.ndarray, a: int) -> Tuple[np.ndarray, ...]:
    return bn.move_max(high, a, min_count=1), bn.move_min(low, a, min_count=1)


def tail_agree(p: int) -> Callable[[Any, Any], float]:
    """Agreement of a peer that NaN-pads the first p - 1 elements with corvane's unpadded ema."""
    return lambda ours, theirs: max_abs_diff(ours, np.asarray(theirs)[p - 1:])


def same_agree(ours: Any, theirs: Any) -> float:
    return max_abs_diff(ours, np.asarray(theirs))


def row_loop(fn: Callable[..., Any], *params: Any) -> Callable[..., Any]:
    """A Python loop of `fn` over the rows of 2-D arguments (a per-symbol caller)."""
    def loop(*arrays: np.ndarray) -> List[Any]:
        return [fn(*(a[i] for a in arrays), *params) for i in range(len(arrays[0]))]
    return loop


def ewm_peers(alpha: float) -> List[Peer]:
    return [Peer("pandas ewm", "pandas", pandas_ewm, lambda d: (d["series"], alpha), same_agree),
            Peer("TA-Lib EMA", "TA-Lib", lambda x: talib.EMA(x, LENGTH), lambda d: (d["x32_as64"],))]


def sma_peers(period: int, which: Tuple[str, ...] = ("pandas", "TA-Lib", "bottleneck")) -> List[Peer]:
    peers = {
        "pandas": Peer("pandas rolling", "pandas", lambda s: s.rolling(period).mean(),
                       lambda d: (d["series64"],), tail_agree(period)),
        "TA-Lib": Peer("TA-Lib SMA", "TA-Lib", lambda x: talib.SMA(x, period), lambda d: (d["x64"],),
                       tail_agree(period)),
        "bottleneck": Peer("bottleneck move_mean", "bottleneck", lambda x: bn.move_mean(x, period),
                           lambda d: (d["x64"],), tail_agree(period)),
    }
    return [peers[k] for k in which]


def talib_loop(name: str, period: int) -> Peer:
    return Peer(f"TA-Lib {name} loop", "TA-Lib", lambda x: [getattr(talib, name)(r, period) for r in x],
                lambda u: (u["x64"],))


# --- live-bar peers ------------------------------------------------------------------------------

def talib_stream_peer(name: str, key: str = "x32_as64", **params: Any) -> StreamPeer:
    def make(d: Inputs) -> Tuple[str, Dict[str, Any]]:
        s = getattr(talib_stream, name)(d[key], **params)
        return "u(v)", {"u": s.update, "v": float(d[key][-1])}
    return StreamPeer("TA-Lib stream", name, "TA-Lib", make)


def talipp_peer(name: str, key: str = "x32_as64", **params: Any) -> StreamPeer:
    def make(d: Inputs) -> Tuple[str, Dict[str, Any]]:
        ind = getattr(talipp, name)(**params)
        for v in d[key][-200:]:
            ind.add(float(v))
        # add() keeps every value; remove() keeps the history from growing during the timing.
        return "a(v); r()", {"a": ind.add, "r": ind.remove, "v": float(d[key][-1])}
    return StreamPeer("talipp", name, "talipp", make)


def talib_halftrend_stream_parts(d: Inputs) -> Tuple[str, Dict[str, Any]]:
    """HalfTrend's windows and smoothing as TA-Lib streams: MAX, MIN and two TEMA per bar."""
    h, lo = d["high64"], d["low64"]
    mx, mn = talib_stream.MAX(h, timeperiod=AMPLITUDE), talib_stream.MIN(lo, timeperiod=AMPLITUDE)
    th, tl = talib_stream.TEMA(h, timeperiod=2 * AMPLITUDE), talib_stream.TEMA(lo, timeperiod=2 * AMPLITUDE)
    env = {"a": mx.update, "b": mn.update, "c": th.update, "d": tl.update, "h": float(h[-1]), "l": float(lo[-1])}
    return "a(h); b(l); c(h); d(l)", env


# --- the NWE coefficient -------------------------------------------------------------------------

class _KeepAlpha:
    """Bound to corvane.run_nwe, its `best_alpha` attribute makes run_nwe reuse the stored
    coefficient instead of running the grid search: what is left is the kernel part."""
    best_alpha = None


NWE_STATE: Dict[str, Any] = {"alpha": None, "note": None}
_NWE_REFERENCE_ROWS = 400


def nwe_setup() -> str:
    """Choose the coefficient once (corvane stores it; the floor gets the same value from the same
    grid search in Python)."""
    ref = nwe_inputs(_NWE_REFERENCE_ROWS, seed=99)["indata"]
    NWE_STATE["alpha"] = floors.nwe_alpha(ref)
    note = f"coefficient {NWE_STATE['alpha']} chosen by the grid search on {_NWE_REFERENCE_ROWS} rows"
    try:
        corvane.run_nwe(ref)
    except NotImplementedError:
        note += "; corvane.run_nwe not built"
    except Exception as e:
        note += f"; corvane.run_nwe raised {type(e).__name__}: {e}"
    NWE_STATE["note"] = note
    return note


def kernel_only() -> Any:
    return bound(corvane, "run_nwe", _KeepAlpha())


# --- the table -----------------------------------------------------------------------------------

def _literal_dots(n: int) -> Dict[str, int]:
    return {"dot": 2 * n - 4 * PERIOD + 4}  # both ema passes of range_size, one dot per window


ROWS: List[Row] = [
    Row("ewma", "ewma", ("x32",), (ALPHA,), series_inputs, floor=floors.ewma,
        peers=ewm_peers(ALPHA), batch=True, batch_baseline=True, batch_peers=[talib_loop("EMA", LENGTH)],
        stream="Ewma",
        stream_peers=[talib_stream_peer("EMA", timeperiod=LENGTH), talipp_peer("EMA", period=LENGTH)],
        targets={"floor": 1.3, "batch_peer": ("TA-Lib EMA loop", 0.35), "update": 0.3e-6},
        params_text=f"alpha={ALPHA}"),
    Row("ema2", "ema2", ("x32",), (LENGTH,), series_inputs, floor=floors.ema2,
        peers=ewm_peers(floors.ema2_alpha(LENGTH)), batch=True, batch_peers=[talib_loop("EMA", LENGTH)],
        stream="Ema2",
        stream_peers=[talib_stream_peer("EMA", timeperiod=LENGTH), talipp_peer("EMA", period=LENGTH)],
        targets={"floor": 1.3, "faster_than": "pandas ewm", "batch_peer": ("TA-Lib EMA loop", 0.35),
                 "update": 0.3e-6},
        params_text=f"length={LENGTH}"),
    Row("tema3", "tema3", ("x32",), (LENGTH,), series_inputs, floor=floors.tema3,
        peers=[Peer("pandas ewm x3", "pandas", pandas_tema,
                    lambda d: (d["series"], floors.ema2_alpha(LENGTH)), same_agree),
               Peer("TA-Lib TEMA", "TA-Lib", lambda x: talib.TEMA(x, LENGTH), lambda d: (d["x32_as64"],))],
        batch=True, batch_baseline=True, batch_peers=[talib_loop("TEMA", LENGTH)],
        stream="Tema3",
        stream_peers=[talib_stream_peer("TEMA", timeperiod=LENGTH), talipp_peer("TEMA", period=LENGTH)],
        targets={"floor": 1.3, "faster_than": "TA-Lib TEMA", "batch_peer": ("TA-Lib TEMA loop", 0.35),
                 "update": 0.3e-6},
        params_text=f"length={LENGTH}"),
    Row("halftrend", "halftrend", ("high", "low", "close", "tr"), (AMPLITUDE, DEVIATION), halftrend_inputs,
        floor=floors.halftrend,
        peers=[Peer("TA-Lib MAX/MIN/TEMA x2", "TA-Lib", talib_halftrend_parts,
                    lambda d: (d["high64"], d["low64"], AMPLITUDE), partial=True),
               Peer("bottleneck move_max/min", "bottleneck", bottleneck_halftrend_parts,
                    lambda d: (d["high"], d["low"], AMPLITUDE), partial=True)],
        literal_calls=lambda n: {"max": n, "min": n},
        batch=True, batch_baseline=True, stream="HalfTrend",
        stream_peers=[StreamPeer("TA-Lib stream", "MAX+MIN+TEMA×2", "TA-Lib", talib_halftrend_stream_parts,
                                 partial=True)],
        targets={"literal": 100, "batch_loop": 3.0, "update": 1e-6},
        params_text=f"amplitude={AMPLITUDE}, channel_deviation={DEVIATION}"),
    Row("ema", "ema", ("x64",), (PERIOD,), series_inputs, floor=floors.ema, peers=sma_peers(PERIOD),
        literal_calls=lambda n: {"dot": n - PERIOD + 1},
        batch=True, batch_peers=[Peer("bottleneck move_mean 2-D", "bottleneck",
                                      lambda x: bn.move_mean(x, PERIOD, axis=1), lambda u: (u["x64"],))],
        stream="Ema",
        stream_peers=[talib_stream_peer("SMA", key="x64", timeperiod=PERIOD),
                      talipp_peer("SMA", key="x64", period=PERIOD)],
        targets={"literal": 30, "peer": ("bottleneck move_mean", 1.0),
                 "batch_peer": ("bottleneck move_mean 2-D", 1.0)},
        params_text=f"period={PERIOD}"),
    Row("ema (period 200)", "ema", ("x64",), (LONG_PERIOD,), series_inputs, floor=floors.ema,
        peers=sma_peers(LONG_PERIOD, ("bottleneck",)), targets={"peer": ("bottleneck move_mean", 12.0)},
        params_text=f"period={LONG_PERIOD}"),
    Row("range_size", "range_size", ("x64",), (PERIOD, MULTIPLIER), series_inputs, floor=floors.range_size,
        peers=[Peer("pandas rolling x2", "pandas", pandas_range_size,
                    lambda d: (d["x64"], PERIOD, MULTIPLIER), same_agree),
               Peer("TA-Lib SMA x2", "TA-Lib", talib_range_size, lambda d: (d["x64"], PERIOD, MULTIPLIER),
                    same_agree),
               Peer("bottleneck move_mean x2", "bottleneck", bottleneck_range_size,
                    lambda d: (d["x64"], PERIOD, MULTIPLIER), same_agree)],
        literal_calls=_literal_dots, batch=True, stream="RangeSize", targets={"literal": 30},
        params_text=f"range_period={PERIOD}, range_multiplier={MULTIPLIER}"),
    Row("range_filter", "range_filter", ("x64", "r"), (), range_inputs, floor=floors.range_filter,
        batch=True, stream="RangeFilter", targets={"floor": 1.3},
        params_text=f"r = range_size(x, {PERIOD}, {MULTIPLIER})"),
    Row("sarvinto_swing", "sarvinto_swing", ("x64",), (PERIOD, MULTIPLIER), series_inputs,
        floor=floors.sarvinto_swing,
        peers=[Peer("bottleneck move_mean x2 + numba filter", "bottleneck", bottleneck_swing,
                    lambda d: (d["x64"], PERIOD, MULTIPLIER), same_agree)],
        literal_calls=_literal_dots, batch=True, stream="SarvintoSwing",
        targets={"literal": 30, "peer": ("bottleneck move_mean x2 + numba filter", 1.2), "update": 1e-6},
        params_text=f"swing_period={PERIOD}, swing_multiplier={MULTIPLIER}"),
    Row("run_nwe (kernel)", "run_nwe", ("indata",), (), nwe_inputs, context=kernel_only,
        floor=lambda a: floors.nwe_kernel(a, NWE_STATE["alpha"]),
        extras=[("numba floor, parallel", lambda a: floors.nwe_kernel(a, NWE_STATE["alpha"], parallel=True))],
        complexity=2.0, setup=nwe_setup, sizes="nwe_kernel",
        params_text=f"{NWE_COLUMNS} columns, grid search skipped"),
    Row("run_nwe (whole call)", "run_nwe", ("indata",), (), nwe_inputs, floor=floors.run_nwe,
        floor_name="grid search + numba floor", complexity=2.0, sizes="nwe_whole",
        params_text=f"{NWE_COLUMNS} columns, with the grid search"),
]

BY_NAME = {row.name: row for row in ROWS}


def warm_up_floors() -> None:
    """Compile the numba kernels before anything is timed."""
    d = series_inputs(64)
    floors.ewma(d["x32"], ALPHA)
    floors.tema3(d["x32"], LENGTH)
    floors.sarvinto_swing(d["x64"], 3, MULTIPLIER)
    h = halftrend_inputs(64)
    floors.halftrend(h["high"], h["low"], h["close"], h["tr"], AMPLITUDE, DEVIATION)
    a = nwe_inputs(16)["indata"]
    floors.nwe_kernel(a, 1.0)
    floors.nwe_kernel(a, 1.0, parallel=True)
