// XboxHeap and the guest heap arena on a real layout: scripted tables of operations with the
// addresses they must return, the 64-bit range checks, the arena's first MiB owned by XboxHeap,
// resize, the Lua paths and the main-pool admission rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/core.h"
#include "runtime/core/memory_internal.h"
#include "tests/bench/testbench.h"
#include "tests/core/memory_test_support.h"
#include "tests/fixtures/module/replacement_callees.h"
#include "tests/fixtures/preview_log_drain.h"
#include "tests/fixtures/xbe_builder.h"

namespace {

using kvtest::LayoutScope;

class GuestHeapTest : public testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    layout_ = std::make_unique<LayoutScope>(kvtest::StandardXbe());
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(layout_->Ok()) << xbox_GetMemoryLayoutError();
    guest_Context.callHistoryCount = 0;
    HqGuardHeapTestFlag = 0;
  }
  void TearDown() override {
    testing::internal::CaptureStdout();
    layout_.reset();
    testing::internal::GetCapturedStdout();
  }
  uint8_t* At(uint32_t guest) const { return layout_->At(guest); }

  std::unique_ptr<LayoutScope> layout_;
};

// One scripted heap operation and what it must give.
enum class HeapOp { Alloc, Pages, Free };
struct HeapStep {
  HeapOp op;
  uint32_t size;  // or the address to free
  uint32_t alignment;
  uint32_t heapClass;
  uint32_t expected;  // returned address (0 = failure); ignored for Free
  uint32_t bottom;    // heap edges after the step
  uint32_t top;
};

TEST_F(GuestHeapTest, ScriptedOperationsGiveExpectedAddresses) {
  const HeapStep script[] = {
      {HeapOp::Alloc, 0x100, 16, 0, 0x8C0000, 0x8C0100, 0x4000000},
      {HeapOp::Alloc, 0x10, 0x1000, 0, 0x8C1000, 0x8C1010, 0x4000000},  // gap becomes free
      {HeapOp::Pages, 1, 16, 1, 0x3FFF000, 0x8C1010, 0x3FFF000},        // 4 KiB below top
      {HeapOp::Pages, 0, 16, 1, 0, 0x8C1010, 0x3FFF000},
      {HeapOp::Free, 0x8C1000, 0, 0, 0, 0x8C0100, 0x3FFF000},  // merges with the gap, retreats
      {HeapOp::Alloc, 0x10, 0x1000, 0, 0x8C1000, 0x8C1010, 0x3FFF000},     // the same address
      {HeapOp::Alloc, 0x40, 4, 0, 0x8C0100, 0x8C1010, 0x3FFF000},          // reuses the gap
      {HeapOp::Alloc, 0x2000, 0x2000, 1, 0x3FFC000, 0x8C1010, 0x3FFC000},  // gap above it
      {HeapOp::Pages, 0x800, 0x1000, 1, 0x3FFE000, 0x8C1010, 0x3FFC000},   // page gap reused
      {HeapOp::Free, 0x3FFE000, 0, 0, 0, 0x8C1010, 0x3FFC000},
      {HeapOp::Free, 0x3FFC000, 0, 0, 0, 0x8C1010, 0x3FFF000},  // top retreats over both
      {HeapOp::Free, 0x3FFF000, 0, 0, 0, 0x8C1010, 0x4000000},
      {HeapOp::Free, 0x8C1000, 0, 0, 0, 0x8C0140, 0x4000000},
  };
  int step = 0;
  for (const HeapStep& s : script) {
    SCOPED_TRACE(step++);
    if (s.op == HeapOp::Free) {
      xbox_HeapFree(s.size);
    } else {
      const uint32_t got = s.op == HeapOp::Pages ? xbox_HeapAllocPages(s.size, s.alignment)
                                                 : xbox_HeapAlloc(s.size, s.alignment, s.heapClass);
      EXPECT_EQ(got, s.expected) << std::hex << got;
    }
    EXPECT_EQ(xbox_Heap.bottom, s.bottom) << std::hex << xbox_Heap.bottom;
    EXPECT_EQ(xbox_Heap.top, s.top) << std::hex << xbox_Heap.top;
  }
}

TEST_F(GuestHeapTest, BlocksAreZeroedAndReportTheirSizes) {
  std::memset(At(0x8C0000), 0xCC, 0x100);
  const uint32_t block = xbox_HeapAllocDefault(10, 4);
  ASSERT_EQ(block, 0x8C0000u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(*At(block + i), 0);
  EXPECT_EQ(xbox_HeapBlockSize(block), 10u);
  EXPECT_EQ(xbox_HeapBlockInfo(block), 10u);
  const uint32_t tiny = xbox_HeapAllocDefault(0, 0);
  EXPECT_EQ(xbox_HeapBlockSize(tiny), 4u);
  EXPECT_EQ(xbox_HeapBlockInfo(tiny), 0u);
  EXPECT_EQ(xbox_HeapBlockSize(0x8C0004), 0u);
  xbox_HeapFree(block | 0x80000000u);  // a KSEG0 address names the same block
  EXPECT_EQ(xbox_HeapBlockSize(block), 0u);
}

TEST_F(GuestHeapTest, OwnersAreTheRecentCallHistory) {
  for (uint32_t i = 0; i < 10; ++i) {
    guest_Context.callHistory[i] = 0x11000 + i * 0x10;
  }
  guest_Context.callHistoryCount = 10;
  const uint32_t block = xbox_HeapAllocDefault(0x20, 16);
  const XboxHeapRecord* record = nullptr;
  for (int32_t i = 0; i < xbox_Heap.recordCount; ++i) {
    if (xbox_Heap.records[i].inUse && xbox_Heap.records[i].address == block)
      record = &xbox_Heap.records[i];
  }
  ASSERT_NE(record, nullptr);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(record->owners[i], 0x11000 + (9 - i) * 0x10) << i;
}

// Sizes and alignments that would wrap in 32 bits must fail without touching the heap.
TEST_F(GuestHeapTest, HugeSizesAndAlignmentsNeverWrapIntoSuccess) {
  ASSERT_EQ(xbox_HeapAllocDefault(0x100, 16), 0x8C0000u);
  ASSERT_EQ(xbox_HeapAllocDefault(0x100, 16), 0x8C0100u);
  xbox_HeapFree(0x8C0000);  // one free record for the reuse passes
  struct Case {
    const char* what;
    uint32_t size;
    uint32_t alignment;
    uint32_t heapClass;
  };
  const Case cases[] = {
      {"size wraps bottom", 0xFFFFFF00, 16, 0},
      {"alignment wraps bottom", 0x100, 0x80000000, 0},
      {"class 1 size above the heap", 0xFFFFFF00, 16, 1},
      {"class 1 alignment", 0x100, 0x80000000, 1},
      {"not a power of two", 0x10, 24, 0},
      {"not a power of two, pages", 0x10, 0x3000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::internal::CaptureStderr();
    EXPECT_EQ(xbox_HeapAlloc(c.size, c.alignment, c.heapClass), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(xbox_Heap.bottom, 0x8C0200u);
    EXPECT_EQ(xbox_Heap.top, 0x4000000u);
  }
  EXPECT_EQ(xbox_HeapAllocPages(0xFFFFF001, 0x1000), 0u);
  EXPECT_EQ(xbox_HeapBlockSize(0x8C0100), 0x100u);        // the live block is still there
  EXPECT_EQ(xbox_HeapAllocDefault(0x40, 16), 0x8C0000u);  // and the free one still reusable
}

TEST_F(GuestHeapTest, HeapThatWasNeverSetUpHandsOutNothing) {
  // The state before the heap is first reset: bottom and top 0, no records. Page allocations
  // come from below the top, which must not wrap around to the top of the 4 GiB window.
  std::memset(&xbox_Heap, 0, sizeof xbox_Heap);
  testing::internal::CaptureStderr();
  EXPECT_EQ(xbox_HeapAlloc(0x1000, 0x1000, 1), 0u);
  EXPECT_EQ(xbox_HeapAllocPages(0x2000, 0x1000), 0u);
  EXPECT_EQ(xbox_HeapAlloc(16, 4, 0), 0u);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(xbox_Heap.top, 0u);
  EXPECT_EQ(xbox_Heap.bottom, 0u);
  xbox_HeapReset();
}

TEST_F(GuestHeapTest, OutOfMemoryIsCountedAndReported) {
  ASSERT_EQ(xbox_HeapAllocDefault(0x3740000, 4), 0x8C0000u);  // the whole heap
  testing::internal::CaptureStderr();
  EXPECT_EQ(xbox_HeapAllocDefault(4, 4), 0u);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(xbox_Heap.outOfMemoryCount, 1u);
  EXPECT_NE(report.find("xbox_HeapAlloc: out of memory #1 (requested 4, used 57933824/57933824"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  [HEAP] reusable=0 bytes in 0 blocks, largest=0\n"), std::string::npos);
}

// Without the trace switch the report appears for the first 8 failures and for every count
// that is a power of two.
TEST_F(GuestHeapTest, OutOfMemoryReportsAreThrottled) {
  ASSERT_EQ(xbox_HeapAllocDefault(0x3740000, 4), 0x8C0000u);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 17; ++i) EXPECT_EQ(xbox_HeapAllocDefault(8, 4), 0u);
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(xbox_Heap.outOfMemoryCount, 17u);
  for (uint32_t failure = 1; failure <= 17; ++failure) {
    const bool shown = failure <= 8 || failure == 16;
    const std::string line = "out of memory #" + std::to_string(failure) + " (";
    EXPECT_EQ(report.find(line) != std::string::npos, shown) << failure;
  }
}

TEST_F(GuestHeapTest, ArenaFailureLineIsPrintedOnce) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(xbox_ArenaAlloc(7, 0, 0xFFFFFFF8), 0u);
  EXPECT_EQ(xbox_ArenaAlloc(7, 0, 0xFFFFFFF9), 0u);
  const std::string report = testing::internal::GetCapturedStderr();
  const std::string line =
      "[VELKO HEAP] allocation failed for 4294967288 bytes (heap=00000007, initial heap=00000007, "
      "records=1/16384)\n";
  EXPECT_NE(report.find(line), std::string::npos) << report;
  EXPECT_EQ(report.find("4294967289"), std::string::npos) << report;
  EXPECT_EQ(xbox_ArenaResize(7, 0, 0, 0x20), 0x8C1000u);  // address 0 allocates
}

TEST_F(GuestHeapTest, UntrackedFreeIsIgnoredWithALine) {
  ASSERT_NE(xbox_HeapAllocDefault(0x40, 16), 0u);
  const uint32_t bottom = xbox_Heap.bottom;
  const int32_t freeCount = xbox_Heap.freeCount;
  testing::internal::CaptureStderr();
  xbox_HeapFree(0x8C0010);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  [HEAP] free ignored: untracked 0x008C0010\n");
  EXPECT_EQ(xbox_Heap.bottom, bottom);
  EXPECT_EQ(xbox_Heap.freeCount, freeCount);
}

// ---- The arena ----

TEST_F(GuestHeapTest, ArenaFirstMibIsOwnedByAnXboxHeapBlock) {
  testing::internal::CaptureStderr();
  const uint32_t first = xbox_ArenaAlloc(0x4409AC, 0, 0x20);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, 0x8C1000u);
  EXPECT_EQ(line,
            "[VELKO HEAP] retail heap=004409AC manual arena=008C1000..009C0000 (1044480 bytes)\n");
  EXPECT_EQ(xbox_HeapBlockSize(0x8C1000), 0xFF000u);
  EXPECT_EQ(xbox_ArenaGameHeap(), 0x4409ACu);
  // The kernel's allocations now never land inside the arena's MiB.
  for (uint32_t size : {0x100u, 0x800u, 0x2000u, 0x10000u}) {
    const uint32_t block = xbox_HeapAllocDefault(size, 16);
    ASSERT_NE(block, 0u);
    EXPECT_TRUE(block + size <= 0x8C1000 || block >= 0x9C0000) << std::hex << block;
  }
}

TEST_F(GuestHeapTest, ArenaFindsItsMibElsewhereWhenTheKernelTookIt) {
  const uint32_t kernelBlock = xbox_HeapAllocDefault(0x200000, 16);
  ASSERT_EQ(kernelBlock, 0x8C0000u);
  testing::internal::CaptureStderr();
  const uint32_t first = xbox_ArenaAlloc(0, 0, 0x40);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, 0xAC0000u);
  EXPECT_EQ(xbox_HeapBlockSize(0xAC0000), 0xFF000u);
  EXPECT_EQ(xbox_Arena.initialStart, 0xAC0000u);
  EXPECT_EQ(xbox_HeapBlockSize(kernelBlock), 0x200000u);
}

enum class ArenaOp { Alloc, Free, Resize };
struct ArenaStep {
  ArenaOp op;
  uint32_t flags;
  uint32_t address;  // Free and Resize
  uint32_t size;
  uint32_t expected;
  uint32_t records;  // arena records after the step
};

TEST_F(GuestHeapTest, ArenaScriptedOperationsGiveExpectedAddresses) {
  testing::internal::CaptureStderr();
  const ArenaStep script[] = {
      {ArenaOp::Alloc, 0, 0, 0x20, 0x8C1000, 2},
      {ArenaOp::Alloc, 0, 0, 0x11, 0x8C1020, 3},  // rounded to 0x20
      {ArenaOp::Alloc, 8, 0, 0, 0x8C1040, 4},     // 16 zeroed bytes
      {ArenaOp::Free, 0, 0x8C1020, 0, 1, 4},
      {ArenaOp::Alloc, 0, 0, 0x8, 0x8C1020, 5},   // first fit splits the hole
      {ArenaOp::Free, 0, 0x8C1020, 0, 1, 4},      // merges with the hole's rest
      {ArenaOp::Free, 0, 0x8C1000, 0, 1, 3},      // merges with the next free record
      {ArenaOp::Alloc, 0, 0, 0x40, 0x8C1000, 3},  // reuses the merged 0x40 exactly
      {ArenaOp::Free, 0, 0x8C1004, 0, 0, 3},      // not a block
      {ArenaOp::Free, 0, 0, 0, 1, 3},
      {ArenaOp::Resize, 0, 0x8C1040, 0x30, 0x8C1040, 3},  // grows into the free rest
      {ArenaOp::Resize, 0, 0x8C1040, 0x10, 0x8C1040, 3},  // shrinks in place, length kept
      {ArenaOp::Resize, 0, 0x8C1000, 0x50, 0x8C1070, 4},  // moves: next record is in use
      {ArenaOp::Alloc, 0, 0, 0xFFFFFFF1, 0, 4},
      {ArenaOp::Resize, 0, 0x8C1070, 0xFFFFFFF1, 0, 4},
      {ArenaOp::Resize, 0, 0x8C1234, 0x10, 0, 4},
  };
  int step = 0;
  for (const ArenaStep& s : script) {
    SCOPED_TRACE(step++);
    uint32_t got = 0;
    switch (s.op) {
      case ArenaOp::Alloc:
        got = xbox_ArenaAlloc(0x4409AC, s.flags, s.size);
        break;
      case ArenaOp::Free:
        got = xbox_ArenaFree(s.address);
        break;
      case ArenaOp::Resize:
        got = xbox_ArenaResize(0x4409AC, s.flags, s.address, s.size);
        break;
    }
    EXPECT_EQ(got, s.expected) << std::hex << got;
    EXPECT_EQ(xbox_ArenaRecordCount(), s.records);
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(xbox_ArenaTrackedLength(0x8C1040), 0x30u);
  EXPECT_EQ(xbox_ArenaTrackedLength(0x8C1000), 0u);  // moved away
}

TEST_F(GuestHeapTest, ArenaZeroFlagAndResizeCopies) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(xbox_ArenaFree(xbox_ArenaAlloc(0, 0, 0x10)), 1u);  // the arena's MiB now exists
  testing::internal::GetCapturedStderr();
  std::memset(At(0x8C1000), 0xEE, 0x200);
  const uint32_t zeroed = xbox_ArenaAlloc(0, kArenaZeroMemory, 0);
  ASSERT_EQ(zeroed, 0x8C1000u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(*At(zeroed + i), 0);
  EXPECT_EQ(*At(zeroed + 16), 0xEE);

  const uint32_t block = xbox_ArenaAlloc(0, 0, 0x10);  // 0x8C1010, holding 0xEE bytes
  const uint32_t wall = xbox_ArenaAlloc(0, 0, 0x10);   // keeps the block from growing in place
  ASSERT_EQ(block, 0x8C1010u);
  ASSERT_EQ(wall, 0x8C1020u);
  for (int i = 0; i < 0x10; ++i) *At(block + i) = static_cast<uint8_t>(i);

  // In-place only: refused, block unchanged.
  EXPECT_EQ(xbox_ArenaResize(0, kArenaInPlaceOnly, block, 0x40), 0u);
  EXPECT_EQ(xbox_ArenaTrackedLength(block), 0x10u);
  EXPECT_EQ(*At(block + 5), 5);

  // Shrink then zero-grow in place: bytes from the old requested size up to the new size.
  EXPECT_EQ(xbox_ArenaResize(0, 0, block, 0x8), block);
  EXPECT_EQ(xbox_ArenaResize(0, kArenaZeroMemory, block, 0x10), block);
  EXPECT_EQ(*At(block + 7), 7);
  EXPECT_EQ(*At(block + 8), 0);
  EXPECT_EQ(*At(block + 15), 0);

  // A move copies min(old requested, new size) bytes and frees the old block.
  for (int i = 0; i < 0x10; ++i) *At(block + i) = static_cast<uint8_t>(0x40 + i);
  const uint32_t moved = xbox_ArenaResize(0, 0, block, 0x80);
  ASSERT_NE(moved, 0u);
  ASSERT_NE(moved, block);
  for (int i = 0; i < 0x10; ++i) EXPECT_EQ(*At(moved + i), 0x40 + i);
  EXPECT_EQ(xbox_ArenaTrackedLength(block), 0u);
  EXPECT_EQ(xbox_ArenaAlloc(0, 0, 0x10), block);  // the old place is free again
}

TEST_F(GuestHeapTest, ArenaGrowsThroughXboxHeapAfterItsMib) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(xbox_ArenaAlloc(0, 0, 0xFF000), 0x8C1000u);
  testing::internal::GetCapturedStderr();
  const uint32_t beyond = xbox_ArenaAlloc(0, 0, 0x44);
  EXPECT_EQ(beyond, 0x8C0000u);  // XboxHeap's free page below the arena's MiB
  EXPECT_EQ(beyond % 16, 0u);
  EXPECT_EQ(xbox_HeapBlockSize(beyond), 0x50u);
  EXPECT_EQ(xbox_ArenaTrackedLength(beyond), 0x50u);
  EXPECT_EQ(xbox_ArenaFree(beyond), 1u);
  EXPECT_EQ(xbox_HeapBlockSize(beyond), 0u);  // back in XboxHeap
  EXPECT_EQ(xbox_Heap.bottom, 0x9C0000u);
  EXPECT_EQ(xbox_ArenaRecordCount(), 1u);
}

TEST_F(GuestHeapTest, ArenaRecordArrayGrowsPastItsStaticTable) {
  testing::internal::CaptureStderr();
  uint32_t last = 0;
  for (uint32_t i = 0; i < kArenaStaticRecords + 10; ++i) {
    last = xbox_ArenaAlloc(0, 0, 0x10);
    ASSERT_NE(last, 0u) << i;
  }
  testing::internal::GetCapturedStderr();
  EXPECT_GT(xbox_Arena.capacity, kArenaStaticRecords);
  EXPECT_EQ(xbox_ArenaTrackedLength(last), 0x10u);
  EXPECT_EQ(xbox_ArenaFree(0x8C1000 + 0x10 * 100), 1u);
  EXPECT_EQ(xbox_ArenaAlloc(0, 0, 0x10), 0x8C1000u + 0x10 * 100);
}

// ---- The Lua paths ----

TEST_F(GuestHeapTest, LuaAllocUsesTheArenaUnlessTheGuardFlagIsSet) {
  testing::internal::CaptureStderr();
  const uint32_t block = xbox_ArenaLuaAlloc(0, 0x30);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(block, 0x8C1000u);
  xbox_ArenaLuaFree(block);
  EXPECT_EQ(xbox_ArenaTrackedLength(block), 0u);
  HqGuardHeapTestFlag = 1;
  const uint32_t records = xbox_ArenaRecordCount();
  EXPECT_EQ(xbox_ArenaLuaAlloc(0, 0x30), 0u);  // the arena is bypassed; the pool refuses
  EXPECT_EQ(xbox_ArenaLuaAlloc(0, 0), 0u);
  EXPECT_EQ(xbox_ArenaRecordCount(), records);
  HqGuardHeapTestFlag = 0;
}

// The main pool's admission: each row spoils one rule of a sound pool object.
TEST_F(GuestHeapTest, MainPoolRefusesUnsoundPools) {
  struct Row {
    const char* what;
    uint32_t offset;
    uint32_t value;
    uint32_t esp;
  };
  const Row rows[] = {
      {"base below guest RAM", 0x0, 0xFFFF, 0x8BFFF0},
      {"size zero", 0x4, 0, 0x8BFFF0},
      {"size past 64 MiB", 0x4, 0x3F00000, 0x8BFFF0},
      {"size below the request", 0x4, 0x40, 0x8BFFF0},
      {"largest free below the request", 0x8, 0x40, 0x8BFFF0},
      {"count above 7000", 0x14, 7001, 0x8BFFF0},
      {"count below capacity", 0x14, 5, 0x8BFFF0},
      {"used too close to capacity", 0x18, 9, 0x8BFFF0},
      {"stack too low", 0x0, 0x200000, 0x1FFFC},
  };
  const uint32_t pool[8] = {0x200000, 0x100000, 0x80000, 0, 0, 100, 2, 10};
  std::memcpy(At(0x645984), pool, sizeof(pool));
  guest_Context.esp = 0x8BFFF0;
  EXPECT_TRUE(guest_MainPoolAdmits(0x100));
  EXPECT_TRUE(guest_MainPoolAdmits(0x80000));
  EXPECT_FALSE(guest_MainPoolAdmits(0x80001));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::memcpy(At(0x645984), pool, sizeof(pool));
    std::memcpy(At(0x645984 + row.offset), &row.value, 4);
    guest_Context.esp = row.esp;
    guest_Context.eax = 0x1234;
    EXPECT_FALSE(guest_MainPoolAdmits(0x100));
    MainPoolFallbackList list{nullptr};
    EXPECT_EQ(guest_MainPoolFallbackAlloc(0x100, &list, "lua-memory"), 0u);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(guest_Context.esp, row.esp);
    EXPECT_EQ(guest_Context.eax, 0x1234u);
  }
  MainPoolFallbackList empty{nullptr};
  EXPECT_EQ(guest_MainPoolFallbackFree(0x200000, &empty), 0u);
}

// The arena lock is free by the time the main pool (guest code) is reached: the pool object's
// page is made inaccessible, and the first read of it checks the lock.
struct LockProbe {
  uint8_t* page;
  bool sawRead;
  bool lockWasFree;
};
LockProbe* activeProbe = nullptr;

LONG CALLBACK ProbePoolRead(EXCEPTION_POINTERS* exception) {
  LockProbe* probe = activeProbe;
  const EXCEPTION_RECORD* record = exception->ExceptionRecord;
  if (probe == nullptr || record->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  auto* address = reinterpret_cast<uint8_t*>(record->ExceptionInformation[1]);
  if (address < probe->page || address >= probe->page + 0x1000) return EXCEPTION_CONTINUE_SEARCH;
  probe->sawRead = true;
  probe->lockWasFree = TryAcquireSRWLockExclusive(&xbox_Arena.lock) != 0;
  if (probe->lockWasFree) ReleaseSRWLockExclusive(&xbox_Arena.lock);
  DWORD old;
  VirtualProtect(probe->page, 0x1000, PAGE_READWRITE, &old);
  return EXCEPTION_CONTINUE_EXECUTION;
}

TEST_F(GuestHeapTest, ArenaLockIsNotHeldWhenTheMainPoolIsEntered) {
  LockProbe probe{At(0x645000), false, false};
  void* handler = AddVectoredExceptionHandler(1, ProbePoolRead);
  ASSERT_NE(handler, nullptr);
  activeProbe = &probe;
  DWORD old;
  ASSERT_TRUE(VirtualProtect(probe.page, 0x1000, PAGE_NOACCESS, &old));
  testing::internal::CaptureStderr();
  const uint32_t got = xbox_ArenaLuaAlloc(0, 0xFFFFFFF5);  // the arena cannot serve it
  testing::internal::GetCapturedStderr();
  activeProbe = nullptr;
  RemoveVectoredExceptionHandler(handler);
  VirtualProtect(probe.page, 0x1000, PAGE_READWRITE, &old);
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(probe.sawRead);
  EXPECT_TRUE(probe.lockWasFree);
}

// ---- The main pool's own routines (the fixture module's allocate and free at 0x1F6D80 and
// 0x1F6970, which record how they were called) ----

constexpr uint32_t kPoolBase = 0x200000;

// A sound main pool object of 1 MiB at guest 0x200000 and a fresh record of its routines.
FixtureMainPoolRecord* LaySoundPool(const LayoutScope& layout) {
  const uint32_t pool[8] = {kPoolBase, 0x100000, 0x80000, 0, 0, 100, 2, 10};
  std::memcpy(layout.At(kFixtureMainPool), pool, sizeof(pool));
  auto* record = reinterpret_cast<FixtureMainPoolRecord*>(layout.At(kFixtureMainPoolRecord));
  *record = FixtureMainPoolRecord{};
  return record;
}

std::vector<uint32_t> ListAddresses(const MainPoolFallbackList& list) {
  std::vector<uint32_t> addresses;
  for (const MainPoolFallbackNode* node = list.head; node != nullptr; node = node->next) {
    addresses.push_back(node->guestAddress);
  }
  return addresses;
}

// Guest registers that a fallback call must leave as it found them.
void SetMarkers() {
  guest_Context.eax = 0xAAAA0001;
  guest_Context.ecx = 0xCCCC0002;
  guest_Context.ebx = 0xBBBB0003;
  guest_Context.currentFunction = 0x123450;
  guest_Context.esp = 0x8BFF00;
}

void ExpectMarkers() {
  EXPECT_EQ(guest_Context.eax, 0xAAAA0001u);
  EXPECT_EQ(guest_Context.ecx, 0xCCCC0002u);
  EXPECT_EQ(guest_Context.ebx, 0xBBBB0003u);
  EXPECT_EQ(guest_Context.currentFunction, 0x123450u);
  EXPECT_EQ(guest_Context.esp, 0x8BFF00u);
}

TEST_F(GuestHeapTest, MainPoolFallbackCallsThePoolRoutinesAndKeepsTheList) {
  FixtureMainPoolRecord* record = LaySoundPool(*layout_);
  MainPoolFallbackList list{nullptr};
  SetMarkers();
  EXPECT_EQ(guest_MainPoolFallbackAlloc(0x30, &list, "lua-memory"), kPoolBase);
  ExpectMarkers();
  EXPECT_EQ(record->allocateCalls, 1u);
  const uint32_t arguments[5] = {0x30, 0, 1, 1, 0};
  EXPECT_EQ(std::memcmp(record->allocateArguments, arguments, sizeof arguments), 0);
  EXPECT_EQ(record->ecx, kFixtureMainPool);
  EXPECT_EQ(record->entryEsp, 0x8BFF00u - 24);  // five arguments and the 0 return slot
  EXPECT_EQ(record->arenaLockFree, 1u);

  // The newest block is linked at the head.
  EXPECT_EQ(guest_MainPoolFallbackAlloc(0x10, &list, "lua-memory"), kPoolBase + 0x30);
  EXPECT_EQ(ListAddresses(list), (std::vector<uint32_t>{kPoolBase + 0x30, kPoolBase}));

  // A pool that hands out nothing leaves the list as it was.
  record->refuse = 1;
  EXPECT_EQ(guest_MainPoolFallbackAlloc(0x10, &list, "lua-memory"), 0u);
  EXPECT_EQ(record->allocateCalls, 3u);
  EXPECT_EQ(ListAddresses(list), (std::vector<uint32_t>{kPoolBase + 0x30, kPoolBase}));
  ExpectMarkers();

  // Free: only blocks on the list reach the pool's free routine, each once.
  record->arenaLockFree = 0;
  EXPECT_EQ(guest_MainPoolFallbackFree(kPoolBase, &list), 1u);
  ExpectMarkers();
  EXPECT_EQ(record->freeCalls, 1u);
  EXPECT_EQ(record->freeArguments[0], kPoolBase);
  EXPECT_EQ(record->freeArguments[1], 1u);
  EXPECT_EQ(record->ecx, kFixtureMainPool);
  EXPECT_EQ(record->entryEsp, 0x8BFF00u - 12);
  EXPECT_EQ(record->arenaLockFree, 1u);
  EXPECT_EQ(ListAddresses(list), (std::vector<uint32_t>{kPoolBase + 0x30}));
  EXPECT_EQ(guest_MainPoolFallbackFree(kPoolBase, &list), 0u);
  EXPECT_EQ(guest_MainPoolFallbackFree(0x8C1000, &list), 0u);
  EXPECT_EQ(record->freeCalls, 1u);
  EXPECT_EQ(guest_MainPoolFallbackFree(kPoolBase + 0x30, &list), 1u);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(layout_->U32(kFixtureMainPool + 0x18), 2u);  // the pool's used count is back
}

TEST_F(GuestHeapTest, LuaFreeGivesPoolBlocksToThePoolAndArenaBlocksToTheArena) {
  FixtureMainPoolRecord* record = LaySoundPool(*layout_);
  testing::internal::CaptureStderr();
  const uint32_t arenaBlock = xbox_ArenaLuaAlloc(0, 0x40);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(arenaBlock, 0x8C1000u);
  HqGuardHeapTestFlag = 1;  // the arena is bypassed: the pool serves
  const uint32_t poolBlock = xbox_ArenaLuaAlloc(0, 0x40);
  HqGuardHeapTestFlag = 0;
  EXPECT_EQ(poolBlock, kPoolBase);
  EXPECT_EQ(record->allocateCalls, 1u);
  EXPECT_EQ(record->arenaLockFree, 1u);
  const uint32_t records = xbox_ArenaRecordCount();

  xbox_ArenaLuaFree(poolBlock);
  EXPECT_EQ(record->freeCalls, 1u);
  EXPECT_EQ(record->freeArguments[0], kPoolBase);
  EXPECT_EQ(record->arenaLockFree, 1u);
  EXPECT_EQ(xbox_ArenaTrackedLength(arenaBlock), 0x40u);  // the arena block is untouched
  EXPECT_EQ(xbox_ArenaRecordCount(), records);

  xbox_ArenaLuaFree(arenaBlock);
  EXPECT_EQ(record->freeCalls, 1u);
  EXPECT_EQ(xbox_ArenaTrackedLength(arenaBlock), 0u);
  xbox_ArenaLuaFree(poolBlock);  // no longer on the list, and not the arena's: nothing
  EXPECT_EQ(record->freeCalls, 1u);
}

// The Lua allocator's pool path under the HQ-guard heap test, in a session of the preview log
// (a child: switches are read once and the log runs once per process). Prints the addresses
// and the pool's call counts.
KV_CHILD_CASE(MainPoolLuaSession) {
  testing::internal::CaptureStdout();
  LayoutScope layout(kvtest::StandardXbe());
  testing::internal::GetCapturedStdout();
  if (!layout.Ok()) return 100;
  FixtureMainPoolRecord* record = LaySoundPool(layout);
  wchar_t folder[1024];
  const DWORD length = GetEnvironmentVariableW(L"KVTEST_POOL_LOG_FOLDER", folder, 1024);
  if (length == 0 || length >= 1024 || !host_PreviewLogStart(folder)) return 101;
  HqGuardHeapTestFlag = 1;
  const uint32_t first = xbox_ArenaLuaAlloc(0, 0x30);
  const uint32_t second = xbox_ArenaLuaAlloc(0, 0x21);
  HqGuardHeapTestFlag = 0;
  const uint32_t arena = xbox_ArenaLuaAlloc(0, 0x30);
  std::printf("first=%08X second=%08X arena=%08X allocations=%u lock_free=%u\n", first, second,
              arena, record->allocateCalls, record->arenaLockFree);
  kvtest::StopPreviewLogWhenWritten(folder);
  return 0;
}

std::vector<std::string> LogLinesOfTag(const kvtest::TempFolder& folder, const std::string& tag) {
  std::vector<std::string> lines;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(folder.Join(L"*.log").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return lines;
  do {
    for (const std::string& line : kvtest::Lines(folder.ReadFile(found.cFileName).value_or(""))) {
      if (line.find("] [" + tag + "] ") != std::string::npos) {
        lines.push_back(line.substr(line.find("] [") + 2));
      }
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return lines;
}

TEST(GuestHeapSwitches, LuaAllocFallsBackToThePoolUnlessTheGuardForbidsIt) {
  struct Variant {
    const char* what;
    std::optional<std::string> noPool;
    const char* output;
    std::vector<std::string> lines;
  };
  const Variant variants[] = {
      {"pool allowed",
       std::nullopt,
       "first=00200000 second=00200030 arena=008C1000 allocations=2 lock_free=1\n",
       // The second line repeats the format within a second: the preview log drops it.
       {"[lua-memory] main-pool fallback bytes=48 address=00200000"}},
      {"KESTRION_TEST_GUARD_NO_POOL",
       "1",
       "first=00000000 second=00000000 arena=008C1000 allocations=0 lock_free=0\n",
       {}},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    kvtest::TempFolder folder;
    const kvtest::ChildResult result = kvtest::RunChild(
        "MainPoolLuaSession", {{"KVTEST_POOL_LOG_FOLDER", kvtest::Utf8(folder.Path())},
                               {"KESTRION_TEST_GUARD_NO_POOL", v.noPool}});
    ASSERT_TRUE(result.started);
    ASSERT_EQ(result.exitCode, 0u) << result.standardError;
    std::string output = result.standardOutput;
    output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
    EXPECT_EQ(output.substr(0, output.find('\n') + 1), v.output);
    EXPECT_EQ(LogLinesOfTag(folder, "lua-memory"), v.lines);
  }
}

// The title-heap test skips the arena for the 40960-byte request when the guest flags say so;
// switches are read once per process, so each variant runs in a child.
KV_CHILD_CASE(LuaTitleHeapSkip) {
  testing::internal::CaptureStdout();
  LayoutScope layout(kvtest::StandardXbe());
  testing::internal::GetCapturedStdout();
  if (!layout.Ok()) return 100;
  *layout.At(0x403384) = 1;
  *layout.At(0x403385) = 0;
  const uint32_t skipped = xbox_ArenaLuaAlloc(0, 40960);
  const uint32_t other = xbox_ArenaLuaAlloc(0, 40944);
  *layout.At(0x403385) = 1;
  const uint32_t flagged = xbox_ArenaLuaAlloc(0, 40960);
  return (skipped == 0 ? 1 : 0) | (other != 0 ? 2 : 0) | (flagged != 0 ? 4 : 0);
}

TEST(GuestHeapSwitches, TitleHeapTestSkipsTheArenaOnlyWithBothSwitches) {
  struct Variant {
    std::vector<kvtest::EnvChange> env;
    uint32_t expected;
  };
  const Variant variants[] = {
      {{{"KESTRION_TEST_GAMEPAD_FILE", "pad.txt"}, {"KESTRION_TEST_LUA_TITLE_HEAP_OOM", "1"}}, 7},
      {{{"KESTRION_TEST_GAMEPAD_FILE", "pad.txt"},
        {"KESTRION_TEST_LUA_TITLE_HEAP_OOM", std::nullopt}},
       6},
  };
  for (const Variant& v : variants) {
    const kvtest::ChildResult result = kvtest::RunChild("LuaTitleHeapSkip", v.env);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, v.expected) << result.standardError;
  }
}

KV_CHILD_CASE(HeapTraceLines) {
  testing::internal::CaptureStdout();
  LayoutScope layout(kvtest::StandardXbe());
  testing::internal::GetCapturedStdout();
  if (!layout.Ok()) return 100;
  const uint32_t block = xbox_HeapAllocDefault(0x20, 16);
  xbox_HeapFree(block);
  return 0;
}

KV_CHILD_CASE(HeapCensusOnce) {
  testing::internal::CaptureStdout();
  LayoutScope layout(kvtest::StandardXbe());
  testing::internal::GetCapturedStdout();
  if (!layout.Ok()) return 100;
  guest_Context.callHistory[0] = 0x22964A;
  guest_Context.callHistoryCount = 1;
  if (xbox_HeapAllocDefault(0x1000, 16) == 0) return 101;
  if (xbox_HeapAllocDefault(0x3740000 - 0x1000, 4) == 0) return 102;
  xbox_HeapAllocDefault(4, 4);
  xbox_HeapAllocDefault(4, 4);
  return 0;
}

TEST(GuestHeapSwitches, CensusListsLiveBlocksOnceAtTheFirstFailure) {
  const kvtest::ChildResult result =
      kvtest::RunChild("HeapCensusOnce", {{"KESTRION_TRACE_HEAP_CENSUS", "1"}});
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u) << result.standardError;
  const std::string& text = result.standardError;
  EXPECT_NE(text.find("[HEAP-CENSUS] live=2 bytes=57933824 tracked=2 top=2"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[HEAP-CENSUS] #0 va=008C1000 size=57929728 requested=57929728 "
                      "owner=0022964A,00000000,00000000"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[HEAP-CENSUS] #1 va=008C0000 size=4096 requested=4096 owner="),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("live="), text.rfind("live="));  // only once
}

TEST(GuestHeapSwitches, HeapTraceSwitchPrintsAllocationsAndFrees) {
  for (const char* name : {"VOVODEDUV_TRACE_HEAP", "KESTRION_TRACE_HEAP"}) {
    const kvtest::ChildResult result = kvtest::RunChild("HeapTraceLines", {{name, "1"}});
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 0u);
    EXPECT_NE(result.standardError.find("  [HEAP] #0: size=32 align=16 class=0 -> "
                                        "0x008C0000..0x008C001F (used 32/57933824, guest="),
              std::string::npos)
        << name << "\n"
        << result.standardError;
    EXPECT_NE(result.standardError.find("  [HEAP] free: 0x008C0000 size=32 (slot=0)"),
              std::string::npos)
        << result.standardError;
  }
  const kvtest::ChildResult quiet = kvtest::RunChild("HeapTraceLines");
  EXPECT_EQ(quiet.standardError.find("[HEAP]"), std::string::npos) << quiet.standardError;
}

}  // namespace
