#!/usr/bin/env bash
# The fleet benchmark: N gateway-host processes against one mosquitto with a
# TLS-PSK listener and against a 3-node RabbitMQ cluster behind one stunnel
# TLS-PSK terminator per node, with a Digest server-info endpoint that
# spreads them over the live nodes. Installs what is missing, builds a
# Release tree in build-bench/ and prints a table (bench/RESULTS.md, Fleet).
#   bench/fleet/run.sh                 50 gateways, both brokers
#   bench/fleet/run.sh --n 1000        a thousand (15 cores, a few GiB)
#   bench/fleet/run.sh --smoke         6 gateways, for CI
#   bench/fleet/run.sh --silent        also a node that stops answering (SIGSTOP)
#   bench/fleet/run.sh --restart-all   also a restart of all the cluster's nodes
# The gateways run on gateway-host's defaults; --gateway-args 'ARGS' (or
# --failover S, --retry S) gives them other settings, named in the rows.
# Connects are counted at the brokers' ports from a capture (tshark on lo).
# Other options: --broker mosquitto|rabbitmq|both, --rate MSG/S (the local
# device stream, default 1), --net-ticktime S (the cluster's, default 8;
# 0 keeps RabbitMQ's 60), --host PATH (another gateway-host), --results FILE.
set -euo pipefail
cd "$(dirname "$0")/../.."

# shellcheck source=../../scripts/packages.sh
source scripts/packages.sh
links_install_missing

build=build-bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLINKS_BUILD_BENCH=ON -DLINKS_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target bench_fleet gateway-host -j "$(nproc)" >/dev/null

echo "Cores: $(nproc); $(uname -srm); $(date -u +%Y-%m-%d)"
echo
echo "| Broker | N | Figure | Value | Target | Met |"
echo "|---|---|---|---|---|---|"
started=$(date +%s)
"$build/bench/fleet/bench_fleet" --host "$build/bin/gateway-host" "$@"
echo
echo "Ran in $(( $(date +%s) - started )) s."
