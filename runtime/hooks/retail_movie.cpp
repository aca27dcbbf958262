// The retail movie player's hooks: the movie's audio streams kept at the game's sound-category
// level, the test switch that opens movies without audio, and the stage hook of the player: the
// A release at every open, the watched movie's close (test input, the movie-closed flag, the
// after-movie traces) and the test skip.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/apu/apu.h"
#include "runtime/d3d/d3d.h"
#include "runtime/hooks/audio_tables.h"
#include "runtime/hooks/movie_state.h"

namespace {

constexpr uint32_t kCategoryLevel = 0x842130;  // f32, hundredths of a decibel
// Guest address of the volume routine. hook_FmvVolume looks it up in the function table and calls
// it with the stream and the volume on the guest stack.
constexpr uint32_t kStreamSetVolume = 0x29E155;
constexpr uint32_t kMovieBytes = 68;  // through the playing byte at +64

HookSwitchAnswer fmvVolumeTrace = -1;
// The per-poll switches, kept: a movie polls every frame.
HookSwitchAnswer movieTrace = -1, cadenceTrace = -1, schedulerTrace = -1;
uint32_t fmvVolumeLines = 0;

// A `movie` of zero means that no close is awaited. MovieOpened fills the watch and
// WatchedMovieClosed clears it.
struct MovieWatch {
  uint32_t movie;
  uint64_t openMs;
};
MovieWatch closeWatch{};
// Counts the polls of one movie object for the test skip. It is kept apart from PollState because
// it must work when KESTRION_TRACE_MOVIE is off.
struct SkipWatch {
  uint32_t movie;
  uint32_t polls;
  uint32_t decoded;
  bool done;
};
SkipWatch skipWatch{};

// Tests presence alone: the text of the value is not looked at here.
bool Present(const char* name) {
  return host_EnvSwitch(name) != nullptr;
}

// The guest text at `text` when its NUL lies within guest RAM, else null.
const char* GuestString(uint32_t text) {
  if (!guest_IsPointerRange(text, 1)) return nullptr;
  // The search for the NUL stops at the end of guest RAM, so an unterminated text gives null
  // instead of a read into host memory.
  const size_t reach = static_cast<size_t>(kGuestPointerEnd - text);
  const void* nul = std::memchr(guest_HostAddress(text), 0, reach);
  return nul != nullptr ? reinterpret_cast<const char*>(guest_HostAddress(text)) : nullptr;
}

// Unset, empty or a substring of the path.
bool MatchSwitch(const char* name, const char* path) {
  const char* value = host_EnvSwitch(name);
  return value == nullptr || value[0] == '\0' || std::strstr(path, value) != nullptr;
}

// Starts the close watch and the skip watch, each under its own switches, when the path names the
// watched movie. Another movie's open leaves both watches as they were.
void MovieOpened(uint32_t movie, const char* path) {
  if (path == nullptr || std::strstr(path, "e3demo.xmv") == nullptr) return;
  if (Present("KESTRION_TEST_AUTO_Y_AFTER_MOVIE") ||
      Present("KESTRION_TRACE_SCRIPT_USE_AFTER_MOVIE") ||
      Present("KESTRION_TEST_AUTO_Y_AFTER_USE_ONLY")) {
    closeWatch = {movie, hook_NowMs()};
  }
  // A reopen starts again from zero polls and zero decoded frames, with the skip ready to fire
  // once more.
  if (Present("KESTRION_TEST_SKIP_MOVIE_AFTER_POLLS")) skipWatch = {movie, 0, 0, false};
}

void WatchedMovieClosed() {
  // The open time must be read before the watch is cleared on the next line. Clearing it makes a
  // second close of the same object go unnoticed until the movie is opened again.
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
  // The input test is armed here unless one of these two switches is present.
  if (!Present("KESTRION_TEST_AUTO_Y_AFTER_USE_ONLY") &&
      !Present("KESTRION_TEST_AUTO_Y_AFTER_COLLISION_DISABLED")) {
    input_TestArmAutoYAfterMovie();
  }
}

// Ends the watched movie once it has been polled often enough and has decoded at least one frame.
// With the switch at 30, poll 30 fires it if a frame has come by then; otherwise the first later
// poll that brings a frame does.
void SkipWatchPoll(uint32_t movie, uint32_t result) {
  if (skipWatch.movie == 0 || movie != skipWatch.movie || skipWatch.done) return;
  skipWatch.polls += 1;
  if (result == 1) skipWatch.decoded += 1;
  const uint32_t after = static_cast<uint32_t>(
      hook_ParseSwitchNumber(host_EnvSwitch("KESTRION_TEST_SKIP_MOVIE_AFTER_POLLS"), 0));
  if (after == 0 || skipWatch.decoded == 0 || skipWatch.polls < after) return;
  skipWatch.done = true;
  // Zeroes the playing byte at +64 in the guest object. The whole object must lie in guest RAM for
  // the write, but the skip counts as done either way.
  if (guest_IsPointerRange(movie, kMovieBytes)) *guest_HostAddress(movie + 64) = 0;
  hook_Report("[RETAIL-MOVIE-TEST-SKIP] object=%08X poll=%u decoded=%u lightweight=1\n", movie,
              skipWatch.polls, skipWatch.decoded);
}

// Stops the automatic A input at a movie's open. The ignore switch wins over the match switch, and
// with the match switch unset or empty every path matches. An unreadable path is compared as
// "<invalid>".
void AutoAStopAtOpen(uint32_t path) {
  if (Present("KESTRION_TEST_AUTO_A_IGNORE_MOVIES")) return;
  const char* text = GuestString(path);
  if (!MatchSwitch("KESTRION_TEST_AUTO_A_STOP_MOVIE_MATCH", text != nullptr ? text : "<invalid>")) {
    return;
  }
  hook_AutoAStop();
}

constexpr uint32_t kMovieTextureHash = 0x1D6FB11A;
constexpr uint32_t kDecoderBytes = 0x160;  // through the eleven audio array pointers

// The captured movie (the one KESTRION_CAPTURE_MOVIE_MATCH names) and its decoder.
struct CapturedMovie {
  // `decoder` stays zero until stage 2 reports a successful creation, so code that compares
  // decoders tests for zero first. `armed` lets one capture through for each time the movie is
  // chosen.
  uint32_t movie, decoder, decoded;
  bool armed;
};
CapturedMovie captured{};
// The poll state of the last polled movie object.
struct PollState {
  // `empty` counts the polls in a row without a result. The three flags each let one action
  // through until a different movie object is polled.
  uint32_t movie, polls, empty;
  bool testSkip, audioArrays, noFramePath;
};
PollState poll{};
// These line and frame counts run across all movies and are not reset, so a later movie may find a
// budget already spent.
uint32_t menuLines = 0, decodeLines = 0, textureLines = 0, frameLines = 0;
uint32_t recentFrames = 0, decodePathFrames = 0;
uint32_t lastMenu[3] = {};
bool lastMenuValid = false;

// The per-movie windows of the scheduler and cadence traces.
struct SchedulerWindow {
  uint32_t movie;
  uint64_t windowMs, lastFrameMs;
  bool hasLastTarget;
  uint32_t lastTarget, frames, minDelta, maxDelta, zero, large, maxGap;
  uint64_t deltaSum, gapSum;
  int32_t minSkew, maxSkew;
};
SchedulerWindow scheduler{};

// The minimums start at zero here and are not valid until SchedulerTrace seeds them from the first
// skew and the first interval.
SchedulerWindow NewScheduler(uint32_t movie, uint64_t now) {
  SchedulerWindow w{};
  w.movie = movie;
  w.windowMs = now;
  return w;
}
struct CadenceWindow {
  uint32_t movie;
  uint64_t windowMs, lastPollMs, lastFrameMs;
  uint32_t calls, results[4], other, maxFrameGap, stalls;
};
CadenceWindow cadence{};

// The last poll time starts at `now`, so the first poll of a movie measures a gap of zero and is
// not taken for a stall.
CadenceWindow NewCadence(uint32_t movie, uint64_t now) {
  CadenceWindow w{};
  w.movie = movie;
  w.windowMs = now;
  w.lastPollMs = now;
  return w;
}

// Reads a field only when the first `extent` bytes of the object all lie in guest RAM, and gives 0
// otherwise. The extent must therefore reach past the offset by at least four bytes.
uint32_t Word(uint32_t object, uint32_t offset, uint32_t extent) {
  return guest_IsPointerRange(object, extent) ? guest_ReadU32(object + offset) : 0;
}

uint32_t Byte(uint32_t object, uint32_t offset, uint32_t extent) {
  return guest_IsPointerRange(object, extent) ? *guest_HostAddress(object + offset) : 0;
}

// Gives a printable text in each case, so callers can pass it to %s and strstr without a null
// test.
const char* PathText(uint32_t path) {
  const char* text = GuestString(path);
  return text != nullptr ? text : "<invalid>";
}

// Prints the ring of recent functions, newest first. With a counter of 70 the first line reads
// slot 69 % 64 = 5 and the last of the 64 lines reads slot 6; with a counter of 3 only three lines
// are printed.
void PrintRing(const char* label) {
  const uint32_t counter = guest_Context.recentFunctionCount;
  const uint32_t shown = counter < 64 ? counter : 64;
  for (uint32_t k = 0; k < shown; ++k) {
    std::fprintf(stderr, "  %s[-%u]=%08X\n", label, k,
                 guest_Context.recentFunctions[(counter - k - 1) % 64]);
  }
}

uint32_t SkipAfterPolls() {
  return static_cast<uint32_t>(
      hook_ParseSwitchNumber(host_EnvSwitch("KESTRION_TEST_SKIP_MOVIE_AFTER_POLLS"), 0));
}

// Gathers, for each decoded frame, how far the target time moved, how much wall time passed and
// how the target stands to the elapsed clock. One summary line is posted once a window has lasted
// a second, and then a new window starts.
void SchedulerTrace(uint32_t movie, uint32_t decoder) {
  if (!hook_SwitchPresent("KESTRION_TRACE_XMV_SCHEDULER", &schedulerTrace) ||
      !guest_IsPointerRange(decoder, kDecoderBytes)) {
    return;
  }
  const uint64_t now = hook_NowMs();
  if (scheduler.movie != movie) scheduler = NewScheduler(movie, now);
  const uint32_t rate = guest_ReadU32(decoder + 188);
  const uint32_t pts = guest_ReadU32(decoder + 228), offset = guest_ReadU32(decoder + 200);
  // The sum is widened to 64 bits before it is scaled, since the product does not fit in 32. A
  // rate of 65536 gives the sum back: 1000 becomes (65536000 + 65535) / 65536 = 1000. A zero rate
  // gives 0 instead of a division by zero.
  const uint32_t target =
      rate == 0 ? 0 : static_cast<uint32_t>(((uint64_t{pts} + offset) * 65536 + 65535) / rate);
  const uint32_t device = hook_ReadGuestWord(0x299378);
  const uint32_t elapsed = Word(device, 0x1DE8, 0x1DEC) - guest_ReadU32(decoder + 184);
  // The unsigned difference is read as signed, so a target of 100 against an elapsed 130 gives -30
  // rather than a huge number.
  const int32_t skew = static_cast<int32_t>(target - elapsed);
  SchedulerWindow& w = scheduler;
  // The first frame of a window seeds both bounds; starting from zero would hide a skew that stays
  // on one side of it.
  if (w.frames == 0) {
    w.minSkew = w.maxSkew = skew;
  } else {
    if (skew < w.minSkew) w.minSkew = skew;
    if (skew > w.maxSkew) w.maxSkew = skew;
  }
  // The first frame of a window closes no interval, so a window of n frames holds n - 1 of them.
  // The interval that spans two windows is left out.
  if (w.hasLastTarget && w.frames > 0) {
    // Unsigned, so a target that steps back, say from 100 to 90, shows as a value near 2^32 and
    // counts as large.
    const uint32_t delta = target - w.lastTarget;
    w.deltaSum += delta;
    if (w.frames == 1 || delta < w.minDelta) w.minDelta = delta;
    if (delta > w.maxDelta) w.maxDelta = delta;
    w.zero += delta == 0;
    w.large += delta > 50;
    const uint32_t gap = static_cast<uint32_t>(now - w.lastFrameMs);
    w.gapSum += gap;
    if (gap > w.maxGap) w.maxGap = gap;
  }
  w.frames += 1;
  w.lastTarget = target;
  w.hasLastTarget = true;
  w.lastFrameMs = now;
  if (now - w.windowMs < 1000) return;
  // Averages divide by the number of intervals, not frames; a window with a single frame has none
  // and reports 0.
  const uint32_t intervals = w.frames > 1 ? w.frames - 1 : 0;
  hook_Report(
      "[XMV-SCHED] frames=%u target_delta=%llu/%u/%u zero=%u large=%u wall_gap=%llu/%u "
      "skew=%d/%d pts=%u pending=%u offset=%u rate=%u target=%u elapsed=%u\n",
      w.frames, static_cast<unsigned long long>(intervals != 0 ? w.deltaSum / intervals : 0),
      w.minDelta, w.maxDelta, w.zero, w.large,
      static_cast<unsigned long long>(intervals != 0 ? w.gapSum / intervals : 0), w.maxGap,
      w.minSkew, w.maxSkew, pts, guest_ReadU32(decoder + 248), offset, rate, target, elapsed);
  const uint32_t keptTarget = w.lastTarget;
  w = NewScheduler(movie, now);
  w.lastFrameMs = now;
  w.hasLastTarget = true;
  w.lastTarget = keptTarget;
}

// Runs at every poll, with or without a frame, and so can show polls that came late as well as
// frames that came late. It counts the results over windows of at least a second.
void CadenceTrace(uint32_t movie, uint32_t decoder, uint32_t result) {
  if (!hook_SwitchPresent("KESTRION_TRACE_MOVIE_CADENCE", &cadenceTrace)) return;
  const uint64_t now = hook_NowMs();
  if (cadence.movie != movie) cadence = NewCadence(movie, now);
  CadenceWindow& w = cadence;
  const bool valid = guest_IsPointerRange(decoder, kDecoderBytes);
  auto d = [&](uint32_t offset) { return valid ? guest_ReadU32(decoder + offset) : 0u; };
  const uint64_t gap = now - w.lastPollMs;
  // A stall is more than 80 ms between two polls of the movie. The limit of 128 lines holds over
  // all windows of that movie because the count is carried over below.
  if (gap > 80 && w.stalls < 128) {
    w.stalls += 1;
    hook_Report(
        "[MOVIE-STALL] object=%08X decoder=%08X gap_ms=%llu result=%u "
        "state=%08X/%08X/%08X/%08X pts=%08X ready=%08X next=%08X queue=%08X/%08X\n",
        movie, decoder, static_cast<unsigned long long>(gap), result, d(184), d(188), d(192),
        d(196), d(228), d(232), d(248), d(148), d(152));
  }
  w.lastPollMs = now;
  w.calls += 1;
  // Only results 0 to 3 have a slot; the test keeps a larger one from indexing past the array.
  if (result <= 3) {
    w.results[result] += 1;
  } else {
    w.other += 1;
  }
  if (result == 1) {
    // Zero means no frame has been decoded yet, so the first frame measures no gap.
    if (w.lastFrameMs != 0) {
      const uint32_t frameGap = static_cast<uint32_t>(now - w.lastFrameMs);
      if (frameGap > w.maxFrameGap) w.maxFrameGap = frameGap;
    }
    w.lastFrameMs = now;
  }
  if (now - w.windowMs < 1000) return;
  hook_Report(
      "[MOVIE-CADENCE] object=%08X decoder=%08X calls=%u results=%u/%u/%u/%u other=%u "
      "max_frame_gap_ms=%u queued=%08X/%08X\n",
      movie, decoder, w.calls, w.results[0], w.results[1], w.results[2], w.results[3], w.other,
      w.maxFrameGap, d(148), d(152));
  // The stall count and the last frame time outlive the window: the first keeps its limit, the
  // second lets a frame gap that crosses the window's end be measured in full.
  const uint32_t stalls = w.stalls;
  const uint64_t lastFrame = w.lastFrameMs;
  w = NewCadence(movie, now);
  w.lastFrameMs = lastFrame;
  w.stalls = stalls;
}

// Prints the first 16 calls whatever they hold, and later ones only when the menu, next or current
// value differs from the call before. The values are stored ahead of that test, so the comparison
// is with the last call and not with the last printed line.
void TraceMenu(uint32_t stage, uint32_t owner, uint32_t menu, uint32_t next, uint32_t current) {
  const bool same =
      lastMenuValid && lastMenu[0] == menu && lastMenu[1] == next && lastMenu[2] == current;
  lastMenu[0] = menu;
  lastMenu[1] = next;
  lastMenu[2] = current;
  lastMenuValid = true;
  if (menuLines >= 16 && same) return;
  menuLines += 1;
  const uint32_t items = Word(menu, 68, 76);
  const int32_t highlight = static_cast<int32_t>(Word(menu, 72, 76));
  // The item pointers start at +4, so highlight 2 reads +12 and the highest allowed, 15, reads
  // +64, the last word before the item count at +68. A highlight that is negative or not below the
  // count shows item 0.
  const uint32_t item =
      highlight >= 0 && static_cast<uint32_t>(highlight) < items && highlight <= 15
          ? Word(menu, 4 + 4 * static_cast<uint32_t>(highlight), 68)
          : 0;
  hook_Report(
      "[RETAIL-MOVIE] %s owner=%08X menu=%08X vtable=%08X items=%u highlight=%d item=%08X "
      "current=%08X next=%08X wait=%u looping=%u frontend=%u\n",
      stage == 4 ? "background" : "update", owner, menu, Word(menu, 0, 76), items, highlight, item,
      current, next, Byte(owner, 6, 16072), Byte(owner, 5, 16072),
      stage == 4 ? Word(owner, 16068, 16072) : next);
}

// Handles the hook before a decode (stage 7) and after it (stage 8). The frame counts and the
// dumps come before the sample test, so they go on after the 16 report lines are used up.
void TraceDecode(uint32_t stage, uint32_t decoder, uint32_t surface, uint32_t c, uint32_t pitch) {
  if (stage == 7) {
    hook_MovieDecodeFrames += 1;
    hook_RetailXmvFunctionCounts();
    if (decodePathFrames < 3) {
      decodePathFrames += 1;
      std::fprintf(stderr, "[RETAIL-XMV-DECODE-PATH] frame=%u index=%u\n", decodePathFrames,
                   guest_Context.recentFunctionCount);
      PrintRing("decode-recent");
      std::fflush(stderr);
    }
    // With the capture-only switch, planes are dumped for the captured decoder alone; without it,
    // for every decoder. The surface dump after a decode is held to the captured decoder in both
    // cases.
    if (!Present("KESTRION_DUMP_XMV_CAPTURE_ONLY") ||
        (captured.decoder != 0 && decoder == captured.decoder)) {
      hook_XmvPlaneDump(decoder);
    }
  } else if (captured.decoder != 0 && decoder == captured.decoder) {
    hook_XmvSurfaceDump(decoder, surface, pitch);
  }
  if (!hook_TakeSample(&decodeLines, 16)) return;
  const bool decoderValid = guest_IsPointerRange(decoder, kDecoderBytes);
  const uint32_t data = Word(surface, 4, 16);
  // The byte size is the product of two decoder words and 512: 40 and 30 give 614400. An
  // unreadable decoder gives 0, which skips the hashing.
  const uint64_t size =
      decoderValid ? uint64_t{guest_ReadU32(decoder + 220)} * guest_ReadU32(decoder + 224) * 512
                   : 0;
  // A 32-bit FNV-1a hash over the surface bytes. When no bytes could be read it stays at its start
  // value 811C9DC5 with a nonzero count of 0.
  uint32_t hash = 0x811C9DC5u, nonzero = 0;
  if (size != 0 && guest_IsPointerRange(data, size)) {
    const uint8_t* bytes = guest_HostAddress(data);
    for (uint64_t i = 0; i < size; ++i) {
      hash = (hash ^ bytes[i]) * 0x01000193u;
      nonzero += bytes[i] != 0;
    }
  }
  const char* phase = stage == 7 ? "before" : "after";
  hook_Report(
      "[RETAIL-MOVIE-SURFACE] phase=%s data=%08X size=%llu hash=%08X nonzero=%u "
      "locked=%08X/%08X\n",
      phase, data, static_cast<unsigned long long>(size), hash, nonzero, c, pitch);
  auto dw = [&](uint32_t offset) { return decoderValid ? guest_ReadU32(decoder + offset) : 0u; };
  std::fprintf(stderr,
               "[RETAIL-MOVIE-DECODE] phase=%s decoder=%08X surface=%08X "
               "resource=%08X/%08X/%08X/%08X decode=%u/%u/%08X/%08X/%08X %s=%08X pitch=%u",
               phase, decoder, surface, Word(surface, 0, 16), data, Word(surface, 8, 16),
               Word(surface, 12, 16), dw(220), dw(224), dw(236), dw(240), dw(244),
               stage == 7 ? "format" : "bits", c, pitch);
  // After the decode `c` is the address of the locked bits, so its first two words can be shown.
  // Before the decode the same argument is a format and must not be followed.
  if (stage == 8) {
    std::fprintf(stderr, " bits_words=%08X/%08X", Word(c, 0, 8), Word(c, 4, 8));
  }
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

// Keeps to the movie's texture. Depending on the stage, its hash comes as an argument or sits in
// the object at +88 or +36; the remaining stages carry no test and pass.
void TraceTexture(uint32_t stage, uint32_t brush, uint32_t pointer, uint32_t hash,
                  uint32_t target) {
  bool wanted;
  if (stage == 10 || stage == 12 || stage == 13 || stage == 14) {
    wanted = hash == kMovieTextureHash;
  } else if (stage == 15) {
    wanted = Word(brush, 88, 92) == kMovieTextureHash;
  } else if (stage == 11 || stage == 21 || stage == 22 || stage == 24) {
    wanted = Word(brush, 36, 40) == kMovieTextureHash;
  } else {
    wanted = true;
  }
  // The hash test comes first, so that other textures do not use up the 128 samples.
  if (!wanted || !hook_TakeSample(&textureLines, 128)) return;
  const bool b = guest_IsPointerRange(brush, 72), p = guest_IsPointerRange(pointer, 104);
  auto bw = [&](uint32_t offset) { return b ? guest_ReadU32(brush + offset) : 0u; };
  auto pw = [&](uint32_t offset) { return p ? guest_ReadU32(pointer + offset) : 0u; };
  hook_Report(
      "[RETAIL-MOVIE-TEXTURE] stage=%u brush=%08X pointer=%08X hash=%08X target=%08X "
      "brush_vt=%08X bound=%08X/%08X resource=%08X/%08X/%08X/%08X/%08X "
      "context=%08X/%08X/%08X/%08X/%08X\n",
      stage, brush, pointer, hash, target, bw(0), bw(36), bw(68), pw(0), pw(4), pw(8), pw(12),
      pw(16), pw(72), pw(76), pw(80), pw(84), pw(100));
}

// Follows one movie through its polls: it arms the flip capture, does the test skip, and prints
// the frame state and, when no frames come, the audio state. The counters at the top must be
// updated first, since each later step decides by them.
void TracePoll(uint32_t movie, uint32_t decoder, uint32_t result, uint32_t surface) {
  if (poll.movie != movie) {
    poll = PollState{};
    poll.movie = movie;
  }
  poll.polls += 1;
  if (result != 0) {
    poll.empty = 0;
    if (result == 1 && captured.movie != 0 && movie == captured.movie) captured.decoded += 1;
  } else {
    poll.empty += 1;
  }
  const char* capturePath = host_EnvSwitch("KESTRION_CAPTURE_MOVIE_PATH");
  const bool hasPath = capturePath != nullptr && capturePath[0] != '\0';
  const char* capturePoll = host_EnvSwitch("KESTRION_CAPTURE_MOVIE_POLL");
  // One of two ways to arm the capture: by poll number here, by decoded frame number further down.
  // Both set `armed`, so whichever comes first shuts the other out.
  if (!captured.armed && captured.decoded > 0 && hasPath && capturePoll != nullptr &&
      capturePoll[0] != '\0' &&
      poll.polls >= static_cast<uint32_t>(hook_ParseSwitchNumber(capturePoll, 0))) {
    d3d8_ArmFlipCapture(capturePath);
    captured.armed = true;
    hook_Report("[RETAIL-MOVIE-CAPTURE-POLL] object=%08X poll=%u decoded=%u path=%s\n", movie,
                poll.polls, captured.decoded, capturePath);
  }
  const uint32_t skip = SkipAfterPolls();
  if (!poll.testSkip && captured.decoded > 0 && skip != 0 && poll.polls >= skip) {
    poll.testSkip = true;
    if (guest_IsPointerRange(movie, kMovieBytes)) *guest_HostAddress(movie + 64) = 0;
    hook_Report("[RETAIL-MOVIE-TEST-SKIP] object=%08X poll=%u decoded=%u\n", movie, poll.polls,
                captured.decoded);
  }
  if (result == 1) {
    uint32_t frame = static_cast<uint32_t>(
        hook_ParseSwitchNumber(host_EnvSwitch("KESTRION_CAPTURE_MOVIE_FRAME"), 12));
    // A frame number of zero falls back to the default, so the capture is armed at the twelfth
    // decoded frame. The count already includes the current frame.
    if (frame == 0) frame = 12;
    if (captured.movie != 0 && movie == captured.movie && !captured.armed && hasPath &&
        captured.decoded >= frame) {
      d3d8_ArmFlipCapture(capturePath);
      captured.armed = true;
      hook_Report("[RETAIL-MOVIE-CAPTURE] decoded-result=%u path=%s\n", result, capturePath);
    }
    if (recentFrames < 3) {
      recentFrames += 1;
      std::fprintf(stderr, "[RETAIL-XMV-RECENT] frame=%u index=%u\n", recentFrames,
                   guest_Context.recentFunctionCount);
      PrintRing("xmv-recent");
      std::fflush(stderr);
    }
  }
  const bool decoderValid = guest_IsPointerRange(decoder, kDecoderBytes);
  auto d = [&](uint32_t offset) { return decoderValid ? guest_ReadU32(decoder + offset) : 0u; };
  if (hook_TakeSample(&frameLines, 128)) {
    const uint32_t device = hook_ReadGuestWord(0x299378);
    // The extent reaches past the last word read, at 7672.
    const bool deviceValid = guest_IsPointerRange(device, 7676);
    hook_Report(
        "[RETAIL-MOVIE-FRAME] object=%08X decoder=%08X surface=%08X result=%u playing=%u "
        "decoder_state=%08X/%08X/%08X/%08X pending=%08X/%08X file=%08X iosb=%08X/%08X "
        "queued=%08X/%08X\n"
        "  [RETAIL-MOVIE-CLOCK] device=%08X field=%08X flags=%08X source=%08X status=%08X "
        "streams=%08X clock=%08X/%08X/%08X/%08X pts=%08X ready=%08X next=%08X\n",
        movie, decoder, surface, result, Byte(movie, 64, kMovieBytes), d(80), d(96), d(104), d(116),
        d(100), d(108), d(124), d(140), d(144), d(148), d(152), device,
        deviceValid ? guest_ReadU32(device + 7656) : 0,
        deviceValid ? guest_ReadU32(device + 7644) : 0,
        deviceValid ? guest_ReadU32(device + 7672) : 0, d(60), d(72), d(184), d(188), d(192),
        d(196), d(228), d(232), d(248));
  }
  // Fires at the eighth poll in a row without a result, once per movie object. A result in between
  // starts the count again.
  if (!poll.audioArrays && poll.empty > 7) {
    poll.audioArrays = true;
    std::fprintf(stderr, "[RETAIL-XMV-AUDIO-ARRAYS] decoder=%08X count=%u", decoder, d(72));
    for (uint32_t offset = 0x134; offset <= 0x15C; offset += 4) {
      const uint32_t array = d(offset);
      std::fprintf(stderr, " +%03X=%08X[%08X]", offset, array, hook_ReadGuestWord(array));
    }
    // Offset 308 is 0x134, the first of the array pointers printed above. From there the first
    // stream, its vtable and two entries of that are followed word by word.
    const uint32_t holder = d(308);
    const uint32_t stream = hook_ReadGuestWord(holder);
    const uint32_t vtable = hook_ReadGuestWord(stream);
    std::fprintf(stderr, " stream=%08X vtable=%08X process=%08X flush=%08X\n", stream, vtable,
                 hook_ReadGuestWord(vtable + 4), hook_ReadGuestWord(vtable + 8));
    std::fflush(stderr);
    if (Present("KESTRION_TRACE_APU_STREAM")) apu_DumpStreams();
  }
  if (result == 0 && Present("KESTRION_TRACE_APU_STREAM_PERIODIC")) {
    const uint32_t e = poll.empty;
    // The run of empty polls grows by one at a time, so each of these lengths is met once per run
    // and the dumps stay few.
    if (e == 8 || e == 32 || e == 64 || e == 96 || e == 128) {
      apu_PrintProgress();
      apu_DumpStreams();
    }
  }
  if (!poll.noFramePath && poll.empty >= 32 && Present("KESTRION_TRACE_XMV_FUNCTIONS")) {
    poll.noFramePath = true;
    std::fprintf(stderr, "[RETAIL-XMV-NOFRAME-PATH] index=%u\n", guest_Context.recentFunctionCount);
    PrintRing("noframe-recent");
    std::fflush(stderr);
    hook_RetailXmvFunctionCounts();
  }
}

// Sends each stage to its trace. The meaning of `a` to `d` changes with the stage: for a poll they
// are movie, decoder, result and surface, for a decode they are decoder, surface, format or bits,
// and pitch.
void StageTraces(uint32_t stage, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  switch (stage) {
    case 1: {
      const char* path = PathText(b);
      // Each matching open replaces the captured movie and clears its decoder, its count and its
      // armed flag. With the switch unset every path matches, so the latest movie opened is the
      // captured one.
      if (MatchSwitch("KESTRION_CAPTURE_MOVIE_MATCH", path)) captured = {a, 0, 0, false};
      hook_Report("[RETAIL-MOVIE] init object=%08X path_va=%08X path=%.240s audio=%u loop=%u\n", a,
                  b, path, c, d);
      break;
    }
    case 2:
      // `c` is the creation's result code; the decoder is kept only when it is zero.
      if (captured.movie != 0 && a == captured.movie && c == 0) captured.decoder = d;
      hook_Report("[RETAIL-MOVIE] decoder-create object=%08X path=%.240s hr=%08X decoder=%08X\n", a,
                  PathText(b), c, d);
      break;
    case 3:
      hook_Report(
          "[RETAIL-MOVIE] ready object=%08X path=%.240s decoder=%08X texture=%08X video=%ux%u "
          "playing=%u\n",
          a, PathText(b), c, d, Word(a, 24, kMovieBytes), Word(a, 28, kMovieBytes),
          Byte(a, 64, kMovieBytes));
      break;
    case 4:
    case 5:
      TraceMenu(stage, a, b, c, d);
      break;
    case 6:
      TracePoll(a, b, c, d);
      break;
    case 7:
    case 8:
      TraceDecode(stage, a, b, c, d);
      break;
    default:
      if (stage >= 10 && stage <= 24) TraceTexture(stage, a, b, c, d);
      break;
  }
}

}  // namespace

// Brings each audio stream of a movie to the game's category level by calling the guest's own
// volume routine. Streams already at that level are passed over, so repeated calls cost little.
void hook_FmvVolume(uint32_t movie) {
  if (!guest_IsPointerRange(movie, 40) || *guest_HostAddress(movie + 20) == 0) return;
  const uint32_t streams = guest_ReadU32(movie + 36);
  // The stream pointers fill +4 to +19 and the byte tested above sits at +20, so a count over 4
  // cannot be a list of pointers.
  if (streams > 4) return;
  const float level = hook_AudioReadGuestFloat(kCategoryLevel);
  // A NaN would pass through the clamp unchanged, and converting it to an integer is undefined.
  if (!std::isfinite(level)) return;
  // Limits the level to -10000 through 0: -12000 becomes -10000, 350 becomes 0, and -600.7 is cut
  // to -600 by the conversion below.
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
    // The voice's stored volume plus its headroom is compared with the level: -900 and 300 match a
    // level of -600 and need no call. The sum is taken in 64 bits so that odd guest values cannot
    // overflow it.
    if (int64_t{previous} + headroom == volume) continue;
    if (trace && hook_TakeSample(&fmvVolumeLines, 16)) {
      hook_Report("[FMV-VOLUME] movie=%08X stream=%08X category_db=%d previous_db=%d headroom=%d\n",
                  movie, stream, volume, previous, headroom);
    }
    if (!savedOnce) {
      guest_SaveContext(&saved);
      savedOnce = true;
    }
    // Arguments are pushed last to first, which leaves the stream on top as the first one.
    guest_Push(static_cast<uint32_t>(volume));
    guest_Push(stream);
    guest_DirectCall(setVolume);
    // Restored after every call, so the next stream starts from the same saved context and the
    // hooked guest code goes on with it too.
    guest_RestoreContext(&saved);
  }
}

// Turns the audio flag into exactly 0 or 1: a zero flag stays 0, and the test switch forces 0 for
// the others.
uint32_t hook_MovieAudioDisableTest(uint32_t audio) {
  if (audio == 0 || Present("KESTRION_TEST_DISABLE_MOVIE_AUDIO")) return 0;
  return 1;
}

// Entry point for every stage of the player. The watches and the timing traces have their own
// switches and run whether or not KESTRION_TRACE_MOVIE is set; the detailed stage traces come last
// and need it.
void hook_RetailMovie(uint32_t stage, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  if (stage == 1) MovieOpened(a, GuestString(b));
  // The test for zero keeps a close with a null object from matching an empty watch.
  if (stage == 9 && closeWatch.movie != 0 && a == closeWatch.movie) {
    WatchedMovieClosed();
    return;
  }
  if (stage == 6) {
    SkipWatchPoll(a, c);
    // The scheduler trace measures from frame to frame, so it runs only when the poll result is 1,
    // a decoded frame.
    if (c == 1) SchedulerTrace(a, b);
    CadenceTrace(a, b, c);
  }
  if (stage == 1) AutoAStopAtOpen(b);
  if (hook_SwitchPresent("KESTRION_TRACE_MOVIE", &movieTrace)) StageTraces(stage, a, b, c, d);
}
