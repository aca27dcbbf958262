// The AC97 codec registers as one sequence of operations from power-on: each row writes or
// reads (offset, size, value) and a read names what it must give.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/apu/apu_internal.h"

namespace {

enum class Op { Reset, Write, Read };

struct Step {
  Op op;
  uint32_t offset;  // AC97 window offset; bus master b = offset - 0x100
  uint32_t size;
  uint64_t value;  // written, or expected
};

constexpr uint32_t kBm = 0x100;

TEST(Ac97, RegistersFollowTheCodecRules) {
  const std::vector<Step> steps = {
      {Op::Reset, 0, 0, 0},
      // Power-on values: 48000 Hz rates, codec ready, every channel halted.
      {Op::Read, 0x2C, 2, 0xBB80},
      {Op::Read, 0x34, 2, 0xBB80},
      {Op::Read, 0x02, 2, 0x8000},
      {Op::Read, 0x26, 2, 0x000F},
      {Op::Read, 0x7E, 2, 0x7600},
      {Op::Read, 0x04, 2, 0},
      {Op::Read, 0x2C, 1, 0xFF},  // any 1-byte mixer read
      {Op::Read, 0x00, 4, 0xFFFFFFFF},
      {Op::Read, 0xFF, 2, 0},
      {Op::Read, kBm + 0x06, 1, 1},
      {Op::Read, kBm + 0x76, 2, 1},
      {Op::Read, kBm + 0x30, 4, 0x100},
      // The semaphore: free once, then taken; any mixer access frees it again.
      {Op::Read, kBm + 0x34, 1, 0},
      {Op::Read, kBm + 0x34, 1, 1},
      {Op::Read, kBm + 0x34, 1, 1},
      {Op::Read, 0x02, 2, 0x8000},
      {Op::Read, kBm + 0x34, 1, 0},
      {Op::Write, 0x18, 2, 0x0404},
      {Op::Read, kBm + 0x34, 1, 0},
      {Op::Read, kBm + 0x34, 4, 0x10000},  // not a semaphore read: plain bytes (0x36 is a status)
      // Mixer writes: only 2-byte ones count; 0x26 keeps its ready nibble and never bit 15.
      {Op::Write, 0x26, 2, 0xFFFF},
      {Op::Read, 0x26, 2, 0x7FFF},
      {Op::Write, 0x18, 4, 0x1111},
      {Op::Read, 0x18, 2, 0x0404},
      {Op::Write, 0x18, 1, 0x22},
      {Op::Read, 0x18, 2, 0x0404},
      {Op::Write, 0x28, 2, 0},  // read-only
      {Op::Write, 0x7C, 2, 0},
      {Op::Write, 0x7E, 2, 0},
      {Op::Read, 0x28, 2, 0x0809},
      {Op::Read, 0x7C, 2, 0x8384},
      {Op::Read, 0x7E, 2, 0x7600},
      {Op::Write, 0x2C, 2, 0xAC44},
      {Op::Read, 0x2C, 2, 0xAC44},
      // Channel control: the low byte counts; bit 0 runs (status bit 0 clear) or halts.
      {Op::Write, kBm + 0x1B, 1, 0x0100},
      {Op::Read, kBm + 0x1B, 1, 0},
      {Op::Read, kBm + 0x16, 1, 1},
      {Op::Write, kBm + 0x1B, 1, 0x01},
      {Op::Read, kBm + 0x1B, 1, 0x01},
      {Op::Read, kBm + 0x16, 1, 0},
      {Op::Write, kBm + 0x1B, 1, 0xFD},
      {Op::Read, kBm + 0x1B, 1, 0x1D},
      // Buffer addresses are 4-aligned; a channel reset clears its 16 bytes and halts it.
      {Op::Write, kBm + 0x10, 4, 0x12345677},
      {Op::Read, kBm + 0x10, 4, 0x12345674},
      {Op::Write, kBm + 0x14, 2, 0xBEEF},
      {Op::Write, kBm + 0x1B, 1, 0x02},
      {Op::Read, kBm + 0x10, 4, 0},
      {Op::Read, kBm + 0x14, 2, 0},
      {Op::Read, kBm + 0x1B, 1, 0},
      {Op::Read, kBm + 0x16, 1, 1},
      // Channel status: bits 2-4 are write-1-to-clear, the rest stays.
      {Op::Write, kBm + 0x26, 2, 0x0000},  // nothing cleared
      {Op::Read, kBm + 0x26, 2, 1},
      {Op::Write, kBm + 0x0B, 1, 0x00},
      {Op::Write, kBm + 0x06, 4, 0x1F},  // a 4-byte store is a plain store
      {Op::Read, kBm + 0x06, 2, 0x1F},
      {Op::Write, kBm + 0x06, 1, 0xFF},
      {Op::Read, kBm + 0x06, 2, 0x03},
      // Global control: refused with bits 1-2 set, else its low 6 bits.
      {Op::Write, kBm + 0x2C, 4, 0xFF02},
      {Op::Read, kBm + 0x2C, 4, 0},
      {Op::Write, kBm + 0x2C, 4, 0xFFF9},
      {Op::Read, kBm + 0x2C, 4, 0x39},
      // Global status: bits 0, 10, 11 and 15 write-1-to-clear; ready stays.
      {Op::Write, kBm + 0x30, 1, 0x01},  // a byte store of bit 0
      {Op::Write, kBm + 0x32, 2, 0xFFFF},
      {Op::Read, kBm + 0x30, 4, 0xFFFF0101},
      {Op::Write, kBm + 0x30, 4, 0x8C01},
      {Op::Read, kBm + 0x30, 4, 0xFFFF0100},
      {Op::Read, kBm + 0x30, 2, 0x0100},
      // Sizes that run past the bus-master registers and offsets beyond them.
      {Op::Write, kBm + 0x7E, 4, 0xFFFFFFFF},
      {Op::Read, kBm + 0x7E, 4, 0},
      {Op::Read, kBm + 0x7E, 2, 0},
      {Op::Write, 0x180, 4, 0xFFFFFFFF},
      {Op::Read, 0x180, 4, 0},
      {Op::Read, 0xFFC, 4, 0},
      // Writing mixer 0x00 resets the mixer only.
      {Op::Write, 0x00, 2, 0},
      {Op::Read, 0x2C, 2, 0xBB80},
      {Op::Read, 0x26, 2, 0x000F},
      {Op::Read, kBm + 0x2C, 4, 0x39},
      {Op::Read, kBm + 0x10, 4, 0},
      {Op::Read, kBm + 0x06, 2, 0x03},
  };
  Ac97Registers* record = apu_Ac97Record();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    switch (step.op) {
      case Op::Reset:
        apu_Ac97Reset();
        break;
      case Op::Write:
        apu_Ac97Write(record, step.offset, step.value, step.size);
        break;
      case Op::Read:
        EXPECT_EQ(apu_Ac97Read(record, step.offset, step.size), step.value)
            << "step " << i << " offset 0x" << std::hex << step.offset << " size " << step.size;
        break;
    }
  }
}

}  // namespace
