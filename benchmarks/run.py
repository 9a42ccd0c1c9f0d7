#!/usr/bin/env python
"""corvane benchmark suite: runs every benchmark script and assembles benchmarks/RESULTS.md.

    python benchmarks/run.py                          # every section at full size: RESULTS.md, json and png in benchmarks/out/
    python benchmarks/run.py --quick                  # small sizes, into a scratch folder: shows the suite works
    python benchmarks/run.py --sections batch,stream  # only these; the others are kept from the report as they were
    python benchmarks/run.py --sections none --from-json nwe_threads
                                                      # take a section from the json its script wrote when run alone
    python benchmarks/run.py --list                   # the sections

Each section is one script of this folder (`python benchmarks/batch.py` runs it alone). Here each
runs in a process of its own, so that heaps, thread pools and BLAS settings do not carry over from
one to the next; it writes its markdown and data to <out>/<section>.json, and this script puts
the report together. Sections not run are carried over from the report being replaced, with the
date and command of the run that made them.
"""

from __future__ import annotations

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import timer  # noqa: E402  (first: it may restart the process before NumPy loads)

timer.configure_process()

import argparse  # noqa: E402
import ast  # noqa: E402
import collections  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import shlex  # noqa: E402
import subprocess  # noqa: E402
import time  # noqa: E402
from typing import Any, Dict, List, Optional  # noqa: E402

import report as R  # noqa: E402

#: Report order. Each is benchmarks/<name>.py with a `section(opts)` function.
SECTIONS = ["functions", "threads_and_overhead", "nwe_threads", "busy_thread", "stream", "batch", "standard",
            "polars_frame", "dask_frame"]
BEGIN = "<!-- section: {} -->"
END = "<!-- /section: {} -->"
CARRIED = "> Carried over: not rerun by the command that assembled this report."
LIBRARIES = ["numpy", "numba", "llvmlite", "pandas", "bottleneck", "TA-Lib", "talipp", "scikit-learn",
             "threadpoolctl", "matplotlib", "dask", "distributed", "polars"]


def parse(argv: List[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    R.add_common_args(p)
    p.add_argument("--sections", default="", help="comma-separated sections to run (default: all)")
    p.add_argument("--from-json", default="",
                   help="comma-separated sections to take from <out>/<section>.json as an earlier run left it "
                        "(e.g. the script run alone with options of its own)")
    p.add_argument("--list", action="store_true", help="list the sections and exit")
    p.add_argument("--note", default="", help="a sentence for the report's header (e.g. how busy the machine was)")
    return p.parse_args(argv)


def passed_on(ns: argparse.Namespace, opts: R.Options) -> List[str]:
    """The common options for every section's script."""
    out = ["--out", opts.out]
    if ns.quick:
        out.append("--quick")
    for flag, value in (("--repeat", ns.repeat), ("--sample", ns.sample), ("--budget", ns.budget),
                        ("--max-n", ns.max_n), ("--nwe-max-n", ns.nwe_max_n), ("--only", ns.only or None)):
        if value is not None:
            out += [flag, str(value)]
    if ns.keep_openblas_env:
        out.append(timer.KEEP_ENV_FLAG)
    return out


def previous_sections(path: str) -> Dict[str, str]:
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for key in SECTIONS:
        m = re.search(re.escape(BEGIN.format(key)) + r"\n(.*?)" + re.escape(END.format(key)), text, flags=re.S)
        if m:
            found[key] = m.group(1).rstrip() + "\n"
    return found


def run_section(key: str, opts: R.Options, args: List[str]) -> Dict[str, Any]:
    path = os.path.join(opts.out, f"{key}.json")
    if os.path.exists(path):
        os.remove(path)
    cmd = [sys.executable, os.path.join(HERE, f"{key}.py"), "--json", path] + args
    R.log(f"== {key}: {' '.join(cmd[1:])}")
    started = time.time()
    # The script prints its section on stdout (this report has it from the json) and its progress
    # on stderr, passed on as it comes; the last lines say why, if it fails.
    last: collections.deque = collections.deque(maxlen=5)
    with subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) as proc:
        assert proc.stderr is not None
        for line in proc.stderr:
            sys.stderr.write(line)
            last.append(line.rstrip())
    took = time.time() - started
    if proc.returncode != 0 or not os.path.exists(path):
        tail = "\n".join(last)
        return {"key": key, "failed": f"exit status {proc.returncode} after {took:.0f} s:\n{tail}"}
    with open(path, encoding="utf-8") as f:
        got = json.load(f)
    got["seconds"] = took
    return got


def header(ns: argparse.Namespace, opts: R.Options, command: str, started: str, took: float,
           ran: List[str], blas: Dict[str, Any]) -> str:
    import numpy as np

    import corvane

    m = R.machine_info()
    L = ["# corvane benchmarks\n"]
    L.append("> Measured on a machine that other work may share: each section gives the load average at its "
             "start; under load, figures move by 2x and more from run to run."
             + (f" {ns.note}" if ns.note else "") + "\n")
    if opts.quick:
        L.append("> **Quick run** (`--quick`): small sizes and few rounds; it shows the suite works. "
                 "Rerun without it for the report's figures.\n")
    L.append(f"Assembled by `{command}` · {started} · {took:.0f} s · sections: {', '.join(ran) or 'none'}\n")
    L.append("## Machine and libraries\n")
    L.append(f"- CPU: {m.get('cpu')}, {m['cores']} logical cores ({m['usable cores']} usable), "
             f"{m.get('memory', '?')} RAM")
    L.append(f"- {m['platform']}, Python {m['python']}")
    libs = blas.get("libraries")
    if isinstance(libs, list):
        for b in libs:
            L.append(f"- BLAS: {b['api']} {b['version']} ({b['path']}): kernel {b['kernel']}, {b['threads']} threads")
    overrides = ", ".join(f"{k}={blas[k]}" for k in timer.OPENBLAS_OVERRIDES if blas.get(k)) or "both unset"
    dropped = f" (dropped at start: {blas['dropped at start']})" if blas.get("dropped at start") else ""
    L.append(f"- OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE: {overrides}{dropped}; every section runs without both "
             f"unless `{timer.KEEP_ENV_FLAG}` is given"
             + (f" (**not applied** here: {blas['not applied']})" if blas.get("not applied") else ""))
    L.append(f"- numpy {np.__version__}; corvane {corvane.__file__} (source tree {R.source_revision()})")
    L.append("- " + ", ".join(f"{k} {R.version(k) or '**not installed**'}" for k in LIBRARIES if k != "numpy"))
    L.append(f"- Generated files (one json per section, `results.png`): `{R.shown_path(opts.out)}`"
             + (" (not kept in git)" if os.path.abspath(opts.out) == os.path.abspath(R.OUT) else "") + "\n")
    return "\n".join(L)


def main(argv: Optional[List[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    ns = parse(argv)
    if ns.list:
        for key in SECTIONS:
            with open(os.path.join(HERE, f"{key}.py"), encoding="utf-8") as f:
                doc = ast.get_docstring(ast.parse(f.read())) or ""
            print(f"{key:<22} {doc.splitlines()[0] if doc else ''}")
        return 0
    opts = R.options(ns)
    wanted = [s.strip() for s in ns.sections.split(",") if s.strip()] or SECTIONS
    wanted = [] if wanted == ["none"] else wanted
    reused = [s.strip() for s in ns.from_json.split(",") if s.strip()]
    unknown = [s for s in wanted + reused if s not in SECTIONS]
    if unknown:
        print(f"unknown sections: {', '.join(unknown)}; known: {', '.join(SECTIONS)}", file=sys.stderr)
        return 2
    os.makedirs(opts.out, exist_ok=True)
    # The checked-in report for runs into benchmarks/out/; beside the json anywhere else (--quick).
    in_tree = os.path.abspath(opts.out) == os.path.abspath(R.OUT)
    report_path = os.path.join(HERE if in_tree else opts.out, "RESULTS.md")
    before = previous_sections(report_path)
    started, t0 = R.now(), time.time()
    args = passed_on(ns, opts)
    results: Dict[str, Any] = {}
    for key in SECTIONS:
        if key in wanted:
            results[key] = run_section(key, opts, args)
        elif key in reused:
            with open(os.path.join(opts.out, f"{key}.json"), encoding="utf-8") as f:
                results[key] = json.load(f)
    import numpy  # noqa: F401  (loads OpenBLAS, so that the report can say which kernel it runs)

    blas = timer.blas_report()
    shown = [a for i, a in enumerate(argv) if a != "--note" and (i == 0 or argv[i - 1] != "--note")
             and not a.startswith("--note=")]  # the note is in the header already
    command = "python benchmarks/run.py" + (" " + shlex.join(shown) if shown else "")
    ran = [k for k in wanted if "failed" not in results[k]] + [f"{k} (from its json)" for k in reused]
    parts = [header(ns, opts, command, started, time.time() - t0, ran, blas)]
    failed = []
    for key in SECTIONS:
        got = results.get(key)
        if got is not None and "failed" not in got:
            body = got["markdown"].rstrip() + "\n"
        elif key in before:
            body = before[key]
            if CARRIED not in body:
                body = CARRIED + "\n\n" + body
            if got is not None:
                failed.append(key)
                body = f"> **This run of the section failed** ({got['failed'].splitlines()[0]}); kept from before.\n\n" + body
        else:
            if got is not None:
                failed.append(key)
                body = f"> **Not measured**: the run failed ({got['failed']}).\n"
            else:
                continue
        parts.append(f"{BEGIN.format(key)}\n{body}{END.format(key)}\n")
    history = R.notes("history")
    if history:
        parts.append(history)
    with open(report_path, "w", encoding="utf-8") as f:
        f.write("\n".join(parts))
    data = {"command": command, "started": started, "machine": R.machine_info(), "blas": blas,
            "sections": dict(results)}
    for key in SECTIONS:  # a section not run keeps the data of its last run in this folder, if any
        path = os.path.join(opts.out, f"{key}.json")
        if key not in results and os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                data["sections"][key] = dict(json.load(f), carried=True)
    with open(os.path.join(opts.out, "results.json"), "w", encoding="utf-8") as f:
        json.dump(data, f, indent=1, default=str)
    R.log(f"wrote {report_path} and {opts.out}/results.json in {time.time() - t0:.0f} s"
          + (f"; failed: {', '.join(failed)}" if failed else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
