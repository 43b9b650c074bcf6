# Shared by scripts/run, scripts/test, scripts/sanitize and scripts/fuzz: install what the build needs, then
# configure and build (through ccache when it is installed). ZERVA_JOBS caps the parallel jobs of the build
# (default: all cores); ctest runs that many tests at once, but at least four.
set -euo pipefail

ZERVA_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ZERVA_BUILD_DIR=${ZERVA_BUILD_DIR:-"$ZERVA_ROOT/build"}

# Debian 12 packages. The daemon zervad: its compiler and libraries, and what it runs (the mDNS and system bus
# daemons it talks to, git for workspaces, ssh for remote targets).
ZERVA_DAEMON_PACKAGES=(
  g++ cmake ninja-build pkg-config
  nlohmann-json3-dev libasio-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev
  libpcre2-dev libutf8proc-dev libavahi-client-dev libdbus-1-dev libfmt-dev libpugixml-dev libqrencode-dev
  dbus avahi-daemon avahi-utils git openssh-client
)
# The test suite and benchmarks over the daemon.
ZERVA_TEST_PACKAGES=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev python3 python3-cryptography curl
  # Programs the tests run: other tools' databases, network namespaces with addresses of their own, file flags,
  # and a terminal of a fixed size to read the pairing banner from.
  sqlite3 iproute2 e2fsprogs tmux
  # The browser the end-to-end tests hold the gateway's origin, cookie and preview rules to, as a user's browser would.
  chromium
)
# The Node client libraries the end-to-end tests drive the gateway with need Node and npm: Debian's, unless a
# Node is already installed (another one's npm comes with it).
if ! command -v node >/dev/null; then
  ZERVA_TEST_PACKAGES+=(nodejs npm)
elif ! command -v npm >/dev/null; then
  ZERVA_TEST_PACKAGES+=(npm)
fi
# The desktop app zerva: Qt 6 Quick to build and run it, its fonts, and what its tests drive it with.
ZERVA_APP_PACKAGES=(
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools libgl-dev libxkbcommon-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-layouts qml6-module-qtquick-templates
  qml6-module-qtquick-controls qml6-module-qttest qt6-qpa-plugins
  fonts-wqy-microhei fonts-material-design-icons-iconfont
  xvfb xauth xdotool imagemagick zbar-tools
  # desktop_bench types into real windows (XTest) and reads their pixels back.
  libx11-dev libxtst-dev
  at-spi2-core gir1.2-atspi-2.0 python3-gi
)
# What zerva_install_packages installs: everything unless a script chose fewer.
if [ -z "${ZERVA_PACKAGES+set}" ]; then
  ZERVA_PACKAGES=("${ZERVA_DAEMON_PACKAGES[@]}" "${ZERVA_TEST_PACKAGES[@]}" "${ZERVA_APP_PACKAGES[@]}")
fi

zerva_install_packages() {
  local missing=()
  local pkg
  for pkg in "${ZERVA_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "Installing packages needs root, and sudo is not installed: run  su -c 'apt-get update && apt-get install -y --no-install-recommends ${missing[*]}'  then this script again" >&2
      return 1
    fi
    sudo=(sudo)
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Parallel test jobs: the build's, but at least four, since the tests wait on timers, sockets and child
# processes more than they compute.
zerva_test_jobs() {
  local jobs=${ZERVA_JOBS:-$(nproc)}
  echo $(( jobs < 4 ? 4 : jobs ))
}

# The sanitizer builds: clang, optimised lightly, line tables only (all a report's backtrace reads).
#   zerva_sanitizer_setup address   AddressSanitizer + UndefinedBehaviorSanitizer with the fuzz targets, build-asan/
#   zerva_sanitizer_setup thread    ThreadSanitizer, build-tsan/
# Sets ZERVA_BUILD_DIR and ZERVA_SANITIZER_FLAGS (for zerva_build) and exports the sanitizers' options.
zerva_sanitizer_setup() {
  ZERVA_PACKAGES+=(clang libclang-rt-14-dev lld)
  # lld links the instrumented programs in a quarter of the default linker's time.
  ZERVA_SANITIZER_FLAGS=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    -DZERVA_BUILD_TESTS=ON
    -DZERVA_BUILD_BENCH=OFF -DZERVA_BUILD_APP=ON
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only")
  # Quoted: the sanitizers split their options at blanks, and the checkout's path may hold one.
  if [ "$1" = thread ]; then
    ZERVA_BUILD_DIR="$ZERVA_ROOT/build-tsan"
    # Qt's libraries are not instrumented: ThreadSanitizer cannot see their locks and atomics, so it would
    # report every hand-over between Qt's threads. The app is checked under AddressSanitizer only.
    ZERVA_SANITIZER_FLAGS+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DZERVA_SANITIZE=thread -DZERVA_BUILD_FUZZERS=OFF
      -DZERVA_BUILD_APP=OFF)
    export TSAN_OPTIONS="suppressions='$ZERVA_ROOT/tests/sanitizers/tsan.supp' halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
  else
    ZERVA_BUILD_DIR="$ZERVA_ROOT/build-asan"
    # Not position-independent: a test program then starts without millions of relocations to apply
    # (about a quarter of a second each, and every test is a start of its own).
    ZERVA_SANITIZER_FLAGS+=("-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -no-pie" -DZERVA_SANITIZE=address,undefined
      -DZERVA_BUILD_FUZZERS=ON)
    export LSAN_OPTIONS="suppressions='$ZERVA_ROOT/tests/sanitizers/lsan.supp' ${LSAN_OPTIONS:-}"
    export ASAN_OPTIONS="detect_leaks=1 abort_on_error=0 ${ASAN_OPTIONS:-}"
    export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
  fi
}

# Runs "$@" as the phase NAME ($1) and, when ZERVA_PHASE_TIMES names a file, adds "NAME SECONDS CPU_SECONDS" to
# it (wall clock; user+system time of the processes the phase waited for).
zerva_phase() {
  local name=$1 start=$SECONDS status=0 before after
  shift
  zerva_children_cpu
  before=$ZERVA_CHILDREN_CPU
  "$@" || status=$?
  zerva_children_cpu
  after=$ZERVA_CHILDREN_CPU
  if [ -n "${ZERVA_PHASE_TIMES:-}" ]; then echo "$name $((SECONDS - start)) $((after - before))" >>"$ZERVA_PHASE_TIMES"; fi
  return $status
}

# Sets ZERVA_CHILDREN_CPU to the CPU seconds (user+system) of this shell's finished children. `times` must run
# in this shell itself, not in a command substitution's subshell, so it writes to a file.
zerva_children_cpu() {
  local file
  file=$(mktemp)
  times >"$file"
  ZERVA_CHILDREN_CPU=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/); printf "%d", u[1] * 60 + u[2] + s[1] * 60 + s[2] }' "$file")
  rm -f "$file"
}

# Configures with the flags given and builds: every target, or only those ZERVA_BUILD_TARGETS names.
zerva_build() {
  local launcher=() targets=()
  if [ -n "${ZERVA_BUILD_TARGETS[*]:-}" ]; then targets=(--target "${ZERVA_BUILD_TARGETS[@]}"); fi
  if command -v ccache >/dev/null; then launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S "$ZERVA_ROOT" -B "$ZERVA_BUILD_DIR" -G Ninja "${launcher[@]}" "$@"
  cmake --build "$ZERVA_BUILD_DIR" --parallel "${ZERVA_JOBS:-$(nproc)}" "${targets[@]}"
}

# The Node client libraries some end-to-end tests drive the gateway with (tests/e2e/node/package.json),
# installed into the build folder; without node and npm those tests skip and say why (under CI they fail).
zerva_install_node_clients() {
  local target="$ZERVA_BUILD_DIR/node-clients"
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    echo "node or npm not found: the tests that use Node clients will be skipped"
    return 0
  fi
  mkdir -p "$target"
  cp "$ZERVA_ROOT/tests/e2e/node/package.json" "$target/package.json"
  if ! (cd "$target" && npm install --no-audit --no-fund --loglevel=error); then
    echo "npm install failed: the tests that use Node clients will be skipped"
  fi
}

# The real agent programs (pinned, from npm) that the real-agent tests drive, installed into the build folder
# by that suite's own script where the checkout has it.
zerva_install_real_agents() {
  local script="$ZERVA_ROOT/tests/e2e/real_agents/install.sh"
  if [ ! -f "$script" ]; then return 0; fi
  if ! bash "$script" "$ZERVA_BUILD_DIR/real-agents"; then
    echo "installing the real agents failed: the tests that run them will be skipped"
  fi
}

# After a ctest run: each test that was skipped, or that skipped some of its cases, with the reason it gave.
zerva_report_skips() {
  local log="$ZERVA_BUILD_DIR/Testing/Temporary/LastTest.log"
  if [ ! -f "$log" ]; then return 0; fi
  awk '
    / Test: / { name = $NF; next }
    reason { print name ": " ($0 == "" ? "(no reason given)" : $0); reason = 0; next }
    /: Skipped$/ { reason = 1; next }
    /^SKIPPED .*: / { print name ": " substr($0, 9) }' "$log" >"$log.skips"
  if [ -s "$log.skips" ]; then
    echo "== skipped, and why ($(wc -l <"$log.skips") cases)"
    cat "$log.skips"
  fi
  rm -f "$log.skips"
}
