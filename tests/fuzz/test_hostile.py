"""Hostile inputs under Hypothesis, each search in a child interpreter so that a crash is a failed test.

The checks are in hostile.py (the module), universes.py (batch), streams.py (stream calls and threads)
and states.py (forged stream states); children run under a memory limit (child.py).
HYPOTHESIS_PROFILE picks the profile (profiles.py): `ci` by default, `long` for a longer search
(`HYPOTHESIS_PROFILE=long python -m pytest -q tests/fuzz`).
"""
import os
import signal
import subprocess
import sys

import pytest

import corvane
from fuzz import child

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)


def run_check(module, check, tmp_path):
    case_file = tmp_path / "case.txt"
    env = dict(os.environ)
    paths = [TESTS, os.path.dirname(os.path.abspath(corvane.__file__))]
    env["PYTHONPATH"] = os.pathsep.join(paths + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    env["CORVANE_FUZZ_CASE"] = str(case_file)
    long_search = env.get("HYPOTHESIS_PROFILE", "ci") != "ci"
    child.child_env(env)
    code = "import faulthandler; faulthandler.enable(); from fuzz import %s; %s.main(%r)" % (module, module, check)
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=None if long_search else 900)
    if proc.returncode != 0:
        how = "exit %d" % proc.returncode
        if proc.returncode < 0:
            how = "killed by %s" % signal.Signals(-proc.returncode).name
        last = case_file.read_text() if case_file.exists() else "(none)"
        pytest.fail("check %s.%s: %s\n--- last case started:\n%s\n--- output:\n%s\n%s"
                    % (module, check, how, last, proc.stdout[-4000:], proc.stderr[-12000:]), pytrace=False)
    assert "done" in proc.stdout


CHECKS = [
    ("hostile", "arrays_and_arguments"), ("hostile", "stand_ins"), ("hostile", "no_leaks"),
    ("universes", "calls+no_leaks"), ("streams", "calls+no_leaks"), ("streams", "threads"),
    ("states", "forged+no_leaks"),
]


@pytest.mark.parametrize("module, check", CHECKS, ids=["%s.%s" % c for c in CHECKS])
def test_hostile(module, check, tmp_path):
    run_check(module, check, tmp_path)
