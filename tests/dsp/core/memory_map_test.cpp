// Tests of the core's memory map as compiled code uses it: the tracked write of stores, the
// P dirty bitmap's test and clear over word boundaries and past the program size.
#include <gtest/gtest.h>

#include <vector>

#include "tests/dsp/core/dsp_fixture.h"

namespace {

using dsptest::CallbackDevice;
using dsptest::Handle;
using dsptest::MapBuilder;

// Follows writes into the record of changed program words. The tests write through
// dsp_WriteTracked or dsp_WriteMemory, then compare the device log or backing array, p_generation
// and dsp_PDirtyTest, whose ranges exclude their end. Only P writes that change a word may show up
// in the record, and a reset empties it.
TEST(DspWriteTracked, UnchangedPWordStillReachesACallbackRange) {
  CallbackDevice device;
  device.words[0x40] = 0x1234;
  Handle dsp = MapBuilder().Callbacks(DSP_SPACE_P, 0x40, 0x80, &device).Create();
  DspCore& core = dsp->core;

  // The old word is read first to detect a change. An equal value still goes out to the device,
  // but moves neither the generation nor a dirty bit.
  dsp_WriteTracked(&core, DSP_SPACE_P, 0x40, 0x1234);
  const std::vector<dsptest::Access> same = {{'r', 0x40, 0x1234}, {'w', 0x40, 0x1234}};
  EXPECT_EQ(device.accesses, same);
  EXPECT_EQ(core.p_generation, 0u);
  EXPECT_FALSE(dsp_PDirtyTest(&core, 0, 0x80));

  device.accesses.clear();
  // The value is cut to 24 bits, so the device sees 1. That differs from the 0 read at the unset
  // address, hence generation 1.
  dsp_WriteTracked(&core, DSP_SPACE_P, 0x41, 0xFF000001);
  const std::vector<dsptest::Access> changed = {{'r', 0x41, 0}, {'w', 0x41, 1}};
  EXPECT_EQ(device.accesses, changed);
  EXPECT_EQ(core.p_generation, 1u);
  EXPECT_TRUE(dsp_PDirtyTest(&core, 0x41, 0x42));
}

TEST(DspWriteTracked, DataSpacesAreWrittenWithoutMarking) {
  uint32_t x[4] = {};
  CallbackDevice device;
  Handle dsp =
      MapBuilder().Buffer(DSP_SPACE_X, 0, 4, x).Callbacks(DSP_SPACE_Y, 0, 4, &device).Create();
  DspCore& core = dsp->core;
  dsp_WriteTracked(&core, DSP_SPACE_X, 2, 0x1ABCDEF);
  dsp_WriteTracked(&core, DSP_SPACE_Y, 3, 5);
  EXPECT_EQ(x[2], 0xABCDEFu);
  const std::vector<dsptest::Access> writes = {{'w', 3, 5}};  // no read first for X and Y
  EXPECT_EQ(device.accesses, writes);
  EXPECT_EQ(core.p_generation, 0u);
}

TEST(DspPDirty, TestAndClearCoverWordBoundariesAndStopAtTheProgramSize) {
  std::vector<uint32_t> program(200, 0);
  Handle dsp = MapBuilder().Buffer(DSP_SPACE_P, 0, 200, program.data()).Create();
  DspCore& core = dsp->core;
  ASSERT_EQ(core.p_size, 200u);
  // Addresses on both sides of multiples of 64, plus the first and last word. Each write turns 0
  // into 1, so each adds one to the generation.
  for (uint32_t address : {0u, 63u, 64u, 127u, 128u, 199u}) {
    dsp_WriteMemory(dsp.get(), DSP_SPACE_P, address, 1);
  }
  EXPECT_EQ(core.p_generation, 6u);

  struct Case {
    uint32_t first;
    uint32_t end;
    bool dirty;
  };
  // For example, 1..63 misses the dirty words 0 and 63, while 129..0xFFFFFFFF still finds 199.
  // Empty, reversed and out-of-program ranges count as clean.
  const Case cases[] = {
      {0, 1, true},     {1, 63, false},    {1, 64, true},     {62, 66, true},
      {65, 127, false}, {65, 128, true},   {129, 199, false}, {129, 0xFFFFFFFF, true},
      {199, 200, true}, {200, 400, false}, {50, 50, false},   {60, 10, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dsp_PDirtyTest(&core, c.first, c.end), c.dirty) << c.first << ".." << c.end;
  }

  dsp_PDirtyClear(&core, 60, 130);  // clears 63, 64, 127 and 128
  EXPECT_TRUE(dsp_PDirtyTest(&core, 0, 1));
  EXPECT_FALSE(dsp_PDirtyTest(&core, 1, 199));
  EXPECT_TRUE(dsp_PDirtyTest(&core, 199, 200));
  dsp_PDirtyClear(&core, 0, 0xFFFFFFFF);
  EXPECT_FALSE(dsp_PDirtyTest(&core, 0, 0xFFFFFFFF));
}

TEST(DspPDirty, ProgramWordsOfANewHandleAndAfterResetAreClean) {
  std::vector<uint32_t> program(70, 0);
  Handle dsp = MapBuilder().Buffer(DSP_SPACE_P, 0, 70, program.data()).Create();
  EXPECT_FALSE(dsp_PDirtyTest(&dsp->core, 0, 70));
  // Word 69 lies past the first 64, so the reset must clear beyond the first bitmap word.
  dsp_WriteMemory(dsp.get(), DSP_SPACE_P, 69, 3);
  EXPECT_TRUE(dsp_PDirtyTest(&dsp->core, 0, 70));
  dsp_Reset(dsp.get());
  EXPECT_FALSE(dsp_PDirtyTest(&dsp->core, 0, 70));
  EXPECT_EQ(dsp->core.p_generation, 0u);
}

}  // namespace
