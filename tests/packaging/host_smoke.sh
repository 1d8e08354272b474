#!/usr/bin/env bash
# Smoke test of gateway-host: its command line, a local-link run and a UART
# run against a mosquitto broker on port 1883 of a loopback address of its
# own, each ended by a signal without a will (exit status 0: the link
# connected), and runs whose link never connects (exit status 1; 0 after a
# requested stop, with a line naming the link).
#   host_smoke.sh <path of gateway-host> <path of fixture-setup>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export PATH="$PATH:/usr/sbin:/sbin"
source "$here/../../scripts/services.sh"
host=("$LINKS_EMULATOR" "${1:?usage: host_smoke.sh <gateway-host> <fixture-setup>}")
fixture_setup=("$LINKS_EMULATOR" "${2:?usage: host_smoke.sh <gateway-host> <fixture-setup>}")
links_require mosquitto mosquitto_pub mosquitto_sub stdbuf python3

tmp=$(mktemp -d /tmp/gateway-host-smoke.XXXXXX)
trap 'links_stop_all; rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$tmp"/*.log "$tmp"/*.err; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; } >&2; done
  exit 1
}
expect_status() {  # expect_status <status> <command...>
  local want=$1 got=0; shift
  "$@" >"$tmp/cli.out" 2>&1 || got=$?
  [ "$got" -eq "$want" ] || fail "'$*' exited with $got, not $want: $(cat "$tmp/cli.out")"
}

echo "command line"
expect_status 0 "${host[@]}" --help
grep -q -- "--local HOST" "$tmp/cli.out" || fail "--help does not tell --local"
expect_status 2 "${host[@]}" --no-such-flag
expect_status 2 "${host[@]}"
expect_status 2 "${host[@]}" --local 127.0.0.1 --uart 127.0.0.1
expect_status 2 "${host[@]}" --local 127.0.0.1 --gwid 123456789012345678901234
expect_status 2 "${host[@]}" --local 127.0.0.1 --retry soon
expect_status 1 "${host[@]}" --local 127.0.0.1 --lib-dir "$tmp/nothing-here"
grep -q "cannot load" "$tmp/cli.out" || fail "a missing library is not reported"

address=$(links_free_loopback_address 1883)
mkdir "$tmp/broker"
"${fixture_setup[@]}" broker "$tmp/broker" "$address" 1883 </dev/null
links_spawn "$tmp/broker.log" mosquitto -c "$tmp/broker/mosquitto.conf"
links_wait_until 10 links_port_open "$address" 1883 || fail "mosquitto did not start"
links_spawn "$tmp/watch.log" stdbuf -oL mosquitto_sub -d -v -h "$address" -t gw/will -t up/uart/will -t gw/cloud/req
links_wait_until 10 links_file_has "$tmp/watch.log" SUBACK || fail "no observer"

# run_link <mode> <name>: starts the host, sends it one message, stops it
# with SIGTERM and checks that it ended cleanly, without a will.
run_link() {
  local mode=$1 name=$2 log="$tmp/$2.log" pid status=0
  links_spawn "$log" sh -c 'exec "$@" 2>"$0"' "$tmp/$name.err" "${host[@]}" "--$mode" "$address" --gwid SMOKE1
  pid=$LINKS_LAST_PID
  links_wait_until 15 links_file_has "$log" "[$mode] subscribed to gw/tesmorcc" || fail "$name: not subscribed"
  mosquitto_pub -h "$address" -t gw/tesmorcc -m "hello $name"
  links_wait_until 10 links_file_has "$log" "[$mode] message on gw/tesmorcc: hello $name" || fail "$name: no message"
  links_wait_until 10 links_file_has "$log" "[bridge] $mode -> cloud data topic: dropped, cloud link down" ||
    fail "$name: the bridge does not report the missing cloud link"
  kill -TERM "$pid"
  links_wait_until 15 eval "! links_running $pid" || fail "$name: did not stop"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$name: exit status $status"
  links_file_has "$log" "gateway-host: stopped" || fail "$name: no stop line"
  mosquitto_pub -h "$address" -t "$3" -m "marker $name"
  links_wait_until 10 links_file_has "$tmp/watch.log" "$3 marker $name" || fail "$name: no marker"
  if grep -F "$3 " "$tmp/watch.log" | grep -qv marker; then fail "$name: a will was published"; fi
}

echo "local link run"
run_link local local gw/will
links_file_has "$tmp/local.log" "[local] start_client_local returned 0" || fail "local: start_client_local did not return 0"
echo "UART link run"
run_link uart uart up/uart/will

# The exit status tells whether every link connected at least once: the
# start functions return 0 whatever ended their loop.
echo "a run that ends by itself without ever connecting"
refused=$(links_free_loopback_address 1883)
status=0
timeout $((20 * ${LINKS_TEST_TIME_SCALE:-1})) "${host[@]}" --local "$refused" --retry 0 >"$tmp/alone.log" 2>"$tmp/alone.err" || status=$?
[ "$status" -ne 124 ] || fail "with --retry 0 the host did not end by itself"
[ "$status" -eq 1 ] || fail "a link that never connected: exit status $status, not 1"
grep -q "Error: Connection refused" "$tmp/alone.err" || fail "the refused connect is not reported"
[ "$(grep -c '^gateway-host: ' "$tmp/alone.err")" -eq 1 ] &&
  links_file_has "$tmp/alone.err" "gateway-host: the local link ended without ever connecting" ||
  fail "not one line naming the link that never connected: $(cat "$tmp/alone.err")"
links_file_has "$tmp/alone.log" "[local] start_client_local returned 0" || fail "no result line"

echo "a cloud link whose server info cannot be fetched"
status=0
timeout 20 "${host[@]}" --cloud "http://127.0.0.1:$(links_free_port)/info" --retry 0 >"$tmp/nocloud.log" 2>"$tmp/nocloud.err" || status=$?
[ "$status" -eq 1 ] || fail "a cloud link that never connected: exit status $status, not 1"
links_file_has "$tmp/nocloud.err" "gateway-host: the cloud link ended without ever connecting" ||
  fail "the cloud link is not named: $(cat "$tmp/nocloud.err")"

echo "a requested stop before the link ever connected"
links_spawn "$tmp/early.log" sh -c 'exec "$@" 2>"$0"' "$tmp/early.err" "${host[@]}" --local "$refused" --retry 1
pid=$LINKS_LAST_PID
links_wait_until 15 links_file_has "$tmp/early.err" "Error: Connection refused" || fail "no refused connect"
kill -TERM "$pid"
links_wait_until 15 eval "! links_running $pid" || fail "did not stop"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "stopped before connecting: exit status $status, not 0"
links_file_has "$tmp/early.err" "gateway-host: the local link ended without ever connecting" || fail "link not named"
echo "PASS"
