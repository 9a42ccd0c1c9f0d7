#!/usr/bin/env python3
"""Write the registry-derived signature blocks of the companion's stubs and typed signatures.

Each indicator's parameter list is stated once, in ``corvane_tools/_registry.py``. This script
renders from it the blocks between ``# <generated: NAME>`` and ``# </generated: NAME>`` markers:

* ``_engine.pyi`` and ``stream.pyi``: every stream type (constructor, parameter attributes,
  update/peek/extend), native and checked;
* ``batch.py``: the ``@overload`` signatures of every batch function (2-D array in, array out; a
  list in, a list out; a DataFrame in, DataFrames out);
* ``dask.py``: the ``@overload`` signatures of ``array`` (halftrend gives a dict of arrays);
* ``_typing.py``: the ``TypedDict`` of the arrays of each indicator with keyed results
  (``HalftrendArrays``).

The hand-written rest of those files is checked against the run time by ``mypy.stubtest``.

Usage: ``python scripts/gen_stubs.py`` rewrites the blocks; ``--check`` only reports (exit 1) the
files whose blocks are stale.
"""

from __future__ import annotations

import argparse
import difflib
import re
import sys
import textwrap
from pathlib import Path
from typing import Callable, Dict, List, Sequence, Tuple

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "corvane_tools"
sys.path.insert(0, str(ROOT / "python"))  # the tree's registry, not an installed one

from corvane_tools import _registry as R  # noqa: E402

_DTYPE = {"float32": "np.float32", "float64": "np.float64", "flag": "np.int_"}
_ARRAY = {"float32": "_F32", "float64": "_F64"}
_KIND = {"int": "int", "float": "float", "str": "str"}

# What a single-series stream gives for one bar where it is not the output's scalar: Ema has no
# value before its first full window.
_BAR_RESULT = {"Ema": "Optional[float]"}


def _bands(entry: R.Indicator) -> bool:
    return entry.output_names == ("high_band", "low_band", "filter")


def _keyed(entry: R.Indicator) -> bool:
    """Results by key (a dict of arrays), as halftrend's and those of kernels with several outputs."""
    return len(entry.outputs) > 1 and not _bands(entry)


def _kernels(surface: str) -> Tuple[R.Indicator, ...]:
    return tuple(e for e in R.for_surface(surface) if e.kernel)


def _function_of(entry: R.Indicator) -> str:
    return f"corvane.{entry.module}" if entry.module else f"corvane_tools.{entry.name}"


def _arrays(entry: R.Indicator) -> str:
    """The TypedDict of a keyed indicator's arrays (in _typing.py)."""
    return entry.name.capitalize() + "Arrays"


def _param(p: R.Param, default: str) -> str:
    kind = _KIND[p.kind]
    if p.nullable:
        kind = f"Optional[{kind}]"
    if p.required:
        return f"{p.name}: {kind}"
    return f"{p.name}: {kind} = {default if default == '...' else repr(p.default)}"


def _params(entry: R.Indicator, default: str) -> List[str]:
    return [_param(p, default) for p in entry.params]


def _signature(name: str, args: Sequence[str], result: str, indent: str) -> List[str]:
    """One ``def ...: ...``, wrapped after a comma to stay within 110 columns."""
    pieces = [arg + ", " for arg in args[:-1]] + [f"{args[-1]}) -> {result}: ..."]
    lines, current = [], f"{indent}def {name}("
    pad = " " * len(current)
    for k, piece in enumerate(pieces):
        if k and len(current.rstrip()) + len(piece) > 110:
            lines.append(current.rstrip())
            current = pad
        current += piece
    return lines + [current]


def _docstring(text: str, indent: str) -> List[str]:
    lines = textwrap.wrap(f'"""{text}"""', 100 - len(indent))
    return [indent + line for line in lines]


# --- stream.pyi -------------------------------------------------------------------------------

def _stream_results(entry: R.Indicator) -> Tuple[str, str, str]:
    """(one bar of one series, one tick of N symbols, a block)."""
    if entry.kernel and len(entry.outputs) > 1:
        return "Tuple[" + ", ".join("float" for _ in entry.outputs) + "]", "Dict[str, _F64]", "Dict[str, _F64]"
    if _keyed(entry):
        return f"{entry.stream}Bar", _arrays(entry), _arrays(entry)
    if _bands(entry):
        return "Tuple[float, float, float]", "_F64", "_F64"
    out = entry.outputs[0]
    array = _ARRAY[out.dtype]
    scalar = "np.float32" if out.dtype == "float32" else "float"
    return _BAR_RESULT.get(entry.stream or "", scalar), array, array


def _stream_class(entry: R.Indicator, bases: str) -> List[str]:
    assert entry.stream is not None
    array = _ARRAY[entry.dtype.name]
    names = [i.name for i in entry.inputs]
    bar, tick, block = _stream_results(entry)
    lines = ["@final", f"class {entry.stream}({bases}):",
             *_docstring(f"Incremental :func:`{_function_of(entry)}`. {entry.summary}", "    "), ""]
    for p in entry.params:
        lines += ["    @property", f"    def {p.name}(self) -> {_KIND[p.kind]}: ..."]
    ctor = ["cls", *_params(entry, "literal"), "*", "symbols: Optional[int] = None"]
    if "_Checked" in bases:  # the companion's classes follow the data policy
        ctor += [f"nan: str = {R.NAN.default!r}", f"placeholders: str = {R.PLACEHOLDERS.default!r}"]
    lines += _signature("__new__", ctor, "Self", "    ")
    for method in ("update", "peek"):
        lines += ["    @overload"]
        lines += _signature(method, ["self", *(f"{n}: _Real" for n in names), "*", "mask: None = None"],
                            bar, "    ")
        lines += ["    @overload"]
        lines += _signature(method, ["self", *(f"{n}: {array}" for n in names), "*", "mask: _Mask = None"],
                            tick, "    ")
    lines += _signature("extend", ["self", *(f"{n}: {array}" for n in names), "*", "mask: _Mask = None"],
                        block, "    ")
    return lines


def stream_block(bases: str) -> str:
    classes = [_stream_class(e, bases) for e in R.for_surface("stream")]
    return "\n\n".join("\n".join(c) for c in classes) + "\n"


def stream_all_block() -> str:
    names = [e.stream for e in R.for_surface("stream")] + ["HalfTrendBar"]
    text = "__all__ = [" + ", ".join(f'"{n}"' for n in names) + "]"
    return "\n".join(textwrap.wrap(text, 110, subsequent_indent=" " * 11, break_on_hyphens=False)) + "\n"


# --- batch.py ---------------------------------------------------------------------------------

def _batch_results(entry: R.Indicator) -> Tuple[str, str, str]:
    """(2-D array in, list in, DataFrame in)."""
    if entry.kernel and len(entry.outputs) > 1:
        return "Dict[str, NDArray[np.float64]]", "List[Dict[str, NDArray[np.float64]]]", "Dict[str, pd.DataFrame]"
    if _keyed(entry):
        return _arrays(entry), f"List[{_arrays(entry)}]", "Dict[str, pd.DataFrame]"
    if _bands(entry):
        return "NDArray[np.float64]", "List[NDArray[np.float64]]", "Dict[str, pd.DataFrame]"
    one = f"NDArray[{_DTYPE[entry.outputs[0].dtype]}]"
    return one, f"List[{one}]", "pd.DataFrame"


def _batch_function(entry: R.Indicator) -> List[str]:
    kinds = ("NDArray[Any]", "Sequence[ArrayLike]", "pd.DataFrame")
    lines: List[str] = []
    tail = ["*", "axis: int = ...", "threads: Optional[int] = ...", "nan: str = ...", "placeholders: str = ..."]
    for universe, result in zip(kinds, _batch_results(entry)):
        args = [f"{i.name}: {universe}" for i in entry.inputs] + _params(entry, "...") + tail
        lines += ["@overload", *_signature(entry.name, args, result, "")]
    return lines


def batch_block(name: str) -> str:
    return "\n".join(_batch_function(R.get(name))) + "\n"


def _param_docs(entry: R.Indicator, inputs: str) -> List[str]:
    lines = ["", "Parameters", "----------"]
    for i in entry.inputs:
        lines += [f"{i.name} : {inputs}", f"    {i.doc[:1].upper() + i.doc[1:]}."]
    for p in entry.params:
        default = "" if p.required else f", default {p.default!r}"
        lines += [f"{p.name} : {_KIND[p.kind]}{default}", f"    {p.doc} ({p.range_text()})."]
    return lines


def _kernel_body(name: str, call: str, indent: str = "    ") -> List[str]:
    return [f"{indent}return _kernel({name!r}, {call})"]


def batch_kernels_block() -> str:
    lines: List[str] = []
    entries = _kernels("batch")
    if entries:
        lines += ["__all__ += [" + ", ".join(f'"{e.name}"' for e in entries) + "]", ""]
    for entry in entries:
        lines += _batch_function(entry)
        args = [f"{i.name}: Universe" for i in entry.inputs]
        args += [_param(p, "literal") for p in entry.params]
        args += ["*", "axis: int = -1", "threads: Optional[int] = None"]
        lines += ["@_with_policy", *_signature(entry.name, args, "Any", "")]
        lines[-1] = lines[-1][:-len(" ...")]
        doc = [f'"""{entry.name} of every series, as :func:`corvane_tools.{entry.name}`.', "",
               entry.summary,
               *_param_docs(entry, "numpy.ndarray, list of series or pandas.DataFrame"),
               "axis, threads", "    As for :func:`ewma`.", "",
               "Returns", "-------", "numpy.ndarray, list of numpy.ndarray or pandas.DataFrame",
               "    float64, the shape of the series; with several outputs, a dict of them by output.",
               '"""']
        lines += ["    " + d if d else "" for d in doc]
        data = "{" + ", ".join(f'"{i.name}": {i.name}' for i in entry.inputs) + "}"
        params = "{" + ", ".join(f'"{p.name}": {p.name}' for p in entry.params) + "}"
        lines += _kernel_body(entry.name, f"{data}, {params}, axis, threads") + ["", ""]
    return "\n".join(lines).rstrip("\n") + "\n" if lines else ""


def kernel_functions_block() -> str:
    lines: List[str] = []
    for entry in _kernels("function"):
        first, rest = entry.inputs[0].name, [i.name for i in entry.inputs[1:]]
        params = [_param(p, "literal") for p in entry.params]
        one = len(entry.outputs) == 1
        pandas_out = "pd.Series" if one else "pd.DataFrame"
        array_out = "NDArray[np.float64]" if one else "Dict[str, NDArray[np.float64]]"
        policy = ["*", "nan: str = ...", "placeholders: str = ..."]
        lines += ["@overload", *_signature(entry.name, [f"{first}: PandasIn", *(f"{n}: Any = ..." for n in rest),
                                                        *[_param(p, "...") for p in entry.params], *policy],
                                           pandas_out, "")]
        lines += ["@overload", *_signature(entry.name, [f"{n}: ArrayLike" for n in [first, *rest]]
                                           + [_param(p, "...") for p in entry.params] + policy, array_out, "")]
        args = [f"{first}: Any", *(f"{n}: Any = None" for n in rest), *params]
        lines += ["@_policy.applies()", *_signature(entry.name, args, "Any", "")]
        lines[-1] = lines[-1][:-len(" ...")]
        outputs = ", ".join(f'``"{o.name}"``' for o in entry.outputs)
        doc = [f'"""{entry.summary}', "",
               f"Warm-up: {entry.warmup_text}. A DataFrame as ``{first}`` gives the "
               + "/".join(i.role for i in entry.inputs) + " columns.",
               *_param_docs(entry, "Series, DataFrame, array or list"), "",
               "Returns", "-------",
               f"Series named {outputs} or float64 ndarray" if one else
               f"DataFrame with columns {outputs}, or a dict of float64 ndarrays",
               "    One value per bar.", '"""']
        lines += ["    " + d if d else "" for d in doc]
        inputs = "(" + ", ".join([first, *rest]) + ("," if not rest else "") + ")"
        params_dict = "{" + ", ".join(f'"{p.name}": {p.name}' for p in entry.params) + "}"
        lines += _kernel_body(entry.name, f"{inputs}, {params_dict}") + ["", ""]
    return "\n".join(lines).rstrip("\n") + "\n" if lines else ""


# --- dask.py ----------------------------------------------------------------------------------

def dask_block() -> str:
    entries = R.for_surface("dask")
    tail = ["*data_and_params: Any", "axis: int = ...", "threads: Optional[int] = ...",
            "nan: Optional[str] = ...", "placeholders: Optional[str] = ...", "**params: Any"]
    lines: List[str] = []
    for keyed in (True, False):
        names = [e.name for e in entries if _keyed(e) == keyed]
        if names:
            literal = "Literal[" + ", ".join(f'"{n}"' for n in names) + "]"
            result = "Dict[str, da.Array]" if keyed else "da.Array"
            lines += ["@overload", *_signature("array", [f"name: {literal}", *tail], result, "")]
    lines += ["@overload", *_signature("array", ["name: str", *tail], "Union[da.Array, Dict[str, da.Array]]", "")]
    return "\n".join(lines) + "\n"


# --- _typing.py -------------------------------------------------------------------------------

def arrays_block() -> str:
    classes = []
    for entry in (e for e in R.INDICATORS.values() if _keyed(e)):
        lines = [f"class {_arrays(entry)}(TypedDict):",
                 f'    """The arrays of {entry.name}\'s result, by key (the keys of :func:`corvane.{entry.module}`).',
                 "",
                 "    One array per output: 1-D for one series, (symbols, bars) for a 2-D universe,",
                 '    (symbols,) for one tick of a stream of many symbols."""', ""]
        lines += [f"    {o.name}: NDArray[{_DTYPE[o.dtype]}]" for o in entry.outputs]
        classes.append("\n".join(lines) + "\n")
    return "\n\n".join(classes)


# --- __init__.py -----------------------------------------------------------------------------

def names_block() -> str:
    names = [e.name for e in R.for_surface("function")] + ["HALFTREND_COLUMNS", "SWING_COLUMNS"]

    def wrapped(head: str, items: List[str], tail: str, indent: int) -> List[str]:
        text = head + ", ".join(items) + tail
        return textwrap.wrap(text, 100, subsequent_indent=" " * indent, break_on_hyphens=False)

    quoted = [f'"{n}"' for n in names]
    lines = ["if TYPE_CHECKING:", *wrapped("    from .indicators import (", sorted(names), ")", 29), ""]
    lines += wrapped("_INDICATORS = frozenset((", quoted, "))", 25) + [""]
    lines += wrapped("__all__ = [", ['"__version__"', *quoted], "]", 11)
    return "\n".join(lines) + "\n"


# --- the files --------------------------------------------------------------------------------

def blocks() -> Dict[Path, Dict[str, Callable[[], str]]]:
    batch = {f"batch {e.name}": (lambda n=e.name: batch_block(n)) for e in R.for_surface("batch")
             if not e.kernel}
    return {
        # The native types, and the classes of corvane_tools.stream that check parameters first.
        PACKAGE / "_engine.pyi": {"stream types": lambda: stream_block("_Stream")},
        PACKAGE / "stream.pyi": {"stream classes": lambda: stream_block("_Stream, metaclass=_Checked"),
                                 "stream all": stream_all_block},
        PACKAGE / "batch.py": {**batch, "batch kernels": batch_kernels_block},
        PACKAGE / "indicators.py": {"kernel functions": kernel_functions_block},
        PACKAGE / "__init__.py": {"indicator names": names_block},
        PACKAGE / "_typing.py": {"keyed results": arrays_block},
        PACKAGE / "dask.py": {"dask array": dask_block},
    }


_MARKED = re.compile(r"^(?P<indent>[ \t]*)# <generated: (?P<name>[^>]+)>\n(?P<body>.*?)^(?P=indent)"
                     r"# </generated: (?P=name)>\n", re.S | re.M)


def render(path: Path, makers: Dict[str, Callable[[], str]]) -> str:
    text = path.read_text()
    seen: List[str] = []

    def fill(match: "re.Match[str]") -> str:
        name = match["name"]
        if name not in makers:
            raise SystemExit(f"{path.relative_to(ROOT)}: no generator for block {name!r}")
        seen.append(name)
        head = f"{match['indent']}# <generated: {name}>\n"
        return head + makers[name]() + f"{match['indent']}# </generated: {name}>\n"

    text = _MARKED.sub(fill, text)
    missing = sorted(set(makers) - set(seen))
    if missing:
        raise SystemExit(f"{path.relative_to(ROOT)}: no marked block for {', '.join(missing)}; add "
                         "'# <generated: NAME>' / '# </generated: NAME>' lines where it belongs")
    return text


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="report stale files instead of writing")
    args = parser.parse_args(argv)
    stale = []
    for path, makers in blocks().items():
        old = path.read_text()
        new = render(path, makers)
        if new == old:
            continue
        stale.append(path)
        if args.check:
            rel = str(path.relative_to(ROOT))
            sys.stdout.writelines(difflib.unified_diff(old.splitlines(True), new.splitlines(True), rel, rel))
        else:
            path.write_text(new)
            print(f"wrote {path.relative_to(ROOT)}")
    if args.check and stale:
        print(f"\n{len(stale)} file(s) out of date with the registry: run python scripts/gen_stubs.py",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
