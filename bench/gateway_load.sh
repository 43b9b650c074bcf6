#!/usr/bin/env bash
# The real zervad against nginx and under load, over loopback only: see bench/gateway_load.py for the
# figures. Installs nginx and wrk (Debian packages) when missing.
# Usage: [ZERVAD_BEFORE=<zervad>] [RUNS=<n>] bench/gateway_load.sh [build-dir] [seconds] [figure ...]
# ZERVAD_BEFORE: another zervad measured in the same run (each figure is printed for both).
# RUNS: scaling and wsrtt are measured n times, taking turns, and their median ratios printed.
set -euo pipefail
BUILD_DIR=${1:-"$(cd "$(dirname "$0")/.." && pwd)/build"}
SECONDS_TO_RUN=${2:-10}
shift $(( $# > 2 ? 2 : $# ))
missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
export PATH="$PATH:/usr/sbin"
[ -x "$BUILD_DIR/zervad" ] || { echo "$BUILD_DIR/zervad not built"; exit 1; }
before=()
if [ -n "${ZERVAD_BEFORE:-}" ]; then before=(--before "$ZERVAD_BEFORE"); fi
if [ -n "${RUNS:-}" ]; then before+=(--runs "$RUNS"); fi
exec python3 "$(dirname "$0")/gateway_load.py" "${before[@]}" "$(cd "$BUILD_DIR" && pwd)/zervad" "$SECONDS_TO_RUN" "$@"
