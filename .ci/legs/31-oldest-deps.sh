#!/usr/bin/env bash
# The oldest declared version of every runtime dependency (NumPy, SciPy, scikit-learn: the floors in
# pyproject.toml, with their markers) on the oldest supported Python, with the wheel built in isolation.
set -uo pipefail
. "$(dirname "$0")/../lib.sh"

python="$(ci_require_python 3.9)" || exit 1
ci_venv "$CI_WORK/oldest-deps" "$python"
pins="$(python "$CI_ROOT/.ci/floors.py" "$CI_ROOT/pyproject.toml")" || ci_fail "could not read the floors"
for required in numpy scipy scikit-learn; do
  grep -q "^$required==" <<<"$pins" || ci_fail "pyproject.toml declares no floor for $required"
done
echo "pins:" $pins
wheel="$(ci_build_wheel "$CI_WORK/oldest-deps-wheel")" || exit 1
printf '%s\n' $pins >"$CI_WORK/oldest-deps-pins.txt"
# The pins as constraints hold the test extra's own dependencies to them too.
# pyarrow < 18 for NumPy 1.x: see 30-oldest-numpy.sh.
python -m pip install -q --only-binary=:all: -c "$CI_WORK/oldest-deps-pins.txt" "$wheel[test]" "pyarrow<18" \
  || ci_fail "could not install the wheel with the oldest declared dependencies ($pins)"
python -m pip check || ci_fail "the installed dependencies conflict"
python - "$CI_WORK/oldest-deps-pins.txt" <<'PY' || ci_fail "an installed version differs from its pin"
import sys
from importlib.metadata import version
from pip._vendor.packaging.version import Version
for line in open(sys.argv[1]):
    name, pin = line.strip().split("==")
    print("%s %s (pinned %s)" % (name, version(name), pin))
    assert Version(version(name)) == Version(pin)
PY
ci_versions
ci_leg_pytest
