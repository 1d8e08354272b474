# Debian packages that the build, the tests and the demo need.
# Sourced by scripts/*.sh.
LINKS_PACKAGES=(
  cmake g++ make pkg-config
  libmosquitto-dev libcurl4-openssl-dev libjsoncpp-dev libgtest-dev
  mosquitto mosquitto-clients lighttpd lighttpd-mod-openssl apache2-utils
  binutils curl python3 libssl-dev
  stunnel4
  rabbitmq-server erlang-base
  prometheus-node-exporter
  iproute2 nftables vde-switch vde-wirefilter tshark
  debhelper dpkg-dev lintian debootstrap
  systemd procps systemd-container
)

# Installs whatever of the list is missing (apt-get, as root or with sudo).
links_install_missing() {
  local missing=()
  for p in "${LINKS_PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then links_stop_system_services; return 0; fi
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  # Packages must not start their services (rabbitmq-server and
  # prometheus-node-exporter ship one): the tests start their own. policy-rc.d is Debian's switch for
  # that; one that is already there stays as it is.
  local policy=/usr/sbin/policy-rc.d made_policy=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null && $sudo chmod 755 "$policy" && made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" || { [ -z "$made_policy" ] || $sudo rm -f "$policy"; return 1; }
  [ -z "$made_policy" ] || $sudo rm -f "$policy"
  links_stop_system_services
}

# Stops and disables the system's services that the tests run their own
# of, where they run: RabbitMQ's node holds the default ports (epmd's 4369,
# and 1883 on every address once its MQTT plugin is on); the node exporter
# serves the host's metrics on port 9100 of every address. Checked on every
# run, not only after an install.
links_stop_system_services() {
  local sudo="" service pidfile
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  for service in rabbitmq-server:/run/rabbitmq/pid prometheus-node-exporter:/run/prometheus/prometheus-node-exporter.pid; do
    pidfile=${service#*:} service=${service%%:*}
    if [ -d /run/systemd/system ] && command -v systemctl >/dev/null; then
      if systemctl is-active --quiet "$service" 2>/dev/null || systemctl is-enabled --quiet "$service" 2>/dev/null; then
        $sudo systemctl disable --now "$service"
      fi
    elif [ -x "/etc/init.d/$service" ] && [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
      $sudo "/etc/init.d/$service" stop
    fi
  done
}

# node and npm: the machine's own when it has them (a NodeSource build
# carries npm inside its nodejs package), else Debian's.
links_install_node() {
  command -v node >/dev/null && command -v npm >/dev/null && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq nodejs npm
}

# aedes (pinned in fixtures/aedes/package-lock.json) into folder
# $1/aedes of a build, from the npm registry; nothing global.
links_install_aedes() {
  local build=$1 source
  source="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/fixtures/aedes"
  links_install_node
  mkdir -p "$build/aedes"
  if ! cmp -s "$source/package-lock.json" "$build/aedes/package-lock.json" ||
     [ ! -f "$build/aedes/node_modules/aedes/package.json" ]; then
    cp "$source/package.json" "$source/package-lock.json" "$build/aedes/"
    (cd "$build/aedes" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}

# What a cross build for aarch64 adds (scripts/test.sh --arch arm64): the
# cross compiler, the :arm64 libraries with their pkg-config, and qemu-user
# to run the result. The servers of the tests stay this machine's own.
LINKS_ARM64_PACKAGES=(
  g++-aarch64-linux-gnu pkgconf:arm64
  libmosquitto-dev:arm64 libcurl4-openssl-dev:arm64 libjsoncpp-dev:arm64 libgtest-dev:arm64 libssl-dev:arm64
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
