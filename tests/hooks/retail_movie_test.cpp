// The movie hooks: the audio streams' volume over a stand-in set-volume routine at 0x29E155, the
// audio-disable test, and the stage hook's close watch (the movie-closed flag in both the runtime
// library's table and the process environment) and test skip, which run in children.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/hooks/hooks_internal.h"
#include "runtime/hooks/movie_state.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/movie_routines.h"
#include "tests/fixtures/module/sites.h"
#include "tests/hooks/hook_test_support.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

// Guest addresses for the movie object and its path text, far enough apart that the 0x100 bytes
// cleared for a movie reach neither the path nor the streams at 0x520000.
constexpr uint32_t kMovie = 0x500000;
constexpr uint32_t kPath = 0x510000;

// A movie with sound and `streams` streams, each with a voice record at +20 whose previous volume
// and headroom add up to -300.
void LayMovie(const kvtest::GuestMemory& memory, uint32_t streams) {
  std::memset(memory.At(kMovie), 0, 0x100);
  memory.WriteU32(kMovie + 36, streams);
  // Lays out all four streams whatever the count says. A test with a count of 2 can then show that
  // the other two, although valid, get no call.
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t stream = 0x520000 + 0x100 * i, voice = stream + 0x80;
    memory.WriteU32(kMovie + 4 + 4 * i, stream);
    memory.WriteU32(stream + 20, voice);
    memory.WriteU32(voice + 28, static_cast<uint32_t>(-200));
    memory.WriteU32(voice + 32, static_cast<uint32_t>(-100));
  }
  *memory.At(kMovie + 20) = 1;  // the audio byte, after the four stream pointers
}

// The hook reads the category level as a float from this guest address.
void SetLevel(const kvtest::GuestMemory& memory, float level) {
  memory.Write(0x842130, &level, 4);
}

class FmvVolumeTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(memory_.Ready()); }
  FixtureMovieRecord* Record() const { return memory_.At<FixtureMovieRecord>(kFixtureMovieRecord); }
  kvtest::GuestMemory memory_;
};

// Levels are clamped to -10000..0 and cut toward zero, so -1234.9 becomes -1234 and -0.9 becomes
// 0, where rounding down would give -1. The hook must also hand back eax and esp as it found them,
// since it runs in the middle of guest code.
TEST_F(FmvVolumeTest, StreamsFollowTheCategoryLevelClampedAndTruncated) {
  struct Row {
    float level;
    int32_t volume;
  };
  const Row rows[] = {{-20000.0f, -10000}, {5.7f, 0}, {-0.9f, 0}, {-1234.9f, -1234}};
  LayMovie(memory_, 2);
  guest_Context.eax = 0xEAEA;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.level);
    // Starts the count again so that each row's calls are checked from entry 0.
    Record()->volumeCalls = 0;
    SetLevel(memory_, row.level);
    hook_FmvVolume(kMovie);
    ASSERT_EQ(Record()->volumeCalls, 2u);
    EXPECT_EQ(Record()->streams[0], 0x520000u);
    EXPECT_EQ(Record()->streams[1], 0x520100u);
    EXPECT_EQ(Record()->volumes[0], row.volume);
    EXPECT_EQ(Record()->volumes[1], row.volume);
    EXPECT_EQ(guest_Context.esp, kvtest::kGuestStackTop);
    EXPECT_EQ(guest_Context.eax, 0xEAEAu);
  }
}

// Calls are counted across the whole test, so each unusable movie must leave the count at 1. A
// stream is skipped when its previous volume plus headroom equals the new level, here -200 + -100
// = -300.
TEST_F(FmvVolumeTest, StreamsAtLevelAndUnusableMoviesGetNoCall) {
  LayMovie(memory_, 2);
  SetLevel(memory_, -300.0f);  // both streams are at level already
  hook_FmvVolume(kMovie);
  // The second stream now adds up to -200 instead of -300, so it alone needs a call.
  memory_.WriteU32(0x520100 + 0x80 + 32, 0);  // the second stream's headroom changed
  hook_FmvVolume(kMovie);
  ASSERT_EQ(Record()->volumeCalls, 1u);
  EXPECT_EQ(Record()->streams[0], 0x520100u);

  // The object has room for four stream pointers, at +4 to +16. A fifth would be read from +20,
  // where the audio byte sits, so a count of 5 must be refused.
  LayMovie(memory_, 5);
  SetLevel(memory_, -10.0f);
  hook_FmvVolume(kMovie);
  LayMovie(memory_, 2);
  *memory_.At(kMovie + 20) = 0;  // no sound
  hook_FmvVolume(kMovie);
  *memory_.At(kMovie + 20) = 1;
  memory_.WriteU32(0x842130, 0x7F800000);  // an infinite level
  hook_FmvVolume(kMovie);
  memory_.WriteU32(0x842130, 0x7FC00000);  // not a number
  hook_FmvVolume(kMovie);
  // The audio byte at +20 would be the first byte past RAM.
  hook_FmvVolume(0x4000000 - 20);
  EXPECT_EQ(Record()->volumeCalls, 1u);

  // Without the guest routine in the function table nothing is called.
  SetLevel(memory_, -10.0f);
  // The movie has sound again and the level differs from -300, so the missing table is the only
  // thing that stops the calls. With the table restored both streams are set and the count goes
  // from 1 to 3.
  guest_SetFunctionTable(nullptr);
  hook_FmvVolume(kMovie);
  guest_SetFunctionTable(&GuestFunctionTable);
  EXPECT_EQ(Record()->volumeCalls, 1u);
  hook_FmvVolume(kMovie);
  EXPECT_EQ(Record()->volumeCalls, 3u);
}

TEST_F(FmvVolumeTest, ThePollSiteAndTheAudioDisableSite) {
  LayMovie(memory_, 1);
  SetLevel(memory_, -50.0f);
  // The poll site takes the movie from esi, so the register must be set before the site runs.
  guest_Context.esi = kMovie;
  kvtest::FindSite("hook_FmvVolume", 0x217910)->run();
  EXPECT_EQ(Record()->volumeCalls, 1u);
  // Without the switch the guest's own audio value passes through unchanged.
  EXPECT_EQ(hook_MovieAudioDisableTest(1), 1u);
  EXPECT_EQ(hook_MovieAudioDisableTest(0), 0u);
}

KV_CHILD_CASE(HookMovieAudioDisable) {
  std::printf("%u%u\n", hook_MovieAudioDisableTest(1), hook_MovieAudioDisableTest(0));
  return 0;
}

// The switch is set in a child's environment, so this process keeps the default that the test
// above relies on. Both inputs must then give 0, printed as "00".
TEST(MovieAudioDisableTest, TheSwitchOpensMoviesWithoutSound) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookMovieAudioDisable", {{"KESTRION_TEST_DISABLE_MOVIE_AUDIO", ""}});
  EXPECT_EQ(kvtest::PlainText(child.standardOutput), "00\n");
}

// Stage 1 opens the movie and starts the watch, stage 9 is a close. Only the close of the same
// object counts, so the one at kMovie + 0x100 must not end the watch.
KV_CHILD_CASE(HookMovieClose) {
  kvtest::GuestMemory memory;
  const char* path = std::getenv("KVTEST_MOVIE_PATH");
  memory.Write(kPath, path, static_cast<uint32_t>(std::strlen(path) + 1));
  hook_RetailMovie(1, kMovie, kPath, 1, 0);
  hook_RetailMovie(9, kMovie + 0x100, 0, 0, 0);  // another movie closes
  hook_RetailMovie(9, kMovie, 0, 0, 0);
  hook_RetailMovie(9, kMovie, 0, 0, 0);  // the watch ended with the first close
  char value[8] = {};
  // The runtime library keeps its own copy of the environment for getenv, which a change to the
  // process environment alone does not update. Both are printed to show that the flag reached
  // each. "-" stands for not set.
  const DWORD length = GetEnvironmentVariableA("KESTRION_RUNTIME_MOVIE_CLOSED", value, 8);
  const char* crt = std::getenv("KESTRION_RUNTIME_MOVIE_CLOSED");
  std::printf("crt=%s process=%s\n", crt != nullptr ? crt : "-", length != 0 ? value : "-");
  return 0;
}

// The flag needs the watched movie and the rain switch together. Without the rain switch the close
// is still reported and auto-Y armed. The use-only switch enables the script-use trace instead of
// auto-Y.
TEST(RetailMovie, TheWatchedCloseSetsTheFlagOnlyUnderItsSwitch) {
  struct Row {
    const char* what;
    const char* path;
    std::vector<kvtest::EnvChange> env;
    const char* output;
    const char* lines;
  };
  const std::string autoY = "[TEST-INPUT] auto-Y armed after movie close\n";
  const Row rows[] = {
      {"rain switch",
       "d:\\media\\e3demo.xmv",
       {{"KESTRION_TEST_AUTO_Y_AFTER_MOVIE", ""}, {"KESTRION_TRACE_RAIN_AFTER_MOVIE", ""}},
       "crt=1 process=1\n",
       "close,auto-y"},
      {"no rain switch",
       "d:\\media\\e3demo.xmv",
       {{"KESTRION_TEST_AUTO_Y_AFTER_MOVIE", ""}},
       "crt=- process=-\n",
       "close,auto-y"},
      {"another movie",
       "d:\\media\\intro.xmv",
       {{"KESTRION_TEST_AUTO_Y_AFTER_MOVIE", ""}, {"KESTRION_TRACE_RAIN_AFTER_MOVIE", ""}},
       "crt=- process=-\n",
       ""},
      {"use-only",
       "d:\\media\\e3demo.xmv",
       {{"KESTRION_TEST_AUTO_Y_AFTER_USE_ONLY", ""}, {"KESTRION_TRACE_RAIN_AFTER_MOVIE", ""}},
       "crt=1 process=1\n",
       "close,script-use"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<kvtest::EnvChange> env = row.env;
    // The child reads its path from this variable, so one child case serves every row.
    env.push_back({"KVTEST_MOVIE_PATH", row.path});
    env.push_back({"KESTRION_TRACE_TEST_INPUT", "1"});
    const kvtest::ChildResult child = kvtest::RunChild("HookMovieClose", env);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_EQ(kvtest::PlainText(child.standardOutput), row.output);
    const std::string err = kvtest::PlainText(child.standardError);
    const std::string lines = row.lines;
    // The row's list is compared in both directions: a name that is absent means its message must
    // be absent too. The duration varies between runs, so only the start of that line is looked
    // for.
    EXPECT_EQ(err.find("[RETAIL-MOVIE-NATURAL-CLOSE] duration_ms=") != std::string::npos,
              lines.find("close") != std::string::npos)
        << err;
    EXPECT_EQ(err.find(autoY) != std::string::npos, lines.find("auto-y") != std::string::npos)
        << err;
    EXPECT_EQ(err.find("[SCRIPT-USE-TRACE] enabled after movie close\n") != std::string::npos,
              lines.find("script-use") != std::string::npos)
        << err;
  }
}

// The byte at +64 is the playing flag, and a skip clears it. Four polls without a decoded frame
// come first, then two with one, and the flag is printed after each group.
KV_CHILD_CASE(HookMovieSkip) {
  kvtest::GuestMemory memory;
  memory.Write(kPath, "d:\\media\\e3demo.xmv", 20);
  *memory.At(kMovie + 64) = 1;
  hook_RetailMovie(1, kMovie, kPath, 1, 0);
  for (int i = 0; i < 4; ++i) hook_RetailMovie(6, kMovie, 0x600000, 0, 0);
  std::printf("empty=%u", static_cast<uint32_t>(*memory.At(kMovie + 64)));
  hook_RetailMovie(6, kMovie, 0x600000, 1, 0);
  std::printf(" decoded=%u", static_cast<uint32_t>(*memory.At(kMovie + 64)));
  *memory.At(kMovie + 64) = 1;
  // The flag was set again before this sixth poll. It stays 1 if the skip has already been used on
  // the fifth.
  hook_RetailMovie(6, kMovie, 0x600000, 1, 0);
  std::printf(" later=%u\n", static_cast<uint32_t>(*memory.At(kMovie + 64)));
  return 0;
}

TEST(RetailMovie, ASkipWaitsForADecodedFrame) {
  struct Row {
    const char* polls;
    const char* output;
    const char* line;
  };
  // With "3" the limit passes during the empty polls, so the skip waits for poll 5, the first with
  // a frame, and does not repeat. "0x6" shows that hexadecimal is accepted and holds the skip
  // until poll 6. "0" and "abc" switch it off.
  const Row rows[] = {
      {"3", "empty=1 decoded=0 later=1\n",
       "[RETAIL-MOVIE-TEST-SKIP] object=00500000 poll=5 decoded=1 lightweight=1\n"},
      {"0x6", "empty=1 decoded=1 later=0\n",
       "[RETAIL-MOVIE-TEST-SKIP] object=00500000 poll=6 decoded=2 lightweight=1\n"},
      {"0", "empty=1 decoded=1 later=1\n", ""},
      {"abc", "empty=1 decoded=1 later=1\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.polls);
    const kvtest::ChildResult child =
        kvtest::RunChild("HookMovieSkip", {{"KESTRION_TEST_SKIP_MOVIE_AFTER_POLLS", row.polls}});
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_EQ(kvtest::PlainText(child.standardOutput), row.output);
    EXPECT_EQ(kvtest::PlainText(child.standardError), row.line);
  }
}

uint64_t movieNow = 0;
uint64_t MovieClock() {
  return movieNow;
}

// Walks one movie through its stages in the order the guest reaches them, with a clock the test
// moves itself so that the stall is predictable.
KV_CHILD_CASE(HookMovieTraces) {
  kvtest::GuestMemory memory;
  hook_SetClock(&MovieClock);
  movieNow = 10000;
  memory.Write(kPath, "d:\\media\\intro.xmv", 19);
  const uint32_t decoder = 0x540000, surface = 0x550000, menu = 0x560000;
  // The picture size, which the ready line prints as 640x480.
  memory.WriteU32(kMovie + 24, 640);
  memory.WriteU32(kMovie + 28, 480);
  *memory.At(kMovie + 64) = 1;
  // The surface size in macroblocks. 2 x 1 blocks of 16 x 16 are 512 pixels, which at two bytes
  // each give the 1024 bytes expected in the surface lines.
  memory.WriteU32(decoder + 220, 2);
  memory.WriteU32(decoder + 224, 1);
  memory.WriteU32(decoder + 188, 65536);
  memory.WriteU32(decoder + 228, 10);
  memory.WriteU32(surface + 4, 0x570000);
  *memory.At(0x570000 + 5) = 9;
  hook_RetailMovie(1, kMovie, kPath, 1, 0);
  hook_RetailMovie(2, kMovie, kPath, 0, decoder);
  hook_RetailMovie(3, kMovie, kPath, decoder, 0x580000);
  // The update line takes items=2 from +68, highlight=1 from +72 and item=00001234 from +8.
  memory.WriteU32(menu + 68, 2);
  memory.WriteU32(menu + 72, 1);
  memory.WriteU32(menu + 8, 0x1234);
  // Twenty identical calls, more than the 16 lines the trace allows, so the limit is really
  // reached.
  for (int i = 0; i < 20; ++i) hook_RetailMovie(4, 0x590000, menu, 0x11, 0x22);
  hook_RetailMovie(5, 0x590000, menu, 0x33, 0x22);
  for (uint32_t i = 0; i < 10; ++i) {
    // Polls come 33 ms apart except for one gap of 200 ms, which must be the only stall reported.
    // The first poll passes no decoded frame.
    movieNow += i == 5 ? 200 : 33;
    hook_RetailMovie(6, kMovie, decoder, i == 0 ? 0 : 1, surface);
  }
  // Stages 7 and 8 enclose one decode. The frame counter printed at the end is 1 because of this
  // pair, although nine of the polls above reported a frame.
  hook_RetailMovie(7, decoder, surface, 7, 1024);
  hook_RetailMovie(8, decoder, surface, 0x570000, 1024);
  // The third argument decides whether a texture belongs to the movie. The next call differs only
  // in that word and must print nothing, so one stage=10 line is expected in all.
  hook_RetailMovie(10, 0x5A0000, 0x5B0000, 0x1D6FB11A, 0);
  hook_RetailMovie(10, 0x5A0000, 0x5B0000, 0x12345678, 0);  // not the movie texture
  hook_RetailMovie(16, 0x5A0000, 0x5B0000, 0, 0);
  std::printf("decoded-frames=%u\n", hook_MovieDecodeFrames);
  return 0;
}

TEST(RetailMovie, StageTracesUnderTheMovieTrace) {
  const kvtest::ChildResult child =
      kvtest::RunChild("HookMovieTraces", {{"KESTRION_TRACE_MOVIE", ""},
                                           {"KESTRION_TRACE_MOVIE_CADENCE", ""},
                                           {"KESTRION_TRACE_XMV_SCHEDULER", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  EXPECT_EQ(kvtest::PlainText(child.standardOutput), "decoded-frames=1\n");
  const std::vector<std::string> lines = kvtest::Lines(kvtest::PlainText(child.standardError));
  // Counts lines that begin with the given text, since rfind with position 0 can only match at the
  // start. It serves lines whose remaining fields are not checked, while the helper below compares
  // whole lines.
  auto count = [&](const std::string& start) {
    size_t n = 0;
    for (const std::string& line : lines) n += line.rfind(start, 0) == 0;
    return n;
  };
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(
      has("[RETAIL-MOVIE] init object=00500000 path_va=00510000 "
          "path=d:\\media\\intro.xmv audio=1 loop=0"))
      << child.standardError;
  EXPECT_TRUE(
      has("[RETAIL-MOVIE] decoder-create object=00500000 path=d:\\media\\intro.xmv "
          "hr=00000000 decoder=00540000"));
  EXPECT_TRUE(
      has("[RETAIL-MOVIE] ready object=00500000 path=d:\\media\\intro.xmv "
          "decoder=00540000 texture=00580000 video=640x480 playing=1"));
  // Repeated menu lines stop after 16; a changed one is printed.
  EXPECT_EQ(count("[RETAIL-MOVIE] background "), 16u);
  EXPECT_TRUE(
      has("[RETAIL-MOVIE] update owner=00590000 menu=00560000 vtable=00000000 items=2 "
          "highlight=1 item=00001234 current=00000022 next=00000033 wait=0 looping=0 "
          "frontend=51"));
  EXPECT_EQ(count("[RETAIL-MOVIE-FRAME] "), 10u);
  EXPECT_EQ(count("  [RETAIL-MOVIE-CLOCK] "), 10u);
  EXPECT_EQ(count("[RETAIL-XMV-RECENT] "), 3u);
  EXPECT_EQ(count("[MOVIE-STALL] "), 1u);
  // The surface's 2 x 1 macroblocks: 1024 bytes, one of them non-zero.
  EXPECT_EQ(count("[RETAIL-MOVIE-SURFACE] phase=before data=00570000 size=1024 "), 1u);
  EXPECT_EQ(count("[RETAIL-MOVIE-SURFACE] phase=after data=00570000 size=1024 "), 1u);
  EXPECT_EQ(count("[RETAIL-MOVIE-DECODE] phase=after "), 1u);
  EXPECT_EQ(count("[RETAIL-MOVIE-TEXTURE] stage=10 "), 1u);
  EXPECT_EQ(count("[RETAIL-MOVIE-TEXTURE] stage=16 "), 1u);
  EXPECT_EQ(count("[RETAIL-XMV-DECODE-PATH] frame=1 "), 1u);
}

TEST(MovieSites, EveryStageHasItsRow) {
  uint32_t stages = 0;
  for (uint32_t i = 0; i < kFixtureSiteCount; ++i) {
    // Building a std::string makes this a comparison of text rather than of pointers. The total
    // covers every row of the fixture table that uses this hook, so adding or removing such a site
    // changes the 24 below.
    stages += kFixtureSites[i].hook == std::string("hook_RetailMovie");
  }
  EXPECT_EQ(stages, 24u);
}

}  // namespace
