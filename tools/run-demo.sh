#!/usr/bin/env bash
# Builds kestrion_velko and runs it under Wine on the fixture game, on a virtual display (Xvfb)
# when none is set: the start-up lines, the fixture game's own run (it reads a data file, runs a
# system thread, sleeps, plays a voice, draws and flips three frames, writes a save), the orderly
# shutdown; then the presented frames as PNG files with a line on what each holds, the save file,
# where the logs are, and the runtime's exit code, which is also the script's.
# Usage: tools/run-demo.sh   (KV_BUILD_DIR moves the build trees, as for tools/test.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${KV_BUILD_DIR:-$root/build}/windows"
jobs="${KV_JOBS:-$(nproc)}"

bash "$root/tools/setup-debian.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DKV_WERROR=ON
cmake --build "$build" -j "$jobs" --target kestrion_velko

# The Wine prefix of this build tree, made the way tools/ctest.sh makes it.
export KV_WINEPREFIX="$build/wineprefix"
export WINEPREFIX="$KV_WINEPREFIX"
source "$root/tools/wine-env.sh"

# The frames are drawn into the program's window, so it needs a display: without one, a private
# Xvfb display for the run (stopped at the end).
xvfb_pid=""
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" >/dev/null 2>&1 || true
}
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ]; then
  kv_start_xvfb 141 190 || { echo "run-demo: could not start Xvfb" >&2; exit 1; }
  echo "run-demo: virtual display $DISPLAY (Xvfb)"
fi
kv_wine_prefix_ready

# A demo folder in the build tree: developer.ini with logging on (so the start-up lines show),
# the working folder (xbox_kernel.log), the preview logs and the frames.
demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/config" "$demo/work" "$demo/preview-logs" "$demo/frames"
printf '[Developer]\r\nlogging=1\r\n' > "$demo/config/developer.ini"
game="$build/fixture-game/game_files/kestrion-retail"
rm -rf "$build/fixture-game/saves"

export KESTRION_CONFIG_ROOT="$(winepath -w "$demo/config")"
export KESTRION_PREVIEW_LOG_DIR="$(winepath -w "$demo/preview-logs")"
# Every flip's presented picture: frames/flip-NNNN.bmp, NNNN counting the flips from 1.
export KESTRION_CAPTURE_FLIP_PATH="$(winepath -w "$demo/frames")\\flip"
export KESTRION_CAPTURE_FLIP_INDEX=1
export KESTRION_CAPTURE_FLIP_COUNT=64
echo "run-demo: kestrion_velko.exe \"$(winepath -w "$game")\""
status=0
(cd "$demo/work" && wine "$build/runtime/kestrion_velko.exe" "$(winepath -w "$game")") || status=$?
wineserver -w

echo
python3 "$root/tools/demo_frames.py" "$demo/frames"
save="$build/fixture-game/saves/kestrion/UserData/KestrionSaves/slot0.sav"
if [ -f "$save" ]; then
  echo "run-demo: save file written: $save"
  sed 's/^/  | /' "$save"
else
  echo "run-demo: no save file was written"
fi
echo "run-demo: kernel log: $demo/work/xbox_kernel.log"
echo "run-demo: preview logs: $demo/preview-logs/"
echo "run-demo: kestrion_velko exit code: $status"
exit "$status"
