"""Tools around :mod:`corvane`: pandas in and out, checks, batches of symbols, live bars.

Every path computes with the same native kernels as :mod:`corvane` itself, so its results carry
the module's bits.
"""

from __future__ import annotations

from importlib import import_module
from importlib.metadata import PackageNotFoundError, version
from typing import Any

try:
    __version__: str = version("corvane")
except PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

_SUBMODULES = ("batch", "stream", "dask", "chart")


def __getattr__(name: str) -> Any:
    # Submodules load on first use: the Dask and chart layers pull in optional dependencies.
    if name in _SUBMODULES:
        return import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
