"""Types the companion's results are described by, for type checkers and for annotations.

The ``TypedDict`` of each indicator with results by key is generated from the indicator registry by
``scripts/gen_stubs.py``.
"""

from __future__ import annotations

from typing import TypedDict

import numpy as np
from numpy.typing import NDArray

__all__ = ["HalftrendArrays"]


# <generated: keyed results>
class HalftrendArrays(TypedDict):
    """The arrays of halftrend's result, by key (the keys of :func:`corvane.halftrend`).

    One array per output: 1-D for one series, (symbols, bars) for a 2-D universe,
    (symbols,) for one tick of a stream of many symbols."""

    halftrend: NDArray[np.float32]
    atrHigh: NDArray[np.float32]
    atrLow: NDArray[np.float32]
    arrowUp: NDArray[np.float32]
    arrowDown: NDArray[np.float32]
    buy: NDArray[np.int_]
    sell: NDArray[np.int_]
# </generated: keyed results>
