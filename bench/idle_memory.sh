#!/usr/bin/env bash
# Idle memory of a started zervad (default settings, temporary HOME, loopback port) beside a Node `ws` server
# (bench/ws_echo_server.js) started in the same run: resident memory, the process's private memory
# (Private_Clean + Private_Dirty of /proc/PID/smaps_rollup) and its anonymous memory, each with its ratio to
# Node's, and Private_Dirty alone. Shared library pages mapped but never written are counted in RSS but shared with every other
# process; private memory is what the process costs. Goal: zervad's private memory at most 0.25 of Node's.
# Usage: [ZERVAD_BEFORE=<another zervad>] [SETTLE=<seconds>] bench/idle_memory.sh [build-dir]
# Node finds ws through NODE_PATH, else <build-dir>/node-clients/node_modules (npm install --prefix
# <build-dir>/node-clients ws).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${1:-$HERE/../build}" && pwd)
SETTLE=${SETTLE:-2}
[ -x "$BUILD_DIR/zervad" ] || { echo "$BUILD_DIR/zervad not built" >&2; exit 1; }
command -v node >/dev/null || { echo "node not found" >&2; exit 1; }
export NODE_PATH=${NODE_PATH:-$BUILD_DIR/node-clients/node_modules}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zerva-idle-memory.XXXXXX")
running=""
stop_running() {
  if [ -n "$running" ]; then kill "$running" 2>/dev/null || true; wait "$running" 2>/dev/null || true; fi
  running=""
}
cleanup() {
  stop_running
  rm -rf "$scratch"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Whether GET /health on 127.0.0.1:$1 answers 200.
healthy() {
  local reply
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' >&3
  read -r -t 5 reply <&3 || true
  exec 3<&-
  [[ "$reply" == *" 200 "* ]]
}

# "rss private private-dirty anonymous" in KiB.
memory_kib() {
  awk '/^Rss:/ {r = $2} /^Private_Clean:/ {p += $2} /^Private_Dirty:/ {p += $2; d = $2} /^Anonymous:/ {a = $2}
       END {print r, p, d, a}' "/proc/$1/smaps_rollup"
}

# Starts zervad $2 under the name $1, adds "name rss private dirty anonymous" to the rows and stops it again.
zervad_figures() {
  local name=$1 binary=$2 home="$scratch/home-$1" port pid waited=0
  mkdir -p "$home"
  # A binary just linked has dirty page-cache pages until written back; mapped, they would count as its own.
  sync "$binary"
  port=$(free_port)
  env -u XDG_CONFIG_HOME HOME="$home" "$binary" --port "$port" >"$scratch/$name.log" 2>&1 &
  pid=$!
  running=$pid
  until healthy "$port"; do
    kill -0 "$pid" 2>/dev/null || { echo "$name did not start:" >&2; cat "$scratch/$name.log" >&2; exit 1; }
    (( waited++ < 3000 )) || { echo "$name did not answer /health" >&2; exit 1; }
    sleep 0.02
  done
  sleep "$SETTLE"
  echo "$name $(memory_kib "$pid")" >>"$scratch/rows"
  stop_running
}

node_figures() {
  local pid port="" waited=0
  node "$HERE/ws_echo_server.js" >"$scratch/node.out" 2>"$scratch/node.log" &
  pid=$!
  running=$pid
  until [ -n "$port" ]; do
    kill -0 "$pid" 2>/dev/null || { echo "node ws server did not start:" >&2; cat "$scratch/node.log" >&2; exit 1; }
    (( waited++ < 3000 )) || { echo "node ws server printed no port" >&2; exit 1; }
    sleep 0.02
    port=$(sed -n 's/^port //p' "$scratch/node.out")
  done
  sleep "$SETTLE"
  echo "node $(memory_kib "$pid")" >>"$scratch/rows"
  stop_running
}

zervad_figures zervad "$BUILD_DIR/zervad"
if [ -n "${ZERVAD_BEFORE:-}" ]; then zervad_figures before "$ZERVAD_BEFORE"; fi
node_figures

awk '
  {name[NR] = $1; rss[NR] = $2; priv[NR] = $3; dirty[NR] = $4; anon[NR] = $5}
  $1 == "node" {nr = $2; np = $3; nd = $4; na = $5}
  END {
    printf "%-8s %9s %9s %9s %9s   %s\n", "idle KiB", "RSS", "private", "dirty", "anonymous", "ratio to node (same columns)"
    for (i = 1; i <= NR; i++)
      printf "%-8s %9d %9d %9d %9d   %.3f %.3f %.3f %.3f\n", name[i], rss[i], priv[i], dirty[i], anon[i],
             rss[i] / nr, priv[i] / np, dirty[i] / nd, anon[i] / na
    print "private: Private_Clean + Private_Dirty; dirty: Private_Dirty. Goal: zervad private at most 0.25 of node'"'"'s"
  }' "$scratch/rows"
