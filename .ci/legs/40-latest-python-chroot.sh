#!/usr/bin/env bash
# Python 3.14 and 3.15 from Debian's development suite, in a debootstrap chroot
# (scripts/latest-python-chroot.sh): about 5 minutes on 15 cores, most of it building and testing.
# Needs root and network access to Debian's mirror and PyPI; CORVANE_CI_CHROOT=0 turns it off.
set -uo pipefail
. "$(dirname "$0")/../lib.sh"

if [ "${CORVANE_CI_CHROOT:-1}" = "0" ]; then
  ci_skip "Python 3.14/3.15 in a Debian sid chroot were NOT tested: CORVANE_CI_CHROOT=0."
fi
if [ "$(id -u)" -ne 0 ]; then
  ci_skip "Python 3.14/3.15 in a Debian sid chroot were NOT tested: the chroot needs root."
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  ci_say "installing debootstrap"
  apt-get install -y -q debootstrap >/dev/null || ci_fail "debootstrap is missing and could not be installed"
fi
# As every leg but the main job: without the heavy tests (ci_leg_pytest).
CORVANE_CHROOT_PYTEST_ARGS="-m 'not heavy'" "$CI_ROOT/scripts/latest-python-chroot.sh"
