// The APU register window over a bare state record: the cells, XGSCNT, the voice-processor and
// DSP windows and the holes as one sequence table; the interrupt rule of line 5 as a second;
// the guest-word store's bounds; and ISTS writes racing notifying threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/apu/apu_internal.h"
#include "runtime/core/core.h"
#include "tests/apu/apu_fixture.h"

namespace kvtest {
namespace {

enum class Op { Write, Read, Frames };

struct Step {
  Op op;
  uint32_t offset;
  uint32_t size;
  uint64_t value;  // written value, expected read, or the frame count to set
};

bool Line5() {
  return (guest_EventState.pendingInterruptMask.load() & (1u << 5)) != 0;
}

void RunSteps(MCPXAPUState* state, const std::vector<Step>& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    switch (step.op) {
      case Op::Write:
        apu_RegWrite(state, step.offset, step.value, step.size);
        break;
      case Op::Read:
        EXPECT_EQ(apu_RegRead(state, step.offset, step.size), step.value)
            << "step " << i << " offset " << std::hex << step.offset;
        break;
      case Op::Frames:
        state->frame_count.store(static_cast<uint32_t>(step.value));
        break;
    }
  }
}

TEST(ApuWindow, CellsCounterAndWindowsFollowTheLayout) {
  GuestMemory memory;
  BareApuState bare;
  RunSteps(bare.state, {
                           // One cell per byte offset, of any access size, cut to 32 bits.
                           {Op::Write, 0x1001, 4, 0xAABBCCDD},
                           {Op::Read, 0x1001, 1, 0xAABBCCDD},
                           {Op::Read, 0x1002, 4, 0},
                           {Op::Write, 0x0500, 8, 0x100000002},
                           {Op::Read, 0x0500, 8, 2},
                           {Op::Write, 0x1FFFF, 2, 0x1234},
                           {Op::Read, 0x1FFFF, 4, 0x1234},
                           // XGSCNT counts 32 samples a frame, unsigned in 64 bits; writes
                           // only fill the cell.
                           {Op::Frames, 0, 0, 1000},
                           {Op::Read, 0x200C, 4, 32000},
                           {Op::Write, 0x200C, 4, 5},
                           {Op::Read, 0x200C, 4, 32000},
                           {Op::Frames, 0, 0, 0xFFFFFFFF},
                           {Op::Read, 0x200C, 8, 0x1FFFFFFFE0},
                           // IEN and the gates read back.
                           {Op::Write, 0x1004, 4, 0x61},
                           {Op::Read, 0x1004, 4, 0x61},
                           {Op::Write, 0x2000, 4, 0x18},
                           {Op::Read, 0x2000, 4, 0x18},
                           // The voice-processor window: free method space at 0x10 only.
                           {Op::Write, 0x20010, 4, 7},
                           {Op::Read, 0x20010, 4, 0x80},
                           {Op::Read, 0x20014, 4, 0},
                           {Op::Read, 0x2FFFC, 4, 0},
                           // The holes.
                           {Op::Write, 0x40000, 4, 9},
                           {Op::Read, 0x40000, 4, 0},
                           {Op::Write, 0x4FFFC, 4, 9},
                           {Op::Read, 0x4FFFC, 4, 0},
                           {Op::Write, 0x60000, 4, 9},
                           {Op::Read, 0x60000, 4, 0},
                           {Op::Write, 0x7FFFC, 4, 9},
                           {Op::Read, 0x7FFFC, 4, 0},
                           {Op::Read, 0x80000, 4, 0},
                           // Without cores both DSP windows read 0 and drop writes, backing
                           // words included.
                           {Op::Write, 0x30000, 4, 0x123456},
                           {Op::Read, 0x30000, 4, 0},
                           {Op::Write, 0x34000, 4, 0x123456},
                           {Op::Read, 0x34000, 4, 0},
                           {Op::Write, 0x53000, 4, 0x123456},
                           {Op::Read, 0x53000, 4, 0},
                           {Op::Frames, 0, 0, 77},
                           {Op::Write, 0x5FFFC, 4, 3},
                           {Op::Read, 0x200C, 4, 77 * 32},
                       });
  for (uint32_t offset = 0; offset < kApuDspWindowBytes; ++offset) {
    ASSERT_EQ(bare.state->gp_window[offset].load(), 0u);
    ASSERT_EQ(bare.state->ep_window[offset].load(), 0u);
  }
  EXPECT_EQ(apu_RegRead(nullptr, 0x1000, 4), 0u);
  apu_RegWrite(nullptr, 0x1000, 1, 4);  // ignored
}

TEST(ApuWindow, DspWindowBytesAssembleAndMergeIntoTwentyFourBitWords) {
  GuestMemory memory;
  BareApuState bare;
  // A core without a library handle: its backing words work, its DSP words read 0.
  auto gp = std::make_unique<ApuDspCore>();
  auto ep = std::make_unique<ApuDspCore>();
  bare.state->gp_core = gp.get();
  bare.state->ep_core = ep.get();
  RunSteps(bare.state, {
                           // GP 0x4000 is a backing word: the top byte is always dropped.
                           {Op::Write, 0x34000, 4, 0x11223344},
                           {Op::Read, 0x34000, 4, 0x223344},
                           // Bytes 1 and 2 of a word change under a 2-byte write at +1.
                           {Op::Write, 0x34010, 4, 0x123456},
                           {Op::Write, 0x34011, 2, 0xABCD},
                           {Op::Read, 0x34010, 4, 0xABCD56},
                           {Op::Read, 0x34011, 2, 0xABCD},
                           {Op::Read, 0x34013, 1, 0},
                           // A read across two words takes each byte from its own word.
                           {Op::Write, 0x34020, 4, 0x00AABBCC},
                           {Op::Write, 0x34024, 4, 0x00112233},
                           {Op::Read, 0x34022, 4, 0x223300AA},
                           // EP 0x3000 is backing on the EP (DSP X memory on the GP).
                           {Op::Write, 0x53000, 4, 0x654321},
                           {Op::Read, 0x53000, 4, 0x654321},
                           {Op::Write, 0x33000, 4, 0x654321},
                           {Op::Read, 0x33000, 4, 0},
                           // DSP words go through the core (no library core: 0).
                           {Op::Write, 0x30000, 4, 0x123456},
                           {Op::Read, 0x30000, 4, 0},
                           // The EP's reset-control word restarts the sample counter.
                           {Op::Frames, 0, 0, 50},
                           {Op::Write, 0x3FFFC, 4, 3},
                           {Op::Read, 0x200C, 4, 50 * 32},
                           {Op::Read, 0x3FFFC, 4, 3},
                           {Op::Write, 0x5FFFC, 4, 3},
                           {Op::Read, 0x200C, 4, 0},
                           {Op::Read, 0x5FFFC, 4, 3},
                           // A write running off the end of the window wraps inside it.
                           {Op::Write, 0x3FFFE, 4, 0x44332211},
                           {Op::Read, 0x3FFFC, 4, 0x110003},
                           {Op::Read, 0x30000, 2, 0},
                       });
  EXPECT_EQ(apu_GpWindowReadWord(bare.state, 0x4010), 0xABCD56u);
  EXPECT_EQ(apu_GpWindowReadWord(bare.state, 0x4012), 0xABCD56u);
  bare.state->gp_core = nullptr;
  bare.state->ep_core = nullptr;
}

TEST(ApuInterrupt, LineFiveFollowsIenAndTheSources) {
  GuestMemory memory;
  BareApuState bare;
  MCPXAPUState* state = bare.state;
  struct Row {
    const char* what;
    uint32_t offset;  // 0: a voice notification sets ISTS bits and asks for an evaluation
    uint32_t value;
    uint32_t ists;  // ISTS afterwards
    bool line;      // line 5 afterwards
  };
  const Row rows[] = {
      {"IEN alone never evaluates", 0x1004, 0x11, 0x00, false},
      {"a stopped front end is a source only once evaluated", 0x1100, 0xE0, 0x00, false},
      {"clearing everything brings bit 4 back and asserts", 0x1000, 0xFFFFFFFF, 0x11, true},
      {"IEN alone leaves the line raised", 0x1004, 0x00, 0x11, true},
      {"bit 4 returns, but the master enable is off", 0x1000, 0x10, 0x10, false},
      {"the front end runs again", 0x1100, 0x00, 0x10, false},
      {"IEN alone does not raise it", 0x1004, 0x21, 0x10, false},
      {"a voice notification asserts", 0, 0x20, 0x31, true},
      {"clearing bit 5 leaves only the disabled bit 4", 0x1000, 0x20, 0x10, false},
      {"a notification of a disabled source does not", 0, 0x40, 0x50, false},
      {"writing 1 to the summary bit alone re-evaluates", 0x1000, 0x01, 0x50, false},
  };
  guest_ClearInterruptLine(5);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.offset == 0) {
      state->regs[kApuIsts].fetch_or(row.value);
      apu_UpdateIrq(state);
    } else {
      apu_RegWrite(state, row.offset, row.value, 4);
    }
    EXPECT_EQ(state->regs[kApuIsts].load(), row.ists);
    EXPECT_EQ(Line5(), row.line);
  }
  guest_ClearInterruptLine(5);
}

TEST(ApuInterrupt, IstsWritesAgainstNotifyingThreadsEndConsistent) {
  GuestMemory memory;
  BareApuState bare;
  MCPXAPUState* state = bare.state;
  apu_RegWrite(state, kApuIen, 0x61, 4);
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> go{false};
    std::vector<std::thread> notifiers;
    for (uint32_t source : {0x20u, 0x40u}) {
      notifiers.emplace_back([&, source] {
        while (!go.load()) {
        }
        for (int i = 0; i < 2000; ++i) {
          state->regs[kApuIsts].fetch_or(source);
          apu_UpdateIrq(state);
        }
      });
    }
    go.store(true);
    for (int i = 0; i < 2000; ++i) apu_RegWrite(state, kApuIsts, 0x61, 4);
    for (std::thread& notifier : notifiers) notifier.join();
    const uint32_t ists = state->regs[kApuIsts].load();
    ASSERT_EQ((ists & 1) != 0, Line5()) << "round " << round << " ISTS " << std::hex << ists;
    ASSERT_EQ((ists & 1) != 0, (ists & 0x60) != 0) << "round " << round;
  }
  guest_ClearInterruptLine(5);
}

TEST(ApuWindow, GuestWordStoreStaysInsideGuestMemory) {
  GuestMemory memory;
  ASSERT_TRUE(memory.Ready());
  BareApuState bare;
  bare.state->guest_ram = memory.Base();
  struct Row {
    uint32_t address;  // cell 0x1324
    uint32_t written;  // guest address written, or 0 when refused
  };
  const Row rows[] = {
      {0x00100000, 0x00100000}, {0x80100004, 0x00100004},  // masked to 26 bits
      {0x03FFFFFC, 0x03FFFFFC},                            // the last word of guest memory
      {0x03FFFFFD, 0},                                     // would run past the end
      {0x03FFFFFF, 0},          {0x00000100, 0},           // below guest pointers
  };
  uint32_t value = 0xCAFE0000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    ++value;
    const uint32_t before = memory.ReadU32(0x3FFFFFC);
    apu_RegWrite(bare.state, 0x1324, row.address, 4);
    apu_RegWrite(bare.state, 0x1334, value, 4);
    EXPECT_EQ(apu_RegRead(bare.state, 0x1334, 4), value);
    if (row.written != 0) {
      EXPECT_EQ(memory.ReadU32(row.written), value);
    } else {
      EXPECT_EQ(memory.ReadU32(0x3FFFFFC), before);
      EXPECT_EQ(memory.ReadU32(row.address & 0x3FFFFFC), row.address >= 0x10000 ? before : 0u);
    }
  }
}

}  // namespace
}  // namespace kvtest
