# Helpers for .ci/run and the legs in .ci/legs/. Sourced, never executed.
# A leg exits 0 when it passed, CI_SKIP when it could not run and says why (shown as SKIPPED in the
# summary, loudly), anything else when it failed.

CI_SKIP=77
CI_ROOT="${CI_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
# Disposable trees of the legs (venvs, wheels); ignored by git.
CI_WORK="${CI_WORK:-$CI_ROOT/.ci-work}"

ci_say() {
  printf '\n==== %s\n' "$*"
}

# A banner nobody scrolls past: for anything that did not run as it should.
ci_loud() {
  {
    printf '\n'
    printf '#%.0s' {1..78}
    printf '\n'
    for line in "$@"; do
      printf '### %s\n' "$line"
    done
    printf '#%.0s' {1..78}
    printf '\n\n'
  } >&2
}

ci_fail() {
  ci_loud "FAILED: $*"
  exit 1
}

ci_skip() {
  ci_loud "SKIPPED, NOT RUN: $*"
  exit "$CI_SKIP"
}

# The interpreter for MAJOR.MINOR, without assuming where this machine keeps it: pyenv's versions
# first (newest patch release), then pythonX.Y on PATH. Each candidate must really report that version
# (a pyenv shim for a version that is not selected fails to run). Prints the path; status 1 if none.
ci_find_python() {
  local want="$1" candidates=() v root
  if command -v pyenv >/dev/null 2>&1; then
    root="$(pyenv root 2>/dev/null || true)"
    if [ -n "$root" ]; then
      while read -r v; do
        [ -n "$v" ] && candidates+=("$root/versions/$v/bin/python$want")
      done < <(pyenv versions --bare 2>/dev/null | grep -E "^${want//./\\.}(\.[0-9]+)?$" | sort -V -r)
    fi
  fi
  if command -v "python$want" >/dev/null 2>&1; then
    candidates+=("$(command -v "python$want")")
  fi
  for v in "${candidates[@]}"; do
    if [ -x "$v" ] && [ "$("$v" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$want" ]; then
      printf '%s\n' "$v"
      return 0
    fi
  done
  return 1
}

# A fresh virtual environment at DIR made by PYTHON, activated, with a current pip.
ci_venv() {
  local dir="$1" python="$2"
  rm -rf "$dir"
  "$python" -m venv "$dir" || ci_fail "could not make a virtual environment with $python"
  # shellcheck disable=SC1091
  . "$dir/bin/activate"
  python -m pip install -q --upgrade pip || ci_fail "could not upgrade pip in $dir"
}

# Runs a build command holding $CI_BUILD_LOCK (set by .ci/run, which runs legs side by side), so that
# builds sharing a build directory (the default one per wheel tag) never run in it at once.
ci_locked_build() {
  if [ -n "${CI_BUILD_LOCK:-}" ]; then
    flock "$CI_BUILD_LOCK" "$@"
  else
    "$@"
  fi
}

# The project's wheel, built in an isolated environment (so against the NumPy 2 headers the build
# requires, as users get it), with warnings as errors. Extra pip arguments follow OUTDIR. Prints the path.
ci_build_wheel() {
  local outdir="$1"
  shift
  rm -rf "$outdir"
  ci_locked_build python -m pip wheel -q --no-deps -w "$outdir" "$CI_ROOT" -Ccmake.define.CORVANE_WERROR=ON "$@" >&2 \
    || ci_fail "building the wheel failed"
  ls "$outdir"/corvane-*.whl
}

# The README's test command from the project root; exit 5 (nothing collected) is a failure. No
# .pytest_cache: suites run side by side from the same tree.
ci_pytest() {
  local status
  cd "$CI_ROOT" || return 1
  python -m pytest -q -p no:cacheprovider tests "$@"
  status=$?
  if [ "$status" -eq 5 ]; then
    ci_loud "FAILED: no tests were collected"
    return 1
  fi
  return "$status"
}

# The suite as a leg runs it: the main job runs every test; the other legs, which check this build on
# another platform, leave out the heavy ones (a peer library's own minutes, the same on every build).
ci_leg_pytest() {
  ci_pytest -m "not heavy" "$@"
}

ci_versions() {
  python - <<'EOF'
import importlib, sys
parts = ["Python %s" % sys.version.split()[0]]
for name in ("numpy", "scipy", "sklearn"):
    try:
        parts.append("%s %s" % (name, importlib.import_module(name).__version__))
    except Exception as exc:  # reported, not fatal: the tests say what matters
        parts.append("%s: %s" % (name, exc))
print("versions: " + ", ".join(parts))
EOF
}

# The interpreter for MAJOR.MINOR, or a failure that says where it was looked for.
ci_require_python() {
  local want="$1" python where
  if python="$(ci_find_python "$want")"; then
    printf '%s\n' "$python"
    return 0
  fi
  where="python$want on PATH"
  if command -v pyenv >/dev/null 2>&1; then
    where="pyenv's versions under $(pyenv root 2>/dev/null) ($(pyenv versions --bare 2>/dev/null | tr '\n' ' ')) and $where"
  else
    where="$where (no pyenv on PATH)"
  fi
  ci_fail "Python $want is missing: looked in $where. Install it (e.g. pyenv install $want) and rerun."
}

# The README's install and test commands on another interpreter, in a fresh venv, with the newest
# NumPy (and everything else) pip picks for it.
ci_python_leg() {
  local want="$1" python
  python="$(ci_require_python "$want")" || exit 1
  ci_venv "$CI_WORK/python$want" "$python"
  ci_locked_build python -m pip install -q "$CI_ROOT[test]" -Ccmake.define.CORVANE_WERROR=ON || ci_fail "install on Python $want failed"
  ci_versions
  ci_leg_pytest
}
