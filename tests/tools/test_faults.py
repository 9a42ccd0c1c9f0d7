"""Hostile cases: threads alive at interpreter exit, forged stream states, NaN bits every surface
must share, and errors that must name their argument."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvane
from conftest import same_bits
from corvane_tools import _engine, batch, stream


@pytest.fixture(autouse=True)
def _module_arithmetic(module_arithmetic):
    """The native streams and kernels themselves, as the module computes."""


def native_tema3(rows, length, threads):
    """The engine's batch tema3 itself: the companion refuses an infinite length."""
    out = [np.empty_like(r) for r in rows] if isinstance(rows, list) else np.empty_like(rows)
    _engine.batch_tema3(tuple(rows) if isinstance(rows, list) else rows, out, length, threads)
    return out


def run_child(code, memory=None, timeout=120, leaks=True):
    """Runs code in a fresh interpreter (with at most `memory` bytes if given); returns the process.

    leaks=False: no leak report at exit, for children that end with a daemon thread parked in a
    call, whose objects are abandoned by design."""
    prelude, env = "", dict(os.environ)
    if not leaks and "libasan" in env.get("LD_PRELOAD", ""):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    if memory is not None and "libasan" in env.get("LD_PRELOAD", ""):
        # AddressSanitizer reserves terabytes of address space up front: limit the resident size instead.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + f":hard_rss_limit_mb={memory >> 20}"
    elif memory is not None:
        prelude = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({memory}, {memory}))\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=timeout)


# ---- A daemon thread inside a long native call while the interpreter exits ---------------------

DAEMON_CALLS = {
    "corvane.ewma": "corvane.ewma(big[0], 0.1)",
    "corvane.tema3": "corvane.tema3(big[0], 9.0)",
    # NaN windows take the lock back in the middle of the sweep, for NumPy's max and min
    "corvane.halftrend": "corvane.halftrend(holed, holed, big[0], big[0], 3)",
    "batch, one thread": "batch.ewma(big, 0.1, threads=1)",
    "batch, the pool": "batch.tema3(big, 9.0, threads=4)",
    # The streams are module globals: a thread ended between two calls leaves its frame's objects
    # reachable only from memory LeakSanitizer does not scan, which it would report as leaks.
    "stream extend": "one.extend(big.ravel())",
    "stream extend, symbols": "many.extend(big.T)",
}


@pytest.mark.parametrize("call", DAEMON_CALLS.values(), ids=DAEMON_CALLS.keys())
def test_daemon_thread_in_a_call_at_exit_exits_cleanly(call):
    proc = run_child(f"""
        import threading, time
        import numpy as np
        import corvane
        from corvane_tools import batch, stream
        big = np.ones((400, 20000), np.float32)
        holed = big[0].copy(); holed[::7] = np.nan
        one, many = stream.Ewma(0.1), stream.Tema3(9.0, symbols=400)
        started = threading.Event()
        def loop():
            started.set()
            while True:
                {call}
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.3)
        """, leaks=False)
    assert proc.returncode == 0, proc.stderr
    assert "terminate" not in proc.stderr


@pytest.mark.skipif(sys.version_info[:2] == (3, 13),
                    reason="open fault: on 3.13 about one such exit in 50 ends in SIGSEGV")
def test_daemon_thread_inside_numpys_python_code_at_exit_exits_cleanly():
    """halftrend's NaN windows call NumPy's max, whose Python code may drop the lock and ask for it
    back: an exit landing there ended the thread from inside the call, and the process aborted
    ("exception not rethrown") on about one exit in seven. Exits at spread-out moments."""
    from concurrent.futures import ThreadPoolExecutor

    def exit_after(seconds):
        return run_child(f"""
            import threading, time
            import numpy as np
            import corvane
            big = np.ones((400, 20000), np.float32)[0]
            holed = big.copy(); holed[::7] = np.nan
            started = threading.Event()
            def loop():
                corvane.halftrend(holed, holed, big, big, 3)  # first-call set-up done before any exit
                started.set()
                while True:
                    corvane.halftrend(holed, holed, big, big, 3)
            threading.Thread(target=loop, daemon=True).start()
            started.wait()
            time.sleep({seconds})
            """, leaks=False)

    with ThreadPoolExecutor(8) as pool:
        procs = list(pool.map(exit_after, [0.01 + 0.008 * k for k in range(24)]))
    assert [(p.returncode, p.stderr) for p in procs if p.returncode != 0] == []


# ---- Forged stream states ------------------------------------------------------------------------

F32, F64 = np.float32, np.float64
# Each type: its constructor, its dtype, how many inputs a bar has.
STREAMS = {
    "Ewma": (lambda **kw: stream.Ewma(0.5, **kw), F32, 1),
    "Ema2": (lambda **kw: stream.Ema2(3.0, **kw), F32, 1),
    "Tema3": (lambda **kw: stream.Tema3(3.0, **kw), F32, 1),
    "Ema": (lambda **kw: stream.Ema(3, **kw), F64, 1),
    "RangeSize": (lambda **kw: stream.RangeSize(3, 1.5, **kw), F64, 1),
    "RangeFilter": (lambda **kw: stream.RangeFilter(**kw), F64, 2),
    "SarvintoSwing": (lambda **kw: stream.SarvintoSwing(3, 1.5, **kw), F64, 1),
    "HalfTrend": (lambda **kw: stream.HalfTrend(3, **kw), F32, 4),
}


def fed(name, bars=30):
    """A stream that has seen enough bars for every window to be full."""
    make, dtype, inputs = STREAMS[name]
    s = make()
    s.extend(*[(100 + np.arange(bars) % 7).astype(dtype)] * inputs)
    return s


def with_bars(state, count):
    """The state with the first symbol's bar count (its first field) replaced."""
    raw = state[4]
    return state[:4] + ((count % 2**64).to_bytes(8, "little") + raw[8:],)


@pytest.mark.parametrize("name", STREAMS)
def test_forged_bar_counts_are_refused_and_counts_never_overflow(name):
    _, dtype, inputs = STREAMS[name]
    s = fed(name)
    state = s.__getstate__()
    for count in (2**62 + 1, 2**63 - 1, -1):
        with pytest.raises(ValueError, match=rf"^{name}\.__setstate__\(\): the saved bar count {count} is impossible"):
            s.__setstate__(with_bars(state, count))
    assert s.bars == 30 and s.__getstate__() == state
    # The largest count loads; bars stop there (the sanitizer build would report a wrap).
    s.__setstate__(with_bars(state, 2**62))
    s.update(*[dtype(1)] * inputs)
    s.extend(*[np.ones(5, dtype)] * inputs)
    assert s.bars == 2**62


@pytest.mark.parametrize("name", STREAMS)
def test_saved_sizes_bound_the_symbols_before_any_buffer_exists(name):
    make = STREAMS[name][0]
    empty, full = make().__getstate__(), fed(name).__getstate__()
    least, most = len(empty[4]), len(full[4])
    two = make(symbols=2)
    v, kind, params = empty[:3]
    ok = [(None, empty[4]), (None, full[4]), (2, empty[4] + full[4])]
    bad = [(None, b""), (None, empty[4][:-1]), (None, full[4] + b"\0"), (2, empty[4]), (3, empty[4] * 2),
           (2**24, b""), (2**40, b"\0" * 8)]
    for symbols, raw in ok:
        two.__setstate__((v, kind, params, symbols, raw))
    for symbols, raw in bad:
        states = symbols or 1
        with pytest.raises(ValueError, match=rf"{len(raw)} bytes of saved bars cannot hold {states} states "
                                             rf"of {least} to {most} bytes each"):
            two.__setstate__((v, kind, params, symbols, raw))


def test_forged_symbols_fail_before_allocating():
    # Buffers for 2**24 symbols of Ema(1000) would take 268 GB: a bound of 1 GB shows none are made.
    proc = run_child("""
        import time
        from corvane_tools import stream
        for state in [(1, "Ema", (1000,), 2**24, b""), (1, "Ema", (1000,), 2**40, b"\\0" * 8),
                      (1, "HalfTrend", (10**6, 2.0), 2**20, b"\\0" * (88 * 2**20 - 1))]:
            t = time.time()
            try:
                getattr(stream, state[1])(3).__setstate__(state)
            except ValueError as e:
                assert "bytes of saved bars cannot hold" in str(e), e
            assert time.time() - t < 1.0
        """, memory=2**30)
    assert proc.returncode == 0, proc.stderr


# ---- Errors name their argument ----------------------------------------------------------------

@pytest.mark.parametrize("threads", [2**63, 2**64, 10**30])
def test_huge_thread_counts_are_capped_like_any_large_count(threads):
    # The engine's own entry: the companion refuses counts above 1024 before it.
    x = np.arange(10, dtype=F32).reshape(2, 5)
    got, want = np.empty_like(x), np.empty_like(x)
    _engine.batch_ewma(x, got, 0.5, threads)
    _engine.batch_ewma(x, want, 0.5, 1)
    assert same_bits(got, want)


@pytest.mark.parametrize("threads, error, message", [
    (-2**70, ValueError, "threads must be at least 1"),
    (2.0, TypeError, "threads must be an int, not float"),
    ("2", TypeError, "threads must be an int, not str"),
])
def test_the_engine_names_threads(threads, error, message):
    from corvane_tools import _engine
    x = np.ones((2, 5), F32)
    with pytest.raises(error, match=f"^{message}$"):
        _engine.batch_ewma(x, np.empty_like(x), 0.5, threads)


@pytest.mark.parametrize("version", [2**63, 2**64, -2**63 - 1, 10**400])
def test_any_unknown_state_version_is_unsupported(version):
    s = stream.Ewma(0.5)
    with pytest.raises(ValueError, match=r"^Ewma\.__setstate__\(\): unsupported state version"):
        s.__setstate__((version,) + s.__getstate__()[1:])


@pytest.mark.parametrize("call, message", [
    (lambda: stream.Ewma(0.5).update(10**400), "Ewma.update() argument 'series'"),
    (lambda: stream.Ema(3).peek(-10**400), "Ema.peek() argument 'x'"),
    (lambda: stream.RangeFilter().update(1.0, 10**400), "RangeFilter.update() argument 'r'"),
    (lambda: _engine.Tema3(10**400), "Tema3() argument 'length'"),
])
def test_ints_too_large_for_a_float_are_named(call, message):
    with pytest.raises(OverflowError, match="^" + re.escape(message) + " is too large to convert to float$"):
        call()


# ---- NaN bits every surface shares -----------------------------------------------------------

def bits_nan(dtype, bits):
    return np.array([bits], {F32: np.uint32, F64: np.uint64}[dtype]).view(dtype)[0]


def numpy_keeps_scalar_nan():
    """Whether NaN array * NaN float keeps the float's NaN all along a long array, whatever the array's
    alignment: NumPy 2 does; NumPy 1's choice can follow the allocation, the function's with it."""
    if np.lib.NumpyVersion(np.__version__) < "2.0.0":
        return False
    product = np.full(64, bits_nan(F64, 0x7FF8000000000001)) * bits_nan(F64, 0x7FF8000000000002)
    return bool(np.all(product.view(np.uint64) == 0x7FF8000000000002))


@pytest.mark.parametrize("multiplier", [0x7FF8000000000000, 0xFFF8000000000abc, 0x7FF0000000000003],
                         ids=["nan", "negative payload", "signalling"])
@pytest.mark.parametrize("kind", ["RangeSize", "SarvintoSwing"])
def test_a_nan_multiplier_keeps_the_function_nan_bits(kind, multiplier):
    m = bits_nan(F64, multiplier)
    x = 100 + np.cumsum(np.random.default_rng(1).normal(size=60))
    x[[20, 41]] = bits_nan(F64, 0x7FF8000000000001), bits_nan(F64, 0xFFF8000000000002)
    # The native types: the companion refuses a NaN multiplier before them.
    function, make = {"RangeSize": (corvane.range_size, _engine.RangeSize),
                      "SarvintoSwing": (corvane.sarvinto_swing, _engine.SarvintoSwing)}[kind]
    with np.errstate(invalid="ignore"):
        want = function(x, 2, m)
    s = make(2, m)
    updates = np.array([s.update(v) for v in x])
    half = make(2, m)
    blocks = np.concatenate([half.extend(x[:25]), half.extend(x[25:])])
    # NumPy 1 may pick either NaN by alignment; the function itself is then only defined up to NaN-ness.
    exact = numpy_keeps_scalar_nan()
    assert same_bits(updates, want, nan_payloads=exact)
    assert same_bits(blocks, want, nan_payloads=exact)


def tema3_series(n, first, nan_at, nan_bits):
    y = np.full(n, 100.0, F32)
    y[0] = first
    y[nan_at] = bits_nan(F32, nan_bits)
    return y


# An infinite length (alpha 0) on a series starting at +-inf: e2 and e3 are the default NaN (inf * 0)
# from bar 1, a NaN bar gives e1 its own, and NumPy's sum chooses between them by position.
TEMA3_CASES = [(n, first, nan_at, bits) for n, nan_at in [(14, 5), (17, 13), (31, 3), (40, 13), (100, 60)]
               for first, bits in [(-np.inf, 0x7FC264E0), (np.inf, 0xFFC00123), (-np.inf, 0x7F800001)]]


def test_tema3_with_an_infinite_length_keeps_the_module_nan_bits_in_batch_and_extend():
    series = [tema3_series(*case) for case in TEMA3_CASES]
    # NumPy 1 picks by allocation: even the module's bits then change from call to call.
    exact = np.lib.NumpyVersion(np.__version__) >= "2.0.0"
    with np.errstate(invalid="ignore"):
        want = [corvane.tema3(y, np.inf) for y in series]
    for y, w in zip(series, want):
        assert same_bits(_engine.Tema3(np.inf).extend(y), w, nan_payloads=exact)
    rows = native_tema3(series, np.inf, threads=2)
    assert all(same_bits(r, w, nan_payloads=exact) for r, w in zip(rows, want))
    # Equal lengths, SIMD groups and threads; other rows and finite lengths keep the kernel's path.
    block = np.stack([tema3_series(40, -np.inf, k % 39 + 1, 0x7FC264E0 + k) for k in range(37)])
    block[::5, 0] = 1.0
    for length in (np.inf, 3.0):
        with np.errstate(invalid="ignore"):
            expected = np.stack([corvane.tema3(row, length) for row in block])
        assert same_bits(native_tema3(block, length, threads=3), expected, nan_payloads=exact)
