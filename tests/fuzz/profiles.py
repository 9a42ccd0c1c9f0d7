"""Hypothesis profiles of the hostile-input checks, chosen with HYPOTHESIS_PROFILE.

- `ci` (the default): a fixed set of examples (derandomized), the same on every run.
- `long`: a random search many times that size, for a local run:
  `HYPOTHESIS_PROFILE=long python -m pytest -q tests/fuzz`.

Loaded only inside the child interpreters the checks run in, so Hypothesis tests elsewhere in the
suite keep their own settings.
"""
import os

from hypothesis import HealthCheck, settings

# Examples per check in the `ci` profile; `long` multiplies it.
CI_EXAMPLES = 400
LONG_FACTOR = 80

_common = dict(
    deadline=None,
    database=None,
    print_blob=True,
    suppress_health_check=list(HealthCheck),
)

settings.register_profile("ci", max_examples=CI_EXAMPLES, derandomize=True, **_common)
settings.register_profile("long", max_examples=CI_EXAMPLES * LONG_FACTOR, derandomize=False, **_common)


def load():
    name = os.environ.get("HYPOTHESIS_PROFILE", "ci")
    settings.load_profile(name)
    return name
