// Tests of the run loop: block sizes and the carried budget, STOP, WAIT and halt, loop bounds,
// rewritten and overlapping blocks, the single-instruction cache, interrupt sequences step by
// step, arbitration, REP and DO state loaded by the host, traps and the mode warnings.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "bench/testbench.h"
#include "tests/dsp/core/dsp_fixture.h"
#include "tests/dsp/emit/program_harness.h"

namespace {

using dsptest::CallbackDevice;
using dsptest::EngineOf;
using dsptest::Handle;
using dsptest::Machine;
using dsptest::MapBuilder;
using dsptest::MapPreset;
using dsptest::StateOf;

constexpr uint32_t kSrLoopFlag = 1u << 15;

void Load(DspHandle* dsp, void (*change)(DspState&)) {
  DspState state = StateOf(dsp);
  change(state);
  dsp_SetState(dsp, &state);
}

TEST(DspRun, BlocksHoldAtMost128InstructionsAndStopAtTheEndOfP) {
  std::vector<uint32_t> program(300, 0);  // NOP
  Handle dsp = MapBuilder().Buffer(DSP_SPACE_P, 0, 300, program.data()).Create();
  const uint32_t ends[] = {128, 256, 300};
  for (uint32_t end : ends) {
    DspState state = StateOf(dsp.get());
    state.budget_carry = 0;
    dsp_SetState(dsp.get(), &state);
    dsp_Run(dsp.get(), 1);  // one block, whatever its length
    EXPECT_EQ(StateOf(dsp.get()).pc, end);
    EXPECT_EQ(dsp_GetCycles(dsp.get()), end);
  }
  EXPECT_EQ(EngineOf(dsp.get()).block_compiles, 3u);
}

TEST(DspRun, AnOverrunIsPaidFromTheNextBudget) {
  std::vector<uint32_t> program(300, 0);
  Handle dsp = MapBuilder().Buffer(DSP_SPACE_P, 0, 300, program.data()).Create();
  dsp_Run(dsp.get(), 121);
  EXPECT_EQ(StateOf(dsp.get()).budget_carry, -7);
  dsp_Run(dsp.get(), 1000);  // 993: blocks of 128 and 44, then single steps past P
  EXPECT_EQ(dsp_GetCycles(dsp.get()), 128u + 993u);
  EXPECT_EQ(StateOf(dsp.get()).budget_carry, 0);

  dsp_Run(dsp.get(), 0);
  dsp_Run(dsp.get(), -5);
  EXPECT_EQ(dsp_GetCycles(dsp.get()), 128u + 993u);
  EXPECT_EQ(StateOf(dsp.get()).budget_carry, -5);
}

TEST(DspRun, TheCarriedBudgetHoldsNoUnusedCreditAndNeverWraps) {
  // A halt set by the host while a block runs (here by the P read of its compilation) drops
  // the credit that was left.
  CallbackDevice code;
  Handle dsp = MapBuilder().Callbacks(DSP_SPACE_P, 0, 0x200, &code).Create();
  code.halt_on_read = dsp.get();
  dsp_Run(dsp.get(), 1000);
  EXPECT_EQ(dsp_GetCycles(dsp.get()), 128u);
  EXPECT_EQ(StateOf(dsp.get()).budget_carry, 0);

  // A call while halted changes nothing.
  dsp_Run(dsp.get(), 1000);
  EXPECT_EQ(StateOf(dsp.get()).budget_carry, 0);
  EXPECT_EQ(dsp_GetCycles(dsp.get()), 128u);

  // An overrun is still owed after a halt.
  code.halt_on_read = nullptr;
  dsp_SetHalt(dsp.get(), 0);
  dsp_Run(dsp.get(), 1);
  EXPECT_EQ(StateOf(dsp.get()).budget_carry, -127);

  // Budgets add up without wrapping.
  Load(dsp.get(), [](DspState& s) { s.budget_carry = INT_MIN + 10; });
  dsp_Run(dsp.get(), -100);
  EXPECT_EQ(StateOf(dsp.get()).budget_carry, INT_MIN);
  Machine machine(MapPreset::Buffers);
  machine.Load({dsptest::kStop});
  Load(machine.dsp(), [](DspState& s) { s.budget_carry = 100; });
  dsp_Run(machine.dsp(), INT_MAX);
  EXPECT_EQ(StateOf(machine.dsp()).run_state, 2);
}

TEST(DspRun, StopEndsRunningUntilTheHostLoadsAState) {
  Machine machine(MapPreset::Buffers);
  machine.Load({dsptest::kNop, dsptest::kStop, dsptest::kNop, dsptest::kStop});
  dsp_Run(machine.dsp(), 1000);
  DspState state = StateOf(machine.dsp());
  EXPECT_EQ(state.run_state, 2);
  EXPECT_EQ(state.pc, 2u);
  EXPECT_EQ(state.cycles, 11u);
  EXPECT_EQ(state.budget_carry, 0);
  dsp_Run(machine.dsp(), 1000);
  EXPECT_EQ(dsp_GetCycles(machine.dsp()), 11u);
  state.run_state = 0;
  dsp_SetState(machine.dsp(), &state);
  dsp_Run(machine.dsp(), 1000);
  EXPECT_EQ(StateOf(machine.dsp()).pc, 4u);
  EXPECT_EQ(dsp_GetCycles(machine.dsp()), 22u);
}

TEST(DspRun, WaitEndsOnAQualifyingInterruptOrASequenceUnderWay) {
  Machine machine(MapPreset::Buffers);
  dsptest::Program waits = {dsptest::kNop, dsptest::kWait};
  waits.insert(waits.end(), 5, dsptest::kNop);
  waits.push_back(dsptest::kStop);
  machine.Load(waits);
  Load(machine.dsp(), [](DspState& s) { s.regs[DSP_REG_VBA] = 0x100; });
  dsp_Run(machine.dsp(), 1000);
  EXPECT_EQ(StateOf(machine.dsp()).run_state, 1);
  EXPECT_EQ(StateOf(machine.dsp()).pc, 2u);

  // Only a disabled source pending: still waiting, no budget kept.
  Load(machine.dsp(), [](DspState& s) { s.pending[0] = 1u << 9; });
  dsp_Run(machine.dsp(), 1000);
  EXPECT_EQ(StateOf(machine.dsp()).run_state, 1);
  EXPECT_EQ(StateOf(machine.dsp()).budget_carry, 0);

  // Priority 2 below the mask 3 does not qualify; with mask 0 it does.
  Load(machine.dsp(), [](DspState& s) { s.irq_priority[9] = 2; });
  dsp_Run(machine.dsp(), 1000);
  EXPECT_EQ(StateOf(machine.dsp()).run_state, 1);
  Load(machine.dsp(), [](DspState& s) { s.regs[DSP_REG_SR] &= ~0x300u; });
  dsp_Run(machine.dsp(), 1000);
  // The block after the wake runs to the STOP; the interrupt was taken after it.
  DspState state = StateOf(machine.dsp());
  EXPECT_EQ(state.run_state, 2);
  EXPECT_EQ(state.pending[0], 0u);
  EXPECT_EQ(state.irq_state, 1);
  EXPECT_EQ(state.irq_vector, 0x112u);

  // WAIT reached while an interrupt is pending: the service after its block takes the
  // interrupt, and the sequence under way ends the wait.
  Machine pending(MapPreset::Buffers);
  dsptest::Program wait_first = {dsptest::kWait};
  wait_first.insert(wait_first.end(), 5, dsptest::kNop);
  wait_first.push_back(dsptest::kStop);
  pending.Load(wait_first);
  Load(pending.dsp(), [](DspState& s) {
    s.regs[DSP_REG_VBA] = 0x100;
    s.irq_priority[9] = 3;
    s.pending[0] = 1u << 9;
  });
  dsp_Run(pending.dsp(), 1000);
  state = StateOf(pending.dsp());
  EXPECT_EQ(state.run_state, 2);
  EXPECT_EQ(state.irq_state, 0);
  EXPECT_EQ(state.pc, 7u);
}

TEST(DspRun, ABlockStopsAtTheLoopEndAndTheLoopRunsToItsCount) {
  dsptest::Program program(0x11, dsptest::kNop);
  program.push_back(dsptest::kStop);  // at 0x11
  Machine by_blocks(MapPreset::Buffers), by_steps(MapPreset::Buffers);
  for (Machine* machine : {&by_blocks, &by_steps}) machine->Load(program);

  // A block at 0x0C compiled while no loop runs reaches past LA + 1; it is compiled again.
  Load(by_blocks.dsp(), [](DspState& s) { s.pc = 0x0C; });
  dsp_Run(by_blocks.dsp(), 1000);
  ASSERT_EQ(StateOf(by_blocks.dsp()).pc, 0x12u);
  const uint64_t compiles = EngineOf(by_blocks.dsp()).block_compiles;
  dsp_SetCycles(by_blocks.dsp(), 0);

  for (Machine* machine : {&by_blocks, &by_steps}) {
    Load(machine->dsp(), [](DspState& s) {
      s.run_state = 0;
      s.pc = 0x0C;
      s.regs[DSP_REG_SR] |= kSrLoopFlag;
      s.regs[DSP_REG_LA] = 0x10;
      s.regs[DSP_REG_LC] = 3;
      s.regs[DSP_REG_SP] = 2;
      s.ssh_stack[2] = 0x0C;  // loop start
      s.ssl_stack[2] = 0;     // the SR bits LF and FV before the loop
      s.ssh_stack[1] = 0x55;  // LA and LC before the loop
      s.ssl_stack[1] = 0x77;
      s.regs[DSP_REG_SSH] = 0x0C;
    });
  }
  const dsptest::Outcome blocks = dsptest::RunBlocks(by_blocks);
  const dsptest::Outcome steps = dsptest::RunSteps(by_steps);
  EXPECT_EQ(dsptest::CompareOutcomes(blocks, steps), "");
  EXPECT_EQ(blocks.state.cycles, 3u * 5u + 10u);
  EXPECT_EQ(blocks.state.regs[DSP_REG_LA], 0x55u);
  EXPECT_EQ(blocks.state.regs[DSP_REG_LC], 0x77u);
  EXPECT_EQ(blocks.state.regs[DSP_REG_SR] & kSrLoopFlag, 0u);
  EXPECT_EQ(blocks.state.regs[DSP_REG_SP], 0u);
  EXPECT_GT(EngineOf(by_blocks.dsp()).block_compiles, compiles);
}

TEST(DspRun, RewrittenAndOverlappingBlocksNeverRunStaleCode) {
  Machine machine(MapPreset::Buffers);
  machine.Load(
      {dsptest::kNop, dsptest::kNop, dsptest::kNop, dsptest::kNop, dsptest::kNop, dsptest::kStop});
  auto run_from = [&](uint32_t pc) {
    DspState state = StateOf(machine.dsp());
    state.pc = pc;
    state.run_state = 0;
    dsp_SetState(machine.dsp(), &state);
    dsp_Run(machine.dsp(), 1000);
    return StateOf(machine.dsp()).pc;
  };
  EXPECT_EQ(run_from(0), 6u);  // block [0, 6)
  EXPECT_EQ(run_from(3), 6u);  // block [3, 6)
  dsp_WriteMemory(machine.dsp(), DSP_SPACE_P, 4, dsptest::kStop.word);
  EXPECT_EQ(run_from(3), 5u);  // compiled again over the new word
  EXPECT_EQ(run_from(0), 5u);  // the overlapping block went stale as well
  dsp_WriteMemory(machine.dsp(), DSP_SPACE_P, 1, dsptest::kStop.word);
  EXPECT_EQ(run_from(0), 2u);

  // A wrap of the P generation recompiles everything before it runs.
  machine.dsp()->core.p_generation = 0xFFFFFFFF;
  EXPECT_EQ(run_from(0), 2u);
  dsp_WriteMemory(machine.dsp(), DSP_SPACE_P, 1, dsptest::kNop.word);
  EXPECT_EQ(machine.dsp()->core.p_generation, 0u);
  EXPECT_EQ(run_from(0), 5u);
}

TEST(DspEngine, CacheKeysFlushAndTheCodeBound) {
  // No P memory: every instruction runs through the single-instruction cache.
  Handle bare(dsp_Create(nullptr));
  dsp_Run(bare.get(), 50);
  EXPECT_EQ(StateOf(bare.get()).pc, 50u);
  EXPECT_EQ(EngineOf(bare.get()).block_compiles, 0u);
  EXPECT_EQ(EngineOf(bare.get()).cache_entries, 1u);

  // A one-word instruction shares its entry whatever follows it; a two-word one is keyed by
  // its extension word too.
  Machine machine(MapPreset::Buffers);
  machine.Load({dsptest::kNop,
                {0x000123, 180, "undecodable"},
                {0x00000F, 176, "plockr xxxx"},
                {0x000005, dsptest::kExtensionWord, "  address"},
                {0x00000F, 176, "plockr xxxx"},
                {0x000006, dsptest::kExtensionWord, "  address"},
                {0x00000F, 176, "plockr xxxx"},
                {0x000005, dsptest::kExtensionWord, "  address"},
                dsptest::kNop,
                dsptest::kStop});
  for (int i = 0; i < 6; ++i) dsp_Step(machine.dsp());
  EXPECT_EQ(StateOf(machine.dsp()).pc, 9u);
  EXPECT_EQ(EngineOf(machine.dsp()).cache_entries, 4u);  // nop, undecodable, two plockr
  EXPECT_EQ(EngineOf(machine.dsp()).instruction_compiles, 4u);

  dsp_FlushCode(machine.dsp());
  EXPECT_EQ(EngineOf(machine.dsp()).cache_entries, 0u);
  EXPECT_EQ(EngineOf(machine.dsp()).code_bytes, 0u);
  Load(machine.dsp(), [](DspState& s) { s.pc = 0; });
  dsp_Run(machine.dsp(), 1000);
  EXPECT_EQ(EngineOf(machine.dsp()).block_compiles, 1u);

  // Code of dropped blocks past the bound is released at the next entry.
  dsp_SetCodeLimit(machine.dsp()->engine, 1);
  const uint64_t flushes = EngineOf(machine.dsp()).flushes;
  dsp_WriteMemory(machine.dsp(), DSP_SPACE_P, 8, dsptest::kStop.word);
  Load(machine.dsp(), [](DspState& s) {
    s.pc = 0;
    s.run_state = 0;
  });
  dsp_Run(machine.dsp(), 1000);  // the old block is dropped here
  EXPECT_GT(EngineOf(machine.dsp()).orphaned_bytes, 0u);
  EXPECT_EQ(EngineOf(machine.dsp()).flushes, flushes);
  dsp_Step(machine.dsp());
  EXPECT_EQ(EngineOf(machine.dsp()).flushes, flushes + 1);
  EXPECT_EQ(EngineOf(machine.dsp()).orphaned_bytes, 0u);
}

// Steps one instruction and gives the interrupt fields after it.
struct SequenceStep {
  uint32_t pc;
  uint8_t countdown;
  uint8_t irq_state;
};

SequenceStep Step(DspHandle* dsp) {
  dsp_Step(dsp);
  DspState state = StateOf(dsp);
  return {state.pc, state.irq_countdown, state.irq_state};
}

void ExpectSequence(DspHandle* dsp, const std::vector<SequenceStep>& expected) {
  for (size_t i = 0; i < expected.size(); ++i) {
    SequenceStep step = Step(dsp);
    EXPECT_EQ(step.pc, expected[i].pc) << "step " << i;
    EXPECT_EQ(step.countdown, expected[i].countdown) << "step " << i;
    EXPECT_EQ(step.irq_state, expected[i].irq_state) << "step " << i;
  }
}

void PendSource9(DspState& s) {
  s.regs[DSP_REG_VBA] = 0x100;  // source 9 at 0x112
  s.irq_priority[9] = 3;
  s.pending[0] = 1u << 9;
}

TEST(DspInterrupts, FastInterruptsStepByStep) {
  // Two one-word instructions at the vector: back at the interrupted pc after both.
  Machine nops(MapPreset::Buffers);
  nops.Load({dsptest::kNop});
  Load(nops.dsp(), PendSource9);
  ExpectSequence(
      nops.dsp(),
      {{1, 5, 1}, {2, 4, 1}, {0x112, 3, 1}, {0x113, 2, 1}, {3, 1, 1}, {4, 0, 1}, {5, 0, 0}});
  EXPECT_EQ(StateOf(nops.dsp()).irq_vector, 0xFFFFu);
  EXPECT_EQ(StateOf(nops.dsp()).irq_return_pc, 0xFFFFu);

  // A two-word instruction first: back at once, not one word past the vector.
  Machine plockr(MapPreset::Buffers);
  plockr.Load({dsptest::kNop});
  plockr.Load({{0x00000F, 176, "plockr xxxx"}, {0x000100, dsptest::kExtensionWord, "  address"}},
              0x112);
  Load(plockr.dsp(), PendSource9);
  ExpectSequence(plockr.dsp(), {{1, 5, 1}, {2, 4, 1}, {0x112, 3, 1}, {3, 1, 1}, {4, 0, 1}});
}

TEST(DspInterrupts, ASubroutineCallAtTheVectorMakesALongInterrupt) {
  Machine machine(MapPreset::Buffers);
  machine.Load({dsptest::kNop});
  machine.Load({{0x0D0200, 43, "jsr $200"}}, 0x113);
  Load(machine.dsp(), [](DspState& s) {
    PendSource9(s);
    s.irq_priority[9] = 1;
    s.regs[DSP_REG_SR] = 0xC08005;  // mask 0, LF and some flags
    s.regs[DSP_REG_LA] = 0x500;
  });
  ExpectSequence(machine.dsp(), {{1, 5, 1}, {2, 4, 1}});
  // The step that reaches the vector examines its first word (a NOP) ...
  ExpectSequence(machine.dsp(), {{0x112, 3, 1}});
  EXPECT_EQ(StateOf(machine.dsp()).regs[DSP_REG_SP], 0u);
  // ... and the next the second: the interrupted pc and SR are pushed, SR takes the level.
  ExpectSequence(machine.dsp(), {{0x113, 2, 2}});
  DspState state = StateOf(machine.dsp());
  EXPECT_EQ(state.regs[DSP_REG_SP], 1u);
  EXPECT_EQ(state.ssh_stack[1], 3u);
  EXPECT_EQ(state.ssl_stack[1], 0xC08005u);
  EXPECT_EQ(state.regs[DSP_REG_SR], 0xC00205u);
  EXPECT_EQ(state.irq_level, 2);
}

TEST(DspInterrupts, ArbitrationTakesPriorityThreeAtOnceThenTheHighestLowestNumbered) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, uint8_t>> sources;  // pending source and its priority
    uint32_t mask;
    int taken;  // -1: none
  };
  const std::vector<Case> cases = {
      {"equal priorities", {{12, 2}, {9, 2}}, 0, 9},
      {"higher priority wins", {{9, 1}, {12, 2}}, 0, 12},
      {"priority 3 under mask 3", {{20, 3}}, 3, 20},
      {"below the mask", {{9, 1}}, 2, -1},
      {"disabled", {{9, 0xFF}}, 0, -1},
      {"first priority 3", {{30, 3}, {8, 2}, {12, 3}}, 0, 12},
      {"upper word", {{100, 2}}, 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine machine(MapPreset::Buffers);
    machine.Load({dsptest::kNop});
    DspState state = StateOf(machine.dsp());
    for (const auto& [source, priority] : c.sources) {
      state.irq_priority[source] = priority;
      state.pending[source / 32] |= 1u << (source % 32);
    }
    state.regs[DSP_REG_SR] = (state.regs[DSP_REG_SR] & ~0x300u) | c.mask << 8;
    dsp_SetState(machine.dsp(), &state);
    dsp_Step(machine.dsp());
    state = StateOf(machine.dsp());
    if (c.taken < 0) {
      EXPECT_EQ(state.irq_state, 0);
      continue;
    }
    EXPECT_EQ(state.irq_state, 1);
    EXPECT_EQ(state.irq_vector, uint32_t(2 * c.taken));
    EXPECT_EQ((state.pending[c.taken / 32] >> (c.taken % 32)) & 1, 0u);
    uint32_t priority = 0;
    for (const auto& [source, p] : c.sources) {
      if (int(source) == c.taken) priority = p;
    }
    EXPECT_EQ(state.irq_level, priority + 1 > 3 ? 3u : priority + 1);
  }
}

TEST(DspRun, RepAndDoStateLoadedByTheHostRunOnBothPaths) {
  // A REP in progress repeats the instruction at pc until LC runs out, then LC comes back.
  Machine by_blocks(MapPreset::Buffers), by_steps(MapPreset::Buffers);
  for (Machine* machine : {&by_blocks, &by_steps}) {
    machine->Load({dsptest::kNop, dsptest::kStop});
    Load(machine->dsp(), [](DspState& s) {
      s.rep_active = 1;
      s.regs[DSP_REG_LC] = 3;
      s.regs[DSP_REG_SAVED_LC] = 9;
      s.pending[0] = 1u << 4;  // held back while the repeat runs
      s.regs[DSP_REG_VBA] = 0x100;
    });
  }
  const dsptest::Outcome blocks = dsptest::RunBlocks(by_blocks);
  EXPECT_EQ(dsptest::CompareOutcomes(blocks, dsptest::RunSteps(by_steps)), "");
  EXPECT_EQ(blocks.state.regs[DSP_REG_LC], 9u);
  EXPECT_EQ(blocks.state.rep_active, 0);

  // The REP itself (rep_first) with LC 0 repeats 65,536 times.
  Machine first(MapPreset::Buffers);
  first.Load({dsptest::kNop});
  Load(first.dsp(), [](DspState& s) {
    s.rep_active = 1;
    s.rep_first = 1;
  });
  dsp_Step(first.dsp());
  DspState state = StateOf(first.dsp());
  EXPECT_EQ(state.regs[DSP_REG_LC], 0x10000u);
  EXPECT_EQ(state.rep_first, 0);
  EXPECT_EQ(state.pc, 1u);
}

TEST(DspInterrupts, TrapsAndIllegalTakeTheirVectors) {
  const dsptest::ProgramWord trapcc_true = {0x000010, 163, "trapcc cc (C clear)"};
  const dsptest::ProgramWord trapcc_false = {0x000018, 163, "trapcc cs (C clear)"};
  const std::vector<dsptest::ProgramCase> cases = {
      {"trap then nops",
       {dsptest::kTrap, dsptest::kNop, dsptest::kNop, dsptest::kStop},
       {{DSP_REG_VBA, 0x100}},
       {},
       9 + 4 + 10},
      {"illegal",
       {dsptest::kIllegal, dsptest::kNop, dsptest::kNop, dsptest::kStop},
       {{DSP_REG_VBA, 0x100}},
       {},
       5 + 4 + 10},
      {"trapcc taken mid-block",
       {dsptest::kNop, trapcc_true, dsptest::kNop, dsptest::kNop, dsptest::kStop},
       {{DSP_REG_VBA, 0x100}, {DSP_REG_SR, 0xC00300}},
       {},
       1 + 9 + 4 + 10},
      {"trapcc not taken", {trapcc_false, dsptest::kStop}, {{DSP_REG_SR, 0xC00300}}, {}, 19},
  };
  dsptest::RunProgramCases(cases, MapPreset::Buffers);
}

KV_CHILD_CASE(DspModeWarnings) {
  Machine machine(MapPreset::Buffers);
  machine.Load({dsptest::kNop, dsptest::kNop, dsptest::kNop});
  Load(machine.dsp(), [](DspState& s) {
    s.regs[DSP_REG_SR] |= 1u << 13;  // SC
    s.regs[DSP_REG_OMR] |= 1u << 7;  // MS
  });
  dsp_Step(machine.dsp());
  dsp_Step(machine.dsp());
  Load(machine.dsp(), [](DspState& s) { s.regs[DSP_REG_SR] |= 1u << 17; });  // SA
  dsp_Run(machine.dsp(), 1);  // the block path does not test: 128 NOPs from 2
  dsp_Step(machine.dsp());
  dsp_Step(machine.dsp());
  return 0;
}

TEST(DspRun, EachUnsupportedModeIsReportedOnce) {
  const std::vector<std::string> expected = {
      "WARNING: DSP56300 16-bit compatibility mode (SC, SR bit 13) enabled at PC=$000000 - not "
      "implemented",
      "WARNING: DSP56300 memory switch mode (MS, OMR bit 7) enabled at PC=$000000 - not "
      "implemented",
      "WARNING: DSP56300 16-bit arithmetic mode (SA, SR bit 17) enabled at PC=$000082 - not "
      "implemented",
  };
#ifdef _WIN32
  kvtest::ChildResult result = kvtest::RunChild("DspModeWarnings");
  ASSERT_TRUE(result.started);
  EXPECT_EQ(result.exitCode, 0u);
  EXPECT_EQ(kvtest::Lines(result.standardError), expected);
#else
  testing::internal::CaptureStderr();
  kvChildCase_DspModeWarnings();
  std::string text = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end == std::string::npos ? text.size() : end + 1;
  }
  EXPECT_EQ(lines, expected);
#endif
}

}  // namespace
