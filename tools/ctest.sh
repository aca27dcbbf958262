#!/usr/bin/env bash
# Runs CTest for one build tree. For a Windows build it first lays a fresh Wine prefix, starts
# an Xvfb display and keeps one wineserver alive for the whole run (each test process then
# starts in a fraction of a second), and stops both afterwards.
# Usage: tools/ctest.sh BUILD_DIR [ctest arguments...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd); shift

if [ ! -x "$build/wine-run.sh" ]; then
  exec ctest --test-dir "$build" --output-on-failure "$@"
fi

export KV_WINEPREFIX="$build/wineprefix"
export WINEPREFIX="$KV_WINEPREFIX"
source "$here/wine-env.sh"

xvfb_pid=""
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" >/dev/null 2>&1 || true
}
trap cleanup EXIT

if [ -z "${KV_KEEP_DISPLAY:-}" ]; then
  kv_start_xvfb 91 140 || { echo "ctest.sh: could not start Xvfb" >&2; exit 1; }
fi

wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX" "$WINEPREFIX.lock"
kv_wine_prefix_ready
wineserver -p
# Start Wine's own background processes now, detached from CTest's output pipes (a test's
# listing would otherwise wait on the pipe they inherit).
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
# The same for Wine's desktop process, which the first program with a window would start: a
# detached holder starts it now and keeps it for the run (the cleanup's wineserver -k ends both).
holder="$build/tests/bench/kv_desktop_holder.exe"
if [ -f "$holder" ]; then
  setsid wine "$holder" 'C:\windows\temp\kv-desktop-ready' </dev/null >/dev/null 2>&1 &
  for _ in $(seq 100); do
    [ -e "$WINEPREFIX/drive_c/windows/temp/kv-desktop-ready" ] && break
    sleep 0.1
  done
fi
ctest --test-dir "$build" --output-on-failure "$@"
