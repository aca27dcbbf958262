# Environment for running the project's Windows programs under Wine, sourced by the emulator
# wrapper and by tools/ctest.sh. Expects WINEPREFIX to be set.
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko install prompts, no menu entries, no crash debugger.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=;winemenubuilder.exe=d;winedbg.exe=d}"
# No sound card here: ALSA's default device is a null PCM, so XAudio2 and waveOut still open.
export ALSA_CONFIG_PATH="$(dirname "${BASH_SOURCE[0]}")/alsa-null.conf"
export LIBGL_ALWAYS_SOFTWARE=1

# One registry value of a new prefix; a failure says which, and the prefix is not marked ready.
kv_wine_reg_add() {
  wine reg add "$@" >/dev/null 2>&1 || { echo "wine-env: reg add $1 $3 failed for $WINEPREFIX" >&2; exit 1; }
}

# Creates the prefix once (under a lock, so parallel tests wait for the first one).
kv_wine_prefix_ready() {
  [ -f "$WINEPREFIX/.kv-ready" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.kv-ready" ]; then
      wineboot -i >/dev/null 2>&1 || { echo "wine-env: wineboot failed for $WINEPREFIX" >&2; exit 1; }
      kv_wine_reg_add 'HKCU\Software\Wine\WineDbg' /v ShowCrashNotification /t REG_DWORD /d 0 /f
      # A crash must end the process with its exception code. With Auto 0, a process that has
      # user32 loaded waits on Wine's crash dialog until its test times out; the debugger named
      # here starts at once and exits without attaching.
      kv_wine_reg_add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 1 /f
      kv_wine_reg_add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d 'cmd.exe /c exit' /f
      wineserver -w || { echo "wine-env: wineserver -w failed for $WINEPREFIX" >&2; exit 1; }
      touch "$WINEPREFIX/.kv-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
}

# Starts a private Xvfb display on the first free number of FIRST..LAST and exports DISPLAY; the
# server's process id goes to xvfb_pid (empty, and a non-zero status, when none could start).
kv_start_xvfb() {
  xvfb_pid=""
  local n
  for n in $(seq "$1" "$2"); do
    [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$xvfb_pid" 2>/dev/null; then export DISPLAY=":$n"; return 0; fi
    xvfb_pid=""
  done
  return 1
}
