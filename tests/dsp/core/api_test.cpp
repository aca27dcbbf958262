// Tests of the library's C interface: create and reset state, the memory map as the host sees
// it, P-write tracking, the state snapshot and its register widths, cycles and halt.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bench/testbench.h"
#include "tests/dsp/core/dsp_fixture.h"

namespace {

using dsptest::CallbackDevice;
using dsptest::EngineOf;
using dsptest::Handle;
using dsptest::MapBuilder;
using dsptest::StateOf;

// Without a config there are no ranges, so reads give 0 in all three spaces, the program size is 0
// and the address mask falls back to the full 24 bits.
TEST(DspCreate, NullConfigGivesAnUnmappedCoreInTheResetState) {
  Handle dsp(dsp_Create(nullptr));
  ASSERT_TRUE(dsp);
  for (uint32_t space = 0; space < 3; ++space) {
    EXPECT_EQ(dsp_ReadMemory(dsp.get(), space, 0), 0u);
    EXPECT_EQ(dsp_ReadMemory(dsp.get(), space, 0x1234), 0u);
  }
  EXPECT_EQ(dsp->core.p_size, 0u);
  EXPECT_EQ(dsp->core.address_mask, 0xFFFFFFu);

  DspState state = StateOf(dsp.get());
  for (uint32_t code = 0; code < 64; ++code) {
    uint32_t expected = 0;
    // The M registers reset to the address mask, all ones, which selects linear addressing; a
    // reset to 0 would select reverse carry instead.
    if (code >= DSP_REG_M0 && code < DSP_REG_M0 + 8) expected = 0xFFFFFF;
    if (code == DSP_REG_SR) expected = 0xC00300;
    if (code == DSP_REG_OMR) expected = 0x300;
    EXPECT_EQ(state.regs[code], expected) << "register " << code;
  }
  for (uint32_t source = 0; source < 128; ++source) {
    // After a reset four sources have priority 3 and the rest hold 0xFF, so a table that is merely
    // zeroed would fail here.
    bool enabled = source == 0 || source == 1 || source == 2 || source == 4;
    EXPECT_EQ(state.irq_priority[source], enabled ? 3 : 0xFF) << "source " << source;
  }
  EXPECT_EQ(state.irq_vector, 0xFFFFu);
  EXPECT_EQ(state.irq_return_pc, 0xFFFFu);
  EXPECT_EQ(state.irq_state, 0);
  EXPECT_EQ(state.run_state, 0);
  EXPECT_EQ(state.pending[0] | state.pending[1] | state.pending[2] | state.pending[3], 0u);
}

// The mask is cut to 24 bits before the test for zero: 0x1000000 has no bits left after the cut
// and gets the full mask just as 0 does, while 0xFF00FFFF keeps 0x00FFFF.
TEST(DspCreate, AddressMaskKeepsTheLowTwentyFourBits) {
  struct Case {
    uint32_t given;
    uint32_t mask;
  };
  const Case cases[] = {{0, 0xFFFFFF},
                        {0x1000000, 0xFFFFFF},
                        {0xFFFF, 0xFFFF},
                        {0xFF00FFFF, 0xFFFF},
                        {0x3FFF, 0x3FFF}};
  for (const Case& c : cases) {
    Handle dsp = MapBuilder().Mask(c.given).Create();
    DspState state = StateOf(dsp.get());
    // The M registers must follow the core's own mask, or a core with a narrow mask would not
    // start in linear addressing.
    for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(state.regs[DSP_REG_M0 + n], c.mask) << c.given;
    EXPECT_EQ(dsp->core.address_mask, c.mask);
  }
}

// The P ranges are given with the higher one first, so taking the end of the last entry would give
// 16 and adding the lengths would give 0x20. The X range ends at 0x4000, above both, and must not
// count.
TEST(DspCreate, ProgramSizeIsTheHighestEndOfThePRanges) {
  uint32_t low[16] = {};
  uint32_t high[16] = {};
  Handle dsp = MapBuilder()
                   .Buffer(DSP_SPACE_P, 0x200, 0x210, high)
                   .Buffer(DSP_SPACE_P, 0, 16, low)
                   .Buffer(DSP_SPACE_X, 0, 0x4000, low)
                   .Create();
  EXPECT_EQ(dsp->core.p_size, 0x210u);
  EXPECT_EQ(dsp->core.p_size, 0x210u);
}

TEST(DspMemory, FirstMatchingRangeAnswersWithTheWordAtItsOffset) {
  uint32_t first[8] = {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  uint32_t second[8] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28};
  CallbackDevice device;
  device.words[0x30] = 0x123456;
  device.high_bits = 0xAB000000;
  Handle dsp = MapBuilder()
                   .Buffer(DSP_SPACE_Y, 0x10, 0x14, first, 2)  // Y:0x10 is first[2]
                   .Buffer(DSP_SPACE_Y, 0x10, 0x18, second)    // hidden where the first lies
                   .Callbacks(DSP_SPACE_Y, 0x30, 0x31, &device)
                   .Create();
  struct Case {
    uint32_t address;
    uint32_t word;
  };
  // 0x13 lies in the first range and reads first[2 + 3] = 0x16. 0x14 is that range's end, which is
  // exclusive, so the second range answers with second[4] = 0x25. 0x1000010 is not cut down to
  // 0x10; it matches no range and reads 0.
  const Case cases[] = {{0x10, 0x13}, {0x13, 0x16}, {0x14, 0x25},     {0x17, 0x28},
                        {0x18, 0},    {0x0F, 0},    {0x30, 0x123456}, {0x1000010, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(dsp_ReadMemory(dsp.get(), DSP_SPACE_Y, c.address), c.word) << std::hex << c.address;
  }
  // The ranges belong to Y, so the same address in X is unmapped.
  EXPECT_EQ(dsp_ReadMemory(dsp.get(), DSP_SPACE_X, 0x10), 0u);

  // The range refers to the host's array and does not copy it, so a change made after creation
  // shows in the next read.
  first[2] = 0xFF654321;  // the host's word keeps bits above 24; the library does not
  EXPECT_EQ(dsp_ReadMemory(dsp.get(), DSP_SPACE_Y, 0x10), 0x654321u);
}

TEST(DspMemory, WritesAreCutToTwentyFourBitsAndDroppedWhenUnmapped) {
  uint32_t words[4] = {};
  CallbackDevice device;
  Handle dsp =
      MapBuilder().Buffer(DSP_SPACE_X, 0, 4, words).Callbacks(DSP_SPACE_X, 8, 9, &device).Create();
  dsp_WriteMemory(dsp.get(), DSP_SPACE_X, 1, 0xFFABCDEF);
  dsp_WriteMemory(dsp.get(), DSP_SPACE_X, 8, 0x12345678);
  dsp_WriteMemory(dsp.get(), DSP_SPACE_X, 4, 7);
  dsp_WriteMemory(dsp.get(), DSP_SPACE_Y, 1, 7);
  EXPECT_EQ(words[1], 0xABCDEFu);
  EXPECT_EQ(words[0] | words[2] | words[3], 0u);
  // One recorded access shows that the write to X:8 reached the device and that the unmapped
  // writes, to X:4 just past the buffer and to Y:1, did not.
  ASSERT_EQ(device.accesses.size(), 1u);
  // The cut to 24 bits comes before the callback runs, so the device sees 0x345678 and not
  // 0x12345678.
  EXPECT_EQ(device.accesses[0], (dsptest::Access{'w', 8, 0x345678}));
}

TEST(DspMemory, UnknownSpaceNumbersAreUnmapped) {
  uint32_t words[4] = {5, 6, 7, 8};
  CallbackDevice device;
  Handle dsp = MapBuilder()
                   .Buffer(DSP_SPACE_X, 0, 4, words)
                   .Buffer(DSP_SPACE_Y, 0, 4, words)
                   .Callbacks(DSP_SPACE_P, 0, 4, &device)
                   .Create();
  // The space number must be checked before it is used as an index. The two large values also
  // catch a check made on a signed number, where they would be negative.
  for (uint32_t space : {3u, 4u, 0x80000000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(dsp_ReadMemory(dsp.get(), space, 1), 0u);
    dsp_WriteMemory(dsp.get(), space, 1, 0x77);
  }
  EXPECT_EQ(words[1], 6u);
  EXPECT_TRUE(device.accesses.empty());
  // A write to an unknown space must not count as a change of program memory either.
  EXPECT_EQ(dsp->core.p_generation, 0u);
}

TEST(DspMemory, PWritesMarkChangedWordsAndAlwaysReachTheRange) {
  uint32_t program[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CallbackDevice device;
  device.words[0x10] = 0x42;
  Handle dsp = MapBuilder()
                   .Buffer(DSP_SPACE_P, 0, 8, program)
                   .Callbacks(DSP_SPACE_P, 0x10, 0x12, &device)
                   .Create();
  DspCore& core = dsp->core;

  struct Case {
    uint32_t address;
    uint32_t value;
    bool marks;
  };
  // The rows run in order on one core and build on each other: P:3 starts with 4, so the first two
  // rows change nothing and the third stores 9. P:0x10 starts with 0x42 and then takes 0x43.
  const Case cases[] = {
      {3, 4, false},                                // the word it already holds
      {3, 0xFF000004, false},                       // the same word once cut to 24 bits
      {3, 9, true},           {0x10, 0x42, false},  // callback range, unchanged
      {0x10, 0x43, true},     {0x20, 0, false},     // unmapped and beyond the program size
  };
  uint32_t generation = core.p_generation;
  for (const Case& c : cases) {
    size_t writes = device.Writes();
    dsp_WriteMemory(dsp.get(), DSP_SPACE_P, c.address, c.value);
    // The generation goes up by one for a write that changes a word and stays put otherwise, so
    // comparing it tells whether program memory has changed.
    EXPECT_EQ(core.p_generation, generation + (c.marks ? 1 : 0)) << c.address;
    generation = core.p_generation;
    // The dirty test is asked for addresses below p_size, which is 0x12 here, so the row for 0x20
    // checks the generation alone.
    if (c.address < core.p_size) {
      EXPECT_EQ(dsp_PDirtyTest(&core, c.address, c.address + 1), c.marks) << c.address;
      // Clearing the mark lets the next row start clean; without it a later write of an unchanged
      // word to the same address would still test as dirty.
      dsp_PDirtyClear(&core, c.address, c.address + 1);
    }
    if (c.address >= 0x10 && c.address < 0x12) {
      // An unchanged value is still passed on, because a write to a device can have an effect even
      // when the word stays the same.
      EXPECT_EQ(device.Writes(), writes + 1) << "the callback range sees every write";
    }
  }
  EXPECT_EQ(program[3], 9u);
  // The tracked write reads the callback range first.
  EXPECT_EQ(device.accesses[0], (dsptest::Access{'r', 0x10, 0x42}));
}

// Two spaces can share one host array, so a write through X can change an instruction. The core
// notes this overlap as aliases_p on the range, and a write there must mark the P address that
// shares the word.
TEST(DspMemory, DataWritesThroughStorageSharedWithPMarkThePWord) {
  uint32_t storage[64] = {};
  uint32_t separate[16] = {};
  // P:0x100..0x13F lies in storage[0..63]; X:0..31 is storage[32..63]; Y is storage of its own.
  Handle dsp = MapBuilder()
                   .Buffer(DSP_SPACE_P, 0x100, 0x140, storage)
                   .Buffer(DSP_SPACE_X, 0, 32, storage, 32)
                   .Buffer(DSP_SPACE_Y, 0, 16, separate)
                   .Create();
  DspCore& core = dsp->core;
  EXPECT_TRUE(core.spaces[DSP_SPACE_X].ranges[0].aliases_p);
  EXPECT_FALSE(core.spaces[DSP_SPACE_Y].ranges[0].aliases_p);

  // X:5 is storage[32 + 5] = storage[37], and P:0x100 is storage[0], so the word to mark is
  // P:0x100 + 37 = P:0x125.
  dsp_WriteMemory(dsp.get(), DSP_SPACE_X, 5, 0x123);
  EXPECT_EQ(storage[37], 0x123u);
  EXPECT_EQ(core.p_generation, 1u);
  EXPECT_TRUE(dsp_PDirtyTest(&core, 0x125, 0x126));
  // The mark covers the one changed word and not the shared range before it.
  EXPECT_FALSE(dsp_PDirtyTest(&core, 0x100, 0x125));
  EXPECT_EQ(dsp_ReadMemory(dsp.get(), DSP_SPACE_P, 0x125), 0x123u);

  dsp_PDirtyClear(&core, 0, 0x140);
  dsp_WriteMemory(dsp.get(), DSP_SPACE_X, 5, 0x123);  // unchanged: nothing goes stale
  EXPECT_EQ(core.p_generation, 1u);
  EXPECT_FALSE(dsp_PDirtyTest(&core, 0, 0x140));

  // Y has storage of its own, so even a changed word there leaves the generation alone.
  dsp_WriteMemory(dsp.get(), DSP_SPACE_Y, 5, 0x55);
  EXPECT_EQ(core.p_generation, 1u);
}

TEST(DspReset, RestoresTheCoreKeepsTheMapAndFlushesCode) {
  uint32_t program[8] = {};
  Handle dsp = MapBuilder().Buffer(DSP_SPACE_P, 0, 8, program).Mask(0xFFFF).Create();
  // Creation may already have flushed, so the later checks compare with this count and not with
  // zero.
  uint64_t flushes = EngineOf(dsp.get()).flushes;

  DspState changed = StateOf(dsp.get());
  changed.pc = 0x44;
  changed.cycles = 99;
  changed.regs[DSP_REG_R0] = 7;
  changed.regs[DSP_REG_M0] = 3;
  changed.irq_priority[9] = 1;
  changed.pending[0] = 0x200;
  changed.halt = 1;
  dsp_SetState(dsp.get(), &changed);
  // Loading a state does not touch the halt latch, so this call is needed to have a set latch for
  // the reset to clear.
  dsp_SetHalt(dsp.get(), 1);
  // This leaves a dirty word and a raised generation, so that the reset has both to clear.
  dsp_WriteMemory(dsp.get(), DSP_SPACE_P, 2, 5);
  ASSERT_TRUE(dsp_PDirtyTest(&dsp->core, 0, 8));

  dsp_Reset(dsp.get());
  DspState state = StateOf(dsp.get());
  EXPECT_EQ(state.pc, 0u);
  EXPECT_EQ(state.cycles, 0u);
  EXPECT_EQ(state.regs[DSP_REG_R0], 0u);
  // M0 returns to this core's mask of 0xFFFF, which shows that the reset keeps the mask given at
  // creation.
  EXPECT_EQ(state.regs[DSP_REG_M0], 0xFFFFu);
  EXPECT_EQ(state.irq_priority[9], 0xFF);
  EXPECT_EQ(state.pending[0], 0u);
  EXPECT_EQ(state.halt, 0);
  EXPECT_EQ(dsp->core.halt_latch, 0);
  EXPECT_FALSE(dsp_PDirtyTest(&dsp->core, 0, 8));
  EXPECT_EQ(dsp->core.p_generation, 0u);
  // Reset flushes translated code exactly once. That is what allows it to drop the dirty marks and
  // restart the generation at 0: no code made from the older words is left to go stale.
  EXPECT_EQ(EngineOf(dsp.get()).flushes, flushes + 1);
  EXPECT_EQ(dsp_ReadMemory(dsp.get(), DSP_SPACE_P, 2), 5u);  // the map stays

  dsp_FlushCode(dsp.get());
  EXPECT_EQ(EngineOf(dsp.get()).flushes, flushes + 2);
}

TEST(DspState, SnapshotRoundTripsAndLeavesPaddingUntouched) {
  Handle dsp = dsptest::BareCore();
  DspState loaded{};
  loaded.pc = 0x123;
  loaded.pc_advance = 2;
  loaded.rep_first = 1;
  loaded.cycles = 0xFFFFFFF0;
  loaded.budget_carry = -7;
  loaded.pending[0] = 0x2;
  // The snapshot holds pending sources in 32-bit words and the core in 64-bit words. Source 127 is
  // bit 31 of word 3 here and bit 63 of word 1 in the core.
  loaded.pending[3] = 0x80000000;  // source 127
  loaded.irq_countdown = 4;
  loaded.irq_vector = 0x40;
  loaded.irq_return_pc = 0x77;
  loaded.irq_state = 2;
  for (uint32_t i = 0; i < 128; ++i) loaded.irq_priority[i] = uint8_t(i % 4);
  loaded.irq_level = 2;
  loaded.rep_active = 1;
  loaded.halt = 1;
  loaded.run_state = 1;
  loaded.regs[DSP_REG_X0] = 0xABCDEF;
  loaded.regs[DSP_REG_A2] = 0xFF;
  loaded.regs[DSP_REG_LC] = 0x10000;
  for (uint32_t i = 0; i < 16; ++i) {
    loaded.ssh_stack[i] = 0x100 + i;
    loaded.ssl_stack[i] = 0x200 + i;
  }
  dsp_SetState(dsp.get(), &loaded);
  EXPECT_EQ(dsp->core.pending[1], uint64_t(1) << 63);

  DspState out;
  // The fill makes each byte that dsp_GetState leaves alone recognisable, so the comparison below
  // covers the padding as well as the fields.
  std::memset(&out, 0xAB, sizeof(out));
  dsp_GetState(dsp.get(), &out);
  DspState expected = loaded;
  // The padding is expected to keep the fill, not the zeros of the loaded state, since the library
  // must not write to it.
  std::memset(expected.pad_09, 0xAB, sizeof(expected.pad_09));
  std::memset(expected.pad_14, 0xAB, sizeof(expected.pad_14));
  std::memset(expected.pad_29, 0xAB, sizeof(expected.pad_29));
  std::memset(expected.pad_b6, 0xAB, sizeof(expected.pad_b6));
  expected.pad_bb = 0xAB;
  EXPECT_EQ(std::memcmp(&out, &expected, sizeof(out)), 0);
}

// A host can load any 32-bit value, so loading has to bring each register back to the width the
// core works with. Each row loads one register and reads it back through a second snapshot.
TEST(DspState, LoadingCutsEveryRegisterToItsWidth) {
  struct Case {
    uint32_t code;
    uint32_t omr;  // SP follows the stack extension of the loaded OMR
    uint32_t value;
    uint32_t loaded;
  };
  const Case cases[] = {
      {DSP_REG_R0, 0, 0x123456, 0x3456},  // address registers follow the mask (0xFFFF)
      {DSP_REG_N0 + 7, 0, 0xFFFFFFFF, 0xFFFF},
      {DSP_REG_M0 + 3, 0, 0x1FFFF, 0xFFFF},
      {DSP_REG_A2, 0, 0x1FF, 0xFF},  // accumulators stay 56-bit values
      {DSP_REG_B2, 0, 0xFFFFFF80, 0x80},
      {DSP_REG_A1, 0, 0xFF123456, 0x123456},
      {DSP_REG_B0, 0, 0x01000001, 0x000001},
      {DSP_REG_X1, 0, 0xFFFFFFFF, 0xFFFFFF},
      {DSP_REG_SC, 0, 0xFF, 0x1F},
      {DSP_REG_SP, 0, 0xFF, 0x3F},
      {DSP_REG_SP, 1u << 20, 0xFF123456, 0x123456},
      {DSP_REG_SR, 0, 0xFFFFFFFF, 0xFFFFFF},
      {DSP_REG_LC, 0, 0x1000000, 0},
      {DSP_REG_SAVED_LC, 0, 0xFFFFFFFF, 0xFFFFFF},
      {DSP_REG_A, 0, 0x123, 0},  // whole accumulators are not stored
      {0, 0, 0x123, 0},          // codes that name no register hold nothing
      {41, 0, 0x123, 0},
      {50, 0, 0x123, 0},
  };
  Handle dsp = dsptest::BareCore(0xFFFF);
  for (const Case& c : cases) {
    DspState state = StateOf(dsp.get());
    // OMR is set for each row because bit 20 decides the width of SP: without it 0xFF becomes
    // 0x3F, with it 0xFF123456 becomes 0x123456. Both arrive in the same state, so SP must be cut
    // by the incoming OMR and not by the one from the row before.
    state.regs[DSP_REG_OMR] = c.omr;
    state.regs[c.code] = c.value;
    dsp_SetState(dsp.get(), &state);
    EXPECT_EQ(StateOf(dsp.get()).regs[c.code], c.loaded) << "register " << c.code;
  }
}

TEST(DspState, UnknownInterruptAndRunStatesLoadAsZero) {
  struct Case {
    uint8_t given;
    uint8_t loaded;
  };
  // Both fields know the values 0 to 2. Anything larger becomes 0 and is not clamped to 2, so a
  // damaged snapshot loads as the reset state of that field.
  const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {7, 0}, {0xFF, 0}};
  Handle dsp = dsptest::BareCore();
  for (const Case& c : cases) {
    DspState state = StateOf(dsp.get());
    state.run_state = c.given;
    state.irq_state = c.given;
    dsp_SetState(dsp.get(), &state);
    EXPECT_EQ(StateOf(dsp.get()).run_state, c.loaded) << int(c.given);
    EXPECT_EQ(StateOf(dsp.get()).irq_state, c.loaded) << int(c.given);
  }
}

// Loading a state replaces registers and counters but not program memory, so translated code stays
// valid and the marks for words not yet handled must survive. Losing them would let stale code
// run.
TEST(DspState, LoadingKeepsCodeDirtyStateAndLatch) {
  uint32_t program[4] = {};
  Handle dsp = MapBuilder().Buffer(DSP_SPACE_P, 0, 4, program).Create();
  dsp_WriteMemory(dsp.get(), DSP_SPACE_P, 1, 1);
  dsp_SetHalt(dsp.get(), 1);
  uint64_t flushes = EngineOf(dsp.get()).flushes;
  DspState state = StateOf(dsp.get());
  // The state loaded has halt at 0 while the latch is 1; the latch must still be set afterwards.
  state.halt = 0;
  dsp_SetState(dsp.get(), &state);
  EXPECT_EQ(EngineOf(dsp.get()).flushes, flushes);
  EXPECT_TRUE(dsp_PDirtyTest(&dsp->core, 1, 2));
  EXPECT_EQ(dsp->core.p_generation, 1u);
  EXPECT_EQ(dsp->core.halt_latch, 1);
}

TEST(DspHalt, NonzeroSetsTheLatchAndZeroLeavesIt) {
  Handle dsp = dsptest::BareCore();
  EXPECT_EQ(dsp_GetHalt(dsp.get()), 0);
  dsp_SetHalt(dsp.get(), 0);
  EXPECT_EQ(dsp->core.halt_latch, 0);
  // The halt value is kept as given, while the latch becomes 1 for any nonzero value.
  dsp_SetHalt(dsp.get(), 5);
  EXPECT_EQ(dsp_GetHalt(dsp.get()), 5);
  EXPECT_EQ(dsp->core.halt_latch, 1);
  dsp_SetHalt(dsp.get(), 0);
  EXPECT_EQ(dsp_GetHalt(dsp.get()), 0);
  // Clearing halt does not clear the latch, so a halt that was set and withdrawn again can still
  // be noticed.
  EXPECT_EQ(dsp->core.halt_latch, 1);
}

TEST(DspHalt, AWriteCallbackMayHaltItsOwnCore) {
  CallbackDevice device;
  Handle dsp = MapBuilder().Callbacks(DSP_SPACE_X, 0xFFFFC0, 0x1000000, &device).Create();
  // The device calls back into the core while dsp_WriteMemory is still running, so the write path
  // must allow halt and the latch to change under it.
  device.halt_on_write = dsp.get();
  dsp_WriteMemory(dsp.get(), DSP_SPACE_X, 0xFFFFC5, 1);
  EXPECT_EQ(dsp_GetHalt(dsp.get()), 1);
  EXPECT_EQ(dsp->core.halt_latch, 1);
}

TEST(DspCycles, CounterIsReadAndSetWhole) {
  Handle dsp = dsptest::BareCore();
  EXPECT_EQ(dsp_GetCycles(dsp.get()), 0u);
  // The largest 32-bit value shows that the counter is not cut to 24 bits as registers are.
  dsp_SetCycles(dsp.get(), 0xFFFFFFFF);
  EXPECT_EQ(dsp_GetCycles(dsp.get()), 0xFFFFFFFFu);
  EXPECT_EQ(StateOf(dsp.get()).cycles, 0xFFFFFFFFu);
}

TEST(DspDestroy, NullHandleIsAccepted) {
  dsp_Destroy(nullptr);
  Handle dsp = dsptest::BareCore();
  EXPECT_EQ(dsp_GetCycles(dsp.get()), 0u);  // other handles are not disturbed
}

// A buffer entry without its array ends the process with a message; an empty one is accepted.
int CreateWithNullBuffer(uint32_t end) {
  DspMapEntry entry{};
  // With first at 0x10, an end of 0x10 makes an empty range and 0x11 a range of one word, which is
  // the smallest that needs an array.
  entry.first = 0x10;
  entry.end = end;
  entry.buffer = nullptr;
  DspConfig config{};
  config.p_entries = &entry;
  config.p_count = 1;
  DspHandle* handle = dsp_Create(&config);
  // In the empty case nothing matches address 0x10, so the read gives 0 and does not go through
  // the null pointer. That 0 is what the caller checks.
  uint32_t word = dsp_ReadMemory(handle, DSP_SPACE_P, 0x10);
  dsp_Destroy(handle);
  return int(word);
}

// A callback entry with a missing callback ends the process with a message.
int CreateWithMissingCallback(bool missing_read) {
  CallbackDevice device;
  DspMapEntry entry{};
  entry.first = 0;
  entry.end = 4;
  entry.kind = DSP_MAP_CALLBACK;
  // The device lives on this function's stack, so the handle is destroyed before the function
  // returns.
  entry.context = &device;
  entry.read = missing_read ? nullptr : &CallbackDevice::Read;
  entry.write = nullptr;  // the read test comes first
  DspConfig config{};
  config.y_entries = &entry;
  config.y_count = 1;
  DspHandle* handle = dsp_Create(&config);
  dsp_Destroy(handle);
  return 0;
}

#ifdef _WIN32
// The process exits in these cases, so on Windows each runs in a child process. The case name must
// match the string given to RunChild.
KV_CHILD_CASE(DspCreateWithoutRead) {
  return CreateWithMissingCallback(true);
}
KV_CHILD_CASE(DspCreateWithoutWrite) {
  return CreateWithMissingCallback(false);
}
KV_CHILD_CASE(DspCreateWithoutBuffer) {
  return CreateWithNullBuffer(0x11);
}
#endif

TEST(DspCreate, BufferEntryWithoutItsArrayEndsTheProcess) {
  EXPECT_EQ(CreateWithNullBuffer(0x10), 0);  // an empty range needs no array
#ifdef _WIN32
  kvtest::ChildResult result = kvtest::RunChild("DspCreateWithoutBuffer");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 3u);
  // The child's error output must be this one line and nothing else, whereas EXPECT_EXIT below
  // looks for the text as a pattern within the output.
  EXPECT_EQ(kvtest::Lines(result.standardError),
            std::vector<std::string>{"buffer must not be null"});
#else
  EXPECT_EXIT(CreateWithNullBuffer(0x11), ::testing::ExitedWithCode(3), "buffer must not be null");
#endif
}

TEST(DspCreate, CallbackEntryWithoutCallbacksEndsTheProcess) {
  // The child name is used on Windows alone; elsewhere EXPECT_EXIT calls the function directly
  // with missing_read.
  struct Case {
    bool missing_read;
    const char* child;
    const char* message;
  };
  const Case cases[] = {
      {true, "DspCreateWithoutRead", "callback read must not be null"},
      {false, "DspCreateWithoutWrite", "callback write must not be null"},
  };
  for (const Case& c : cases) {
#ifdef _WIN32
    kvtest::ChildResult result = kvtest::RunChild(c.child);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exitCode, 3u);
    EXPECT_EQ(kvtest::Lines(result.standardError), std::vector<std::string>{c.message});
#else
    EXPECT_EXIT(CreateWithMissingCallback(c.missing_read), ::testing::ExitedWithCode(3), c.message);
#endif
  }
}

}  // namespace
