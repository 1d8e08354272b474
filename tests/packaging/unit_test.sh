#!/usr/bin/env bash
# gateway-host.service as systemd reads it, without running it, in a staging
# root that holds the unit, gateway-host and its manual page:
#  1. systemd-analyze verify --root: the unit, its commands and its
#     dependencies load without a word (exit status 0, nothing printed);
#  2. systemd-analyze security --offline --root --threshold=20: the
#     service's overall exposure is at most 2.0 (exit status 0).
# This machine's systemd units (the targets the unit's default dependencies
# name) and /bin/kill (ExecReload) are added to the root where it lacks them.
# A unit with a command that does not exist must fail the same verify, so a
# verify that would pass anything is caught.
#   unit_test.sh --build <source folder> <gateway-host> <manual page>
#   unit_test.sh <staging root>     (an unpacked gateway-host package)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/services.sh"
export PATH="$PATH:/usr/sbin:/sbin"
links_require systemd-analyze gzip
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d /tmp/gateway-unit.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
if [ "${1:-}" = "--build" ]; then
  source_dir=${2:?usage: unit_test.sh --build <source folder> <gateway-host> <manual page>}
  program=${3:?the gateway-host program} manual=${4:?its manual page}
  mkdir -p "$root/lib/systemd/system" "$root/usr/bin" "$root/usr/share/man/man1" "$root/etc/gateway-host"
  cp "$source_dir/debian/gateway-host.service" "$root/lib/systemd/system/"
  cp "$source_dir/debian/gateway-host.conf" "$root/etc/gateway-host/"
  cp "$program" "$root/usr/bin/gateway-host"
  gzip -c "$manual" >"$root/usr/share/man/man1/gateway-host.1.gz"
else
  [ -d "${1:?usage: unit_test.sh <staging root>}" ] || fail "no folder $1"
  cp -a "$1" "$root"
fi
unit=$root/lib/systemd/system/gateway-host.service
[ -f "$unit" ] || fail "no /lib/systemd/system/gateway-host.service in the root"

# The machine's units, the package's own staying as they are.
machine_units=$(readlink -f /lib/systemd/system)
[ -f "$machine_units/multi-user.target" ] || fail "no systemd units on this machine ($machine_units)"
cp -an "$machine_units/." "$root/lib/systemd/system/"
mkdir -p "$root/bin"
[ -e "$root/bin/kill" ] || cp "$(readlink -f /bin/kill)" "$root/bin/kill"

# verify would look the manual page up on this machine, not in the root:
# the root's own page is checked here instead.
page=$(sed -n 's/^Documentation=man:\([^(]*\)(\([0-9]\)).*/\1.\2/p' "$unit")
[ -n "$page" ] || fail "the unit names no manual page"
[ -f "$root/usr/share/man/man${page##*.}/$page.gz" ] || fail "the root has no manual page $page, which the unit names"

verify() {  # verify <root>: quiet and 0 when the unit is sound
  local status=0
  systemd-analyze verify --man=no --root="$1" gateway-host.service >"$tmp/verify.out" 2>&1 || status=$?
  [ "$status" -eq 0 ] && [ ! -s "$tmp/verify.out" ]
}
echo "systemd-analyze verify"
verify "$root" || { cat "$tmp/verify.out" >&2; fail "systemd-analyze verify complains"; }
echo "  clean"
cp -a "$root" "$tmp/broken"
sed -i 's|^ExecStart=/usr/bin/gateway-host|ExecStart=/usr/bin/gateway-host-missing|' \
  "$tmp/broken/lib/systemd/system/gateway-host.service"
! verify "$tmp/broken" || fail "verify passes a unit whose program does not exist"

echo "systemd-analyze security"
status=0
systemd-analyze security --offline=true --root="$root" --threshold=20 gateway-host.service >"$tmp/security.out" 2>&1 ||
  status=$?
# What the service is still allowed, and the figure.
grep -E '^✗' "$tmp/security.out" | sed 's/  */ /g; s/^/  /' || true
figure=$(grep -o 'Overall exposure level for gateway-host.service: [0-9.]*' "$tmp/security.out" | grep -o '[0-9.]*$') ||
  { cat "$tmp/security.out" >&2; fail "no exposure figure"; }
echo "  exposure $figure (at most 2.0)"
[ "$status" -eq 0 ] || { cat "$tmp/security.out" >&2; fail "exposure $figure is above 2.0"; }
echo PASS
