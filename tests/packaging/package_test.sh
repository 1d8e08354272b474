#!/usr/bin/env bash
# The Debian package as a host developer meets it: builds it with CPack from
# a build tree, checks its dependencies and contents, unpacks it into a
# temporary root and builds a small host against the files there, once with
# find_package(GatewayLinks) and once with pkg-config, and runs both. Then
# runs the packaged gateway-host from that root, which must find its
# libraries there. A cross build's package is tried with the same toolchain,
# and its programs run through the emulator helper.
#   package_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PATH="$PATH:/usr/sbin:/sbin"
source "$here/../../scripts/services.sh"
build=$(cd "${1:?usage: package_test.sh <build folder>}" && pwd)
links_require cpack cmake dpkg-deb dpkg-query python3
# The build's own compiler, pkg-config and toolchain file (a cross build's),
# which CTest passes in.
cxx=${LINKS_CXX:-c++}
pkg_config=${LINKS_PKG_CONFIG:-pkg-config}
toolchain=${LINKS_TOOLCHAIN_FILE:-}
links_require "$cxx" "$pkg_config"

tmp=$(mktemp -d /tmp/gateway-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
run() {  # run <log> <command...>: quiet unless it fails
  local log=$1; shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "'$*' failed"; }
}

echo "building the package"
# From the build folder: cpack first brings the tree up to date there (a
# no-op after a build).
(cd "$build" && run "$tmp/cpack.log" cpack --config CPackConfig.cmake -G DEB -B "$tmp/out")
debs=("$tmp"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: $(ls "$tmp/out")"
deb=${debs[0]}

echo "its architecture and dependencies"
arch=$(dpkg-deb -f "$deb" Architecture)
depends=$(dpkg-deb -f "$deb" Depends)
echo "  Architecture: $arch"
echo "  Depends: $depends"
# The libraries do not link libmosquitto, libcurl and jsoncpp, so the list
# is made by hand: it must name the packages that hold the very libraries
# this machine built against.
for lib in libmosquitto.so.1 libcurl.so.4 libjsoncpp.so; do
  file=$("$cxx" -print-file-name="$lib")
  [ "$file" != "$lib" ] || fail "no $lib on this machine"
  # The link's target is the run-time file, which the run-time package holds.
  owner=$(dpkg-query -S "$(readlink -f "$file")" | head -n 1 | sed 's/: .*//')
  [ -n "$owner" ] || fail "no package owns $file"
  # The run-time packages are Multi-Arch: same, so their owner names its
  # architecture, which must be the package's.
  [ "${owner#*:}" = "$arch" ] || fail "$file belongs to $owner, the package is $arch"
  owner=${owner%%:*}
  grep -qE "(^|, )$owner(,|$| )" <<<"$depends" || fail "Depends does not name $owner (for $lib)"
done

echo "unpacking into a temporary root"
root="$tmp/root"
dpkg-deb -x "$deb" "$root"
prefix="$root/usr"
for f in bin/gateway-host include/gateway-links/records.h include/gateway-links/cloudlink.h \
  include/gateway-links/locallink.h include/gateway-links/uartlink.h lib/libcloudlink.so lib/liblocallink.so \
  lib/libuartlink.so lib/cmake/GatewayLinks/GatewayLinksConfig.cmake lib/pkgconfig/cloudlink.pc \
  lib/pkgconfig/locallink.pc lib/pkgconfig/uartlink.pc; do
  [ -e "$prefix/$f" ] || fail "the package has no /usr/$f"
done

# The host prints where each library came from: all three must be the root's.
check_host() {  # check_host <name> <program>
  local out="$tmp/$1.out"
  LD_LIBRARY_PATH="$prefix/lib" "$LINKS_EMULATOR" "$2" >"$out" 2>&1 || { cat "$out" >&2; fail "$1: the host failed"; }
  grep -qx "host ok" "$out" || fail "$1: no 'host ok'"
  local lib
  for lib in cloudlink locallink uartlink; do
    grep -qx "$lib from $prefix/lib/lib$lib.so" "$out" || { cat "$out" >&2; fail "$1: $lib not loaded from the root"; }
  done
  echo "  $1: host ok"
}

echo "a host built with find_package(GatewayLinks)"
# No package registry: only the root may provide the package.
run "$tmp/configure.log" cmake -S "$here/host" -B "$tmp/host-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF \
  ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"}
found=$(sed -n 's/^GatewayLinks_DIR:PATH=//p' "$tmp/host-cmake/CMakeCache.txt")
[ "$found" = "$prefix/lib/cmake/GatewayLinks" ] || fail "find_package took $found"
run "$tmp/build.log" cmake --build "$tmp/host-cmake"
check_host find_package "$tmp/host-cmake/package_host"

echo "a host built with pkg-config"
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$("$pkg_config" --cflags --libs cloudlink locallink uartlink)
for dep in mosquitto curl jsoncpp; do
  grep -q -- "-l$dep" <<<"$flags" || fail "pkg-config gives no -l$dep: $flags"
done
# shellcheck disable=SC2086 # the flags are words
run "$tmp/pkgconfig.log" "$cxx" -std=c++17 -Wall -Wextra -Werror "$here/host/host.cpp" -o "$tmp/host-pkgconfig" $flags -ldl
check_host pkg-config "$tmp/host-pkgconfig"
# The files find their prefix from their own place, so a sysroot does not
# put it in front a second time.
sysroot_flags=$(PKG_CONFIG_SYSROOT_DIR="$root" "$pkg_config" --cflags-only-I cloudlink)
grep -qF -- "-I$prefix/lib/pkgconfig/../../include/gateway-links" <<<"$sysroot_flags" || fail "sysroot: $sysroot_flags"
! grep -qF "$root$root" <<<"$sysroot_flags" || fail "sysroot taken twice: $sysroot_flags"
unset PKG_CONFIG_PATH

echo "the packaged gateway-host"
run "$tmp/help.log" "$LINKS_EMULATOR" "$prefix/bin/gateway-host" --help
grep -q -- "--local HOST" "$tmp/help.log" || fail "gateway-host --help tells no --local"
# Nothing listens on port 1883 of this address: the local link's run ends
# at once, and the program ends with it (--retry 0). It must have loaded
# liblocallink from the root, next to its bin folder.
refused=$(links_free_loopback_address 1883)
status=0
timeout 20 "$LINKS_EMULATOR" "$prefix/bin/gateway-host" --local "$refused" --retry 0 >"$tmp/gh.out" 2>"$tmp/gh.err" || status=$?
[ "$status" -ne 124 ] || fail "the packaged gateway-host did not end"
grep -qx "\[local\] start_client_local returned 0" "$tmp/gh.out" || { cat "$tmp/gh.out" "$tmp/gh.err" >&2; fail "no local run"; }
echo "PASS"
