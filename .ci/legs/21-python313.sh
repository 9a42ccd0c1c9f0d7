#!/usr/bin/env bash
# Build and test on Python 3.13 (a pyenv interpreter or python3.13 on PATH) with the newest NumPy for it.
set -uo pipefail
. "$(dirname "$0")/../lib.sh"
ci_python_leg 3.13
