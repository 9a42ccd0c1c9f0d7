"""run_nwe step by step: float32 differences squared by libm's powf, double distances, libm's exp,
float32 weights and products, double sums, then a running trailing mean over five."""
import ctypes
import ctypes.util

import numpy as np

_libm = ctypes.CDLL(ctypes.util.find_library("m") or "libm.so.6")
_powf = _libm.powf
_powf.restype = ctypes.c_float
_powf.argtypes = [ctypes.c_float, ctypes.c_float]
_exp = _libm.exp
_exp.restype = ctypes.c_double
_exp.argtypes = [ctypes.c_double]

GRID = [0.5, 1.5, 2.5, 3.0, 3.5, 5.0]


def coefficient(indata):
    """The grid search the module runs, on the same data."""
    from sklearn.kernel_ridge import KernelRidge
    from sklearn.model_selection import GridSearchCV

    search = GridSearchCV(KernelRidge(kernel="rbf"), {"alpha": list(GRID)})
    search.fit(indata, indata[:, 0])
    return float(search.best_params_["alpha"])


def _divide(a, b):
    with np.errstate(all="ignore"):
        return float(np.float64(a) / np.float64(b))


def raw_estimates(indata, alpha):
    """The kernel regression of column 0 with the coefficient rounded to float32."""
    x = np.asarray(indata)
    n, d = x.shape
    neg_alpha = float(-np.float32(alpha))
    raw = np.empty(n, dtype=np.float32)
    for i in range(n):
        weighted_sum = 0.0
        weight_sum = 0.0
        for j in range(n):
            distance = 0.0
            for k in range(d):
                diff = np.float32(x[j, k]) - np.float32(x[i, k])
                distance += float(_powf(float(diff), 2.0))
            weight = np.float32(_exp(neg_alpha * distance))
            weight_sum += float(weight)
            weighted_sum += float(weight * np.float32(x[j, 0]))
        raw[i] = np.float32(_divide(weighted_sum, weight_sum))
    return raw


def trailing_mean(raw):
    out = np.empty(len(raw), dtype=np.float32)
    running_sum = 0.0
    for i in range(len(raw)):
        running_sum += float(raw[i])
        if i >= 5:
            running_sum -= float(raw[i - 5])
        out[i] = np.float32(_divide(running_sum, min(i + 1, 5)))
    return out


def smooth(indata, alpha):
    return trailing_mean(raw_estimates(indata, alpha))


def run_nwe(indata):
    return smooth(indata, coefficient(indata))


_powf_each = np.frompyfunc(lambda v: _powf(float(v), 2.0), 1, 1)
_exp_each = np.frompyfunc(_exp, 1, 1)


def raw_estimates_by_row(indata, alpha):
    """raw_estimates with each row's inner loops as whole-array steps in the same order and precision
    (libm still called per element), fast enough for inputs large enough to be split across threads."""
    x = np.asarray(indata, dtype=np.float32)
    n, d = x.shape
    neg_alpha = float(-np.float32(alpha))
    target = x[:, 0]
    raw = np.empty(n, dtype=np.float32)
    for i in range(n):
        diff = x - x[i]  # float32
        distance = np.zeros(n)
        for k in range(d):  # column by column, in order
            distance = distance + _powf_each(diff[:, k]).astype(np.float64)
        weight = _exp_each(neg_alpha * distance).astype(np.float64).astype(np.float32)
        product = weight * target  # float32
        # cumulative sums add strictly in order of j
        weight_sum = np.cumsum(weight.astype(np.float64))[-1]
        weighted_sum = np.cumsum(product.astype(np.float64))[-1]
        raw[i] = np.float32(_divide(weighted_sum, weight_sum))
    return raw
