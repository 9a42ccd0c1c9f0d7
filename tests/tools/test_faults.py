"""Hostile cases: threads alive at interpreter exit, forged stream states, NaN bits every surface
must share, and errors that must name their argument."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import corvane
from conftest import same_bits
from corvane_tools import batch, stream


def run_child(code, memory=None, timeout=120):
    """Runs code in a fresh interpreter (under an address-space limit if given); returns the process."""
    prelude = ""
    if memory is not None:
        prelude = f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({memory}, {memory}))\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# ---- A daemon thread inside a long native call while the interpreter exits ---------------------

DAEMON_CALLS = {
    "corvane.ewma": "corvane.ewma(big[0], 0.1)",
    "corvane.tema3": "corvane.tema3(big[0], 9.0)",
    # NaN windows take the lock back in the middle of the sweep, for NumPy's max and min
    "corvane.halftrend": "corvane.halftrend(holed, holed, big[0], big[0], 3)",
    "batch, one thread": "batch.ewma(big, 0.1, threads=1)",
    "batch, the pool": "batch.tema3(big, 9.0, threads=4)",
    "stream extend": "stream.Ewma(0.1).extend(big.ravel())",
    "stream extend, symbols": "stream.Tema3(9.0, symbols=400).extend(big.T)",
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
        started = threading.Event()
        def loop():
            started.set()
            while True:
                {call}
        threading.Thread(target=loop, daemon=True).start()
        started.wait()
        time.sleep(0.3)
        """)
    assert proc.returncode == 0, proc.stderr
    assert "terminate" not in proc.stderr
