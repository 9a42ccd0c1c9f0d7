"""Sphinx configuration for the corvane API reference (built with -W in CI)."""

from __future__ import annotations

import importlib.util
from typing import Any

import corvane_tools

project = "corvane"
author = "corvane developers"
copyright = "2026, corvane developers"
version = release = corvane_tools.__version__

extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
napoleon_numpy_docstring = True
napoleon_google_docstring = False
autodoc_member_order = "bysource"
autodoc_typehints = "signature"
# Keep the aliases' names in signatures instead of their expansions.
autodoc_type_aliases = {"ArrayLike": "numpy.typing.ArrayLike", "NDArray": "numpy.typing.NDArray",
                        "PandasIn": "PandasIn",
                        "TrueRange": "TrueRange", "SeriesLike": "SeriesLike"}
autodoc_default_options = {"members": True, "undoc-members": False}
exclude_patterns = ["_build", "TODO.md"]
html_theme = "alabaster"
suppress_warnings = ["ref.python"]

# The companion modules corvane_tools.batch, .stream and .dask are written separately; document
# each one that is installed, and list the ones that are not rather than failing the build.
COMPANIONS = ("batch", "stream", "dask")


def _companions(app: Any, docname: str, source: list[str]) -> None:
    if docname != "companion":
        return
    parts = []
    for name in COMPANIONS:
        module = f"corvane_tools.{name}"
        title = f"``{module}``"
        parts.append(f"{title}\n{'-' * len(title)}\n")
        if importlib.util.find_spec(module) is not None:
            parts.append(f".. automodule:: {module}\n   :members:\n")
        else:
            parts.append("Not part of this build yet.\n")
    source[0] = source[0].replace(".. companion-modules::", "\n".join(parts))


def setup(app: Any) -> None:
    app.connect("source-read", _companions)
