#!/usr/bin/env bash
# Memory of the gateway under snapshot load (not a test): CLIENTS (16) clients
# ask for snapshots for SECONDS (600) while the test node finalizes a new
# block every BLOCK_MS (50) ms; the gateway's resident set is printed every
# SAMPLE (30) seconds, with the first and last samples side by side, and the
# highest and last beside the first from 2 minutes on (once warm). The test
# node keeps every block's whole storage: at a block every 50 ms it outgrows
# its heap after about a quarter of an hour, so a 30-minute run takes
# BLOCK_MS=200.
#
#   bench/snapshot_rss.sh [gateway-binary]   (default build/release/vorn-standalone-api)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=$(realpath "${1:-build/release/vorn-standalone-api}")
seconds=${SECONDS_TOTAL:-600}
sample=${SAMPLE:-30}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
RAW=0 ROUNDS=1 SECONDS=$seconds BLOCK_MS=${BLOCK_MS:-50} CLIENTS=${CLIENTS:-16} \
  node bench/snapshot_reads.mjs --throughput "$bin" >"$log" 2>&1 &
bench=$!
first="" last="" settled="" highest=0 t=0
while kill -0 "$bench" 2>/dev/null; do
  sleep "$sample"
  pid=$(pgrep -n -P "$bench" -f "^$bin --chain-backend" || true)
  [ -n "$pid" ] || continue
  rss=$(awk '/VmRSS/{print $2}' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$rss" ] || continue
  t=$((t + sample))
  [ -n "$first" ] || first=$rss
  last=$rss
  if [ "$t" -ge 120 ]; then
    [ -n "$settled" ] || settled=$rss
    [ "$rss" -le "$highest" ] || highest=$rss
  fi
  echo "t=${t} s rss=${rss} KiB"
done
wait "$bench" || true
tail -3 "$log"
[ -n "$first" ] && awk -v a="$first" -v b="$last" 'BEGIN { printf "rss first %d KiB, last %d KiB (%+.1f %%)\n", a, b, (b - a) * 100 / a }'
[ -n "$settled" ] && awk -v a="$settled" -v h="$highest" -v b="$last" 'BEGIN {
  printf "rss from 120 s on %d KiB: highest %d KiB (%+.1f %%), last %d KiB (%+.1f %%)\n", a, h, (h - a) * 100 / a, b, (b - a) * 100 / a }'
