"""Running :func:`corvane.run_nwe` for people: progress, coefficient reuse, BLAS threads."""

from __future__ import annotations

import importlib
import sys
import threading
import time
from contextlib import contextmanager
from types import TracebackType
from typing import Any, Iterator, Optional, Type

import numpy as np
from numpy.typing import NDArray

import corvane

from . import _nwe_search, _registry

# The module's own built-in, taken before anyone can rebind the name.
_RUN_NWE = corvane.run_nwe

#: BLAS threads for the grid search unless the caller says otherwise. Measured with
#: benchmarks/nwe_threads.py (benchmarks/RESULTS.md): 2 was the fastest or within 5% of it from
#: 500 to 2000 rows; 8 or more threads fight over the search's small matrices and were up to
#: four times slower than 2 at 2000 rows.
DEFAULT_BLAS_THREADS = _registry.DEFAULT_BLAS_THREADS

_lock = threading.Lock()
_searched = False


class _KeepAlpha:
    """Bound as ``corvane.run_nwe`` during a reuse call: the module sees a ``best_alpha`` attribute
    on the object under that name and skips its grid search, reusing the stored coefficient."""

    best_alpha = True

    def __call__(self, indata: NDArray[np.float32]) -> NDArray[np.float32]:
        return _RUN_NWE(indata)


@contextmanager
def _bound(obj: Any) -> Iterator[None]:
    previous = corvane.__dict__.get("run_nwe", _RUN_NWE)
    corvane.run_nwe = obj
    try:
        yield
    finally:
        corvane.run_nwe = previous


@contextmanager
def _blas(threads: Optional[int]) -> Iterator[None]:
    if threads is None:
        yield
        return
    # threadpoolctl comes with scikit-learn; it ships no type information.
    threadpoolctl: Any = importlib.import_module("threadpoolctl")
    with threadpoolctl.threadpool_limits(limits=threads, user_api="blas"):
        yield


class Progress:
    """Elapsed time on stderr while a call runs: rewritten in place on a terminal, one line per
    second otherwise (only when asked for)."""

    def __init__(self, enabled: bool, label: str, stream: Any = None) -> None:
        self.enabled = enabled
        self.label = label
        self.stream = sys.stderr if stream is None else stream
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None
        self._start = 0.0

    def _write(self, text: str, end: str) -> None:
        try:
            self.stream.write(text + end)
            self.stream.flush()
        except (OSError, ValueError):  # a closed stream must not break the computation
            pass

    def _tick(self) -> None:
        tty = _isatty(self.stream)
        period = 0.2 if tty else 1.0
        while not self._stop.wait(period):
            elapsed = time.perf_counter() - self._start
            if tty:
                self._write(f"\r{self.label}: {elapsed:5.1f} s", "")
            else:
                self._write(f"{self.label}: {elapsed:.0f} s", "\n")

    def __enter__(self) -> "Progress":
        self._start = time.perf_counter()
        if self.enabled:
            self._thread = threading.Thread(target=self._tick, name="corvane-progress", daemon=True)
            self._thread.start()
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        if self._thread is None:
            return
        self._stop.set()
        self._thread.join()
        elapsed = time.perf_counter() - self._start
        result = "failed" if exc_type is not None else "done"
        lead = "\r" if _isatty(self.stream) else ""
        self._write(f"{lead}{self.label}: {result} in {elapsed:.1f} s", "\n")


def _isatty(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, OSError, ValueError):
        return False


def call(indata: NDArray[np.float32], *, reuse_alpha: bool, progress: Optional[bool],
         blas_threads: Optional[int], grid_search: bool = False) -> NDArray[np.float32]:
    """One call of the module's run_nwe with a search or with the stored coefficient."""
    global _searched
    with _lock:
        search = not (reuse_alpha and _searched)
        rows = indata.shape[0]
        label = (f"run_nwe: grid search + kernel regression, {rows} rows" if search
                 else f"run_nwe: kernel regression, {rows} rows (coefficient reused)")
        show = _isatty(sys.stderr) if progress is None else bool(progress)
        # The module searches unless the object under corvane.run_nwe has `best_alpha`; bind
        # the right one for this call, whatever the caller had bound.
        with _bound(_RUN_NWE if search else _KeepAlpha()), Progress(show, label):
            alpha = None if grid_search or not search else _nwe_search.fast_alpha(indata)
            if alpha is not None:
                with _nwe_search.decided(indata, alpha):
                    out = _RUN_NWE(indata)
            else:
                with _blas(blas_threads):
                    out = _RUN_NWE(indata)
        if search:
            _searched = True
        return out


def forget_alpha() -> None:
    """Make the next ``reuse_alpha=True`` call search again."""
    global _searched
    with _lock:
        _searched = False
