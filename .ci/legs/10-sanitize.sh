#!/usr/bin/env bash
# The whole suite under AddressSanitizer + UndefinedBehaviorSanitizer (the CORVANE_SANITIZE build),
# halting at the first error, with leak detection on.
#
# Leaks: the interpreter and the third-party extensions keep allocations until exit that
# LeakSanitizer reports. Each allocation keeps only two frames (the allocator and its immediate
# caller), and .ci/sanitize/lsan.supp suppresses by the caller's library, so an allocation made by the
# module (or by libstdc++ for it) is still reported. Python objects the module leaks come from the
# interpreter's allocator and are not seen here: tests/fuzz checks reference counts for those.
set -uo pipefail
. "$(dirname "$0")/../lib.sh"

asan="$(g++ -print-file-name=libasan.so)"
cxx="$(g++ -print-file-name=libstdc++.so)"
for lib in "$asan" "$cxx"; do
  case "$lib" in /*) [ -e "$lib" ] || ci_fail "$lib does not exist" ;; *) ci_fail "g++ does not know where $lib is" ;; esac
done

python="$(command -v python3)" || ci_fail "no python3 on PATH"
ci_venv "$CI_WORK/sanitize" "$python"
# Its own build directory: a kept plain build must never be reused for this one, nor the reverse.
python -m pip install -q "$CI_ROOT[test]" -Cbuild-dir="$CI_WORK/build/sanitize" \
  -Ccmake.define.CORVANE_SANITIZE=ON -Ccmake.define.CORVANE_WERROR=ON \
  || ci_fail "the sanitizer build failed"
ci_versions

# Only the test run is preloaded; the C++ runtime too, or the sanitizer's __cxa_throw hook has
# nothing to forward to and the first C++ exception aborts.
export LD_PRELOAD="$asan $cxx"
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=1:malloc_context_size=2"
export LSAN_OPTIONS="suppressions=$CI_ROOT/.ci/sanitize/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ci_leg_pytest
