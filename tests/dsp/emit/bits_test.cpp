// Tests of BCLR, BSET, BCHG and BTST in their five forms, the logical immediates and shifts on
// D1, ORI and ANDI, EXTRACT, EXTRACTU, INSERT, MERGE and CLB, each case run block-compiled and
// stepped; peripheral forms over the APU's map, where every access is logged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "tests/dsp/emit/data_case.h"

namespace {

using dsptest::DataCase;
using dsptest::Ext;
using dsptest::kNop;
using dsptest::kStop;
using dsptest::Machine;
using dsptest::MapPreset;
using dsptest::ProgramWord;

constexpr uint32_t kReset = dsptest::kResetSr;

// C receives the bit as it was before the change. BSET #3 on 1 writes 9 and clears C; a second
// BSET finds the bit set, writes 9 again and sets C. The bit number is in the low five bits of the
// word.
TEST(DspBitOps, EachFormReadsModifiesWritesAndSetsCarry) {
  const ProgramWord bset_3_x10 = {0x0A1023, 56, "bset #3,x:$10"};
  // The address register is updated once although memory is both read and written. With M2 =
  // 0xFFFFFF R2 steps plainly from 0x20 to 0x21; with M2 = 3 the buffer is four words long, so
  // 0x23 wraps to 0x20.
  const ProgramWord bchg_0_y_r2 = {0x0B5A40, 45, "bchg #0,y:(r2)+"};
  const ProgramWord bclr_16_x_r0 = {0x0A6010, 50, "bclr #16,x:(r0)"};
  const ProgramWord bchg_1_y_abs = {0x0B7041, 45, "bchg #1,y:xxxx"};
  // Five bits can name positions 24 to 31, which a 24-bit word does not have. Such a bit reads as
  // 0, so C is cleared even for 0xFFFFFF, and setting it leaves the word as it was.
  const ProgramWord btst_24_x10 = {0x0B1038, 61, "btst #24,x:$10"};
  const ProgramWord bset_25_x10 = {0x0A1039, 56, "bset #25,x:$10"};
  // Here the changed bit is C itself, and the written value wins over the copy of the old bit:
  // BCLR ends with C clear though it was set before, and BSET ends with it set. BTST writes
  // nothing back, so C keeps its value.
  const ProgramWord bclr_0_sr = {0x0AF940, 54, "bclr #0,sr"};
  const ProgramWord bset_0_sr = {0x0AF960, 59, "bset #0,sr"};
  const ProgramWord btst_0_sr = {0x0BF960, 64, "btst #0,sr"};
  const ProgramWord bset_4_r1 = {0x0AD164, 59, "bset #4,r1"};
  // The read goes through the limiter and the write sign-extends and clears the low word. 0x123456
  // becomes 0x123457 and the old low word is lost; 0x01000000000000 does not fit, so it reads as
  // 0x7FFFFF, sets L, and already has bit 0 set.
  const ProgramWord bset_0_a = {0x0ACE60, 59, "bset #0,a"};
  const ProgramWord bchg_23_a = {0x0BCE57, 49, "bchg #23,a"};
  // As BTST has no write, B keeps its low word 0xABCDEF, which a write back would have cleared.
  const ProgramWord btst_5_b = {0x0BCF65, 64, "btst #5,b"};
  const uint32_t X = DSP_SPACE_X, Y = DSP_SPACE_Y;
  const std::vector<DataCase> cases = {
      DataCase("bset #3 once", {bset_3_x10})
          .Ccr(0x01)
          .Word(X, 0x10, 1)
          .OutWord(X, 0x10, 9)
          .OutCcr(0x00, 0x01),
      DataCase("bset #3 twice", {bset_3_x10, bset_3_x10})
          .Word(X, 0x10, 1)
          .OutWord(X, 0x10, 9)
          .OutCcr(0x01, 0x01),
      DataCase("bchg #0 post-increments", {bchg_0_y_r2})
          .Set(DSP_REG_R0 + 2, 0x20)
          .Set(DSP_REG_M0 + 2, 0xFFFFFF)
          .Word(Y, 0x20, 3)
          .OutWord(Y, 0x20, 2)
          .Out(DSP_REG_R0 + 2, 0x21)
          .OutCcr(0x01, 0x01),
      DataCase("bchg #0 under a modulo wraps", {bchg_0_y_r2})
          .Set(DSP_REG_R0 + 2, 0x23)
          .Set(DSP_REG_M0 + 2, 3)
          .Word(Y, 0x23, 0)
          .OutWord(Y, 0x23, 1)
          .Out(DSP_REG_R0 + 2, 0x20),
      DataCase("bclr #16", {bclr_16_x_r0})
          .Set(DSP_REG_R0, 0x30)
          .Word(X, 0x30, 0xFFFFFF)
          .OutWord(X, 0x30, 0xFEFFFF)
          .OutCcr(0x01, 0x01),
      DataCase("bchg on an absolute address", {bchg_1_y_abs, Ext(0x000123)})
          .Word(Y, 0x123, 0)
          .OutWord(Y, 0x123, 2)
          .OutCcr(0x00, 0x01),
      DataCase("btst #24 is above the word", {btst_24_x10})
          .Ccr(0x01)
          .Word(X, 0x10, 0xFFFFFF)
          .OutCcr(0x00, 0x01),
      DataCase("bset #25 changes nothing", {bset_25_x10})
          .Word(X, 0x10, 0x123456)
          .OutWord(X, 0x10, 0x123456),
      DataCase("bclr #0,sr", {bclr_0_sr}).Ccr(0x01).Out(DSP_REG_SR, kReset),
      DataCase("bset #0,sr", {bset_0_sr}).Out(DSP_REG_SR, kReset | 0x01),
      DataCase("btst #0,sr with C set", {btst_0_sr}).Ccr(0x09).Out(DSP_REG_SR, kReset | 0x09),
      DataCase("btst #0,sr with C clear", {btst_0_sr}).Ccr(0x08).Out(DSP_REG_SR, kReset | 0x08),
      DataCase("bset #4 of a set bit", {bset_4_r1})
          .Set(DSP_REG_R0 + 1, 0xFFFF)
          .Out(DSP_REG_R0 + 1, 0xFFFF)
          .OutCcr(0x01, 0x01),
      // A and B are read as a move source and written as a move destination.
      DataCase("bset #0,a", {bset_0_a})
          .A(0x00123456789ABC)
          .OutA(0x00123457000000)
          .OutCcr(0x00, 0x41),
      DataCase("bset #0,a limited", {bset_0_a})
          .A(0x01000000000000)
          .OutA(0x007FFFFF000000)
          .OutCcr(0x41, 0x41),
      DataCase("bchg #23,a", {bchg_23_a})
          .A(0x00000001000000)
          .OutA(0xFF800001000000)
          .OutCcr(0x00, 0x01),
      DataCase("btst #5,b writes nothing", {btst_5_b})
          .B(0x00000020ABCDEF)
          .OutB(0x00000020ABCDEF)
          .OutCcr(0x01, 0x01),
  };
  dsptest::RunDataCases(cases, MapPreset::Buffers);
}

// R1 under an address mask of 0xFFFF: the plain register write applies it.
TEST(DspBitOps, AnAddressRegisterKeepsItsMask) {
  struct Row {
    uint32_t word, r1, r1_after, carry;
  };
  // The words differ in bit number, 4 and 20. Bit 4 of 0xFFFF is already set, so C is 1. Bit 20
  // lies above the mask: the set bit is stripped on the write, R1 stays 0, and C is 0 because the
  // old bit was clear.
  const Row rows[] = {{0x0AD164, 0xFFFF, 0xFFFF, 1}, {0x0AD174, 0x0000, 0x0000, 0}};
  for (const Row& row : rows) {
    for (bool steps : {false, true}) {
      // Fresh for each run, so neither way of running sees the other's leftovers. They are
      // declared before the handle and thus destroyed after it, which keeps the pointers given to
      // Buffer valid for as long as the handle lives.
      std::vector<uint32_t> x(0x100), y(0x100), p(0x100);
      p[0] = row.word;
      p[1] = kStop.word;
      dsptest::Handle dsp = dsptest::MapBuilder()
                                .Buffer(DSP_SPACE_X, 0, 0x100, x.data())
                                .Buffer(DSP_SPACE_Y, 0, 0x100, y.data())
                                .Buffer(DSP_SPACE_P, 0, 0x100, p.data())
                                .Mask(0xFFFF)
                                .Create();
      // The whole state is read, one register changed and the whole state written back, so the
      // other registers keep the values they had after creation.
      DspState state = dsptest::StateOf(dsp.get());
      state.regs[DSP_REG_R0 + 1] = row.r1;
      dsp_SetState(dsp.get(), &state);
      dsptest::RunToStop(dsp.get(), steps);
      state = dsptest::StateOf(dsp.get());
      EXPECT_EQ(state.regs[DSP_REG_R0 + 1], row.r1_after) << std::hex << row.word;
      EXPECT_EQ(state.regs[DSP_REG_SR] & 1, row.carry) << std::hex << row.word;
    }
  }
}

// The two short forms add a six-bit offset from bits 8 to 13 of the word to different bases:
// offset 5 from 0xFFFFC0 is 0xFFFFC5, and offset 0x10 from 0xFFFF80 is 0xFFFF90.
TEST(DspBitOps, PeripheralFormsReadThroughTheCallbacks) {
  const ProgramWord btst_23_pp = {0x0B8537, 62, "btst #23,x:$ffffc5"};
  const ProgramWord bclr_2_qq = {0x011002, 53, "bclr #2,x:$ffff90"};
  struct Row {
    ProgramWord word;
    uint32_t address, value;
    // The exact accesses in order, because reading or writing a peripheral can have effects of its
    // own. BTST must read once and never write; BCLR must read once, then write once: 0x0F without
    // bit 2 is 0x0B.
    std::vector<dsptest::Access> log;
    uint32_t carry;
  };
  const Row rows[] = {
      {btst_23_pp, 0xFFFFC5, 0x800000, {{'r', 0xFFFFC5, 0x800000}}, 1},
      {bclr_2_qq, 0xFFFF90, 0x00000F, {{'r', 0xFFFF90, 0x00000F}, {'w', 0xFFFF90, 0x00000B}}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word.note);
    // Each way of running gets its own machine, since the write by BCLR would otherwise change
    // what the second run reads and mix the two logs.
    Machine by_blocks(MapPreset::Apu), by_steps(MapPreset::Apu);
    for (Machine* machine : {&by_blocks, &by_steps}) {
      machine->Load({row.word, kStop});
      machine->peripherals.words[row.address] = row.value;
    }
    const dsptest::Outcome blocks = dsptest::RunBlocks(by_blocks);
    const dsptest::Outcome steps = dsptest::RunSteps(by_steps);
    // The two runs are held against each other first, then the block run against the table.
    EXPECT_EQ(dsptest::CompareOutcomes(blocks, steps), "");
    EXPECT_EQ(blocks.log, row.log);
    EXPECT_EQ(blocks.state.regs[DSP_REG_SR] & 1, row.carry);
  }
}

TEST(DspBitOps, AHaltingPeripheralWriteStopsTheBlockRightAfterIt) {
  Machine machine(MapPreset::Apu);
  // The peripheral is handed the core itself so that its write callback can halt it in the middle
  // of a block.
  machine.peripherals.halt_on_write = machine.dsp();
  // The NOPs give the block something to run on into. If the halt were noticed late, the program
  // counter would already be past 1, the word right after the BSET.
  machine.Load({{0x0A8520, 57, "bset #0,x:$ffffc5"}, kNop, kNop, kStop});
  dsp_Run(machine.dsp(), 1000);
  DspState state = dsptest::StateOf(machine.dsp());
  EXPECT_EQ(state.halt, 1);
  EXPECT_EQ(state.pc, 1u);
  // Exactly one write shows that the BSET was neither lost nor run again around the halt.
  EXPECT_EQ(machine.peripherals.Writes(), 1u);
}

// These operations change the high word alone and take N and Z from it. LSR #1 on 0x12000001345678
// empties the high word and sets Z and C, while the extension 0x12 and the low word 0x345678 stay.
TEST(DspLogic, ShiftsAndImmediatesWorkOnD1) {
  const ProgramWord lsl_1 = {0x0C1E82, 18, "lsl #1,a"};
  // At 24 the last bit out is bit 0 of the word, here 1, so C is set. At 25 a zero comes out last
  // and C is cleared, even if it was set before. A count of 0 clears C too.
  const ProgramWord lsl_24 = {0x0C1EB0, 18, "lsl #24,a"};
  const ProgramWord lsl_25 = {0x0C1EB2, 18, "lsl #25,a"};
  const ProgramWord lsr_0 = {0x0C1EC0, 19, "lsr #0,a"};
  const ProgramWord lsr_1 = {0x0C1EC2, 19, "lsr #1,a"};
  const ProgramWord lsr_25 = {0x0C1EF2, 19, "lsr #25,a"};
  // The count is the low six bits of X0, so 0x41 shifts by 1. The cases of 32 and 40 guard against
  // a five-bit count, under which 32 would shift by 0 and 40 by 8 instead of emptying the word.
  const ProgramWord lsl_x0 = {0x0C1E18, 22, "lsl x0,a"};
  const ProgramWord lsr_x0 = {0x0C1E38, 23, "lsr x0,a"};
  const ProgramWord and_0 = {0x014086, 8, "and #0,a"};
  const ProgramWord or_long = {0x0140C2, 10, "or #xxxx,a"};
  const ProgramWord eor_3f = {0x017F83, 12, "eor #$3f,a"};
  // ADD of 1 to all ones leaves zero with U, Z and C, which is 0x15. ORI must work on those flags,
  // giving 0x17; if they were stored after the ORI, its V would be lost.
  const ProgramWord add_ba = {0x200010, 0, "add b,a"};
  const ProgramWord ori_ccr = {0x0002F9, 15, "ori #$02,ccr"};
  const ProgramWord andi_ccr = {0x00FEB9, 14, "andi #$fe,ccr"};
  // The immediate byte applies to bits 8 to 15 of OMR, so 0x10 sets 0x001000. The MR form below
  // likewise touches bits 8 to 15 of SR, leaving the flags and the top byte as they were.
  const ProgramWord ori_eom = {0x0010FB, 15, "ori #$10,eom"};
  const ProgramWord andi_mr = {0x0000B8, 14, "andi #$00,mr"};
  // Puts a word into bits 24 to 47. The cast has to come before the shift, since in 32 bits
  // 0x800001 << 24 would lose everything above its lowest byte.
  auto a1 = [](uint32_t value) { return uint64_t(value) << 24; };
  const std::vector<DataCase> cases = {
      DataCase("lsl #1", {lsl_1}).A(a1(0x800001)).OutA(a1(0x000002)).OutCcr(0x01, 0x0F),
      DataCase("lsl #24", {lsl_24}).A(a1(0x800001)).OutA(0).OutCcr(0x05, 0x0F),
      DataCase("lsl #25", {lsl_25}).Ccr(0x01).A(a1(0xFFFFFF)).OutA(0).OutCcr(0x04, 0x0F),
      DataCase("lsr #0", {lsr_0}).Ccr(0x01).A(a1(0x123456)).OutA(a1(0x123456)).OutCcr(0x00, 0x0F),
      DataCase("lsr #1", {lsr_1}).A(0x12000001345678).OutA(0x12000000345678).OutCcr(0x05, 0x0F),
      DataCase("lsr #25", {lsr_25}).Ccr(0x01).A(a1(0xFFFFFF)).OutA(0).OutCcr(0x04, 0x0F),
      DataCase("lsl by 0x41", {lsl_x0})
          .A(a1(0x400001))
          .Set(DSP_REG_X0, 0x41)
          .OutA(a1(0x800002))
          .OutCcr(0x08, 0x0F),
      DataCase("lsl by 25", {lsl_x0})
          .Ccr(0x01)
          .A(a1(0xFFFFFF))
          .Set(DSP_REG_X0, 25)
          .OutA(0)
          .OutCcr(0x04, 0x0F),
      DataCase("lsl by 32", {lsl_x0})
          .Ccr(0x01)
          .A(a1(0xFFFFFF))
          .Set(DSP_REG_X0, 32)
          .OutA(0)
          .OutCcr(0x04, 0x0F),
      DataCase("lsr by 24", {lsr_x0})
          .A(a1(0x800000))
          .Set(DSP_REG_X0, 24)
          .OutA(0)
          .OutCcr(0x05, 0x0F),
      DataCase("lsr by 40", {lsr_x0})
          .Ccr(0x01)
          .A(a1(0xFFFFFF))
          .Set(DSP_REG_X0, 40)
          .OutA(0)
          .OutCcr(0x04, 0x0F),
      DataCase("and #0 clears A1 only", {and_0})
          .Ccr(0x02)
          .A(0x123456789ABCDE)
          .OutA(0x120000009ABCDE)
          .OutCcr(0x04, 0x0E),
      DataCase("or #$800000", {or_long, Ext(0x800000)})
          .A(a1(1))
          .OutA(a1(0x800001))
          .OutCcr(0x08, 0x0E),
      DataCase("eor #$3f", {eor_3f}).A(a1(0x3F)).OutA(0).OutCcr(0x04, 0x0E),
      DataCase("ori on ccr folds pending flags first", {add_ba, ori_ccr})
          .A(0xFFFFFFFFFFFFFF)
          .B(1)
          .Out(DSP_REG_SR, kReset | 0x17),
      DataCase("andi on ccr", {andi_ccr}).Ccr(0x0F).Out(DSP_REG_SR, kReset | 0x0E),
      DataCase("ori on eom", {ori_eom}).Set(DSP_REG_OMR, 0).Out(DSP_REG_OMR, 0x001000),
      DataCase("andi on mr", {andi_mr}).Ccr(0x0F).Out(DSP_REG_SR, 0xC0000F),
  };
  dsptest::RunDataCases(cases, MapPreset::Buffers);
}

// The control word holds the width in bits 12 to 17 and the offset in bits 0 to 5: 0x008004 is
// width 8 at offset 4, and 0x008028 is width 8 at 40. In 0xFC8FE8 the same fields again read 8 and
// 40, so the other bits must have no effect.
TEST(DspBitField, ExtractInsertMergeAndClb) {
  const ProgramWord extractu_co = {0x0C1881, 168, "extractu #co,a,b"};
  // The top bit of the field becomes the sign: bits 4 to 11 of 0xF80 are 0xF8, which extends to
  // 0xFFFFFFFFFFFFF8, while EXTRACTU leaves 0xF8. A width of 0 gives 0.
  const ProgramWord extract_co = {0x0C1801, 166, "extract #co,a,b"};
  const ProgramWord extract_x0 = {0x0C1A09, 165, "extract x0,a,b"};
  const ProgramWord extractu_x0 = {0x0C1A89, 167, "extractu x0,a,b"};
  // The low 12 bits of X0 replace the upper 12 bits of the high word: 0x345789 with 0x123 becomes
  // 0x123789. N and Z follow that word, so a nonzero extension and low word still allow Z.
  const ProgramWord merge = {0x0C1B88, 164, "merge x0,a"};
  // The field comes from the low bits of X0, and what reaches past bit 55 is dropped: 16 ones at
  // offset 48 leave just eight, 0xFF000000000000. A width of 0 keeps A but still clears V and C.
  const ProgramWord insert_co = {0x0C1940, 170, "insert #co,x0,a"};
  const ProgramWord insert_x1 = {0x0C1B4C, 169, "insert x1,x0,a"};
  const std::vector<DataCase> cases = {
      DataCase("extractu width 8 offset 4", {extractu_co, Ext(0x008004)})
          .Ccr(0x03)
          .A(0xF0)
          .OutB(0x0F)
          .OutCcr(0x10),
      DataCase("extract sign-extends", {extract_co, Ext(0x008004)})
          .A(0xF80)
          .OutB(0xFFFFFFFFFFFFF8)
          .OutCcr(0x18),
      DataCase("extract width 0", {extract_co, Ext(0x000004)}).A(0xF80).B(5).OutB(0).OutCcr(0x14),
      DataCase("extract by register", {extract_x0}).A(0xF0).Set(DSP_REG_X0, 0x008004).OutB(0x0F),
      DataCase("extractu by register", {extractu_x0}).A(0xF80).Set(DSP_REG_X0, 0x008004).OutB(0xF8),
      DataCase("merge", {merge})
          .A(0x12345789ABCDEF)
          .Set(DSP_REG_X0, 0xABC123)
          .OutA(0x12123789ABCDEF)
          .OutCcr(0x00, 0x0E),
      DataCase("merge to zero", {merge})
          .A(0x12FFF000ABCDEF)
          .Set(DSP_REG_X0, 0xFFF000)
          .OutA(0x12000000ABCDEF)
          .OutCcr(0x04, 0x0E),
      DataCase("insert width 8 at 40", {insert_co, Ext(0x008028)})
          .Ccr(0x03)
          .A(0)
          .Set(DSP_REG_X0, 0xFF)
          .OutA(0x00FF0000000000)
          .OutCcr(0x20, 0x27),
      DataCase("insert width 0", {insert_co, Ext(0x000010)})
          .Ccr(0x03)
          .A(0x12345678ABCDEF)
          .Set(DSP_REG_X0, 0xFF)
          .OutA(0x12345678ABCDEF)
          .OutCcr(0x20, 0x27),
      DataCase("insert beyond bit 55", {insert_co, Ext(0x010030)})
          .A(0)
          .Set(DSP_REG_X0, 0xFFFF)
          .OutA(0xFF000000000000),
      DataCase("insert ignores control bits 6-11 and 18-23", {insert_co, Ext(0xFC8FE8)})
          .A(0)
          .Set(DSP_REG_X0, 0xFF)
          .OutA(0x00FF0000000000),
      DataCase("insert by register", {insert_x1})
          .A(0)
          .Set(DSP_REG_X1, 0x008028)
          .Set(DSP_REG_X0, 0xFF)
          .OutA(0x00FF0000000000),
  };
  dsptest::RunDataCases(cases, MapPreset::Buffers);

  // The count is 9 minus the number of leading bits equal to the sign, or 0 for a zero input.
  // 0x1000000 has 31 leading zeros, so it gives -22 = 0xFFFFEA; all ones gives 9 - 56 = -47 =
  // 0xFFFFD1. The sign suits NORMF, where a negative count shifts left.
  const ProgramWord clb = {0x0C1E01, 158, "clb a,b"};
  struct Row {
    uint64_t a;
    uint32_t count;
  };
  const Row rows[] = {{0, 0},
                      {0x00400000000000, 0},
                      {0x00000001000000, 0xFFFFEA},
                      {0xFFC00000000000, 0xFFFFFF},
                      {0x01000000000000, 2},
                      {0xFFFFFFFFFFFFFF, 0xFFFFD1}};
  std::vector<DataCase> counts;
  for (const Row& row : rows) {
    // The count lands in the high word of B and its sign fills the extension. The low word must
    // come out zero, which is why B starts as 0x123.
    const uint64_t word_form =
        (uint64_t(row.count) << 24) | (row.count & 0x800000 ? 0xFF000000000000 : 0);
    counts.push_back(DataCase("clb", {clb})
                         .A(row.a)
                         .B(0x123)
                         .OutB(word_form)
                         .OutCcr((row.count & 0x800000 ? 0x08 : 0) | (row.count ? 0 : 0x04), 0x0E));
  }
  dsptest::RunDataCases(counts, MapPreset::Buffers);
}

}  // namespace

namespace {

// Programs of every family built so far over both maps. KV_DSP_RANDOM_SEEDS sets a longer run
// over the APU's map (a soak run before a change lands).
TEST(DspRandomPrograms, EveryFamilyAgreesOnBothPaths) {
  // Random programs cover mixes of instructions that the tables above do not pair up. This run
  // over plain buffers keeps its fixed 300 seeds whatever the environment says.
  dsptest::RunRandomPrograms(50000, 300, MapPreset::Buffers);
  uint32_t apu_seeds = 300;
  // When the variable is set, its decimal value replaces the default of 300 for the APU run rather
  // than adding to it.
  if (const char* seeds = std::getenv("KV_DSP_RANDOM_SEEDS")) {
    apu_seeds = uint32_t(std::strtoul(seeds, nullptr, 10));
  }
  dsptest::RunRandomPrograms(60000, apu_seeds, MapPreset::Apu);
}

}  // namespace
