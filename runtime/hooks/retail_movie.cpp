// The retail movie player's hooks: the movie's audio streams kept at the game's sound-category
// level, the test switch that opens movies without audio, and the stage hook of the player: the
// A release at every open, the watched movie's close (test input, the movie-closed flag, the
// after-movie traces) and the test skip.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/hooks/audio_tables.h"

namespace {

constexpr uint32_t kCategoryLevel = 0x842130;  // f32, hundredths of a decibel
constexpr uint32_t kStreamSetVolume = 0x29E155;
constexpr uint32_t kMovieBytes = 68;  // through the playing byte at +64

HookSwitchAnswer fmvVolumeTrace = -1;
uint32_t fmvVolumeLines = 0;

struct MovieWatch {
  uint32_t movie;
  uint64_t openMs;
};
MovieWatch closeWatch{};
struct SkipWatch {
  uint32_t movie;
  uint32_t polls;
  uint32_t decoded;
  bool done;
};
SkipWatch skipWatch{};

bool Present(const char* name) {
  return host_EnvSwitch(name) != nullptr;
}

// The guest text at `text` when its NUL lies within guest RAM, else null.
const char* GuestString(uint32_t text) {
  if (!guest_IsPointerRange(text, 1)) return nullptr;
  const size_t reach = static_cast<size_t>(kGuestPointerEnd - text);
  const void* nul = std::memchr(guest_HostAddress(text), 0, reach);
  return nul != nullptr ? reinterpret_cast<const char*>(guest_HostAddress(text)) : nullptr;
}

// Unset, empty or a substring of the path.
bool MatchSwitch(const char* name, const char* path) {
  const char* value = host_EnvSwitch(name);
  return value == nullptr || value[0] == '\0' || std::strstr(path, value) != nullptr;
}

void MovieOpened(uint32_t movie, const char* path) {
  if (path == nullptr || std::strstr(path, "e3demo.xmv") == nullptr) return;
  if (Present("KESTRION_TEST_AUTO_Y_AFTER_MOVIE") ||
      Present("KESTRION_TRACE_SCRIPT_USE_AFTER_MOVIE") ||
      Present("KESTRION_TEST_AUTO_Y_AFTER_USE_ONLY")) {
    closeWatch = {movie, hook_NowMs()};
  }
  if (Present("KESTRION_TEST_SKIP_MOVIE_AFTER_POLLS")) skipWatch = {movie, 0, 0, false};
}

void WatchedMovieClosed() {
  const uint64_t duration = hook_NowMs() - closeWatch.openMs;
  closeWatch = MovieWatch{};
  hook_Report("[RETAIL-MOVIE-NATURAL-CLOSE] duration_ms=%llu\n",
              static_cast<unsigned long long>(duration));
  if (Present("KESTRION_TRACE_RAIN_AFTER_MOVIE")) {
    // Both the runtime library's table and the process environment hold it: its reader tests
    // presence at each use, through either.
    _putenv_s("KESTRION_RUNTIME_MOVIE_CLOSED", "1");
  }
  if (Present("KESTRION_TRACE_XACT_CUES_AFTER_MOVIE")) {
    hook_AudioAfterMovie = 1;
    hook_Report("[XACT-CUE] trace enabled after movie close\n");
  }
  if (Present("KESTRION_TRACE_SCRIPT_USE_AFTER_MOVIE") ||
      Present("KESTRION_TEST_AUTO_Y_AFTER_USE_ONLY")) {
    guest_Context.entryTraceSwitch = 1;
    hook_Report("[SCRIPT-USE-TRACE] enabled after movie close\n");
  }
  if (!Present("KESTRION_TEST_AUTO_Y_AFTER_USE_ONLY") &&
      !Present("KESTRION_TEST_AUTO_Y_AFTER_COLLISION_DISABLED")) {
    input_TestArmAutoYAfterMovie();
  }
}

void SkipWatchPoll(uint32_t movie, uint32_t result) {
  if (skipWatch.movie == 0 || movie != skipWatch.movie || skipWatch.done) return;
  skipWatch.polls += 1;
  if (result == 1) skipWatch.decoded += 1;
  const uint32_t after = static_cast<uint32_t>(
      hook_ParseSwitchNumber(host_EnvSwitch("KESTRION_TEST_SKIP_MOVIE_AFTER_POLLS"), 0));
  if (after == 0 || skipWatch.decoded == 0 || skipWatch.polls < after) return;
  skipWatch.done = true;
  if (guest_IsPointerRange(movie, kMovieBytes)) *guest_HostAddress(movie + 64) = 0;
  hook_Report("[RETAIL-MOVIE-TEST-SKIP] object=%08X poll=%u decoded=%u lightweight=1\n", movie,
              skipWatch.polls, skipWatch.decoded);
}

void AutoAStopAtOpen(uint32_t path) {
  if (Present("KESTRION_TEST_AUTO_A_IGNORE_MOVIES")) return;
  const char* text = GuestString(path);
  if (!MatchSwitch("KESTRION_TEST_AUTO_A_STOP_MOVIE_MATCH", text != nullptr ? text : "<invalid>")) {
    return;
  }
  hook_AutoAStop();
}

}  // namespace

void hook_FmvVolume(uint32_t movie) {
  if (!guest_IsPointerRange(movie, 40) || *guest_HostAddress(movie + 20) == 0) return;
  const uint32_t streams = guest_ReadU32(movie + 36);
  if (streams > 4) return;
  const float level = hook_AudioReadGuestFloat(kCategoryLevel);
  if (!std::isfinite(level)) return;
  const float clamped = level < -10000.0f ? -10000.0f : (level > 0.0f ? 0.0f : level);
  const int32_t volume = static_cast<int32_t>(clamped);  // truncation toward zero
  const GuestFunction setVolume = guest_FunctionTableLookup(kStreamSetVolume);
  if (setVolume == nullptr) return;
  const bool trace = hook_SwitchPresent("KESTRION_TRACE_FMV_VOLUME", &fmvVolumeTrace);
  // The context is saved only once a stream needs the guest call, so a movie at level costs no
  // copy of it.
  GuestContextSnapshot saved;
  bool savedOnce = false;
  for (uint32_t i = 0; i < streams; ++i) {
    const uint32_t stream = guest_ReadU32(movie + 4 + 4 * i);
    if (!guest_IsPointerRange(stream, 24)) continue;
    const uint32_t voice = guest_ReadU32(stream + 20);
    if (!guest_IsPointerRange(voice, 36)) continue;
    const int32_t previous = static_cast<int32_t>(guest_ReadU32(voice + 28));
    const int32_t headroom = static_cast<int32_t>(guest_ReadU32(voice + 32));
    if (int64_t{previous} + headroom == volume) continue;
    if (trace && hook_TakeSample(&fmvVolumeLines, 16)) {
      hook_Report("[FMV-VOLUME] movie=%08X stream=%08X category_db=%d previous_db=%d headroom=%d\n",
                  movie, stream, volume, previous, headroom);
    }
    if (!savedOnce) {
      guest_SaveContext(&saved);
      savedOnce = true;
    }
    guest_Push(static_cast<uint32_t>(volume));
    guest_Push(stream);
    guest_DirectCall(setVolume);
    guest_RestoreContext(&saved);
  }
}

uint32_t hook_MovieAudioDisableTest(uint32_t audio) {
  if (audio == 0 || Present("KESTRION_TEST_DISABLE_MOVIE_AUDIO")) return 0;
  return 1;
}

void hook_RetailMovie(uint32_t stage, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  (void)d;
  if (stage == 1) MovieOpened(a, GuestString(b));
  if (stage == 9 && closeWatch.movie != 0 && a == closeWatch.movie) {
    WatchedMovieClosed();
    return;
  }
  if (stage == 6) SkipWatchPoll(a, c);
  if (stage == 1) AutoAStopAtOpen(b);
}
