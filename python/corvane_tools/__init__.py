"""Tools around :mod:`corvane`: pandas in and out, checks, batches of symbols, live bars, charts.

Every path computes with the same native kernels as :mod:`corvane` itself, so its results carry
the module's bits.
"""

from __future__ import annotations

from importlib import import_module
from importlib.metadata import PackageNotFoundError, version
from typing import TYPE_CHECKING, Any

try:
    __version__: str = version("corvane")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

# The indicator functions load on first use too: they import corvane, whose start-up imports
# scikit-learn (over a second), which the batch and stream layers do not need. The names are the
# registry's, written out by scripts/gen_stubs.py because the registry needs NumPy.
# <generated: indicator names>
if TYPE_CHECKING:
    from .indicators import (HALFTREND_COLUMNS, SWING_COLUMNS, adx, atr, bollinger, cci, donchian,
                             ema, ema2, ewma, halftrend, keltner, macd, obv, range_filter,
                             range_size, rsi, run_nwe, sarvinto_swing, sma, stochastic, supertrend,
                             tema3, true_range, vwap, williams_r)

_INDICATORS = frozenset(("ewma", "ema2", "tema3", "ema", "sma", "range_size", "range_filter",
                         "sarvinto_swing", "halftrend", "true_range", "atr", "williams_r", "cci",
                         "macd", "rsi", "obv", "adx", "keltner", "supertrend", "vwap", "donchian",
                         "bollinger", "stochastic", "run_nwe", "HALFTREND_COLUMNS",
                         "SWING_COLUMNS"))

__all__ = ["__version__", "ewma", "ema2", "tema3", "ema", "sma", "range_size", "range_filter",
           "sarvinto_swing", "halftrend", "true_range", "atr", "williams_r", "cci", "macd", "rsi",
           "obv", "adx", "keltner", "supertrend", "vwap", "donchian", "bollinger", "stochastic",
           "run_nwe", "HALFTREND_COLUMNS", "SWING_COLUMNS"]
# </generated: indicator names>

_SUBMODULES = ("batch", "stream", "dask", "chart", "polars")


def __getattr__(name: str) -> Any:
    # Submodules load on first use: the Dask and chart layers pull in optional dependencies.
    if name in _SUBMODULES:
        return import_module(f"{__name__}.{name}")
    if name in _INDICATORS:
        return getattr(import_module(f"{__name__}.indicators"), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | _INDICATORS | set(_SUBMODULES))
