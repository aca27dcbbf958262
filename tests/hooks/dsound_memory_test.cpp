// The DirectSound clock pacing, the audio heap's main-pool fallback and the DirectSound, music and
// audio-source reports. The clock's state and the switch answers live for the process: each test
// of the main process paces a device of its own, and switch cases run in children.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/hooks/audio_tables.h"
#include "tests/bench/testbench.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/module/replacement_callees.h"
#include "tests/fixtures/module/sites.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/hooks/hook_test_support.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

// Lays out small pieces of guest memory by hand, calls the hooks directly or through their
// catalogue sites, and compares return values, memory and printed text with exact expectations.
// Time comes from testNow, which ClockScope hands to the hooks and the preview log, so a test
// moves time on by adding milliseconds. Each KV_CHILD_CASE prints its results or writes log lines,
// and the TEST after it starts that case with chosen environment variables and checks its output.
// The paced clock depends on the calls before it, so the order of calls within a test matters.
uint64_t testNow = 0;
uint64_t TestClock() {
  return testNow;
}

// Installs the test clock for the hooks and the preview log while it lives.
class ClockScope {
 public:
  // The time is set before the clocks are installed, so no reader sees the value an earlier test
  // left behind. Both setters hand back the clock they replace, which the destructor needs.
  explicit ClockScope(uint64_t start) {
    testNow = start;
    previous_ = hook_SetClock(&TestClock);
    previousLog_ = host_SetPreviewLogClock(&TestClock);
  }
  ~ClockScope() {
    hook_SetClock(previous_);
    host_SetPreviewLogClock(previousLog_);
  }

 private:
  HostMillisecondClock previous_;
  HostMillisecondClock previousLog_;
};

using kvtest::FindSite;

TEST(DsoundMemorySites, EveryHookHasItsRows) {
  // A hook with several sites has one row for each, because FindSite looks up the pair of name and
  // site. The sources report is looked up under site 0.
  const std::pair<const char*, uint32_t> rows[] = {
      {"hook_DsoundClockPace", 0x28A090},
      {"hook_AudioHeapOomTest", 0x1787C0},
      {"hook_AudioMemoryFallbackAlloc", 0x1787C0},
      {"hook_AudioMemoryFallbackFree", 0x1787D0},
      {"hook_DsoundObjectTrace", 0x29D7E1},
      {"hook_DsoundObjectTrace", 0x29DA47},
      {"hook_DsoundObjectTrace", 0x29F8D0},
      {"hook_MusicTrace", 0x118530},
      {"hook_MusicTrace", 0x151190},
      {"hook_AudioSourcesReport", 0},
  };
  for (const auto& [hook, site] : rows) EXPECT_NE(FindSite(hook, site), nullptr) << hook;
}

// A DirectSound device: the period (64-bit at +9288) and the flags word (+7644).
void LayDevice(const kvtest::GuestMemory& memory, uint32_t device, uint64_t period,
               uint32_t flags) {
  // The period fills bytes +9288 to +9295, so a device needs 9296 bytes of guest RAM.
  memory.Write(device + 9288, &period, 8);
  memory.WriteU32(device + 7644, flags);
  // A marker in the clock word: a later read of the paced value there proves that the hook wrote
  // it.
  memory.WriteU32(device + 7656, 0xDEADBEEF);
}

TEST(DsoundClockPace, PeriodAndFlagSelectTheRate) {
  struct Row {
    const char* what;
    uint64_t period;
    uint32_t flags;
    uint32_t rate;
  };
  // A period other than zero decides alone: 20,000,000 gives 50 although the flag is set, and
  // 20,000,001 gives 60 although it is clear. With a zero period bit 0x400000 decides; 0x3FFFFF
  // sets all the bits below it and still gives 50.
  const Row rows[] = {
      {"period of exactly 20,000,000", 20000000, 0x400000, 50},
      {"period of 20,000,001", 20000001, 0, 60},
      {"no period, 60-tick flag", 0, 0x400000, 60},
      {"no period, no flag", 0, 0x3FFFFF, 50},
  };
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  ClockScope clock(100000);
  uint32_t device = 0x500000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The step of 0x4000 (16384) bytes is larger than a device's 9296, so the devices do not
    // overlap. The new address makes the first call take the game's value, 1000, as its base.
    device += 0x4000;  // a new device rebases
    LayDevice(memory, device, row.period, row.flags);
    EXPECT_EQ(hook_DsoundClockPace(device, 1000), 1000u);
    EXPECT_EQ(memory.ReadU32(device + 7656), 1000u);
    testNow += 1000;
    // The game's clock stands still: the paced clock moves on by one second of ticks.
    EXPECT_EQ(hook_DsoundClockPace(device, 1000), 1000 + row.rate);
    EXPECT_EQ(memory.ReadU32(device + 7656), 1000 + row.rate);
    // Now 1500 ms after the base, so the clock has moved 75 ticks at rate 50 or 90 at rate 60. The
    // game's 1010 is behind both results and has no effect.
    testNow += 500;
    EXPECT_EQ(hook_DsoundClockPace(device, 1010), 1000 + row.rate * 3 / 2);
  }
}

TEST(DsoundClockPace, RateChangeAndAGuestClockAheadRebase) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  ClockScope clock(200000);
  const uint32_t device = 0x600000;
  // Rate 50: the base is 100, and after 1000 ms the clock stands at 150, ahead of the game's 120.
  LayDevice(memory, device, 20000000, 0);
  EXPECT_EQ(hook_DsoundClockPace(device, 100), 100u);
  testNow += 1000;
  EXPECT_EQ(hook_DsoundClockPace(device, 120), 150u);
  // The rate changes to 60: the clock continues from the game's value at that moment.
  LayDevice(memory, device, 0, 0x400000);
  // The clock steps back from 150 to 130 here, because a new rate takes the game's value as its
  // base even when that is lower. 500 ms at 60 then add 30, which gives 160.
  EXPECT_EQ(hook_DsoundClockPace(device, 130), 130u);
  testNow += 500;
  EXPECT_EQ(hook_DsoundClockPace(device, 130), 160u);
  // One tick ahead of the paced value: the game's value is used and becomes the new base.
  EXPECT_EQ(hook_DsoundClockPace(device, 161), 161u);
  testNow += 1000;
  // 1000 ms at 60 added to the new base of 161. The comparison with the game's value is signed: 0
  // is 221 behind, and 221 + 0x80000000 gives the most negative difference, so neither rebases the
  // clock.
  EXPECT_EQ(hook_DsoundClockPace(device, 0), 221u);
  // A guest clock that wrapped far behind counts as behind, not ahead.
  EXPECT_EQ(hook_DsoundClockPace(device, 221 + 0x80000000u), 221u);
}

TEST(DsoundClockPace, DevicesOutsideGuestRamAreLeftToTheGame) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  ClockScope clock(300000);
  // Its clock word (+7656) lies in RAM, its period (+9288..9295) does not.
  const uint32_t high = 0x4000000 - 9295;
  memory.WriteU32(high + 7656, 0x1234);
  // The other addresses are null, a low address that the hooks do not accept as an object, and one
  // where adding the field offsets wraps past 32 bits.
  for (const uint32_t device : {0u, 0x8000u, high, 0xFFFFF000u}) {
    SCOPED_TRACE(device);
    EXPECT_EQ(hook_DsoundClockPace(device, 77), 77u);
    // Pacing would have added 50 or 60 ticks in this second; an unchanged 77 shows that the game's
    // value is passed through.
    testNow += 1000;
    EXPECT_EQ(hook_DsoundClockPace(device, 77), 77u);
  }
  // The clock word could have been written, but a device that fails the check is not touched at
  // all.
  EXPECT_EQ(memory.ReadU32(high + 7656), 0x1234u);
}

TEST(DsoundClockPace, SiteStoresThePacedClockInTheOutputRecord) {
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  ClockScope clock(400000);
  const uint32_t device = 0x700000;
  LayDevice(memory, device, 0, 0);
  // The site takes the game's clock from this word, so it replaces the marker that LayDevice left
  // there. Zero period and zero flags select rate 50.
  memory.WriteU32(device + 7656, 500);
  // The site finds the device through this global pointer, not through an argument.
  memory.WriteU32(0x299378, device);
  guest_Context.esp = 0x8BFF00;
  // The first stack argument, one word above esp.
  memory.WriteU32(0x8BFF04, 0x710000);  // the output record
  const FixtureSite* site = FindSite("hook_DsoundClockPace", 0x28A090);
  ASSERT_NE(site, nullptr);
  site->run();
  EXPECT_EQ(memory.ReadU32(0x710004), 500u);
  // Two seconds at rate 50 add 100 ticks to 500. The site stores the result both at +4 of the
  // output record and back in the device.
  testNow += 2000;
  site->run();
  EXPECT_EQ(memory.ReadU32(0x710004), 600u);
  EXPECT_EQ(memory.ReadU32(device + 7656), 600u);
}

// Prints four paced values at rate 60 so that one run shows whether a game clock that is ahead
// moves the base. The parent compares the same calls with and without the rebase switch.
KV_CHILD_CASE(HookDsoundClockSwitches) {
  kvtest::GuestMemory memory;
  ClockScope clock(10000);
  const uint32_t device = 0x600000;
  LayDevice(memory, device, 0, 0x400000);
  std::printf("%u", hook_DsoundClockPace(device, 100));
  testNow += 1000;
  std::printf(" %u", hook_DsoundClockPace(device, 161));  // one ahead of 160
  testNow += 999;
  // With rebasing, the base is 161 and 999 ms bring it to 220, so the game's 500 is ahead and is
  // taken. Without it, the base is still 100 and 1999 ms give 119 whole ticks, hence 219.
  std::printf(" %u", hook_DsoundClockPace(device, 500));
  // One more millisecond completes 2000 ms since the first base, so the suppressed clock reaches
  // 220. The fraction is kept because ticks are computed from the base and not added up call by
  // call. The rebased clock stays at 500, as 1 ms is less than a tick.
  testNow += 1;
  std::printf(" %u\n", hook_DsoundClockPace(device, 0));
  return 0;
}

TEST(DsoundClockPace, ForwardRebaseSwitchAndTrace) {
  // The switch has an empty value and still turns the trace on: being set is what counts.
  const kvtest::ChildResult rebased =
      kvtest::RunChild("HookDsoundClockSwitches", {{"KESTRION_TRACE_DSOUND_CLOCK", ""}});
  ASSERT_EQ(rebased.exitCode, 0u) << rebased.standardError;
  EXPECT_EQ(kvtest::PlainText(rebased.standardOutput), "100 161 500 500\n");
  // A line at the first call and again only once more than 999 ms have passed; the forward
  // rebase count covers the calls since the last line.
  EXPECT_EQ(kvtest::PlainText(rebased.standardError),
            "[DSOUND-CLOCK] device=00600000 guest=100 host=100 ahead=0 rate=60 "
            "forward_rebases=0 suppress=0\n"
            "[DSOUND-CLOCK] device=00600000 guest=161 host=161 ahead=1 rate=60 "
            "forward_rebases=1 suppress=0\n"
            "[DSOUND-CLOCK] device=00600000 guest=0 host=500 ahead=-500 rate=60 "
            "forward_rebases=1 suppress=0\n");

  // The value "0" does not turn this switch off. The clock then ignores the game's 161 and 500 and
  // runs on from its first base of 100.
  const kvtest::ChildResult suppressed = kvtest::RunChild(
      "HookDsoundClockSwitches", {{"KESTRION_TEST_DSOUND_CLOCK_NO_FORWARD_REBASE", "0"}});
  ASSERT_EQ(suppressed.exitCode, 0u) << suppressed.standardError;
  EXPECT_EQ(kvtest::PlainText(suppressed.standardOutput), "100 160 219 220\n");
  EXPECT_EQ(kvtest::PlainText(suppressed.standardError), "");
}

// The game's main pool at 0x645984 served by the fixture's pool routines.
class AudioFallbackTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    // The hooks read the pool's description from guest memory, so these words must be in place
    // before the first allocation.
    const uint32_t pool[8] = {0x200000, 0x100000, 0x80000, 0, 0, 100, 2, 50};
    memory_.Write(kFixtureMainPool, pool, sizeof pool);
    // The site state is a global shared by the tests, so a branch left by an earlier one has to be
    // cleared.
    fixture_SiteState = FixtureSiteState{};
  }
  // The record lies in guest memory, where the pool routines count their calls and keep their
  // arguments. The pointer is writable so that a test can make the pool refuse.
  FixtureMainPoolRecord* Record() const {
    return memory_.At<FixtureMainPoolRecord>(kFixtureMainPoolRecord);
  }
  kvtest::GuestMemory memory_;
};

TEST_F(AudioFallbackTest, OnlyAudioAttributesFallBackAndBlocksAreZeroed) {
  struct Row {
    uint32_t attributes;
    uint32_t size;
    bool served;
  };
  // The refused values sit next to served ones: 800C between 800B and 800D, 8012 after 8011, and
  // A007 after A006. 0484A000 differs from a served value in its top byte alone, and the last row
  // has a served kind of attribute but size zero.
  const Row rows[] = {
      {0x6482A000, 0x40, true},  {0x6484800B, 0x40, true},  {0x6484800C, 0x40, false},
      {0x6484800D, 0x40, true},  {0x64848011, 0x40, true},  {0x64848012, 0x40, false},
      {0x64848015, 0x40, true},  {0x6484A000, 0x40, true},  {0x6484A006, 0x40, true},
      {0x6484A007, 0x40, false}, {0x0484A000, 0x40, false}, {0x6484A003, 0, false},
  };
  // Fills the start of the pool with a nonzero pattern; without it, fresh zero memory would pass
  // the zeroing check even if the hook cleared nothing.
  std::memset(memory_.At(0x200000), 0xCC, 0x1000);
  std::vector<uint32_t> blocks;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.attributes);
    const uint32_t calls = Record()->allocateCalls;
    const uint32_t block = hook_AudioMemoryFallbackAlloc(row.size, row.attributes);
    EXPECT_EQ(block != 0, row.served);
    // A refused request must not reach the pool at all, so the call count has to stay the same and
    // not merely the result be zero.
    EXPECT_EQ(Record()->allocateCalls, calls + (row.served ? 1 : 0));
    if (block == 0) continue;
    EXPECT_EQ(Record()->allocateArguments[0], row.size);
    for (uint32_t i = 0; i < row.size; ++i) ASSERT_EQ(*memory_.At(block + i), 0) << i;
    blocks.push_back(block);
  }
  EXPECT_EQ(blocks.size(), 7u);
  // The blocks are freed after all the allocations, so the hook has to remember several live
  // blocks at once.
  for (const uint32_t block : blocks) EXPECT_EQ(hook_AudioMemoryFallbackFree(block), 1u);
  EXPECT_EQ(Record()->freeCalls, 7u);
}

TEST_F(AudioFallbackTest, FreeReleasesOnlyFallbackBlocks) {
  const uint32_t block = hook_AudioMemoryFallbackAlloc(0x100, 0x6484A001);
  ASSERT_NE(block, 0u);
  // A refused pool gives the game its own out-of-memory case.
  Record()->refuse = 1;
  EXPECT_EQ(hook_AudioMemoryFallbackAlloc(0x100, 0x6484A001), 0u);
  // A block of the game's own audio heap is left to the game's free.
  EXPECT_EQ(hook_AudioMemoryFallbackFree(0x300000), 0u);
  // Neither the foreign block nor null reaches the pool's free routine, as the zero call count
  // below shows.
  EXPECT_EQ(hook_AudioMemoryFallbackFree(0), 0u);
  EXPECT_EQ(Record()->freeCalls, 0u);
  EXPECT_EQ(hook_AudioMemoryFallbackFree(block), 1u);
  EXPECT_EQ(Record()->freeCalls, 1u);
  EXPECT_EQ(Record()->freeArguments[0], block);
  // The first free makes the hook forget the block. A second one returns 0 and does not reach the
  // pool again, so the pool's list cannot be given the same block twice.
  EXPECT_EQ(hook_AudioMemoryFallbackFree(block), 0u);
  EXPECT_EQ(Record()->freeCalls, 1u);
}

TEST_F(AudioFallbackTest, SitesStoreTheBlockAndReturnOnlyForFallbackBlocks) {
  guest_Context.esp = 0x8BFF00;
  // The stack as the allocator's caller leaves it: the size at esp+4 and the attributes at esp+8.
  memory_.WriteU32(0x8BFF04, 0x80);
  memory_.WriteU32(0x8BFF08, 0x6484800F);
  FindSite("hook_AudioHeapOomTest", 0x1787C0)->run();
  EXPECT_EQ(fixture_SiteState.branch, 0u);  // no test switches: the game's allocator runs
  FindSite("hook_AudioMemoryFallbackAlloc", 0x1787C0)->run();
  // The site leaves the block in eax and does not move esp.
  const uint32_t block = guest_Context.eax;
  ASSERT_NE(block, 0u);
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);

  const FixtureSite* free = FindSite("hook_AudioMemoryFallbackFree", 0x1787D0);
  ASSERT_NE(free, nullptr);
  memory_.WriteU32(0x8BFF04, 0x3F0000);  // the game's own block: its free runs
  free->run();
  EXPECT_EQ(fixture_SiteState.branch, 0u);
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
  memory_.WriteU32(0x8BFF04, block);
  free->run();
  EXPECT_EQ(fixture_SiteState.branch, 1u);
  // The site returns for the game's function. The 12 bytes match the return address and two
  // four-byte arguments; for a foreign block esp stays where it was, because the game's own free
  // still needs them.
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u + 12);
  EXPECT_EQ(Record()->freeCalls, 1u);
}

KV_CHILD_CASE(HookAudioTestSwitches) {
  kvtest::GuestMemory memory;
  const uint32_t pool[8] = {0x200000, 0x100000, 0x80000, 0, 0, 100, 2, 50};
  memory.Write(kFixtureMainPool, pool, sizeof pool);
  // The forced failure needs both this word and the tag 0x6484A003. The calls below change one of
  // them at a time, each by one, so neither condition can be dropped unnoticed.
  memory.WriteU32(0x413F6C, 0x4249D707);
  const uint32_t forced = hook_AudioHeapOomTest(0x6484A003);
  const uint32_t otherTag = hook_AudioHeapOomTest(0x6484A002);
  memory.WriteU32(0x413F6C, 0x4249D706);
  const uint32_t otherContext = hook_AudioHeapOomTest(0x6484A003);
  // Allocates directly, whatever the test above returned, so served reports on the pool fallback
  // alone.
  const uint32_t block = hook_AudioMemoryFallbackAlloc(0x40, 0x6484A003);
  if (block != 0) hook_AudioMemoryFallbackFree(block);
  std::printf("forced=%u tag=%u context=%u served=%u\n", forced, otherTag, otherContext,
              block != 0 ? 1u : 0u);
  return 0;
}

TEST(AudioHeapOomTest, ForcesOnlyTheTestTagUnderAllItsSwitches) {
  struct Row {
    std::vector<kvtest::EnvChange> env;
    const char* expected;
  };
  // Leaving out the input isolation switch alone is enough to stop the forced failure. The no-pool
  // switch also has no effect by itself: the last row is still served.
  const Row rows[] = {
      {{}, "forced=0 tag=0 context=0 served=1\n"},
      {{{"KESTRION_TEST_ISOLATE_INPUT", "1"},
        {"KESTRION_TEST_GAMEPAD_FILE", "x"},
        {"KESTRION_TEST_AUDIO_HEAP_OOM", ""}},
       "forced=1 tag=0 context=0 served=1\n"},
      {{{"KESTRION_TEST_GAMEPAD_FILE", "x"}, {"KESTRION_TEST_AUDIO_HEAP_OOM", "1"}},
       "forced=0 tag=0 context=0 served=1\n"},
      // The fallback fails as well with the no-pool switch.
      {{{"KESTRION_TEST_ISOLATE_INPUT", "1"},
        {"KESTRION_TEST_GAMEPAD_FILE", "x"},
        {"KESTRION_TEST_AUDIO_HEAP_OOM", "1"},
        {"KESTRION_TEST_AUDIO_NO_POOL", ""}},
       "forced=1 tag=0 context=0 served=0\n"},
      {{{"KESTRION_TEST_AUDIO_NO_POOL", ""}}, "forced=0 tag=0 context=0 served=1\n"},
  };
  for (const Row& row : rows) {
    const kvtest::ChildResult child = kvtest::RunChild("HookAudioTestSwitches", row.env);
    ASSERT_EQ(child.exitCode, 0u) << child.standardError;
    EXPECT_EQ(kvtest::PlainText(child.standardOutput), row.expected);
  }
}

KV_CHILD_CASE(HookDsoundObjectTrace) {
  kvtest::GuestMemory memory;
  for (uint32_t i = 0; i < 11; ++i) memory.WriteU32(0x300000 + 4 * i, 0xA0 + i);
  // The trace also reads a record that starts 28 bytes before the wrapper. Its word at +1C is
  // therefore the wrapper's first word, which is why back1Cval repeats A0.
  memory.WriteU32(0x300000 - 28, 0xB0);
  memory.WriteU32(0x310000, 0xC0);
  memory.WriteU32(0x310008, 0xC8);
  memory.WriteU32(0x31000C, 0xCC);
  memory.WriteU32(0x310010, 0xABCD0000);  // the u16 at +18 is ABCD
  memory.WriteU32(0x31053C, 0xD3C);
  hook_DsoundObjectTrace(3, 0x300000, 0x310000);
  // The wrapper address is not valid, so its fields are left out of the line. The inner record is
  // two bytes off alignment but still read: its +08 takes two zero bytes of C8 and the low half of
  // CC, which gives 00CC0000.
  hook_DsoundObjectTrace(2, 0x8000, 0x310002);
  // With the two calls above this makes 72, eight more than the limit of 64 lines. Null records
  // have no fields to print, so these lines are short.
  for (uint32_t i = 0; i < 70; ++i) hook_DsoundObjectTrace(1, 0, 0);
  return 0;
}

TEST(DsoundObjectTrace, PrintsValidRecordsAndStopsAtSixtyFour) {
  const kvtest::ChildResult off = kvtest::RunChild("HookDsoundObjectTrace");
  EXPECT_EQ(kvtest::PlainText(off.standardError), "");
  const kvtest::ChildResult on =
      kvtest::RunChild("HookDsoundObjectTrace", {{"KESTRION_TRACE_DSOUND_OBJECT", ""}});
  const std::vector<std::string> lines = kvtest::Lines(kvtest::PlainText(on.standardError));
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines[0],
            "[DSOUND-OBJECT] stage=3 wrapper=00300000 inner=00310000 aligned=1 "
            "wrapper00=000000A0 wrapper04=000000A1 wrapper08=000000A2 wrapper0C=000000A3 "
            "wrapper10=000000A4 wrapper14=000000A5 wrapper18=000000A6 wrapper1C=000000A7 "
            "wrapper20=000000A8 wrapper24=000000A9 wrapper28=000000AA back1C=002FFFE4 "
            "back00=000000B0 back04=00000000 back08=00000000 back1Cval=000000A0 "
            "back20=000000A1 back24=000000A2 inner00=000000C0 inner08=000000C8 "
            "inner0C=000000CC inner12=ABCD inner53C=00000D3C");
  EXPECT_EQ(lines[1],
            "[DSOUND-OBJECT] stage=2 wrapper=00008000 inner=00310002 aligned=0 "
            "inner00=00000000 inner08=00CC0000 inner0C=00000000 inner12=0000 inner53C=00000000");
  EXPECT_EQ(lines[63], "[DSOUND-OBJECT] stage=1 wrapper=00000000 inner=00000000 aligned=1");
}

using kvtest::TagLines;

KV_CHILD_CASE(HookAudioReports) {
  kvtest::GuestMemory memory;
  wchar_t folder[1024];
  const DWORD length = GetEnvironmentVariableW(L"KVTEST_LOG_FOLDER", folder, 1024);
  // A length of 1024 or more means that the path did not fit. Each failing step has its own exit
  // code, so the parent's assertion tells which one stopped the child.
  if (length == 0 || length >= 1024) return 91;
  ClockScope clock(50000);
  if (!host_PreviewLogStart(folder)) return 92;
  // Music state: handle 0x77, track, faction, flag bytes, average, lockout, mute and duck.
  memory.WriteU32(0x37B9B4, 0x77);
  memory.WriteU32(0x37B9B8, 0x1111);
  memory.WriteU32(0x37B9BC, 0x2222);
  memory.WriteU32(0x37B9C0, 0x0201);  // explore 1, tension enabled 2
  const float average = 0.5f, lockout = 2.25f, length1 = 3.5f, remaining = -0.5f;
  memory.Write(0x37B9C4, &average, 4);
  memory.Write(0x37B9DC, &lockout, 4);
  memory.WriteU32(0x37B9E0, 0x0100);  // mute 0, duck 1
  // Stages 10 and 11 become the begin and end lines of the preview log. Stage 1 with an address
  // that is not valid goes to standard error alone, with its fields as zero.
  hook_MusicTrace(10, 0x37B9B4, 0x99);
  hook_MusicTrace(11, 0x37B9B4, 0x99);
  hook_MusicTrace(1, 0x8000, 0x5);
  // Sources: three in use; four listed, one off a wrapper boundary, one free wrapper without a
  // cue, one playing wrapper whose cue waits for its stop notification.
  for (const uint32_t i : {0u, 5u, 63u}) *memory.At(0x863B24 + i) = 1;
  memory.WriteU32(0x863B64, 7);
  memory.WriteU32(0x863B68, 4);
  const uint32_t w0 = kCueWrapperTable, w1 = kCueWrapperTable + 56, w2 = kCueWrapperTable + 112;
  // Pairs of a number and a wrapper address. Wrappers are 56 bytes apart, so w2 + 4 is the one
  // counted as invalid.
  const uint32_t list[8] = {0x10, w0, 0x11, w1, 0x12, w2, 0x13, w2 + 4};
  memory.Write(0x8657EC, list, sizeof list);
  memory.WriteU32(w1, 4);
  // This cue has its stop bit set at +32 and zero at +44, so it is the one pending stop. The next
  // wrapper differs only in its 1 at +44.
  memory.WriteU32(w1 + 8, 0x900000);
  *memory.At(0x900000 + 32) = 0x04;
  memory.WriteU32(w2, 4);
  memory.WriteU32(w2 + 8, 0x900100);
  *memory.At(0x900100 + 32) = 0x04;
  memory.WriteU32(0x900100 + 44, 1);  // finished: not pending
  // The managed voice manager with the music cue in slot 3.
  const uint32_t manager = 0xA00000;
  memory.WriteU32(0x690AC0, manager);
  memory.WriteU32(manager, 64);
  *memory.At(manager + 4 + 3) = 1;
  // The slots follow the count word and 64 in-use bytes, hence +68, and each takes 80 bytes. Slot
  // 3 is at manager + 308, the 00A00134 in the expected line.
  const uint32_t slot = manager + 68 + 80 * 3;
  // The same handle as in the music state, which ties this slot to the playing track.
  memory.WriteU32(slot + 4, 0x77);
  memory.WriteU32(slot + 8, 0x12);
  memory.WriteU32(slot + 56, 2);
  *memory.At(slot + 60) = 1;
  memory.Write(slot + 64, &length1, 4);
  memory.Write(slot + 68, &remaining, 4);
  hook_AudioSourcesReport();
  testNow += 4999;
  hook_AudioSourcesReport();  // within 5 s: nothing
  // Exactly 5000 ms after the first report, which is enough for the next one.
  testNow += 1;
  memory.WriteU32(0x690AC0, 0x3FFFF00);  // the manager no longer lies in RAM
  // Only the sources line is dropped for this count; the music line is still written. That is why
  // the parent expects one sources line and two music lines.
  memory.WriteU32(0x863B68, 129);        // too many sources for the sources line
  hook_AudioSourcesReport();
  return kvtest::StopPreviewLogWhenWritten(folder) ? 0 : 93;
}

TEST(AudioReports, MusicRequestsAndSourceReportsGoToThePreviewLog) {
  kvtest::TempFolder folder;
  const kvtest::ChildResult child = kvtest::RunChild(
      "HookAudioReports",
      {{"KVTEST_LOG_FOLDER", kvtest::Utf8(folder.Path())}, {"KESTRION_TRACE_MUSIC", ""}});
  ASSERT_EQ(child.exitCode, 0u) << child.standardError;
  const std::string log = kvtest::PreviewLogText(folder.Path().c_str());
  EXPECT_EQ(TagLines(log, "music-request"),
            (std::vector<std::string>{
                "phase=begin requested=00000099 handle=00000077 track=00001111 faction=00002222 "
                "mute=0 duck=1",
                "phase=end requested=00000099 handle=00000077 track=00001111 faction=00002222 "
                "mute=0 duck=1"}));
  EXPECT_EQ(
      TagLines(log, "audio-sources"),
      (std::vector<std::string>{"used=3/64 wrappers=3 invalid=1 stopped_pending=1 first_free=7"}));
  const std::vector<std::string> music = TagLines(log, "music-state");
  ASSERT_EQ(music.size(), 2u) << log;
  EXPECT_EQ(music[0],
            "handle=00000077 track=00001111 faction=00002222 mute=0 duck=1 explore=1 "
            "tension_enabled=2 lockout=2.25 cue=00A00134 cue_state=2 sound=00000012 "
            "low_level=1 prepared=1 called=1 length=3.5 remaining=-0.5 managed_count=64");
  // Without a usable manager the music state is still reported. The cue fields fall back to zero,
  // and the cue state and managed count to 4294967295, all bits set.
  EXPECT_EQ(music[1],
            "handle=00000077 track=00001111 faction=00002222 mute=0 duck=1 explore=1 "
            "tension_enabled=2 lockout=2.25 cue=00000000 cue_state=4294967295 "
            "sound=00000000 low_level=0 prepared=0 called=0 length=0 remaining=0 "
            "managed_count=4294967295");
  EXPECT_EQ(kvtest::Lines(kvtest::PlainText(child.standardError)),
            (std::vector<std::string>{
                "[MUSIC] stage=10 state=0037B9B4 value=00000099 handle=00000077 name=00001111 "
                "faction=00002222 avg=0.5 flags=01/02",
                "[MUSIC] stage=11 state=0037B9B4 value=00000099 handle=00000077 name=00001111 "
                "faction=00002222 avg=0.5 flags=01/02",
                "[MUSIC] stage=1 state=00008000 value=00000005 handle=00000000 name=00000000 "
                "faction=00000000 avg=0 flags=00/00"}));
}

}  // namespace
