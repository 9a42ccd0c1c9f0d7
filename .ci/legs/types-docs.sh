#!/usr/bin/env bash
# Types and docs: stubtest of the corvane stubs, mypy --strict over corvane_tools and examples/,
# and the API reference built with warnings as errors.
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
${CI_BUILD_LOCK:+flock "$CI_BUILD_LOCK"} python -m pip install -q --no-build-isolation "$root[test,pandas,chart,docs]" -Ccmake.define.CORVANE_WERROR=ON
python -m pip install -q mypy pandas-stubs

# Run from outside the tree so the installed packages (and their stubs) are what is checked.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

echo "== stubtest corvane"
# No allowlist: stubtest already skips what the interpreter adds (__file__, __loader__, ...).
python -m mypy.stubtest corvane

echo "== mypy --strict corvane_tools examples"
# The installed package (-p) is the one whose py.typed and stubs users get.
python -m mypy --strict -p corvane_tools
python -m mypy --strict "$root/examples"

echo "== sphinx -W"
python -m sphinx -W --keep-going -q -b html "$root/docs" "$work/html"
echo "types-docs: ok"
