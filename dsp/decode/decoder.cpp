// The DSP56300 instruction decoder: parallel instructions split off by their top bits, every
// other word found through the instruction table (walked by the bucket of bits 16-19), then
// the row's operand decoder and the checks that reject reserved field values.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "dsp/decode/decode.h"

namespace {

// The field is returned shifted down to bit 0, so results can be compared and used as indexes
// directly. The width must stay below 32, because the mask is made by shifting a 32-bit one. For
// example, Bits(0x063482, 8, 8) gives 0x34.
constexpr uint32_t Bits(uint32_t word, uint32_t low, uint32_t count) {
  return (word >> low) & ((1u << count) - 1);
}

// Bits 8-13 hold MMMRRR, a three-bit mode above a three-bit register number. The value is raw
// here; forms that mean the same operand are folded together later by NormaliseEa or
// DecodeParallel.
constexpr uint32_t EffectiveAddress(uint32_t word) {
  return Bits(word, 8, 6);
}
// Takes the six-bit field rather than the whole word, so it also works on the effective address
// stored in a decoded instruction. Both 0x30 and 0x34 give 6, which is why absolute and immediate
// operands pass the same mode test.
constexpr uint32_t ModeOf(uint32_t ea) {
  return (ea >> 3) & 7;
}
constexpr uint32_t kModeAbsolute = 6;   // MMM = 110: absolute address or immediate data
constexpr uint8_t kAbsoluteEa = 0x30;   // 110000
constexpr uint8_t kImmediateEa = 0x34;  // 110100

// The common result for a word that cannot be decoded. The word is kept in d4 so a caller can
// still report it, and the other operand fields stay zero, even when a decoder had filled some of
// them before rejecting.
DecodedInstruction Undecodable(uint32_t word) {
  DecodedInstruction out{};
  out.kind = kInstructionUndecodable;
  out.d4 = word;
  return out;
}

// Value-initialisation matters because the operand decoders write just the fields their form uses.
// A field left alone reads as zero, so equal words of one form give equal results.
DecodedInstruction Make(uint32_t kind) {
  DecodedInstruction out{};
  out.kind = InstructionKind(kind);
  return out;
}

// sss of the shifts and bit-field forms: 2 A1, 3 B1, 4 X0, 5 Y0, 6 X1, 7 Y1 (0-1 reserved).
constexpr uint8_t kSssRegister[8] = {0,          0,          DSP_REG_A1, DSP_REG_B1,
                                     DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1, DSP_REG_Y1};
// qqq of insert: 2 A0, 3 B0, 4 X0, 5 Y0, 6 X1, 7 Y1 (0-1 reserved).
constexpr uint8_t kQqqRegister[8] = {0,          0,          DSP_REG_A0, DSP_REG_B0,
                                     DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1, DSP_REG_Y1};
// QQ of the multiplies by a power of two: Y1, X0, Y0, X1.
constexpr uint8_t kQqPowerRegister[4] = {DSP_REG_Y1, DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1};
// qq of the immediate multiplies and JJ of div: X0, Y0, X1, Y1.
constexpr uint8_t kQqRegister[4] = {DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1, DSP_REG_Y1};
// QQQ of the parallel multiplies (the first eight QQQQ pairs) and QQQQ of dmac/mac/mpy su,uu.
constexpr uint8_t kQqqqPair[16][2] = {
    {DSP_REG_X0, DSP_REG_X0}, {DSP_REG_Y0, DSP_REG_Y0}, {DSP_REG_X1, DSP_REG_X0},
    {DSP_REG_Y1, DSP_REG_Y0}, {DSP_REG_X0, DSP_REG_Y1}, {DSP_REG_Y0, DSP_REG_X0},
    {DSP_REG_X1, DSP_REG_Y0}, {DSP_REG_Y1, DSP_REG_X1}, {DSP_REG_X1, DSP_REG_X1},
    {DSP_REG_Y1, DSP_REG_Y1}, {DSP_REG_X0, DSP_REG_X1}, {DSP_REG_Y0, DSP_REG_Y1},
    {DSP_REG_Y1, DSP_REG_X0}, {DSP_REG_X0, DSP_REG_Y0}, {DSP_REG_Y0, DSP_REG_X1},
    {DSP_REG_X1, DSP_REG_Y1}};
// ggg of cmpu: 4 X0, 5 Y0, 6 X1, 7 Y1; 0 the other accumulator; 1-3 reserved.
constexpr uint8_t kGggRegister[8] = {0, 0, 0, 0, DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1, DSP_REG_Y1};
// S of the parallel logical and arithmetic forms (bits 4-5): X0, Y0, X1, Y1.
constexpr uint8_t kParallelSource[4] = {DSP_REG_X0, DSP_REG_Y0, DSP_REG_X1, DSP_REG_Y1};

// Used both inside if constexpr, where the list is searched during compilation and selects a
// branch, and at run time in Check and instruction_length. Lists may be in any order, since the
// search is linear.
constexpr bool In(uint32_t kind, std::initializer_list<uint32_t> kinds) {
  for (uint32_t k : kinds) {
    if (k == kind) return true;
  }
  return false;
}

// The operand decoder of a table row; V tells the X:qq (0) and Y:qq (1) rows of one form apart.
template <uint32_t K, uint32_t V = 0>
DecodedInstruction Operands(uint32_t w) {
  // K picks one branch at compile time, so each table row gets a function holding just its own
  // field extraction. The meaning of b1, b2 and the others therefore depends on the kind: a
  // register code may sit in b1 for one form and in b2 for another, and Check must agree with the
  // choice made here.
  DecodedInstruction out = Make(K);
  if constexpr (In(K, {1, 3, 5, 8, 11, 12})) {  // op #xx, D
    out.b1 = uint8_t(Bits(w, 8, 6));
    out.b2 = uint8_t(Bits(w, 3, 1));
  } else if constexpr (In(K, {2, 4, 6, 9, 10, 13})) {  // op #xxxx, D
    // The immediate is in the following word, which the decoder does not receive. Just the
    // accumulator bit is stored, and instruction_length reports two words for these kinds.
    out.b1 = uint8_t(Bits(w, 3, 1));
  } else if constexpr (K == 7) {  // cmpu S1, S2
    uint32_t ggg = Bits(w, 1, 3);
    out.b1 = uint8_t(Bits(w, 0, 1));
    // Codes 1-3 have placeholder zeros in kGggRegister, so they are rejected before the lookup.
    // The partly filled result is dropped in favour of a fresh undecodable one.
    if (ggg >= 1 && ggg <= 3) return Undecodable(w);
    // With ggg = 0 the source is the accumulator that bit 0 does not select: bit 0 clear gives B
    // as source, bit 0 set gives A. Other accepted codes go through the table, so 5 gives Y0.
    out.q8 = ggg == 0 ? uint8_t(out.b1 ? DSP_REG_A : DSP_REG_B) : kGggRegister[ggg];
  } else if constexpr (K == 14 || K == 15) {  // andi, ori #xx
    out.b1 = uint8_t(Bits(w, 8, 8));
    out.b2 = uint8_t(Bits(w, 0, 2));
  } else if constexpr (K == 16 || K == 17) {  // asl, asr #ii, S2, D
    out.b1 = uint8_t(Bits(w, 1, 6));
    out.b2 = uint8_t(Bits(w, 7, 1));
    out.b3 = uint8_t(Bits(w, 0, 1));
  } else if constexpr (K == 18 || K == 19) {  // lsl, lsr #ii, D
    out.b1 = uint8_t(Bits(w, 1, 5));
    out.b2 = uint8_t(Bits(w, 0, 1));
  } else if constexpr (K == 20 || K == 21) {  // asl, asr S1, S2, D
    uint32_t sss = Bits(w, 1, 3);
    // Entries 0 and 1 of kSssRegister are placeholders rather than registers. The table mask
    // leaves these three bits free, so a reserved code reaches this point and has to be stopped
    // here.
    if (sss < 2) return Undecodable(w);
    out.q8 = kSssRegister[sss];
    out.b1 = uint8_t(Bits(w, 4, 1));
    out.b2 = uint8_t(Bits(w, 0, 1));
  } else if constexpr (In(K, {22, 23, 159, 164})) {  // lsl, lsr, normf, merge S, D
    uint32_t sss = Bits(w, 1, 3);
    if (sss < 2) return Undecodable(w);
    out.q8 = kSssRegister[sss];
    out.b1 = uint8_t(Bits(w, 0, 1));
  } else if constexpr (In(K, {24, 26, 28, 33})) {  // bcc, bra, bsr, bscc xxx
    // The condition sits in bits 12-15 in the short form, because the low bits are taken by the
    // displacement. The long and register forms below keep it in bits 0-3. bra and bsr have no
    // condition, and b1 stays zero for them.
    if constexpr (K == 24 || K == 33) out.b1 = uint8_t(Bits(w, 12, 4));
    // The nine bits are split around bit 5, which belongs to the opcode mask. Bits 6-9 become the
    // upper four and bits 0-4 the lower five. For 0x0507DF the parts are 15 and 31, giving 15 * 32
    // + 31 = 511, which the sign extension below turns into -1, stored as 0xFFFFFFFF.
    uint32_t displacement = Bits(w, 6, 4) << 5 | Bits(w, 0, 5);
    out.d4 = uint32_t(int32_t(displacement << 23) >> 23);  // the 9-bit field is signed
  } else if constexpr (In(K, {25, 27, 29, 34})) {          // bcc, bra, bsr, bscc xxxx
    if constexpr (K == 25 || K == 34) out.b1 = uint8_t(Bits(w, 0, 4));
  } else if constexpr (In(K, {30, 31, 32, 35})) {  // bcc, bra, bsr, bscc Rn
    out.b1 = uint8_t(Bits(w, 8, 3));
    if constexpr (K == 30 || K == 35) out.b2 = uint8_t(Bits(w, 0, 4));
  } else if constexpr (In(K, {36, 161, 163})) {  // brkcc, debugcc, trapcc
    out.b1 = uint8_t(Bits(w, 0, 4));
  } else if constexpr (In(K, {37, 39, 41, 43})) {  // jcc, jmp, jscc, jsr xxx
    if constexpr (K == 37 || K == 41) out.b1 = uint8_t(Bits(w, 12, 4));
    // A twelve-bit absolute address, 0 to 0xFFF, with no sign extension, unlike the short branches
    // above.
    out.d4 = Bits(w, 0, 12);
  } else if constexpr (In(K, {38, 40, 42, 44})) {  // jcc, jmp, jscc, jsr ea
    out.b1 = uint8_t(EffectiveAddress(w));
    if constexpr (K == 38 || K == 42) out.b2 = uint8_t(Bits(w, 0, 4));
  } else if constexpr (K >= 45 && K <= 104) {  // bit tests and bit-test branches and jumps
    // Depending on the row, b1 is an effective address, a short or peripheral address, or a
    // register code. Check relies on the kind to tell which of these it has to validate or
    // normalise.
    out.b1 = uint8_t(Bits(w, 8, 6));
    out.b2 = uint8_t(Bits(w, 0, 5));
    // The kinds run in groups of five: ea, aa, pp, qq, then register. The fifth has no memory
    // space, so bit 6 is skipped for it. For K = 49, (49 - 45) % 5 = 4 and d4 stays zero; for K =
    // 50 the remainder is 0 and the X or Y bit is read.
    if constexpr ((K - 45) % 5 != 4) out.d4 = Bits(w, 6, 1);
  } else if constexpr (In(K, {105, 106, 110, 111, 116, 117})) {  // do, dor, rep ea / aa
    out.b1 = uint8_t(Bits(w, 8, 6));
    out.d4 = Bits(w, 6, 1);
  } else if constexpr (In(K, {107, 112, 118})) {  // do, dor, rep #xxx
    // The twelve-bit count is stored with its low eight bits in bits 8-15 and its high four in
    // bits 0-3. For 0x063482 that is 0x34 | 2 << 8 = 0x234, or 564. A uint8_t field could not hold
    // it, hence the separate count field.
    out.count = uint16_t(Bits(w, 8, 8) | Bits(w, 0, 4) << 8);
  } else if constexpr (In(K, {108, 113, 119})) {  // do, dor, rep S
    out.b1 = uint8_t(Bits(w, 8, 6));
  } else if constexpr (K == 120) {  // move [X or Y]:(Rn + xxxx)
    out.b1 = uint8_t(Bits(w, 8, 3));
    out.b2 = uint8_t(Bits(w, 0, 6));
    out.b3 = uint8_t(Bits(w, 6, 1));
    out.d4 = Bits(w, 16, 1);
  } else if constexpr (K == 121) {  // move [X or Y]:(Rn + xxx)
    // The displacement has seven bits: bits 11-16 form the upper six and bit 6 the lowest. Because
    // bit 16 is part of it, the table row leaves that bit out of its mask and appears in two
    // buckets. The value is stored unextended, 0 to 127, so its sign is not applied here.
    out.b1 = uint8_t(Bits(w, 11, 6) << 1 | Bits(w, 6, 1));
    out.b2 = uint8_t(Bits(w, 8, 3));
    out.b3 = uint8_t(Bits(w, 0, 4));
    out.b4 = uint8_t(Bits(w, 4, 1));
    out.d8 = Bits(w, 5, 1);
  } else if constexpr (K == 122 || K == 123) {  // movec [X or Y]:ea / aa
    out.b1 = uint8_t(Bits(w, 8, 6));
    out.b2 = uint8_t(Bits(w, 0, 6));
    // Bit 15 gives the direction. A set bit means memory to register, the one direction in which
    // an immediate operand makes sense, and Check reads b3 for exactly that decision.
    out.b3 = uint8_t(Bits(w, 15, 1));
    out.d4 = Bits(w, 6, 1);
  } else if constexpr (In(K, {124, 126, 127})) {  // movec R1, R2; movem P:ea / aa
    out.b1 = uint8_t(Bits(w, 8, 6));
    out.b2 = uint8_t(Bits(w, 0, 6));
    out.b3 = uint8_t(Bits(w, 15, 1));
  } else if constexpr (K == 125) {  // movec #xx, D1
    out.b1 = uint8_t(Bits(w, 8, 8));
    out.b2 = uint8_t(Bits(w, 0, 6));
  } else if constexpr (K == 128) {  // movep [X or Y]:ea <-> [X or Y]:pp
    out.b1 = uint8_t(Bits(w, 0, 6));
    out.b2 = uint8_t(EffectiveAddress(w));
    out.b3 = uint8_t(Bits(w, 15, 1));
    // For the two-memory forms d4 is the space of the peripheral address in b1 and d8 the space of
    // the effective address in b2. Swapping them would still decode but would address the wrong
    // memories.
    out.d4 = Bits(w, 16, 1);
    out.d8 = Bits(w, 6, 1);
  } else if constexpr (K == 129) {  // movep [X or Y]:ea <-> X:qq / Y:qq
    out.b1 = uint8_t(Bits(w, 0, 6));
    out.b2 = uint8_t(EffectiveAddress(w));
    out.b3 = uint8_t(Bits(w, 15, 1));
    // The X:qq and Y:qq rows have separate opcodes with no single bit naming the space, so the row
    // supplies it through the template argument. The resulting kind is the same for both rows, and
    // d4 is what tells them apart.
    out.d4 = V;
    out.d8 = Bits(w, 6, 1);
  } else if constexpr (K == 130) {  // movep [X or Y]:pp <-> P:ea
    out.b1 = uint8_t(Bits(w, 0, 6));
    out.b2 = uint8_t(EffectiveAddress(w));
    out.b3 = uint8_t(Bits(w, 15, 1));
    out.d4 = Bits(w, 16, 1);
  } else if constexpr (K == 131) {  // movep [X or Y]:pp <-> R
    out.b1 = uint8_t(Bits(w, 0, 6));
    out.b2 = uint8_t(Bits(w, 8, 6));
    out.b3 = uint8_t(Bits(w, 15, 1));
    out.d4 = Bits(w, 16, 1);
  } else if constexpr (K == 132) {  // movep [X or Y]:qq <-> P:ea
    out.b1 = uint8_t(Bits(w, 0, 6));
    out.b2 = uint8_t(EffectiveAddress(w));
    // The direction comes from bit 14 here, not bit 15 as in the neighbouring movep forms, because
    // this row's mask fixes bit 15 as part of the opcode.
    out.b3 = uint8_t(Bits(w, 14, 1));
    out.d4 = Bits(w, 6, 1);
  } else if constexpr (K == 133) {  // movep X:qq / Y:qq <-> R
    // The six-bit address is split around bit 5, which the row's mask claims. Bit 6 moves down to
    // become the top address bit above bits 0-4, so bit 6 set with low bits 00011 gives 0x23.
    out.b1 = uint8_t(Bits(w, 6, 1) << 5 | Bits(w, 0, 5));
    out.b2 = uint8_t(Bits(w, 8, 6));
    out.b3 = uint8_t(Bits(w, 15, 1));
    out.d4 = V;
  } else if constexpr (K == 134) {  // mpy, mpyr, mac, macr S, #n, D
    out.b1 = uint8_t(Bits(w, 8, 5));
    // Four table rows share this kind, and these two bits separate them: 0 mpy, 1 mpyr, 2 mac, 3
    // macr. A consumer that looks at the kind alone cannot tell a multiply from a
    // multiply-accumulate.
    out.b2 = uint8_t(Bits(w, 0, 2));
    out.q8 = kQqPowerRegister[Bits(w, 4, 2)];
    out.b3 = uint8_t(Bits(w, 3, 1));
    out.b4 = uint8_t(Bits(w, 2, 1));
  } else if constexpr (K >= 135 && K <= 138) {  // mpyi, mpyri, maci, macri #xxxx, S, D
    // The order differs from kind 134 above: here bit 2 goes to b1 and bit 3 to b2, while there
    // they go to b4 and b3. The operation itself is in the kind, since each of these four rows has
    // its own number.
    out.b1 = uint8_t(Bits(w, 2, 1));
    out.b2 = uint8_t(Bits(w, 3, 1));
    out.q8 = kQqRegister[Bits(w, 4, 2)];
  } else if constexpr (K == 139) {  // dmac ss, su, uu
    // Bits 8 and 6 are joined into a two-bit code, with bit 8 on top. The row's mask leaves both
    // free, so all four values arrive; 0, 2 and 3 are accepted and 1 is rejected.
    out.b1 = uint8_t(Bits(w, 8, 1) << 1 | Bits(w, 6, 1));
    if (out.b1 == 1) return Undecodable(w);
    out.b2 = uint8_t(Bits(w, 4, 1));
    out.b3 = uint8_t(Bits(w, 5, 1));
    // One four-bit code names both factors, and their order in the pair is kept: code 2 gives X1
    // in q8 and X0 in q16. All 16 codes have an entry, so no range check is needed.
    out.q8 = kQqqqPair[Bits(w, 0, 4)][0];
    out.q16 = kQqqqPair[Bits(w, 0, 4)][1];
  } else if constexpr (K == 140 || K == 141) {  // mac, mpy su, uu
    out.b1 = uint8_t(Bits(w, 6, 1));
    out.b2 = uint8_t(Bits(w, 4, 1));
    out.b3 = uint8_t(Bits(w, 5, 1));
    out.q8 = kQqqqPair[Bits(w, 0, 4)][0];
    out.q16 = kQqqqPair[Bits(w, 0, 4)][1];
  } else if constexpr (K == 142) {  // div S, D
    out.q8 = kQqRegister[Bits(w, 4, 2)];
    out.b1 = uint8_t(Bits(w, 3, 1));
  } else if constexpr (K == 143) {  // lua ea, D
    // Only five bits are taken, because the row's mask requires bit 13 to be clear. The mode is
    // therefore at most 3, mode 110 cannot occur, and Check has no normalisation for this kind.
    out.b1 = uint8_t(Bits(w, 8, 5));
    out.b2 = uint8_t(Bits(w, 0, 4));
  } else if constexpr (K == 144) {  // lua (Rn + aa), D
    // The seven-bit offset joins bits 11-13 above bits 4-7. Like the short move displacement, it
    // is stored as a raw value from 0 to 127.
    out.b1 = uint8_t(Bits(w, 11, 3) << 4 | Bits(w, 4, 4));
    out.b2 = uint8_t(Bits(w, 8, 3));
    out.b3 = uint8_t(Bits(w, 0, 3));
    out.b4 = uint8_t(Bits(w, 3, 1));
  } else if constexpr (K == 145) {  // lra Rn, D
    out.b1 = uint8_t(Bits(w, 8, 3));
    out.b2 = uint8_t(Bits(w, 0, 5));
  } else if constexpr (K == 146) {  // lra xxxx, D
    out.b1 = uint8_t(Bits(w, 0, 5));
  } else if constexpr (K == 147) {  // norm Rn, D
    out.b1 = uint8_t(Bits(w, 8, 3));
    out.b2 = uint8_t(Bits(w, 3, 1));
  } else if constexpr (K == 148) {  // tcc, all three rows
    // Bit 16 carries both pairs; otherwise bit 11 tells the Rn-only row from the data row.
    bool both = Bits(w, 16, 1) != 0;
    // At least one of the two pairs is present in any tcc word. With bit 16 set both flags are
    // true; with it clear, bit 11 makes exactly one of them true.
    bool registers = both || Bits(w, 11, 1) != 0;
    bool data = both || Bits(w, 11, 1) == 0;
    out.b1 = uint8_t(Bits(w, 12, 4));
    if (data) {
      static constexpr uint8_t kSource[16] = {DSP_REG_B,  DSP_REG_A,  0,          0,
                                              0,          0,          0,          0,
                                              DSP_REG_X0, DSP_REG_X0, DSP_REG_Y0, DSP_REG_Y0,
                                              DSP_REG_X1, DSP_REG_X1, DSP_REG_Y1, DSP_REG_Y1};
      uint32_t jjjd = Bits(w, 3, 4);
      // Codes 2-7 name no source and have zeros in kSource, so they are refused before the lookup.
      // The check is inside the data branch because the address-register row has no such field.
      if (jjjd >= 2 && jjjd <= 7) return Undecodable(w);
      // q8 works as a flag that the data pair in q16 and q24 is valid, and b2 below does the same
      // for the register pair in b3 and b4. Without the flags, a register number of 0 would look
      // like an absent pair.
      out.q8 = 1;
      out.q16 = kSource[jjjd];
      // The lowest bit of the code selects the destination: code 0 is B to A, code 1 is A to B,
      // and code 12 is X1 to A.
      out.q24 = (jjjd & 1) ? DSP_REG_B : DSP_REG_A;
    }
    if (registers) {
      out.b2 = 1;
      out.b3 = uint8_t(Bits(w, 8, 3));
      out.b4 = uint8_t(Bits(w, 0, 3));
    }
  } else if constexpr (K == 150 || K == 151) {  // dec, inc
    out.b1 = uint8_t(Bits(w, 0, 1));
  } else if constexpr (K == 158) {  // clb
    out.b1 = uint8_t(Bits(w, 1, 1));
    out.b2 = uint8_t(Bits(w, 0, 1));
  } else if constexpr (K == 165 || K == 167) {  // extract, extractu S1, S2, D
    uint32_t sss = Bits(w, 1, 3);
    if (sss < 2) return Undecodable(w);
    out.q8 = kSssRegister[sss];
    out.b1 = uint8_t(Bits(w, 4, 1));
    out.b2 = uint8_t(Bits(w, 0, 1));
  } else if constexpr (K == 166 || K == 168) {  // extract, extractu #CO, S2, D
    out.b1 = uint8_t(Bits(w, 4, 1));
    out.b2 = uint8_t(Bits(w, 0, 1));
  } else if constexpr (K == 169) {  // insert S1, S2, D
    uint32_t sss = Bits(w, 1, 3);
    uint32_t qqq = Bits(w, 4, 3);
    // Both register fields can hold reserved codes here, and either one makes the word
    // undecodable. The two lookups use different tables: code 2 is A1 in the first field but A0 in
    // the second.
    if (sss < 2 || qqq < 2) return Undecodable(w);
    out.q8 = kSssRegister[sss];
    out.q16 = kQqqRegister[qqq];
    out.b1 = uint8_t(Bits(w, 0, 1));
  } else if constexpr (K == 170) {  // insert #CO, S2, D
    uint32_t qqq = Bits(w, 4, 3);
    if (qqq < 2) return Undecodable(w);
    out.q8 = kQqqRegister[qqq];
    out.b1 = uint8_t(Bits(w, 0, 1));
  } else if constexpr (K == 171) {  // vsl
    out.b1 = uint8_t(EffectiveAddress(w));
    out.b2 = uint8_t(Bits(w, 4, 1));
    // Bit 16 is an operand bit of this form and not part of the opcode. Its table row leaves the
    // bit out of the mask, so words with either value reach this branch.
    out.b3 = uint8_t(Bits(w, 16, 1));
  } else if constexpr (K == 175 || K == 177) {  // plock, punlock ea
    out.b1 = uint8_t(EffectiveAddress(w));
  }
  // Every other form (nop, rts, enddo, do forever ...) has no operand fields.
  return out;
}

// Each row gives the syntax, the operand decoder, the mask, the match value and whether bits 8-13
// are an effective address subject to PassedOver. A match value must not have bits outside its
// mask, or the row could not match. The first acceptable row wins, so order counts where patterns
// overlap. The trailing number is the index returned by the row searches; it is not the kind, as
// row 2 shows by decoding to kind 8.
constexpr InstructionRow kInstructionTable[] = {
    {"add #xx, D", &Operands<1>, 0xFFC0F7, 0x014080, false},                          // 0
    {"add #xxxx, D", &Operands<2>, 0xFFFFF7, 0x0140C0, false},                        // 1
    {"and #xx, D", &Operands<8>, 0xFFC0F7, 0x014086, false},                          // 2
    {"and #xxxx, D", &Operands<9>, 0xFFFFF7, 0x0140C6, false},                        // 3
    {"andi #xx, D", &Operands<14>, 0xFF00FC, 0x0000B8, false},                        // 4
    {"asl #ii, S2, D", &Operands<16>, 0xFFFF00, 0x0C1D00, false},                     // 5
    {"asl S1, S2, D", &Operands<20>, 0xFFFFE0, 0x0C1E40, false},                      // 6
    {"asr #ii, S2, D", &Operands<17>, 0xFFFF00, 0x0C1C00, false},                     // 7
    {"asr S1, S2, D", &Operands<21>, 0xFFFFE0, 0x0C1E60, false},                      // 8
    {"bcc xxxx", &Operands<25>, 0xFFFFF0, 0x0D1040, false},                           // 9
    {"bcc xxx", &Operands<24>, 0xFF0C20, 0x050400, false},                            // 10
    {"bcc Rn", &Operands<30>, 0xFFF8F0, 0x0D1840, false},                             // 11
    {"bchg #n, [X or Y]:ea", &Operands<45>, 0xFFC0A0, 0x0B4000, true},                // 12
    {"bchg #n, [X or Y]:aa", &Operands<46>, 0xFFC0A0, 0x0B0000, false},               // 13
    {"bchg #n, [X or Y]:pp", &Operands<47>, 0xFFC0A0, 0x0B8000, false},               // 14
    {"bchg #n, [X or Y]:qq", &Operands<48>, 0xFFC0A0, 0x014000, false},               // 15
    {"bchg #n, D", &Operands<49>, 0xFFC0E0, 0x0BC040, false},                         // 16
    {"bclr #n, [X or Y]:ea", &Operands<50>, 0xFFC0A0, 0x0A4000, true},                // 17
    {"bclr #n, [X or Y]:aa", &Operands<51>, 0xFFC0A0, 0x0A0000, false},               // 18
    {"bclr #n, [X or Y]:pp", &Operands<52>, 0xFFC0A0, 0x0A8000, false},               // 19
    {"bclr #n, [X or Y]:qq", &Operands<53>, 0xFFC0A0, 0x010000, false},               // 20
    {"bclr #n, D", &Operands<54>, 0xFFC0E0, 0x0AC040, false},                         // 21
    {"bra xxxx", &Operands<27>, 0xFFFFFF, 0x0D10C0, false},                           // 22
    {"bra xxx", &Operands<26>, 0xFFFC20, 0x050C00, false},                            // 23
    {"bra Rn", &Operands<31>, 0xFFF8FF, 0x0D18C0, false},                             // 24
    {"brclr #n, [X or Y]:ea, xxxx", &Operands<65>, 0xFFC0A0, 0x0C8000, true},         // 25
    {"brclr #n, [X or Y]:aa, xxxx", &Operands<66>, 0xFFC0A0, 0x0C8080, false},        // 26
    {"brclr #n, [X or Y]:pp, xxxx", &Operands<67>, 0xFFC0A0, 0x0CC000, false},        // 27
    {"brclr #n, [X or Y]:qq, xxxx", &Operands<68>, 0xFFC0A0, 0x048000, false},        // 28
    {"brclr #n, S, xxxx", &Operands<69>, 0xFFC0E0, 0x0CC080, false},                  // 29
    {"brkcc", &Operands<36>, 0xFFFFF0, 0x000210, false},                              // 30
    {"brset #n, [X or Y]:ea, xxxx", &Operands<70>, 0xFFC0A0, 0x0C8020, true},         // 31
    {"brset #n, [X or Y]:aa, xxxx", &Operands<71>, 0xFFC0A0, 0x0C80A0, false},        // 32
    {"brset #n, [X or Y]:pp, xxxx", &Operands<72>, 0xFFC0A0, 0x0CC020, false},        // 33
    {"brset #n, [X or Y]:qq, xxxx", &Operands<73>, 0xFFC0A0, 0x048020, false},        // 34
    {"brset #n, S, xxxx", &Operands<74>, 0xFFC0E0, 0x0CC0A0, false},                  // 35
    {"bscc xxxx", &Operands<34>, 0xFFFFF0, 0x0D1000, false},                          // 36
    {"bscc xxx", &Operands<33>, 0xFF0C20, 0x050000, false},                           // 37
    {"bscc Rn", &Operands<35>, 0xFFF8F0, 0x0D1800, false},                            // 38
    {"bsclr #n, [X or Y]:ea, xxxx", &Operands<75>, 0xFFC0A0, 0x0D8000, true},         // 39
    {"bsclr #n, [X or Y]:aa, xxxx", &Operands<76>, 0xFFC0A0, 0x0D8080, false},        // 40
    {"bsclr #n, [X or Y]:qq, xxxx", &Operands<78>, 0xFFC0A0, 0x048080, false},        // 41
    {"bsclr #n, [X or Y]:pp, xxxx", &Operands<77>, 0xFFC0A0, 0x0DC000, false},        // 42
    {"bsclr #n, S, xxxx", &Operands<79>, 0xFFC0E0, 0x0DC080, false},                  // 43
    {"bset #n, [X or Y]:ea", &Operands<55>, 0xFFC0A0, 0x0A4020, true},                // 44
    {"bset #n, [X or Y]:aa", &Operands<56>, 0xFFC0A0, 0x0A0020, false},               // 45
    {"bset #n, [X or Y]:pp", &Operands<57>, 0xFFC0A0, 0x0A8020, false},               // 46
    {"bset #n, [X or Y]:qq", &Operands<58>, 0xFFC0A0, 0x010020, false},               // 47
    {"bset #n, D", &Operands<59>, 0xFFC0E0, 0x0AC060, false},                         // 48
    {"bsr xxxx", &Operands<29>, 0xFFFFFF, 0x0D1080, false},                           // 49
    {"bsr xxx", &Operands<28>, 0xFFFC20, 0x050800, false},                            // 50
    {"bsr Rn", &Operands<32>, 0xFFF8FF, 0x0D1880, false},                             // 51
    {"bsset #n, [X or Y]:ea, xxxx", &Operands<80>, 0xFFC0A0, 0x0D8020, true},         // 52
    {"bsset #n, [X or Y]:aa, xxxx", &Operands<81>, 0xFFC0A0, 0x0D80A0, false},        // 53
    {"bsset #n, [X or Y]:pp, xxxx", &Operands<82>, 0xFFC0A0, 0x0DC020, false},        // 54
    {"bsset #n, [X or Y]:qq, xxxx", &Operands<83>, 0xFFC0A0, 0x0480A0, false},        // 55
    {"bsset #n, S, xxxx", &Operands<84>, 0xFFC0E0, 0x0DC0A0, false},                  // 56
    {"btst #n, [X or Y]:ea", &Operands<60>, 0xFFC0A0, 0x0B4020, true},                // 57
    {"btst #n, [X or Y]:aa", &Operands<61>, 0xFFC0A0, 0x0B0020, false},               // 58
    {"btst #n, [X or Y]:pp", &Operands<62>, 0xFFC0A0, 0x0B8020, false},               // 59
    {"btst #n, [X or Y]:qq", &Operands<63>, 0xFFC0A0, 0x014020, false},               // 60
    {"btst #n, D", &Operands<64>, 0xFFC0E0, 0x0BC060, false},                         // 61
    {"clb S, D", &Operands<158>, 0xFFFFFC, 0x0C1E00, false},                          // 62
    {"cmp #xx, S2", &Operands<5>, 0xFFC0F7, 0x014085, false},                         // 63
    {"cmp #xxxx, S2", &Operands<6>, 0xFFFFF7, 0x0140C5, false},                       // 64
    {"cmpu S1, S2", &Operands<7>, 0xFFFFF0, 0x0C1FF0, false},                         // 65
    {"debug", &Operands<160>, 0xFFFFFF, 0x000200, false},                             // 66
    {"debugcc", &Operands<161>, 0xFFFFF0, 0x000300, false},                           // 67
    {"dec D", &Operands<150>, 0xFFFFFE, 0x00000A, false},                             // 68
    {"div S, D", &Operands<142>, 0xFFFFC7, 0x018040, false},                          // 69
    {"dmac(ss,su,uu) S1, S2, D", &Operands<139>, 0xFFFE80, 0x012480, false},          // 70
    {"do [X or Y]:ea, expr", &Operands<105>, 0xFFC0BF, 0x064000, true},               // 71
    {"do [X or Y]:aa, expr", &Operands<106>, 0xFFC0BF, 0x060000, false},              // 72
    {"do #xxx, expr", &Operands<107>, 0xFF00F0, 0x060080, false},                     // 73
    {"do S, expr", &Operands<108>, 0xFFC0FF, 0x06C000, false},                        // 74
    {"do forever, expr", &Operands<109>, 0xFFFFFF, 0x000203, false},                  // 75
    {"dor [X or Y]:ea, label", &Operands<110>, 0xFFC0BF, 0x064010, true},             // 76
    {"dor [X or Y]:aa, label", &Operands<111>, 0xFFC0BF, 0x060010, false},            // 77
    {"dor #xxx, label", &Operands<112>, 0xFF00F0, 0x060090, false},                   // 78
    {"dor S, label", &Operands<113>, 0xFFC0FF, 0x06C010, false},                      // 79
    {"dor forever, label", &Operands<114>, 0xFFFFFF, 0x000202, false},                // 80
    {"enddo", &Operands<115>, 0xFFFFFF, 0x00008C, false},                             // 81
    {"eor #xx, D", &Operands<12>, 0xFFC0F7, 0x014083, false},                         // 82
    {"eor #xxxx, D", &Operands<13>, 0xFFFFF7, 0x0140C3, false},                       // 83
    {"extract S1, S2, D", &Operands<165>, 0xFFFFE0, 0x0C1A00, false},                 // 84
    {"extract #CO, S2, D", &Operands<166>, 0xFFFFEE, 0x0C1800, false},                // 85
    {"extractu S1, S2, D", &Operands<167>, 0xFFFFE0, 0x0C1A80, false},                // 86
    {"extractu #CO, S2, D", &Operands<168>, 0xFFFFEE, 0x0C1880, false},               // 87
    {"illegal", &Operands<152>, 0xFFFFFF, 0x000005, false},                           // 88
    {"inc D", &Operands<151>, 0xFFFFFE, 0x000008, false},                             // 89
    {"insert S1, S2, D", &Operands<169>, 0xFFFF80, 0x0C1B00, false},                  // 90
    {"insert #CO, S2, D", &Operands<170>, 0xFFFF8E, 0x0C1900, false},                 // 91
    {"jcc xxx", &Operands<37>, 0xFF0000, 0x0E0000, false},                            // 92
    {"jcc ea", &Operands<38>, 0xFFC0F0, 0x0AC0A0, true},                              // 93
    {"jclr #n, [X or Y]:ea, xxxx", &Operands<85>, 0xFFC0A0, 0x0A4080, true},          // 94
    {"jclr #n, [X or Y]:aa, xxxx", &Operands<86>, 0xFFC0A0, 0x0A0080, false},         // 95
    {"jclr #n, [X or Y]:pp, xxxx", &Operands<87>, 0xFFC0A0, 0x0A8080, false},         // 96
    {"jclr #n, [X or Y]:qq, xxxx", &Operands<88>, 0xFFC0A0, 0x018080, false},         // 97
    {"jclr #n, S, xxxx", &Operands<89>, 0xFFC0E0, 0x0AC000, false},                   // 98
    {"jmp ea", &Operands<40>, 0xFFC0FF, 0x0AC080, true},                              // 99
    {"jmp xxx", &Operands<39>, 0xFFF000, 0x0C0000, false},                            // 100
    {"jscc xxx", &Operands<41>, 0xFF0000, 0x0F0000, false},                           // 101
    {"jscc ea", &Operands<42>, 0xFFC0F0, 0x0BC0A0, true},                             // 102
    {"jsclr #n, [X or Y]:ea, xxxx", &Operands<95>, 0xFFC0A0, 0x0B4080, true},         // 103
    {"jsclr #n, [X or Y]:aa, xxxx", &Operands<96>, 0xFFC0A0, 0x0B0080, false},        // 104
    {"jsclr #n, [X or Y]:pp, xxxx", &Operands<97>, 0xFFC0A0, 0x0B8080, false},        // 105
    {"jsclr #n, [X or Y]:qq, xxxx", &Operands<98>, 0xFFC0A0, 0x01C080, false},        // 106
    {"jsclr #n, S, xxxx", &Operands<99>, 0xFFC0E0, 0x0BC000, false},                  // 107
    {"jset #n, [X or Y]:ea, xxxx", &Operands<90>, 0xFFC0A0, 0x0A40A0, true},          // 108
    {"jset #n, [X or Y]:aa, xxxx", &Operands<91>, 0xFFC0A0, 0x0A00A0, false},         // 109
    {"jset #n, [X or Y]:pp, xxxx", &Operands<92>, 0xFFC0A0, 0x0A80A0, false},         // 110
    {"jset #n, [X or Y]:qq, xxxx", &Operands<93>, 0xFFC0A0, 0x0180A0, false},         // 111
    {"jset #n, S, xxxx", &Operands<94>, 0xFFC0E0, 0x0AC020, false},                   // 112
    {"jsr ea", &Operands<44>, 0xFFC0FF, 0x0BC080, true},                              // 113
    {"jsr xxx", &Operands<43>, 0xFFF000, 0x0D0000, false},                            // 114
    {"jsset #n, [X or Y]:ea, xxxx", &Operands<100>, 0xFFC0A0, 0x0B40A0, true},        // 115
    {"jsset #n, [X or Y]:aa, xxxx", &Operands<101>, 0xFFC0A0, 0x0B00A0, false},       // 116
    {"jsset #n, [X or Y]:pp, xxxx", &Operands<102>, 0xFFC0A0, 0x0B80A0, false},       // 117
    {"jsset #n, [X or Y]:qq, xxxx", &Operands<103>, 0xFFC0A0, 0x01C0A0, false},       // 118
    {"jsset #n, S, xxxx", &Operands<104>, 0xFFC0E0, 0x0BC020, false},                 // 119
    {"lra Rn, D", &Operands<145>, 0xFFF8E0, 0x04C000, false},                         // 120
    {"lra xxxx, D", &Operands<146>, 0xFFFFE0, 0x044040, false},                       // 121
    {"lsl #ii, D", &Operands<18>, 0xFFFFC0, 0x0C1E80, false},                         // 122
    {"lsl S, D", &Operands<22>, 0xFFFFF0, 0x0C1E10, false},                           // 123
    {"lsr #ii, D", &Operands<19>, 0xFFFFC0, 0x0C1EC0, false},                         // 124
    {"lsr S, D", &Operands<23>, 0xFFFFF0, 0x0C1E30, false},                           // 125
    {"lua ea, D", &Operands<143>, 0xFFE0E0, 0x044000, true},                          // 126
    {"lua (Rn + aa), D", &Operands<144>, 0xFFC000, 0x040000, false},                  // 127
    {"mac S, #n, D", &Operands<134>, 0xFFE0C3, 0x0100C2, false},                      // 128
    {"maci #xxxx, S, D", &Operands<137>, 0xFFFFC3, 0x0141C2, false},                  // 129
    {"mac(su,uu) S1, S2, D", &Operands<140>, 0xFFFF80, 0x012680, false},              // 130
    {"macr S, #n, D", &Operands<134>, 0xFFE0C3, 0x0100C3, false},                     // 131
    {"macri #xxxx, S, D", &Operands<138>, 0xFFFFC3, 0x0141C3, false},                 // 132
    {"merge S, D", &Operands<164>, 0xFFFFF0, 0x0C1B80, false},                        // 133
    {"move [X or Y]:(Rn + xxx) <-> R", &Operands<121>, 0xFE0080, 0x020080, false},    // 134
    {"move [X or Y]:(Rn + xxxx) <-> R", &Operands<120>, 0xFEF880, 0x0A7080, false},   // 135
    {"movec [X or Y]:ea <-> R", &Operands<122>, 0xFF40A0, 0x054020, true},            // 136
    {"movec [X or Y]:aa <-> R", &Operands<123>, 0xFF40A0, 0x050020, false},           // 137
    {"movec R1, R2", &Operands<124>, 0xFF40E0, 0x0440A0, false},                      // 138
    {"movec #xx, D1", &Operands<125>, 0xFF00E0, 0x0500A0, false},                     // 139
    {"movem P:ea <-> R", &Operands<126>, 0xFF40C0, 0x074080, true},                   // 140
    {"movem P:ea <-> R", &Operands<127>, 0xFF40C0, 0x070000, false},                  // 141
    {"movep [X or Y]:ea <-> [X or Y]:pp", &Operands<128>, 0xFE4080, 0x084080, true},  // 142
    {"movep [X or Y]:ea <-> X:qq", &Operands<129>, 0xFF4080, 0x074000, true},         // 143
    {"movep [X or Y]:ea <-> Y:qq", &Operands<129, 1>, 0xFF4080, 0x070080, true},      // 144
    {"movep [X or Y]:pp <-> P:ea", &Operands<130>, 0xFE40C0, 0x084040, true},         // 145
    {"movep [X or Y]:qq <-> P:ea", &Operands<132>, 0xFF8080, 0x008000, true},         // 146
    {"movep [X or Y]:pp <-> R", &Operands<131>, 0xFE40C0, 0x084000, false},           // 147
    {"movep X:qq <-> R", &Operands<133>, 0xFF40A0, 0x044080, false},                  // 148
    {"movep Y:qq <-> R", &Operands<133, 1>, 0xFF40A0, 0x044020, false},               // 149
    {"mpy S, #n, D", &Operands<134>, 0xFFE0C3, 0x0100C0, false},                      // 150
    {"mpy(su,uu) S1, S2, D", &Operands<141>, 0xFFFF80, 0x012780, false},              // 151
    {"mpyi #xxxx, S, D", &Operands<135>, 0xFFFFC3, 0x0141C0, false},                  // 152
    {"mpyr S, #n, D", &Operands<134>, 0xFFE0C3, 0x0100C1, false},                     // 153
    {"mpyri #xxxx, S, D", &Operands<136>, 0xFFFFC3, 0x0141C1, false},                 // 154
    {"nop", &Operands<149>, 0xFFFFFF, 0x000000, false},                               // 155
    {"norm Rn, D", &Operands<147>, 0xFFF8F7, 0x01D815, false},                        // 156
    {"normf S, D", &Operands<159>, 0xFFFFF0, 0x0C1E20, false},                        // 157
    {"or #xx, D", &Operands<11>, 0xFFC0F7, 0x014082, false},                          // 158
    {"or #xxxx, D", &Operands<10>, 0xFFFFF7, 0x0140C2, false},                        // 159
    {"ori #xx, D", &Operands<15>, 0xFF00FC, 0x0000F8, false},                         // 160
    {"pflush", &Operands<172>, 0xFFFFFF, 0x000003, false},                            // 161
    {"pflushun", &Operands<173>, 0xFFFFFF, 0x000001, false},                          // 162
    {"pfree", &Operands<174>, 0xFFFFFF, 0x000002, false},                             // 163
    {"plock ea", &Operands<175>, 0xFFC0FF, 0x0BC081, true},                           // 164
    {"plockr xxxx", &Operands<176>, 0xFFFFFF, 0x00000F, false},                       // 165
    {"punlock ea", &Operands<177>, 0xFFC0FF, 0x0AC081, true},                         // 166
    {"punlockr xxxx", &Operands<178>, 0xFFFFFF, 0x00000E, false},                     // 167
    {"rep [X or Y]:ea", &Operands<116>, 0xFFC0BF, 0x064020, true},                    // 168
    {"rep [X or Y]:aa", &Operands<117>, 0xFFC0BF, 0x060020, false},                   // 169
    {"rep #xxx", &Operands<118>, 0xFF00F0, 0x0600A0, false},                          // 170
    {"rep S", &Operands<119>, 0xFFC0FF, 0x06C020, false},                             // 171
    {"reset", &Operands<153>, 0xFFFFFF, 0x000084, false},                             // 172
    {"rti", &Operands<154>, 0xFFFFFF, 0x000004, false},                               // 173
    {"rts", &Operands<155>, 0xFFFFFF, 0x00000C, false},                               // 174
    {"stop", &Operands<156>, 0xFFFFFF, 0x000087, false},                              // 175
    {"sub #xx, D", &Operands<3>, 0xFFC0F7, 0x014084, false},                          // 176
    {"sub #xxxx, D", &Operands<4>, 0xFFFFF7, 0x0140C4, false},                        // 177
    {"tcc S1, D1", &Operands<148>, 0xFF0F87, 0x020000, false},                        // 178
    {"tcc S1,D1 S2,D2", &Operands<148>, 0xFF0880, 0x030000, false},                   // 179
    {"tcc S2, D2", &Operands<148>, 0xFF08F8, 0x020800, false},                        // 180
    {"trap", &Operands<162>, 0xFFFFFF, 0x000006, false},                              // 181
    {"trapcc", &Operands<163>, 0xFFFFF0, 0x000010, false},                            // 182
    {"vsl", &Operands<171>, 0xFEC0EF, 0x0AC0C0, true},                                // 183
    {"wait", &Operands<157>, 0xFFFFFF, 0x000086, false},                              // 184
};

// Row indexes are stored as uint8_t in the buckets, so this count has to stay at or below 256.
constexpr uint32_t kRowCount = sizeof(kInstructionTable) / sizeof(kInstructionTable[0]);
// Adding or removing a row stops the build until this number is updated too. That is also the
// moment to renumber the trailing row comments, since later indexes shift.
static_assert(kRowCount == 185, "the instruction table has 185 rows");

// Bucket k lists the rows whose mask and match admit bits 16-19 = k, in table order.
constexpr auto BuildBuckets() {
  // The empty braces set all counts to zero, which the append below depends on.
  struct Buckets {
    OpcodeBucket bucket[16];
  } buckets{};
  for (uint32_t k = 0; k < 16; ++k) {
    for (uint32_t row = 0; row < kRowCount; ++row) {
      uint32_t mask = kInstructionTable[row].mask & 0xF0000;
      uint32_t match = kInstructionTable[row].match & 0xF0000;
      // Only bits that the row's mask covers are compared, so a row with a free bit lands in
      // several buckets. Row 142 has mask bits 0xE0000 and match 0x80000, so it is listed under
      // both 8 and 9. Leaving it out of one would make half of its words undecodable.
      if (((k << 16) & mask) != match) continue;
      OpcodeBucket& bucket = buckets.bucket[k];
      if (bucket.count >= sizeof(bucket.rows)) throw "bucket overflow";  // fails the build
      bucket.rows[bucket.count++] = uint8_t(row);
    }
  }
  return buckets;
}

// Being constexpr, the whole index is computed during compilation. There is no start-up step and
// no initialisation order to respect, and the buckets cannot drift from the instruction table.
constexpr auto kBuckets = BuildBuckets();

// The ea rows of jclr, jset, jsclr and jsset: with MMM = 110 such words are move (Rn + xxxx).
bool IsBitJumpEaKind(uint32_t kind) {
  return kind == 85 || kind == 90 || kind == 95 || kind == 100;
}

// The rules that pass a row over for a word whose effective address is in mode 110.
bool PassedOver(const InstructionRow& row, uint32_t word) {
  // Rows without the ea flag may use bits 8-13 for something else, such as an immediate, where the
  // pattern 110 has no special meaning.
  if (!row.ea) return false;
  if (ModeOf(EffectiveAddress(word)) != kModeAbsolute) return false;
  // In mode 110 only RRR = 000 and 100 are defined, so either of the two low bits being set rules
  // the row out. This skips the row rather than failing the word, and a later row may still claim
  // it: 0x0A7180 is refused as jclr and then matches move (Rn + xxxx) with Rn = 1.
  if (Bits(word, 8, 2) != 0) return true;  // reserved absolute/immediate encoding
  // The row's decoder is run only to learn its kind. This covers the two encodings the previous
  // test lets through: 0x0A7080 fits the jclr ea pattern but is passed over here, so the search
  // goes on to the move with a long displacement.
  return IsBitJumpEaKind(row.decode(word).kind);
}

// The mask test comes first, so PassedOver, which may call the row's decoder, runs only for a word
// that already fits the pattern.
bool RowMatches(uint32_t row, uint32_t word) {
  const InstructionRow& entry = kInstructionTable[row];
  return (word & entry.mask) == entry.match && !PassedOver(entry, word);
}

// Stricter than decode_IsRegisterCode: DSP_REG_SAVED_LC is refused as an instruction operand
// whatever that function says about it.
bool IsReservedCode(uint32_t code) {
  return !decode_IsRegisterCode(code) || code == DSP_REG_SAVED_LC;
}

// Mode 110 of a 6-bit ea field becomes absolute; with immediate allowed, RRR bit 2 keeps
// the immediate form.
uint8_t NormaliseEa(uint8_t ea, bool immediate_allowed) {
  // Other modes carry a real register number in the low three bits and must be left unchanged.
  if (ModeOf(ea) != kModeAbsolute) return ea;
  // RRR bit 2 separates 0x34 from 0x30. With immediates allowed, 0x34 stays as it is; without, it
  // falls through and becomes 0x30, so both encodings of an absolute address decode to one value.
  if (immediate_allowed && (ea & 4)) return kImmediateEa;
  return kAbsoluteEa;
}

// The checks after the operand decoder: reserved register codes, then the ea normalisation.
DecodedInstruction Check(DecodedInstruction out, uint32_t word) {
  const uint32_t kind = out.kind;
  // An operand decoder may already have refused the word. Its result is passed on untouched, since
  // its fields have no operand meaning to check.
  if (kind == kInstructionUndecodable) return out;
  bool reserved = false;
  // The lists follow the field each operand decoder used for its register code: b1 for this group,
  // b2 for the next, b3 for kind 121. A new form with a general register operand has to be added
  // to the right one, or its reserved codes would be accepted.
  if (In(kind, {49, 54, 59, 64, 69, 74, 79, 84, 89, 94, 99, 104, 108, 113, 119, 146})) {
    reserved = IsReservedCode(out.b1);
  } else if (In(kind, {120, 122, 123, 125, 126, 127, 131, 133, 145})) {
    reserved = IsReservedCode(out.b2);
  } else if (kind == 121) {
    reserved = IsReservedCode(out.b3);
  } else if (kind == 124) {
    // A register-to-register movec has two general codes, and one reserved code is enough to
    // refuse the word.
    reserved = IsReservedCode(out.b1) || IsReservedCode(out.b2);
  }
  if (reserved) return Undecodable(word);

  // These forms have no immediate variant, so mode 110 becomes absolute. Normalising here gives
  // one representation to later users and does not affect instruction_length, which looks only at
  // the mode.
  if (In(kind, {38, 40, 42, 44,  45,  50,  55,  60,  65,  70,  75, 80,
                85, 90, 95, 100, 105, 110, 116, 126, 171, 175, 177})) {
    out.b1 = NormaliseEa(out.b1, false);
  } else if (kind == 130 || kind == 132) {
    out.b2 = NormaliseEa(out.b2, false);
  } else if (kind == 122) {
    // b3 is the direction bit. A read into a register may take immediate data, while a write needs
    // a memory address, so 0x34 becomes 0x30 when b3 is zero.
    out.b1 = NormaliseEa(out.b1, out.b3 != 0);
  } else if (kind == 128 || kind == 129) {
    out.b2 = NormaliseEa(out.b2, out.b3 != 0);
  }
  return out;
}

// Groups the top four bits of a 24-bit word: 1 to 4 stand for themselves, 5 to 7 become 5, and 8
// to 15 become 8. Class 0 is not produced for the words passed here, which start at 0x100000;
// decode_instruction assigns it directly.
ParallelMoveClass MoveClassOf(uint32_t word) {
  uint32_t nibble = word >> 20;
  if (nibble >= 8) return 8;
  if (nibble >= 5) return 5;
  return ParallelMoveClass(nibble);
}

// d4 receives the word as the caller passes it, that is, after any effective-address
// normalisation. instruction_length reads its fields from there, so later code should use d4 and
// not the word originally fetched. The ALU half depends only on the low byte, which the
// normalisation does not touch.
DecodedInstruction Parallel(uint32_t word, ParallelMoveClass move_class) {
  DecodedInstruction out{};
  out.kind = kInstructionParallel;
  out.b1 = move_class;
  out.d4 = word;
  out.alu = decode_parallel_alu(word);
  return out;
}

// A parallel instruction of 0x100000 and above: normalise the move's effective address, then
// screen the 0x2xxxxx group.
DecodedInstruction DecodeParallel(uint32_t word) {
  const bool class_one = (word >> 20) == 1;
  // The top two bits must be 01, which covers 0x4xxxxx to 0x7xxxxx, and bit 14 must be set. With
  // bit 14 clear, bits 8-13 are not a mode and register, so they must not be normalised.
  const bool full_ea_move = (word >> 22) == 1 && Bits(word, 14, 1) != 0;
  if ((class_one || full_ea_move) && ModeOf(EffectiveAddress(word)) == kModeAbsolute) {
    if (Bits(word, 15, 1) == 0) {
      // This clears RRR, leaving the field at 0x30. Bits 11 and 15 are also in the mask, but they
      // are already zero in mode 110 with bit 15 clear.
      word &= ~0x8F00u;  // register to memory: absolute address only
    } else {
      // Bit 10 is deliberately left out of the mask because it separates absolute from immediate.
      // RRR = 7 thus becomes 4, and RRR = 3 becomes 0.
      word &= ~0x0B00u;  // memory to register: absolute address or immediate data by RRR bit 2
    }
  }
  // Long moves are recognised by bits 18, 20 and 21 all being zero. They are kept out of the next
  // step, where bit 19 is treated as a plain space selector.
  const bool long_move = (word & 0x340000) == 0;
  if (full_ea_move && !long_move && EffectiveAddress(word) == kImmediateEa) {
    // Clearing bit 19 folds the X and Y forms of an immediate load together: 0x4CF400 becomes
    // 0x44F400. Bit 23 is already zero for these words, and the top four bits do not change, so
    // the move class stays the same.
    word &= ~0x880000u;  // an immediate is the same whichever space the move names
  }

  if (word >= 0x200000 && word < 0x400000) {
    // The four accepted ranges hold moves without a source and destination register pair. What
    // remains is 0x200100 to 0x201FFF and 0x206000 to 0x23FFFF, which must pass the register test
    // below.
    bool accepted = (word & 0xFFFF00) == 0x200000 ||          // no move
                    (word >= 0x202000 && word < 0x204000) ||  // IFcc, IFcc.U
                    (word >= 0x204000 && word < 0x206000) ||  // address register update
                    word >= 0x240000;                         // short immediate
    if (!accepted) {
      // Register to register: neither the source nor the destination may be a code 0-3.
      accepted = Bits(word, 15, 3) != 0 && Bits(word, 10, 3) != 0;
    }
    if (!accepted) return Undecodable(word);
  }
  // Both arguments use the word after the masking above, so different encodings of one move
  // produce the same result.
  return Parallel(word, MoveClassOf(word));
}

}  // namespace

// The accepted codes are 4-39, 42, 48, 49 and 56-63. Anything from 64 up is refused as well, so a
// caller may pass a value wider than the six-bit field.
bool decode_IsRegisterCode(uint32_t code) {
  if (code >= 64) return false;
  if (code <= 3 || code == 40 || code == 41) return false;
  if (code >= 43 && code <= 47) return false;
  if (code >= 50 && code <= 55) return false;
  return true;
}

// Points to constant data with static lifetime, so the caller must not free it. Valid indexes run
// from 0 to decode_InstructionRowCount() - 1.
const InstructionRow* decode_InstructionTable() {
  return kInstructionTable;
}

uint32_t decode_InstructionRowCount() {
  return kRowCount;
}

// Gives the first of 16 buckets, indexed by bits 16-19 of the word. The entries in a bucket are
// indexes into the instruction table, and only the first count of them are filled.
const OpcodeBucket* decode_BucketTable() {
  return kBuckets.bucket;
}

// Gives the same answer as decode_FindRow without using the buckets, which makes it useful for
// checking them. The table describes only words below 0x100000: all masks cover bits 20-23 and all
// match values have them clear, so a 24-bit parallel instruction yields -1.
int decode_FindRowLinear(uint32_t word) {
  for (uint32_t row = 0; row < kRowCount; ++row) {
    if (RowMatches(row, word)) return int(row);
  }
  return -1;
}

// Searching one bucket is enough because a row missing from it disagrees with the word in bits
// 16-19 and could not match. Buckets keep table order, so overlapping rows are settled as in the
// full scan. The result is the index in the table, not the position in the bucket.
int decode_FindRow(uint32_t word) {
  const OpcodeBucket& bucket = kBuckets.bucket[Bits(word, 16, 4)];
  for (uint32_t i = 0; i < bucket.count; ++i) {
    if (RowMatches(bucket.rows[i], word)) return bucket.rows[i];
  }
  return -1;
}

// Decodes the operation in the low byte of a parallel instruction. The byte's range selects the
// layout, so the range tests have to run in ascending order. Bit 3 selects the accumulator d in
// each layout, but a and b do not have one fixed meaning across them.
ParallelAluOp decode_parallel_alu(uint32_t word) {
  const uint32_t low = word & 0xFF;
  const uint8_t d = uint8_t(Bits(low, 3, 1));
  const uint8_t other = uint8_t(d ^ 1);
  const uint32_t kkk = low & 7;
  ParallelAluOp op{};
  // A zero byte means no ALU operation and leaves the result all zero. It must be caught here,
  // because the table below would report it as undefined, as it does for 0x08.
  if (low == 0) return op;
  if (low < 0x10) {
    static constexpr AluOpKind kKinds[8] = {kAluUndefined, 1, 2, 3, kAluUndefined, 4, 5, 6};
    op.op = kKinds[kkk];
    // Bytes 0x04, 0x08 and 0x0C end here. The undefined marker is returned inside the operation,
    // and the instruction as a whole is still reported as parallel.
    if (op.op == kAluUndefined) return op;
    // tst works on one accumulator, so d goes to a. The two-operand forms put the opposite
    // accumulator in a and d in b: byte 0x01 has d = 0 and gives a = 1, b = 0.
    if (op.op == 3) {  // tst
      op.a = d;
    } else {
      op.a = other;
      op.b = d;
    }
  } else if (low < 0x20) {
    static constexpr AluOpKind kKinds[8] = {7, 8, 9, 10, 11, 0, 14, 15};
    // Column 5 is the one place in this range where bit 3 changes the operation as well as the
    // operands, so the zero in the table is a placeholder that is not used. Byte 0x1D gives 12 and
    // byte 0x15 gives 13.
    op.op = kkk == 5 ? (d ? 12 : 13) : kKinds[kkk];  // max (0x1D) and maxm (0x15)
    // These three have a single accumulator operand, which goes to a, as with tst above.
    if (op.op == 8 || op.op == 10 || op.op == 15) {  // rnd, clr, not
      op.a = d;
    } else {
      op.a = other;
      op.b = d;
    }
  } else if (low < 0x40) {
    // Bit 4 has two uses in this range: for add, adc, sub and sbc it selects the X or Y register
    // pair, and for the others it selects between two operations. Byte 0x32 is therefore asl while
    // 0x22 is asr.
    const bool y = Bits(low, 4, 1) != 0;
    op.a = d;
    switch (kkk) {
      case 0:
        op.op = 16;
        break;  // add X/Y
      case 1:
        op.op = 17;
        break;  // adc
      case 4:
        op.op = 18;
        break;  // sub
      case 5:
        op.op = 19;
        break;  // sbc
      case 2:
        op.op = y ? 24 : 20;
        break;  // asl / asr
      case 3:
        op.op = y ? 25 : 21;
        break;  // lsl / lsr
      case 6:
        op.op = y ? 26 : 22;
        break;  // neg / abs
      default:
        op.op = y ? 27 : 23;
        break;  // rol / ror
    }
    // Only the four pair operations read a 48-bit source, given as its high half in reg1 and low
    // half in reg2. The shifts and other single-operand forms leave both registers zero.
    if (op.op >= 16 && op.op <= 19) {
      op.reg1 = y ? DSP_REG_Y1 : DSP_REG_X1;
      op.reg2 = y ? DSP_REG_Y0 : DSP_REG_X0;
    }
  } else if (low < 0x80) {
    // The operation numbers 28 to 35 follow the three low bits directly. For byte 0x5D the low
    // bits are 5, giving 33, bits 4-5 select Y0, and bit 3 makes a = 1.
    op.op = AluOpKind(28 + kkk);
    op.reg1 = kParallelSource[Bits(low, 4, 2)];
    op.a = d;
  } else {
    op.op = AluOpKind(36 + (low & 3));
    // In this range a carries bit 2 of the byte and is not an accumulator; the accumulator is in
    // b. For byte 0xD6 the operation is 36 + 2 = 38, a is 1, b is 0, and pair 5 gives Y0 and X0.
    op.a = uint8_t(Bits(low, 2, 1));
    op.b = d;
    // Three bits reach just the first eight entries of kQqqqPair, which the parallel multiplies
    // share with the four-bit forms. Reordering those entries would change both.
    op.reg1 = kQqqqPair[Bits(low, 4, 3)][0];
    op.reg2 = kQqqqPair[Bits(low, 4, 3)][1];
  }
  return op;
}

// The entry point for one instruction word. Extension words are not read here; the caller asks
// instruction_length whether one follows.
DecodedInstruction decode_instruction(uint32_t word) {
  // Instruction words are 24 bits wide. Dropping the upper byte first keeps the range tests and
  // the move class from being upset by stray high bits.
  word &= 0xFFFFFF;
  if (word >= 0x100000) return DecodeParallel(word);
  // This catches 0x080000 to 0x09FFFF with bit 14 clear, a parallel form that lies below 0x100000.
  // Words in that range with bit 14 set are movep and go on to the table, whose rows there require
  // that bit.
  if ((word & 0xE4000) == 0x80000) {
    // Class II X:R / R:Y: mode 110 is always an absolute address.
    if (ModeOf(EffectiveAddress(word)) == kModeAbsolute) word &= ~0x0700u;
    return Parallel(word, 0);
  }
  int row = decode_FindRow(word);
  if (row < 0) return Undecodable(word);
  // The raw decoder result must go through Check before it is returned. Reserved register codes
  // and alternative encodings of an absolute address are still in it at this point.
  return Check(kInstructionTable[row].decode(word), word);
}

// Returns the length in words, 1 or 2, from a decoded instruction alone. It expects the field
// layout that decode_instruction produces for each kind, so moving an effective address to another
// field there means changing the lists here.
uint32_t instruction_length(const DecodedInstruction& instruction) {
  const uint32_t kind = instruction.kind;
  if (kind == kInstructionParallel) {
    const uint32_t word = instruction.d4;
    switch (instruction.b1) {
      case 0:
      case 1:
        // Classes 0 and 1 have a mode in bits 11-13 with no further condition, and mode 110 means
        // an extension word follows with the address or immediate data.
        return Bits(word, 11, 3) == kModeAbsolute ? 2 : 1;
      case 4:
      case 5:
        // Bit 14 is tested together with the mode, because in classes 4 and 5 bits 11-13 are a
        // mode only when it is set. The value 0xE is bit 14 set above mode 110; with bit 14 clear
        // the same bits belong to a one-word form.
        return Bits(word, 11, 4) == 0xE ? 2 : 1;
      default:
        return 1;
    }
  }
  // These kinds have a second word whatever their operands are: a long immediate, displacement,
  // address or control word. The range 65 to 114 covers the bit-test branches and jumps and the do
  // and dor loops.
  if (In(kind, {2,   4,   6,   9,   10,  13,  25,  27,  29,  34, 120,
                135, 136, 137, 138, 146, 166, 168, 170, 176, 178}) ||
      (kind >= 65 && kind <= 114)) {
    return 2;
  }
  // For these kinds the effective address is in b1, and for the movep forms below it is in b2.
  // Testing the mode and not one exact value counts both 0x30 and 0x34 as needing an extension
  // word.
  if (In(kind, {38, 40, 42, 44, 45, 50, 55, 60, 122, 126, 171, 175, 177})) {
    return ModeOf(instruction.b1) == kModeAbsolute ? 2 : 1;
  }
  if (In(kind, {128, 129, 130, 132})) {
    return ModeOf(instruction.b2) == kModeAbsolute ? 2 : 1;
  }
  return 1;
}
