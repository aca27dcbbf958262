// Tests of branches, jumps, subroutine calls, bit-test branches, returns and IFcc: single
// transfers checked after one step and after one block, programs to STOP on both paths, and a
// long interrupt whose vector calls a handler that returns with RTI.
#include <gtest/gtest.h>

#include <vector>

#include "dsp/emit/emit.h"
#include "tests/dsp/emit/program_harness.h"

namespace {

using dsptest::kExtensionWord;
using dsptest::kNop;
using dsptest::kStop;
using dsptest::Machine;
using dsptest::MapPreset;
using dsptest::MovecInto;
using dsptest::Program;
using dsptest::ProgramCase;
using dsptest::ProgramWord;

constexpr uint32_t kSr = 0xC00300;
constexpr uint32_t kZ = 0x04, kN = 0x08, kU = 0x10, kE = 0x20, kV = 0x02, kC = 0x01;

// One transfer instruction at an address, run by one step and by one block from there.
struct TransferCase {
  const char* name;
  Program program;
  uint32_t at;
  std::vector<std::pair<uint32_t, uint32_t>> before;
  uint32_t irq_state;
  uint32_t pc_after;
  std::vector<std::pair<uint32_t, uint32_t>> after;  // registers
  uint32_t irq_state_after;
  std::vector<uint32_t> ssh_after = {};  // stack entries 1.. (SSH halves)
};

Program BranchAt(uint32_t word, int kind, const char* note) {
  return {{word, kind, note}};
}

void RunTransferCases(const std::vector<TransferCase>& cases) {
  for (const TransferCase& c : cases) {
    for (bool steps : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (steps ? " (step)" : " (block)"));
      // P at the top of the address space only for the cases that wrap (the code cache has
      // an entry for every P address).
      std::vector<uint32_t> low(0x1000, 0), high(0x100, 0), x(0x100, 0);
      dsptest::MapBuilder map;
      map.Buffer(DSP_SPACE_P, 0, 0x1000, low.data());
      if (c.at >= 0xFFFF00) map.Buffer(DSP_SPACE_P, 0xFFFF00, 0x1000000, high.data());
      map.Buffer(DSP_SPACE_X, 0, 0x100, x.data());
      dsptest::Handle handle = map.Create();
      for (size_t i = 0; i < c.program.size(); ++i) {
        dsp_WriteMemory(handle.get(), DSP_SPACE_P, (c.at + uint32_t(i)) & 0xFFFFFF,
                        c.program[i].word);
      }
      DspState state = dsptest::StateOf(handle.get());
      state.pc = c.at;
      state.irq_state = uint8_t(c.irq_state);
      if (c.irq_state != 0) {
        // An interrupt sequence under way whose vector lies elsewhere: the service after the
        // instruction leaves irq_state as the instruction left it.
        state.irq_countdown = 3;
        state.irq_vector = 0x800;
      }
      for (const auto& [code, value] : c.before) state.regs[code] = value;
      // The top entry is the one the mirrors show.
      const uint32_t sp = state.regs[DSP_REG_SP] & 15;
      state.ssh_stack[sp] = state.regs[DSP_REG_SSH];
      state.ssl_stack[sp] = state.regs[DSP_REG_SSL];
      dsp_SetState(handle.get(), &state);
      if (steps) {
        dsp_Step(handle.get());
      } else {
        dsp_Run(handle.get(), 1);
      }
      state = dsptest::StateOf(handle.get());
      EXPECT_EQ(state.pc, c.pc_after);
      EXPECT_EQ(state.irq_state, c.irq_state_after);
      for (const auto& [code, value] : c.after) {
        EXPECT_EQ(state.regs[code], value) << "register " << code;
      }
      for (size_t i = 0; i < c.ssh_after.size(); ++i) {
        EXPECT_EQ(state.ssh_stack[i + 1], c.ssh_after[i]) << "stack entry " << i + 1;
      }
    }
  }
}

TEST(DspBranches, TransferFormsTakeTheirTargetsReturnAddressesAndFallAdvances) {
  const uint32_t kState = 0;
  std::vector<TransferCase> cases = {
      {"bra -256 at 0x10 wraps below 0",
       BranchAt(0x050E00, 26, "bra -256"),
       0x10,
       {},
       kState,
       0xFFFF10,
       {},
       0},
      {"bra xxxx 0xffffff at 0",
       {{0x0D10C0, 27, "bra xxxx"}, {0xFFFFFF, kExtensionWord, "  -1"}},
       0,
       {},
       kState,
       0xFFFFFF,
       {},
       0},
      {"bsr xxx at 0xffffff pushes 0",
       BranchAt(0x050802, 28, "bsr +2"),
       0xFFFFFF,
       {{DSP_REG_SR, kSr}},
       kState,
       0x000001,
       {{DSP_REG_SP, 1}, {DSP_REG_SSH, 0}, {DSP_REG_SSL, kSr}},
       0,
       {0}},
      {"bcc not taken moves by 1",
       BranchAt(0x05A404, 24, "beq +4"),
       0x20,
       {{DSP_REG_SR, kSr}},
       kState,
       0x21,
       {},
       0},
      {"bcc xxxx not taken moves by 2",
       {{0x0D104A, 25, "beq xxxx"}, {0x10, kExtensionWord, "  +16"}},
       0x20,
       {{DSP_REG_SR, kSr}},
       kState,
       0x22,
       {},
       0},
      {"bcc rn taken adds rn",
       BranchAt(0x0D1842 | 1 << 8, 30, "bne r1"),
       0x20,
       {{DSP_REG_SR, kSr}, {DSP_REG_R0 + 1, 0x30}},
       kState,
       0x50,
       {},
       0},
      {"jmp xxx", BranchAt(0x0C0ABC, 39, "jmp $abc"), 0x20, {}, kState, 0xABC, {}, 0},
      {"jscc (r0)+ false still updates r0",
       BranchAt(0x0BC0A2 | 0x18 << 8, 42, "jscc eq? jsne (r0)+"),
       0x20,
       {{DSP_REG_SR, kSr | kZ}, {DSP_REG_R0, 0x40}, {DSP_REG_M0, 0xFFFFFF}},
       kState,
       0x21,
       {{DSP_REG_R0, 0x41}, {DSP_REG_SP, 0}},
       0},
      {"jscc absolute taken pushes pc + 2",
       {{0x0BC0A2 | 0x30 << 8, 42, "jsne xxxx"}, {0x123, kExtensionWord, "  target"}},
       0x20,
       {{DSP_REG_SR, kSr}},
       kState,
       0x123,
       {{DSP_REG_SP, 1}, {DSP_REG_SSH, 0x22}},
       0,
       {0x22}},
      {"jscc absolute false moves by 2",
       {{0x0BC0A2 | 0x30 << 8, 42, "jsne xxxx"}, {0x123, kExtensionWord, "  target"}},
       0x20,
       {{DSP_REG_SR, kSr | kZ}},
       kState,
       0x22,
       {{DSP_REG_SP, 0}},
       0},
      {"jsr with irq_state 2 pushes nothing",
       BranchAt(0x0D0100, 43, "jsr $100"),
       0x20,
       {{DSP_REG_SR, kSr}},
       2,
       0x100,
       {{DSP_REG_SP, 0}},
       1},
      {"jsr with irq_state 1 pushes",
       BranchAt(0x0D0100, 43, "jsr $100"),
       0x20,
       {{DSP_REG_SR, kSr}},
       1,
       0x100,
       {{DSP_REG_SP, 1}, {DSP_REG_SSH, 0x21}},
       1,
       {0x21}},
      {"a false jscc with irq_state 2 gives back the pushed entry",
       BranchAt(0x0FA100, 41, "jseq $100"),
       0x20,
       {{DSP_REG_SR, kSr}, {DSP_REG_SP, 1}},
       2,
       0x21,
       {{DSP_REG_SP, 0}},
       1},
      {"brset bit 24 is never taken",
       {{0x0CC0A0 | DSP_REG_X0 << 8 | 24, 74, "brset #24,x0"}, {0x10, kExtensionWord, "  +16"}},
       0x20,
       {{DSP_REG_X0, 0xFFFFFF}},
       kState,
       0x22,
       {},
       0},
      {"brclr bit 31 is always taken",
       {{0x0CC080 | DSP_REG_X0 << 8 | 31, 69, "brclr #31,x0"}, {0x10, kExtensionWord, "  +16"}},
       0x20,
       {{DSP_REG_X0, 0xFFFFFF}},
       kState,
       0x30,
       {},
       0},
      {"brclr ssh pops when taken",
       {{0x0CC080 | DSP_REG_SSH << 8 | 0, 69, "brclr #0,ssh"}, {0x10, kExtensionWord, "  +16"}},
       0x20,
       {{DSP_REG_SP, 2}},
       kState,
       0x30,
       {{DSP_REG_SP, 1}},
       0},
      {"brset ssh pops when not taken",
       {{0x0CC0A0 | DSP_REG_SSH << 8 | 0, 74, "brset #0,ssh"}, {0x10, kExtensionWord, "  +16"}},
       0x20,
       {{DSP_REG_SP, 2}},
       kState,
       0x22,
       {{DSP_REG_SP, 1}},
       0},
      {"jclr ssh pops as the branch forms do",
       {{0x0AC000 | DSP_REG_SSH << 8 | 0, 89, "jclr #0,ssh"}, {0x300, kExtensionWord, "  $300"}},
       0x20,
       {{DSP_REG_SP, 2}},
       kState,
       0x300,
       {{DSP_REG_SP, 1}},
       0},
      {"jsclr x:aa taken pushes pc + 2",
       {{0x0B0080 | 5 << 8 | 3, 96, "jsclr #3,x:5"}, {0x300, kExtensionWord, "  $300"}},
       0x20,
       {{DSP_REG_SR, kSr}},
       kState,
       0x300,
       {{DSP_REG_SP, 1}, {DSP_REG_SSH, 0x22}},
       0,
       {0x22}},
      {"rti restores lf, fv and the mask",
       BranchAt(0x000004, 154, "rti"),
       0x20,
       {{DSP_REG_SR, 0x000000}, {DSP_REG_SP, 1}, {DSP_REG_SSH, 0x77}, {DSP_REG_SSL, 0x018305}},
       kState,
       0x77,
       {{DSP_REG_SR, 0x018305}, {DSP_REG_SP, 0}},
       0},
  };
  RunTransferCases(cases);
}

// NR, NN, CC, CS and GT through bcc: X0 = 1 when taken.
TEST(DspBranches, ConditionTruthTable) {
  struct Condition {
    const char* name;
    uint32_t cc;
    uint32_t sr_bits;
    bool taken;
  };
  const Condition conditions[] = {
      {"nr with z, u, e clear", 12, 0, true},
      {"nn with z, u, e clear", 4, 0, false},
      {"nr with e set", 12, kE, false},
      {"nn with e set", 4, kE, true},
      {"nr with u set", 12, kU, false},
      {"nr with z set whatever u and e", 12, kZ | kU | kE, true},
      {"cc with c clear", 0, 0, true},
      {"cs with c clear", 8, 0, false},
      {"cc with c set", 0, kC, false},
      {"cs with c set", 8, kC, true},
      {"gt false with z even if n = v", 7, kZ | kN | kV, false},
      {"gt with n = v", 7, kN | kV, true},
      {"lt with n xor v", 9, kN, true},
  };
  std::vector<ProgramCase> cases;
  for (const Condition& c : conditions) {
    // bcc +2 over "move a0,x0" (A0 = 0); X0 starts 1 (kept when taken).
    cases.push_back({c.name,
                     {{0x050402 | c.cc << 12, 24, "bcc +2"},
                      {0x200000 | DSP_REG_A0 << 13 | DSP_REG_X0 << 8, 0, "move a0,x0"},
                      kStop},
                     {{DSP_REG_SR, kSr | c.sr_bits}, {DSP_REG_X0, 1}, {DSP_REG_A0, 0}},
                     {{DSP_REG_X0, c.taken ? 1u : 0u}},
                     0});
  }
  dsptest::RunProgramCases(cases, MapPreset::Buffers);
}

TEST(DspBranches, NestedCallsKeepTheStackAndItsMirrors) {
  // 0: bsr +4; stop. 4: bsr +4; rts. 8: bsr +4; rts. 12: sp and ssl into x0 and y0; rts.
  ProgramCase c{"three nested bsr and rts",
                {{0x050804, 28, "bsr +4"},
                 kStop,
                 kNop,
                 kNop,
                 {0x050804, 28, "bsr +4"},
                 {0x00000C, 155, "rts"},
                 kNop,
                 kNop,
                 {0x050804, 28, "bsr +4"},
                 {0x00000C, 155, "rts"},
                 kNop,
                 kNop,
                 MovecInto(DSP_REG_SP, DSP_REG_X0, "movec sp,x0"),
                 MovecInto(DSP_REG_SSL, DSP_REG_Y0, "movec ssl,y0"),
                 {0x00000C, 155, "rts"}},
                {{DSP_REG_SR, kSr}},
                {{DSP_REG_X0, 3}, {DSP_REG_Y0, kSr}, {DSP_REG_SP, 0}},
                0};
  dsptest::RunProgramCases({c}, MapPreset::Buffers);
  // The stack and the mirrors while three calls are open.
  Machine machine(MapPreset::Buffers);
  machine.Load(c.program);
  machine.SetRegisters({{DSP_REG_SR, kSr}});
  for (int i = 0; i < 3; ++i) dsp_Step(machine.dsp());
  DspState state = dsptest::StateOf(machine.dsp());
  EXPECT_EQ(state.pc, 12u);
  EXPECT_EQ(state.regs[DSP_REG_SP], 3u);
  EXPECT_EQ(state.regs[DSP_REG_SSH], 9u);
  EXPECT_EQ(state.regs[DSP_REG_SSL], kSr);
  EXPECT_EQ(state.ssh_stack[1], 1u);
  EXPECT_EQ(state.ssh_stack[2], 5u);
  EXPECT_EQ(state.ssh_stack[3], 9u);
}

TEST(DspBranches, LongInterruptWithJsrAtTheVectorReturnsThroughRti) {
  // Main: trap, nops (the sequence takes a few instructions to reach the vector) and stop; the trap
  // vector (VBA + 8) holds jsr $140; the handler moves 7 into x0 and returns with rti.
  Program program(0x142, kNop);
  program[0] = {0x000006, 162, "trap"};
  program[8] = kStop;
  program[0x108] = {0x0D0140, 43, "jsr $140"};
  program[0x140] = {0x200000 | DSP_REG_A0 << 13 | DSP_REG_X0 << 8, 0, "move a0,x0"};
  program[0x141] = {0x000004, 154, "rti"};
  ProgramCase c{"trap into a long interrupt",
                program,
                {{DSP_REG_SR, kSr}, {DSP_REG_VBA, 0x100}, {DSP_REG_A0, 7}},
                {{DSP_REG_X0, 7}, {DSP_REG_SP, 0}, {DSP_REG_SR, kSr, 0xFFFF00}},
                0};
  dsptest::RunProgramCases({c}, MapPreset::Buffers);
}

TEST(DspBranches, IfccSelectsTheOperationsResultAndIfccUItsFlags) {
  struct IfCase {
    const char* name;
    uint32_t word;
    uint32_t sr;
    uint32_t a1_after;
    uint32_t sr_after;
  };
  // add x0,a (x0 = 1) under eq: taken with Z set.
  const IfCase cases[] = {
      {"ifeq false leaves a and sr", 0x202A40, kSr, 0x000010, kSr},
      {"ifeq true changes a, never sr", 0x202A40, kSr | kZ, 0x000011, kSr | kZ},
      {"ifeq.u true takes the flags", 0x203A40, kSr | kZ, 0x000011, kSr | kU},
      {"ifeq.u false keeps sr", 0x203A40, kSr, 0x000010, kSr},
  };
  std::vector<ProgramCase> programs;
  for (const IfCase& c : cases) {
    programs.push_back({c.name,
                        {{c.word, 0, "add x0,a ifcc"}, kStop},
                        {{DSP_REG_SR, c.sr},
                         {DSP_REG_X0, 1},
                         {DSP_REG_A1, 0x10},
                         {DSP_REG_A0, 0},
                         {DSP_REG_A2, 0}},
                        {{DSP_REG_A1, c.a1_after}, {DSP_REG_SR, c.sr_after, 0xFF}},
                        0});
  }
  dsptest::RunProgramCases(programs, MapPreset::Buffers);
}

// Pending condition codes across a bit-test subroutine form (the push folds them on the taken
// path only) and across bit tests of X memory at pp and ea, whose read a callback sees either
// way.
TEST(DspBranches, BitTestCallsSeeTheFlagsOfTheInstructionBefore) {
  std::vector<ProgramCase> cases;
  for (bool taken : {true, false}) {
    Program program(0x12, kNop);
    program[0] = {0x200040, 0, "add x0,a"};
    // bsclr #0,x0 is taken when X0 is even, bsset #0,x0 when it is odd: here X0 = 1.
    program[1] = taken ? ProgramWord{0x0DC0A0 | DSP_REG_X0 << 8, 84, "bsset #0,x0"}
                       : ProgramWord{0x0DC080 | DSP_REG_X0 << 8, 79, "bsclr #0,x0"};
    program[2] = {0x10, kExtensionWord, "  +16"};
    program[3] = MovecInto(DSP_REG_SR, DSP_REG_Y1, "movec sr,y1");
    program[4] = kStop;
    program[0x11] = MovecInto(DSP_REG_SSL, DSP_REG_Y1, "movec ssl,y1");
    program.push_back(kStop);
    // A1 = 0x800000 + 1 is negative: N set by the add.
    cases.push_back(
        {taken ? "bsset taken pushes the add's flags" : "bsclr untaken keeps them",
         program,
         {{DSP_REG_SR, kSr}, {DSP_REG_X0, 1}, {DSP_REG_A1, 0x7FFFFF}, {DSP_REG_A2, 0xFF}},
         {{DSP_REG_Y1, kSr | kN, 0xFFFF0F}},
         0});
  }
  dsptest::RunProgramCases(cases, MapPreset::Buffers);
}

TEST(DspBranches, BitTestsOfPeripheralsReadWhetherOrNotTaken) {
  for (bool set : {false, true}) {
    SCOPED_TRACE(set ? "brset" : "brclr");
    // brset / brclr #0,x:$ffffc5 over the APU map, where the callback range logs the read.
    Program program = {{(set ? 0x0CC020u : 0x0CC000u) | 5 << 8, set ? 72 : 67, "br #0,x:pp"},
                       {0x3, kExtensionWord, "  +3"},
                       kNop,
                       kStop};
    Machine machine(MapPreset::Apu);
    machine.Load(program);
    const dsptest::Outcome blocks = dsptest::RunBlocks(machine);
    Machine stepped(MapPreset::Apu);
    stepped.Load(program);
    const dsptest::Outcome steps = dsptest::RunSteps(stepped);
    EXPECT_EQ(dsptest::CompareOutcomes(blocks, steps), "");
    EXPECT_EQ(blocks.log.size(), 1u);
  }
}

}  // namespace
