# Debian packages that the build, the tests and the demo need.
# Sourced by scripts/*.sh.
LINKS_PACKAGES=(
  cmake g++ make pkg-config
  libmosquitto-dev libcurl4-openssl-dev libjsoncpp-dev libgtest-dev
  mosquitto mosquitto-clients lighttpd apache2-utils
  binutils curl python3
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
