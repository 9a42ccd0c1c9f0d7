"""Sphinx configuration for the corvane API reference (built with -W in CI)."""

from __future__ import annotations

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
exclude_patterns = ["_build"]
html_theme = "alabaster"
suppress_warnings = ["ref.python"]
