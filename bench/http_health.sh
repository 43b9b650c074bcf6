#!/usr/bin/env bash
# Load on GET /health of a server with a trivial router, over loopback only, with wrk (Debian package "wrk").
# Every reply closes its connection, so this measures connection-per-request throughput.
# Usage: bench/http_health.sh [build-dir] [seconds] [connections]
# Needs a build configured with -DZERVA_BUILD_BENCH=ON.
set -euo pipefail
BUILD_DIR=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build"}
SECONDS_TO_RUN=${2:-10}
CONNECTIONS=${3:-64}
SERVER="$BUILD_DIR/bench/health_server_bench"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)"; exit 1; }
[ -x "$SERVER" ] || { echo "$SERVER not built (configure with -DZERVA_BUILD_BENCH=ON)"; exit 1; }

PORT_FILE=$(mktemp)
"$SERVER" 0 >"$PORT_FILE" 2>/dev/null &
SERVER_PID=$!
trap 'kill "$SERVER_PID" 2>/dev/null; wait "$SERVER_PID" 2>/dev/null; rm -f "$PORT_FILE"' EXIT

# Wait (bounded) for the server to print its port.
for _ in $(seq 1 100); do
  grep -q '^port ' "$PORT_FILE" && break
  kill -0 "$SERVER_PID" 2>/dev/null || { echo "server exited"; exit 1; }
  sleep 0.05
done
PORT=$(awk '/^port /{print $2}' "$PORT_FILE")
[ -n "$PORT" ] || { echo "server did not report its port"; exit 1; }

timeout $((SECONDS_TO_RUN + 30)) wrk --latency -t 2 -c "$CONNECTIONS" -d "${SECONDS_TO_RUN}s" \
  "http://127.0.0.1:$PORT/health"
