// Instruction decoder of the DSP library: one 24-bit DSP56300 program word in, a tagged record of
// the instruction form and its operand fields out. A pure function over constant tables; the
// emitters switch on the kind and read the fields. This is the folder's contract with the others.
#pragma once

#include <cstdint>

// DSP56300 6-bit register codes as the instruction encodings use them; also the indices of the
// core's register file. Codes 0-3, 40, 41, 43-47 and 50-55 name no register.
enum DspRegisterCode : uint8_t {
  DSP_REG_X0 = 4,
  DSP_REG_X1 = 5,
  DSP_REG_Y0 = 6,
  DSP_REG_Y1 = 7,
  DSP_REG_A0 = 8,
  DSP_REG_B0 = 9,
  DSP_REG_A2 = 10,
  DSP_REG_B2 = 11,
  DSP_REG_A1 = 12,
  DSP_REG_B1 = 13,
  DSP_REG_A = 14,
  DSP_REG_B = 15,
  DSP_REG_R0 = 16,
  DSP_REG_N0 = 24,
  DSP_REG_M0 = 32,
  DSP_REG_EP = 42,
  DSP_REG_SAVED_LC = 43,
  DSP_REG_VBA = 48,
  DSP_REG_SC = 49,
  DSP_REG_SZ = 56,
  DSP_REG_SR = 57,
  DSP_REG_OMR = 58,
  DSP_REG_SP = 59,
  DSP_REG_SSH = 60,
  DSP_REG_SSL = 61,
  DSP_REG_LA = 62,
  DSP_REG_LC = 63,
};

// True for the register codes that the instruction set defines (the saved LC, 43, is the
// library's own slot and is not an operand).
bool decode_IsRegisterCode(uint32_t code);

// The instruction form: 0 a parallel instruction, 1-178 one form each, 180 undecodable.
using InstructionKind = uint8_t;
constexpr InstructionKind kInstructionParallel = 0;
constexpr InstructionKind kInstructionUndecodable = 180;

// The data ALU operation of a parallel instruction (low byte of its word).
using AluOpKind = uint8_t;
constexpr AluOpKind kAluNone = 0;
constexpr AluOpKind kAluUndefined = 40;

// The move class of a parallel instruction: 0 class II X:R / R:Y, 1 class I, 2 the 0x2xxxxx
// group, 3 short immediate to R/N, 4 the 0x4xxxxx group, 5 X:/Y: memory moves, 8 XY moves.
using ParallelMoveClass = uint8_t;

// The decoded data ALU half of a parallel instruction. a and b are accumulator numbers
// (0 A, 1 B) or flags, reg1 and reg2 register codes, as the operation needs them.
struct ParallelAluOp {
  AluOpKind op;
  uint8_t a;
  uint8_t b;
  uint64_t reg1;
  uint64_t reg2;
};

// A decoded program word. Fields a kind does not use are zero and carry no meaning. For kind 0,
// b1 is the ParallelMoveClass, d4 the normalised word and alu the data ALU half; for kind 180,
// d4 is the word. The count of do, dor and rep #xxx is in count.
struct DecodedInstruction {
  InstructionKind kind;
  uint8_t b1;
  uint8_t b2;
  uint8_t b3;
  uint8_t b4;
  uint16_t count;
  uint32_t d4;
  uint32_t d8;
  uint64_t q8;
  uint64_t q16;
  uint64_t q24;
  ParallelAluOp alu;
};

// Decodes one 24-bit program word (bits 24-31 zero). Never fails: a word that is no
// instruction gives kind 180 with the word in d4. The extension word is not an input.
DecodedInstruction decode_instruction(uint32_t word);

// 1 or 2: the number of program words the decoded instruction occupies.
uint32_t instruction_length(const DecodedInstruction& instruction);

// The data ALU half of a parallel instruction word (only its low byte is read).
ParallelAluOp decode_parallel_alu(uint32_t word);

// One row of the instruction table: a word matches when (word & mask) == match.
struct InstructionRow {
  const char* mnemonic;
  DecodedInstruction (*decode)(uint32_t word);
  uint32_t mask;
  uint32_t match;
  bool ea;  // the form has a full 6-bit MMMRRR effective-address field
};

// The instruction table in its fixed order, and its row count (185).
const InstructionRow* decode_InstructionTable();
uint32_t decode_InstructionRowCount();

// The bucket of bits 16-19: the rows, in table order, whose mask and match admit those bits.
struct OpcodeBucket {
  uint8_t rows[34];
  uint8_t count;
};

// The 16 buckets indexed by bits 16-19 of a word.
const OpcodeBucket* decode_BucketTable();

// The table row a non-parallel word selects by walking every row in order with the same
// pass-over rules as the bucket walk; -1 when none matches. The bucket walk must agree with it.
int decode_FindRowLinear(uint32_t word);

// The row the bucket walk selects for a non-parallel word; -1 when none matches.
int decode_FindRow(uint32_t word);
