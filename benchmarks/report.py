"""What every benchmark script shares around the timer: options, the section it returns, number
formats, machine facts, and the `main` that runs one script alone."""

from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import platform
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence

import timer

HERE = os.path.dirname(os.path.abspath(__file__))
#: Generated files of a full run (json, png); git-ignored. RESULTS.md is the checked-in report.
OUT = os.path.join(HERE, "out")
QUICK_OUT = os.path.join(tempfile.gettempdir(), "corvane-bench-quick")


@dataclass
class Options:
    quick: bool = False
    repeat: int = 7
    sample: float = 0.05  # seconds per timed sample
    budget: float = 10.0  # seconds one call may take before larger sizes are skipped
    max_n: float = 1e6
    nwe_max_n: int = 4000
    only: str = ""  # case names within the functions section
    out: str = OUT
    extra: Dict[str, Any] = field(default_factory=dict)  # a script's own arguments

    @property
    def mem_max_n(self) -> float:
        return min(self.max_n, 1e6)


@dataclass
class Section:
    key: str  # the script's name, e.g. "batch"
    markdown: str  # starts with the section's own "## " heading
    data: Dict[str, Any]
    files: List[str] = field(default_factory=list)  # generated files beside the json

    def to_json(self) -> Dict[str, Any]:
        return {"key": self.key, "markdown": self.markdown, "data": self.data, "files": self.files}


def add_common_args(p: argparse.ArgumentParser) -> None:
    p.add_argument("--quick", action="store_true",
                   help="smaller sizes, 3 rounds, short samples, into a scratch folder")
    p.add_argument("--repeat", type=int, default=None, help="rounds per measurement (default 7, quick 3)")
    p.add_argument("--sample", type=float, default=None, help="seconds per sample (default 0.05, quick 0.01)")
    p.add_argument("--budget", type=float, default=None,
                   help="seconds one call may take before larger sizes are skipped (default 10, quick 1)")
    p.add_argument("--max-n", type=float, default=None, help="largest series length (default 1e6, quick 1e5)")
    p.add_argument("--nwe-max-n", type=int, default=None, help="largest run_nwe n (default 4000, quick 1000)")
    p.add_argument("--only", default="", help="comma-separated case names of the functions section")
    p.add_argument("--out", default=None,
                   help=f"folder for generated files (default {os.path.relpath(OUT)}; with --quick {QUICK_OUT})")
    p.add_argument("--keep-openblas-env", action="store_true",
                   help="keep OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE if set (default: run without both)")


def options(ns: argparse.Namespace) -> Options:
    q = ns.quick
    o = Options(quick=q)
    o.repeat = ns.repeat or (3 if q else 7)
    o.sample = ns.sample if ns.sample is not None else (0.01 if q else 0.05)
    o.budget = ns.budget or (1.0 if q else 10.0)
    o.max_n = ns.max_n or (1e5 if q else 1e6)
    o.nwe_max_n = ns.nwe_max_n or (1000 if q else 4000)
    o.only = ns.only
    o.out = ns.out or (QUICK_OUT if q else OUT)
    return o


def log(*parts: Any) -> None:
    print(*parts, file=sys.stderr, flush=True)


def now() -> str:
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")


def load() -> str:
    return ", ".join(f"{x:.1f}" for x in os.getloadavg())


def command_line() -> str:
    """This script's command line as a user would type it (without the json path run.py passes)."""
    args: List[str] = []
    argv = sys.argv[1:]
    i = 0
    while i < len(argv):
        a = argv[i]
        if a in ("--json", "--out") and i + 1 < len(argv):
            if a == "--out" and os.path.abspath(argv[i + 1]) not in (os.path.abspath(OUT), QUICK_OUT):
                args += argv[i:i + 2]  # a folder of the user's own is part of the command
            i += 2
            continue
        if not a.startswith("--json="):
            args.append(a)
        i += 1
    return " ".join(["python", f"benchmarks/{os.path.basename(sys.argv[0])}"] + args)


def stamp(command: str) -> str:
    """The line under a section heading: how and when it was measured, and how busy the machine was."""
    return f"Command: `{command}` · {now()} · load average at start ({load()})"


# --- number formats ------------------------------------------------------------------------------

def fmt_time(t: Optional[float]) -> str:
    if t is None or (isinstance(t, float) and math.isnan(t)):
        return "—"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6)):
        if t >= scale:
            return f"{t / scale:.3g} {unit}"
    return f"{t / 1e-9:.3g} ns"


def fmt_us(t: Optional[float]) -> str:
    """Seconds as microseconds with three decimals (per-update figures)."""
    return "n/a" if t is None else f"{t * 1e6:.3f} µs"


def fmt_ms(t: float) -> str:
    return f"{t * 1e3:.3g} ms" if t < 10 else f"{t:.3g} s"


def fmt_ratio(r: Optional[float]) -> str:
    return "—" if r is None else f"{r:.3g}x"


def fmt_n(n: float) -> str:
    e = math.log10(n)
    return f"10^{int(round(e))}" if abs(e - round(e)) < 1e-9 else f"{int(n):,}"


def fmt_bytes(b: float) -> str:
    for unit, scale in (("GiB", 2**30), ("MiB", 2**20), ("KiB", 2**10)):
        if b >= scale:
            return f"{b / scale:.3g} {unit}"
    return f"{b} B"


def ratio(a: Optional[float], b: Optional[float]) -> Optional[float]:
    return a / b if a is not None and b is not None and b > 0 else None


def status(value: Optional[float], ok: bool) -> str:
    if value is None:
        return "not measured"
    return "met" if ok else "**missed**"


def table(header: Sequence[str], rows: Iterable[Sequence[Any]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines)


# --- machine and libraries -----------------------------------------------------------------------

def machine_info() -> Dict[str, Any]:
    info: Dict[str, Any] = {"python": platform.python_version(), "platform": platform.platform(),
                            "cores": os.cpu_count(), "usable cores": len(os.sched_getaffinity(0))}
    try:
        with open("/proc/cpuinfo") as f:
            info["cpu"] = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        info["cpu"] = platform.processor() or platform.machine()
    try:
        with open("/proc/meminfo") as f:
            kb = int(next(line.split()[1] for line in f if line.startswith("MemTotal")))
        info["memory"] = f"{kb / 2**20:.1f} GiB"
    except (OSError, StopIteration):
        pass
    return info


def source_revision() -> str:
    try:
        return subprocess.run(["git", "-C", os.path.dirname(HERE), "describe", "--always", "--dirty"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except Exception:
        return "?"


def version(module_name: str) -> Optional[str]:
    from importlib.metadata import version as dist_version

    names = {"TA-Lib": ["TA-Lib", "ta-lib"], "bottleneck": ["Bottleneck", "bottleneck"]}
    for name in names.get(module_name, [module_name]):
        try:
            return dist_version(name)
        except Exception:
            continue
    return None


def notes(key: str) -> str:
    """The hand-written analysis kept with a section (notes/<key>.md): why a target is missed, what
    was tried. It quotes the runs it was written from, with their dates."""
    path = os.path.join(HERE, "notes", f"{key}.md")
    if not os.path.exists(path):
        return ""
    with open(path, encoding="utf-8") as f:
        return f.read().strip() + "\n"


# --- running one script alone --------------------------------------------------------------------

def shown_path(path: str) -> str:
    """A path as the report shows it: relative to the source tree when inside it."""
    root = os.path.dirname(HERE)
    full = os.path.abspath(path)
    return os.path.relpath(full, root) if full.startswith(root + os.sep) else full


def write_section(section: Section, path: str) -> None:
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        json.dump(section.to_json(), f, indent=1, default=str)


def main(key: str, build: Callable[[Options], Section], doc: Optional[str],
         add_args: Optional[Callable[[argparse.ArgumentParser], None]] = None,
         argv: Optional[List[str]] = None) -> Section:
    """Run one section alone: print its markdown, write its json (data and markdown) to
    `<out>/<key>.json` or `--json`."""
    p = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    add_common_args(p)
    p.add_argument("--json", default=None, help="where to write the section (default <out>/<key>.json)")
    if add_args is not None:
        add_args(p)
    ns = p.parse_args(argv)
    opts = options(ns)
    opts.extra = vars(ns)
    section = build(opts)
    section.data.setdefault("blas", timer.blas_report())
    section.data.setdefault("load at end", load())
    write_section(section, ns.json or os.path.join(opts.out, f"{key}.json"))
    print(section.markdown)
    return section
