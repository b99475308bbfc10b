#!/usr/bin/env bash
# Load benchmark of the HTTP gateway (not a test): wrk with 64 keep-alive
# connections for 10 s each against GET /health and GET /v1/agents/1 of the
# gateway on the in-memory backend, and against a bare Beast server on the
# same stack. Prints requests/s and p99 latency of each, and the gateway's
# share of the bare server's requests/s.
#
# wrk and the servers run on disjoint CPU sets, so the figures measure the
# servers rather than the fight for cores: SERVER_CPUS and CLIENT_CPUS are
# taskset lists (default: the CPUs this shell may use, split in two halves,
# the servers on the first). Both servers run as many threads as the gateway
# does: one per online CPU. ROUNDS repeats the three runs.
#
#   bench/gateway_load.sh [build-dir]     (a Release build with VORN_BUILD_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${WRK_THREADS:-4}
rounds=${ROUNDS:-1}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup" >&2; exit 1; }
command -v taskset >/dev/null || { echo "taskset (util-linux) is missing" >&2; exit 1; }
read -r default_server default_client < <(python3 -c '
import os
cpus = sorted(os.sched_getaffinity(0))
half = max(1, len(cpus) // 2)
server, client = cpus[:half], cpus[half:] or cpus
print(",".join(map(str, server)), ",".join(map(str, client)))')
server_cpus=${SERVER_CPUS:-$default_server}
client_cpus=${CLIENT_CPUS:-$default_client}
server_threads=$(getconf _NPROCESSORS_ONLN)
gateway="$build/vorn-standalone-api"
bare="$build/bench_bare_beast"
[ -x "$gateway" ] && [ -x "$bare" ] || { echo "build $build with -DVORN_BUILD_BENCH=ON first" >&2; exit 1; }
# The gateway starts in a sandbox folder, so its path must not be relative.
gateway=$(realpath "$gateway")

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

sandbox=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$sandbox"; }
trap cleanup EXIT

gw_port=$(free_port)
(cd "$sandbox" && HOME="$sandbox" SPDLOG_LEVEL=warn exec taskset -c "$server_cpus" "$gateway" \
  --chain-backend memory --bind "127.0.0.1:$gw_port" >"$sandbox/gateway.log" 2>&1) &
pids+=($!)
bare_port=$(free_port)
taskset -c "$server_cpus" "$bare" "$bare_port" "$server_threads" >/dev/null 2>&1 &
pids+=($!)
wait_port "$gw_port" || { echo "the gateway did not start:" >&2; cat "$sandbox/gateway.log" >&2; exit 1; }
wait_port "$bare_port" || { echo "the bare server did not start" >&2; exit 1; }

run() {
  local name=$1 url=$2 out
  out=$(taskset -c "$client_cpus" wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  local p99
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-22s %12s req/s   p99 %-9s' "$name" "$rps" "$p99"
}
share() { awk -v a="$1" -v b="$2" 'BEGIN { printf "   %.0f%% of bare\n", (b > 0 ? 100 * a / b : 0) }'; }

echo "wrk -t$threads -c$connections -d$duration on CPUs $client_cpus; servers on CPUs $server_cpus, $server_threads threads"
for _ in $(seq "$rounds"); do
  run "bare Beast" "http://127.0.0.1:$bare_port/health"; bare_rps=$rps; echo
  run "GET /health" "http://127.0.0.1:$gw_port/health"; share "$rps" "$bare_rps"
  run "GET /v1/agents/1" "http://127.0.0.1:$gw_port/v1/agents/1"; share "$rps" "$bare_rps"
done
