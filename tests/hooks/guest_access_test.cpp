// Guest access of the hooks: checked reads at the ends of guest RAM, the class-word test, the guest
// call through a recording routine that clobbers everything, and the locked arena.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "bench/testbench.h"
#include "runtime/hooks/hooks_internal.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/hooks/neighbour_doubles.h"
#include "tests/fixtures/module/fixture_module.h"
#include "tests/fixtures/xbe_builder.h"

namespace {

class HookGuestAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(memory_.Ready());
    // The record is a global shared by all cases in the process, so without this reset a case
    // would see the calls and arguments of an earlier one.
    fixture_CallRecord = FixtureCallRecord{};
  }
  kvtest::GuestMemory memory_;
};

TEST_F(HookGuestAccessTest, WordsAndClassWordsStayInsideGuestRam) {
  // The last whole word of guest RAM: 0x3FFFFFC + 4 is exactly the end, 0x4000000. One byte
  // further on, the read must give the fallback value 7 instead.
  memory_.WriteU32(0x3FFFFFC, 0x2E32B8);
  memory_.WriteU32(0x10000, 0x1234);
  EXPECT_EQ(hook_ReadGuestWord(0x3FFFFFC), 0x2E32B8u);
  EXPECT_EQ(hook_ReadGuestWord(0x3FFFFFD, 4, 7), 7u);
  // RAM starts at 0x10000 for these reads, so the word just below it also gives the fallback.
  EXPECT_EQ(hook_ReadGuestWord(0xFFFC, 4, 7), 7u);
  EXPECT_EQ(hook_ReadGuestWord(0x10000), 0x1234u);
  EXPECT_EQ(hook_ReadGuestWord(0x3FFFF00, 0x200, 7), 7u) << "the extent reaches past RAM";
  EXPECT_TRUE(hook_HasClassWord(0x3FFFFFC, 0x2E32B8, 4));
  // The word itself matches, but an object of 8 bytes would end at 0x4000004, so the size alone
  // must refuse it.
  EXPECT_FALSE(hook_HasClassWord(0x3FFFFFC, 0x2E32B8, 8));
  EXPECT_FALSE(hook_HasClassWord(0x10000, 0x2E32B8, 4));
  // Address plus size wraps to 0 in 32 bits here, so a plain comparison of that sum with the end
  // of RAM would let the address through.
  EXPECT_FALSE(hook_HasClassWord(0xFFFFFFFC, 0x2E32B8, 4));
}

TEST_F(HookGuestAccessTest, GuestCallRestoresEveryRegisterAndPassesItsData) {
  guest_Context.eax = 0xA1;
  guest_Context.ebx = 0xB1;
  guest_Context.ecx = 0xC1;
  guest_Context.edx = 0xD1;
  guest_Context.esi = 0xE1;
  guest_Context.edi = 0xF1;
  guest_Context.ebp = 0x8BFF00;
  guest_Context.esp = 0x8BFF38;  // not 16-aligned
  guest_Context.currentFunction = 0x123450;
  for (int i = 0; i < 8; ++i) guest_Context.x87[i] = i + 0.5;
  guest_Context.x87Top = 3;
  // Both snapshots are zeroed before they are filled, so bytes that the save does not write, such
  // as padding, cannot make the memcmp below differ.
  GuestContextSnapshot before;
  std::memset(&before, 0, sizeof before);
  guest_SaveContext(&before);

  fixture_CallRecord.result = 0x600D;
  fixture_CallRecord.floatResult = 2.25;
  // Three arguments of 4 bytes each: the called routine takes them off the stack itself, and ESP
  // must still come back unchanged.
  fixture_CallRecord.releaseBytes = 12;
  const char text[] = "copied record!";
  // The address is needed before the call, since it is passed as the first argument while the call
  // itself copies the text there.
  const uint32_t dataAddress = hook_GuestCallDataAddress(HookScratch::Page);
  const uint32_t arguments[] = {dataAddress, 0x22, 0x33};
  HookGuestCall call{kFixtureRecordingCall, 0x0B1EC7, arguments,  3,
                     HookScratch::Page,     text,     sizeof text};
  HookGuestResult result{};
  ASSERT_TRUE(hook_CallGuest(call, &result));

  // 0x8BFF38 - 4096 is 0x8BEF38, rounded down to 0x8BEF30. The routine then starts with ESP at
  // 0x8BEF20, below 12 bytes of arguments and the 4-byte return slot.
  EXPECT_EQ(dataAddress, (0x8BFF38u - 4096) & ~15u);
  EXPECT_EQ(fixture_CallRecord.calls, 1u);
  EXPECT_EQ(fixture_CallRecord.ecx, 0x0B1EC7u);
  EXPECT_EQ(fixture_CallRecord.esp, dataAddress - 16) << "three pushes and the return slot";
  EXPECT_EQ(fixture_CallRecord.arguments[0], dataAddress);
  EXPECT_EQ(fixture_CallRecord.arguments[1], 0x22u);
  EXPECT_EQ(fixture_CallRecord.arguments[2], 0x33u);
  EXPECT_EQ(std::memcmp(fixture_CallRecord.firstArgumentBytes, text, sizeof text), 0);
  EXPECT_EQ(result.eax, 0x600Du);
  EXPECT_EQ(result.x87Top, 2.25);

  GuestContextSnapshot after;
  std::memset(&after, 0, sizeof after);
  guest_SaveContext(&after);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "registers, ESP, x87 and function";
}

TEST_F(HookGuestAccessTest, GuestCallThatCannotRunTouchesNothing) {
  guest_Context.esp = 0x8BFF38;
  guest_Context.ecx = 0xC1;
  GuestContextSnapshot before;
  std::memset(&before, 0, sizeof before);
  guest_SaveContext(&before);
  const uint32_t argument = 1;
  // Each of these calls must fail before it changes a register or reaches the recording routine,
  // as the snapshot and the call count show at the end.
  const uint8_t big[300] = {};
  const HookGuestCall calls[] = {
      {0x11004, 0, &argument, 1, HookScratch::None, nullptr, 0},               // no table row
      {kFixtureRecordingCall, 0, &argument, 1, HookScratch::Small, big, 300},  // data too big
  };
  for (const HookGuestCall& call : calls) EXPECT_FALSE(hook_CallGuest(call, nullptr));
  guest_Context.esp = 0x10100;  // the scratch area would leave guest RAM
  EXPECT_FALSE(hook_CallGuest(
      {kFixtureRecordingCall, 0, &argument, 1, HookScratch::Large, nullptr, 0}, nullptr));
  guest_Context.esp = 0x3FFFFFF0;  // ESP outside RAM: the pushes would leave it
  EXPECT_FALSE(hook_CallGuest(
      {kFixtureRecordingCall, 0, &argument, 1, HookScratch::None, nullptr, 0}, nullptr));
  // The case moved ESP itself, so it is put back before the comparison; any difference left would
  // come from a refused call.
  guest_Context.esp = before.esp;
  GuestContextSnapshot after;
  std::memset(&after, 0, sizeof after);
  guest_SaveContext(&after);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(fixture_CallRecord.calls, 0u);
}

TEST_F(HookGuestAccessTest, BusyFlagRefusesANestedHolder) {
  uint32_t busy = 0;
  {
    HookBusy outer(&busy);
    EXPECT_TRUE(outer.acquired());
    // The inner holder finds the flag taken and must not acquire it. Both are gone at the end of
    // the block, after which the flag must be free again.
    HookBusy inner(&busy);
    EXPECT_FALSE(inner.acquired());
  }
  EXPECT_EQ(busy, 0u);
}

TEST_F(HookGuestAccessTest, OutputKitCapsAndPowersOfTwo) {
  uint32_t counter = 0;
  int written = 0;
  // Each result adds 0 or 1, so 40 tries against a cap of 32 must give exactly 32.
  for (int i = 0; i < 40; ++i) written += hook_TakeSample(&counter, 32);
  EXPECT_EQ(written, 32);
  uint64_t shown = 0;
  for (uint64_t n = 1; n <= 1024; ++n) shown += hook_FirstOrPowerOfTwo(n);
  EXPECT_EQ(shown, 32u + 5u);  // 1..32, then 64, 128, 256, 512, 1024
  std::atomic<uint32_t> flag{0};
  EXPECT_TRUE(hook_OneShot(&flag));
  EXPECT_FALSE(hook_OneShot(&flag));
}

KV_CHILD_CASE(HookArenaLocked) {
  const std::vector<uint8_t> image = kvtest::StandardXbe();
  if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 2;
  std::fflush(stdout);
  // The heap handle word is given its own address as its value, and that value is what the child
  // prints as heap=.
  guest_WriteU32(kGameHeapHandleAddress, kGameHeapHandleAddress);
  const uint32_t first = xbox_ArenaAllocLocked(0x20);
  const uint32_t second = xbox_ArenaAllocLocked(0x20);
  xbox_ArenaFreeLocked(first);
  // The smaller request fits the block just freed, so it gets the first address, 0x8C1000, again;
  // the second block 0x20 bytes further on is still in use.
  const uint32_t again = xbox_ArenaAllocLocked(0x10);
  std::fprintf(stderr, "first=%08X second=%08X again=%08X heap=%08X\n", first, second, again,
               xbox_ArenaGameHeap());
  xbox_MemoryLayoutShutdown();
  // With the layout shut down there is no arena left, and the allocation must answer 0.
  std::fprintf(stderr, "unmapped=%08X\n", xbox_ArenaAllocLocked(0x20));
  return 0;
}

TEST(HookArena, LockedEntryPointsUseTheGameHeapHandle) {
  const kvtest::ChildResult child = kvtest::RunChild("HookArenaLocked");
  ASSERT_EQ(child.exitCode, 0u) << kvtest::PlainText(child.standardError);
  EXPECT_NE(kvtest::PlainText(child.standardError)
                .find("first=008C1000 second=008C1020 again=008C1000 "
                      "heap=004409AC\n"),
            std::string::npos)
      << kvtest::PlainText(child.standardError);
  EXPECT_NE(kvtest::PlainText(child.standardError).find("unmapped=00000000"), std::string::npos);
}

}  // namespace
