#!/usr/bin/env bash
# Types and docs: the registry-generated signatures fresh, stubtest over corvane and every
# corvane_tools module (the native _engine included) with no allowlist, mypy --strict over
# corvane_tools, examples/, the typed cases and every README snippet, and the API reference built
# with warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$PWD"

if [[ -n "${CI_VENV:-}" ]]; then
  # shellcheck disable=SC1091
  . "$CI_VENV/bin/activate"
else
  venv="${TMPDIR:-/tmp}/corvane-types-docs-venv"
  python3 -m venv "$venv"
  # shellcheck disable=SC1091
  . "$venv/bin/activate"
  python -m pip install -q --upgrade pip
fi
python -m pip install -q scikit-build-core ninja cmake "numpy>=2"
# Every optional dependency: stubtest imports each module (dask, chart) to compare it.
${CI_BUILD_LOCK:+flock "$CI_BUILD_LOCK"} python -m pip install -q --no-build-isolation "$root[test,pandas,chart,dask,docs]" -Ccmake.define.CORVANE_WERROR=ON
python -m pip install -q mypy pandas-stubs typing_extensions

echo "== generated signatures, reference pages and README table fresh"
python "$root/scripts/gen_stubs.py" --check
python "$root/docs/generate_reference.py" --check

# Run from outside the tree so the installed packages (and their stubs) are what is checked.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "== stubtest corvane corvane_tools"
# A package argument covers its submodules: corvane_tools, _engine, batch, stream, dask, chart, ...
# No allowlist: stubtest already skips what the interpreter adds (__file__, __loader__, ...).
python -m mypy.stubtest corvane corvane_tools

echo "== mypy --strict corvane_tools examples typed-cases"
# The installed package (-p) is the one whose py.typed and stubs users get.
python -m mypy --strict -p corvane_tools
python -m mypy --strict "$root/examples"
# dask's own functions carry no annotations: calling them is allowed, every other check stays.
python -m mypy --strict --untyped-calls-exclude=dask "$root/tests/tools/stub_types.py"

echo "== mypy --strict README snippets"
python "$root/scripts/readme_snippets.py" --readme "$root/README.md"

echo "== sphinx -W"
python -m sphinx -W --keep-going -q -b html "$root/docs" "$work/html"
echo "types-docs: ok"
