#!/usr/bin/env bash
# Throughput of the submit pipeline through the running gateway on the
# in-memory backend (not a test):
#   - POST /v1/agents/1/submit with wrk, 16 keep-alive connections for 10 s;
#   - a macro of STEPS steps with tick_interval_ms 0, timed from the run
#     request until its status shows it ended: turns per second.
# Every submission takes the submit lock and appends its turn to the memory
# file, so both figures include that file's writes.
#
#   bench/submit_macro_load.sh [build-dir]     (a Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-16}
threads=${WRK_THREADS:-4}
steps=${STEPS:-5000}
level=${SPDLOG_LEVEL:-info}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is missing: run scripts/setup" >&2; exit 1; }
gateway="$build/vorn-standalone-api"
[ -x "$gateway" ] || { echo "build $build first" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
wait_port() { for _ in $(seq 100); do (echo >/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

sandbox=$(mktemp -d)
pid=""
cleanup() { [ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$sandbox"; }
trap cleanup EXIT

start_gateway() {
  [ -n "$pid" ] && { kill "$pid"; wait "$pid" 2>/dev/null || true; }
  rm -rf "$sandbox/home" "$sandbox/work"
  mkdir -p "$sandbox/home" "$sandbox/work"
  port=$(free_port)
  (cd "$sandbox/work" && HOME="$sandbox/home" SPDLOG_LEVEL="$level" exec "$OLDPWD/$gateway" --chain-backend memory \
    --bind "127.0.0.1:$port" >"$sandbox/gateway.log" 2>&1) &
  pid=$!
  wait_port "$port"
}

cat >"$sandbox/submit.lua" <<'EOF'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"agent_id":"1","action":"move","payload":{"direction":"north"}}'
EOF

echo "on $(nproc) cores, log level $level"
start_gateway
out=$(wrk -t"$threads" -c"$connections" -d"$duration" --latency -s "$sandbox/submit.lua" \
  "http://127.0.0.1:$port/v1/agents/1/submit")
rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
printf 'submit, wrk -t%s -c%s -d%s   %10s req/s   p99 %s   non-2xx %s\n' "$threads" "$connections" "$duration" \
  "$rps" "$p99" "${non2xx:-0}"

start_gateway
python3 -c "import json,sys; n=int(sys.argv[1]); print(json.dumps({'kind':'sequence','tick_interval_ms':0,'steps':[{'action':'move','payload':{'direction':'north'}}]*n}))" "$steps" >"$sandbox/macro.json"
status_url="http://127.0.0.1:$port/v1/agents/1/macros/status"
t0=$(date +%s%N)
curl -sf -X POST -H 'Content-Type: application/json' -H 'x-vorn-local-agent: 1' --data-binary "@$sandbox/macro.json" \
  "http://127.0.0.1:$port/v1/agents/1/macros/run" >/dev/null
until curl -sf "$status_url" | grep -q "\"running\":false,\"total_steps\":$steps"; do sleep 0.005; done
t1=$(date +%s%N)
status=$(curl -sf "$status_url")
grep -q '"last_error":null' <<<"$status" || { echo "macro failed: $status" >&2; exit 1; }
python3 -c "import sys; n=int(sys.argv[1]); s=(int(sys.argv[3])-int(sys.argv[2]))/1e9; print(f'macro, {n} steps, tick 0      {n/s:10.0f} turns/s   ({s:.3f} s)')" "$steps" "$t0" "$t1"
