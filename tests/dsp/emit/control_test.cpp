// Tests of the control instructions on both execution paths, the random programs of the forms
// built so far, and the stop that names an instruction family not built yet.
#include <gtest/gtest.h>

#include <string>

#include "dsp/decode/decode.h"
#include "tests/dsp/emit/program_harness.h"

namespace {

using dsptest::kNop;
using dsptest::kStop;
using dsptest::Machine;
using dsptest::MapPreset;
using dsptest::ProgramCase;

constexpr uint32_t kSrReset = 0xC00300;

TEST(DspControl, NoOperationFormsTakeTheirCyclesAndLength) {
  const std::vector<ProgramCase> cases = {
      {"nop", {kNop, kStop}, {}, {}, 1 + 10},
      {"reset keeps every register",
       {{0x000084, 153, "reset"}, kStop},
       {{DSP_REG_R0 + 2, 0x1234}, {DSP_REG_SR, 0xC0000F}},
       {{DSP_REG_R0 + 2, 0x1234}, {DSP_REG_SR, 0xC0000F}},
       7 + 10},
      {"debug", {{0x000200, 160, "debug"}, kStop}, {}, {}, 1 + 10},
      {"debugcc", {{0x00030A, 161, "debugcc eq"}, kStop}, {}, {}, 5 + 10},
      {"pflush, pflushun, pfree",
       {{0x000003, 172, "pflush"}, {0x000001, 173, "pflushun"}, {0x000002, 174, "pfree"}, kStop},
       {},
       {},
       3 + 10},
      {"plockr and punlockr are two words",
       {{0x00000F, 176, "plockr xxxx"},
        {0x000087, dsptest::kExtensionWord, "  an address that reads as stop"},
        {0x00000E, 178, "punlockr xxxx"},
        {0x000087, dsptest::kExtensionWord, "  an address that reads as stop"},
        kStop},
       {},
       {},
       4 + 4 + 10},
      {"undecodable word", {{0x000123, 180, "undecodable"}, kStop}, {}, {}, 2 + 10},
      {"stop leaves pc after it", {kStop}, {}, {{DSP_REG_SR, kSrReset}}, 10},
  };
  dsptest::RunProgramCases(cases, MapPreset::Buffers);
  dsptest::RunProgramCases(cases, MapPreset::Apu);
}

TEST(DspControl, TrapccTestsEveryCondition) {
  // For each SR flag pattern, the conditions that hold (bit cc of the mask).
  struct Flags {
    uint32_t sr_flags;
    uint32_t holding;
  };
  auto holds = [](uint32_t sr) {
    const bool c = sr & 1, v = sr & 2, z = sr & 4, n = sr & 8, u = sr & 16, e = sr & 32,
               l = sr & 64;
    const bool tests[8] = {c, n != v, z, n, z || (!u && !e), e, l, z || (n != v)};
    uint32_t mask = 0;
    for (uint32_t cc = 0; cc < 8; ++cc) mask |= (tests[cc] ? 1u << (cc + 8) : 1u << cc);
    return mask;
  };
  for (uint32_t sr_flags :
       {0x00u, 0x01u, 0x02u, 0x04u, 0x08u, 0x0Au, 0x10u, 0x20u, 0x24u, 0x40u, 0x7Fu, 0x30u}) {
    for (uint32_t cc = 0; cc < 16; ++cc) {
      SCOPED_TRACE(testing::Message() << "sr flags " << sr_flags << ", cc " << cc);
      const bool taken = (holds(sr_flags) >> cc) & 1;
      dsptest::Machine machine(MapPreset::Buffers);
      machine.Load({{0x000010 | cc, 163, "trapcc"}, kStop});
      machine.SetRegisters({{DSP_REG_SR, 0xC00300 | sr_flags}});
      dsp_Step(machine.dsp());
      DspState state = dsptest::StateOf(machine.dsp());
      EXPECT_EQ(state.cycles, 9u);
      EXPECT_EQ(state.pc, 1u);
      // A taken trap is already being served: its pending bit was cleared by arbitration.
      EXPECT_EQ(state.irq_state, taken ? 1 : 0);
      EXPECT_EQ(state.irq_vector, taken ? 8u : 0xFFFFu);
    }
  }
}

TEST(DspControl, RandomProgramsAgreeOnBothPaths) {
  dsptest::RunRandomPrograms(1, 150, MapPreset::Buffers);
  dsptest::RunRandomPrograms(1000, 50, MapPreset::Apu);
}

// Every instruction form compiles: each table row's word (its free bits clear and set) and
// every data ALU byte of a parallel instruction, as a block and as a single step.
TEST(DspDataInstructions, EveryInstructionFormCompiles) {
  std::vector<uint32_t> words;
  const InstructionRow* table = decode_InstructionTable();
  for (uint32_t i = 0; i < decode_InstructionRowCount(); ++i) {
    words.push_back(table[i].match);
    words.push_back(table[i].match | (~table[i].mask & 0xFFFFFF));
  }
  for (uint32_t low = 0; low < 0x100; ++low) words.push_back(0x200000 | low);
  words.push_back(0x202000);  // IFcc
  for (uint32_t word : words) {
    SCOPED_TRACE(word);
    Machine machine(MapPreset::Apu);
    machine.p[0] = word;
    machine.p[1] = 0x000010;
    dsp_FlushCode(machine.dsp());
    EXPECT_GE(dsptest::CompileBlockAtZero(machine.dsp()), 1u);
  }
}

}  // namespace
