#!/usr/bin/env python3
"""Write the registry-derived signature blocks of the companion's stubs and typed signatures.

Each indicator's parameter list is stated once, in ``corvane_tools/_registry.py``. This script
renders from it the blocks between ``# <generated: NAME>`` and ``# </generated: NAME>`` markers:

* ``_engine.pyi`` and ``stream.pyi``: every stream type (constructor, parameter attributes,
  update/peek/extend), native and checked;
* ``batch.py``: the ``@overload`` signatures of every batch function (2-D array in, array out; a
  list in, a list out; a DataFrame in, DataFrames out);
* ``dask.py``: the ``@overload`` signatures of ``array`` (halftrend gives a dict of arrays);
* ``polars.py``: the methods of the ``corvane`` expression namespace, one per indicator;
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
# The inputs a DataFrame gives as columns (corvane_tools.indicators._COLUMN_ROLES).
_COLUMN_ROLES = ("open", "high", "low", "close", "volume")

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
    if _kernel_bar(entry):
        return f"{entry.stream}Bar", "Dict[str, _F64]", "Dict[str, _F64]"
    if _keyed(entry):
        return f"{entry.stream}Bar", _arrays(entry), _arrays(entry)
    if _bands(entry):
        return "Tuple[float, float, float]", "_F64", "_F64"
    out = entry.outputs[0]
    array = _ARRAY[out.dtype]
    scalar = "np.float32" if out.dtype == "float32" else "float"
    return _BAR_RESULT.get(entry.stream or "", scalar), array, array


def _kernel_bar(entry: R.Indicator) -> bool:
    """A kernel with several outputs: one bar of its stream is a named tuple ``<Stream>Bar``."""
    return entry.kernel and len(entry.outputs) > 1


def _bar_class(entry: R.Indicator) -> List[str]:
    """The named tuple of one bar, as the native engine makes it."""
    fields = [o.name for o in entry.outputs]
    lines = ["@final", f"class {entry.stream}Bar(structseq[float], Tuple[{', '.join('float' for _ in fields)}]):",
             *_docstring(f"One bar of {entry.stream}, named as corvane_tools.{entry.name}'s columns.", "    "),
             "", "    if sys.version_info >= (3, 10):",
             *textwrap.wrap("__match_args__ = (" + ", ".join(f'"{f}"' for f in fields) + ")", 100,
                            initial_indent="        ", subsequent_indent="            ")]
    for f in fields:
        lines += ["    @property", f"    def {f}(self) -> float: ..."]
    return lines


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


def stream_block(bases: str, native: bool) -> str:
    """The stream types; the native module defines the bar types, stream.pyi takes them from it."""
    bars = [e for e in R.for_surface("stream") if _kernel_bar(e)]
    head: List[List[str]] = []
    if native:
        head = [_bar_class(e) for e in bars]
    elif bars:
        head = [[f"from ._engine import {e.stream}Bar as {e.stream}Bar" for e in bars]]
    classes = head + [_stream_class(e, bases) for e in R.for_surface("stream")]
    return "\n\n".join("\n".join(c) for c in classes) + "\n"


def stream_all_block() -> str:
    names = [e.stream for e in R.for_surface("stream")] + ["HalfTrendBar"]
    names += [f"{e.stream}Bar" for e in R.for_surface("stream") if _kernel_bar(e)]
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


def _batch_outs(entry: R.Indicator) -> Tuple[str, str, str]:
    """The `out` each universe takes: the result's form, for arrays and lists (not DataFrames)."""
    two_d, listed, _ = _batch_results(entry)
    if two_d.startswith("Dict[") or _keyed(entry):
        return ("Optional[Mapping[str, Any]]", "Optional[Sequence[Mapping[str, Any]]]", "None")
    return f"Optional[{two_d}]", f"Optional[Sequence[{two_d}]]", "None"


def _batch_function(entry: R.Indicator) -> List[str]:
    kinds = ("NDArray[Any]", "Sequence[ArrayLike]", "pd.DataFrame")
    lines: List[str] = []
    tail = ["*", "axis: int = ...", "threads: Optional[int] = ...", "nan: str = ...", "placeholders: str = ..."]
    for universe, result, out in zip(kinds, _batch_results(entry), _batch_outs(entry)):
        args = [f"{i.name}: {universe}" for i in entry.inputs] + _params(entry, "...") + tail + [f"out: {out} = ..."]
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
        args += ["*", "axis: int = -1", "threads: Optional[int] = None", "out: Any = None"]
        lines += ["@_with_policy", *_signature(entry.name, args, "Any", "")]
        lines[-1] = lines[-1][:-len(" ...")]
        doc = [f'"""{entry.name} of every series, as :func:`corvane_tools.{entry.name}`.', "",
               entry.summary,
               *_param_docs(entry, "numpy.ndarray, list of series or pandas.DataFrame"),
               "axis, threads, out", "    As for :func:`ewma` (``out`` keyed by output where there are several).", "",
               "Returns", "-------", "numpy.ndarray, list of numpy.ndarray or pandas.DataFrame",
               "    float64, the shape of the series; with several outputs, a dict of them by output.",
               '"""']
        lines += ["    " + d if d else "" for d in doc]
        data = "{" + ", ".join(f'"{i.name}": {i.name}' for i in entry.inputs) + "}"
        params = "{" + ", ".join(f'"{p.name}": {p.name}' for p in entry.params) + "}"
        lines += _kernel_body(entry.name, f"{data}, {params}, axis, threads, out") + ["", ""]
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
        for frame_in, frame_out in (("PandasIn", pandas_out), ("PolarsIn", "pl." + pandas_out[3:])):
            lines += ["@overload", *_signature(entry.name, [f"{first}: {frame_in}", *(f"{n}: Any = ..." for n in rest),
                                                            *[_param(p, "...") for p in entry.params], *policy],
                                               frame_out, "")]
        lines += ["@overload", *_signature(entry.name, [f"{n}: ArrayLike" for n in [first, *rest]]
                                           + [_param(p, "...") for p in entry.params] + policy, array_out, "")]
        defaults = {i.name: repr(i.default) if i.choices else "None" for i in entry.inputs}
        args = [f"{first}: Any", *(f"{n}: Any = {defaults[n]}" for n in rest), *params]
        lines += ["@_policy.applies()", *_signature(entry.name, args, "Any", "")]
        lines[-1] = lines[-1][:-len(" ...")]
        outputs = ", ".join(f'``"{o.name}"``' for o in entry.outputs)
        doc = [f'"""{entry.summary}', "",
               f"Warm-up: {entry.warmup_text}. A DataFrame as ``{first}`` gives the "
               + "/".join(i.role for i in entry.inputs if i.role in _COLUMN_ROLES) + " columns.",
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


# --- polars.py --------------------------------------------------------------------------------

_POLARS_OUT = {"float32": "Float32", "float64": "Float64", "flag": "Int64"}


def polars_block() -> str:
    """The methods of the ``corvane`` expression namespace: one per function-surface indicator."""
    lines: List[str] = []
    for entry in R.for_surface("function"):
        first, rest = entry.inputs[0], entry.inputs[1:]
        args = ["self"]
        for i in rest:
            if i.choices:
                kind = "Union[IntoInput, Literal[" + ", ".join(repr(c) for c in i.choices) + "]]"
                args.append(f"{i.name}: {kind} = {i.default!r}")
            else:
                args.append(f"{i.name}: IntoInput")
        for p in entry.params:
            if p.default_text:  # a default that depends on the machine: the function's own
                kind = f"Optional[{_KIND[p.kind]}]" if p.nullable else _KIND[p.kind]
                args.append(f"{p.name}: {kind} = _UNSET")
            else:
                args.append(_param(p, "literal"))
        args.append("**options: Any")
        lines += _signature(entry.name, args, "pl.Expr", "    ")
        lines[-1] = lines[-1][:-len(" ...")]
        outputs = entry.output_names
        if len(outputs) == 1:
            result = f"A {_POLARS_OUT[entry.outputs[0].dtype]} expression, one value per row."
        else:
            result = "A struct expression of the fields " + ", ".join(f"``{o}``" for o in outputs) + "."
        doc = [f'"""{entry.summary}', "",
               f"The expression is ``{first.name}`` ({first.doc}). Inside ``.over(symbol)`` each "
               f"symbol's rows are one series; rows where :func:`corvane_tools.{entry.name}` gives NaN "
               "are null."]
        doc += ["", "Parameters", "----------"]
        for i in rest:
            doc += [f"{i.name} : polars.Expr or str", f"    {i.doc[:1].upper() + i.doc[1:]}: an expression or "
                    "a column name" + (f" (or one of {', '.join(repr(c) for c in i.choices)})" if i.choices
                                       else "") + "."]
        for p in entry.params:
            default = "" if p.required else f", default {p.default_text or repr(p.default)}"
            doc += [f"{p.name} : {_KIND[p.kind]}{default}", f"    {p.doc} ({p.range_text()})."]
        doc += ["**options", f"    Keyword options of :func:`corvane_tools.{entry.name}`, passed on.", "",
                "Returns", "-------", "polars.Expr", f"    {result}", '"""']
        for d in doc:
            lines += textwrap.wrap(d, 100, initial_indent="        ", subsequent_indent="        " +
                                   " " * (len(d) - len(d.lstrip())), break_on_hyphens=False) if d else [""]
        named = ", ".join(f'"{n}": {n}' for n in [i.name for i in rest] + list(entry.param_names))
        lines += textwrap.wrap(f"return _expression({entry.name!r}, self._expr, {{{named}}}, options)", 110,
                               initial_indent="        ", subsequent_indent=" " * 12,
                               break_long_words=False, break_on_hyphens=False) + [""]
    return "\n".join(lines).rstrip("\n") + "\n"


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
    # The kernels' results are typed Dict[str, NDArray[np.float64]], the same for every kernel.
    for entry in (e for e in R.INDICATORS.values() if _keyed(e) and not e.kernel):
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
        PACKAGE / "_engine.pyi": {"stream types": lambda: stream_block("_Stream", True)},
        PACKAGE / "stream.pyi": {"stream classes": lambda: stream_block("_Stream, metaclass=_Checked", False),
                                 "stream all": stream_all_block},
        PACKAGE / "batch.py": {**batch, "batch kernels": batch_kernels_block},
        PACKAGE / "indicators.py": {"kernel functions": kernel_functions_block},
        PACKAGE / "__init__.py": {"indicator names": names_block},
        PACKAGE / "_typing.py": {"keyed results": arrays_block},
        PACKAGE / "dask.py": {"dask array": dask_block},
        PACKAGE / "polars.py": {"expression methods": polars_block},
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
