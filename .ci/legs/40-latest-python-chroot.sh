#!/usr/bin/env bash
# Python 3.14 and 3.15 from Debian's development suite, in a debootstrap chroot
# (scripts/latest-python-chroot.sh). Runs only with CORVANE_CI_CHROOT=1: it needs root and Debian's
# mirror, and the chroot alone takes minutes to make.
set -uo pipefail
. "$(dirname "$0")/../lib.sh"

if [ "${CORVANE_CI_CHROOT:-0}" != "1" ]; then
  ci_skip "Python 3.14/3.15 in a Debian sid chroot were NOT tested. Set CORVANE_CI_CHROOT=1 to run this leg" \
    "(root, debootstrap and network access to deb.debian.org needed)."
fi
"$CI_ROOT/scripts/latest-python-chroot.sh"
