// Tests of the parallel data ALU and the deferred condition codes: one table of operations run
// as parallel instructions without a move on both paths, sequences that show when pending
// flags are folded, replaced or dropped, and a count of the E U N Z calls a block emits.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/emit/emit.h"
#include "tests/dsp/emit/program_harness.h"

namespace {

using dsptest::MapPreset;
using dsptest::ProgramCase;
using dsptest::RegisterValue;

constexpr uint32_t kSr = 0xC00300;        // reset SR: interrupts masked
constexpr uint32_t kSm = kSrSaturation;   // arithmetic saturation
constexpr uint32_t kRm = kSrRounding;     // two's-complement rounding
constexpr uint32_t kS0 = kSrScaleDown;
constexpr uint32_t kS1 = kSrScaleUp;

void AddAccumulator(std::vector<std::pair<uint32_t, uint32_t>>& out, uint32_t acc, uint64_t v) {
  out.push_back({DSP_REG_A2 + acc, uint32_t(v >> 48) & 0xFF});
  out.push_back({DSP_REG_A1 + acc, uint32_t(v >> 24) & 0xFFFFFF});
  out.push_back({DSP_REG_A0 + acc, uint32_t(v) & 0xFFFFFF});
}

void ExpectAccumulator(std::vector<RegisterValue>& out, uint32_t acc, uint64_t v) {
  out.push_back({DSP_REG_A2 + acc, uint32_t(v >> 48) & 0xFF});
  out.push_back({DSP_REG_A1 + acc, uint32_t(v >> 24) & 0xFFFFFF});
  out.push_back({DSP_REG_A0 + acc, uint32_t(v) & 0xFFFFFF});
}

// One operation: the low byte of 0x2000xx, the registers before (X and Y as 48-bit pairs),
// the accumulators after and the condition code byte of SR after (the rest of SR is kept).
struct AluCase {
  const char* name;
  uint8_t low;
  uint64_t a, b, x, y;
  uint32_t sr;
  uint64_t a_out, b_out;
  uint8_t ccr_out;
};

TEST(DspParallelAlu, EachOperationGivesItsResultAndConditionCodes) {
  const uint64_t kMin = 0x80000000000000;
  const AluCase cases[] = {
      {"cmp equal", 0x05, 0x00123456000000, 0x00123456000000, 0, 0, kSr, 0x00123456000000,
       0x00123456000000, 0x14},
      {"cmp below", 0x05, 0x00100000000000, 0x00200000000000, 0, 0, kSr, 0x00100000000000,
       0x00200000000000, 0x19},
      {"add carry", 0x10, 0xFFFFFFFFFFFFFF, 0x00000000000001, 0, 0, kSr, 0, 1, 0x15},
      {"add overflow", 0x10, 0x7FFFFFFFFFFFFF, 0x00000000000001, 0, 0, kSr, kMin, 1, 0x7A},
      {"add overflow saturated", 0x10, 0x007FFFFFFFFFFF, 0x00000000000001, 0, 0, kSr | kSm,
       0x007FFFFFFFFFFF, 1, 0x42},
      {"neg of the minimum", 0x36, kMin, 0, 0, 0, kSr, kMin, 0, 0x7A},
      {"neg of one", 0x36, 0x00000001000000, 0, 0, 0, kSr, 0xFFFFFFFF000000, 0, 0x18},
      {"abs of the minimum", 0x26, kMin, 0, 0, 0, kSr, kMin, 0, 0x7A},
      {"abs of minus one", 0x26, 0xFFFFFFFFFFFFFF, 0, 0, 0, kSr, 1, 0, 0x10},
      {"rnd convergent tie to even zero", 0x11, 0x00000000800000, 0, 0, 0, kSr, 0, 0, 0x14},
      {"rnd convergent tie up to even", 0x11, 0x00000001800000, 0, 0, 0, kSr, 0x00000002000000,
       0, 0x10},
      {"rnd convergent above a tie", 0x11, 0x00000001800001, 0, 0, 0, kSr, 0x00000002000000, 0,
       0x10},
      {"rnd two's complement", 0x11, 0x00000000800000, 0, 0, 0, kSr | kRm, 0x00000001000000, 0,
       0x10},
      {"rnd into bit 47", 0x11, 0x007FFFFF800000, 0, 0, 0, kSr, 0x00800000000000, 0, 0x20},
      {"rnd into the sign", 0x11, 0x7FFFFFFF800000, 0, 0, 0, kSr, kMin, 0, 0x7A},
      {"rnd scale down", 0x11, 0x00000001000000, 0, 0, 0, kSr | kS0, 0, 0, 0x14},
      {"rnd scale up", 0x11, 0x00000000400000, 0, 0, 0, kSr | kS1, 0, 0, 0x14},
      {"rnd with both scaling bits rounds as scale up", 0x11, 0x00000000C00000, 0, 0, 0,
       kSr | kS0 | kS1, 0x00000001000000, 0, 0x00},
      {"clr keeps C and L", 0x13, 0x12345678ABCDEF, 0, 0, 0, kSr | 0x6B, 0, 0, 0x55},
      {"max of equal values transfers", 0x1D, 0x00100000000000, 0x00100000000000, 0, 0,
       kSr | 0x03, 0x00100000000000, 0x00100000000000, 0x42},
      {"max keeps a greater B", 0x1D, 0x00100000000000, 0x00200000000000, 0, 0, kSr,
       0x00100000000000, 0x00200000000000, 0x01},
      {"maxm transfers A with its sign", 0x15, 0xFFE00000000000, 0x00100000000000, 0, 0, kSr,
       0xFFE00000000000, 0xFFE00000000000, 0x00},
      {"asl into the sign", 0x32, 0x40000000000000, 0, 0, 0, kSr, kMin, 0, 0x7A},
      {"asr of one", 0x22, 1, 0, 0, 0, kSr, 0, 0, 0x15},
      {"lsr of A1 = 1", 0x23, 0x12000001345678, 0, 0, 0, kSr, 0x12000000345678, 0, 0x05},
      {"rol of A1 = 0x800000 with C", 0x37, 0x00800000000000, 0, 0, 0, kSr | 0x01,
       0x00000001000000, 0, 0x01},
      {"and with a zero A1", 0x46, 0x12000000345678, 0, 0x000000FFFFFF, 0, kSr | 0x30,
       0x12000000345678, 0, 0x34},
      {"mpy of 0x800000 squared", 0x80, 0, 0, 0x000000800000, 0, kSr, 0x00800000000000, 0, 0x20},
      {"mpy of 0x800000 squared saturated", 0x80, 0, 0, 0x000000800000, 0, kSr | kSm,
       0x007FFFFFFFFFFF, 0, 0x42},
      {"mac adds the product", 0x82, 0x00100000000000, 0, 0x000000400000, 0, kSr,
       0x00300000000000, 0, 0x10},
      {"add x", 0x20, 0x00000000000001, 0, 0x000001000002, 0, kSr, 0x00000001000003, 0, 0x10},
      {"sub y borrows", 0x34, 0, 0, 0, 0x000000000001, kSr, 0xFFFFFFFFFFFFFF, 0, 0x19},
      {"tfr b to a", 0x01, 0x1, 0x00555555000000, 0, 0, kSr | 0x04, 0x00555555000000,
       0x00555555000000, 0x04},
      {"undefined byte 04", 0x04, 0x123, 0x456, 0, 0, kSr | 0x2F, 0x123, 0x456, 0x2F},
      {"undefined byte 08", 0x08, 0x123, 0x456, 0, 0, kSr | 0x2F, 0x123, 0x456, 0x2F},
      {"undefined byte 0C", 0x0C, 0x123, 0x456, 0, 0, kSr | 0x2F, 0x123, 0x456, 0x2F},
  };
  std::vector<ProgramCase> programs;
  for (const AluCase& c : cases) {
    ProgramCase program;
    program.name = c.name;
    program.program = {{0x200000u | c.low, 0, c.name}, dsptest::kStop};
    AddAccumulator(program.before, kAccumulatorA, c.a);
    AddAccumulator(program.before, kAccumulatorB, c.b);
    program.before.push_back({DSP_REG_X1, uint32_t(c.x >> 24) & 0xFFFFFF});
    program.before.push_back({DSP_REG_X0, uint32_t(c.x) & 0xFFFFFF});
    program.before.push_back({DSP_REG_Y1, uint32_t(c.y >> 24) & 0xFFFFFF});
    program.before.push_back({DSP_REG_Y0, uint32_t(c.y) & 0xFFFFFF});
    program.before.push_back({DSP_REG_SR, c.sr});
    ExpectAccumulator(program.after, kAccumulatorA, c.a_out);
    ExpectAccumulator(program.after, kAccumulatorB, c.b_out);
    program.after.push_back({DSP_REG_SR, (c.sr & ~0xFFu) | c.ccr_out});
    program.cycles = 0;
    programs.push_back(program);
  }
  dsptest::RunProgramCases(programs, MapPreset::Buffers);
}

// MOVEC between SR and X0 or Y0 (W = 0 reads SR into the register).
constexpr dsptest::ProgramWord kSrToX0 = {0x0444B9, 124, "movec sr,x0"};
constexpr dsptest::ProgramWord kSrToY0 = {0x0446B9, 124, "movec sr,y0"};
constexpr dsptest::ProgramWord kX0ToSr = {0x04C4B9, 124, "movec x0,sr"};
constexpr dsptest::ProgramWord kAddBA = {0x200010, 0, "add b,a"};
constexpr dsptest::ProgramWord kAddX0A = {0x200040, 0, "add x0,a"};

TEST(DspConditionCodes, PendingFlagsAreFoldedReplacedAndDroppedInOrder) {
  const uint64_t kMax = 0x7FFFFFFFFFFFFF;
  std::vector<ProgramCase> cases;
  {
    // The read sees the second ADD only: the first carries to zero, the second does not.
    ProgramCase c{"add, add, read", {kAddBA, kAddBA, kSrToX0, dsptest::kStop}, {}, {}, 0};
    AddAccumulator(c.before, 0, 0xFFFFFFFFFFFFFF);
    AddAccumulator(c.before, 1, 1);
    c.before.push_back({DSP_REG_SR, kSr});
    c.after.push_back({DSP_REG_X0, kSr | 0x10});
    cases.push_back(c);
  }
  {
    ProgramCase c{"add then a write of SR", {kAddBA, kX0ToSr, dsptest::kStop}, {}, {}, 0};
    AddAccumulator(c.before, 0, kMax);
    AddAccumulator(c.before, 1, 1);
    c.before.push_back({DSP_REG_X0, kSr | 0x01});
    c.before.push_back({DSP_REG_SR, kSr});
    c.after.push_back({DSP_REG_SR, kSr | 0x01});
    cases.push_back(c);
  }
  {
    // A clamp sets V and L when read; the next non-clamping ADD clears V, L stays.
    ProgramCase c{"sm clamp then a non-clamping add",
                  {{0x200080, 0, "mpy x0,x0,a"}, kSrToY0, kAddBA, dsptest::kStop},
                  {},
                  {},
                  0};
    AddAccumulator(c.before, 1, 0);
    c.before.push_back({DSP_REG_X0, 0x800000});
    c.before.push_back({DSP_REG_SR, kSr | kSm});
    c.after.push_back({DSP_REG_Y0, kSr | kSm | 0x42});
    c.after.push_back({DSP_REG_SR, kSr | kSm | 0x40});
    cases.push_back(c);
  }
  {
    // A compare never merges the saturation flag of an earlier clamp: V is the compare's
    // own; L keeps the clamp's, as it would had SR been read in between.
    ProgramCase c{"compare after a clamp",
                  {{0x200080, 0, "mpy x0,x0,a"}, {0x20000D, 0, "cmp a,b"}, dsptest::kStop},
                  {},
                  {},
                  0};
    AddAccumulator(c.before, 1, 0x007FFFFFFFFFFF);
    c.before.push_back({DSP_REG_X0, 0x800000});
    c.before.push_back({DSP_REG_SR, kSr | kSm});
    c.after.push_back({DSP_REG_SR, kSr | kSm | 0x54});
    cases.push_back(c);
  }
  {
    // L is sticky: an overflow seen once stays in L through later folds.
    ProgramCase c{"sticky L", {kAddBA, kSrToX0, kAddBA, dsptest::kStop}, {}, {}, 0};
    AddAccumulator(c.before, 0, kMax);
    AddAccumulator(c.before, 1, 0x01000000);
    c.before.push_back({DSP_REG_SR, kSr});
    c.after.push_back({DSP_REG_SR, kSr | 0x40, 0xFFFFC3});
    cases.push_back(c);
  }
  {
    // ...also when the overflowing record is replaced before anything reads SR.
    ProgramCase c{"sticky L of a replaced record", {kAddBA, kAddBA, dsptest::kStop}, {}, {}, 0};
    AddAccumulator(c.before, 0, kMax);
    AddAccumulator(c.before, 1, 0x01000000);
    c.before.push_back({DSP_REG_SR, kSr});
    c.after.push_back({DSP_REG_SR, kSr | 0x40, 0xFFFFC3});
    cases.push_back(c);
  }
  {
    // AND keeps C: the carry of the ADD before it, as the family manual says.
    ProgramCase c{"add then and keeps the add's carry",
                  {kAddBA, {0x200046, 0, "and x0,a"}, dsptest::kStop},
                  {},
                  {},
                  0};
    AddAccumulator(c.before, 0, 0xFFFFFFFFFFFFFF);
    AddAccumulator(c.before, 1, 0x00000001000000);
    c.before.push_back({DSP_REG_X0, 0xFFFFFF});
    c.before.push_back({DSP_REG_SR, kSr});
    c.after.push_back({DSP_REG_SR, kSr | 0x01, 0xFFFFC1});
    cases.push_back(c);
  }
  {
    // TFR records nothing: the TST stays pending and gives the flags.
    ProgramCase c{"tfr after tst", {{0x200003, 0, "tst a"}, {0x200009, 0, "tfr a,b"}, dsptest::kStop},
                  {}, {}, 0};
    AddAccumulator(c.before, 0, 0);
    AddAccumulator(c.before, 1, 0x00400000000000);
    c.before.push_back({DSP_REG_SR, kSr | 0x02});
    c.after.push_back({DSP_REG_SR, kSr | 0x14});
    cases.push_back(c);
  }
  {
    // Class II with ADD X0,A and X0 = 0: the sum (the old A) wins over the moved X0.
    ProgramCase c{"class II keeps the sum", {{0x081840, 0, "add x0,a  a,x:(r0)+ x0,a"},
                  dsptest::kStop}, {}, {}, 0};
    AddAccumulator(c.before, 0, 0x00123456000000);
    c.before.push_back({DSP_REG_X0, 0});
    c.before.push_back({DSP_REG_R0, 0x10});
    ExpectAccumulator(c.after, 0, 0x00123456000000);
    c.after.push_back({DSP_REG_R0, 0x11});
    cases.push_back(c);
  }
  dsptest::RunProgramCases(cases, MapPreset::Buffers);
}

// The E U N Z calls in a block compiled from the words.
int ResultFlagCalls(const std::vector<uint32_t>& words) {
  std::vector<uint32_t> program(64, 0x000087);
  for (size_t i = 0; i < words.size(); ++i) program[i] = words[i];
  dsptest::Handle dsp = dsptest::MapBuilder().Buffer(DSP_SPACE_P, 0, 64, program.data()).Create();
  std::vector<uint64_t> calls;
  dsptest::CompileBlockAtZero(dsp.get(), &calls);
  int count = 0;
  for (uint64_t address : calls) {
    count += address == uint64_t(reinterpret_cast<uintptr_t>(&dsp_SetResultFlags));
  }
  return count;
}

TEST(DspConditionCodes, OnlyTheLastResultBeforeAReadIsComputed) {
  EXPECT_EQ(ResultFlagCalls({kAddBA.word, kAddBA.word, kSrToX0.word}), 1);
  EXPECT_EQ(ResultFlagCalls({kAddBA.word, kAddX0A.word, kAddBA.word}), 1);
  // A run of MACs keeps C alike, so none folds the one before it.
  EXPECT_EQ(ResultFlagCalls({0x200082, 0x200082, 0x200082, 0x200082}), 1);
  // No flag-setting instruction, no call; AND keeps ADD's C, so the ADD is folded first.
  EXPECT_EQ(ResultFlagCalls({0x200000, 0x200009}), 0);
  EXPECT_EQ(ResultFlagCalls({kAddBA.word, 0x200046}), 1);
  EXPECT_EQ(ResultFlagCalls({kAddBA.word, kX0ToSr.word}), 0);
}

}  // namespace
