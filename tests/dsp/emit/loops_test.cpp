// Tests of the hardware loops, each case run block compiled and stepped over both maps: DO,
// DOR and REP in their operand forms, the inline limits, loop exits, and the register cache
// across inline loop bodies that call out (the APU's X map) and across skipped loops.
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
using dsptest::MemoryWord;
using dsptest::MovecInto;
using dsptest::Program;
using dsptest::ProgramCase;
using dsptest::ProgramWord;

// SR at the start of the cases, with the loop flag (bit 15) and the condition codes clear, so a
// loop flag found set later was left by a loop.
constexpr uint32_t kSr = 0xC00300;
constexpr uint32_t kR4 = DSP_REG_R0 + 4;
constexpr uint32_t kM4 = DSP_REG_M0 + 4;
constexpr ProgramWord kAddX0A = {0x200040, 0, "add x0,a"};
constexpr ProgramWord kAddY0A = {0x200050, 0, "add y0,a"};
constexpr ProgramWord kCmpY0A = {0x200055, 0, "cmp y0,a"};

void Append(Program& program, std::initializer_list<ProgramWord> words) {
  program.insert(program.end(), words.begin(), words.end());
}

void AppendDo(Program& program, uint32_t count, uint32_t la) {
  // The 12-bit count is split: its low byte goes to bits 8 to 15 and its high four bits to bits 0
  // to 3, so 0x123 gives 0x062381. Higher bits of count are dropped. la is the absolute address of
  // the last body word, not the one after it.
  Append(program, {{0x060080 | (count & 0xFF) << 8 | (count >> 8 & 0xF), 107, "do #n,la"},
                   {la, kExtensionWord, "  la"}});
}

// The count is split as in AppendDo, but zero means something else here: rep #0 repeats 65536
// times, while do #0 skips its body.
ProgramWord Rep(uint32_t count) {
  return {0x0600A0 | (count & 0xFF) << 8 | (count >> 8 & 0xF), 118, "rep #n"};
}

// The post-increment gives each pass its own X word, so the values a register had in successive
// passes can be checked after the run.
constexpr ProgramWord kStoreX0 = {0x445800, 0, "move x0,x:(r0)+"};
constexpr ProgramWord kStoreX1 = {0x455800, 0, "move x1,x:(r0)+"};

// The block that a fresh core compiles at 0 for the program: where it ends tells whether the
// loop at 0 was compiled inline.
uint32_t BlockEnd(const Program& program) {
  // A result of 2 means the block ended right after the two words of the DO, leaving the loop to
  // run time; a larger one means the body was compiled into the block.
  Machine machine(MapPreset::Buffers);
  machine.Load(program);
  return dsptest::CompileBlockAtZero(machine.dsp());
}

// Nested DO #2 loops n deep around one add x0,a; each outer loop ends on a nop of its own.
Program NestedLoops(uint32_t depth) {
  Program program;
  // The DOs take two words each, so the add follows them at 2 * depth. For depth 3 the add is at
  // 6, the nops at 7 and 8 and the stop at 9; the loops, outermost first, end at 8, 7 and 6. The
  // add runs 2 to the power of depth times.
  const uint32_t inner_at = 2 * depth;
  for (uint32_t k = 0; k < depth; ++k) AppendDo(program, 2, inner_at + (depth - 1 - k));
  program.push_back(kAddX0A);
  for (uint32_t k = 1; k < depth; ++k) program.push_back(kNop);
  program.push_back(kStop);
  return program;
}

Program AddBody(uint32_t count, uint32_t body_length) {
  Program program;
  // The DO fills words 0 and 1, so the body starts at 2 and its last word is at 1 + body_length.
  // With X0 = 1, A1 ends as count * body_length.
  AppendDo(program, count, 1 + body_length);
  for (uint32_t i = 0; i < body_length; ++i) program.push_back(kAddX0A);
  program.push_back(kStop);
  return program;
}

std::vector<std::pair<uint32_t, uint32_t>> Start(
    std::initializer_list<std::pair<uint32_t, uint32_t>> more = {}) {
  // LA and LC get marker values that no loop here would leave by chance, so a missing restore
  // shows. Y0 = 3 is the limit that the cmp and brkeq cases break on, and M0 and M4 select linear
  // addressing.
  std::vector<std::pair<uint32_t, uint32_t>> registers = {
      {DSP_REG_SR, kSr}, {DSP_REG_X0, 1}, {DSP_REG_Y0, 3},        {DSP_REG_A0, 0},
      {DSP_REG_A1, 0},   {DSP_REG_A2, 0}, {DSP_REG_LA, 0x77},     {DSP_REG_LC, 0x55},
      {DSP_REG_R0, 0},   {kR4, 0},        {DSP_REG_M0, 0xFFFFFF}, {kM4, 0xFFFFFF}};
  // The case's own entries come after the defaults and may name the same register again, as with
  // X0 or LC; such cases need the later entry to win.
  registers.insert(registers.end(), more.begin(), more.end());
  return registers;
}

std::vector<dsptest::RegisterValue> Restored(std::initializer_list<dsptest::RegisterValue> more) {
  // What holds after a loop has ended normally: LA and LC are back, the stack is empty and the
  // loop flag is clear. The mask leaves out the low byte of SR because the adds and compares in
  // the bodies change the condition codes.
  std::vector<dsptest::RegisterValue> after = {
      {DSP_REG_LA, 0x77}, {DSP_REG_LC, 0x55}, {DSP_REG_SP, 0}, {DSP_REG_SR, kSr, 0xFFFF00}};
  after.insert(after.end(), more.begin(), more.end());
  return after;
}

std::vector<ProgramCase> LoopCases() {
  std::vector<ProgramCase> cases;
  {
    Program p;
    AppendDo(p, 0, 3);
    Append(p, {kAddX0A, kAddX0A, kStop});
    cases.push_back({"do #0 inline skips its body", p, Start(), Restored({{DSP_REG_A1, 0}}), 0});
  }
  {
    Program p;
    AppendDo(p, 0, 3);
    // The branch as last body instruction makes this the run-time counterpart of the case before.
    // It would only go to the stop at 4, and A1 = 0 shows that the add before it never ran.
    Append(p, {kAddX0A, {0x050C01, 26, "bra +1"}, kStop});
    cases.push_back({"do #0 run-time skips its body", p, Start(), Restored({{DSP_REG_A1, 0}}), 0});
  }
  {
    Program p;
    AppendDo(p, 3, 3);
    Append(p, {MovecInto(DSP_REG_LC, DSP_REG_X0, "movec lc,x0"), kStoreX0, kStop});
    ProgramCase c{"do #3 reads lc as 3, 2, 1", p, Start(), Restored({}), 0};
    // LC is read before the pass is counted off, so the first pass sees the full count and the
    // last one sees 1.
    c.memory_after = {{DSP_SPACE_X, 0, 3}, {DSP_SPACE_X, 1, 2}, {DSP_SPACE_X, 2, 1}};
    cases.push_back(c);
  }
  cases.push_back({"do #1 runs once", AddBody(1, 1), Start(), Restored({{DSP_REG_A1, 1}}), 0});
  cases.push_back({"rep #0 repeats 65536 times",
                   {Rep(0), kAddX0A, kStop},
                   Start(),
                   Restored({{DSP_REG_A1, 0x10000}}),
                   0});
  cases.push_back(
      {"rep #1 once", {Rep(1), kAddX0A, kStop}, Start(), Restored({{DSP_REG_A1, 1}}), 0});
  {
    // The expected count is one more than SP was before the instruction: 2 gives 3 passes, stored
    // as 3, 2, 1.
    Program p = {{0x06FB00, 108, "do sp,la"},
                 {3, kExtensionWord, "  la"},
                 MovecInto(DSP_REG_LC, DSP_REG_X0, "movec lc,x0"),
                 kStoreX0,
                 kStop};
    // Restored() does not fit here, since it expects SP = 0 and this case starts and ends with two
    // entries on the stack.
    ProgramCase c{"do sp with sp = 2 counts 3",
                  p,
                  Start({{DSP_REG_SP, 2}}),
                  {{DSP_REG_SP, 2}, {DSP_REG_LC, 0x55}},
                  0};
    c.memory_after = {{DSP_SPACE_X, 0, 3}, {DSP_SPACE_X, 1, 2}, {DSP_SPACE_X, 2, 1}};
    cases.push_back(c);
  }
  // Unlike DO, REP pushes nothing on the stack, so the count is SP as it stands: two adds.
  cases.push_back({"rep sp counts sp",
                   {{0x06FB20, 119, "rep sp"}, kAddX0A, kStop},
                   Start({{DSP_REG_SP, 2}}),
                   {{DSP_REG_A1, 2}, {DSP_REG_SP, 2}, {DSP_REG_LC, 0x55}},
                   0});
  // LA is both the count and a register the loop overwrites. The count must be taken first: 4
  // gives four adds, whereas the new LA, 0 + 2, would give two.
  cases.push_back({"dor la counts the old la",
                   {{0x06FE10, 113, "dor la,+2"}, {2, kExtensionWord, "  +2"}, kAddX0A, kStop},
                   Start({{DSP_REG_LA, 4}}),
                   {{DSP_REG_A1, 4}, {DSP_REG_LA, 4}, {DSP_REG_SP, 0}},
                   0});
  {
    // The jmp moves the loop away from address 0, where a relative and an absolute end address
    // could not be told apart. The displacement counts from the dor itself: 0x100 + 0x10 = 0x110,
    // which the body reads back from LA.
    Program p(0x112, kNop);
    p[0] = {0x0C0100, 39, "jmp $100"};
    p[0x100] = {0x060290, 112, "dor #2,+$10"};
    p[0x101] = {0x10, kExtensionWord, "  +$10"};
    p[0x102] = MovecInto(DSP_REG_LA, DSP_REG_X1, "movec la,x1");
    p[0x111] = kStop;
    cases.push_back(
        {"dor at $100 by $10 ends at $110", p, Start(), Restored({{DSP_REG_X1, 0x110}}), 0});
  }
  cases.push_back(
      {"a body of 64 compiles inline", AddBody(2, 64), Start(), Restored({{DSP_REG_A1, 128}}), 0});
  cases.push_back(
      {"a body of 65 runs at run time", AddBody(2, 65), Start(), Restored({{DSP_REG_A1, 130}}), 0});
  // Nine levels need 18 stack entries of the 15 there are: seven run within the stack.
  cases.push_back(
      {"seven nested levels", NestedLoops(7), Start(), Restored({{DSP_REG_A1, 128}}), 0});
  {
    // The last instruction starts at la and ends at la + 1: the loop is not inlined, and
    // both paths leave it the same way.
    Program p;
    AppendDo(p, 2, 3);
    Append(p, {kAddX0A, {0x44F000, 0, "move x:$abs,x0"}, {0x10, kExtensionWord, "  $10"}, kStop});
    // No register values are expected here; the case only asks that the two paths agree.
    cases.push_back({"a two-word last instruction", p, Start(), {}, 0});
  }
  {
    Program p;
    AppendDo(p, 5, 4);
    // Y0 is 3, so the compare first matches in the third pass. The brkeq sits on la itself, and
    // leaving must win over starting passes four and five.
    Append(p, {kAddX0A, kCmpY0A, {0x00021A, 36, "brkeq"}, kStop});
    cases.push_back({"brkcc true leaves at la + 1", p, Start(), Restored({{DSP_REG_A1, 3}}), 0});
  }
  {
    Program p;
    AppendDo(p, 2, 4);
    // With a count of 2, A1 never reaches 3, so the loop ends by its count although its last
    // instruction is a break.
    Append(p, {kAddX0A, kCmpY0A, {0x00021A, 36, "brkeq"}, kStop});
    cases.push_back({"brkcc false goes on", p, Start(), Restored({{DSP_REG_A1, 2}}), 0});
  }
  {
    Program p;
    AppendDo(p, 5, 4);
    // The enddo closes the loop but does not jump, so the rest of the body still runs: 1 from the
    // first add and 3 from the second make 4. A further pass from la would make the sum larger.
    Append(p, {kAddX0A, {0x00008C, 115, "enddo"}, kAddY0A, kStop});
    cases.push_back(
        {"enddo mid-body runs the rest once", p, Start(), Restored({{DSP_REG_A1, 4}}), 0});
  }
  {
    Program p = {{0x000203, 109, "do forever,la"},
                 {6, kExtensionWord, "  la"},
                 MovecInto(DSP_REG_LC, DSP_REG_X1, "movec lc,x1"),
                 kStoreX1,
                 kAddX0A,
                 kCmpY0A,
                 {0x00021A, 36, "brkeq"},
                 kStop};
    ProgramCase c{"do forever until brkcc",
                  p,
                  Start({{DSP_REG_LC, 0x10}}),
                  {{DSP_REG_A1, 3}, {DSP_REG_LC, 0x10}, {DSP_REG_SP, 0}},
                  0};
    // LC does not end this loop but is still counted down from its old value: 0x10, 0xF, 0xE in
    // the three passes before A1 equals Y0. Afterwards LC is 0x10 again.
    c.memory_after = {{DSP_SPACE_X, 0, 0x10}, {DSP_SPACE_X, 1, 0xF}, {DSP_SPACE_X, 2, 0xE}};
    cases.push_back(c);
  }
  {
    // Leaving the inner loop at the shared address is the outer loop's end as well.
    Program p;
    // The outer DO comes first, and both name the add at 4 as their end. The add runs 2 * 3 = 6
    // times.
    AppendDo(p, 2, 4);
    AppendDo(p, 3, 4);
    Append(p, {kAddX0A, kStop});
    cases.push_back(
        {"nested loops ending on one address", p, Start(), Restored({{DSP_REG_A1, 6}}), 0});
  }
  {
    Program p;
    AppendDo(p, 2, 4);
    // Carry stays clear, so the brkcs is never taken. The instruction at la is the one being
    // repeated, so the DO may count a pass only when all three repetitions are done: 2 * 3 = 6
    // adds.
    Append(p, {{0x000218, 36, "brkcs"}, Rep(3), kAddX0A, kStop});
    cases.push_back({"a run-time loop ending with a rep pair at la", p, Start(),
                     Restored({{DSP_REG_A1, 6}}), 0});
  }
  return cases;
}

TEST(DspLoops, LoopFormsAndLimitsAgreeOnBothPathsOverBothMaps) {
  const std::vector<ProgramCase> cases = LoopCases();
  dsptest::RunProgramCases(cases, MapPreset::Buffers);
  dsptest::RunProgramCases(cases, MapPreset::Apu);
}

TEST(DspLoops, TheInlineTestTakesWhatItMayAndRefusesTheRest) {
  EXPECT_GT(BlockEnd(AddBody(2, 64)), 2u);
  EXPECT_EQ(BlockEnd(AddBody(2, 65)), 2u);
  // Nine levels are only compiled here, never run, since they would need more stack entries than
  // there are.
  EXPECT_GT(BlockEnd(NestedLoops(9)), 2u);
  EXPECT_EQ(BlockEnd(NestedLoops(10)), 2u);
  Program jsr;
  AppendDo(jsr, 2, 2);
  Append(jsr, {{0x0D0100, 43, "jsr $100"}, kStop});
  EXPECT_EQ(BlockEnd(jsr), 2u);
  Program two_word;
  AppendDo(two_word, 2, 3);
  // The move starts at la = 3 and its second word is at 4, past the loop's end. No stop is needed
  // because the program is compiled but not run.
  Append(two_word, {kAddX0A, {0x44F000, 0, "move x:$abs,x0"}, {0x10, kExtensionWord, ""}});
  EXPECT_EQ(BlockEnd(two_word), 2u);
}

TEST(DspLoops, RepOfAnInstructionThatMayNotRepeatRunsBySingleSteps) {
  // rep #2 of a jmp: the block ends before the rep; the pair is stepped.
  Program p = {kAddX0A, Rep(2), {0x0C0003, 39, "jmp $3"}, kStop};
  // The add at 0 is the whole block. The jmp leads to the stop at 3, so A1 = 1 shows that the add
  // was not run again.
  EXPECT_EQ(BlockEnd(p), 1u);
  dsptest::RunProgramCases({{"rep of a jmp", p, Start(), {{DSP_REG_A1, 1}}, 0}},
                           MapPreset::Buffers);
}

// The faults of the register cache around inline loops.
TEST(DspLoops, InlineBodiesThatCallOutKeepEveryIteration) {
  std::vector<ProgramCase> cases;
  {
    Program p;
    AppendDo(p, 4, 3);
    Append(p, {{0x44D800, 0, "move x:(r0)+,x0"}, kAddX0A, kStop});
    ProgramCase c{"do #4 of a load and an add sums the four words", p, Start(),
                  Restored({{DSP_REG_A1, 0x0A0000}, {DSP_REG_R0, 4}}), 0};
    // Each word has its own digit, so 1 + 2 + 3 + 4 = 0xA in A1 needs every load to reach the add
    // of the same pass; an X0 kept from an earlier pass gives another sum.
    c.memory = {{DSP_SPACE_X, 0, 0x010000},
                {DSP_SPACE_X, 1, 0x020000},
                {DSP_SPACE_X, 2, 0x030000},
                {DSP_SPACE_X, 3, 0x040000}};
    cases.push_back(c);
  }
  {
    // x = 0.125, y = 0.25: every product adds 0x040000 to A1.
    ProgramCase c{"fir kernel",
                  {Rep(4), {0xF098D2, 0, "mac x0,y0,a x:(r0)+,x0 y:(r4)+,y0"}, kStop},
                  Start({{DSP_REG_X0, 0x100000}, {DSP_REG_Y0, 0x200000}}),
                  Restored({{DSP_REG_A1, 0x100000}, {DSP_REG_R0, 4}, {kR4, 4}}),
                  0};
    // The mac multiplies the old X0 and Y0 while the next pair is loaded, so the start values
    // serve the first pass and the fourth pair is never multiplied. All pairs are equal, hence 4 *
    // 0x040000 = 0x100000.
    for (uint32_t i = 0; i < 4; ++i) {
      c.memory.push_back({DSP_SPACE_X, i, 0x100000});
      c.memory.push_back({DSP_SPACE_Y, i, 0x200000});
    }
    cases.push_back(c);
  }
  {
    // The read before the loop reaches a callback range on the APU's map, so registers not
    // loaded yet must be loaded from the core where they are first read: Y0 in the body, at
    // the preload point, which the skip path does not pass.
    Program p = {{0x45E000, 0, "move x:(r0),x1"},
                 {0x064000 | 0x20 << 8, 105, "do x:(r0),la"},
                 {4, kExtensionWord, "  la"},
                 {0x241200, 0, "move #$12,x0"},
                 kAddY0A,
                 {0x20C500, 0, "move y0,x1"},
                 kStop};
    // X0 must keep 0x345678 although the skipped body would write it, and X1 = 3 shows that the
    // move after the loop got the right Y0 on the skip path.
    ProgramCase c{"a count of 0 read from x skips a body that writes x0", p,
                  Start({{DSP_REG_X0, 0x345678}}),
                  Restored({{DSP_REG_X0, 0x345678}, {DSP_REG_X1, 3}, {DSP_REG_A1, 0}}), 0};
    cases.push_back(c);
  }
  dsptest::RunProgramCases(cases, MapPreset::Apu);
  dsptest::RunProgramCases(cases, MapPreset::Buffers);
}

}  // namespace

// Loops whose whole run is far beyond one call's budget: a DO of a REP, a DO of two
// instructions and a REP inside nested DOs, all counted by X0. `op` is their work.
struct LongLoop {
  const char* name;
  Program (*program)(ProgramWord op);
  // Counted with a one-cycle op such as nop. It is the most by which a call may overrun its
  // budget.
  uint32_t body_cycles;  // one pass of the innermost loop
};

constexpr ProgramWord kDoX0 = {0x06C400, 108, "do x0,la"};
constexpr ProgramWord kRepX0 = {0x06C420, 119, "rep x0"};

const LongLoop kLongLoops[] = {
    {"do x0 of rep x0",
     [](ProgramWord op) -> Program {
       return {kDoX0, {3, kExtensionWord, "  la"}, kRepX0, op, kStop};
     },
     1},
    {"do x0 of two instructions",
     [](ProgramWord op) -> Program {
       return {kDoX0, {3, kExtensionWord, "  la"}, op, op, kStop};
     },
     2},
    {"rep x0 in nested do x0",
     [](ProgramWord op) -> Program {
       // The second op, at 6, belongs to the outer loop alone, so the two DOs end on different
       // addresses.
       return {
           kDoX0, {6, kExtensionWord, "  la"}, kDoX0, {5, kExtensionWord, "  la"}, kRepX0, op, op,
           kStop};
     },
     1},
};

TEST(DspLoopBudget, EveryCallEndsWithinItsBudgetAndOnePass) {
  for (const LongLoop& loop : kLongLoops) {
    for (MapPreset preset : {MapPreset::Buffers, MapPreset::Apu}) {
      SCOPED_TRACE(loop.name);
      Machine machine(preset);
      machine.Load(loop.program(kNop));
      machine.SetRegisters(Start({{DSP_REG_X0, 0xFFFFFF}}));
      for (uint32_t call = 1; call <= 3; ++call) {
        dsp_Run(machine.dsp(), 1000);
        const uint32_t used = dsp_GetCycles(machine.dsp());
        // The bounds are on the running total, so the overruns of several calls together may not
        // exceed one pass either.
        EXPECT_GE(used, 1000 * call);
        EXPECT_LE(used, 1000 * call + loop.body_cycles);
      }
      // Run state 2 is what a program that reached its stop shows. Anything else proves that the
      // calls returned because of their budget.
      EXPECT_NE(dsptest::StateOf(machine.dsp()).run_state, 2);
    }
  }
}

// What a call leaves when it stops inside a loop is the run-time loop's state between passes.
TEST(DspLoopBudget, ACallThatStopsInALoopLeavesTheRunTimeLoopState) {
  {
    Machine machine(MapPreset::Buffers);
    machine.Load(kLongLoops[1].program(kNop));
    machine.SetRegisters(Start({{DSP_REG_X0, 0xFFFFFF}}));
    dsp_Run(machine.dsp(), 1000);
    const DspState state = dsptest::StateOf(machine.dsp());
    // The DO takes 5 cycles and each pass 2. The division drops a remainder, so the next check
    // fails if the call stopped in mid-pass: 1001 cycles are 498 whole passes, but 1000 would give
    // 497 and 999.
    const uint32_t passes = (state.cycles - 5) / 2;
    EXPECT_EQ(state.cycles, 5 + 2 * passes);
    EXPECT_EQ(state.pc, 2u);
    EXPECT_EQ(state.regs[DSP_REG_LC], 0xFFFFFF - passes);
    EXPECT_EQ(state.regs[DSP_REG_LA], 3u);
    // The DO holds two stack entries while it is open; the top one has the address of the body's
    // first instruction, 2, in SSH.
    EXPECT_EQ(state.regs[DSP_REG_SP], 2u);
    EXPECT_EQ(state.regs[DSP_REG_SSH], 2u);
    EXPECT_TRUE(state.regs[DSP_REG_SR] & 0x8000);
    EXPECT_EQ(state.rep_active, 0);
  }
  {
    Machine machine(MapPreset::Buffers);
    machine.Load(kLongLoops[0].program(kNop));
    machine.SetRegisters(Start({{DSP_REG_X0, 0xFFFFFF}}));
    dsp_Run(machine.dsp(), 1000);
    const DspState state = dsptest::StateOf(machine.dsp());
    // The DO and the REP take 5 cycles each, then every nop one: a stop at 1000 cycles means 990
    // repetitions. During the REP, LC counts repetitions, so the DO's own count has to wait in the
    // saved LC.
    const uint32_t repetitions = state.cycles - 10;
    EXPECT_EQ(state.pc, 3u);
    EXPECT_EQ(state.rep_active, 1);
    EXPECT_EQ(state.rep_first, 0);
    EXPECT_EQ(state.regs[DSP_REG_LC], 0xFFFFFF - repetitions);
    EXPECT_EQ(state.regs[DSP_REG_SAVED_LC], 0xFFFFFFu);  // the DO's LC in its first pass
    EXPECT_EQ(state.regs[DSP_REG_SP], 2u);
  }
}

TEST(DspLoopBudget, RunsInSlicesEndAsOneLongRunAndAsSteps) {
  for (const LongLoop& loop : kLongLoops) {
    for (MapPreset preset : {MapPreset::Buffers, MapPreset::Apu}) {
      SCOPED_TRACE(loop.name);
      const Program program = loop.program(kAddX0A);
      auto prepare = [&](Machine& machine) {
        machine.Load(program);
        // Small enough for every form to reach its stop, yet long enough to be cut often: 23 * 23
        // = 529 adds, 23 * 2 = 46, and 23 * (529 + 1) = 12190.
        machine.SetRegisters(Start({{DSP_REG_X0, 23}}));
      };
      Machine long_run(preset);
      prepare(long_run);
      dsp_Run(long_run.dsp(), 1 << 30);
      const dsptest::Outcome reference = dsptest::Capture(long_run, true);
      // The other runs are compared with this one, which is useful only if it got to the stop
      // within a single call.
      ASSERT_EQ(reference.state.run_state, 2);
      Machine stepped(preset);
      prepare(stepped);
      EXPECT_EQ(dsptest::CompareOutcomes(reference, dsptest::RunSteps(stepped)), "");
      // Slices of 1 and 2 return around nearly every pass, 7 and 64 at shifting points of the
      // loops, and 1000 can hold the whole shortest program. Stopping and resuming must leave no
      // trace in the outcome.
      for (int32_t slice : {1, 2, 7, 64, 1000}) {
        SCOPED_TRACE(testing::Message() << "slices of " << slice);
        Machine sliced(preset);
        prepare(sliced);
        EXPECT_EQ(dsptest::CompareOutcomes(dsptest::RunBlocks(sliced, 1000000, slice), reference),
                  "");
      }
    }
  }
}
