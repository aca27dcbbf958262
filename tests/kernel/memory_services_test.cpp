// Memory services through their bridges on a real guest memory layout: pool, contiguous,
// system and I/O-space blocks from XboxHeap, size queries, the statistics record, protection
// of guest pages, and virtual memory where only a release frees a block.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "runtime/core/core.h"
#include "runtime/kernel/kernel.h"
#include "tests/fixtures/guest_memory.h"
#include "tests/fixtures/xbe_builder.h"
#include "tests/bench/testbench.h"
#include "tests/kernel/kernel_fixture.h"
#include "tests/kernel/service_fixture.h"

namespace {

// The heap range that block addresses are checked against: the bottom belongs to it, the top does
// not. The top, 0x4000000, is also the end of the 64 MiB of guest memory.
constexpr uint32_t kHeapBottom = 0x8C0000;
constexpr uint32_t kHeapTop = 0x4000000;
constexpr uint32_t kBase = 0x50000;  // guest variables of the virtual-memory calls
constexpr uint32_t kSize = 0x50004;

class MemoryServicesTest : public ::testing::Test {
 protected:
  // The layout has to be mapped first, since the guest context is reset with its base address. The
  // capture ends before the assertion, so that a failure message is not swallowed with the output
  // of the mapping.
  void SetUp() override {
    testing::internal::CaptureStdout();
    const bool mapped = xbox_MemoryLayoutInit(image.data(), image.size());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(mapped) << xbox_GetMemoryLayoutError();
    kvtest::ResetGuestContext(xbox_GetMemoryBase());
    guest_Context.esp = kvtest::kGuestStackTop;
    guest_ResetEventState();
    kvtest::ResetKernelServices();
  }
  // GoogleTest also calls this when an assertion in SetUp failed, so the shutdown can run after a
  // layout init that did not succeed.
  void TearDown() override {
    testing::internal::CaptureStdout();
    xbox_MemoryLayoutShutdown();
    testing::internal::GetCapturedStdout();
  }
  uint32_t Read32(uint32_t address) const { return guest_ReadU32(address); }
  // Initialised with the fixture object, so the bytes exist before SetUp hands them over and stay
  // valid until after TearDown.
  const std::vector<uint8_t> image = kvtest::StandardXbe();
};

TEST_F(MemoryServicesTest, AllocationsComeFromTheRightEndOfXboxHeap) {
  struct Case {
    const char* name;
    uint32_t ordinal;
    // The list does not own its numbers. They live as long as the local case table that was
    // initialised with them, so a copy of a case must not outlive that table.
    std::initializer_list<uint32_t> arguments;
    bool fromTop;
    uint32_t alignment;
    uint32_t blockSize;  // what the size query reports
  };
  // Contiguous blocks are rounded up to whole pages, 5000 bytes to 8192 and 100 to 4096, while
  // pool and system blocks report the requested size. A larger alignment moves the address but
  // does not enlarge the block: with 0x10000 the size is still 4096.
  const Case cases[] = {
      {"pool", 14, {100}, false, 16, 100},
      {"pool with tag", 15, {0x30, 0x6C6F6F50}, false, 16, 0x30},
      {"contiguous", 165, {5000}, true, 4096, 8192},
      {"contiguous ex", 166, {100, 0, 0xFFFFFFFF, 16, 4}, true, 4096, 4096},
      {"contiguous ex, 64 KiB aligned", 166, {100, 0, 0xFFFFFFFF, 0x10000, 4}, true, 0x10000, 4096},
      {"system", 167, {5000, 4}, false, 4096, 5000},
      {"I/O space", 177, {0xFD000000, 0x2000, 4}, false, 4096, 0x2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const uint32_t address = kvtest::CallBridge(c.ordinal, c.arguments);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(address, 0u);
    EXPECT_EQ(address % c.alignment, 0u);
    EXPECT_GE(address, kHeapBottom);
    EXPECT_LT(address, kHeapTop);
    // The two ends are told apart by a 1 MiB window: from 0x3F00000 for blocks taken from the top,
    // below 0x9C0000 for the others. The cases do not free their blocks, so the blocks of all
    // cases together have to fit into these windows.
    if (c.fromTop) {
      EXPECT_GE(address, kHeapTop - 0x100000);
    } else {
      EXPECT_LT(address, kHeapBottom + 0x100000);
    }
    // Ordinal 180 is compared with the heap's own record and ordinal 23 with the table, so a size
    // that is wrong in both the record and its query is still noticed.
    EXPECT_EQ(kvtest::CallBridge(180, {address}), xbox_HeapBlockSize(address));
    EXPECT_EQ(kvtest::CallBridge(23, {address}), c.blockSize);
  }
}

TEST_F(MemoryServicesTest, FreesGiveBlocksBackAndSystemFreeCountsPages) {
  const uint32_t system = kvtest::CallBridge(167, {5000, 4});
  // The answer is a page count: 5000 bytes touch two pages of 4096.
  EXPECT_EQ(kvtest::CallBridge(172, {system, 5000}), 2u);
  // A size of 0 means that the heap has no block at this address any more.
  EXPECT_EQ(xbox_HeapBlockSize(system), 0u);
  const uint32_t pool = kvtest::CallBridge(14, {64});
  EXPECT_EQ(kvtest::CallBridge(17, {pool}), 0u);
  EXPECT_EQ(xbox_HeapBlockSize(pool), 0u);
  testing::internal::CaptureStderr();
  const uint32_t contiguous = kvtest::CallBridge(165, {100});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(kvtest::CallBridge(171, {contiguous}), 0u);
  EXPECT_EQ(xbox_HeapBlockSize(contiguous), 0u);
  EXPECT_EQ(kvtest::CallBridge(173, {0x12345678}), 0x12345678u);  // physical = guest address
}

TEST_F(MemoryServicesTest, GpuInstanceMemoryIsFixedAndPaddingIsWrittenOnlyInsideGuestRam) {
  struct Case {
    uint32_t paddingPointer;
    bool written;
  };
  // The last pointer is inside guest RAM, but a four-byte write there would cover 0x3FFFFFE to
  // 0x4000001 and run over the end at 0x4000000. A refused pointer does not change the returned
  // address.
  const Case cases[] = {{0x50000, true}, {0, false}, {0x8000, false}, {0x3FFFFFE, false}};
  for (const Case& c : cases) {
    // Cleared first, so the value read afterwards must come from the call. The refused pointers
    // are not touched by the test either.
    if (c.written) guest_WriteU32(c.paddingPointer, 0);
    EXPECT_EQ(kvtest::CallBridge(168, {0x1000, c.paddingPointer}), 0x03FF0000u);
    if (c.written) {
      EXPECT_EQ(Read32(c.paddingPointer), 0x10000u);
    }
  }
}

// The steps build on each other through the two guest variables: the base written by one call is
// the input of the next. Adding or moving a step changes what the later ones see.
TEST_F(MemoryServicesTest, VirtualMemoryReservesAndOnlyAReleaseFrees) {
  // Base 0: a new block, its base and the unrounded size written back.
  guest_WriteU32(kBase, 0);
  guest_WriteU32(kSize, 0x3000);
  // The base and the size are passed as guest addresses of variables, not as values, so the call
  // can write its results back.
  EXPECT_EQ(kvtest::CallBridge(184, {kBase, 0, kSize, 0x1000, 4}), 0u);
  const uint32_t block = Read32(kBase);
  EXPECT_NE(block, 0u);
  EXPECT_EQ(block % 4096, 0u);
  EXPECT_EQ(Read32(kSize), 0x3000u);
  EXPECT_EQ(xbox_HeapBlockSize(block), 0x3000u);
  // A commit inside it: nothing allocated.
  const uint32_t records = xbox_HeapBlockSize(block);
  // The same call as before, but the base variable now holds the block, which turns it into a
  // commit in existing memory.
  EXPECT_EQ(kvtest::CallBridge(184, {kBase, 0, kSize, 0x1000, 4}), 0u);
  EXPECT_EQ(Read32(kBase), block);
  EXPECT_EQ(xbox_HeapBlockSize(block), records);
  // Size 0.
  guest_WriteU32(kSize, 0);
  EXPECT_EQ(kvtest::CallBridge(184, {kBase, 0, kSize, 0x2000, 4}), 0xC0000045u);
  // A decommit keeps the block (and the game's data in it).
  guest_WriteU32(block, 0xDA7A);
  // The size variable still holds the 0 of the step above. Neither this call nor the release below
  // needs a size, and the release gives back the whole block.
  EXPECT_EQ(kvtest::CallBridge(199, {kBase, kSize, 0x4000}), 0u);
  EXPECT_EQ(Read32(kBase), block);
  EXPECT_EQ(xbox_HeapBlockSize(block), 0x3000u);
  EXPECT_EQ(Read32(block), 0xDA7Au);
  // A release frees it and clears the base variable.
  EXPECT_EQ(kvtest::CallBridge(199, {kBase, kSize, 0x8000}), 0u);
  EXPECT_EQ(Read32(kBase), 0u);
  EXPECT_EQ(xbox_HeapBlockSize(block), 0u);
  // A null base pointer or a zero base.
  EXPECT_EQ(kvtest::CallBridge(199, {0, kSize, 0x8000}), kStatusInvalidParameter);
  // The base variable is 0 since the release, so a second release is refused and does not free
  // anything twice.
  EXPECT_EQ(kvtest::CallBridge(199, {kBase, kSize, 0x8000}), kStatusInvalidParameter);
  // The reserve bit allocates even with a base given.
  guest_WriteU32(kBase, 0x00600000);
  guest_WriteU32(kSize, 0x100);
  // The given base, 0x00600000, lies below the bottom of the heap. The call replaces it with the
  // address of a new heap block instead of refusing it.
  EXPECT_EQ(kvtest::CallBridge(184, {kBase, 0, kSize, 0x2000, 4}), 0u);
  EXPECT_NE(Read32(kBase), 0x00600000u);
  EXPECT_NE(xbox_HeapBlockSize(Read32(kBase)), 0u);
}

TEST_F(MemoryServicesTest, StatisticsRecordAndItsRefusals) {
  constexpr uint32_t kRecord = 0x51000;
  // Fills 40 bytes, four more than the record has, so that fields left unwritten and a write past
  // the end both show up.
  std::memset(guest_HostAddress(kRecord), 0xFF, 40);
  EXPECT_EQ(kvtest::CallBridge(181, {kRecord}), 0u);
  EXPECT_EQ(Read32(kRecord), 36u);
  // The total is counted in pages: 0x4000 pages of 4096 bytes are 64 MiB.
  EXPECT_EQ(Read32(kRecord + 4), 0x4000u);
  const uint32_t available = Read32(kRecord + 8);
  EXPECT_TRUE(available <= 0x4000);
  for (uint32_t i = 12; i < 36; i += 4) EXPECT_EQ(Read32(kRecord + i), 0u) << i;
  EXPECT_EQ(Read32(kRecord + 36), 0xFFFFFFFFu);
  EXPECT_EQ(kvtest::CallBridge(181, {0}), kStatusInvalidParameter);
  // The record would start inside guest RAM but end at 0x4000014, past its top, so it is refused
  // as a whole.
  EXPECT_EQ(kvtest::CallBridge(181, {0x3FFFFF0}), kStatusInvalidParameter);
}

TEST_F(MemoryServicesTest, ProtectionActsOnTheHostPagesOfGuestMemory) {
  // A system block starts on a page boundary, so its 0x2000 bytes are exactly two pages and the
  // protection changes reach no neighbouring block.
  const uint32_t block = kvtest::CallBridge(167, {0x2000, 4});
  struct Case {
    uint32_t xbox;
    uint32_t host;
  };
  // Guest RAM is a read-write mapping: the protections that stay inside it.
  const Case cases[] = {{0x01, PAGE_NOACCESS},
                        {0x02, PAGE_READONLY},
                        {0x204, PAGE_READWRITE},  // caching bits above the low byte are ignored
                        {0x02, PAGE_READONLY},
                        {0x04, PAGE_READWRITE}};
  for (const Case& c : cases) {
    EXPECT_EQ(kvtest::CallBridge(182, {block, 0x2000, c.xbox}), 0u);
    MEMORY_BASIC_INFORMATION info{};
    // Asks Windows about the host page behind the guest address, so the check does not depend on
    // what the bridge reports.
    ASSERT_NE(VirtualQuery(guest_HostAddress(block), &info, sizeof(info)), 0u);
    EXPECT_EQ(info.Protect, c.host) << std::hex << c.xbox;
  }
  // The plain translation without the limits of guest RAM, so execute and copy-on-write values
  // come through here. Only the low byte counts, as 0x340 is read as 0x40, and the values 0x00 and
  // 0x80 fall back to read-write.
  const Case mapping[] = {{0x01, PAGE_NOACCESS},          {0x02, PAGE_READONLY},
                          {0x04, PAGE_READWRITE},         {0x08, PAGE_WRITECOPY},
                          {0x10, PAGE_EXECUTE},           {0x20, PAGE_EXECUTE_READ},
                          {0x40, PAGE_EXECUTE_READWRITE}, {0x00, PAGE_READWRITE},
                          {0x80, PAGE_READWRITE},         {0x340, PAGE_EXECUTE_READWRITE}};
  for (const Case& c : mapping) EXPECT_EQ(xbox_HostProtection(c.xbox), c.host) << c.xbox;
  // Outside guest RAM nothing is touched.
  EXPECT_EQ(kvtest::CallBridge(182, {0x3FFF000, 0x2000, 0x01}), 0u);
}

// Guest code never runs on the host: no protection value makes guest RAM executable (or a
// copy-on-write view that would part from RAM's other views).
TEST_F(MemoryServicesTest, GuestRamIsNeverMadeExecutable) {
  const uint32_t block = kvtest::CallBridge(167, {0x2000, 4});
  struct Case {
    uint32_t xbox;
    uint32_t host;
  };
  // Execute rights are dropped and the rest is kept: 0x40 becomes read-write, while 0x20 and 0x10
  // become read-only. Copy-on-write, 0x08, becomes plain read-write. The read-only cases in
  // between make the changes to read-write visible.
  const Case cases[] = {{0x02, PAGE_READONLY},  {0x40, PAGE_READWRITE}, {0x02, PAGE_READONLY},
                        {0x20, PAGE_READONLY},  {0x80, PAGE_READWRITE}, {0x10, PAGE_READONLY},
                        {0x08, PAGE_READWRITE}, {0x140, PAGE_READWRITE}};
  for (const Case& c : cases) {
    EXPECT_EQ(kvtest::CallBridge(182, {block, 0x2000, c.xbox}), 0u);
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_NE(VirtualQuery(guest_HostAddress(block), &info, sizeof(info)), 0u);
    EXPECT_EQ(info.Protect, c.host) << std::hex << c.xbox;
    EXPECT_EQ(xbox_GuestRamProtection(c.xbox), c.host) << std::hex << c.xbox;
  }
  EXPECT_EQ(xbox_GuestRamProtection(0x01), static_cast<uint32_t>(PAGE_NOACCESS));
  EXPECT_EQ(kvtest::CallBridge(182, {block, 0x2000, 0x04}), 0u);
}

TEST(HostMemoryServices, NativeTableBlocksAreHostMemory) {
  void* pool = ExAllocatePoolWithTag(24, 0x41424344);
  ASSERT_NE(pool, nullptr);
  EXPECT_GE(xbox_PoolBlockSizeQuery(pool), 24u);
  xbox_PoolBlockFree(pool);
  // 3 is not a power of two. For it only a usable block is expected, not an address that is a
  // multiple of it.
  for (uint32_t alignment : {64u, 4096u, 3u}) {
    void* block = MmAllocateContiguousMemoryEx(100, 0, ~0ull, alignment, 4);
    ASSERT_NE(block, nullptr) << alignment;
    if (alignment != 3) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
    }
    // The last of the 100 bytes reads 0, so the block is cleared up to its end.
    EXPECT_EQ(static_cast<uint8_t*>(block)[99], 0);
    xbox_ContiguousMemoryFree(block);
  }
  void* system = xbox_SystemMemoryAlloc(5000, 4);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(xbox_SystemMemoryFree(system, 5000), 2u);
  void* stackEnd = MmCreateKernelStack(0x3000, 0);
  ASSERT_NE(stackEnd, nullptr);
  // The returned pointer is the upper end of the stack, as stacks grow downwards, so the first
  // usable byte lies just below it. The delete call takes this end and the lower limit, 0x3000
  // bytes further down.
  static_cast<uint8_t*>(stackEnd)[-1] = 1;
  MmDeleteKernelStack(stackEnd, static_cast<uint8_t*>(stackEnd) - 0x3000);
  void* base = nullptr;
  size_t size = 0x1000;
  ASSERT_EQ(NtAllocateVirtualMemory(&base, 0, &size, MEM_RESERVE | MEM_COMMIT, 0x04), 0u);
  EXPECT_EQ(xbox_AllocationSizeQuery(base), 0x1000u);
  EXPECT_EQ(MmQueryAddressProtect(base), static_cast<uint32_t>(PAGE_READWRITE));
  uint8_t description[48] = {};
  EXPECT_EQ(NtQueryVirtualMemory(base, description), 0u);
  EXPECT_EQ(std::memcmp(description, &base, sizeof(base)), 0);  // the region's base first
  EXPECT_EQ(NtFreeVirtualMemory(&base, &size, MEM_RELEASE), 0u);
  EXPECT_EQ(base, nullptr);
  // The release above set the base to null, so there is nothing left to free. This function
  // answers with another status than the guest bridge, which reports an invalid parameter for a
  // zero base.
  EXPECT_EQ(NtFreeVirtualMemory(&base, &size, MEM_RELEASE), kStatusUnsuccessful);
  XboxMemoryStatistics statistics{};
  EXPECT_EQ(xbox_MemoryStatisticsQuery(&statistics), 0u);
  EXPECT_EQ(statistics.length, 36u);
  EXPECT_EQ(xbox_MemoryStatisticsQuery(nullptr), kStatusInvalidParameter);
}

}  // namespace

namespace {

// Sets up the guest layout itself, as a child case has no fixture, and makes the calls whose trace
// lines the parent searches for. Exit code 2 means that the layout could not be mapped.
KV_CHILD_CASE(KernelMemoryTraces) {
  const std::vector<uint8_t> image = kvtest::StandardXbe();
  if (!xbox_MemoryLayoutInit(image.data(), image.size())) return 2;
  kvtest::ResetGuestContext(xbox_GetMemoryBase());
  guest_Context.esp = kvtest::kGuestStackTop;
  // Recognisable values for the trace line, which prints the current function, the call history
  // and the recent functions. Each count has to match the number of entries filled in.
  guest_Context.currentFunction = 0x00134560;
  guest_Context.callHistory[0] = 0x1000;
  guest_Context.callHistory[1] = 0x2000;
  guest_Context.callHistoryCount = 2;
  guest_Context.recentFunctions[0] = 0x3000;
  guest_Context.recentFunctionCount = 1;
  kvtest::ResetKernelServices();
  kvtest::CallBridge(15, {64, 0x6C6F6F50});  // "Pool"
  const uint32_t traced = kvtest::CallBridge(165, {0x4800});
  // 0x5000 is 20480 bytes, against 18432 for the 0x4800 of the call before.
  kvtest::CallBridge(165, {0x5000});  // not a traced size
  kvtest::CallBridge(171, {traced});
  guest_WriteU32(0x50000, 0);
  guest_WriteU32(0x50004, 0x100);
  kvtest::CallBridge(184, {0x50000, 0, 0x50004, 0x1000, 4});
  // The first call found base 0 and stored a new block there, so the same arguments now take the
  // path for an existing region.
  kvtest::CallBridge(184, {0x50000, 0, 0x50004, 0x1000, 4});
  kvtest::CallBridge(177, {0xFE000000, 0x1000, 4});
  return 0;
}

// True when an ECMAScript regular expression matches somewhere in the text.
bool Contains(const std::string& text, const char* pattern) {
  return std::regex_search(text, std::regex(pattern));
}

TEST(MemoryServiceTraces, KernelCallAndContiguousTracesShowTheirLines) {
  const kvtest::ChildResult r =
      kvtest::RunChild("KernelMemoryTraces",
                       {{"KESTRION_TRACE_KERNEL_CALLS", "1"}, {"KESTRION_TRACE_CONTIG_36K", "1"}});
  ASSERT_EQ(r.exitCode, 0u) << r.standardError;
  const std::string text = kvtest::WithoutCarriageReturns(r.standardError);
  // The patterns fix only the upper half of an address: 0x008C for the bottom of the heap and
  // 0x03FF for its top. The exact place within that may change with the heap's layout.
  EXPECT_TRUE(Contains(text,
                       "  \\[KERNEL\\] ExAllocatePoolWithTag: size=64 tag='Pool' -> Xbox VA "
                       "0x008C[0-9A-F]{4}\n"));
  EXPECT_TRUE(Contains(
      text,
      "  \\[KERNEL\\] MmAllocateContiguousMemory: size=18432 -> Xbox VA 0x03FF[0-9A-F]{4}\n"));
  EXPECT_TRUE(Contains(text,
                       "\\[CONTIG-TRACE\\] alloc=03FF[0-9A-F]{4} size=18432 align=4096 "
                       "guest=00134560 game=00001000,00002000 full=00003000\n"));
  EXPECT_TRUE(Contains(text, "\\[CONTIG-TRACE\\] free=03FF[0-9A-F]{4} size=18432"));
  // The word "align" limits this to the contiguous trace, since the general kernel call trace may
  // well show a line with size=20480.
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("size=20480 align")));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "  [KERNEL] NtAllocateVirtualMemory: base=0x00000000 size=256 type=0x1000 "
                        "prot=0x4\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("  [KERNEL] -> MEM_COMMIT on existing region 0x"));
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "  [KERNEL] MmMapIoSpace: phys=0xFE000000 size=4096 -> Xbox VA 0x008C"));
}

}  // namespace
