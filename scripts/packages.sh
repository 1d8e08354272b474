# Debian packages that the build, the tests and the demo need.
# Sourced by scripts/*.sh.
LINKS_PACKAGES=(
  cmake g++ make pkg-config
  libmosquitto-dev libcurl4-openssl-dev libjsoncpp-dev libgtest-dev
  mosquitto mosquitto-clients lighttpd lighttpd-mod-openssl apache2-utils
  binutils curl python3
  stunnel4
)

# Installs whatever of the list is missing (apt-get, as root or with sudo).
links_install_missing() {
  local missing=()
  for p in "${LINKS_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
}

# What a cross build for aarch64 adds (scripts/test.sh --arch arm64): the
# cross compiler, the :arm64 libraries with their pkg-config, and qemu-user
# to run the result. The servers of the tests stay this machine's own.
LINKS_ARM64_PACKAGES=(
  g++-aarch64-linux-gnu pkgconf:arm64
  libmosquitto-dev:arm64 libcurl4-openssl-dev:arm64 libjsoncpp-dev:arm64 libgtest-dev:arm64
)

# Adds architecture $1 to dpkg, then installs the packages above and qemu
# (qemu-user-static unless qemu-user is there).
links_install_missing_cross() {
  local arch=$1 sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "adding dpkg architecture $arch"
    $sudo dpkg --add-architecture "$arch"
  fi
  local qemu=()
  command -v qemu-aarch64-static >/dev/null || command -v qemu-aarch64 >/dev/null || qemu=(qemu-user-static)
  links_install_missing "${LINKS_ARM64_PACKAGES[@]}" "${qemu[@]}"
}
