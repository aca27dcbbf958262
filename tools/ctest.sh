#!/usr/bin/env bash
# Runs CTest for one build tree. For a Windows build it first lays fresh Wine prefixes, starts
# Xvfb displays and keeps their wineservers alive for the whole run (each test process then
# starts in a fraction of a second), and stops them afterwards.
# Usage: tools/ctest.sh BUILD_DIR [ctest arguments...]
set -Eeuo pipefail
trap 'echo "ctest.sh: line $LINENO ended with status $?" >&2' ERR
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd); shift

if [ ! -x "$build/wine-run.sh" ]; then
  exec ctest --test-dir "$build" --output-on-failure "$@"
fi

source "$here/wine-env.sh"

# Two seats, each a fresh Wine prefix with its own Xvfb display and a wineserver kept alive for the
# whole run: the cases that need the desktop's foreground (kv_test's FOREGROUND, run one at a time)
# have a seat of their own, where no window of a test running beside them comes to the front.
seat_prefixes=()
xvfb_pids=()
cleanup() {
  local prefix
  for prefix in "${seat_prefixes[@]}"; do WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true; done
  for pid in "${xvfb_pids[@]}"; do kill "$pid" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT

display_before="${DISPLAY:-}"
# Sets seat_display: a new Xvfb display, or the one kept under KV_KEEP_DISPLAY.
start_display() {
  seat_display="$display_before"
  if [ -z "${KV_KEEP_DISPLAY:-}" ]; then
    kv_start_xvfb 91 140 || { echo "ctest.sh: could not start Xvfb" >&2; exit 1; }
    xvfb_pids+=("$xvfb_pid")
    seat_display="$DISPLAY"
    DISPLAY="$display_before"
  fi
}

# lay_prefix PREFIX DISPLAY: a fresh prefix. The seats' prefixes are laid one after the other.
lay_prefix() {
  export WINEPREFIX="$1" DISPLAY="$2"
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
  kv_wine_prefix_ready
}

# seat_up PREFIX DISPLAY: the seat's wineserver kept alive, and Wine's processes started early.
seat_up() {
  export WINEPREFIX="$1" DISPLAY="$2"
  wineserver -p
  # Start Wine's own background processes now, detached from CTest's output pipes (a test's
  # listing would otherwise wait on the pipe they inherit).
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  # The same for Wine's desktop process, which the first program with a window would start: a
  # detached holder starts it now and keeps it for the run (the cleanup's wineserver -k ends both).
  local holder="$build/tests/bench/kv_desktop_holder.exe"
  if [ -f "$holder" ]; then
    setsid wine "$holder" 'C:\windows\temp\kv-desktop-ready' </dev/null >/dev/null 2>&1 &
    for _ in $(seq 100); do
      [ -e "$WINEPREFIX/drive_c/windows/temp/kv-desktop-ready" ] && break
      sleep 0.1
    done
  fi
}

seat_prefixes=("$build/wineprefix-foreground" "$build/wineprefix")
start_display
foreground_display="$seat_display"
start_display
main_display="$seat_display"
lay_prefix "${seat_prefixes[0]}" "$foreground_display"
lay_prefix "${seat_prefixes[1]}" "$main_display"
seat_up "${seat_prefixes[0]}" "$foreground_display"
export KV_FOREGROUND_WINEPREFIX="$WINEPREFIX" KV_FOREGROUND_DISPLAY="$DISPLAY"
seat_up "${seat_prefixes[1]}" "$main_display"
export KV_WINEPREFIX="$WINEPREFIX"
ctest --test-dir "$build" --output-on-failure "$@"
