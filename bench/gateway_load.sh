#!/usr/bin/env bash
# Load benchmark of the HTTP gateway (not a test): wrk with 64 keep-alive
# connections for 10 s each against GET /health and GET /v1/agents/1 of the
# gateway on the in-memory backend, and against a bare Beast server on the
# same stack. Prints requests/s and p99 latency of each.
#
#   bench/gateway_load.sh [build-dir]     (a Release build with VORN_BUILD_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
threads=${WRK_THREADS:-4}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup" >&2; exit 1; }
gateway="$build/vorn-standalone-api"
bare="$build/bench_bare_beast"
[ -x "$gateway" ] && [ -x "$bare" ] || { echo "build $build with -DVORN_BUILD_BENCH=ON first" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

sandbox=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "$sandbox"; }
trap cleanup EXIT

gw_port=$(free_port)
(cd "$sandbox" && HOME="$sandbox" SPDLOG_LEVEL=warn exec "$OLDPWD/$gateway" --chain-backend memory \
  --bind "127.0.0.1:$gw_port" >"$sandbox/gateway.log" 2>&1) &
pids+=($!)
bare_port=$(free_port)
"$bare" "$bare_port" >/dev/null 2>&1 &
pids+=($!)
wait_port "$gw_port" && wait_port "$bare_port"

run() {
  local name=$1 url=$2 out
  out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency "$url")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  printf '%-22s %12s req/s   p99 %s\n' "$name" "$rps" "$p99"
}

echo "wrk -t$threads -c$connections -d$duration on $(nproc) cores"
run "bare Beast" "http://127.0.0.1:$bare_port/health"
run "GET /health" "http://127.0.0.1:$gw_port/health"
run "GET /v1/agents/1" "http://127.0.0.1:$gw_port/v1/agents/1"
