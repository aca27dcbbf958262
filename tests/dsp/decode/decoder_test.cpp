// Tests of the instruction decoder on encodings written from the instruction set's formats:
// one row per instruction form with its expected kind, length and operand fields, the parallel
// data ALU byte, the move normalisation and the rejected field values.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "dsp/decode/decode.h"

namespace {

// Builders of instruction words from their fields.
constexpr uint32_t Ea(uint32_t mode, uint32_t reg) {
  // Mode goes to bits 5-3 and register to bits 2-0, so (R3) is Ea(4, 3) = 0x23. Neither is masked,
  // so both must be below 8.
  return mode << 3 | reg;
}
constexpr uint32_t At(uint32_t value, uint32_t bit) {
  return value << bit;
}
// The 9-bit displacement of the short branches: bits 8-5 go to word bits 9-6, bits 4-0 stay.
constexpr uint32_t ShortDisplacement(int32_t displacement) {
  // The mask turns a negative displacement into nine-bit two's complement: -1 becomes 0x1FF and
  // -100 becomes 0x19C.
  uint32_t d = uint32_t(displacement) & 0x1FF;
  // Word bit 5 lies between the two parts and stays clear. For -1 the parts are 0x3C0 and 0x1F,
  // together 0x3DF; for 0x42 they are 0x80 and 0x02.
  return (d >> 5) << 6 | (d & 0x1F);
}
// The 12-bit count of do, dor and rep #xxx: low eight bits at 8-15, high four at 0-3.
constexpr uint32_t ImmediateCount(uint32_t count) {
  // The count must fit twelve bits. 0x123 is stored as 0x2301 and 0x801 as 0x0108.
  return (count & 0xFF) << 8 | count >> 8;
}

constexpr uint32_t kPostIncrement = 3;  // (Rn)+
constexpr uint32_t kIndirect = 4;       // (Rn)
// Mode 6 is split by the register field: 0 takes an absolute address from the second word, and 4
// an immediate where the instruction allows one.
constexpr uint32_t kAbsolute = 6;

// The fields a case expects; unset fields are not compared.
struct Fields {
  // Optionals keep an expected 0 apart from no expectation, so .d4 = 0 is compared while leaving
  // d4 out checks nothing. Designated initialisers must follow the declaration order, so
  // reordering members breaks rows that name several.
  std::optional<uint32_t> b1 = {}, b2 = {}, b3 = {}, b4 = {}, count = {}, d4 = {}, d8 = {};
  std::optional<uint64_t> q8 = {}, q16 = {}, q24 = {};
};

struct Case {
  const char* form;
  uint32_t word;
  uint32_t kind;
  // Counted in words, including a second one for an address, immediate or target. The decoder is
  // given only the first word, so it has to derive this from that word's fields.
  uint32_t length;
  Fields fields;
};

// EXPECT rather than ASSERT lets one run report every mismatching field of every row. The message
// shows the word in decimal, which is what std::to_string produces.
void ExpectDecodes(const Case& c) {
  DecodedInstruction d = decode_instruction(c.word);
  std::string what = std::string(c.form) + " " + std::to_string(c.word);
  EXPECT_EQ(d.kind, c.kind) << what;
  EXPECT_EQ(instruction_length(d), c.length) << what;
  const Fields& f = c.fields;
  if (f.b1) {
    EXPECT_EQ(d.b1, *f.b1) << what << " b1";
  }
  if (f.b2) {
    EXPECT_EQ(d.b2, *f.b2) << what << " b2";
  }
  if (f.b3) {
    EXPECT_EQ(d.b3, *f.b3) << what << " b3";
  }
  if (f.b4) {
    EXPECT_EQ(d.b4, *f.b4) << what << " b4";
  }
  if (f.count) {
    EXPECT_EQ(d.count, *f.count) << what << " count";
  }
  if (f.d4) {
    EXPECT_EQ(d.d4, *f.d4) << what << " d4";
  }
  if (f.d8) {
    EXPECT_EQ(d.d8, *f.d8) << what << " d8";
  }
  if (f.q8) {
    EXPECT_EQ(d.q8, *f.q8) << what << " q8";
  }
  if (f.q16) {
    EXPECT_EQ(d.q16, *f.q16) << what << " q16";
  }
  if (f.q24) {
    EXPECT_EQ(d.q24, *f.q24) << what << " q24";
  }
}

// The meaning of the b fields shifts with the form. In the short immediate rows b1 is the
// immediate and b2 the accumulator, 0 for A and 1 for B; in the long ones the immediate sits in
// the second word and b1 is the accumulator. For add #$3F,B the word is 0x014080 + 0x3F00 + 8 =
// 0x017F88, giving b1 = 0x3F and b2 = 1.
TEST(DecodeInstruction, ArithmeticAndLogicalForms) {
  // Across the shift, normf, merge and extract rows the three-bit source codes 2 to 7 name A1, B1,
  // X0, Y0, X1 and Y1. cmpu reads code 0 as the accumulator that is not the destination, hence B
  // for cmpu B,A and A for cmpu A,B. div has a two-bit code of its own, where 2 is X1.
  const Case cases[] = {
      {"add #$3F,B", 0x014080 | At(0x3F, 8) | At(1, 3), 1, 1, {.b1 = 0x3F, .b2 = 1}},
      {"add #xxxx,B", 0x0140C0 | At(1, 3), 2, 2, {.b1 = 1}},
      {"sub #$01,A", 0x014084 | At(1, 8), 3, 1, {.b1 = 1, .b2 = 0}},
      {"cmp #xxxx,A", 0x0140C5, 6, 2, {.b1 = 0}},
      {"and #$12,A", 0x014086 | At(0x12, 8), 8, 1, {.b1 = 0x12}},
      {"eor #xxxx,B", 0x0140C3 | At(1, 3), 13, 2, {.b1 = 1}},
      {"cmpu X0,B", 0x0C1FF0 | At(4, 1) | 1, 7, 1, {.b1 = 1, .q8 = DSP_REG_X0}},
      {"cmpu B,A", 0x0C1FF0, 7, 1, {.b1 = 0, .q8 = DSP_REG_B}},
      {"cmpu A,B", 0x0C1FF1, 7, 1, {.b1 = 1, .q8 = DSP_REG_A}},
      {"cmpu Y1,A", 0x0C1FF0 | At(7, 1), 7, 1, {.q8 = DSP_REG_Y1}},
      {"andi #$FE,ccr", 0x0000B8 | At(0xFE, 8) | 1, 14, 1, {.b1 = 0xFE, .b2 = 1}},
      {"ori #$03,omr", 0x0000F8 | At(0x03, 8) | 2, 15, 1, {.b1 = 3, .b2 = 2}},
      {"asl #5,B,A", 0x0C1D00 | At(5, 1) | At(1, 7), 16, 1, {.b1 = 5, .b2 = 1, .b3 = 0}},
      {"asr #40,A,B", 0x0C1C00 | At(40, 1) | 1, 17, 1, {.b1 = 40, .b2 = 0, .b3 = 1}},
      {"lsl #23,B", 0x0C1E80 | At(23, 1) | 1, 18, 1, {.b1 = 23, .b2 = 1}},
      {"lsr #1,A", 0x0C1EC0 | At(1, 1), 19, 1, {.b1 = 1, .b2 = 0}},
      {"asl X0,A,B", 0x0C1E40 | At(4, 1) | 1, 20, 1, {.b1 = 0, .b2 = 1, .q8 = DSP_REG_X0}},
      {"asr B1,B,A", 0x0C1E60 | At(3, 1) | At(1, 4), 21, 1, {.b1 = 1, .q8 = DSP_REG_B1}},
      {"lsl Y0,B", 0x0C1E10 | At(5, 1) | 1, 22, 1, {.b1 = 1, .q8 = DSP_REG_Y0}},
      {"lsr A1,A", 0x0C1E30 | At(2, 1), 23, 1, {.b1 = 0, .q8 = DSP_REG_A1}},
      {"div X1,B", 0x018040 | At(2, 4) | At(1, 3), 142, 1, {.b1 = 1, .q8 = DSP_REG_X1}},
      {"norm R3,A", 0x01D815 | At(3, 8), 147, 1, {.b1 = 3, .b2 = 0}},
      {"normf X1,B", 0x0C1E20 | At(6, 1) | 1, 159, 1, {.b1 = 1, .q8 = DSP_REG_X1}},
      {"dec B", 0x00000B, 150, 1, {.b1 = 1}},
      {"inc A", 0x000008, 151, 1, {.b1 = 0}},
      {"clb B,A", 0x0C1E02, 158, 1, {.b1 = 1, .b2 = 0}},
      {"merge X1,A", 0x0C1B80 | At(6, 1), 164, 1, {.b1 = 0, .q8 = DSP_REG_X1}},
      {"extract X0,A,B", 0x0C1A00 | At(4, 1) | 1, 165, 1, {.b1 = 0, .b2 = 1, .q8 = DSP_REG_X0}},
      {"extract #CO,B,A", 0x0C1800 | At(1, 4), 166, 2, {.b1 = 1, .b2 = 0}},
      {"extractu Y1,B,B", 0x0C1A80 | At(7, 1) | At(1, 4) | 1, 167, 1, {.b1 = 1, .q8 = DSP_REG_Y1}},
      {"extractu #CO,A,B", 0x0C1880 | 1, 168, 2, {.b1 = 0, .b2 = 1}},
      {"insert X0,B0,B",
       0x0C1B00 | At(3, 4) | At(4, 1) | 1,
       169,
       1,
       {.b1 = 1, .q8 = DSP_REG_X0, .q16 = DSP_REG_B0}},
      {"insert #CO,Y1,A", 0x0C1900 | At(7, 4), 170, 2, {.b1 = 0, .q8 = DSP_REG_Y1}},
  };
  for (const Case& c : cases) ExpectDecodes(c);
}

// The same two-bit register code names different registers in different forms. In the kind 134
// rows 0 to 3 mean Y1, X0, Y0 and X1; in the long immediate rows, kinds 135 to 138, they mean X0,
// Y0, X1 and Y1. Sharing one lookup between them would swap operands without any change in kind or
// length.
TEST(DecodeInstruction, MultiplyForms) {
  // Kind 134 covers four operations, told apart by the low two word bits in b2: 0 mpy, 1 mpyr, 2
  // mac, 3 macr. In mpyr -X0,#19,B the word 0x0113DD yields b1 = 0x13 and b2 = 1, with b3 and b4
  // both 1 for the minus sign and B. For dmac, b1 joins word bits 8 and 6, so ss is 0, uu is 2 and
  // su is 3.
  const Case cases[] = {
      {"mpyr -X0,#19,B",
       0x0100C1 | At(0x13, 8) | At(1, 4) | At(1, 3) | At(1, 2),
       134,
       1,
       {.b1 = 0x13, .b2 = 1, .b3 = 1, .b4 = 1, .q8 = DSP_REG_X0}},
      {"mac Y1,#1,A", 0x0100C2 | At(1, 8), 134, 1, {.b1 = 1, .b2 = 2, .b4 = 0, .q8 = DSP_REG_Y1}},
      {"macr X1,#0,A", 0x0100C3 | At(3, 4), 134, 1, {.b2 = 3, .q8 = DSP_REG_X1}},
      {"mpy Y0,#2,A", 0x0100C0 | At(2, 8) | At(2, 4), 134, 1, {.b2 = 0, .q8 = DSP_REG_Y0}},
      {"mpyi #xxxx,Y0,B",
       0x0141C0 | At(1, 4) | At(1, 3),
       135,
       2,
       {.b1 = 0, .b2 = 1, .q8 = DSP_REG_Y0}},
      {"mpyri -#xxxx,X1,A",
       0x0141C1 | At(2, 4) | At(1, 2),
       136,
       2,
       {.b1 = 1, .b2 = 0, .q8 = DSP_REG_X1}},
      {"maci #xxxx,Y1,A", 0x0141C2 | At(3, 4), 137, 2, {.q8 = DSP_REG_Y1}},
      {"macri #xxxx,X0,B", 0x0141C3 | At(1, 3), 138, 2, {.b2 = 1, .q8 = DSP_REG_X0}},
      {"dmacss X1,X0,A",
       0x012480 | 2,
       139,
       1,
       {.b1 = 0, .b2 = 0, .b3 = 0, .q8 = DSP_REG_X1, .q16 = DSP_REG_X0}},
      {"dmacuu -Y0,Y1,B",
       0x012480 | At(1, 8) | At(1, 5) | At(1, 4) | 0xB,
       139,
       1,
       {.b1 = 2, .b2 = 1, .b3 = 1, .q8 = DSP_REG_Y0, .q16 = DSP_REG_Y1}},
      {"dmacsu X1,Y1,A",
       0x012480 | At(1, 8) | At(1, 6) | 0xF,
       139,
       1,
       {.b1 = 3, .q8 = DSP_REG_X1, .q16 = DSP_REG_Y1}},
      {"macsu X0,X0,A", 0x012680, 140, 1, {.b1 = 0, .q8 = DSP_REG_X0, .q16 = DSP_REG_X0}},
      {"mpyuu -Y1,X0,B",
       0x012780 | At(1, 6) | At(1, 5) | At(1, 4) | 0xC,
       141,
       1,
       {.b1 = 1, .b2 = 1, .b3 = 1, .q8 = DSP_REG_Y1, .q16 = DSP_REG_X0}},
  };
  for (const Case& c : cases) ExpectDecodes(c);
}

// Short branch displacements are signed, so d4 is sign-extended to 32 bits: the word 0x050600
// holds 0x100 and gives -256. The twelve-bit addresses of the short jumps are unsigned, so
// 0x0C0FFF gives 0xFFF and not -1.
TEST(DecodeInstruction, BranchAndJumpForms) {
  // The condition sits in word bits 15-12 in the short branches and jumps, and in the low four
  // bits in the long, register and effective-address forms. Mode 110 with register 100 would mean
  // an immediate, which a jump target cannot be, so it is folded to the absolute form and b1
  // becomes 0x30.
  const Case cases[] = {
      {"bcc xxx forwards",
       0x050400 | At(5, 12) | ShortDisplacement(0x42),
       24,
       1,
       {.b1 = 5, .d4 = 0x42}},
      {"bcc -256", 0x050600, 24, 1, {.b1 = 0, .d4 = uint32_t(-256)}},
      {"bcc -1", 0x0507DF, 24, 1, {.d4 = uint32_t(-1)}},
      {"bcc +255", 0x0505DF, 24, 1, {.d4 = 255}},
      {"bcc xxxx", 0x0D1040 | 7, 25, 2, {.b1 = 7}},
      {"bra -1", 0x050C00 | ShortDisplacement(-1), 26, 1, {.d4 = uint32_t(-1)}},
      {"bra xxxx", 0x0D10C0, 27, 2, {}},
      {"bsr +3", 0x050800 | ShortDisplacement(3), 28, 1, {.d4 = 3}},
      {"bsr xxxx", 0x0D1080, 29, 2, {}},
      {"bcc R6", 0x0D1840 | At(6, 8) | 0xA, 30, 1, {.b1 = 6, .b2 = 0xA}},
      {"bra R2", 0x0D18C0 | At(2, 8), 31, 1, {.b1 = 2}},
      {"bsr R5", 0x0D1880 | At(5, 8), 32, 1, {.b1 = 5}},
      {"bscc xxx",
       0x050000 | At(3, 12) | ShortDisplacement(-100),
       33,
       1,
       {.b1 = 3, .d4 = uint32_t(-100)}},
      {"bscc xxxx", 0x0D1000 | 9, 34, 2, {.b1 = 9}},
      {"bscc R1", 0x0D1800 | At(1, 8) | 4, 35, 1, {.b1 = 1, .b2 = 4}},
      {"brkcc", 0x000210 | 0xE, 36, 1, {.b1 = 0xE}},
      {"jcc xxx", 0x0E5123, 37, 1, {.b1 = 5, .d4 = 0x123}},
      {"jmp xxx", 0x0C0FFF, 39, 1, {.d4 = 0xFFF}},
      {"jscc xxx", 0x0F2456, 41, 1, {.b1 = 2, .d4 = 0x456}},
      {"jsr xxx", 0x0D0789, 43, 1, {.d4 = 0x789}},
      {"jcc (R3)",
       0x0AC0A0 | At(Ea(kIndirect, 3), 8) | 1,
       38,
       1,
       {.b1 = Ea(kIndirect, 3), .b2 = 1}},
      {"jmp (R0)", 0x0AC080 | At(Ea(kIndirect, 0), 8), 40, 1, {.b1 = 0x20}},
      {"jmp xxxx", 0x0AC080 | At(Ea(kAbsolute, 0), 8), 40, 2, {.b1 = 0x30}},
      {"jmp #xxxx is absolute", 0x0AC080 | At(Ea(kAbsolute, 4), 8), 40, 2, {.b1 = 0x30}},
      {"jscc (R7)+",
       0x0BC0A0 | At(Ea(kPostIncrement, 7), 8) | 3,
       42,
       1,
       {.b1 = Ea(kPostIncrement, 7), .b2 = 3}},
      {"jsr (R3)", 0x0BC080 | At(Ea(kIndirect, 3), 8), 44, 1, {.b1 = 0x23}},
      {"jsr xxxx", 0x0BC080 | At(Ea(kAbsolute, 0), 8), 44, 2, {.b1 = 0x30}},
  };
  for (const Case& c : cases) ExpectDecodes(c);
}

// One layout serves this group: b1 is the operand's place, b2 the bit number and d4 the memory
// space, 0 for X and 1 for Y. b1 is the raw field, so an effective address, a short address, a
// peripheral offset and a register index can hold the same number, and the kind tells them apart:
// the pp and qq rows of bsclr both have b1 = 4 but kinds 77 and 78.
TEST(DecodeInstruction, BitManipulationAndBitBranchForms) {
  // In 0x0A12F4 bits 13-8 give address 0x12, bit 6 the Y space and bits 4-0 bit number 20. The
  // bit-branch and bit-jump rows are two words long even with (R1) or a register as operand,
  // because the second word holds the target.
  const Case cases[] = {
      {"bclr #23,X:(R0)", 0x0A6017, 50, 1, {.b1 = 0x20, .b2 = 23, .d4 = 0}},
      {"bchg #1,Y:(R2)+",
       0x0B4000 | At(Ea(kPostIncrement, 2), 8) | At(1, 6) | 1,
       45,
       1,
       {.b1 = Ea(kPostIncrement, 2), .b2 = 1, .d4 = 1}},
      {"bchg #4,X:xxxx", 0x0B4000 | At(Ea(kAbsolute, 0), 8) | 4, 45, 2, {.b1 = 0x30, .b2 = 4}},
      {"bchg #2,X:$05", 0x0B0000 | At(5, 8) | 2, 46, 1, {.b1 = 5, .b2 = 2, .d4 = 0}},
      {"bchg #2,Y:pp", 0x0B8000 | At(0x3F, 8) | At(1, 6) | 2, 47, 1, {.b1 = 0x3F, .d4 = 1}},
      {"bchg #0,X:qq", 0x014000 | At(0x11, 8), 48, 1, {.b1 = 0x11, .b2 = 0}},
      {"bchg #5,SR", 0x0BC040 | At(DSP_REG_SR, 8) | 5, 49, 1, {.b1 = DSP_REG_SR, .b2 = 5}},
      {"bset #20,Y:aa",
       0x0A0020 | At(0x34, 8) | At(1, 6) | 20,
       56,
       1,
       {.b1 = 0x34, .b2 = 20, .d4 = 1}},
      {"bset #3,B", 0x0AC060 | At(DSP_REG_B, 8) | 3, 59, 1, {.b1 = DSP_REG_B, .b2 = 3}},
      {"btst #3,B1", 0x0BC060 | At(DSP_REG_B1, 8) | 3, 64, 1, {.b1 = DSP_REG_B1, .b2 = 3}},
      {"btst #7,X:qq", 0x014020 | At(2, 8) | 7, 63, 1, {.b1 = 2, .b2 = 7}},
      {"brclr #1,X:(R1),xxxx", 0x0C8000 | At(Ea(kIndirect, 1), 8) | 1, 65, 2, {.b1 = 0x21}},
      {"brset #3,Y:aa,xxxx",
       0x0C80A0 | At(9, 8) | At(1, 6) | 3,
       71,
       2,
       {.b1 = 9, .b2 = 3, .d4 = 1}},
      {"bsclr #2,X:qq,xxxx", 0x048080 | At(4, 8) | 2, 78, 2, {.b1 = 4, .b2 = 2}},
      {"bsclr #2,X:pp,xxxx", 0x0DC000 | At(4, 8) | 2, 77, 2, {.b1 = 4, .b2 = 2}},
      {"bsset #9,A1,xxxx", 0x0DC0A0 | At(DSP_REG_A1, 8) | 9, 84, 2, {.b1 = DSP_REG_A1}},
      {"jclr #5,X:pp,xxxx", 0x0A8080 | At(0x10, 8) | 5, 87, 2, {.b1 = 0x10, .b2 = 5, .d4 = 0}},
      {"jclr #0,LC,xxxx", 0x0AC000 | At(DSP_REG_LC, 8), 89, 2, {.b1 = DSP_REG_LC}},
      {"jset #20,Y:$12,xxxx", 0x0A12F4, 91, 2, {.b1 = 0x12, .b2 = 20, .d4 = 1}},
      {"jset #1,X:(R4)+,xxxx", 0x0A40A0 | At(Ea(kPostIncrement, 4), 8) | 1, 90, 2, {.b1 = 0x1C}},
      {"jsclr #6,Y:qq,xxxx",
       0x01C080 | At(0x3E, 8) | At(1, 6) | 6,
       98,
       2,
       {.b1 = 0x3E, .b2 = 6, .d4 = 1}},
      {"jsset #0,X:(R0),xxxx", 0x0B40A0 | At(Ea(kIndirect, 0), 8), 100, 2, {.b1 = 0x20}},
      {"jsset #1,SSH,xxxx", 0x0BC020 | At(DSP_REG_SSH, 8) | 1, 104, 2, {.b1 = DSP_REG_SSH}},
  };
  for (const Case& c : cases) ExpectDecodes(c);
}

// The do and dor rows are two words because the loop end follows, whatever the operand. rep has no
// loop end and stays at one word, even in the row whose address field reads absolute, so length
// cannot be derived from that field alone. Immediate counts come back joined: 0x23 in bits 15-8
// and 1 in the low four bits make 0x123.
TEST(DecodeInstruction, LoopForms) {
  const Case cases[] = {
      {"do X:(R0)+,expr", 0x064000 | At(Ea(kPostIncrement, 0), 8), 105, 2, {.b1 = 0x18, .d4 = 0}},
      {"do Y:$20,expr", 0x060000 | At(0x20, 8) | At(1, 6), 106, 2, {.b1 = 0x20, .d4 = 1}},
      {"do #$123,expr", 0x060080 | ImmediateCount(0x123), 107, 2, {.count = 0x123}},
      {"do X0,expr", 0x06C000 | At(DSP_REG_X0, 8), 108, 2, {.b1 = DSP_REG_X0}},
      {"do forever", 0x000203, 109, 2, {}},
      {"dor Y:(R1),label",
       0x064010 | At(Ea(kIndirect, 1), 8) | At(1, 6),
       110,
       2,
       {.b1 = 0x21, .d4 = 1}},
      {"dor #$FFF,label", 0x060090 | ImmediateCount(0xFFF), 112, 2, {.count = 0xFFF}},
      {"dor LC,label", 0x06C010 | At(DSP_REG_LC, 8), 113, 2, {.b1 = DSP_REG_LC}},
      {"dor forever", 0x000202, 114, 2, {}},
      {"enddo", 0x00008C, 115, 1, {}},
      {"rep X:(R0)", 0x064020 | At(Ea(kIndirect, 0), 8), 116, 1, {.b1 = 0x20, .d4 = 0}},
      {"rep X:xxxx is one word", 0x064020 | At(Ea(kAbsolute, 0), 8), 116, 1, {.b1 = 0x30}},
      {"rep Y:aa", 0x060020 | At(7, 8) | At(1, 6), 117, 1, {.b1 = 7, .d4 = 1}},
      {"rep #$801", 0x0600A0 | ImmediateCount(0x801), 118, 1, {.count = 0x801}},
      {"rep A1", 0x06C020 | At(DSP_REG_A1, 8), 119, 1, {.b1 = DSP_REG_A1}},
  };
  for (const Case& c : cases) ExpectDecodes(c);
}

// An immediate is kept only where it can be a source. movec #xxxx,LC keeps 0x34, while the same
// field in movec M0,X:xxxx, a store, becomes 0x30. Program memory operands fold it even when they
// are read: the movep P:xxxx,Y:pp row is built with mode 110, register 100 and expects 0x30.
TEST(DecodeInstruction, MoveForms) {
  // move X:(R2+$45),A with W = 1 and the Y space: displacement bits 6-1 at 16-11, bit 0 at 6.
  constexpr uint32_t kShortOffset =
      0x020080 | At(0x45 >> 1, 11) | At(1, 6) | At(2, 8) | At(1, 4) | At(1, 5) | DSP_REG_A;
  // Split fields come back whole. The offset 0x45 above is 0x22 in bits 16-11 and 1 in bit 6; the
  // $5A of lua is 5 at bit 11 and 0xA at bit 4; in the kind 133 rows the top bit of the peripheral
  // offset is word bit 6, so that bit and 5 give 0x25. Where a movep joins two data memory
  // operands, d4 and d8 hold the two spaces.
  const Case cases[] = {
      {"move X:(R0+xxxx),A", 0x0A70CE, 120, 2, {.b1 = 0, .b2 = DSP_REG_A, .b3 = 1, .d4 = 0}},
      {"move Y:(R4+xxxx),X0", 0x0B74C4, 120, 2, {.b1 = 4, .b2 = DSP_REG_X0, .b3 = 1, .d4 = 1}},
      {"jclr ea pattern in mode 110 is a move", 0x0A75CE, 120, 2, {.b1 = 5, .b2 = DSP_REG_A}},
      {"move Y:(R2+xxx),A",
       kShortOffset,
       121,
       1,
       {.b1 = 0x45, .b2 = 2, .b3 = DSP_REG_A, .b4 = 1, .d8 = 1}},
      {"movec X:(R1)+,SR",
       0x054020 | At(Ea(kPostIncrement, 1), 8) | At(1, 15) | DSP_REG_SR,
       122,
       1,
       {.b1 = 0x19, .b2 = DSP_REG_SR, .b3 = 1, .d4 = 0}},
      {"movec #xxxx,LC",
       0x054020 | At(Ea(kAbsolute, 4), 8) | At(1, 15) | DSP_REG_LC,
       122,
       2,
       {.b1 = 0x34, .b3 = 1}},
      {"movec M0,X:xxxx (W = 0 has no immediate)",
       0x054020 | At(Ea(kAbsolute, 4), 8) | DSP_REG_M0,
       122,
       2,
       {.b1 = 0x30, .b3 = 0}},
      {"movec Y:aa,OMR",
       0x050020 | At(0x12, 8) | At(1, 6) | At(1, 15) | DSP_REG_OMR,
       123,
       1,
       {.b1 = 0x12, .b2 = DSP_REG_OMR, .d4 = 1}},
      {"movec X0,SR",
       0x0440A0 | At(DSP_REG_X0, 8) | DSP_REG_SR,
       124,
       1,
       {.b1 = DSP_REG_X0, .b2 = DSP_REG_SR, .b3 = 0}},
      {"movec #$F0,M3",
       0x0500A0 | At(0xF0, 8) | (DSP_REG_M0 + 3),
       125,
       1,
       {.b1 = 0xF0, .b2 = DSP_REG_M0 + 3}},
      {"movem P:(R0)+,X0",
       0x074080 | At(Ea(kPostIncrement, 0), 8) | At(1, 15) | DSP_REG_X0,
       126,
       1,
       {.b1 = 0x18, .b2 = DSP_REG_X0, .b3 = 1}},
      {"movem A1,P:aa",
       0x070000 | At(0x3F, 8) | DSP_REG_A1,
       127,
       1,
       {.b1 = 0x3F, .b2 = DSP_REG_A1, .b3 = 0}},
      {"movep Y:(R1)+,Y:pp",
       0x084080 | At(1, 16) | At(Ea(kPostIncrement, 1), 8) | At(1, 15) | At(1, 6) | 0x3F,
       128,
       1,
       {.b1 = 0x3F, .b2 = 0x19, .b3 = 1, .d4 = 1, .d8 = 1}},
      {"movep #xxxx,X:pp",
       0x084080 | At(Ea(kAbsolute, 4), 8) | At(1, 15) | 2,
       128,
       2,
       {.b2 = 0x34, .d4 = 0}},
      {"movep X:pp,X:xxxx", 0x084080 | At(Ea(kAbsolute, 4), 8) | 2, 128, 2, {.b2 = 0x30}},
      {"movep X:(R0),X:qq",
       0x074000 | At(Ea(kIndirect, 0), 8) | At(1, 15) | 5,
       129,
       1,
       {.b1 = 5, .b2 = 0x20, .d4 = 0, .d8 = 0}},
      {"movep Y:(R0),Y:qq",
       0x070080 | At(Ea(kIndirect, 0), 8) | At(1, 15) | At(1, 6) | 5,
       129,
       1,
       {.b1 = 5, .d4 = 1, .d8 = 1}},
      {"movep P:xxxx,Y:pp",
       0x084040 | At(1, 16) | At(Ea(kAbsolute, 4), 8) | At(1, 15) | 9,
       130,
       2,
       {.b1 = 9, .b2 = 0x30, .b3 = 1, .d4 = 1}},
      {"movep X:pp,R3",
       0x084000 | At(DSP_REG_R0 + 3, 8) | 0x21,
       131,
       1,
       {.b1 = 0x21, .b2 = DSP_REG_R0 + 3, .b3 = 0, .d4 = 0}},
      {"movep P:(R2),Y:qq",
       0x008000 | At(Ea(kIndirect, 2), 8) | At(1, 14) | At(1, 6) | 7,
       132,
       1,
       {.b1 = 7, .b2 = 0x22, .b3 = 1, .d4 = 1}},
      {"movep X:qq,A1",
       0x044080 | At(1, 15) | At(DSP_REG_A1, 8) | At(1, 6) | 0x05,
       133,
       1,
       {.b1 = 0x25, .b2 = DSP_REG_A1, .b3 = 1, .d4 = 0}},
      {"movep Y:qq,A1",
       0x044020 | At(1, 15) | At(DSP_REG_A1, 8) | At(1, 6) | 0x05,
       133,
       1,
       {.b1 = 0x25, .d4 = 1}},
      {"lua (R3)+,N2",
       0x044000 | At(Ea(kPostIncrement, 3), 8) | 0xA,
       143,
       1,
       {.b1 = 0x1B, .b2 = 0xA}},
      {"lua (R3+$5A),N6",
       0x040000 | At(0x5A >> 4, 11) | At(0x5A & 0xF, 4) | At(3, 8) | 0x8 | 6,
       144,
       1,
       {.b1 = 0x5A, .b2 = 3, .b3 = 6, .b4 = 1}},
      {"lra R2,X0", 0x04C000 | At(2, 8) | DSP_REG_X0, 145, 1, {.b1 = 2, .b2 = DSP_REG_X0}},
      {"lra xxxx,N0", 0x044040 | (DSP_REG_N0 & 0x1F), 146, 2, {.b1 = DSP_REG_N0 & 0x1F}},
      {"vsl B,1,L:(R0)+",
       0x0AC0C0 | At(1, 16) | At(Ea(kPostIncrement, 0), 8) | At(1, 4),
       171,
       1,
       {.b1 = 0x18, .b2 = 1, .b3 = 1}},
      {"plock xxxx", 0x0BC081 | At(Ea(kAbsolute, 0), 8), 175, 2, {.b1 = 0x30}},
      {"punlock (R1)", 0x0AC081 | At(Ea(kIndirect, 1), 8), 177, 1, {.b1 = 0x21}},
  };
  for (const Case& c : cases) ExpectDecodes(c);
}

// tcc can move a data register, an address register or both. q8 = 1 says that the data pair in q16
// and q24 applies, and b2 = 1 that the address pair in b3 and b4 does. So tcc R3,R5 has q8 = 0 and
// b2 = 1, and the A,B R1,R2 row has both set.
TEST(DecodeInstruction, TransferAndControlForms) {
  // Data pairs use a four-bit code at word bit 3 whose lowest bit is the destination: 8 is X0 to A
  // and 15 is Y1 to B. Codes 0 and 1 move between the accumulators, B to A and A to B. Among the
  // control rows plockr and punlockr alone take a second word.
  const Case cases[] = {
      {"tcc X0,A",
       0x020000 | At(3, 12) | At(8, 3),
       148,
       1,
       {.b1 = 3, .b2 = 0, .q8 = 1, .q16 = DSP_REG_X0, .q24 = DSP_REG_A}},
      {"tcc B,A", 0x020000, 148, 1, {.q8 = 1, .q16 = DSP_REG_B, .q24 = DSP_REG_A}},
      {"tcc Y1,B", 0x020000 | At(15, 3), 148, 1, {.q16 = DSP_REG_Y1, .q24 = DSP_REG_B}},
      {"tcc A,B R1,R2",
       0x030000 | At(15, 12) | At(1, 8) | At(1, 3) | 2,
       148,
       1,
       {.b1 = 15, .b2 = 1, .b3 = 1, .b4 = 2, .q8 = 1, .q16 = DSP_REG_A, .q24 = DSP_REG_B}},
      {"tcc R3,R5", 0x020800 | At(3, 8) | 5, 148, 1, {.b2 = 1, .b3 = 3, .b4 = 5, .q8 = 0}},
      {"nop", 0x000000, 149, 1, {}},
      {"illegal", 0x000005, 152, 1, {}},
      {"reset", 0x000084, 153, 1, {}},
      {"rti", 0x000004, 154, 1, {}},
      {"rts", 0x00000C, 155, 1, {}},
      {"stop", 0x000087, 156, 1, {}},
      {"wait", 0x000086, 157, 1, {}},
      {"debug", 0x000200, 160, 1, {}},
      {"debugcc", 0x000300 | 6, 161, 1, {.b1 = 6}},
      {"trap", 0x000006, 162, 1, {}},
      {"trapcc", 0x000010 | 0xB, 163, 1, {.b1 = 0xB}},
      {"pflush", 0x000003, 172, 1, {}},
      {"pflushun", 0x000001, 173, 1, {}},
      {"pfree", 0x000002, 174, 1, {}},
      {"plockr", 0x00000F, 176, 2, {}},
      {"punlockr", 0x00000E, 178, 2, {}},
  };
  for (const Case& c : cases) ExpectDecodes(c);
}

// In these two ranges every bit below the opcode is operand, so no word may be rejected. The first
// holds 4096 unconditional jumps; the second holds 65536 with a condition, so 0x0E5123 is
// condition 5 and address 0x123. ASSERT ends the test at the first bad word instead of repeating
// the failure thousands of times.
TEST(DecodeInstruction, ShortJumpRangesCarryTheirAddressAndCondition) {
  for (uint32_t word = 0x0C0000; word < 0x0C1000; ++word) {
    DecodedInstruction d = decode_instruction(word);
    ASSERT_EQ(d.kind, 39u) << std::hex << word;
    ASSERT_EQ(d.d4, word & 0xFFF) << std::hex << word;
    ASSERT_EQ(instruction_length(d), 1u);
  }
  for (uint32_t word = 0x0E0000; word < 0x0F0000; ++word) {
    DecodedInstruction d = decode_instruction(word);
    ASSERT_EQ(d.kind, 37u) << std::hex << word;
    ASSERT_EQ(d.b1, (word >> 12) & 0xF) << std::hex << word;
    ASSERT_EQ(d.d4, word & 0xFFF) << std::hex << word;
  }
}

// Apart from the last two, these words carry an instruction's opcode bits with an operand field
// holding a value that names nothing. Matching a table row is therefore not enough: the field
// check must turn the word down, or a meaningless register index would reach the code that uses
// the record.
TEST(DecodeInstruction, ReservedFieldValuesAreUndecodable) {
  const uint32_t words[] = {
      0x0AF580,                                 // jmp ea with the reserved mode 110101
      0x0C1FF0 | At(1, 1),                      // cmpu with ggg 1
      0x0C1FF0 | At(3, 1),                      // cmpu with ggg 3
      0x0C1E40,                                 // asl S1,S2,D with sss 0
      0x0C1E30 | At(1, 1),                      // lsr S,D with sss 1
      0x0C1A00 | At(1, 1),                      // extract with sss 1
      0x0C1B80,                                 // merge with sss 0
      0x0C1E20 | At(1, 1),                      // normf with sss 1
      0x0C1B00 | At(1, 4) | At(4, 1),           // insert with qqq 1
      0x0C1B00 | At(4, 4),                      // insert with sss 0
      0x020000 | At(2, 3),                      // tcc with JJJD 0010
      0x030000 | At(7, 3),                      // tcc S1,D1 S2,D2 with JJJD 0111
      0x012480 | At(1, 6),                      // dmac with sign mode 1
      0x0440A0 | At(DSP_REG_X0, 8) | 0x2B,      // movec to the reserved control code 0x2B
      0x0440A0 | At(2, 8) | DSP_REG_SR,         // movec from a code 0-3
      0x0BC060 | At(40, 8) | 3,                 // btst on the reserved code 40
      0x06C000 | At(2, 8),                      // do on a code 0-3
      0x06C020 | At(47, 8),                     // rep on the reserved code 47
      0x0A70C0 | 2,                             // move (Rn + xxxx) with a code 0-3
      0x020080 | At(1, 4) | 3,                  // move (Rn + xxx) with a code 0-3
      0x084000 | At(52, 8),                     // movep pp with the reserved code 52
      0x04C000 | 1,                             // lra to a code 0-3
      0x0500A0 | At(1, 8) | DSP_REG_SAVED_LC,   // movec to code 43
      0x208200 | At(DSP_REG_X0, 13),            // register move to a code 0-3
      0x200000 | At(3, 13) | At(DSP_REG_A, 8),  // register move from a code 0-3
      0x200100,                                 // register move between codes 0
      0x000007,                                 // nothing
      0x0000FF,                                 // nothing
  };
  for (uint32_t word : words) {
    DecodedInstruction d = decode_instruction(word);
    // The undecodable record keeps the raw word in d4 and counts as one word, so a caller can
    // report it and step past it.
    EXPECT_EQ(d.kind, kInstructionUndecodable) << std::hex << word;
    EXPECT_EQ(d.d4, word) << std::hex << word;
    EXPECT_EQ(instruction_length(d), 1u) << std::hex << word;
  }
}

// Equivalent encodings are folded into one. In mode 110 the top register bit decides: 0x10B700
// reads an immediate and becomes 0x10B400, 0x10B300 reads an absolute address and becomes
// 0x10B000. A write cannot target an immediate, so 0x103500 becomes 0x103000. An immediate belongs
// to no memory space, so the Y form 0x4CF400 loses bit 19 and becomes 0x44F400.
TEST(DecodeInstruction, ParallelMovesAreNormalisedAndClassified) {
  struct ParallelCase {
    const char* form;
    uint32_t word;
    uint32_t move_class;
    uint32_t normalised;
    uint32_t length;
  };
  // The unchanged rows mark the limits of the folding. 0x4C3400 has word bit 14 clear, so its 0x34
  // is a short address and not mode 110. In class 8 the bits are laid out differently, so 0xC0F000
  // stays one word although its bits would call for a second one in the other layout.
  const ParallelCase cases[] = {
      {"no move", 0x200000, 2, 0x200000, 1},
      {"no move with add B,A", 0x200010, 2, 0x200010, 1},
      {"ifcc whatever bits 13-17 hold", 0x202A00, 2, 0x202A00, 1},
      {"address register update", 0x204B00, 2, 0x204B00, 1},
      {"register move X0,A", 0x200000 | At(DSP_REG_X0, 13) | At(DSP_REG_A, 8), 2,
       0x200000 | At(DSP_REG_X0, 13) | At(DSP_REG_A, 8), 1},
      {"short immediate to a data register", 0x2C1200, 2, 0x2C1200, 1},
      {"short immediate to R/N", 0x341200, 3, 0x341200, 1},
      {"class I, mode 110 writing: absolute", 0x103500, 1, 0x103000, 2},
      {"class I, mode 110 reading immediate", 0x10B400, 1, 0x10B400, 2},
      {"class I, mode 110 reading 111: immediate", 0x10B700, 1, 0x10B400, 2},
      {"class I, mode 110 reading 011: absolute", 0x10B300, 1, 0x10B000, 2},
      {"class I, (R1)+", 0x109900, 1, 0x109900, 1},
      {"X:#xxxx,X0", 0x44F400, 4, 0x44F400, 2},
      {"Y:#xxxx,X0 becomes the X: form", 0x4CF400, 4, 0x44F400, 2},
      {"Y:#xxxx,A becomes the X: form", 0x5EF400, 5, 0x56F400, 2},
      {"L:#xxxx is not changed", 0x48F400, 4, 0x48F400, 2},
      {"Y:aa with aa = $34 is not changed", 0x4C3400, 4, 0x4C3400, 1},
      {"X:(R0),A", 0x56E000, 5, 0x56E000, 1},
      {"X:xxxx written", 0x567500, 5, 0x567000, 2},
      {"class II, mode 110 RRR 100: absolute", 0x083400, 0, 0x083000, 2},
      {"class II, (R2)", 0x08A200, 0, 0x08A200, 1},
      {"XY move", 0x800000, 8, 0x800000, 1},
      {"XY move with every bit set", 0xFFFFFF, 8, 0xFFFFFF, 1},
      {"XY move whose bits read mode 110", 0xC0F000, 8, 0xC0F000, 1},
  };
  for (const ParallelCase& c : cases) {
    DecodedInstruction d = decode_instruction(c.word);
    EXPECT_EQ(d.kind, kInstructionParallel) << c.form;
    EXPECT_EQ(d.b1, c.move_class) << c.form;
    EXPECT_EQ(d.d4, c.normalised) << c.form;
    EXPECT_EQ(instruction_length(d), c.length) << c.form;
    // Rewriting the move half must leave the operation alone, so it is compared with a decode of
    // the original word.
    EXPECT_EQ(d.alu.op, decode_parallel_alu(c.word).op) << c.form;
  }
}

// The fields a and b change role with the group. Between accumulators a is the source and b the
// destination, so tfr B,A gives 1 and 0. In single-operand and register-source rows a is the
// destination and b is 0. In the multiplies a is the minus sign and b the destination: 0xC4, mpy
// -X0,Y1,A, gives a = 1 and b = 0.
TEST(DecodeParallelAlu, EveryOperationGroupOfTheLowByte) {
  struct AluCase {
    uint32_t byte;
    uint32_t op;
    uint32_t a;
    uint32_t b;
    uint64_t reg1;
    uint64_t reg2;
  };
  // In a multiply byte the low two bits pick mpy, mpyr, mac or macr as 36 to 39, bit 2 is the sign
  // and bit 3 the accumulator. 0xFB ends in 1011 and so is macr, positive, into B. X and Y as long
  // operands list the high register first, X1 then X0. Bytes 0x04, 0x08 and 0x0C give 40, kept
  // apart from the 0 of no operation.
  const AluCase cases[] = {
      {0x00, 0, 0, 0, 0, 0},  // no operation
      {0x04, 40, 0, 0, 0, 0},
      {0x08, 40, 0, 0, 0, 0},
      {0x0C, 40, 0, 0, 0, 0},
      {0x01, 1, 1, 0, 0, 0},                     // tfr B,A
      {0x09, 1, 0, 1, 0, 0},                     // tfr A,B
      {0x02, 2, 1, 0, 0, 0},                     // addr B,A
      {0x03, 3, 0, 0, 0, 0},                     // tst A
      {0x0B, 3, 1, 0, 0, 0},                     // tst B
      {0x05, 4, 1, 0, 0, 0},                     // cmp B,A
      {0x0E, 5, 0, 1, 0, 0},                     // subr A,B
      {0x07, 6, 1, 0, 0, 0},                     // cmpm B,A
      {0x10, 7, 1, 0, 0, 0},                     // add B,A
      {0x19, 8, 1, 0, 0, 0},                     // rnd B
      {0x12, 9, 1, 0, 0, 0},                     // addl B,A
      {0x13, 10, 0, 0, 0, 0},                    // clr A
      {0x1C, 11, 0, 1, 0, 0},                    // sub A,B
      {0x1D, 12, 0, 1, 0, 0},                    // max A,B
      {0x15, 13, 1, 0, 0, 0},                    // maxm
      {0x16, 14, 1, 0, 0, 0},                    // subl B,A
      {0x1F, 15, 1, 0, 0, 0},                    // not B
      {0x20, 16, 0, 0, DSP_REG_X1, DSP_REG_X0},  // add X,A
      {0x38, 16, 1, 0, DSP_REG_Y1, DSP_REG_Y0},  // add Y,B
      {0x21, 17, 0, 0, DSP_REG_X1, DSP_REG_X0},  // adc X,A
      {0x24, 18, 0, 0, DSP_REG_X1, DSP_REG_X0},  // sub X,A
      {0x3D, 19, 1, 0, DSP_REG_Y1, DSP_REG_Y0},  // sbc Y,B
      {0x22, 20, 0, 0, 0, 0},                    // asr A
      {0x23, 21, 0, 0, 0, 0},                    // lsr A
      {0x2E, 22, 1, 0, 0, 0},                    // abs B
      {0x27, 23, 0, 0, 0, 0},                    // ror A
      {0x32, 24, 0, 0, 0, 0},                    // asl A
      {0x3B, 25, 1, 0, 0, 0},                    // lsl B
      {0x36, 26, 0, 0, 0, 0},                    // neg A
      {0x37, 27, 0, 0, 0, 0},                    // rol A
      {0x40, 28, 0, 0, DSP_REG_X0, 0},           // add X0,A
      {0x51, 29, 0, 0, DSP_REG_Y0, 0},           // tfr Y0,A
      {0x62, 30, 0, 0, DSP_REG_X1, 0},           // or X1,A
      {0x7B, 31, 1, 0, DSP_REG_Y1, 0},           // eor Y1,B
      {0x44, 32, 0, 0, DSP_REG_X0, 0},           // sub X0,A
      {0x4D, 33, 1, 0, DSP_REG_X0, 0},           // cmp X0,B
      {0x46, 34, 0, 0, DSP_REG_X0, 0},           // and X0,A
      {0x4F, 35, 1, 0, DSP_REG_X0, 0},           // cmpm X0,B
      {0x80, 36, 0, 0, DSP_REG_X0, DSP_REG_X0},  // mpy +X0,X0,A
      {0x87, 39, 1, 0, DSP_REG_X0, DSP_REG_X0},  // macr -X0,X0,A
      {0xD2, 38, 0, 0, DSP_REG_Y0, DSP_REG_X0},  // mac +Y0,X0,A
      {0xFB, 39, 0, 1, DSP_REG_Y1, DSP_REG_X1},  // macr +Y1,X1,B
      {0xA9, 37, 0, 1, DSP_REG_X1, DSP_REG_X0},  // mpyr +X1,X0,B
      {0xC4, 36, 1, 0, DSP_REG_X0, DSP_REG_Y1},  // mpy -X0,Y1,A
  };
  for (const AluCase& c : cases) {
    // The data ALU half depends on the low byte only, whatever the move half holds.
    for (uint32_t move : {0x200000u, 0x56E000u, 0xFFFF00u}) {
      ParallelAluOp op = decode_parallel_alu(move | c.byte);
      EXPECT_EQ(op.op, c.op) << std::hex << c.byte;
      EXPECT_EQ(op.a, c.a) << std::hex << c.byte;
      EXPECT_EQ(op.b, c.b) << std::hex << c.byte;
      EXPECT_EQ(op.reg1, c.reg1) << std::hex << c.byte;
      EXPECT_EQ(op.reg2, c.reg2) << std::hex << c.byte;
    }
  }
}

// Bits 19-16 of a word choose one of 16 buckets. A row that leaves some of those bits open belongs
// in several, which is why the counts add up to 191 for 185 rows. Keeping table order inside a
// bucket lets its walk meet overlapping rows in the same order as a plain walk.
TEST(DecodeTables, BucketsHoldTheRowsOfTheirBitsInTableOrder) {
  const uint32_t counts[16] = {25, 33, 3, 2, 11, 7, 12, 4, 3, 3, 21, 21, 27, 17, 1, 1};
  const OpcodeBucket* buckets = decode_BucketTable();
  const InstructionRow* rows = decode_InstructionTable();
  ASSERT_EQ(decode_InstructionRowCount(), 185u);
  for (uint32_t k = 0; k < 16; ++k) {
    EXPECT_EQ(buckets[k].count, counts[k]) << "bucket " << k;
    uint32_t listed = 0;
    for (uint32_t row = 0; row < 185; ++row) {
      // Only the row's fixed bits within 19-16 are compared; a bit outside its mask admits both
      // values.
      bool admits = ((k << 16) & rows[row].mask & 0xF0000) == (rows[row].match & 0xF0000);
      if (!admits) continue;
      // This guards the index on the next line, since an admitted row beyond the bucket's count
      // would be looked up past the end of its list.
      ASSERT_LT(listed, uint32_t(buckets[k].count));
      EXPECT_EQ(buckets[k].rows[listed], row) << "bucket " << k;
      ++listed;
    }
    EXPECT_EQ(listed, buckets[k].count);
  }
}

}  // namespace
