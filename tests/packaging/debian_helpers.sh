# Sourced by the package tests.

#   links_build_packages <source tree> <folder> [dpkg-buildpackage options...]
# builds the packages from debian/ in <folder>/src, a copy of the sources as
# git sees them (uncommitted changes in, ignored files out: dpkg-buildpackage
# writes into the tree it builds), without the test suite; the .deb files
# land in <folder>. LINKS_MAINTAINER, when set, is the Maintainer.
links_build_packages() {
  local source=$1 folder=$2; shift 2
  mkdir "$folder/src"
  (cd "$source" && git ls-files -z -co --exclude-standard | xargs -0 -r tar -cf - --no-recursion) | tar -xf - -C "$folder/src"
  (cd "$folder/src" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -b -us -uc -Pnocheck "$@")
}

#   links_debian_root <folder> <architecture> <packages, comma-separated> <log>
# makes <folder> a minimal root of this machine's Debian release with those
# packages, by debootstrap from the mirror of apt's sources, unless it is
# one already (the release, architecture and packages are noted beside it).
links_debian_root() {
  local root=$1 arch=$2 include=$3 log=$4 codename mirror stamp
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  [ -n "$codename" ] || { echo "no VERSION_CODENAME in /etc/os-release" >&2; return 1; }
  mirror=$(python3 "$(dirname "${BASH_SOURCE[0]}")/apt_mirror.py" "$codename") ||
    { echo "apt has no source of $codename main" >&2; return 1; }
  stamp="$codename $arch $include"
  [ "$(cat "$root.stamp" 2>/dev/null)" != "$stamp" ] || return 0
  rm -rf "$root" "$root.new" "$root.stamp"
  echo "  debootstrap $codename ($arch) from $mirror, once for this build folder"
  debootstrap --arch="$arch" --variant=minbase --include="$include" "$codename" "$root.new" "$mirror" >"$log" 2>&1 ||
    { tail -n 60 "$log" >&2; echo "debootstrap failed" >&2; return 1; }
  rm -rf "$root.new/var/cache/apt/archives"/*.deb
  mv "$root.new" "$root"
  echo "$stamp" >"$root.stamp"
}
