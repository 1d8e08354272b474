#!/usr/bin/env bash
# gateway-host.service under a real systemd: a Debian root made by
# debootstrap (made once, kept in the build folder) booted with
# systemd-nspawn --boot, systemd as its process 1, on this machine's
# network (the servers listen on loopback addresses only). The packages,
# built from debian/, are installed there with dpkg, as an operator does:
#  1. the installation starts the unconfigured service: it ends with one
#     line and exit status 78, and is not started again;
#  2. with a configuration (a local broker, a cloud broker behind TLS-PSK
#     and its server-info endpoint behind HTTP Digest, all on this
#     machine's loopback) and the secrets as credentials of
#     /etc/credstore, systemctl start returns once the service said
#     READY=1: active, its status naming the links, which then come up;
#  3. systemctl reload: the manager sees RELOADING=1 and READY=1; a link
#     whose settings did not change keeps its connection, one whose
#     settings changed starts again;
#  4. systemctl stop: a clean stop, inactive;
#  5. a message for the unreachable cloud waits in the state folder; after
#     systemctl kill -s KILL the manager starts the service again
#     (NRestarts=1), the message is still there and reaches the cloud once
#     it is back.
# Every process it starts, the container among them, is stopped at the end.
#   service_test.sh <build folder> <fixture-setup>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source=$(cd "$here/../.." && pwd)
export PATH="$PATH:/usr/sbin:/sbin"
source "$source/scripts/services.sh"
source "$here/debian_helpers.sh"
build=$(cd "${1:?usage: service_test.sh <build folder> <fixture-setup>}" && pwd)
fixture_setup=${2:?usage: service_test.sh <build folder> <fixture-setup>}
links_require git dpkg-buildpackage dpkg-deb debootstrap systemd-nspawn nsenter python3 \
  mosquitto mosquitto_pub mosquitto_sub lighttpd stdbuf
[ "$(id -u)" -eq 0 ] || { echo "FAIL: systemd-nspawn needs root" >&2; exit 1; }

tmp=$(mktemp -d /tmp/gateway-service.XXXXXX)
machine=gateway-service-$$
nspawn_pid=""
# Back to the parent cgroups, and this run's removed once the container
# has left them (their children first).
leave_cgroups() {
  local hierarchy
  for hierarchy in "${cgroups[@]}"; do
    echo $$ >"$hierarchy/cgroup.procs" 2>/dev/null || true
    find "$hierarchy/$machine" -depth -type d -exec rmdir {} + 2>/dev/null || true
  done
}
cgroups=()
finish() {
  # The container first (its systemd stops the service), then the servers.
  if [ -n "$nspawn_pid" ] && links_running "$nspawn_pid"; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    links_wait_until 30 eval "! links_running $nspawn_pid" || kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  links_stop_all
  leave_cgroups
  # nspawn leaves its folder for mounts that propagate into the container
  # where /run is no tmpfs.
  rm -rf "/run/systemd/nspawn/propagate/$machine" "$tmp"
}
trap finish EXIT
# A timeout's or an interrupt's signal ends the script through that trap too.
trap 'exit 143' TERM
trap 'exit 130' INT
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${leader:-}" ]; then
    echo "--- systemctl status" >&2; in_machine systemctl --no-pager -l status gateway-host.service >&2 || true
    echo "--- journal of gateway-host.service" >&2; in_machine journalctl --no-pager -u gateway-host.service | tail -n 60 >&2 || true
  fi
  for f in "$tmp"/*.log "$tmp"/*/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 20 "$f"; } >&2; done
  exit 1
}
run() {  # run <log> <command...>: quiet unless it fails
  local log=$1; shift
  "$@" >"$log" 2>&1 || { tail -n 60 "$log" >&2; fail "'$*' failed"; }
}

echo "building the packages"
mkdir "$tmp/debs"
run "$tmp/dpkg-buildpackage.log" links_build_packages "$source" "$tmp/debs"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
debs=("$tmp/debs/gateway-links_${version}_$arch.deb" "$tmp/debs/gateway-host_${version}_$arch.deb")
for f in "${debs[@]}"; do [ -f "$f" ] || fail "no $(basename "$f"): $(ls "$tmp/debs")"; done

echo "a Debian root with systemd"
# systemd and D-Bus, and what the packages depend on (the root has no
# network to fetch it when they are installed).
depends=$(for f in "${debs[@]}"; do dpkg-deb -f "$f" Depends; done | tr ',' '\n' |
  sed 's/([^)]*)//; s/|.*//; s/ //g' | grep -v '^gateway-' | sort -u | paste -sd, -)
cache=$build/service-root
links_debian_root "$cache" "$arch" "systemd,systemd-sysv,dbus,$depends" "$tmp/debootstrap.log" || fail "no Debian root"
root=$tmp/root
cp -a "$cache" "$root"
mkdir -p "$root/var/cache/gateway-debs"
cp "${debs[@]}" "$root/var/cache/gateway-debs/"

echo "booting it with systemd-nspawn"
# No service manager runs on this machine to hold the container's scope or
# its registration: the container's cgroup is made under nspawn's own. A
# cgroup of this run's own keeps two runs at once (two build folders) out
# of each other's: the container's systemd would otherwise see the other
# container's processes in its service's cgroup and fail to kill them.
cgroups=()
for hierarchy in /sys/fs/cgroup/systemd /sys/fs/cgroup/unified /sys/fs/cgroup; do
  [ -w "$hierarchy/cgroup.procs" ] || continue
  mkdir -p "$hierarchy/$machine" 2>/dev/null && echo $$ >"$hierarchy/$machine/cgroup.procs" 2>/dev/null &&
    cgroups+=("$hierarchy") || rmdir "$hierarchy/$machine" 2>/dev/null || true
  # cgroup2 mounted at the top is the one hierarchy there is.
  [ "$hierarchy" = /sys/fs/cgroup/unified ] && [ ${#cgroups[@]} -gt 0 ] && break
done
links_spawn "$tmp/console.log" systemd-nspawn --boot --register=no --keep-unit --machine="$machine" \
  --directory="$root" --console=read-only
nspawn_pid=$LINKS_LAST_PID
leader=""
find_leader() {
  local pid
  for pid in $(pgrep -P "$nspawn_pid"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = systemd ] && { leader=$pid; return 0; }
  done
  return 1
}
links_wait_until 30 find_leader || fail "the container's systemd did not start"
in_machine() {  # in_machine <command...>: runs it in the container's namespaces and root
  nsenter --target "$leader" --mount --uts --ipc --pid --cgroup --root --wd=/ -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
booted() {
  local state
  state=$(in_machine systemctl is-system-running 2>/dev/null) || true
  [ "$state" = running ] || [ "$state" = degraded ]
}
links_wait_until 60 booted || fail "the container did not boot: $(in_machine systemctl is-system-running 2>&1 || true)"
[ "$(in_machine cat /proc/1/comm)" = systemd ] || fail "process 1 of the container is not systemd"
echo "  $(in_machine systemctl --version | head -n 1), process 1 of the container"
failed_units=$(in_machine systemctl list-units --failed --plain --no-legend | awk '{print $1}' | paste -sd' ' -)
[ -z "$failed_units" ] || echo "  units that failed in the container: $failed_units"
# The manager's notes on the unit (the notifications it got, its state
# changes) go to the journal from here on.
in_machine systemd-analyze log-level debug

show() { in_machine systemctl show -P "$1" gateway-host.service; }
journal() { in_machine journalctl --no-pager -o cat -u gateway-host.service; }
# The service's own lines, without the manager's (nor those of its child
# before it runs the program).
own_lines() { in_machine journalctl --no-pager -o cat _SYSTEMD_UNIT=gateway-host.service SYSLOG_IDENTIFIER=gateway-host; }
# Whole, before grep reads it: grep -q would end journalctl early.
journal_has() { grep -qF -- "$1" <<<"$(journal)"; }
count() { grep -cF -- "$1" <<<"$(journal)" || true; }
journal_since() { journal | tail -n +$(($1 + 1)); }  # journal_since <lines before>
status_is() { [ "$(show StatusText)" = "$1" ]; }
expect() {  # expect <property> <value>
  local got
  got=$(show "$1")
  [ "$got" = "$2" ] || fail "$1 is '$got', not '$2'"
}

echo "installing the packages; the service starts unconfigured"
run "$tmp/install.log" in_machine dpkg -i "/var/cache/gateway-debs/gateway-links_${version}_$arch.deb" \
  "/var/cache/gateway-debs/gateway-host_${version}_$arch.deb"
conf=/etc/gateway-host/gateway-host.conf
[ "$(in_machine systemctl is-enabled gateway-host.service)" = enabled ] || fail "not enabled by the installation"
# RestartPreventExitStatus: failed at once, no restart pending.
expect ActiveState failed
expect SubState failed
expect Result exit-code
expect ExecMainStatus 78
expect NRestarts 0
lines=$(own_lines)
[ "$lines" = "gateway-host: not configured yet: name the links to run (local, uart or cloud) in $conf" ] ||
  fail "not one clear line: $lines"
# Written to the journal with its priority: journalctl -p err shows it.
[ "$(in_machine journalctl --no-pager -o cat -p err _SYSTEMD_UNIT=gateway-host.service SYSLOG_IDENTIFIER=gateway-host)" = \
  "$lines" ] || fail "journalctl -p err does not show the line"
echo "  failed with exit status 78, not restarted: $lines (priority err)"

echo "the servers on loopback"
local_address=$(links_free_loopback_address 1883)
mkdir "$tmp/local"
"$fixture_setup" broker "$tmp/local" "$local_address" 1883 </dev/null
links_spawn "$tmp/local/mosquitto.log" mosquitto -c "$tmp/local/mosquitto.conf"
links_wait_until 10 links_port_open "$local_address" 1883 || fail "the local broker did not start"

psk=$(links_random_hex 16) psk_identity=gateway-service
observer_psk=$(links_random_hex 16) observer_identity=observer
broker_user=gateway broker_password=$(links_random_hex 8)
http_user=gateway http_password=$(links_random_hex 8)
cloud_port=$(links_free_port)
mkdir "$tmp/cloud"
printf 'psk %s %s\npsk %s %s\nuser %s %s\n' "$psk_identity" "$psk" "$observer_identity" "$observer_psk" \
  "$broker_user" "$broker_password" | "$fixture_setup" broker "$tmp/cloud" 127.0.0.1 "$cloud_port"
cloud_pid=""
start_cloud() {
  links_spawn "$tmp/cloud/mosquitto.log" mosquitto -c "$tmp/cloud/mosquitto.conf"
  cloud_pid=$LINKS_LAST_PID
  links_wait_until 10 links_port_open 127.0.0.1 "$cloud_port" || fail "the cloud broker did not start"
}
start_cloud
http_port=$(links_free_port)
mkdir "$tmp/http"
printf 'user %s %s\n' "$http_user" "$http_password" | "$fixture_setup" lighttpd "$tmp/http" 127.0.0.1 "$http_port"
device_key=DK$(links_random_hex 2)
# The server info that names the cloud broker, and one that names none,
# which keeps the cloud link from coming back until it is put back.
info_document() {
  printf '{"resultCode":"0","data":{"deviceKey":"%s","mqsUrl":{"port":"%s","user":"%s","host":"127.0.0.1","passwd":"%s"}},"mqsUrl":{"ssl":1,"qos":0,"encrypt":0}}' \
    "$device_key" "$cloud_port" "$broker_user" "$broker_password" >"$tmp/http/answer"
}
info_document
links_spawn "$tmp/http/lighttpd.log" lighttpd -D -f "$tmp/http/lighttpd.conf"
links_wait_until 10 links_port_open 127.0.0.1 "$http_port" || fail "lighttpd did not start"

echo "configured, and the secrets in /etc/credstore"
gwid=SVC$(links_random_hex 2)
# Quick retries: the cloud link comes back within seconds.
config="local = $local_address
cloud = http://127.0.0.1:$http_port/answer.cgi
gwid = $gwid
retry = 1
retry-cap = 2
failover = 1
"
printf '%s' "$config" >"$root$conf"
install -d -m 0700 "$root/etc/credstore"
for secret in "http-credential:$http_user:$http_password" "psk:$psk" "psk-identity:$psk_identity"; do
  printf '%s\n' "${secret#*:}" >"$root/etc/credstore/gateway-host.${secret%%:*}"
  chmod 0600 "$root/etc/credstore/gateway-host.${secret%%:*}"
done

echo "systemctl start"
before=$(journal | wc -l)
in_machine systemctl start gateway-host.service || fail "systemctl start failed"
# systemctl start returns once the job is done: for Type=notify, once the
# service said READY=1, whose STATUS= names the links.
expect ActiveState active
expect SubState running
expect NRestarts 0
start_done="gateway-host.service/start finished, result=done"
links_wait_until 10 eval 'grep -qF "$start_done" <<<"$(journal_since "$before")"' || fail "no end of the start job"
journal_since "$before" >"$tmp/start.journal"
ready=$(grep -m 1 -n "Got notification message from PID [0-9]* (READY=1" "$tmp/start.journal") ||
  fail "the manager got no READY=1"
[ "${ready%%:*}" -lt "$(grep -m 1 -nF "$start_done" "$tmp/start.journal" | cut -d: -f1)" ] ||
  fail "the start job ended before READY=1"
first_status=$(sed -n 's/.*(READY=1, STATUS=\(.*\))$/\1/p' <<<"$ready")
[[ "$first_status" =~ ^cloud\ (up|down),\ local\ (up|down)$ ]] || fail "no links' status with READY=1: $ready"
links_wait_until 30 status_is "cloud up, local up" || fail "the links did not come up: '$(show StatusText)'"
links_wait_until 10 journal_has "[cloud] subscribed to kt/dev/gw/$device_key/req" || fail "the cloud link did not subscribe"
links_wait_until 10 journal_has "[local] subscribed to gw/tesmorcc" || fail "the local link did not subscribe"
main_pid=$(show MainPID)
echo "  the start job ended after READY=1 (STATUS=$first_status), active; then: $(show StatusText)"
# It runs as a user made for it, with its state folder and runtime folder.
uid=$(in_machine stat -c %u "/proc/$main_pid")
[ "$uid" -ne 0 ] || fail "the service runs as root"
[ "$(in_machine readlink /var/lib/gateway-host)" = private/gateway-host ] || fail "no state folder link"
# systemd makes it 0755 (StateDirectoryMode's default), inside
# /var/lib/private, 0700 root, which keeps every other user out.
[ "$(stat -c %u "$root/var/lib/private/gateway-host")" = "$uid" ] ||
  fail "the state folder belongs to $(stat -c %u "$root/var/lib/private/gateway-host"), not $uid"
[ "$(stat -c '%a %u' "$root/var/lib/private")" = "700 0" ] || fail "/var/lib/private is not 0700 root"
links_wait_until 10 in_machine test -s /run/gateway-host/gateway-host.prom || fail "no metrics file"
[ "$(in_machine stat -c %a /run/gateway-host /run/gateway-host/gateway-host.prom | paste -sd' ' -)" = "755 644" ] ||
  fail "the metrics are not readable by other users"
in_machine grep -qx 'gateway_link_up{link="cloud"} 1' /run/gateway-host/gateway-host.prom ||
  fail "the metrics do not show the cloud link up"
echo "  user $uid (dynamic), /var/lib/gateway-host -> private/gateway-host, metrics in /run/gateway-host"

echo "a message crosses from the local broker to the cloud"
links_spawn "$tmp/observer.log" stdbuf -oL mosquitto_sub -d -v -h 127.0.0.1 -p "$cloud_port" \
  --psk "$observer_psk" --psk-identity "$observer_identity" -u "$broker_user" -P "$broker_password" -t '#'
observer_pid=$LINKS_LAST_PID
links_wait_until 10 links_file_has "$tmp/observer.log" SUBACK || fail "no cloud observer"
mosquitto_pub -h "$local_address" -t gw/tesmorcc -q 1 -m "from the device"
links_wait_until 15 links_file_has "$tmp/observer.log" "from the device" || fail "the message did not reach the cloud"

# reload_case <name> <lines added to the configuration> <link started again, or "">
reload_case() {
  local name=$1 added=$2 restarted=$3 link before
  declare -A connects
  for link in cloud local; do connects[$link]=$(count "[$link] connected; subscribing"); done
  before=$(journal | wc -l)
  printf '%s%s' "$config" "$added" >"$root$conf"
  in_machine systemctl reload gateway-host.service || fail "$name: systemctl reload failed"
  # systemd 252 waits for /bin/kill only; the service's RELOADING=1 and
  # READY=1 tell the manager when the reload is done.
  links_wait_until 15 eval 'grep -qF "gateway-host: reload " <<<"$(journal_since "$before")"' ||
    fail "$name: no reload line"
  links_wait_until 15 eval 'grep -qF "(READY=1" <<<"$(journal_since "$before")"' ||
    fail "$name: no READY=1 after the reload"
  journal_since "$before" >"$tmp/reload-$name.journal"
  grep -q "(RELOADING=1" "$tmp/reload-$name.journal" || fail "$name: the manager got no RELOADING=1"
  [ "$(grep -n "(RELOADING=1" "$tmp/reload-$name.journal" | head -n 1 | cut -d: -f1)" -lt \
    "$(grep -n "(READY=1" "$tmp/reload-$name.journal" | tail -n 1 | cut -d: -f1)" ] ||
    fail "$name: READY=1 came before RELOADING=1"
  [ "$(show MainPID)" = "$main_pid" ] || fail "$name: a new main process"
  links_wait_until 30 status_is "cloud up, local up" || fail "$name: the links are not up: '$(show StatusText)'"
  expect ActiveState active
  for link in cloud local; do
    local want=${connects[$link]}
    [ "$link" = "$restarted" ] && want=$((want + 1))
    links_wait_until 15 eval '[ "$(count "[$link] connected; subscribing")" -eq $want ]' ||
      fail "$name: the $link link connected $(count "[$link] connected; subscribing") times, not $want"
  done
  # What the manager saw, in its order.
  echo "  $name: $(sed -nE 's/.*Changed (running -> reload|reload -> running)$/\1/p
    s/.*Got notification message from PID [0-9]+ \((RELOADING=1|READY=1)[,)].*/\1/p
    s/.*Job [0-9]+ gateway-host.service\/reload finished, (result=.*)/job \1/p
    s/^gateway-host: (reload: .*|reload done.*)/"\1"/p' "$tmp/reload-$name.journal" | paste -sd';' - | sed 's/;/; /g')"
}
echo "systemctl reload"
reload_case unchanged "" ""
grep -qF "gateway-host: reload done: no link had to start again" "$tmp/reload-unchanged.journal" ||
  fail "unchanged: $(grep -F 'gateway-host: reload' "$tmp/reload-unchanged.journal")"
! grep -qF "disconnected" "$tmp/reload-unchanged.journal" || fail "unchanged: a link was disconnected"
reload_case "local-option" "local-failover = 20
" local
config="$config"'local-failover = 20
'

echo "systemctl stop"
in_machine systemctl stop gateway-host.service || fail "systemctl stop failed"
expect ActiveState inactive
expect Result success
expect ExecMainStatus 0
journal_has "gateway-host: stopped" || fail "no stop line"
journal_has "(STOPPING=1" || fail "the manager got no STOPPING=1"
echo "  inactive, exit status 0"

echo "a message kept in the state folder across a kill and the restart"
in_machine systemctl start gateway-host.service || fail "systemctl start failed"
links_wait_until 30 status_is "cloud up, local up" || fail "the links did not come up: '$(show StatusText)'"
# The cloud goes away, and no server info brings it back for now.
printf '{"resultCode":"1"}' >"$tmp/http/answer"
links_stop "$observer_pid"
links_stop "$cloud_pid"
links_wait_until 20 status_is "cloud down, local up" || fail "the cloud link is not down: '$(show StatusText)'"
mosquitto_pub -h "$local_address" -t gw/tesmorcc -q 1 -m "kept across the restart"
kept() { find "$root/var/lib/private/gateway-host" -maxdepth 1 -type f -name '*.msg' -printf '%f\n' | sort; }
links_wait_until 15 eval '[ -n "$(kept)" ]' || fail "no message in the state folder"
kept_before=$(kept)
old_pid=$(show MainPID)
in_machine systemctl kill -s KILL gateway-host.service || fail "systemctl kill failed"
restarted() { [ "$(show NRestarts)" = 1 ] && [ "$(show ActiveState)" = active ] && [ "$(show MainPID)" != "$old_pid" ]; }
links_wait_until 30 restarted ||
  fail "not started again: NRestarts $(show NRestarts), $(show ActiveState), MainPID $(show MainPID)"
journal_has "Main process exited, code=killed, status=9/KILL" || fail "the manager did not see the kill"
[ "$(kept)" = "$kept_before" ] || fail "the state folder changed across the restart: '$kept_before' then '$(kept)'"
echo "  NRestarts=1, MainPID $old_pid -> $(show MainPID), kept: $(echo $kept_before)"
start_cloud
links_spawn "$tmp/observer-2.log" stdbuf -oL mosquitto_sub -d -v -h 127.0.0.1 -p "$cloud_port" \
  --psk "$observer_psk" --psk-identity "$observer_identity" -u "$broker_user" -P "$broker_password" -t '#'
links_wait_until 10 links_file_has "$tmp/observer-2.log" SUBACK || fail "no cloud observer"
info_document
links_wait_until 30 links_file_has "$tmp/observer-2.log" "kept across the restart" ||
  fail "the kept message did not reach the cloud"
links_wait_until 15 eval '[ -z "$(kept)" ]' || fail "delivered, but still in the state folder: $(kept)"
links_wait_until 30 status_is "cloud up, local up" || fail "the links did not come up: '$(show StatusText)'"
echo "  delivered once the cloud was back; the state folder is empty again"

in_machine systemctl stop gateway-host.service || fail "systemctl stop failed"
expect ActiveState inactive
echo "PASS"
