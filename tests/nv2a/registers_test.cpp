// The register blocks as the guest sees them through nv2a_MmioRead and nv2a_MmioWrite: identity
// values, interrupt registers, the timer and core clock, PRAMDAC and the palette, the PRAMIN
// window, the USER block's decoding, and DMA objects kept inside VRAM and RAMIN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/nv2a/nv2a_internal.h"
#include "tests/fixtures/gpu_memory.h"

namespace {

using kvtest::GpuMemory;
using kvtest::GpuTestClock;

struct ReadCase {
  uint32_t offset;
  uint32_t size;
  uint64_t value;
};

TEST(Nv2aRegisters, IdentityAndFixedValues) {
  GpuMemory gpu;
  ASSERT_TRUE(gpu.Ready());
  const ReadCase cases[] = {
      {0x000000, 4, 0x02A000A3},                                        // PMC identity
      {0x001800, 4, 0x02A010DE},                                        // PCI identity
      {0x001808, 4, 0x030000A1},                                        // class and revision
      {0x10020C, 4, 0x4000000},                                         // VRAM size
      {0x100410, 4, 0},          {0x002400, 4, 16}, {0x003214, 4, 16},  // PFIFO 0x1214
      {0x680514, 4, 0xE8000000}, {0x009200, 4, 1},                      // timer divisor
      {0x009210, 4, 1},                                                 // timer multiplier
      {0x004000, 4, 0},                                                 // no block
      {0x7FFFFC, 4, 0},  // PRAMIN beyond 1 MiB of RAMIN
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(nv2a_MmioRead(gpu.State(), c.offset, c.size), c.value) << std::hex << c.offset;
  }
}

TEST(Nv2aRegisters, BlockTableRowsInOrder) {
  // The first block whose range holds the offset wins: PFIFO covers its cache block, and the
  // empty row is skipped.
  EXPECT_STREQ(nv2a_FindBlock(0x003000)->name, "PFIFO");
  EXPECT_EQ(nv2a_RegisterBlocks[19].name, nullptr);
  EXPECT_STREQ(nv2a_FindBlock(0xFFFFFF)->name, "USER");
  EXPECT_STREQ(nv2a_FindBlock(0x681000)->name, "PRMDIO");
  EXPECT_EQ(nv2a_FindBlock(0x0E0000), nullptr);
  EXPECT_EQ(nv2a_FindBlock(0x700000), nullptr);  // PRAMIN is served before the table
}

TEST(Nv2aRegisters, InterruptSummaryFollowsStatusAndEnable) {
  GpuMemory gpu;
  Nv2aState* s = gpu.State();
  nv2a_MmioWrite(s, 0x002140, 0xFFFFFFFF, 4);
  nv2a_MmioWrite(s, 0x002100, 0x12345678, 4);  // status 0: nothing to clear
  EXPECT_EQ(nv2a_MmioRead(s, 0x002100, 4), 0u);
  EXPECT_EQ(nv2a_MmioRead(s, 0x000100, 4), 0u);
  EXPECT_EQ(nv2a_MmioRead(s, 0x002140, 4), 0xFFFFFFFFu);
  // A status bit the model never sets itself still drives the summary through the rule.
  s->pfifoInterruptStatus = 1;
  nv2a_MmioWrite(s, 0x002140, 1, 4);
  EXPECT_EQ(nv2a_MmioRead(s, 0x000100, 4), 0x100u);
  s->pcrtcInterruptStatus = 1;
  nv2a_MmioWrite(s, 0x600140, 1, 4);
  EXPECT_EQ(nv2a_MmioRead(s, 0x000100, 4), 0x01000100u);
  nv2a_MmioWrite(s, 0x002100, 1, 4);  // clears the PFIFO bit
  EXPECT_EQ(nv2a_MmioRead(s, 0x000100, 4), 0x01000000u);
  // PGRAPH 0x100 clears written bits of its own cell only.
  s->pgraph[0x100] = 0xF0;
  nv2a_MmioWrite(s, 0x400100, 0x30, 4);
  EXPECT_EQ(nv2a_MmioRead(s, 0x400100, 4), 0xC0u);
  EXPECT_EQ(nv2a_MmioRead(s, 0x000100, 4), 0x01000000u);
}

TEST(Nv2aRegisters, CellsCounterScanoutAndVideo) {
  GpuMemory gpu;
  Nv2aState* s = gpu.State();
  const uint64_t first = nv2a_MmioRead(s, 0x600808, 4);
  EXPECT_EQ(nv2a_MmioRead(s, 0x600808, 4), first + 1);
  nv2a_MmioWrite(s, 0x600800, 0xFFFFFFFF, 4);
  EXPECT_EQ(nv2a_MmioRead(s, 0x600800, 4), 0x7FFFFFFu);
  nv2a_MmioWrite(s, 0x001804, 0xABCD, 4);
  EXPECT_EQ(nv2a_MmioRead(s, 0x001804, 4), 0xABCDu);
  nv2a_MmioWrite(s, 0x400B10, 0x55, 4);
  EXPECT_EQ(s->pgraph[0xB10], 0x55u);
  nv2a_MmioWrite(s, 0x100500, 0x77, 4);
  EXPECT_EQ(nv2a_MmioRead(s, 0x100500, 4), 0x77u);
  nv2a_MmioWrite(s, 0x10020C, 0x1234, 4);  // stored in the cell; the read is the VRAM size
  EXPECT_EQ(nv2a_MmioRead(s, 0x10020C, 4), 0x4000000u);
  nv2a_MmioWrite(s, 0x008700, 9, 4);
  nv2a_MmioWrite(s, 0x008704, 2, 4);  // bit 0 clear: nothing happens
  EXPECT_EQ(nv2a_MmioRead(s, 0x008700, 4), 9u);
  nv2a_MmioWrite(s, 0x008704, 1, 4);
  EXPECT_EQ(nv2a_MmioRead(s, 0x008700, 4), 0u);
  EXPECT_EQ(nv2a_MmioRead(s, 0x008704, 4), 0u);
}

TEST(Nv2aRegisters, CoreClockAndTimer) {
  GpuMemory gpu;
  GpuTestClock clock;
  Nv2aState* s = gpu.State();
  EXPECT_EQ(s->coreClockHz, 466666648u);
  nv2a_MmioWrite(s, 0x680500, 0x11C01, 4);
  EXPECT_EQ(s->coreClockHz, 233333324u);
  EXPECT_EQ(nv2a_MmioRead(s, 0x680500, 4), 0x11C01u);
  nv2a_MmioWrite(s, 0x680500, 0x11C00, 4);  // m = 0
  EXPECT_EQ(s->coreClockHz, 0u);
  nv2a_MmioWrite(s, 0x680500, 0x00A01, 4);  // n = 10, p = 0, m = 1
  EXPECT_EQ(s->coreClockHz, 166666660u);

  // 2 s of host time at 10 MHz: 333,333,320 ticks of the core clock.
  clock.SetFrequency(10000000);
  clock.SetCounter(20000000);
  const uint64_t count = 333333320;
  EXPECT_EQ(nv2a_PtimerNow(s), count);
  EXPECT_EQ(nv2a_MmioRead(s, 0x009400, 4), (count & 0x7FFFFFF) << 5);
  EXPECT_EQ(nv2a_MmioRead(s, 0x009410, 4), (count >> 27) & 0x1FFFFFFF);
  nv2a_MmioWrite(s, 0x009210, 3, 4);
  nv2a_MmioWrite(s, 0x009200, 2, 4);
  EXPECT_EQ(nv2a_PtimerNow(s), count * 3 / 2);
  // A counter that would overflow 64 bits in nanoseconds stays exact through 128 bits.
  clock.SetCounter(int64_t{1} << 60);
  nv2a_MmioWrite(s, 0x009210, 1, 4);
  nv2a_MmioWrite(s, 0x009200, 1, 4);
  EXPECT_GT(nv2a_PtimerNow(s), 0u);
  nv2a_MmioWrite(s, 0x009200, 0, 4);
  EXPECT_EQ(nv2a_MmioRead(s, 0x009400, 4), 0u);
  EXPECT_EQ(nv2a_MmioRead(s, 0x009410, 4), 0u);
}

TEST(Nv2aRegisters, PramdacNarrowReadsTakeTheirOwnBytes) {
  GpuMemory gpu;
  Nv2aState* s = gpu.State();
  nv2a_MmioWrite(s, 0x680504, 0x44332211, 4);
  const ReadCase cases[] = {
      {0x680504, 4, 0x44332211}, {0x680504, 1, 0x11}, {0x680505, 1, 0x22},
      {0x680506, 1, 0x33},       {0x680507, 1, 0x44}, {0x680504, 2, 0x2211},
      {0x680506, 2, 0x4433},     {0x680517, 1, 0xE8}, {0x680510, 4, 0},
  };
  for (const ReadCase& c : cases) {
    EXPECT_EQ(nv2a_MmioRead(s, c.offset, c.size), c.value) << std::hex << c.offset << "/" << c.size;
  }
  nv2a_MmioWrite(s, 0x680505, 0x99, 1);  // writes match the exact offset only
  EXPECT_EQ(nv2a_MmioRead(s, 0x680504, 4), 0x44332211u);
}

TEST(Nv2aRegisters, PaletteWritesAndPosition) {
  GpuMemory gpu;
  Nv2aState* s = gpu.State();
  EXPECT_EQ(s->palette[3 * 200 + 1], 200);
  nv2a_MmioWrite(s, 0x6813C8, 0x105, 1);  // entry 5
  EXPECT_EQ(nv2a_MmioRead(s, 0x6813C8, 1), 5u);
  nv2a_MmioWrite(s, 0x6813C9, 0x1AA, 1);
  nv2a_MmioWrite(s, 0x6813C9, 0xBB, 1);
  nv2a_MmioWrite(s, 0x6813C9, 0xCC, 1);
  EXPECT_EQ(s->palette[15], 0xAA);
  EXPECT_EQ(s->palette[16], 0xBB);
  EXPECT_EQ(s->palette[17], 0xCC);
  EXPECT_EQ(nv2a_MmioRead(s, 0x6813C8, 1), 6u);
  EXPECT_EQ(nv2a_MmioRead(s, 0x6813C9, 1), 0u);
}

TEST(Nv2aRegisters, PraminWindowStaysInsideRamin) {
  GpuMemory gpu;
  Nv2aState* s = gpu.State();
  nv2a_MmioWrite(s, 0x700010, 0x1122334455667788ull, 8);
  EXPECT_EQ(nv2a_MmioRead(s, 0x700010, 8), 0x1122334455667788ull);
  EXPECT_EQ(nv2a_MmioRead(s, 0x700014, 2), 0x3344u);
  uint32_t word = 0;
  std::memcpy(&word, gpu.Ramin() + 0x10, 4);
  EXPECT_EQ(word, 0x55667788u);
  // At RAMIN size - 1, a 2-byte access is not the window's: it reads 0 and writes nothing.
  gpu.Ramin()[kvtest::kGpuRaminBytes - 1] = 0x5A;
  const uint32_t last = 0x700000 + kvtest::kGpuRaminBytes - 1;
  EXPECT_EQ(nv2a_MmioRead(s, last, 2), 0u);
  EXPECT_EQ(nv2a_MmioRead(s, last, 1), 0x5Au);
  nv2a_MmioWrite(s, last, 0xFFFF, 2);
  EXPECT_EQ(gpu.Ramin()[kvtest::kGpuRaminBytes - 1], 0x5A);
}

TEST(Nv2aRegisters, UserBlockDecodesSixteenBits) {
  GpuMemory gpu;
  Nv2aState* s = gpu.State();
  gpu.SetPushBuffer(0x1000, 0x100000, 0x10000);
  nv2a_MmioWrite(s, 0x810040, 0, 4);  // put = get: the pusher runs and finds nothing
  EXPECT_EQ(s->pfifo[kPfifoPut], 0u);
  nv2a_MmioWrite(s, 0x810048, 0xABC, 4);
  EXPECT_EQ(nv2a_MmioRead(s, 0x800048, 4), 0xABCu);
  EXPECT_EQ(nv2a_MmioRead(s, 0x003248, 4), 0xABCu);
  // A PFIFO write of the put cell changes it without running the pusher.
  nv2a_MmioWrite(s, 0x003240, 0x40, 4);
  EXPECT_EQ(nv2a_MmioRead(s, 0x800040, 4), 0x40u);
  EXPECT_EQ(gpu.Get(), 0u);
  // Writing put through USER runs the pusher to it (a buffer of no-op headers).
  kvtest::PushBuffer buffer;
  for (int i = 0; i < 16; ++i) buffer.Header(0, 0x100, 0, false);
  buffer.WriteTo(gpu.Guest(), 0x100000);
  nv2a_MmioWrite(s, 0x8F0040, 0x40, 4);
  EXPECT_EQ(gpu.Get(), 0x40u);
  EXPECT_EQ(nv2a_MmioRead(s, 0x800044, 4), 0x40u);
}

TEST(Nv2aRegisters, DmaObjectsStayInsideVramAndRamin) {
  GpuMemory gpu;
  Nv2aState* s = gpu.State();
  gpu.WriteDmaObject(0x100, 0x3D, 0x123456, 0xFFFF, 2);
  const Nv2aDmaObject object = nv2a_ReadDmaObject(s, 0x100);
  EXPECT_TRUE(object.valid);
  EXPECT_EQ(object.objectClass, 0x3Du);
  EXPECT_EQ(object.target, 2u);
  EXPECT_EQ(object.base, 0x123456u);
  EXPECT_EQ(object.limit, 0xFFFFu);
  uint64_t limit = 0;
  EXPECT_EQ(nv2a_MapDmaObject(s, 0x100, &limit), gpu.Guest().Base() + 0x123456);
  EXPECT_EQ(limit, 0xFFFFu);

  // A limit reaching past VRAM is clamped to what is left of it.
  gpu.WriteDmaObject(0x200, 0x3D, 0x3FFF000, 0xFFFFFFFF);
  EXPECT_NE(nv2a_MapDmaObject(s, 0x200, &limit), nullptr);
  EXPECT_EQ(limit, 0x1000u);
  // A base beyond VRAM maps nothing.
  gpu.WriteDmaObject(0x300, 0x3D, 0x4000000, 0x10);
  EXPECT_EQ(nv2a_MapDmaObject(s, 0x300, &limit), nullptr);
  EXPECT_EQ(limit, 0u);
  // An instance whose 16 bytes leave RAMIN is not read at all.
  EXPECT_FALSE(nv2a_ReadDmaObject(s, kvtest::kGpuRaminBytes - 8).valid);
  EXPECT_EQ(nv2a_MapDmaObject(s, kvtest::kGpuRaminBytes - 8, &limit), nullptr);
  EXPECT_TRUE(nv2a_ReadDmaObject(s, kvtest::kGpuRaminBytes - 16).valid);
  EXPECT_FALSE(nv2a_ReadDmaObject(s, 0xFFFFFFF0u).valid);
}

}  // namespace
