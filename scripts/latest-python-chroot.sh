#!/usr/bin/env bash
# Builds and tests the project on the newest CPython releases, as Debian's development suite packages
# them, in a throwaway chroot: their C library is newer than a stable system's, so they cannot simply
# be installed beside it. Needs root, debootstrap and network access to Debian's mirror and PyPI.
#
#   scripts/latest-python-chroot.sh              Python 3.14 and 3.15 from sid
#   CORVANE_CHROOT_PYTHONS="3.14" scripts/...    only some of them
#   CORVANE_CHROOT_PYTEST_ARGS="-m 'not heavy'"   more arguments for pytest (CI leaves the heavy tests out)
#   CORVANE_CHROOT_MIRROR=http://...             another Debian mirror
#
# Every requested version must be packaged there; one that is not fails the run, naming it. The chroot
# (under $TMPDIR) is unmounted and removed on every way out.
set -euo pipefail

suite="${CORVANE_CHROOT_SUITE:-sid}"
mirror="${CORVANE_CHROOT_MIRROR:-http://deb.debian.org/debian}"
read -r -a versions <<<"${CORVANE_CHROOT_PYTHONS:-3.14 3.15}"
project="$(cd "$(dirname "$0")/.." && pwd)"

say() { printf '\n==== %s\n' "$*"; }
fail() {
  printf '\n######## FAILED: %s\n\n' "$*" >&2
  exit 1
}

[ "$(id -u)" -eq 0 ] || fail "needs root (debootstrap, chroot and mounts)"
command -v debootstrap >/dev/null || fail "debootstrap is not installed (apt-get install debootstrap)"

work="$(mktemp -d "${TMPDIR:-/tmp}/corvane-chroot.XXXXXX")"
mounts=()
cleanup() {
  local status=$? i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -l "${mounts[$i]}" 2>/dev/null || true
  done
  # --one-file-system: never follow a mount that failed to come off into the host's files
  rm -rf --one-file-system "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "debootstrap $suite into $work"
start=$SECONDS
debootstrap --variant=minbase --include=ca-certificates "$suite" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1 \
  || { tail -n 30 "$work/debootstrap.log" >&2; fail "debootstrap $suite failed"; }
root="$work/root"
for fs in proc sys dev; do
  mkdir -p "$root/$fs"
done
mount -t proc proc "$root/proc" && mounts+=("$root/proc")
mount --rbind /dev "$root/dev" && mounts+=("$root/dev")
mount -t sysfs sysfs "$root/sys" && mounts+=("$root/sys")
cp -L /etc/resolv.conf "$root/etc/resolv.conf"
# The host's apt policy on expired Release files carries over (a host whose clock runs ahead of its
# mirror, or a mirror serving a snapshot, turns the check off).
if apt-config dump Acquire::Check-Valid-Until 2>/dev/null | grep -qi '"false"'; then
  echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99valid-until"
fi

# So does the certificate bundle pip trusts here (a proxy in front of PyPI may sign with its own CA).
cert="${PIP_CERT:-$(python3 -m pip config get global.cert 2>/dev/null || true)}"
pip_cert=()
if [ -n "$cert" ] && [ -f "$cert" ]; then
  cp -L "$cert" "$root/etc/ssl/host-pip-cert.pem"
  pip_cert=(PIP_CERT=/etc/ssl/host-pip-cert.pem)
fi

in_root() {
  chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 "${pip_cert[@]}" "$@"
}

say "apt-get update in the chroot"
in_root apt-get update -q >/dev/null || fail "apt-get update failed in the chroot"
packages=(g++ python3-venv)
for v in "${versions[@]}"; do
  if [ -z "$(in_root apt-cache show --no-all-versions "python$v-dev" 2>/dev/null)" ] \
    || [ -z "$(in_root apt-cache show --no-all-versions "python$v-venv" 2>/dev/null)" ]; then
    fail "python$v-dev / python$v-venv are not packaged in $suite"
  fi
  packages+=("python$v-dev" "python$v-venv")
done
say "installing ${packages[*]}"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${packages[@]}" \
  >"$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log" >&2; fail "apt-get install failed in the chroot"; }
in_root g++ --version | head -n 1

# The working tree as it is, without local environments and build trees.
mkdir -p "$root/src"
tar -C "$project" --exclude=./.git --exclude=./.ci-venv --exclude=./.ci-work --exclude=./build \
  --exclude=./_skbuild --exclude='*.so' --exclude=__pycache__ -cf - . | tar -C "$root/src" -xf -
echo "setup took $((SECONDS - start)) s"

summary=()
for v in "${versions[@]}"; do
  say "Python $v"
  start=$SECONDS
  if in_root sh -c "python$v -m venv /venv$v && /venv$v/bin/python -m pip install -q --upgrade pip \
      && /venv$v/bin/python -m pip install -q '/src[test]' -Ccmake.define.CORVANE_WERROR=ON \
      && /venv$v/bin/python -c 'import sys, numpy, sklearn; print(sys.version.split()[0], numpy.__version__, sklearn.__version__)' \
      && cd /src && /venv$v/bin/python -m pytest -q -p no:cacheprovider tests ${CORVANE_CHROOT_PYTEST_ARGS:-}" 2>&1 | tee "$work/test-$v.log"; then
    result="passed"
  else
    result="FAILED"
  fi
  passed="$(grep -Eo '[0-9]+ passed' "$work/test-$v.log" | tail -n 1 || true)"
  summary+=("Python $v: $result (${passed:-0 passed}, $((SECONDS - start)) s)")
done

say "summary"
printf '%s\n' "${summary[@]}"
printf '%s\n' "${summary[@]}" | grep -q FAILED && fail "tests failed in the $suite chroot"
echo "all passed"
