"""run_nwe's coefficient search without GridSearchCV's refits.

``corvane.run_nwe`` fits ``GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": ALPHAS})`` on
``(indata, indata[:, 0])`` and keeps ``best_params_["alpha"]``. That search refits the kernel
and solves every (fold, alpha) ridge problem in float32, then refits the winner on all rows.

Here the rbf kernel is computed once, in float64 from the float32 points, and each of the 30
ridge problems is one float32 Cholesky factorisation of its training block (SciPy's LAPACK
through ctypes, which releases the interpreter lock, so the problems run side by side on a
thread pool with one BLAS thread each), refined in float64 until the dual coefficients are
float64-accurate. The scores are the exact-arithmetic cross-validated R^2 up to float64
rounding.

GridSearchCV's own scores carry float32 rounding. For every score an error scale is estimated
from first-order perturbation theory (see :func:`_error_scale`): the kernel and the solve with a
relative backward error of the order of the float32 unit roundoff, amplified by the condition
number of the training block, then carried through the predictions into the fold's R^2. The
winner is decided only when it beats every other coefficient by more than ``MARGIN_FACTOR``
times the sum of their scales; otherwise (and for inputs whose scores GridSearchCV cannot be
followed on: test folds of one row or a constant target) the caller runs the real search.
"""

from __future__ import annotations

import ctypes
import importlib
import math
import os
from concurrent.futures import ThreadPoolExecutor
from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import NDArray

#: The module's candidate grid, in its order (exact ties go to the first).
ALPHAS: Tuple[float, ...] = (0.5, 1.5, 2.5, 3.0, 3.5, 5.0)

#: GridSearchCV's default cross-validation: KFold(5) without shuffling.
FOLDS = 5

#: A winner is accepted when its lead over every other coefficient exceeds this many times the
#: sum of the two error scales. The scale is an estimate, not a proof: on the alpha corpus
#: (tests/tools/test_nwe_search.py and larger random runs of it) GridSearchCV's actual score
#: error stayed below 0.13 of it, and the test keeps every error below this factor times it.
MARGIN_FACTOR = 30.0

_U32 = 2.0 ** -24  # float32 unit roundoff

# The training blocks held at once plus the factorisations' scratch stay within this.
_SCRATCH_BYTES = 1 << 30


class Scores:
    """Mean cross-validated R^2 per coefficient, with the estimated error scale of each."""

    def __init__(self, means: NDArray[np.float64], scales: NDArray[np.float64]) -> None:
        self.means = means
        self.scales = scales

    def choice(self, factor: float = MARGIN_FACTOR) -> Optional[float]:
        """The coefficient GridSearchCV picks, or None when the margin does not settle it."""
        if not (np.all(np.isfinite(self.means)) and np.all(np.isfinite(self.scales))):
            return None
        best = int(np.argmax(self.means))  # the first of exact ties, as GridSearchCV
        for j in range(len(ALPHAS)):
            if j == best:
                continue
            lead = self.means[best] - self.means[j]
            if not lead > factor * (self.scales[best] + self.scales[j]):
                return None
        return ALPHAS[best]


def fold_bounds(rows: int) -> List[Tuple[int, int]]:
    """KFold(5)'s contiguous test blocks: the first ``rows % 5`` are one row longer."""
    size, extra = divmod(rows, FOLDS)
    bounds = []
    start = 0
    for f in range(FOLDS):
        stop = start + size + (1 if f < extra else 0)
        bounds.append((start, stop))
        start = stop
    return bounds


def rbf_kernel64(points: NDArray[np.float32]) -> NDArray[np.float64]:
    """exp(-gamma * squared distance) with KernelRidge's default gamma = 1 / columns, in float64."""
    x = np.asarray(points, dtype=np.float64)
    gamma = 1.0 / x.shape[1]
    d2 = np.zeros((x.shape[0], x.shape[0]))
    for k in range(x.shape[1]):
        diff = np.subtract.outer(x[:, k], x[:, k])
        diff *= diff
        d2 += diff
    d2 *= -gamma
    return np.exp(d2, out=d2)


def _two_norm_bound(matrix: NDArray[np.float64]) -> float:
    """sqrt(||M||_1 ||M||_inf), an upper bound of the spectral norm."""
    if matrix.size == 0:
        return 0.0
    a = np.abs(matrix)
    return math.sqrt(float(a.sum(axis=0).max()) * float(a.sum(axis=1).max()))


def _error_scale(alpha: float, row_sum_max: float, kte_norm: float, c: NDArray[np.float64],
                 p: NDArray[np.float64], r: NDArray[np.float64], y: NDArray[np.float64],
                 sse: float, sst: float) -> float:
    """Estimated error of GridSearchCV's float32 R^2 of one (fold, alpha).

    The float32 kernel, diagonal shift and Cholesky solve perturb the training block by about
    u ||A|| (u the float32 unit roundoff), so the dual coefficients move by about
    kappa u ||c|| with kappa = (lambda_max + alpha) / alpha (lambda_max <= the largest row sum
    of the kernel, which is non-negative). The predictions p = K_test c then move by about
    u (kappa ||K_test|| ||c|| + ||p|| + ||y||), the last two for rounding p and the residuals.
    R^2 = 1 - SSE / SST moves by dSSE / SST + (SSE / SST) dSST / SST, with
    dSSE ~ 2 ||r|| dp + u log2(b) SSE for the float32 sums and dSST ~ u (log2(b) + 2) SST
    plus b delta^2 for the float32 mean off by delta (it enters SST only at second order, but
    near-constant targets have an SST of that order). The stored R^2 rounds once more.
    """
    u = _U32
    b = y.shape[0]
    kappa = (row_sum_max + alpha) / alpha
    c_norm = float(np.linalg.norm(c))
    dp = u * (kappa * kte_norm * c_norm + float(np.linalg.norm(p)) + float(np.linalg.norm(y)))
    logb = math.log2(max(b, 2))
    dsse = 2.0 * float(np.linalg.norm(r)) * dp + dp * dp * b + u * logb * sse
    # The float32 mean is off by up to about u (log2(b) + 8) mean|y| (NumPy's pairwise sum runs
    # eight-wide blocks); a mean off by delta adds b delta^2 to SST exactly.
    delta = u * (logb + 8.0) * float(np.abs(y).mean())
    dsst = u * (logb + 2.0) * sst + b * delta * delta
    r2 = 1.0 - sse / sst
    return float(dsse / sst + (sse / sst) * dsst / sst + u * max(1.0, abs(r2)))


def _training_block(kernel: NDArray[np.float64], start: int, stop: int) -> NDArray[np.float64]:
    """The kernel of the rows outside [start, stop), from four slice copies."""
    rows = kernel.shape[0]
    m = rows - (stop - start)
    block = np.empty((m, m))
    block[:start, :start] = kernel[:start, :start]
    block[:start, start:] = kernel[:start, stop:]
    block[start:, :start] = kernel[stop:, :start]
    block[start:, start:] = kernel[stop:, stop:]
    return block


def _fold_alpha(kernel: NDArray[np.float64], train: NDArray[np.float64],
                train32: NDArray[np.float32], y: NDArray[np.float64], start: int, stop: int,
                alpha: float, row_sum_max: float, kte_norm: float) -> Tuple[float, float]:
    factor = train32.copy()
    factor.flat[:: factor.shape[0] + 1] += np.float32(alpha)
    lapack = _Lapack.get()
    if not lapack.factor(factor):
        return math.nan, math.nan
    y_train = np.concatenate((y[:start], y[stop:]))
    c = lapack.solve(factor, y_train)
    # Mixed-precision refinement: float64 residuals, float32 corrections; each step gains
    # about -log10(kappa u) digits, so a few reach float64 accuracy.
    # It stops where the float64 residual's own rounding leaves nothing to gain.
    previous = math.inf
    for _ in range(_REFINE_STEPS):
        residual = y_train - (train @ c + alpha * c)
        step = lapack.solve(factor, residual)
        c += step
        size = float(np.abs(step).max())
        if size <= 1e-14 * float(np.abs(c).max()) or size > 0.5 * previous:
            break
        previous = size
    if not size <= _REFINED * float(np.abs(c).max()):
        return math.nan, math.nan  # not converged: leave the choice to GridSearchCV
    p = kernel[start:stop, :start] @ c[:start] + kernel[start:stop, stop:] @ c[start:]
    y_test = y[start:stop]
    r = y_test - p
    sse = float(r @ r)
    centred = y_test - y_test.mean()
    sst = float(centred @ centred)
    score = 1.0 - sse / sst
    return score, _error_scale(alpha, row_sum_max, kte_norm, c, p, r, y_test, sse, sst)


_REFINE_STEPS = 8
_REFINED = 1e-10  # relative: far below the float32 errors the scales bound


class _Lapack:
    """SciPy's float32 Cholesky routines through ctypes, which releases the interpreter lock
    for the call (SciPy's own wrappers hold it)."""

    _instance: Optional["_Lapack"] = None

    def __init__(self) -> None:
        # SciPy, threadpoolctl and scikit-learn ship no type information.
        cython_lapack: Any = importlib.import_module("scipy.linalg.cython_lapack")
        api = ctypes.pythonapi
        api.PyCapsule_GetName.restype = ctypes.c_char_p
        api.PyCapsule_GetName.argtypes = [ctypes.py_object]
        api.PyCapsule_GetPointer.restype = ctypes.c_void_p
        api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
        capsules = cython_lapack.__pyx_capi__

        def routine(name: str, args: int) -> Any:
            capsule = capsules[name]
            pointer = api.PyCapsule_GetPointer(capsule, api.PyCapsule_GetName(capsule))
            return ctypes.CFUNCTYPE(None, *([ctypes.c_void_p] * args))(pointer)

        self._potrf = routine("spotrf", 5)  # (uplo, n, a, lda, info)
        self._potrs = routine("spotrs", 8)  # (uplo, n, nrhs, a, lda, b, ldb, info)

    @classmethod
    def get(cls) -> "_Lapack":
        if cls._instance is None:
            cls._instance = cls()
        return cls._instance

    def factor(self, a: NDArray[np.float32]) -> bool:
        """Factorises the symmetric C-contiguous ``a`` in place; False if not positive definite.

        A symmetric matrix in row order is itself in column order, so LAPACK's lower factor
        lands in what NumPy sees as the upper triangle; solve() reads it back the same way."""
        n = ctypes.c_int(a.shape[0])
        info = ctypes.c_int(0)
        uplo = ctypes.c_char(b"L")
        self._potrf(ctypes.byref(uplo), ctypes.byref(n), a.ctypes.data, ctypes.byref(n),
                    ctypes.byref(info))
        return info.value == 0

    def solve(self, factor: NDArray[np.float32], b: NDArray[np.float64]) -> NDArray[np.float64]:
        """``A^-1 b`` in float32 from the factor of ``A``, returned as float64."""
        x = np.array(b, dtype=np.float32)
        n = ctypes.c_int(factor.shape[0])
        one = ctypes.c_int(1)
        info = ctypes.c_int(0)
        uplo = ctypes.c_char(b"L")
        self._potrs(ctypes.byref(uplo), ctypes.byref(n), ctypes.byref(one), factor.ctypes.data,
                    ctypes.byref(n), x.ctypes.data, ctypes.byref(n), ctypes.byref(info))
        return x.astype(np.float64)


def search(points: NDArray[np.float32], threads: Optional[int] = None) -> Optional[Scores]:
    """The scores of every coefficient on ``points`` (rows by columns, float32), or None when
    GridSearchCV's scores cannot be followed (a test fold of one row or with a constant target).

    BLAS is held at one thread while the factorisations run side by side on ``threads``
    threads (default: the usable cores; fewer, and the folds in groups, when the scratch blocks
    would not fit 1 GiB).
    """
    rows = points.shape[0]
    bounds = fold_bounds(rows)
    y = np.asarray(points[:, 0], dtype=np.float64)
    for start, stop in bounds:
        if stop - start < 2:
            return None  # R^2 of one sample is NaN for GridSearchCV
        if np.all(points[start:stop, 0] == points[start, 0]):
            return None  # a constant test target: its R^2 is 1 or 0 by float32 luck
    kernel = rbf_kernel64(points)
    train_rows = rows - (bounds[-1][1] - bounds[-1][0])
    # Folds run in groups whose training blocks (float64 and float32), with a float32 block of
    # scratch per factorisation running, stay within the budget.
    block = 4 * train_rows * train_rows
    cores = threads if threads else _usable_cores()
    group = FOLDS
    while group > 1 and block * (3 * group + min(cores, group * len(ALPHAS))) > _SCRATCH_BYTES:
        group -= 1
    workers = max(1, min(cores, group * len(ALPHAS), _SCRATCH_BYTES // block - 3 * group))

    threadpool_limits: Any = importlib.import_module("threadpoolctl").threadpool_limits
    with threadpool_limits(limits=1, user_api="blas"):
        results = _run_folds(kernel, y, bounds, group, workers)
    scores = np.array([s for s, _ in results]).reshape(FOLDS, len(ALPHAS))
    scales = np.array([e for _, e in results]).reshape(FOLDS, len(ALPHAS))
    return Scores(scores.mean(axis=0), scales.mean(axis=0))


def _run_folds(kernel: NDArray[np.float64], y: NDArray[np.float64],
               bounds: List[Tuple[int, int]], group: int,
               workers: int) -> List[Tuple[float, float]]:
    """(score, error scale) of every (fold, alpha), fold-major."""

    # Per fold: the training block, its largest row sum (bounds its largest eigenvalue) and the
    # spectral-norm bound of the test rows against the training rows.
    def prepare(f: int) -> Tuple[NDArray[np.float64], NDArray[np.float32], float, float]:
        start, stop = bounds[f]
        train = _training_block(kernel, start, stop)
        test = np.concatenate((kernel[start:stop, :start], kernel[start:stop, stop:]), axis=1)
        return (train, train.astype(np.float32), float(train.sum(axis=1).max()),
                _two_norm_bound(test))

    results: List[Tuple[float, float]] = []
    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="corvane-nwe") \
        if workers > 1 else None
    try:
        for first in range(0, FOLDS, group):
            folds = range(first, min(FOLDS, first + group))
            prepared = dict(zip(folds, _map(pool, prepare, folds)))

            def run(task: Tuple[int, int]) -> Tuple[float, float]:
                f, a = task
                start, stop = bounds[f]
                train, train32, row_sum_max, kte_norm = prepared[f]
                return _fold_alpha(kernel, train, train32, y, start, stop, ALPHAS[a],
                                   row_sum_max, kte_norm)

            results.extend(_map(pool, run, [(f, a) for f in folds for a in range(len(ALPHAS))]))
            prepared.clear()
    finally:
        if pool is not None:
            pool.shutdown()
    return results


def _map(pool: Optional[ThreadPoolExecutor], fn: Any, items: Sequence[Any]) -> List[Any]:
    return list(pool.map(fn, items)) if pool is not None else [fn(i) for i in items]


def _usable_cores() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _own_estimators() -> bool:
    """Whether the module reaches scikit-learn's own GridSearchCV and KernelRidge (only then is the
    search here the one the module would run)."""
    import corvane
    KernelRidge: Any = importlib.import_module("sklearn.kernel_ridge").KernelRidge
    GridSearchCV: Any = importlib.import_module("sklearn.model_selection").GridSearchCV
    names = corvane.__dict__
    return names.get("GridSearchCV") is GridSearchCV and names.get("KernelRidge") is KernelRidge


def fast_alpha(points: NDArray[np.float32]) -> Optional[float]:
    """GridSearchCV's coefficient on ``points`` when the scores settle it, else None.

    BLAS is held at one thread while the factorisations run side by side.
    """
    if not _own_estimators():
        return None
    scores = search(points)
    return None if scores is None else scores.choice()


class _DecidedSearch:
    """GridSearchCV for one module call: a fit on ``points`` yields ``alpha`` without fitting, any
    other fit (another thread's call) runs the real search."""

    def __init__(self, points: Any, alpha: float, real: Any, args: Any, kwargs: Any) -> None:
        self._points, self._alpha, self._real = points, alpha, real
        self._args, self._kwargs = args, kwargs
        self.best_params_: Dict[str, float] = {}

    def fit(self, X: Any, y: Any = None, **params: Any) -> "_DecidedSearch":
        if X is self._points and not params:
            self.best_params_ = {"alpha": self._alpha}
        else:
            self.best_params_ = self._real(*self._args, **self._kwargs).fit(X, y, **params).best_params_
        return self


@contextmanager
def decided(points: NDArray[np.float32], alpha: float) -> Iterator[None]:
    """Binds ``corvane.GridSearchCV`` for one module call on ``points``: that call's fit yields
    ``alpha`` without fitting; any other fit (another thread's call) runs the real search."""
    import corvane
    real = corvane.__dict__["GridSearchCV"]

    def search_for(*args: Any, **kwargs: Any) -> _DecidedSearch:
        return _DecidedSearch(points, alpha, real, args, kwargs)

    setattr(corvane, "GridSearchCV", search_for)  # the module calls whatever it is bound to
    try:
        yield
    finally:
        corvane.GridSearchCV = real


def grid_search_alpha(points: NDArray[np.float32]) -> float:
    """The coefficient the module's own search picks on ``points``."""
    KernelRidge: Any = importlib.import_module("sklearn.kernel_ridge").KernelRidge
    GridSearchCV: Any = importlib.import_module("sklearn.model_selection").GridSearchCV
    gs = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(ALPHAS)})
    gs.fit(points, points[:, 0])
    return float(gs.best_params_["alpha"])


__all__: Sequence[Any] = ["ALPHAS", "MARGIN_FACTOR", "Scores", "search", "fold_bounds", "fast_alpha",
                          "decided"]
