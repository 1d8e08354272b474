#!/usr/bin/env bash
# The Debian packages as an operator and a host developer meet them:
#  1. builds them from debian/ with dpkg-buildpackage, in a copy of the
#     sources, without the test suite and with a maintainer given at build
#     time, for the architecture of the build folder;
#  2. runs lintian, which must report no error and no warning that an
#     explained override of debian/*.lintian-overrides does not cover;
#  3. checks what each package holds, its Depends, the hardening of the
#     binaries and that the hardened libraries export the same symbols, of
#     the same kinds and sizes, as the libraries of the build folder; that
#     gateway-host's package holds its unit, which systemd-analyze verifies
#     and rates (unit_test.sh), and its configuration, which names every
#     option of --help;
#  4. installs the packages with dpkg --root into a clean
#     Debian root made by debootstrap (made once, kept in the build folder),
#     so that maintainer scripts and triggers run there; builds hosts there
#     with find_package(GatewayLinks) and with pkg-config and runs them and
#     gateway-host; compiles the version macros of the headers; removes
#     libcurl's and jsoncpp's development files and builds a host of the
#     local links alone;
#  5. removes the packages and checks that none of their files is left and
#     that the root's loader cache no longer lists the libraries;
#  6. upgrades from a package of the single-package layout of 1.0.0, whose
#     /usr/bin/gateway-host the package gateway-host takes over.
# Nothing is installed on this machine.
#   package_test.sh <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
export PATH="$PATH:/usr/sbin:/sbin"
source "$source/scripts/services.sh"
source "$here/debian_helpers.sh"
build=$(cd "${1:?usage: package_test.sh <build folder>}" && pwd)
links_require git dpkg-buildpackage dh dpkg-architecture dpkg-deb dpkg-query lintian debootstrap unshare chroot \
  readelf python3 pkg-config systemd-analyze

tmp=$(mktemp -d /tmp/gateway-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
run() {  # run <log> <command...>: quiet unless it fails
  local log=$1; shift
  "$@" >"$log" 2>&1 || { tail -n 60 "$log" >&2; fail "'$*' failed"; }
}

# The architecture of the build folder's libraries, which CTest passes in.
arch=${LINKS_DEB_ARCH:-$(dpkg-architecture -qDEB_BUILD_ARCH)}
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}
echo "packages of version $version for $arch ($triplet)"

echo "building the packages"
maintainer="Package Test <package-test@gateway-links.test>"
cross=()
[ "$arch" = "$(dpkg-architecture -qDEB_BUILD_ARCH)" ] || cross=(-a "$arch")
LINKS_MAINTAINER="$maintainer" run "$tmp/dpkg-buildpackage.log" links_build_packages "$source" "$tmp" "${cross[@]}"
runtime=$tmp/gateway-links_${version}_$arch.deb
dev=$tmp/gateway-links-dev_${version}_$arch.deb
dbgsym=$tmp/gateway-links-dbgsym_${version}_$arch.deb
gh=$tmp/gateway-host_${version}_$arch.deb
gh_dbgsym=$tmp/gateway-host-dbgsym_${version}_$arch.deb
changes=$tmp/gateway-links_${version}_$arch.changes
for f in "$runtime" "$dev" "$dbgsym" "$gh" "$gh_dbgsym" "$changes"; do
  [ -f "$f" ] || fail "no $(basename "$f"): $(ls "$tmp")"
done
for f in "$runtime" "$dev" "$dbgsym" "$gh" "$gh_dbgsym"; do
  printf '  %-40s %7d bytes\n' "$(basename "$f")" "$(stat -c %s "$f")"
  [ "$(dpkg-deb -f "$f" Maintainer)" = "$maintainer" ] || fail "$(basename "$f"): Maintainer is not the one set"
done

echo "lintian"
# Every override says why, on the comment line above it.
for overrides in "$source"/debian/*.lintian-overrides; do
  awk '!/^#/ && !/^$/ && prev !~ /^#/ {print FILENAME ": " FNR ": no comment says why"; bad=1} {prev=$0} END {exit bad}' \
    "$overrides" || fail "an unexplained lintian override"
done
# The .changes file brings the five packages and the source's maintainer,
# the default one, to lintian.
lintian --fail-on none -EIL +pedantic --show-overrides --tag-display-limit 0 "$changes" >"$tmp/lintian.out" 2>&1 ||
  { cat "$tmp/lintian.out" >&2; fail "lintian failed"; }
grep -v '^running with root privileges' "$tmp/lintian.out" | sed 's/^/  /'
! grep -qE '^[EW]: ' "$tmp/lintian.out" || fail "lintian reports errors or warnings"
# An override that no longer matches hides nothing and misleads; the
# hardening tags are informational, but the packages must not earn them.
! grep -qE 'unused-override|mismatched-override|hardening-' "$tmp/lintian.out" || fail "lintian: see above"

echo "contents"
dpkg-deb -x "$runtime" "$tmp/runtime"
dpkg-deb -x "$dev" "$tmp/dev"
dpkg-deb -x "$gh" "$tmp/gh"
dpkg-deb -e "$gh" "$tmp/gh-control"
libdir=usr/lib/$triplet
for lib in cloudlink locallink uartlink; do
  # The plain name, which hosts load, the SONAME, which hosts link, and the
  # file itself, all three in the runtime package.
  [ "$(readlink "$tmp/runtime/$libdir/lib$lib.so")" = "lib$lib.so.$major" ] || fail "no plain-name link lib$lib.so"
  [ "$(readlink "$tmp/runtime/$libdir/lib$lib.so.$major")" = "lib$lib.so.$version" ] || fail "no SONAME link lib$lib.so.$major"
  readelf -d "$tmp/runtime/$libdir/lib$lib.so.$version" | grep -q "(SONAME).*\[lib$lib.so.$major\]" || fail "lib$lib: SONAME"
  [ -f "$tmp/dev/$libdir/pkgconfig/$lib.pc" ] || fail "no $lib.pc in the -dev package"
done
for f in usr/share/doc/gateway-links/copyright usr/share/doc/gateway-links/changelog.gz; do
  [ -e "$tmp/runtime/$f" ] || fail "the runtime package has no /$f"
done
[ ! -e "$tmp/runtime/usr/bin" ] && [ ! -e "$tmp/runtime/usr/share/man" ] ||
  fail "the runtime package still holds a program or a manual page: $(dpkg-deb -c "$runtime" | grep -E 'usr/(bin|share/man)/')"
# The interface reference and the source of gateway-host, for host developers.
for f in usr/include/gateway-links/records.h usr/include/gateway-links/cloudlink.h \
  "$libdir/cmake/GatewayLinks/GatewayLinksConfig.cmake" usr/share/doc/gateway-links-dev/copyright \
  usr/share/doc/gateway-links-dev/interface.md.gz usr/share/doc/gateway-links-dev/examples/gateway_host/main.cpp \
  usr/share/doc/gateway-links-dev/examples/gateway_host/options.cpp \
  usr/share/doc/gateway-links-dev/examples/adapter/link_adapter.cpp; do
  [ -e "$tmp/dev/$f" ] || fail "the -dev package has no /$f"
done
! find "$tmp/runtime" -name '*.h' -o -name '*.pc' | grep -q . || fail "development files in the runtime package"

echo "gateway-host's package"
unit=lib/systemd/system/gateway-host.service
conf=etc/gateway-host/gateway-host.conf
for f in usr/bin/gateway-host usr/share/man/man1/gateway-host.1.gz "$unit" "$conf" \
  usr/share/doc/gateway-host/copyright usr/share/doc/gateway-host/changelog.gz; do
  [ -e "$tmp/gh/$f" ] || fail "the gateway-host package has no /$f"
done
dpkg-deb -c "$gh" >"$tmp/gh.list"
! grep -E ' \./(usr/lib|usr/include|var)/' "$tmp/gh.list" ||
  fail "the gateway-host package holds libraries, headers or a state folder (systemd makes /var/lib/gateway-host)"
# The configuration: readable by all, root's, a conffile once (debhelper
# makes every file under /etc one).
grep -qE "^-rw-r--r-- root/root .* \./$conf\$" "$tmp/gh.list" || fail "/$conf is not 0644 root: $(grep "$conf" "$tmp/gh.list")"
[ "$(cat "$tmp/gh-control/conffiles")" = "/$conf" ] || fail "conffiles: $(cat "$tmp/gh-control/conffiles")"
# dh_installsystemd's scripts: enabled and started on installation, the
# state folder removed on purge.
grep -q "deb-systemd-helper enable 'gateway-host.service'" "$tmp/gh-control/postinst" || fail "postinst does not enable the unit"
grep -q "deb-systemd-invoke \$_dh_action 'gateway-host.service'" "$tmp/gh-control/postinst" || fail "postinst does not start the unit"
grep -q 'rm -rf "${DPKG_ROOT:-}/var/lib/private/gateway-host"' "$tmp/gh-control/postrm" || fail "postrm keeps the state folder"
run "$tmp/unit.log" bash "$here/unit_test.sh" "$tmp/gh"
sed -n 's/^  exposure/  unit: verify clean, exposure/p' "$tmp/unit.log"
dpkg-deb -c "$dev" >"$tmp/dev.list"
! grep -q '\.so' "$tmp/dev.list" || fail "libraries in the -dev package"
dpkg-deb -c "$dbgsym" >"$tmp/dbgsym.list"
grep -q '/usr/lib/debug/\.build-id/.*\.debug$' "$tmp/dbgsym.list" || fail "no debug information in the dbgsym package"
for elf in "$tmp/gh/usr/bin/gateway-host" "$tmp/runtime/$libdir"/lib*.so.$version; do
  ! readelf -S "$elf" | grep -q '\.debug_info' || fail "$(basename "$elf") is not stripped"
  readelf -d "$elf" | grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' || fail "$(basename "$elf"): no -z now"
  readelf -lW "$elf" | grep -q GNU_RELRO || fail "$(basename "$elf"): no -z relro"
done
# That gateway-host --help and the manual page tell the same options is
# the fast test HelpAndManual.NameTheSameOptions (tests/host).
# The configuration shows every setting of the manual page's options (which
# that test holds to --help), by its long name ("#key = value"); --help,
# --version and --config are no settings.
man_options=$(zcat "$tmp/gh/usr/share/man/man1/gateway-host.1.gz" | sed -n 's/^\.B[I]* *\(\\-\\-[a-z\\-]*\).*/\1/p' |
  sed 's/\\//g' | sort -u)
conf_keys=$(sed -n 's/^#\{0,1\}\([a-z][a-z-]*\) =.*/--\1/p' "$tmp/gh/$conf" | sort -u)
setting_options=$(grep -vxE -- '--(help|version|config)' <<<"$man_options")
[ -n "$man_options" ] && [ "$conf_keys" = "$setting_options" ] ||
  fail "/$conf and gateway-host's manual page differ: $(diff <(echo "$setting_options") <(echo "$conf_keys") || true)"

echo "Depends"
depends=$(dpkg-deb -f "$runtime" Depends)
echo "  gateway-links: $depends"
# The libraries take these from the host process and do not link them:
# Depends must name the packages that hold them for this architecture.
for lib in libmosquitto.so libcurl.so libjsoncpp.so; do
  file=$(readlink -f "/usr/lib/$triplet/$lib") || fail "no /usr/lib/$triplet/$lib on this machine"
  owner=$(dpkg-query -S "$file" | head -n 1 | cut -d: -f1)
  [ -n "$owner" ] || fail "no package owns $file"
  grep -qE "(^|, )$owner( |,|$)" <<<"$depends" || fail "Depends does not name $owner (for $lib)"
done
# gateway-host runs with the libraries of its own build, and takes over
# /usr/bin/gateway-host and its manual page from the gateway-links of before.
gh_depends=$(dpkg-deb -f "$gh" Depends)
echo "  gateway-host: $gh_depends"
grep -qE "(^|, )gateway-links \(= $version\)(,|$)" <<<"$gh_depends" || fail "gateway-host does not depend on gateway-links (= $version)"
for field in Replaces Breaks; do
  [ "$(dpkg-deb -f "$gh" "$field")" = "gateway-links (<< $version~)" ] ||
    fail "gateway-host: $field is '$(dpkg-deb -f "$gh" "$field")'"
done
# Every module that a pkg-config file requires is there with the -dev
# package: the package that holds the module's .pc file on this machine is
# in its Depends (an alternative counts), so pkg-config never misses one.
dev_depends=$(dpkg-deb -f "$dev" Depends)
echo "  gateway-links-dev: $dev_depends"
for module in $(sed -n 's/^Requires: *//p' "$tmp/dev/$libdir/pkgconfig"/*.pc | tr ', ' '\n\n' | sort -u); do
  pc=$(pkg-config --variable=pcfiledir "$module" 2>/dev/null)/$module.pc || fail "no $module.pc on this machine"
  owner=$(dpkg-query -S "$(readlink -f "$pc")" | head -n 1 | cut -d: -f1)
  [ -n "$owner" ] || fail "no package owns $pc"
  grep -qE "(^|, |\| )$owner( |,|$)" <<<"$dev_depends" || fail "gateway-links-dev does not depend on $owner (for $module)"
done

echo "the hardened libraries export what the build folder's do"
exports() {  # exports <library>: name, kind and binding of each defined dynamic symbol; the size of objects
  readelf --dyn-syms -W "$1" | awk '$7 != "UND" && $8 != "" {print $8, $4, $5, ($4 == "OBJECT" ? $3 : "")}' | sort
}
for lib in cloudlink locallink uartlink; do
  plain=$(find "$build" -name "lib$lib.so.$version" -not -path '*/_CPack_Packages/*' | head -n 1)
  [ -n "$plain" ] || fail "lib$lib.so.$version is not built in $build"
  diff <(exports "$plain") <(exports "$tmp/runtime/$libdir/lib$lib.so.$version") >"$tmp/abi.diff" ||
    { cat "$tmp/abi.diff" >&2; fail "lib$lib: the packaged library exports other symbols or sizes"; }
done

if [ ${#cross[@]} -ne 0 ]; then
  # This machine cannot run a root of the target's architecture (there is
  # no binfmt_misc): the hosts are built with the build's cross compiler,
  # pkg-config and toolchain against the unpacked packages and run through
  # the emulator helper.
  cxx=${LINKS_CXX:?a cross build passes LINKS_CXX} pkg_config=${LINKS_PKG_CONFIG:?and LINKS_PKG_CONFIG}
  toolchain=${LINKS_TOOLCHAIN_FILE:?and LINKS_TOOLCHAIN_FILE}
  links_require "$cxx" "$pkg_config" cmake
  prefix=$tmp/unpacked/usr
  dpkg-deb -x "$runtime" "$tmp/unpacked"
  dpkg-deb -x "$dev" "$tmp/unpacked"
  dpkg-deb -x "$gh" "$tmp/unpacked"
  check_unpacked() {  # check_unpacked <name> <program>
    LD_LIBRARY_PATH="$prefix/lib/$triplet" "$LINKS_EMULATOR" "$2" >"$tmp/$1.out" 2>&1 ||
      { cat "$tmp/$1.out" >&2; fail "$1: the host failed"; }
    local lib
    for lib in cloudlink locallink uartlink; do
      grep -qx "$lib from $prefix/lib/$triplet/lib$lib.so.$major" "$tmp/$1.out" ||
        { cat "$tmp/$1.out" >&2; fail "$1: $lib not loaded from the packages"; }
    done
    grep -qx "host ok" "$tmp/$1.out" || fail "$1: no 'host ok'"
    echo "  $1: host ok"
  }
  run "$tmp/configure.log" cmake -S "$here/host" -B "$tmp/host-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
  run "$tmp/build.log" cmake --build "$tmp/host-cmake"
  check_unpacked find_package "$tmp/host-cmake/package_host"
  flags=$(PKG_CONFIG_PATH="$prefix/lib/$triplet/pkgconfig" "$pkg_config" --cflags --libs cloudlink locallink uartlink)
  # shellcheck disable=SC2086 # the flags are words
  run "$tmp/pkgconfig.log" "$cxx" -std=c++17 -Wall -Wextra -Werror "$here/host/host.cpp" -o "$tmp/host-pkgconfig" $flags -ldl
  check_unpacked pkg-config "$tmp/host-pkgconfig"
  refused=$(links_free_loopback_address 1883)
  status=0
  timeout 60 "$LINKS_EMULATOR" "$prefix/bin/gateway-host" --local "$refused" --retry 0 >"$tmp/gh.out" 2>"$tmp/gh.err" ||
    status=$?
  [ "$status" -ne 124 ] || fail "the packaged gateway-host did not end"
  grep -qx "\[local\] start_client_local returned 0" "$tmp/gh.out" || { cat "$tmp/gh.out" "$tmp/gh.err" >&2; fail "no local run"; }
  echo "PASS ($arch: built, checked and run under emulation; installed into a root only on $(dpkg-architecture -qDEB_BUILD_ARCH))"
  exit 0
fi

echo "a clean Debian root"
# What a host is built with; libcurl's and jsoncpp's -dev packages are
# removed again before the host of the local links is built.
include=g++,make,cmake,pkgconf,libmosquitto-dev,libcurl4-openssl-dev,libjsoncpp-dev
cache=$build/package-root
links_debian_root "$cache" "$arch" "$include" "$tmp/debootstrap.log" || fail "no Debian root"
root=$tmp/root
cp -a "$cache" "$root"
in_root() {  # in_root <command...>: runs it chrooted, with a /proc of its own
  unshare --mount --pid --fork --kill-child --mount-proc="$root/proc" \
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"
}
cached_libs() {
  in_root ldconfig -p >"$tmp/ldconfig.out"
  { grep -oE 'lib(cloud|local|uart)link\.so[.0-9]*' "$tmp/ldconfig.out" || true; } | sort -u | tr '\n' ' '
}

echo "installing with dpkg --root"
run "$tmp/install.log" dpkg --root="$root" -i "$runtime" "$dev" "$dbgsym" "$gh" "$gh_dbgsym"
in_root dpkg-query -W -f='${Package} ${Status}\n' gateway-links gateway-links-dev gateway-links-dbgsym gateway-host \
  gateway-host-dbgsym >"$tmp/status"
[ "$(grep -c ' install ok installed$' "$tmp/status")" -eq 5 ] || { cat "$tmp/status" >&2; fail "not installed"; }
# Enabled as dh_installsystemd does it, though no systemd runs in the root
# to start it; no state folder before systemd makes one.
[ -L "$root/etc/systemd/system/multi-user.target.wants/gateway-host.service" ] || fail "gateway-host.service is not enabled"
[ ! -e "$root/var/lib/gateway-host" ] && [ ! -e "$root/var/lib/private/gateway-host" ] || fail "a state folder before any start"
# The trigger ran ldconfig in the root: hosts find the SONAMEs and the
# plain names through the loader cache.
listed=$(cached_libs)
echo "  loader cache: $listed"
for lib in cloudlink locallink uartlink; do
  grep -qw "lib$lib.so.$major" <<<"$listed" || fail "ldconfig -p of the root does not list lib$lib.so.$major"
done
in_root man -w gateway-host >/dev/null 2>&1 || [ -f "$root/usr/share/man/man1/gateway-host.1.gz" ] ||
  fail "no manual page of gateway-host in the root"

rm -rf "$root/tmp/host" && cp -r "$here/host" "$root/tmp/host"
# The host prints where each library came from: the root's library folder,
# which the loader may name by /lib, the same folder in a merged /usr.
check_host() {  # check_host <name> <program in the root> <library...>
  local name=$1 program=$2 out="$tmp/$1.out" lib; shift 2
  in_root "$program" >"$out" 2>&1 || { cat "$out" >&2; fail "$name: the host failed"; }
  grep -qx "host ok" "$out" || fail "$name: no 'host ok'"
  for lib in "$@"; do
    grep -qxE "$lib from (/usr)?/lib/$triplet/lib$lib\.so\.$major" "$out" ||
      { cat "$out" >&2; fail "$name: $lib not loaded from /$libdir"; }
  done
  echo "  $name: host ok"
}

echo "a host built in the root with find_package(GatewayLinks)"
run "$tmp/configure.log" in_root cmake -S /tmp/host -B /tmp/host-cmake
grep -qx "GatewayLinks_DIR:PATH=/$libdir/cmake/GatewayLinks" "$root/tmp/host-cmake/CMakeCache.txt" ||
  fail "find_package took $(grep GatewayLinks_DIR "$root/tmp/host-cmake/CMakeCache.txt")"
run "$tmp/build.log" in_root cmake --build /tmp/host-cmake
check_host find_package /tmp/host-cmake/package_host cloudlink locallink uartlink

echo "a host built in the root with pkg-config"
flags=$(in_root pkg-config --cflags --libs cloudlink locallink uartlink)
for dep in mosquitto curl jsoncpp; do
  grep -q -- "-l$dep" <<<"$flags" || fail "pkg-config gives no -l$dep: $flags"
done
# shellcheck disable=SC2086 # the flags are words
run "$tmp/pkgconfig.log" in_root c++ -std=c++17 -Wall -Wextra -Werror /tmp/host/host.cpp -o /tmp/host-pkgconfig $flags -ldl
check_host pkg-config /tmp/host-pkgconfig cloudlink locallink uartlink
# The files find their prefix from their own place, so a sysroot does not
# put it in front a second time.
sysroot_flags=$(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig" pkg-config --cflags-only-I locallink)
grep -qF -- "-I$root/$libdir/pkgconfig/../../../include/gateway-links " <<<"$sysroot_flags " || fail "sysroot: $sysroot_flags"
! grep -qF "$root$root" <<<"$sysroot_flags" || fail "sysroot taken twice: $sysroot_flags"

echo "the installed gateway-host"
run "$tmp/help.log" in_root gateway-host --help
grep -q -- "--local HOST" "$tmp/help.log" || fail "gateway-host --help tells no --local"
# Nothing listens on port 1883 of this address: the local link's run ends
# at once, and the program ends with it (--retry 0). It must have loaded
# liblocallink by its plain name from the root's library folder.
refused=$(links_free_loopback_address 1883)
status=0
timeout 30 unshare --mount --pid --fork --kill-child --mount-proc="$root/proc" chroot "$root" \
  gateway-host --local "$refused" --retry 0 >"$tmp/gh.out" 2>"$tmp/gh.err" || status=$?
[ "$status" -ne 124 ] || fail "the installed gateway-host did not end"
grep -qx "\[local\] start_client_local returned 0" "$tmp/gh.out" || { cat "$tmp/gh.out" "$tmp/gh.err" >&2; fail "no local run"; }

echo "the version macros of the headers"
printf '%s\n' '#include "records.h"' '#include <cstdio>' \
  'static_assert(GATEWAY_LINKS_VERSION_MAJOR >= 1, "a number");' \
  'int main() { std::printf("%s %d.%d.%d\n", GATEWAY_LINKS_VERSION, GATEWAY_LINKS_VERSION_MAJOR,' \
  '  GATEWAY_LINKS_VERSION_MINOR, GATEWAY_LINKS_VERSION_PATCH); }' >"$root/tmp/version.cpp"
run "$tmp/version.log" in_root sh -c 'c++ -std=c++17 -Wall -Wextra -Werror /tmp/version.cpp -o /tmp/version $(pkg-config --cflags locallink)'
[ "$(in_root /tmp/version)" = "$version $version" ] || fail "the headers say $(in_root /tmp/version), the package $version"
echo "  GATEWAY_LINKS_VERSION $version"

echo "a host of the local links without libcurl's and jsoncpp's development files"
# gateway-links-dev depends on them, for cloudlink.pc; the CMake package's
# components serve installs made without the package too, so they are
# taken away by force here.
run "$tmp/remove-dev.log" dpkg --root="$root" -r --force-depends libcurl4-openssl-dev libjsoncpp-dev
run "$tmp/local-configure.log" in_root cmake -S /tmp/host -B /tmp/host-local "-DHOST_COMPONENTS=locallink;uartlink"
run "$tmp/local-build.log" in_root cmake --build /tmp/host-local
check_host find_package-components /tmp/host-local/package_host locallink uartlink
flags=$(in_root pkg-config --cflags --libs locallink uartlink) || fail "pkg-config locallink uartlink failed"
# shellcheck disable=SC2086 # the flags are words
run "$tmp/local-pkgconfig.log" in_root c++ -std=c++17 -Wall -Wextra -Werror /tmp/host/local_host.cpp \
  -o /tmp/host-local-pkgconfig $flags -ldl
check_host pkg-config-local /tmp/host-local-pkgconfig locallink uartlink
# The cloud link's component says what it misses.
if in_root cmake -S /tmp/host -B /tmp/host-cloud -DHOST_COMPONENTS=cloudlink >"$tmp/cloud.log" 2>&1; then
  fail "find_package(GatewayLinks COMPONENTS cloudlink) succeeded without libcurl's development files"
fi
grep -q "component cloudlink needs the pkg-config modules libcurl jsoncpp" "$tmp/cloud.log" ||
  { cat "$tmp/cloud.log" >&2; fail "the cloudlink component does not say what it misses"; }

echo "removing the packages"
in_root dpkg-query -L gateway-links gateway-links-dev gateway-links-dbgsym gateway-host gateway-host-dbgsym |
  sort -u >"$tmp/files"
# The state folder that systemd would have made under the dynamic user.
mkdir -p "$root/var/lib/private/gateway-host" && touch "$root/var/lib/private/gateway-host/outbox"
ln -s private/gateway-host "$root/var/lib/gateway-host"
run "$tmp/remove.log" dpkg --root="$root" --purge gateway-host-dbgsym gateway-host gateway-links-dbgsym \
  gateway-links-dev gateway-links
left=()
while read -r f; do
  # Folders that other packages share stay.
  [ -e "$root$f" ] && ! [ -d "$root$f" ] && left+=("$f")
done <"$tmp/files"
[ ${#left[@]} -eq 0 ] || fail "left after removal: ${left[*]}"
[ ! -e "$root/usr/include/gateway-links" ] && [ ! -e "$root/$libdir/cmake/GatewayLinks" ] &&
  [ ! -e "$root/usr/share/doc/gateway-links" ] && [ ! -e "$root/etc/gateway-host" ] &&
  [ ! -e "$root/var/lib/gateway-host" ] && [ ! -L "$root/var/lib/gateway-host" ] &&
  [ ! -e "$root/var/lib/private/gateway-host" ] || fail "folders of the packages are left"
[ -z "$(find "$root/etc/systemd" -name 'gateway-host*' 2>/dev/null)" ] || fail "the unit's links are left"
listed=$(cached_libs)
[ -z "$listed" ] || fail "after removal ldconfig -p of the root still lists: $listed"
echo "  loader cache: no gateway libraries"

echo "an upgrade from the single package of 1.0.0"
# That package held everything under /usr/lib, /usr/bin and /usr/include;
# one of its layout, made from the new files, stands in for it.
old=$tmp/old
mkdir -p "$old/DEBIAN" "$old/usr/lib/pkgconfig" "$old/usr/lib/cmake" "$old/usr/bin" "$old/usr/include"
for lib in cloudlink locallink uartlink; do
  cp "$tmp/runtime/$libdir/lib$lib.so.$version" "$old/usr/lib/lib$lib.so"
  cp "$tmp/dev/$libdir/pkgconfig/$lib.pc" "$old/usr/lib/pkgconfig/"
done
cp "$tmp/gh/usr/bin/gateway-host" "$old/usr/bin/"
cp -r "$tmp/dev/usr/include/gateway-links" "$old/usr/include/"
cp -r "$tmp/dev/$libdir/cmake/GatewayLinks" "$old/usr/lib/cmake/"
printf '%s\n' "Package: gateway-links" "Version: 1.0.0" "Architecture: $arch" "Maintainer: $maintainer" \
  "Depends: $depends" "Description: the single package of 1.0.0" >"$old/DEBIAN/control"
run "$tmp/old-deb.log" dpkg-deb --root-owner-group --build "$old" "$tmp/old.deb"
rm -rf "$root" && cp -a "$cache" "$root"
run "$tmp/old-install.log" dpkg --root="$root" -i "$tmp/old.deb"
# In the order apt takes them: the new gateway-links first lets go of the
# files that gateway-links-dev and gateway-host take over.
run "$tmp/upgrade.log" dpkg --root="$root" -i "$runtime" "$dev" "$gh"
in_root dpkg-query -W -f='${Package} ${Version} ${Status}\n' gateway-links gateway-links-dev gateway-host >"$tmp/status"
[ "$(grep -c " $version install ok installed$" "$tmp/status")" -eq 3 ] || { cat "$tmp/status" >&2; fail "not upgraded"; }
[ "$(in_root dpkg-query -S /usr/bin/gateway-host)" = "gateway-host: /usr/bin/gateway-host" ] ||
  fail "/usr/bin/gateway-host belongs to $(in_root dpkg-query -S /usr/bin/gateway-host)"
for f in usr/lib/libcloudlink.so usr/lib/pkgconfig/cloudlink.pc usr/lib/cmake/GatewayLinks; do
  [ ! -e "$root/$f" ] || fail "the upgrade left /$f"
done
in_root ldconfig -p >"$tmp/ldconfig.out"
! grep -E 'lib(cloud|local|uart)link' "$tmp/ldconfig.out" | grep -vqE "=> (/usr)?/lib/$triplet/" ||
  fail "the loader cache still names the old files: $(grep link "$tmp/ldconfig.out")"
echo "  upgraded; the old files and their cache entries are gone"
echo "PASS"
