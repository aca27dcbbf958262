# Environment for running the project's Windows programs under Wine, sourced by the emulator
# wrapper and by tools/ctest.sh. Expects WINEPREFIX to be set.
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko install prompts, no menu entries, no crash debugger.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=;winemenubuilder.exe=d;winedbg.exe=d}"
# No sound card here: ALSA's default device is a null PCM, so XAudio2 and waveOut still open.
export ALSA_CONFIG_PATH="$(dirname "${BASH_SOURCE[0]}")/alsa-null.conf"
export LIBGL_ALWAYS_SOFTWARE=1

# Creates the prefix once (under a lock, so parallel tests wait for the first one).
kv_wine_prefix_ready() {
  [ -f "$WINEPREFIX/.kv-ready" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.kv-ready" ]; then
      wineboot -i >/dev/null 2>&1 || { echo "wine-env: wineboot failed for $WINEPREFIX" >&2; exit 1; }
      wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashNotification /t REG_DWORD /d 0 /f >/dev/null 2>&1
      # A crash must end the process with its exception code. With Auto 0, a process that has
      # user32 loaded waits on Wine's crash dialog until its test times out; the debugger named
      # here starts at once and exits without attaching.
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d 'cmd.exe /c exit' /f >/dev/null 2>&1
      wineserver -w
      touch "$WINEPREFIX/.kv-ready"
    fi
  ) 9>"$WINEPREFIX.lock"
}
