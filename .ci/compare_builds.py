"""Every result of the installed build on one fixed random input, to compare two builds byte for byte.

    python .ci/compare_builds.py dump OUT      all nine functions, batch and stream into OUT
    python .ci/compare_builds.py compare A B   exit 1 naming every result whose bytes differ

The input has NaNs with payloads and infinities, and a universe that does not fill the SIMD lanes.
"""
from __future__ import annotations

import pickle
import sys
from typing import Any, Callable, Dict

import numpy as np

SYMBOLS, BARS = 37, 400


def _inputs() -> Dict[str, np.ndarray]:
    rng = np.random.default_rng(20261218)
    close = 100.0 + np.cumsum(rng.normal(0.0, 1.0, (SYMBOLS, BARS)), axis=1)
    spread = np.abs(rng.normal(0.0, 0.8, (SYMBOLS, BARS)))
    high, low = close + spread, close - spread
    for a in (close, high, low):
        a[rng.integers(0, SYMBOLS, 12), rng.integers(0, BARS, 12)] = np.nan
    close[3, 17] = np.inf
    close[5, 40] = -np.inf
    close64 = close.copy()
    close64.view(np.uint64)[7, 90] = 0x7FF8000000012345
    close32 = close.astype(np.float32)
    close32.view(np.uint32)[8, 91] = 0x7FC264E0
    return {"close64": close64, "close32": close32, "high32": high.astype(np.float32),
            "low32": low.astype(np.float32), "r64": np.abs(rng.normal(0.0, 2.0, (SYMBOLS, BARS)))}


def _flatten(prefix: str, value: Any, out: Dict[str, Any]) -> None:
    if isinstance(value, dict):
        for key, item in value.items():
            _flatten("%s.%s" % (prefix, key), item, out)
    elif isinstance(value, (tuple, list)):
        for i, item in enumerate(value):
            _flatten("%s.%d" % (prefix, i), item, out)
    else:
        a = np.asarray(value)
        out[prefix] = (a.dtype.str, a.shape, a.tobytes())


def dump(path: str) -> None:
    import corvane
    from corvane_tools import batch, stream

    x = _inputs()
    c32, h32, l32, c64, r64 = x["close32"], x["high32"], x["low32"], x["close64"], x["r64"]
    tr32 = (h32 - l32).astype(np.float32)
    out: Dict[str, Any] = {}
    calls: Dict[str, Callable[[int], Any]] = {
        "ewma": lambda s: corvane.ewma(c32[s], 0.2),
        "ema2": lambda s: corvane.ema2(c32[s], 7.5),
        "tema3": lambda s: corvane.tema3(c32[s], 9.0),
        "halftrend": lambda s: corvane.halftrend(h32[s], l32[s], c32[s], tr32[s], 3, 2.0),
        "ema": lambda s: corvane.ema(c64[s], 14),
        "range_size": lambda s: corvane.range_size(c64[s], 10, 3.0),
        "range_filter": lambda s: corvane.range_filter(c64[s], r64[s]),
        "sarvinto_swing": lambda s: corvane.sarvinto_swing(c64[s], 10, 3.0),
    }
    for name, call in calls.items():
        for s in (0, 3, 5, 7, 8, SYMBOLS - 1):
            _flatten("corvane.%s[%d]" % (name, s), call(s), out)
    nwe = np.ascontiguousarray(np.stack([c32[1, :80], h32[1, :80], l32[1, :80]], axis=1))
    _flatten("corvane.run_nwe", corvane.run_nwe(nwe), out)

    _flatten("batch.ewma", batch.ewma(c32, 0.2, threads=2), out)
    _flatten("batch.ema2", batch.ema2(c32, 7.5, threads=2), out)
    _flatten("batch.tema3", batch.tema3(c32, 9.0, threads=2), out)
    _flatten("batch.halftrend", batch.halftrend(h32, l32, c32, tr32, 3, 2.0, threads=2), out)
    _flatten("batch.ema", batch.ema(c64, 14, threads=2), out)
    _flatten("batch.range_size", batch.range_size(c64, 10, 3.0, threads=2), out)
    _flatten("batch.range_filter", batch.range_filter(c64, r64, threads=2), out)
    _flatten("batch.sarvinto_swing", batch.sarvinto_swing(c64, 10, 3.0, threads=2), out)
    _flatten("batch.ragged", batch.sarvinto_swing([c64[0, :300], c64[1, :57]], 10, 3.0), out)

    # Streams over all symbols: a masked tick at a time for the first bars, then a block (bars x symbols).
    head = 40
    mask = np.ones(SYMBOLS, bool)
    mask[::5] = False
    streams = [
        ("Ewma", stream.Ewma(0.2, symbols=SYMBOLS), (c32,)),
        ("Ema2", stream.Ema2(7.5, symbols=SYMBOLS), (c32,)),
        ("Tema3", stream.Tema3(9.0, symbols=SYMBOLS), (c32,)),
        ("Ema", stream.Ema(14, symbols=SYMBOLS), (c64,)),
        ("RangeSize", stream.RangeSize(10, 3.0, symbols=SYMBOLS), (c64,)),
        ("RangeFilter", stream.RangeFilter(symbols=SYMBOLS), (c64, r64)),
        ("SarvintoSwing", stream.SarvintoSwing(10, 3.0, symbols=SYMBOLS), (c64,)),
        ("HalfTrend", stream.HalfTrend(3, 2.0, symbols=SYMBOLS), (h32, l32, c32, tr32)),
    ]
    for name, st, arrays in streams:
        for i in range(head):
            column = [np.ascontiguousarray(a[:, i]) for a in arrays]
            _flatten("stream.%s.peek[%d]" % (name, i), st.peek(*column, mask=mask), out)
            _flatten("stream.%s.update[%d]" % (name, i), st.update(*column, mask=mask), out)
        _flatten("stream.%s.extend" % name, st.extend(*[np.ascontiguousarray(a[:, head:].T) for a in arrays]), out)
        out["stream.%s.state" % name] = ("pickle", (), pickle.dumps(st))
    with open(path, "wb") as f:
        pickle.dump(out, f)
    print("%d results dumped to %s" % (len(out), path))


def compare(a_path: str, b_path: str) -> int:
    with open(a_path, "rb") as f:
        a = pickle.load(f)
    with open(b_path, "rb") as f:
        b = pickle.load(f)
    differ = sorted(k for k in a.keys() | b.keys() if a.get(k) != b.get(k))
    for key in differ:
        print("differs: %s" % key)
    print("%d results compared, %d differ" % (len(a.keys() | b.keys()), len(differ)))
    return 1 if differ else 0


def main() -> int:
    if len(sys.argv) == 3 and sys.argv[1] == "dump":
        with np.errstate(all="ignore"):  # the NaNs and infinities are on purpose
            dump(sys.argv[2])
        return 0
    if len(sys.argv) == 4 and sys.argv[1] == "compare":
        return compare(sys.argv[2], sys.argv[3])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main())
