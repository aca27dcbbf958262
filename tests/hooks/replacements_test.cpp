// The small shared hooks: routine stubs and call replacements over synthetic guest memory (an
// access outside its 64 MiB faults, so a bad range that passes proves nothing else was touched),
// the cache volume through the real kernel, the APU route and the player finders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/hooks/neighbour_doubles.h"

namespace {

// Top of the guest stack for each call. Every pushed word takes 4 bytes, so a stub with three
// arguments that consumes only the return slot leaves esp at 0x8BFF00 - 12 = 0x8BFEF4.
constexpr uint32_t kStack = 0x8BFF00;

// A stub's call as translated code makes it: arguments, the 0 return slot, then the stub.
void CallStub(void (*stub)(), std::initializer_list<uint32_t> arguments) {
  guest_Context.esp = kStack;
  std::vector<uint32_t> words(arguments);
  // Pushes the last argument first, which leaves the first one next to the return slot. Counting
  // from size down to 1 keeps the unsigned index from wrapping when there are no arguments.
  for (size_t i = words.size(); i > 0; --i) guest_Push(words[i - 1]);
  guest_Push(0);
  stub();
}

class HookReplacementTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(memory_.Ready()); }
  void WriteText(uint32_t address, const char* text) const {
    memory_.Write(address, text, static_cast<uint32_t>(std::strlen(text) + 1));
  }
  kvtest::GuestMemory memory_;
};

// The buffer is refilled for each row. In the first row bytes 0 to 5 land on 2 to 7, giving "ab" +
// "abcdef" + "ijkl". A plain ascending byte copy would reread its own output there and give
// "abababab", so the overlap rows tell a move from a copy.
TEST_F(HookReplacementTest, MemmoveCopiesAsAMove) {
  struct Case {
    uint32_t destination, source, count;
    const char* expected;  // the 12 bytes at 0x100000 afterwards
  };
  const Case cases[] = {
      {0x100002, 0x100000, 6, "ababcdefijkl"},  // overlap forwards
      {0x100000, 0x100002, 6, "cdefghghijkl"},  // overlap backwards
      {0x100004, 0x100000, 0, "abcdefghijkl"},  // nothing
  };
  for (const Case& c : cases) {
    memory_.Write(0x100000, "abcdefghijkl", 12);
    CallStub(&hook_MemmoveStub, {c.destination, c.source, c.count});
    EXPECT_EQ(std::string(memory_.At<char>(0x100000), 12), c.expected);
    EXPECT_EQ(guest_Context.eax, c.destination);
    EXPECT_EQ(guest_Context.esp, kStack - 12) << "the caller pops the arguments";
  }
  // RAM ends at 0x4000000, so a destination of 0x3FFFFFC with 4 bytes ends exactly at the limit.
  // The range check has to accept an end equal to the RAM size.
  memory_.Write(0x3FFFFF8, "12345678", 8);
  CallStub(&hook_MemmoveStub, {0x3FFFFFC, 0x3FFFFF8, 4});
  EXPECT_EQ(std::string(memory_.At<char>(0x3FFFFF8), 8), "12341234") << "the last word of RAM";
}

KV_CHILD_CASE(HookMemmoveOutsideRam) {
  kvtest::GuestMemory memory;
  memory.Write(0x100000, "abcd", 4);
  // The first row ends at 0x4000002 and the second at 0x4000001. In the last row 0x100000 +
  // 0xFFFFFFFF wraps to 0xFFFFF in 32 bits, so a check that only compares the wrapped end with the
  // RAM size would let it through.
  const uint32_t ranges[][3] = {{0x3FFFFFE, 0x100000, 4},  // destination runs past RAM
                                {0x100000, 0x3FFFFFF, 2},  // source runs past RAM
                                {0x8000, 0x100000, 4},     // below guest pointers
                                {0x100000, 0x100004, 0xFFFFFFFF}};
  for (const auto& range : ranges) {
    CallStub(&hook_MemmoveStub, {range[0], range[1], range[2]});
    std::printf("eax=%08X esp=%08X\n", guest_Context.eax, guest_Context.esp);
  }
  std::printf("intact=%d\n", std::memcmp(memory.At(0x100000), "abcd", 4) == 0);
  return 0;
}

// Runs in a child so that the report count starts fresh and stderr can be read whole. Four refused
// ranges give one line, which names the first. Each call still returns its destination in eax and
// leaves the stack as a successful one does.
TEST(HookReplacement, MemmoveOutsideRamCopiesNothingAndReportsOnce) {
  const kvtest::ChildResult child = kvtest::RunChild("HookMemmoveOutsideRam");
  ASSERT_EQ(child.exitCode, 0u) << kvtest::PlainText(child.standardError);
  EXPECT_EQ(kvtest::PlainText(child.standardOutput),
            "eax=03FFFFFE esp=008BFEF4\neax=00100000 esp=008BFEF4\neax=00008000 esp=008BFEF4\n"
            "eax=00100000 esp=008BFEF4\nintact=1\n");
  const std::vector<std::string> lines = kvtest::Lines(kvtest::PlainText(child.standardError));
  ASSERT_EQ(lines.size(), 1u) << kvtest::PlainText(child.standardError);
  EXPECT_EQ(lines[0].rfind("[MEMMOVE-STUB] range outside guest memory: destination=03FFFFFE", 0),
            0u);
}

// The result comes back on the x87 stack and the end address through the second argument. For "
// -0.5e1x" two spaces and six number characters are consumed, so the end is 0x200008. Text without
// a number gives 0 and its own start as the end.
TEST_F(HookReplacementTest, StrtodConvertsAndStoresTheEnd) {
  struct Case {
    uint32_t text;
    const char* content;  // written at `text` when not null
    uint32_t endPointer;
    double value;
    uint32_t end;  // stored through the end pointer (0x55555555: untouched)
  };
  const Case cases[] = {
      {0x200000, "12abc", 0x300000, 12.0, 0x200002},
      {0x200000, "  -0.5e1x", 0x300000, -5.0, 0x200008},
      {0x200000, "abc", 0x300000, 0.0, 0x200000},
      {0x8000, nullptr, 0x300000, 0.0, 0x8000},     // bad text: its address is the end
      {0x200000, "7", 0x3FFFFFE, 7.0, 0x55555555},  // end pointer not usable
  };
  for (const Case& c : cases) {
    if (c.content != nullptr) WriteText(c.text, c.content);
    // This slot is read back after every row, including the one whose end pointer is 0x3FFFFFE. A
    // 4-byte store there would end at 0x4000002, so the marker must survive in that row.
    memory_.WriteU32(0x300000, 0x55555555);
    // With the top back at 0, the -1 expected below means exactly one value was pushed.
    guest_Context.x87Top = 0;
    CallStub(&hook_NativeStrtod, {c.text, c.endPointer});
    EXPECT_EQ(guest_X87Register(), c.value) << (c.content ? c.content : "(bad)");
    EXPECT_EQ(guest_Context.x87Top, -1);
    EXPECT_EQ(guest_Context.esp, kStack - 8);
    EXPECT_EQ(memory_.ReadU32(0x300000), c.end == 0x55555555 ? 0x55555555 : c.end);
  }
  // A number at the very end of RAM without a NUL converts what lies inside RAM.
  memory_.Write(0x3FFFFFC, "1234", 4);
  // The conversion stops at the RAM limit, so the stored end is 0x4000000, one past the last valid
  // byte.
  CallStub(&hook_NativeStrtod, {0x3FFFFFC, 0x300000});
  EXPECT_EQ(guest_X87Register(), 1234.0);
  EXPECT_EQ(memory_.ReadU32(0x300000), 0x4000000u);
}

// Calls 1 to 64 use up the trace's general allowance and calls 65 to 70 should be silent. The 71st
// call converts 0.45 and must still be logged, which makes 65 lines.
KV_CHILD_CASE(HookStrtodTrace) {
  kvtest::GuestMemory memory;
  memory.Write(0x200000, "1.5", 4);
  memory.Write(0x200100, "0.45", 5);
  for (int i = 0; i < 70; ++i) CallStub(&hook_NativeStrtod, {0x200000, 0x300000});
  CallStub(&hook_NativeStrtod, {0x200100, 0x300000});
  return 0;
}

TEST(HookReplacement, StrtodTraceWritesItsFirst64CallsAndEveryPointFour) {
  // Without the switch the same 71 calls must write nothing.
  EXPECT_EQ(kvtest::RunChild("HookStrtodTrace").standardError, "");
  const kvtest::ChildResult child =
      kvtest::RunChild("HookStrtodTrace", {{"KESTRION_TRACE_NATIVE_STRTOD", ""}});
  const std::vector<std::string> lines = kvtest::Lines(child.standardError);
  ASSERT_EQ(lines.size(), 65u);
  EXPECT_EQ(lines[0],
            "[NATIVE-STRTOD] source=00200000 end-pointer=00300000 text=1.5 result=1.5 consumed=3");
  EXPECT_EQ(lines[64],
            "[NATIVE-STRTOD] source=00200100 end-pointer=00300000 text=0.45 "
            "result=0.45000000000000001 consumed=4");
}

// The return value is the text length without the NUL, so 1e15 gives 5 for "1e+15". Buffer
// 0x3FFFFDF leaves 33 bytes of RAM and is accepted, while 0x3FFFFE0 leaves 32 and is refused with
// 0. The refused rows come last, so the final check sees the text refilled just before them.
TEST_F(HookReplacementTest, LuaNumberFormat) {
  struct Case {
    uint32_t buffer;
    double number;
    uint32_t result;
    const char* text;  // null: buffer untouched
  };
  const Case cases[] = {
      {0x200000, 0.1, 3, "0.1"},     {0x200000, 1e15, 5, "1e+15"}, {0x200000, -3.0, 2, "-3"},
      {0x3FFFFDF, 42.0, 2, "42"},  // the highest buffer the routine accepts
      {0x3FFFFE0, 42.0, 0, nullptr}, {0xFFFF, 42.0, 0, nullptr},
  };
  for (const Case& c : cases) {
    memory_.Write(0x200000, "untouched", 10);
    EXPECT_EQ(hook_LuaNumberFormat(c.buffer, c.number), c.result) << c.number;
    if (c.text != nullptr) {
      EXPECT_STREQ(memory_.At<char>(c.buffer), c.text);
    }
  }
  EXPECT_STREQ(memory_.At<char>(0x200000), "untouched");
}

// Length 0x10005 keeps only its low 16 bits, so 5 characters, "hello", are printed. The second
// call asks for 40 bytes where RAM has 3 left. An invalid address prints "-", and a zero length
// prints the prefix alone.
KV_CHILD_CASE(HookDebugPrint) {
  kvtest::GuestMemory memory;
  memory.Write(0x200000, "hello\nworld", 11);
  memory.Write(0x3FFFFFD, "end", 3);
  hook_XboxDebugPrint(0x200000, 0x10005);  // the length is 16-bit
  hook_XboxDebugPrint(0x3FFFFFD, 40);      // only the bytes inside RAM
  hook_XboxDebugPrint(0x8000, 4);
  hook_XboxDebugPrint(0x200000, 0);
  return 0;
}

TEST(HookReplacement, DebugPrintWritesOnlyGuestBytes) {
  const kvtest::ChildResult child = kvtest::RunChild("HookDebugPrint");
  ASSERT_EQ(child.exitCode, 0u) << kvtest::PlainText(child.standardError);
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "[XBOX-DBG] hello[XBOX-DBG] end[XBOX-DBG] -[XBOX-DBG] ");
}

// Covers an invalid address, control characters shown as dots, a 100-character text cut to 96 plus
// "...", and a text that reaches the end of RAM without a NUL. The "|" after each one makes its
// end visible in the joined output.
KV_CHILD_CASE(HookPrintGuestText) {
  kvtest::GuestMemory memory;
  memory.Write(0x200000, "ab\x01~\x7F", 6);
  std::string hundred(100, 'x');
  memory.Write(0x300000, hundred.c_str(), 101);
  memory.Write(0x3FFFFFE, "zz", 2);
  const uint32_t texts[] = {0x8000, 0x200000, 0x300000, 0x3FFFFFE};
  for (uint32_t text : texts) {
    hook_PrintGuestText(text);
    std::fputs("|", stderr);
  }
  return 0;
}

TEST(HookReplacement, PrintGuestText) {
  const kvtest::ChildResult child = kvtest::RunChild("HookPrintGuestText");
  ASSERT_EQ(child.exitCode, 0u);
  EXPECT_EQ(kvtest::PlainText(child.standardError),
            "<invalid>|ab.~.|" + std::string(96, 'x') + "...|zz|");
}

// Points the path roots at temporary folders for each test. The roots are process-wide, so they
// are reset before being set and again afterwards, or later tests would keep paths into these
// folders.
class HookCacheVolumeTest : public HookReplacementTest {
 protected:
  void SetUp() override {
    HookReplacementTest::SetUp();
    xbox_ResetPathRoots();
    xbox_InitPathRoots(kvtest::Utf8(game_.Path()).c_str(), kvtest::Utf8(save_.Path()).c_str());
  }
  void TearDown() override { xbox_ResetPathRoots(); }
  // The routine's entry: two stack arguments, the first a counted string.
  uint32_t Call(const std::string& name, uint16_t length) {
    memory_.Write(0x200100, name.data(), static_cast<uint32_t>(name.size()));
    memory_.Write(0x200000, &length, 2);
    memory_.Write(0x200002, &length, 2);
    memory_.WriteU32(0x200004, 0x200100);
    guest_Context.esp = kStack;
    guest_Context.eax = 0xEEEE;
    guest_Push(0x77);
    guest_Push(0x200000);
    guest_Push(0);
    testing::internal::CaptureStderr();
    const uint32_t result = hook_CachePrepareVolume();
    stderr_ = testing::internal::GetCapturedStderr();
    return result;
  }
  kvtest::TempFolder game_, save_;
  std::string stderr_;
};

TEST_F(HookCacheVolumeTest, EmptyPartitionFolderCountsAsPrepared) {
  const std::string partition = "\\Device\\Harddisk0\\Partition3";
  EXPECT_EQ(Call(partition, static_cast<uint16_t>(partition.size())), 1u);
  EXPECT_EQ(guest_Context.eax, 1u);
  // When the hook takes over the call it must also do the routine's return: the return slot and
  // both arguments, 12 bytes, are gone.
  EXPECT_EQ(guest_Context.esp, kStack);
  EXPECT_EQ(stderr_, "[CACHE] Prepared empty host-backed volume " + partition + "\n");
}

// A result of 0 hands the call to the guest routine, so eax and all three stack words must be as
// they were, with nothing logged. Partition4 is refused because the file written here makes its
// folder non-empty.
TEST_F(HookCacheVolumeTest, AnythingElseLetsTheRoutineRun) {
  ASSERT_TRUE(save_.WriteFile(L"Cache\\Y\\used.bin", "x"));
  const std::string used = "\\Device\\Harddisk0\\Partition4";
  std::string withNul = "\\Device\\Harddisk0\\Partition3";
  // The length still counts all 28 characters. The name must be judged as a whole, not as a C
  // string that ends at the NUL.
  withNul[5] = '\0';
  const std::string long64(64, 'a');
  struct Case {
    std::string name;
    uint16_t length;
  };
  const Case cases[] = {{used, static_cast<uint16_t>(used.size())},
                        {withNul, static_cast<uint16_t>(withNul.size())},
                        {long64, 64},
                        {"", 0},
                        {"\\Device\\Harddisk0\\Partition1", 28}};
  for (const Case& c : cases) {
    EXPECT_EQ(Call(c.name, c.length), 0u) << c.name;
    EXPECT_EQ(guest_Context.eax, 0xEEEEu);
    EXPECT_EQ(guest_Context.esp, kStack - 12);
    EXPECT_EQ(stderr_, "");
  }
  guest_Context.esp = 0x3FFFFFF8;  // the arguments would leave RAM
  EXPECT_EQ(hook_CachePrepareVolume(), 0u);
}

// The double records every access and, while present, answers it. 0xFE801004 is outside guest RAM,
// so those two calls can only succeed through the route. Once it declines, the hook reads and
// writes guest memory itself.
TEST_F(HookReplacementTest, ApuRouteFallsBackToAPlainAccess) {
  kvtest::ApuRouteDouble& route = kvtest::ApuRoute();
  // The double is shared between tests, so old records must go before the exact lists are compared
  // below.
  route = {};
  route.present = true;
  route.readValue = 0x1234;
  EXPECT_EQ(hook_ApuMmioRouteRead(0xFE801004), 0x1234u);
  hook_ApuMmioRouteWrite(0xFE801004, 0x21);
  route.present = false;
  memory_.WriteU32(0x200000, 0xCAFE);
  EXPECT_EQ(hook_ApuMmioRouteRead(0x200000), 0xCAFEu);
  hook_ApuMmioRouteWrite(0x200004, 0xBEEF);
  EXPECT_EQ(memory_.ReadU32(0x200004), 0xBEEFu);
  // The route is asked first even when it declines, so its lists include the plain accesses too.
  // Writes are kept as address and value pairs.
  EXPECT_EQ(route.reads, (std::vector<uint32_t>{0xFE801004, 0x200000}));
  EXPECT_EQ(route.writes, (std::vector<uint32_t>{0xFE801004, 0x21, 0x200004, 0xBEEF}));
}

// The hook takes a plain function pointer as its clock, so the time has to live outside the test.
uint64_t testNowMs = 0;
uint64_t TestClock() {
  return testNowMs;
}

// The steps build on each other, because the finder keeps the address it found and the time of its
// last miss between calls. An object counts as the player when its first word is kPlayerClassWord.
TEST_F(HookReplacementTest, PlayerFinderFollowsThePlayerAndLimitsMisses) {
  hook_SetClock(&TestClock);
  testNowMs = 1000000;
  memory_.WriteU32(0x1200000, kPlayerClassWord);
  EXPECT_EQ(hook_PlayerObjectFind(), 0x1200000u);
  EXPECT_EQ(hook_PlayerObjectFind(), 0x1200000u);
  // The old object's memory is reused; the player now lives elsewhere.
  memory_.WriteU32(0x1200000, 0x11111111);
  memory_.WriteU32(0x900010, kPlayerClassWord);
  // The clock has not moved since the first search, so losing a known player leads to a new scan
  // at once. Only a miss starts the wait.
  EXPECT_EQ(hook_PlayerObjectFind(), 0x900010u);
  // A miss waits 250 ms before the next scan.
  memory_.WriteU32(0x900010, 0);
  EXPECT_EQ(hook_PlayerObjectFind(), 0u);
  memory_.WriteU32(0x3FFE6B0, kPlayerClassWord);  // beyond the last scanned slot
  memory_.WriteU32(0x3FFE6A0, kPlayerClassWord);  // the last scanned slot
  testNowMs += 249;
  EXPECT_EQ(hook_PlayerObjectFind(), 0u);
  testNowMs += 1;
  // The miss came at 1000000 ms, so the call at 1000249 still returns 0 and the one at 1000250
  // scans again. Of the two marked slots, only the lower one is reached.
  EXPECT_EQ(hook_PlayerObjectFind(), 0x3FFE6A0u);

  // The vehicle behind the player: +0x768 -> word -> word.
  memory_.WriteU32(0x3FFE6A0 + 0x768, 0x500000);
  memory_.WriteU32(0x500000, 0x500100);
  memory_.WriteU32(0x500100, 0x600000);
  // The word at 0x3FFE6A0 + 0x768 is 0x500000, the word there is 0x500100, and the word there is
  // the vehicle, 0x600000.
  EXPECT_EQ(hook_PlayerVehicleFind(), 0x600000u);
  memory_.WriteU32(0x3FFE6A0, 0);
  testNowMs += 1000;
  EXPECT_EQ(hook_PlayerObjectFind(), 0u) << "an object there would end past guest RAM";
  memory_.WriteU32(0x1300000, kPlayerClassWord);
  // The previous search missed, so without this step the vehicle lookup would still be inside the
  // wait and find no player.
  testNowMs += 1000;
  memory_.WriteU32(0x1300000 + 0x768, 0x500000);
  EXPECT_EQ(hook_PlayerVehicleFind(), 0x600000u);
  // 0x3FFF000 + 0x2000 is 0x4001000, past the end of RAM at 0x4000000.
  memory_.WriteU32(0x500100, 0x3FFF000);  // not valid for 0x2000 bytes
  EXPECT_EQ(hook_PlayerVehicleFind(), 0u);
  // The recorded player-AI record names the player first.
  memory_.WriteU32(0x500100, 0x600000);
  memory_.WriteU32(0x1400000, kPlayerClassWord);
  memory_.WriteU32(0x1400000 + 0x768, 0x500000);
  memory_.WriteU32(0x700000 + 0x998, 0x1400000);
  input_TestRouteState.playerAi = 0x700000;
  // Breaks the chain of the player found by scanning, so the vehicle can only be reached through
  // the record's word at +0x998.
  memory_.WriteU32(0x1300000 + 0x768, 0);
  EXPECT_EQ(hook_PlayerVehicleFind(), 0x600000u);
  // The route state and the clock outlive this test, so both are put back for the tests that
  // follow.
  input_TestRouteState.playerAi = 0;
  hook_SetClock(nullptr);
}

// The install starts input once per process, so a fresh child counts the starts.
KV_CHILD_CASE(HookFrameCallbackInstall) {
  for (int call = 0; call < 3; ++call) {
    // Printed before the install call so that the count is read on both sides of it. Only the
    // first of the three calls may raise it, from 0 to 1.
    std::printf("before=%u", kvtest::InputInitCalls());
    hook_TraceFrameCallbacksInstall();
    std::printf(" after=%u\n", kvtest::InputInitCalls());
  }
  return 0;
}

TEST(HookReplacement, FrameCallbackInstallStartsInputOnce) {
  const kvtest::ChildResult child = kvtest::RunChild("HookFrameCallbackInstall");
  ASSERT_EQ(child.exitCode, 0u) << kvtest::PlainText(child.standardError);
  EXPECT_EQ(kvtest::PlainText(child.standardOutput),
            "before=0 after=1\nbefore=1 after=1\nbefore=1 after=1\n");
}

}  // namespace
