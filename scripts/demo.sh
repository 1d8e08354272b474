#!/usr/bin/env bash
# The whole gateway on one machine: installs what is missing, builds, starts
# on loopback a local mosquitto broker, a cloud mosquitto broker with a
# TLS-PSK listener and a password file, and a server-info endpoint (lighttpd,
# HTTP Digest authentication) that hands out the cloud broker's settings;
# then runs gateway-host against them, publishes on both sides, shows the
# messages crossing the bridge and stops everything it started.
#
# Secrets are made fresh for every run unless given, and live only in the
# run's private temporary folder and in gateway-host's environment:
#   DEMO_BROKER_USER      cloud broker user name        (default gateway)
#   DEMO_BROKER_PASSWORD  cloud broker password         (default: random)
#   DEMO_PSK              TLS pre-shared key, hex       (default: random, 32 digits)
#   DEMO_PSK_IDENTITY     its identity                  (default gateway-demo)
#   DEMO_HTTP_USER        server-info Digest user       (default gateway)
#   DEMO_HTTP_PASSWORD    server-info Digest password   (default: random)
#   DEMO_GWID             gateway id                    (default GW0001)
#   DEMO_BUILD_DIR        build folder                  (default build)
#   DEMO_KEEP=1           keep the temporary folder (logs, and the secrets) for a look
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH="$PATH:/usr/sbin:/sbin"
source scripts/packages.sh
source scripts/services.sh

step() { printf '\n==> %s\n' "$*"; }
fail() { echo "demo: $*" >&2; exit 1; }

step "Installing what is missing"
links_install_missing
links_require cmake stdbuf mosquitto mosquitto_pub mosquitto_sub mosquitto_passwd lighttpd htdigest python3
echo "every program the demo needs is there"

build=${DEMO_BUILD_DIR:-build}
step "Building gateway-host and the libraries in $build/"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLINKS_BUILD_FIXTURES=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target gateway-host fixture-setup >/dev/null
host_bin="$build/bin/gateway-host"
[ -x "$host_bin" ] || fail "no $host_bin after the build"
# The servers' files come from the same code as the test fixtures' files.
fixture_setup="$build/fixtures/fixture-setup"
[ -x "$fixture_setup" ] || fail "no $fixture_setup after the build"

tmp=$(mktemp -d /tmp/gateway-demo.XXXXXX)
chmod 700 "$tmp"
cleanup() {
  links_stop_all
  if [ "${DEMO_KEEP:-0}" = 1 ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

broker_user=${DEMO_BROKER_USER:-gateway}
broker_password=${DEMO_BROKER_PASSWORD:-$(links_random_hex 12)}
psk=${DEMO_PSK:-$(links_random_hex 16)}
psk_identity=${DEMO_PSK_IDENTITY:-gateway-demo}
http_user=${DEMO_HTTP_USER:-gateway}
http_password=${DEMO_HTTP_PASSWORD:-$(links_random_hex 12)}
gwid=${DEMO_GWID:-GW0001}
device_key=DK1

# ---- Local broker: port 1883 of a loopback address of its own -------------
step "Starting the local broker"
mkdir "$tmp/local"
local_address=$(links_free_loopback_address 1883)
"$LINKS_EMULATOR" "$fixture_setup" broker "$tmp/local" "$local_address" 1883 </dev/null
links_spawn "$tmp/local/stdout.log" mosquitto -c "$tmp/local/mosquitto.conf"
links_wait_until 10 links_port_open "$local_address" 1883 || fail "the local broker did not start: $(cat "$tmp/local/stdout.log")"
echo "local broker on $local_address:1883 (anonymous)"

# ---- Cloud broker: TLS-PSK and a password file -----------------------------
step "Starting the cloud broker"
mkdir "$tmp/cloud"
cloud_port=$(links_free_port 127.0.0.1)
observer_identity=demo-operator
observer_psk=$(links_random_hex 16)
# Secrets go in on standard input (printf is a shell builtin), so that no
# command line shows them.
printf 'psk %s %s\npsk %s %s\nuser %s %s\n' "$psk_identity" "$psk" "$observer_identity" "$observer_psk" \
  "$broker_user" "$broker_password" | "$LINKS_EMULATOR" "$fixture_setup" broker "$tmp/cloud" 127.0.0.1 "$cloud_port"
links_spawn "$tmp/cloud/stdout.log" mosquitto -c "$tmp/cloud/mosquitto.conf"
links_wait_until 10 links_port_open 127.0.0.1 "$cloud_port" || fail "the cloud broker did not start: $(cat "$tmp/cloud/stdout.log")"
echo "cloud broker on 127.0.0.1:$cloud_port (TLS-PSK, user $broker_user, password file)"

# The operator's clients read their options (key, password) from their own
# configuration files, so no secret appears on a command line.
mkdir -p "$tmp/operator"
for tool in mosquitto_sub mosquitto_pub; do
  printf -- '-h 127.0.0.1\n-p %s\n--psk %s\n--psk-identity %s\n-u %s\n-P %s\n' \
    "$cloud_port" "$observer_psk" "$observer_identity" "$broker_user" "$broker_password" >"$tmp/operator/$tool"
done
# Commands, not shell functions: a function started in the background runs
# in a subshell whose pid is not the client's, and stopping that pid would
# leave the client running. Line-buffered, so each line shows as it comes.
cloud_sub=(env XDG_CONFIG_HOME="$tmp/operator" stdbuf -oL mosquitto_sub)
cloud_pub=(env XDG_CONFIG_HOME="$tmp/operator" mosquitto_pub)

# ---- Server-info endpoint: lighttpd, Digest authentication, a CGI script ---
step "Starting the server-info endpoint"
mkdir "$tmp/http"
http_port=$(links_free_port 127.0.0.1)
# A script answers every request that passes Digest with the text of
# "answer": here the document that names the cloud broker.
printf 'user %s %s\n' "$http_user" "$http_password" | "$LINKS_EMULATOR" "$fixture_setup" lighttpd "$tmp/http" 127.0.0.1 "$http_port"
printf '{"resultCode":"0","data":{"deviceKey":"%s","mqsUrl":{"port":"%s","user":"%s","host":"127.0.0.1","passwd":"%s"}},"mqsUrl":{"ssl":1,"qos":0,"encrypt":0}}' \
  "$device_key" "$cloud_port" "$broker_user" "$broker_password" >"$tmp/http/answer"
links_spawn "$tmp/http/lighttpd.log" lighttpd -D -f "$tmp/http/lighttpd.conf"
links_wait_until 10 links_port_open 127.0.0.1 "$http_port" || fail "lighttpd did not start: $(cat "$tmp/http/lighttpd.log" "$tmp/http/error.log" 2>/dev/null)"
server_info_url="http://127.0.0.1:$http_port/answer.cgi"
echo "server info at $server_info_url (HTTP Digest, user $http_user)"

# ---- gateway-host ----------------------------------------------------------
# Its standard output (its own lines and the libraries' progress lines) goes
# to host.log; standard error (set-up lines, libcurl's trace) to host.err.
step "Starting gateway-host"
echo "$host_bin --local $local_address --cloud $server_info_url --gwid $gwid"
CLOUDLINK_HTTP_CREDENTIAL="$http_user:$http_password" CLOUDLINK_PSK="$psk" CLOUDLINK_PSK_IDENTITY="$psk_identity" \
  links_spawn "$tmp/host.log" sh -c 'exec "$@" 2>"$0"' "$tmp/host.err" "$LINKS_EMULATOR" "$host_bin" --local "$local_address" --cloud "$server_info_url" --gwid "$gwid"
host_pid=$LINKS_LAST_PID
ready() { links_file_has "$tmp/host.log" "[local] subscribed to" && links_file_has "$tmp/host.log" "[cloud] subscribed to"; }
links_wait_until 30 ready || { tail -n 40 "$tmp/host.log"; fail "gateway-host did not subscribe on both sides"; }
# The cloud link's settings line: the broker password shows as asterisks.
grep -E '^dataUrl:' "$tmp/host.log"
grep -E '^\[(local|cloud)\] (connected|subscribed)' "$tmp/host.log"

# ---- Observers, then traffic on both sides --------------------------------
step "Watching both brokers"
request_topic="kt/dev/gw/$device_key/req"
data_topic="kt/dev/gw/$gwid/data"
links_spawn "$tmp/local-watch.log" stdbuf -oL mosquitto_sub -d -v -h "$local_address" -p 1883 -t gw/cloud/req -t gw/will
links_spawn "$tmp/cloud-watch.log" "${cloud_sub[@]}" -d -v -t "$data_topic" -t "kt/dev/gw/$gwid/will"
links_wait_until 10 links_file_has "$tmp/local-watch.log" "SUBACK" || fail "no local observer"
links_wait_until 10 links_file_has "$tmp/cloud-watch.log" "SUBACK" || fail "no cloud observer: $(cat "$tmp/cloud-watch.log")"
echo "local broker: gw/cloud/req, gw/will; cloud broker: $data_topic, kt/dev/gw/$gwid/will"

step "Publishing: devices on the local request topic, the cloud on $request_topic"
local_messages=('{"dev":"lamp-1","state":"on"}' '{"dev":"sensor-2","temp":21.5}')
cloud_messages=('{"cmd":"switch","dev":"lamp-1","state":"off"}' '{"cmd":"report","dev":"sensor-2"}')
for m in "${local_messages[@]}"; do
  echo "local  gw/tesmorcc  <- $m"
  mosquitto_pub -h "$local_address" -p 1883 -t gw/tesmorcc -m "$m"
done
for m in "${cloud_messages[@]}"; do
  echo "cloud  $request_topic  <- $m"
  "${cloud_pub[@]}" -t "$request_topic" -m "$m"
done
crossed() {
  local m
  for m in "${local_messages[@]}"; do links_file_has "$tmp/cloud-watch.log" "$data_topic $m" || return 1; done
  for m in "${cloud_messages[@]}"; do links_file_has "$tmp/local-watch.log" "gw/cloud/req $m" || return 1; done
}
links_wait_until 15 crossed || { cat "$tmp/host.log"; fail "not every message crossed the bridge"; }

step "What crossed the bridge"
echo "cloud broker saw:"
grep -E "^$data_topic " "$tmp/cloud-watch.log" | sed 's/^/  /'
echo "local broker saw:"
grep -E '^gw/cloud/req ' "$tmp/local-watch.log" | sed 's/^/  /'
echo "gateway-host said:"
grep -E '^\[(local|cloud|bridge)\] (message|cloud|local)' "$tmp/host.log" | sed 's/^/  /'

# ---- Ctrl-C: every link ends through its disconnect, no will is sent -------
step "Stopping gateway-host with SIGINT"
kill -INT "$host_pid"
links_wait_until 15 eval "! links_running $host_pid" || fail "gateway-host did not stop"
host_status=0
wait "$host_pid" || host_status=$?
grep -E '^(gateway-host:|\[(local|cloud)\] (disconnected|start_client))' "$tmp/host.log" | sed 's/^/  /'
echo "gateway-host exit status: $host_status"
# A marker behind any will: once it arrives, a will would have arrived too.
mosquitto_pub -h "$local_address" -p 1883 -t gw/will -m demo-marker
"${cloud_pub[@]}" -t "kt/dev/gw/$gwid/will" -m demo-marker
links_wait_until 10 links_file_has "$tmp/local-watch.log" "gw/will demo-marker" || fail "no local marker"
links_wait_until 10 links_file_has "$tmp/cloud-watch.log" "/will demo-marker" || fail "no cloud marker"
wills=$(grep -hE '/will ' "$tmp/local-watch.log" "$tmp/cloud-watch.log" | grep -vc demo-marker || true)
echo "wills published by the brokers: $wills (clean disconnects send none)"
[ "$host_status" -eq 0 ] || fail "gateway-host exited with $host_status"
[ "$wills" -eq 0 ] || fail "a will was published"

step "Stopping the brokers and the endpoint"
spawned=("${LINKS_PIDS[@]}")
links_stop_all
for pid in "${spawned[@]}"; do ! links_running "$pid" || fail "process $pid is still running"; done
echo "stopped ${#spawned[@]} processes: both brokers, lighttpd, gateway-host and the two observers"
echo "demo finished: every message crossed the bridge and every link ended cleanly"
