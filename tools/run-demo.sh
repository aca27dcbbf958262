#!/usr/bin/env bash
# Builds kestrion_velko and runs it under Wine on the fixture game: the start-up lines, the
# fixture game's own run (it reads a data file, runs a system thread, sleeps, writes a save and
# queries a setting), the orderly shutdown, the save file it wrote and the exit code.
# Usage: tools/run-demo.sh   (KV_BUILD_DIR moves the build trees, as for tools/test.sh)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${KV_BUILD_DIR:-$root/build}/windows"
jobs="${KV_JOBS:-$(nproc)}"

bash "$root/tools/setup-debian.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DKV_WERROR=ON
cmake --build "$build" -j "$jobs" --target kestrion_velko

# The Wine prefix of this build tree, made the way tools/ctest.sh makes it. The demo opens no
# window, so it needs no display: without one, a start-up failure's message box returns at once.
export KV_WINEPREFIX="$build/wineprefix"
export WINEPREFIX="$KV_WINEPREFIX"
source "$root/tools/wine-env.sh"
unset DISPLAY
kv_wine_prefix_ready

# A demo folder in the build tree: developer.ini with logging on (so the start-up lines show),
# the working folder (xbox_kernel.log) and the preview logs.
demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/config" "$demo/work" "$demo/preview-logs"
printf '[Developer]\r\nlogging=1\r\n' > "$demo/config/developer.ini"
game="$build/fixture-game/game_files/kestrion-retail"
rm -rf "$build/fixture-game/saves"

export KESTRION_CONFIG_ROOT="$(winepath -w "$demo/config")"
export KESTRION_PREVIEW_LOG_DIR="$(winepath -w "$demo/preview-logs")"
echo "run-demo: kestrion_velko.exe \"$(winepath -w "$game")\""
status=0
(cd "$demo/work" && wine "$build/runtime/kestrion_velko.exe" "$(winepath -w "$game")") || status=$?
wineserver -w

save="$build/fixture-game/saves/kestrion/UserData/KestrionSaves/slot0.sav"
echo
if [ -f "$save" ]; then
  echo "run-demo: save file written: $save"
  sed 's/^/  | /' "$save"
else
  echo "run-demo: no save file was written"
fi
echo "run-demo: kestrion_velko exit code: $status"
exit "$status"
