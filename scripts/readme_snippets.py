#!/usr/bin/env python3
"""Type-check every ```python block of README.md with ``mypy --strict``.

Each block becomes one module of a temporary package, its lines at their README line numbers (so
mypy's messages point into README.md). Names a block uses without defining (the user's own data,
such as ``highs``) get the typed stand-ins of ``STAND_INS``, declared on line 1 with private
imports, so a block that forgets an import of its own still fails. A name with no stand-in is an
error: define it in the README or add its stand-in here.

Usage: ``python scripts/readme_snippets.py [--readme README.md] [--out DIR] [--no-mypy]``.
"""

from __future__ import annotations

import argparse
import ast
import builtins
import re
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict, List, Sequence, Set, Tuple

ROOT = Path(__file__).resolve().parent.parent

# The user's own data in the README's examples, as the text around them describes it.
STAND_INS: Dict[str, str] = {
    "highs": "_NDArray[_np.float32]",         # (symbols, bars), like closes
    "lows": "_NDArray[_np.float32]",
    "tr": "_NDArray[_np.float32]",
    "aapl": "_NDArray[_np.float64]",          # one listing's closes
    "new_listing": "_NDArray[_np.float64]",
}
# Third-party packages whose functions have no annotations (strict mode refuses calls to them).
UNTYPED_PACKAGES = ("dask", "distributed")
_PRELUDE = "import numpy as _np; from numpy.typing import NDArray as _NDArray"

_FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.S | re.M)


def blocks(text: str) -> List[Tuple[int, str]]:
    """(first line number, source) of every ```python block."""
    found = []
    for match in _FENCE.finditer(text):
        first = text.count("\n", 0, match.start(1)) + 1
        found.append((first, match.group(1)))
    return found


def undefined(source: str) -> Set[str]:
    """Names a block reads but never binds (builtins aside)."""
    tree = ast.parse(source)
    bound: Set[str] = set()
    read: Set[str] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            (read if isinstance(node.ctx, ast.Load) else bound).add(node.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            bound.update((a.asname or a.name).split(".")[0] for a in node.names)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            bound.add(node.name)
        elif isinstance(node, ast.arg):
            bound.add(node.arg)
    return read - bound - set(dir(builtins))


def module_text(first: int, source: str) -> str:
    missing = sorted(undefined(source))
    unknown = [n for n in missing if n not in STAND_INS]
    if unknown:
        raise SystemExit(f"README.md:{first}: the block uses {', '.join(unknown)} without defining "
                         "it; define it in the block or add a stand-in to scripts/readme_snippets.py")
    head = "; ".join([_PRELUDE] + [f"{n}: {STAND_INS[n]}" for n in missing])
    return head + "\n" * (first - 1) + source


def write(readme: Path, out: Path) -> List[Path]:
    out.mkdir(parents=True, exist_ok=True)
    (out / "__init__.py").write_text("")
    paths = []
    for first, source in blocks(readme.read_text()):
        path = out / f"readme_line_{first}.py"
        path.write_text(module_text(first, source))
        paths.append(path)
    if not paths:
        raise SystemExit(f"{readme}: no ```python blocks found")
    return paths


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--readme", type=Path, default=ROOT / "README.md")
    parser.add_argument("--out", type=Path, help="where to write the package (default: a temporary directory)")
    parser.add_argument("--no-mypy", action="store_true", help="only write the modules")
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as tmp:
        out = args.out or Path(tmp) / "readme_snippets"
        paths = write(args.readme.resolve(), out)
        print(f"{len(paths)} README snippets in {out}")
        if args.no_mypy:
            return 0
        # Run from the package's parent, away from the source tree: the installed packages are checked.
        # Messages name readme_line_N.py:LINE, where LINE is README.md's own line number.
        # dask and distributed have no annotations on Client, LocalCluster or from_array: calling them
        # is not the snippet's fault, and every other strict check stays on.
        untyped = [f"--untyped-calls-exclude={m}" for m in UNTYPED_PACKAGES]
        done = subprocess.run([sys.executable, "-m", "mypy", "--strict", *untyped, "--no-incremental", "-p", out.name],
                              cwd=out.parent)
        return done.returncode


if __name__ == "__main__":
    sys.exit(main())
