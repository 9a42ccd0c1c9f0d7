#!/usr/bin/env bash
# The oldest supported NumPy at run time: the wheel built in isolation (against the NumPy 2 headers the
# build requires, as shipped), then installed beside NumPy 1.23 on Python 3.11. 1.23.2 is the first
# 1.23 release with Python 3.11 wheels.
set -uo pipefail
. "$(dirname "$0")/../lib.sh"

numpy_version=1.23.2
python="$(ci_require_python 3.11)" || exit 1
ci_venv "$CI_WORK/oldest-numpy" "$python"
wheel="$(ci_build_wheel "$CI_WORK/oldest-numpy-wheel")" || exit 1
# Binaries only: an old release that needs building from source is not what users would get.
# pyarrow (through the Dask extra in the tests) declares no NumPy requirement, but 18 and newer refuse
# NumPy 1.x at import; 17 is the newest that takes it.
python -m pip install -q --only-binary=:all: "$wheel[test]" "numpy==$numpy_version" "pyarrow<18" \
  || ci_fail "could not install the wheel beside numpy==$numpy_version"
python -c "import numpy, sys; sys.exit(numpy.__version__ != '$numpy_version')" \
  || ci_fail "numpy is not $numpy_version after the install"
ci_versions
ci_leg_pytest
