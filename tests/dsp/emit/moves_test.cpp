// Tests of address generation, memory access and the move instructions, each case run block
// compiled and stepped: the addressing modes under every modifier, the move forms, callbacks
// that look at the core while compiled code runs, halts after peripheral writes, block ends
// after P writes and P written through a data space that shares its storage.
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
using dsptest::ProgramCase;
using dsptest::RegisterValue;

// As the modifier in m0 this value makes the address updates plain 24-bit arithmetic; the smaller
// m values in the table below select modulo, reverse-carry or multiple-wrap updates instead.
constexpr uint32_t kLinear = 0xFFFFFF;
// Cycles the closing STOP contributes. A case that checks timing adds this to the cost of the
// instruction under test.
constexpr uint32_t kStopCycles = 10;

// X words that name their own address, so X0 shows where a move read.
std::vector<MemoryWord> Markers() {
  // The tag 0x500000 keeps each marker nonzero, even the one at address 0. A read of X:0 gives
  // 0x500000, while a read outside the map gives 0, so the two can't be confused.
  std::vector<MemoryWord> words;
  for (uint32_t address = 0; address < 0x200; ++address) {
    words.push_back({DSP_SPACE_X, address, 0x500000 | address});
  }
  return words;
}

// One addressing mode with its r0, n0 and m0, the address the move must read and the r0 it must
// leave. Reading address and final r0 are checked apart because post-updates read first and step
// afterwards.
struct AddressCase {
  const char* name;
  // Goes into bits 8 to 13 of the move word. For (r0)+ the value 0x18 turns 0x44C000 into
  // 0x44D800.
  uint32_t ea;  // MMMRRR with RRR = 0
  uint32_t r, n, m;
  uint32_t read_at;  // 0xFFFFFFFF: an address in no range (X0 = 0)
  uint32_t r_after;
  // Cost above the one cycle of a plain move. In the table the indexed and pre-decrement modes
  // take one more, since their address must be computed before the access.
  uint32_t extra_cycles;
};

// Each row becomes one program, a single move into x0 followed by STOP. X0 then proves the address
// read, R0 the update and the cycle count the cost of the mode.
TEST(DspAddressing, EachModeUnderEachModifierReadsAndUpdatesAsDefined) {
  const uint32_t kNowhere = 0xFFFFFFFF;
  // With m = 4 the buffer has 5 words and starts at a multiple of 8: 0x104 + 1 wraps to 0x100, and
  // 0x102 + 5 passes the top and comes back to 0x102. A step of 8 moves to the next block, 0x10A.
  // With m = 0 the carry runs towards the low bits: 0x104 + 4 clears bit 2 and carries into bit 1,
  // which gives 0x102.
  const AddressCase cases[] = {
      {"(r0)+ wraps at the mask", 0x18, 0xFFFFFF, 0, kLinear, kNowhere, 0, 0},
      {"(r0)- from 0 gives the mask", 0x10, 0, 0, kLinear, 0, 0xFFFFFF, 0},
      {"(r0)+n0 with n0 = 0xFFFFFF steps by -1", 0x08, 4, 0xFFFFFF, kLinear, 4, 3, 0},
      {"(r0)-n0", 0x00, 4, 2, kLinear, 4, 2, 0},
      {"(r0)", 0x20, 7, 0, kLinear, 7, 7, 0},
      {"modulo 5 (r0)+ at the top wraps to the base", 0x18, 0x104, 0, 4, 0x104, 0x100, 0},
      {"modulo 5 (r0)- at the base wraps to the top", 0x10, 0x100, 0, 4, 0x100, 0x104, 0},
      {"modulo 5 (r0)+n0 by 5 goes once round", 0x08, 0x102, 5, 4, 0x102, 0x102, 0},
      {"modulo 5 (r0)-n0 by 5 goes once round", 0x00, 0x102, 5, 4, 0x102, 0x102, 0},
      {"modulo 5 (r0)-n0 by 5 from 2 stays in the buffer", 0x00, 2, 5, 4, 2, 2, 0},
      {"modulo 5 (r0)+n0 by 8 jumps a block", 0x08, 0x102, 8, 4, 0x102, 0x10A, 0},
      {"reverse carry (r0)+n0 with n0 = 4", 0x08, 0x100, 4, 0, 0x100, 0x104, 0},
      {"reverse carry (r0)+n0 from 4", 0x08, 0x104, 4, 0, 0x104, 0x102, 0},
      {"reverse carry (r0)- follows the same sequence", 0x10, 0x102, 4, 0, 0x102, 0x106, 0},
      {"reverse carry (r0)-n0 with n0 = 8 steps back", 0x00, 0x100, 8, 0, 0x100, 0x10F, 0},
      {"reverse carry (r0)+n0 with n0 = 6", 0x08, 0x105, 6, 0, 0x105, 0x100, 0},
      {"reverse carry (r0)-n0 with n0 = 6", 0x00, 0x100, 6, 0, 0x100, 0x105, 0},
      {"reverse carry (r0)+n0 with n0 = 3", 0x08, 0x143, 3, 0, 0x143, 0x141, 0},
      {"reverse carry (r0)-n0 with n0 = 3", 0x00, 0x141, 3, 0, 0x141, 0x143, 0},
      {"(r0+n0) under reverse carry adds n0 = 6", 0x28, 0x105, 6, 0, 0x100, 0x105, 1},
      {"modulo 16 (r0)+ onto the upper address", 0x18, 0x1E, 0, 15, 0x1E, 0x1F, 0},
      {"multiple wrap 0x8003", 0x18, 0x123, 0, 0x8003, 0x123, 0x120, 0},
      {"(r0+n0) leaves r0", 0x28, 0x10, 3, kLinear, 0x13, 0x10, 1},
      {"(r0+n0) under modulo 5", 0x28, 0x103, 3, 4, 0x101, 0x103, 1},
      {"-(r0) uses the decremented value", 0x38, 0x10, 0, kLinear, 0xF, 0xF, 1},
  };
  std::vector<ProgramCase> programs;
  for (const AddressCase& c : cases) {
    // The expected total is 1 + extra_cycles + 10, so (r0)+ must take 11 cycles with its STOP and
    // (r0+n0) must take 12.
    ProgramCase program{c.name,
                        {{0x44C000u | c.ea << 8, 0, "move x:ea,x0"}, kStop},
                        {{DSP_REG_R0, c.r}, {DSP_REG_N0, c.n}, {DSP_REG_M0, c.m}},
                        {},
                        1 + c.extra_cycles + kStopCycles};
    program.memory = Markers();
    // X0 must hold the marker of the address read. For a read at 0x104 that is 0x500104, and for
    // an address outside the map it is 0.
    program.after.push_back({DSP_REG_X0, c.read_at == kNowhere ? 0 : 0x500000 | c.read_at});
    program.after.push_back({DSP_REG_R0, c.r_after});
    programs.push_back(program);
  }
  // This preset maps no peripherals, so address 0xFFFFFF belongs to no X range, which the first
  // row relies on.
  dsptest::RunProgramCases(programs, MapPreset::Buffers);
}

// Splits a 56-bit value into its 8-bit extension and two 24-bit halves and queues them as start
// values. acc is 0 for a and 1 for b, added to the register code. 0xFF123456654321 becomes A2 =
// 0xFF, A1 = 0x123456, A0 = 0x654321.
void AddAccumulator(ProgramCase& c, uint32_t acc, uint64_t v) {
  c.before.push_back({DSP_REG_A2 + acc, uint32_t(v >> 48) & 0xFF});
  c.before.push_back({DSP_REG_A1 + acc, uint32_t(v >> 24) & 0xFFFFFF});
  c.before.push_back({DSP_REG_A0 + acc, uint32_t(v) & 0xFFFFFF});
}

// Makes the same split for the expected values. It appends to c.after, so a case that assigns
// c.after as a whole must do so before this call, or the accumulator checks are lost.
void ExpectAccumulator(ProgramCase& c, uint32_t acc, uint64_t v) {
  c.after.push_back({DSP_REG_A2 + acc, uint32_t(v >> 48) & 0xFF});
  c.after.push_back({DSP_REG_A1 + acc, uint32_t(v >> 24) & 0xFFFFFF});
  c.after.push_back({DSP_REG_A0 + acc, uint32_t(v) & 0xFFFFFF});
}

// Adds the STOP that ends both runs. The last field, zero cycles, means the timing is not checked;
// cases that care about it set c.cycles later.
ProgramCase Case(const char* name, dsptest::Program program) {
  program.push_back(kStop);
  return ProgramCase{name, program, {}, {}, 0};
}

// Builds the table by reusing one variable. Case() replaces c completely, so no register or memory
// setting leaks from one case into the next.
std::vector<ProgramCase> MoveCases() {
  std::vector<ProgramCase> cases;
  // The same byte lands in different places by destination. Data registers take it at the top,
  // 0x12 giving 0x120000, while r2 and a0 below take it at the bottom, giving 0x000012.
  ProgramCase c = Case("short immediate to x0", {{0x241200, 0, "move #$12,x0"}});
  c.after = {{DSP_REG_X0, 0x120000}};
  cases.push_back(c);
  c = Case("short immediate to r2", {{0x321200, 0, "move #$12,r2"}});
  c.after = {{DSP_REG_R0 + 2, 0x12}};
  cases.push_back(c);
  // Writing the whole accumulator sets all three parts. The old contents are nonzero everywhere,
  // so the check shows that A2 is sign-extended to 0 and A0 is cleared.
  c = Case("short immediate to a", {{0x2E1200, 0, "move #$12,a"}});
  AddAccumulator(c, 0, 0xFF123456654321);
  ExpectAccumulator(c, 0, 0x00120000000000);
  cases.push_back(c);
  // Writing a0 alone must leave A2 and A1 untouched, unlike the move to a above.
  c = Case("short immediate to a0", {{0x281200, 0, "move #$12,a0"}});
  AddAccumulator(c, 0, 0x00111111222222);
  ExpectAccumulator(c, 0, 0x00111111000012);
  cases.push_back(c);
  // A parallel move reads its source before the ALU result is stored. X0 gets the old 0x400000
  // although a ends as 0x40 + 0x10 = 0x50 in its top bits.
  c = Case("register move takes a from before the add", {{0x21C410, 0, "add b,a a,x0"}});
  AddAccumulator(c, 0, 0x00400000000000);
  AddAccumulator(c, 1, 0x00100000000000);
  c.after = {{DSP_REG_X0, 0x400000}};
  ExpectAccumulator(c, 0, 0x00500000000000);
  cases.push_back(c);
  // With A2 = 1 the value does not fit in 24 signed bits, so the move delivers the largest
  // positive word, 0x7FFFFF, and sets L, bit 6 of SR: 0xC00300 becomes 0xC00340.
  c = Case("register move of a limited a sets L", {{0x21C400, 0, "move a,x0"}});
  AddAccumulator(c, 0, 0x01000000000000);
  c.before.push_back({DSP_REG_SR, 0xC00300});
  c.after = {{DSP_REG_X0, 0x7FFFFF}, {DSP_REG_SR, 0xC00340}};
  cases.push_back(c);
  // Three effects start from the old values: X:$20 gets the old a, b becomes 0x000001 + 0x123456 =
  // 0x123457, and a is loaded from x0. Storing the new a or adding it to b would give 0x654321 or
  // 0x654322.
  c = Case("class II with an add on b", {{0x081818, 0, "add a,b a,x:(r0)+ x0,a"}});
  AddAccumulator(c, 0, 0x00123456000000);
  AddAccumulator(c, 1, 0x00000001000000);
  c.before.push_back({DSP_REG_X0, 0x654321});
  c.before.push_back({DSP_REG_R0, 0x20});
  ExpectAccumulator(c, 0, 0x00654321000000);
  ExpectAccumulator(c, 1, 0x00123457000000);
  c.after.push_back({DSP_REG_R0, 0x21});
  c.memory_after = {{DSP_SPACE_X, 0x20, 0x123456}};
  cases.push_back(c);
  // Here the ALU and the move both target a, and the ALU wins: a ends as 0x123456 + 0x100 =
  // 0x123556, not as x0. Memory still receives a from before the add.
  c = Case("class II with add x0,a keeps the sum", {{0x081840, 0, "add x0,a a,x:(r0)+ x0,a"}});
  AddAccumulator(c, 0, 0x00123456000000);
  c.before.push_back({DSP_REG_X0, 0x000100});
  c.before.push_back({DSP_REG_R0, 0x20});
  ExpectAccumulator(c, 0, 0x00123556000000);
  c.memory_after = {{DSP_SPACE_X, 0x20, 0x123456}};
  cases.push_back(c);
  // The opposite priority to the class II case: the loaded word replaces the sum 1 + 2. 0x800001
  // is negative, so A2 becomes 0xFF and A0 is cleared.
  c = Case("memory move into a wins over add b,a", {{0x56D910, 0, "add b,a x:(r1)+,a"}});
  AddAccumulator(c, 0, 1);
  AddAccumulator(c, 1, 2);
  c.before.push_back({DSP_REG_R0 + 1, 0x30});
  c.memory = {{DSP_SPACE_X, 0x30, 0x800001}};
  ExpectAccumulator(c, 0, 0xFF800001000000);
  c.after.push_back({DSP_REG_R0 + 1, 0x31});
  cases.push_back(c);
  c = Case("class I x:(r0),x0 a,y0", {{0x10A000, 0, "x:(r0),x0 a,y0"}});
  AddAccumulator(c, 0, 0x00333333000000);
  c.before.push_back({DSP_REG_R0, 0x40});
  c.memory = {{DSP_SPACE_X, 0x40, 0x444444}};
  c.after = {{DSP_REG_X0, 0x444444}, {DSP_REG_Y0, 0x333333}};
  cases.push_back(c);
  // Y takes its address register from the other bank of four than X. Both spaces hold distinct
  // words at both addresses, so a swapped register or a swapped space shows up as a wrong value.
  c = Case("xy move with r5 takes y through r1", {{0xC0A500, 0, "x:(r5),x0 y:(r1),y0"}});
  c.before = {{DSP_REG_R0 + 5, 0x40}, {DSP_REG_R0 + 1, 0x50}};
  c.memory = {{DSP_SPACE_X, 0x40, 0x111111}, {DSP_SPACE_Y, 0x50, 0x222222},
              {DSP_SPACE_X, 0x50, 0x333333}, {DSP_SPACE_Y, 0x40, 0x444444}};
  c.after = {{DSP_REG_X0, 0x111111}, {DSP_REG_Y0, 0x222222}};
  cases.push_back(c);
  c = Case("xy move with r1 takes y through r5", {{0xC0A100, 0, "x:(r1),x0 y:(r5),y0"}});
  c.before = {{DSP_REG_R0 + 5, 0x40}, {DSP_REG_R0 + 1, 0x50}};
  c.memory = {{DSP_SPACE_X, 0x40, 0x111111}, {DSP_SPACE_Y, 0x50, 0x222222},
              {DSP_SPACE_X, 0x50, 0x333333}, {DSP_SPACE_Y, 0x40, 0x444444}};
  c.after = {{DSP_REG_X0, 0x333333}, {DSP_REG_Y0, 0x444444}};
  cases.push_back(c);
  // 0xFFFFF0 + 0x20 exceeds 24 bits and must wrap to 0x10. M2 is set to a modulo of 4 to show that
  // the displacement ignores the modifier, and r2 must stay as it was.
  c = Case("long displacement wraps at 24 bits",
           {{0x0B72CE, 120, "move y:(r2+xxxx),a"}, {0x000020, kExtensionWord, "  +$20"}});
  c.before = {{DSP_REG_R0 + 2, 0xFFFFF0}, {DSP_REG_M0 + 2, 3}};
  c.memory = {{DSP_SPACE_Y, 0x10, 0x123456}};
  ExpectAccumulator(c, 0, 0x00123456000000);
  c.after.push_back({DSP_REG_R0 + 2, 0xFFFFF0});
  cases.push_back(c);
  // The displacement is a signed 7-bit field, so 0x40 stands for -64 and the read goes to 0x100 -
  // 0x40 = 0xC0.
  c = Case("short displacement 0x40 is -64", {{0x030394, 121, "move x:(r3-64),x0"}});
  c.before = {{DSP_REG_R0 + 3, 0x100}};
  c.memory = {{DSP_SPACE_X, 0xC0, 0x0C0C0C}};
  c.after = {{DSP_REG_X0, 0x0C0C0C}, {DSP_REG_R0 + 3, 0x100}};
  cases.push_back(c);
  c = Case("movec #$05,omr", {{0x0505BA, 125, "movec #5,omr"}});
  c.after = {{DSP_REG_OMR, 5}};
  cases.push_back(c);
  c = Case("lua (r0)+n0,r0", {{0x044810, 143, "lua (r0)+n0,r0"}});
  c.before = {{DSP_REG_R0, 0x10}, {DSP_REG_N0, 3}};
  c.after = {{DSP_REG_R0, 0x13}};
  cases.push_back(c);
  // LUA writes the updated address to its destination only: n1 gets 0x11 while r1 keeps 0x10.
  c = Case("lua (r1)+,n1", {{0x045919, 143, "lua (r1)+,n1"}});
  c.before = {{DSP_REG_R0 + 1, 0x10}};
  c.after = {{DSP_REG_R0 + 1, 0x10}, {DSP_REG_N0 + 1, 0x11}};
  cases.push_back(c);
  // X receives A1 unshifted, and Y receives A0 shifted left by one with the given bit moved in:
  // 0x800001 loses its top bit, becomes 0x000002, and the 1 makes it 0x000003.
  c = Case("vsl a,1,l:(r0)", {{0x0AE0D0, 171, "vsl a,1,l:(r0)"}});
  AddAccumulator(c, 0, 0x00123456800001);
  c.before.push_back({DSP_REG_R0, 0x40});
  c.memory_after = {{DSP_SPACE_X, 0x40, 0x123456}, {DSP_SPACE_Y, 0x40, 0x000003}};
  cases.push_back(c);
  // The X word goes to A1 and sets the sign extension, the Y word goes to A0. 0x800000 in X
  // therefore gives A2 = 0xFF.
  c = Case("l:(r0) into a", {{0x48E000, 0, "move l:(r0),a"}});
  c.before = {{DSP_REG_R0, 0x40}};
  c.memory = {{DSP_SPACE_X, 0x40, 0x800000}, {DSP_SPACE_Y, 0x40, 0x123456}};
  ExpectAccumulator(c, 0, 0xFF800000123456);
  cases.push_back(c);
  // The instruction set has no immediate L: form; its word reads memory at the value.
  c = Case("l: with immediate data reads memory at the value",
           {{0x48F400, 0, "move l:#xxxx,a"}, {0x000041, kExtensionWord, "  $41"}});
  c.memory = {{DSP_SPACE_X, 0x41, 0x111111}, {DSP_SPACE_Y, 0x41, 0x222222}};
  ExpectAccumulator(c, 0, 0x00111111222222);
  cases.push_back(c);
  c = Case("movem from p:aa", {{0x07B004, 127, "movem p:$30,x0"}});
  c.memory = {{DSP_SPACE_P, 0x30, 0x303030}};
  c.after = {{DSP_REG_X0, 0x303030}};
  // Timing is checked for the two MOVEM cases: 6 cycles for the short address and, below, 7 with
  // the absolute address in an extension word, each plus the STOP.
  c.cycles = 6 + kStopCycles;
  cases.push_back(c);
  c = Case("movem to p:ea absolute", {{0x077084, 126, "movem x0,p:xxxx"},
                                      {0x000031, kExtensionWord, "  $31"}});
  c.before = {{DSP_REG_X0, 0x313131}};
  c.memory_after = {{DSP_SPACE_P, 0x31, 0x313131}};
  c.cycles = 7 + kStopCycles;
  cases.push_back(c);
  return cases;
}

TEST(DspMoves, EachFormMovesWhatItNames) {
  dsptest::RunProgramCases(MoveCases(), MapPreset::Buffers);
}

// The LRA sits at 0x100 behind 0x100 NOPs, since at address 0 a missing base would go unnoticed.
// The result counts from the LRA's own first word: 0x100 + 0x20 = 0x120, not 0x122 from the word
// after it.
TEST(DspMoves, LraTakesTheAddressOfTheInstruction) {
  dsptest::Program program(0x100, kNop);
  program.push_back({0x044050, 146, "lra xxxx,r0"});
  program.push_back({0x000020, kExtensionWord, "  $20"});
  program.push_back(kStop);
  ProgramCase c{"lra", program, {}, {{DSP_REG_R0, 0x120}}, 0};
  dsptest::RunProgramCases({c}, MapPreset::Buffers);
}

// Peripheral moves over the APU's map: MOVEP in and out, and an ALU result that stays pending
// across a MOVEP that does not halt.
TEST(DspMoves, PeripheralMovesReachTheCallbacks) {
  std::vector<ProgramCase> cases;
  ProgramCase c = Case("movep x:qq into x0", {{0x044485, 133, "movep x:$ffff85,x0"}});
  c.after = {{DSP_REG_X0, 0}};
  cases.push_back(c);
  // -1 + 1 gives 0 with a carry out, so C, Z and U must be set: 0x01 + 0x04 + 0x10 = 0x15. SR is
  // read only after the MOVEP, so flags the compiled code has not yet worked out must survive the
  // peripheral call.
  c = Case("add, movep out, then read SR",
           {{0x200010, 0, "add b,a"}, {0x04C485, 133, "movep x0,x:$ffff85"},
            {0x0446B9, 124, "movec sr,y0"}});
  AddAccumulator(c, 0, 0xFFFFFFFFFFFFFF);
  AddAccumulator(c, 1, 1);
  c.before.push_back({DSP_REG_X0, 0x123456});
  c.before.push_back({DSP_REG_SR, 0xC00300});
  c.after = {{DSP_REG_Y0, 0xC00315}};
  cases.push_back(c);
  dsptest::RunProgramCases(cases, MapPreset::Apu);

  // Writes a peripheral word and reads it back into another register. The log must hold exactly
  // these two accesses, with the write first, carrying the full address and value.
  Machine machine(MapPreset::Apu);
  machine.Load({{0x04C485, 133, "movep x0,x:$ffff85"}, {0x044685, 133, "movep x:$ffff85,y0"},
                kStop});
  machine.SetRegisters({{DSP_REG_X0, 0xABCDEF}});
  dsptest::Outcome outcome = dsptest::RunBlocks(machine);
  EXPECT_EQ(outcome.state.regs[DSP_REG_Y0], 0xABCDEFu);
  ASSERT_EQ(outcome.log.size(), 2u);
  EXPECT_EQ(outcome.log[0], (dsptest::Access{'w', 0xFFFF85, 0xABCDEF}));
}

// A peripheral write that halts the core stops the block right after the instruction.
TEST(DspMoves, AHaltingPeripheralWriteStopsTheBlockAfterIt) {
  struct Form {
    const char* name;
    dsptest::Program program;
    // Address of the first word not executed. The MOVEP is one word, so 1; the absolute form has
    // an extension word, so 2; the last form is two one-word moves, so 2 again.
    uint32_t pc_after;
    std::vector<std::pair<uint32_t, uint32_t>> registers = {};
  };
  const Form forms[] = {
      {"movep", {{0x04C485, 133, "movep x0,x:$ffff85"}, kNop, kNop, kStop}, 1},
      {"move to an absolute address",
       {{0x447000, 0, "move x0,x:xxxx"}, {0xFFFF85, kExtensionWord, "  $ffff85"}, kNop, kStop},
       2},
      // The first write reaches a buffer; the halt check after it must not hide the second.
      {"move through r1 after one through r0 to a buffer",
       {{0x445800, 0, "move x0,x:(r0)+"}, {0x446100, 0, "move x0,x:(r1)"}, kNop, kStop},
       2,
       {{DSP_REG_R0 + 1, 0xFFFF85}}},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    Machine machine(MapPreset::Apu);
    // Has the device halt this core when it is written. The handle is needed for that, so it is
    // set after the machine exists.
    machine.peripherals.halt_on_write = machine.dsp();
    machine.Load(form.program);
    machine.SetRegisters(form.registers);
    // One run with room for far more than these few instructions, so stopping early can only come
    // from the halt.
    dsp_Run(machine.dsp(), 1000);
    DspState state = dsptest::StateOf(machine.dsp());
    EXPECT_EQ(state.halt, 1);
    EXPECT_EQ(state.pc, form.pc_after);
    // In the last form the move through r0 goes to the X buffer and is not logged, so one write is
    // right there as well.
    EXPECT_EQ(machine.peripherals.Writes(), 1u);
  }
}

// A callback that reports the core's X0 as it is while compiled code runs.
uint32_t ReadX0OfCore(void* context, uint32_t) {
  return static_cast<DspHandle*>(context)->core.regs[DSP_REG_X0];
}
void IgnoreWrite(void*, uint32_t, uint32_t) {}

// x0 is loaded and then y0 is read from the device, which answers with the core's X0. Compiled
// code that still held x0 in a host register at the call would return the old value instead of
// 0x120000.
TEST(DspMemory, ACallbackSeesRegistersWrittenEarlierInTheBlock) {
  std::vector<uint32_t> x(0x100), y(0x100), p(0x100);
  DspMapEntry device{};
  device.first = 0xFFFF80;
  device.end = 0x1000000;
  device.kind = DSP_MAP_CALLBACK;
  device.read = &ReadX0OfCore;
  device.write = &IgnoreWrite;
  dsptest::MapBuilder map;
  // The order matters: the buffer becomes X range 0 and the device range 1, the index used below
  // to set the context.
  map.Buffer(DSP_SPACE_X, 0, 0x100, x.data()).Entry(DSP_SPACE_X, device);
  map.Buffer(DSP_SPACE_Y, 0, 0x100, y.data()).Buffer(DSP_SPACE_P, 0, 0x100, p.data());
  const uint32_t words[] = {0x241200, 0x46F000, 0xFFFF85, 0x000087};  // x0 := $120000; y0 := x:..
  for (int step_path = 0; step_path < 2; ++step_path) {
    SCOPED_TRACE(step_path ? "steps" : "blocks");
    dsptest::Handle dsp = map.Create();
    for (uint32_t i = 0; i < 4; ++i) p[i] = words[i];
    // The context is the handle itself, known only once it exists.
    dsp->core.spaces[DSP_SPACE_X].ranges[1].context = dsp.get();
    // The program was written straight into the P array, without the core noticing, so the code
    // must be flushed before it runs.
    dsp_FlushCode(dsp.get());
    dsptest::RunToStop(dsp.get(), step_path != 0);
    EXPECT_EQ(dsptest::StateOf(dsp.get()).regs[DSP_REG_Y0], 0x120000u);
  }
}

// The device already holds the word that is written. A P write may skip work for an unchanged
// word, but a callback must still be told, and such a write must leave p_generation alone.
TEST(DspMemory, APWriteOfAnUnchangedWordStillReachesAPCallback) {
  std::vector<uint32_t> x(0x100), y(0x100), p(0x100);
  dsptest::CallbackDevice device;
  device.words[0x2005] = 0x313131;
  dsptest::MapBuilder map;
  map.Buffer(DSP_SPACE_X, 0, 0x100, x.data()).Buffer(DSP_SPACE_Y, 0, 0x100, y.data());
  map.Buffer(DSP_SPACE_P, 0, 0x100, p.data()).Callbacks(DSP_SPACE_P, 0x2000, 0x2100, &device);
  for (int step_path = 0; step_path < 2; ++step_path) {
    SCOPED_TRACE(step_path ? "steps" : "blocks");
    // The device is shared by both passes; without clearing its log the second pass would count
    // two writes.
    device.accesses.clear();
    dsptest::Handle dsp = map.Create();
    const uint32_t words[] = {0x077084, 0x002005, 0x000087};  // movem x0,p:$2005; stop
    for (uint32_t i = 0; i < 3; ++i) p[i] = words[i];
    dsp_FlushCode(dsp.get());
    DspState state = dsptest::StateOf(dsp.get());
    state.regs[DSP_REG_X0] = 0x313131;
    dsp_SetState(dsp.get(), &state);
    // Taken after the flush and the state change, so the comparison covers only what the run
    // itself does.
    const uint32_t generation = dsp->core.p_generation;
    dsptest::RunToStop(dsp.get(), step_path != 0);
    EXPECT_EQ(device.Writes(), 1u);
    EXPECT_EQ(dsp->core.p_generation, generation);
  }
}

// Two overlapping X ranges: the first listed serves the addresses they share, for run-time
// and compile-time addresses, reads and writes; address 0 of a range from 0 is served.
TEST(DspMemory, OverlappingRangesServeTheFirstListedInCompiledCode) {
  // x0 becomes 0x111111 from address 0 and goes to Y:$20. x1 first gets 0x222222 from address 8,
  // then 0x333333 from address 9. Finally x0 is written to address 8.
  const uint32_t program[] = {
      0x44E000,            // move x:(r0),x0     r0 = 0: the first range
      0x45E100,            // move x:(r1),x1     r1 = 8
      0x4C6200,            // move x0,y:(r2)     r2 = 0x20
      0x45F000, 0x000009,  // move x:$000009,x1  a compile-time address
      0x446100,            // move x0,x:(r1)
      0x000087};
  for (int step_path = 0; step_path < 2; ++step_path) {
    SCOPED_TRACE(step_path ? "steps" : "blocks");
    std::vector<uint32_t> first(0x10, 0), second(0x100, 0), y(0x100), p(0x100);
    first[0] = 0x111111;
    first[8] = 0x222222;
    first[9] = 0x333333;
    // A value the first range never holds, placed at the addresses the program touches, so a read
    // served by the wrong range is visible in the result.
    second[0] = second[8] = second[9] = 0xBAD;
    dsptest::MapBuilder map;
    map.Buffer(DSP_SPACE_X, 0, 0x10, first.data()).Buffer(DSP_SPACE_X, 0, 0x100, second.data());
    map.Buffer(DSP_SPACE_Y, 0, 0x100, y.data()).Buffer(DSP_SPACE_P, 0, 0x100, p.data());
    dsptest::Handle dsp = map.Create();
    uint32_t at = 0;
    for (uint32_t word : program) p[at++] = word;
    dsp_FlushCode(dsp.get());
    DspState state = dsptest::StateOf(dsp.get());
    state.regs[DSP_REG_R0 + 1] = 8;
    state.regs[DSP_REG_R0 + 2] = 0x20;
    dsp_SetState(dsp.get(), &state);
    dsptest::RunToStop(dsp.get(), step_path != 0);
    state = dsptest::StateOf(dsp.get());
    EXPECT_EQ(state.regs[DSP_REG_X0], 0x111111u);
    EXPECT_EQ(state.regs[DSP_REG_X1], 0x333333u);
    EXPECT_EQ(y[0x20], 0x111111u);
    EXPECT_EQ(first[8], 0x111111u);
    // The second range still holds its marker at 8, so the write went to the first range alone and
    // not to both.
    EXPECT_EQ(second[8], 0xBADu);
  }
}

TEST(DspMemory, AMovemToPEndsTheBlockAndOneFromPDoesNot) {
  Machine to_p(MapPreset::Buffers);
  to_p.Load({{0x073004, 127, "movem x0,p:$30"}, kNop, kNop, kStop});
  // The block ends at address 1, right after the MOVEM, since a P write may change the words that
  // follow it. The read from P below changes no code, so its block runs on through the STOP and
  // ends at 4.
  EXPECT_EQ(dsptest::CompileBlockAtZero(to_p.dsp()), 1u);
  Machine from_p(MapPreset::Buffers);
  from_p.Load({{0x07B004, 127, "movem p:$30,x0"}, kNop, kNop, kStop});
  EXPECT_EQ(dsptest::CompileBlockAtZero(from_p.dsp()), 4u);
}

TEST(DspMemory, APWriteThroughTheYAliasIsSeenByTheNextRun) {
  // Y 0x1000-0x1040 shares its words with P 0-0x40: the move writes STOP over the NOP at 2.
  for (int step_path = 0; step_path < 2; ++step_path) {
    SCOPED_TRACE(step_path ? "steps" : "blocks");
    std::vector<uint32_t> x(0x40), p(0x40);
    dsptest::MapBuilder map;
    // Both spaces are given the same vector, so Y:$1002 and P:2 are one word. A write through Y
    // has to be noticed as a change of code.
    map.Buffer(DSP_SPACE_X, 0, 0x40, x.data()).Buffer(DSP_SPACE_Y, 0x1000, 0x1040, p.data());
    map.Buffer(DSP_SPACE_P, 0, 0x40, p.data());
    dsptest::Handle dsp = map.Create();
    const uint32_t words[] = {0x4C7000, 0x001002, 0x000000, 0x000000, 0x000087};
    for (uint32_t i = 0; i < 5; ++i) p[i] = words[i];
    dsp_FlushCode(dsp.get());
    DspState state = dsptest::StateOf(dsp.get());
    state.regs[DSP_REG_X0] = 0x000087;
    dsp_SetState(dsp.get(), &state);
    dsptest::RunToStop(dsp.get(), step_path != 0);
    EXPECT_EQ(p[2], 0x000087u);
    // Had the old NOPs run, the core would have gone on to the STOP at 4 and ended with pc = 5.
    EXPECT_EQ(dsptest::StateOf(dsp.get()).pc, 3u);  // the new STOP ran, not the stale NOP
  }
}

// The random differential over the data ALU and move forms, on both maps.
TEST(DspMoves, RandomProgramsOfMovesAndAluOperationsAgreeOnBothPaths) {
  dsptest::RunRandomPrograms(20000, 600, MapPreset::Buffers);
  dsptest::RunRandomPrograms(30000, 400, MapPreset::Apu);
}

}  // namespace
