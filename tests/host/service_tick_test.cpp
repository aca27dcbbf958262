// The vertical blank of the service tick over a synthetic guest: the counter rises by one and the
// device record's word follows it only forward, only through a pointer whose word is in guest RAM.
#include <gtest/gtest.h>

#include "runtime/host/host.h"
#include "tests/fixtures/guest_memory.h"

namespace {

constexpr uint32_t kCounter = 0x793564;
constexpr uint32_t kDevicePointer = 0x299378;
constexpr uint32_t kWordOffset = 0x1DE8;

struct BlankCase {
  const char* name;
  uint32_t counter;       // before the blank
  uint32_t device;        // the guest word at 0x299378
  uint32_t word;          // the device word before (when the record is in RAM)
  uint32_t expectedWord;  // after
};

const BlankCase kCases[] = {
    {"behind is raised", 99, 0x100000, 50, 100},
    {"equal stays", 99, 0x100000, 100, 100},
    {"ahead is never lowered", 99, 0x100000, 500, 500},
    {"wrap: counter just past zero raises a word near the top", 0xFFFFFFFF, 0x100000, 0xFFFFFFF0,
     0},
    {"wrap: a word just past zero is ahead of a counter near the top", 0xFFFFFFF0, 0x100000, 5, 5},
    {"last record whose word fits guest RAM", 1, 0x3FFE214, 0, 2},
};

TEST(VerticalBlank, CounterRisesAndTheDeviceWordOnlyMovesForward) {
  for (const BlankCase& c : kCases) {
    SCOPED_TRACE(c.name);
    kvtest::GuestMemory memory;
    ASSERT_TRUE(memory.Ready());
    memory.WriteU32(kCounter, c.counter);
    memory.WriteU32(kDevicePointer, c.device);
    memory.WriteU32(c.device + kWordOffset, c.word);
    host_AdvanceVerticalBlank();
    EXPECT_EQ(memory.ReadU32(kCounter), c.counter + 1);
    EXPECT_EQ(memory.ReadU32(c.device + kWordOffset), c.expectedWord);
  }
}

TEST(VerticalBlank, RecordsOutsideGuestRamAreNotFollowed) {
  for (const uint32_t device : {0u, 0xFFFFu, 0x3FFE215u, 0x4000000u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(device);
    kvtest::GuestMemory memory;
    ASSERT_TRUE(memory.Ready());
    memory.WriteU32(kCounter, 7);
    memory.WriteU32(kDevicePointer, device);
    // A record at 0x3FFE215 would keep its word across the end of RAM: the last word stays.
    memory.WriteU32(0x3FFFFFC, 1);
    host_AdvanceVerticalBlank();
    EXPECT_EQ(memory.ReadU32(kCounter), 8u);
    EXPECT_EQ(memory.ReadU32(0x3FFFFFC), 1u);
  }
}

TEST(ServiceTick, ReportsStayOffWithoutThePreviewLog) {
  ASSERT_FALSE(host_PreviewLogActive());
  kvtest::GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  memory.WriteU32(kCounter, 3);
  for (int i = 0; i < 5; ++i) host_HostServiceTick();
  host_GpuStateReport("USER-MARKER-F8");
  EXPECT_FALSE(host_PreviewLogActive());
  // Without a swap chain no refresh period begins, so the game's counter does not move.
  EXPECT_EQ(memory.ReadU32(kCounter), 3u);
}

}  // namespace
