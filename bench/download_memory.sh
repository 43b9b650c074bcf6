#!/usr/bin/env bash
# Memory that parallel downloads of a large file add to zervad, beside a plain file server measured in the
# same run: a threading Python http.server over the same folder, which copies each file through a 64 KiB
# buffer. Four parallel GET /api/files/download of a 1 GiB file (sparse, so the disk is no part of it) go to
# each, from curl to /dev/null; the figure is the peak resident memory during them (VmHWM, reset through
# /proc/PID/clear_refs) less the resident memory before, and the wall time of the four. Goal: under 64 MB
# added for zervad. Usage: [SIZE=<bytes>] [PARALLEL=<n>] bench/download_memory.sh [build-dir]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD_DIR=$(cd "${1:-$HERE/../build}" && pwd)
SIZE=${SIZE:-1073741824}
PARALLEL=${PARALLEL:-4}
[ -x "$BUILD_DIR/zervad" ] || { echo "$BUILD_DIR/zervad not built" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl not found" >&2; exit 1; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zerva-download-memory.XXXXXX")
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

# Waits until $1 answers 200 at http://127.0.0.1:$2$3 (with curl's extra arguments after that).
wait_for() {
  local pid=$1 port=$2 path=$3 waited=0
  shift 3
  until curl -fs -o /dev/null "$@" "http://127.0.0.1:$port$path"; do
    kill -0 "$pid" 2>/dev/null || { echo "the server did not start:" >&2; cat "$scratch"/*.log >&2; exit 1; }
    (( waited++ < 3000 )) || { echo "the server did not answer" >&2; exit 1; }
    sleep 0.02
  done
}

kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

# "added-KiB seconds": the downloads of URL $2 (curl's extra arguments after it) from server $1.
measure() {
  local pid=$1 url=$2 before start end i
  shift 2
  echo 5 >"/proc/$pid/clear_refs" # the peak starts again from the resident size now
  before=$(kib "$pid" VmRSS)
  start=$(date +%s.%N)
  local clients=()
  for ((i = 0; i < PARALLEL; i++)); do
    curl -fs -o /dev/null "$@" "$url" &
    clients+=($!)
  done
  for i in "${clients[@]}"; do wait "$i" || { echo "a download failed" >&2; exit 1; }; done
  end=$(date +%s.%N)
  echo "$(( $(kib "$pid" VmHWM) - before )) $(echo "$end - $start" | bc -l)"
}

home="$scratch/home"
mkdir -p "$home/Desktop"
truncate -s "$SIZE" "$home/Desktop/big.bin"

port=$(free_port)
env -u XDG_CONFIG_HOME HOME="$home" "$BUILD_DIR/zervad" --port "$port" >"$scratch/zervad.log" 2>&1 &
running=$!
wait_for "$running" "$port" /health
token=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["pairingToken"])' \
  "$home/.config/Zerva/config.json")
read -r zervad_kib zervad_s < <(measure "$running" \
  "http://127.0.0.1:$port/api/files/download?path=~/Desktop/big.bin" -H "Authorization: Bearer $token")
stop_running

port=$(free_port)
python3 -m http.server --bind 127.0.0.1 --directory "$home/Desktop" "$port" >"$scratch/floor.log" 2>&1 &
running=$!
wait_for "$running" "$port" /
read -r floor_kib floor_s < <(measure "$running" "http://127.0.0.1:$port/big.bin")
stop_running

awk -v n="$PARALLEL" -v size="$SIZE" -v zk="$zervad_kib" -v zs="$zervad_s" -v fk="$floor_kib" -v fs="$floor_s" 'BEGIN {
  printf "%d parallel downloads of %.0f MiB\n", n, size / 1048576
  printf "%-28s %12s %10s\n", "", "RSS added", "seconds"
  printf "%-28s %9.1f MB %10.2f\n", "zervad", zk * 1024 / 1e6, zs
  printf "%-28s %9.1f MB %10.2f\n", "floor: python http.server", fk * 1024 / 1e6, fs
  printf "ratio zervad/floor: RSS added %.2f, time %.2f (goal: zervad under 64 MB added)\n",
    (fk > 0 ? zk / fk : 0), (fs > 0 ? zs / fs : 0)
}'
