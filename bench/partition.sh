#!/bin/sh
# Runs ROUNDS independent rounds of one bench_partition_<link> event at
# once, each in its own test network, pinned to the cores that timing runs
# leave free, and prints each round's summary line. The timelines stay in
# OUT (default: a new folder under /tmp).
#   bench/partition.sh BUILD LINK EVENT SECONDS ROUNDS [options of the program]
#   bench/partition.sh build local partition 30 3
set -eu
if [ $# -lt 5 ]; then
  echo "usage: $0 BUILD cloud|local|uart partition|restart|refuse SECONDS ROUNDS [--syn-retries N] [--after S]" >&2
  exit 2
fi
build=$1 link=$2 event=$3 seconds=$4 rounds=$5
shift 5
out=${OUT:-$(mktemp -d /tmp/partition-XXXXXX)}
mkdir -p "$out"
program="$build/bench/bench_partition_$link"
i=1
while [ "$i" -le "$rounds" ]; do
  taskset -c "${CORES:-4-14}" "$program" "$event" "$seconds" "$@" \
    >"$out/$link-$event-$seconds-$i.out" 2>"$out/$link-$event-$seconds-$i.timeline" &
  i=$((i + 1))
done
wait
for f in "$out/$link-$event-$seconds-"*.timeline; do
  grep -h SUMMARY "$f" || echo "$f: no summary"
done
echo "timelines in $out"
