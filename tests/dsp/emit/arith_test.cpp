// Tests of the multiplies, the arithmetic without a move, DIV, CMPU, NORM, NORMF and Tcc: one
// table per family with values worked out by hand, each case run block-compiled and stepped.
#include <gtest/gtest.h>

#include <vector>

#include "tests/dsp/emit/data_case.h"

namespace {

using dsptest::DataCase;
using dsptest::Ext;
using dsptest::MapPreset;
using dsptest::ProgramWord;

// OR-ed into the reset SR, this bit turns on saturation, under which a signed result that needs
// more than 48 bits is clamped: 0x00800000000000 becomes 0x007FFFFFFFFFFF. The unsigned multiplies
// below are expected to pass through unclamped even with it set.
constexpr uint32_t kSm = kSrSaturation;
// The accumulators hold 56-bit signed values with the sign in bit 55, so this is the lowest value
// and kMax the highest. INC of kMax wraps to kMin, which is why that case expects V and L.
constexpr uint64_t kMin = 0x80000000000000;
constexpr uint64_t kMax = 0x7FFFFFFFFFFFFF;

// An accumulator is written here as extension (bits 48-55), high word (24-47) and low word (0-23).
// Products are fractional, so the integer product is doubled: 0xFFFFFF times 0xFFFFFF unsigned is
// 0xFFFFFE000001, and doubled it is 0x01FFFFFC000002. Where OutCcr has a second argument, that is
// the mask of flags the case cares about.
TEST(DspMultiply, EachFormGivesItsProductAndConditionCodes) {
  // The shift count sits in bits 8 to 12 of the word: 0x0118D0 carries 0x18 = 24 and 0x011FD0
  // carries 0x1F = 31. With X0 = 0x400000 a count of 0 gives 0x400000000000, and a count of 24
  // moves that down to 0x400000.
  const ProgramWord mpy_x0_0 = {0x0100D0, 134, "mpy x0,#0,a"};
  const ProgramWord mpy_x0_24 = {0x0118D0, 134, "mpy x0,#24,a"};
  const ProgramWord mpy_x0_31 = {0x011FD0, 134, "mpy x0,#31,a"};
  // Bit 2 of the word negates the product: 0x400000000000 shifted right by one is 0x200000000000,
  // whose 56-bit negative is 0xFFE00000000000.
  const ProgramWord mpy_neg_x0_1 = {0x0101D4, 134, "mpy -x0,#1,a"};
  // The sum is rounded, not truncated. The product 0x400000 plus B = 0x400001 makes 0x800001, just
  // over half of the high word's lowest bit, so the result goes up to 0x1000000 with a zero low
  // word.
  const ProgramWord macr_x0_24_b = {0x0118DB, 134, "macr x0,#24,b"};
  // The first operand is signed and the second unsigned, so equal bit patterns act as different
  // numbers: -1 times 0xFFFFFF, doubled, is -0x1FFFFFE, or 0xFFFFFFFE000002. Treating both as
  // signed would give 2, both as unsigned the MPYUU result.
  const ProgramWord mpysu = {0x01278A, 141, "mpysu x0,x1,a"};
  const ProgramWord mpyuu = {0x0127CA, 141, "mpyuu x0,x1,a"};
  const ProgramWord macuu = {0x0126CA, 140, "macuu x0,x1,a"};
  // DMAC first shifts the accumulator right by 24 bits and then adds the product, which lets long
  // multiplies be built up word by word. A zero product exposes the shift alone: 0x00123456789ABC
  // becomes 0x123456.
  const ProgramWord dmacss = {0x012480, 139, "dmacss x0,x0,a"};
  const ProgramWord dmacss_x1 = {0x012488, 139, "dmacss x1,x1,a"};
  // Paired with dmacss_x1 on the same input. X1 = 0x800000 squares to 0x00800000000000 both as
  // signed and as unsigned, so the two cases differ just in whether the saturation bit clamps that
  // value.
  const ProgramWord dmacuu_x1 = {0x0125C8, 139, "dmacuu x1,x1,a"};
  const ProgramWord mpyi = {0x0141C0, 135, "mpyi #xxxx,x0,a"};
  const ProgramWord macri = {0x0141C3, 138, "macri #xxxx,x0,a"};
  const std::vector<DataCase> cases = {
      DataCase("mpy by 2^0", {mpy_x0_0})
          .Set(DSP_REG_X0, 0x400000)
          .OutA(0x00400000000000)
          .OutCcr(0x00),
      DataCase("mpy by 2^-24", {mpy_x0_24})
          .Set(DSP_REG_X0, 0x400000)
          .OutA(0x00000000400000)
          .OutCcr(0x10),
      DataCase("mpy by 2^-31 keeps the sign", {mpy_x0_31})
          .Set(DSP_REG_X0, 0x800000)
          .OutA(0xFFFFFFFFFF0000)
          .OutCcr(0x18),
      DataCase("mpy negated", {mpy_neg_x0_1})
          .Set(DSP_REG_X0, 0x400000)
          .OutA(0xFFE00000000000)
          .OutCcr(0x08, 0x0E),
      DataCase("macr adds and rounds", {macr_x0_24_b})
          .Set(DSP_REG_X0, 0x400000)
          .B(0x00000000400001)
          .OutB(0x00000001000000),
      DataCase("mpysu", {mpysu})
          .Set(DSP_REG_X0, 0xFFFFFF)
          .Set(DSP_REG_X1, 0xFFFFFF)
          .OutA(0xFFFFFFFE000002)
          .OutCcr(0x18),
      DataCase("mpyuu", {mpyuu})
          .Set(DSP_REG_X0, 0xFFFFFF)
          .Set(DSP_REG_X1, 0xFFFFFF)
          .OutA(0x01FFFFFC000002)
          .OutCcr(0x20, 0x2E),
      DataCase("mpyuu is not saturated", {mpyuu})
          .Set(DSP_REG_SR, dsptest::kResetSr | kSm)
          .Set(DSP_REG_X0, 0xFFFFFF)
          .Set(DSP_REG_X1, 0xFFFFFF)
          .OutA(0x01FFFFFC000002)
          .OutCcr(0x20, 0x6E),
      DataCase("macuu is not saturated", {macuu})
          .Set(DSP_REG_SR, dsptest::kResetSr | kSm)
          .A(0x00000000000001)
          .Set(DSP_REG_X0, 0xFFFFFF)
          .Set(DSP_REG_X1, 0xFFFFFF)
          .OutA(0x01FFFFFC000003)
          .OutCcr(0x20, 0x6E),
      DataCase("dmacss of a zero product", {dmacss})
          .A(0x00123456789ABC)
          .Set(DSP_REG_X0, 0)
          .OutA(0x00000000123456)
          .OutCcr(0x10),
      DataCase("dmacss is saturated", {dmacss_x1})
          .Set(DSP_REG_SR, dsptest::kResetSr | kSm)
          .A(0)
          .Set(DSP_REG_X1, 0x800000)
          .OutA(0x007FFFFFFFFFFF)
          .OutCcr(0x42, 0x6E),
      DataCase("dmacuu is not", {dmacuu_x1})
          .Set(DSP_REG_SR, dsptest::kResetSr | kSm)
          .A(0)
          .Set(DSP_REG_X1, 0x800000)
          .OutA(0x00800000000000)
          .OutCcr(0x20, 0x6E),
      DataCase("mpyi", {mpyi, Ext(0x400000)}).Set(DSP_REG_X0, 0x400000).OutA(0x00200000000000),
      // Rounding the product first would give 0x800002; the sum rounds up to 0x1000000.
      DataCase("macri rounds the sum", {macri, Ext(0x000001)})
          .Set(DSP_REG_X0, 0x000001)
          .A(0x00000000800000)
          .OutA(0x00000001000000)
          .OutCcr(0x10),
  };
  dsptest::RunDataCases(cases, MapPreset::Buffers);
}

// A short immediate lies in bits 8 to 13 of the word and is lined up with the high word, so "add
// #1" adds 0x1000000. INC and DEC count in units of bit 0 instead. A long immediate comes from the
// extension word and is sign-extended, which turns 0x800000 into 0xFF800000000000.
TEST(DspArithmetic, ImmediatesIncDecAndShiftsGiveTheirResultsAndFlags) {
  const ProgramWord add_1 = {0x014180, 1, "add #1,a"};
  const ProgramWord add_long = {0x0140C0, 2, "add #xxxx,a"};
  const ProgramWord sub_1 = {0x014184, 3, "sub #1,a"};
  const ProgramWord sub_long_b = {0x0140CC, 4, "sub #xxxx,b"};
  const ProgramWord cmp_0 = {0x014085, 5, "cmp #0,a"};
  const ProgramWord cmp_long_b = {0x0140CD, 6, "cmp #xxxx,b"};
  const ProgramWord inc = {0x000008, 151, "inc a"};
  const ProgramWord dec = {0x00000A, 150, "dec a"};
  // Bits 1 to 6 hold the count and bit 0 picks the destination: 0x09 in the low byte is a count of
  // 4 into B. V reports that the sign changed on the way, as when 0x0F000000000000 becomes
  // 0xF0000000000000.
  const ProgramWord asl_4_ab = {0x0C1D09, 16, "asl #4,a,b"};
  const ProgramWord asl_0_ab = {0x0C1D01, 16, "asl #0,a,b"};
  // At 56 the last bit shifted out is the original bit 0, so a 1 there ends in C (0x57). Past 56
  // the last bit out is one of the zeros shifted in, so C is clear (0x56 for the count of 63).
  const ProgramWord asl_56 = {0x0C1D70, 16, "asl #56,a,a"};
  const ProgramWord asl_60 = {0x0C1D78, 16, "asl #60,a,a"};
  const ProgramWord asl_63 = {0x0C1D7E, 16, "asl #63,a,a"};
  const ProgramWord asr_3 = {0x0C1C06, 17, "asr #3,a,a"};
  const ProgramWord asr_1 = {0x0C1C02, 17, "asr #1,a,a"};
  // Past 56 places a right shift keeps feeding copies of the sign, so a negative value ends as all
  // ones with C set.
  const ProgramWord asr_60 = {0x0C1C78, 17, "asr #60,a,a"};
  // The register form takes its count from the low six bits: 0x41 shifts by 1, not 65, while 57 is
  // within range and empties the accumulator.
  const ProgramWord asl_x0 = {0x0C1E48, 20, "asl x0,a,a"};
  const ProgramWord asr_x0 = {0x0C1E68, 21, "asr x0,a,a"};
  // mpy +x0,x0,a clamps under SM, leaving the saturation flag set.
  const ProgramWord clamping_mpy = {0x200080, 0, "mpy x0,x0,a"};
  const std::vector<DataCase> cases = {
      DataCase("add #1", {add_1}).A(0).OutA(0x00000001000000).OutCcr(0x10),
      DataCase("add #$800000", {add_long, Ext(0x800000)}).A(0).OutA(0xFF800000000000).OutCcr(0x08),
      DataCase("sub #1 borrows", {sub_1}).A(0).OutA(0xFFFFFFFF000000).OutCcr(0x19),
      DataCase("sub #xxxx", {sub_long_b, Ext(0x000010)})
          .B(0x00000020000000)
          .OutB(0x00000010000000)
          .OutCcr(0x10),
      DataCase("cmp #0 of 0", {cmp_0}).A(0).OutA(0).OutCcr(0x14),
      DataCase("cmp #xxxx below", {cmp_long_b, Ext(0x000002)})
          .B(0x00000001000000)
          .OutB(0x00000001000000)
          .OutCcr(0x19),
      // The clamp's flag stays out of CMP's V (L is sticky from the replaced record).
      DataCase("cmp after a clamp", {clamping_mpy, cmp_0})
          .Set(DSP_REG_SR, dsptest::kResetSr | kSm)
          .Set(DSP_REG_X0, 0x800000)
          .OutA(0x007FFFFFFFFFFF)
          .OutCcr(0x40, 0x43),
      DataCase("inc at the top", {inc}).A(kMax).OutA(kMin).OutCcr(0x7A),
      DataCase("dec of 0", {dec}).A(0).OutA(0xFFFFFFFFFFFFFF).OutCcr(0x19),
      DataCase("asl #4", {asl_4_ab}).A(0x0F000000000000).OutB(0xF0000000000000).OutCcr(0x7A),
      DataCase("asl #0 copies", {asl_0_ab})
          .A(0x00123456789ABC)
          .Ccr(0x03)
          .OutB(0x00123456789ABC)
          .OutCcr(0x10, 0x3F),
      DataCase("asl #56 of 1", {asl_56}).A(1).OutA(0).OutCcr(0x57),
      DataCase("asl #63 of the minimum", {asl_63}).A(kMin).OutA(0).OutCcr(0x56),
      DataCase("asl #60 of 0", {asl_60}).A(0).OutA(0).OutCcr(0x14),
      DataCase("asr #3", {asr_3}).A(kMin).OutA(0xF0000000000000).OutCcr(0x38),
      DataCase("asr #1 of 1", {asr_1}).A(1).OutA(0).OutCcr(0x15),
      DataCase("asr #60 shifts out the sign", {asr_60}).A(kMin).OutA(0xFFFFFFFFFFFFFF).OutCcr(0x19),
      DataCase("asl by x0 = 0x41", {asl_x0}).A(1).Set(DSP_REG_X0, 0x41).OutA(2).OutCcr(0x10),
      DataCase("asr by x0 = 0x41", {asr_x0}).A(3).Set(DSP_REG_X0, 0x41).OutA(1).OutCcr(0x11),
      DataCase("asl by x0 = 57", {asl_x0}).A(1).Set(DSP_REG_X0, 57).OutA(0).OutCcr(0x56),
      DataCase("asr by x0 = 57", {asr_x0})
          .A(0x80000000000001)
          .Set(DSP_REG_X0, 57)
          .OutA(0xFFFFFFFFFFFFFF)
          .OutCcr(0x19),
  };
  dsptest::RunDataCases(cases, MapPreset::Buffers);
}

TEST(DspArithmetic, DivCmpuNormAndTccFollowTheirRules) {
  // DIV does one step: it doubles the accumulator, adds the old C into bit 0, then subtracts the
  // divisor at the high word if the signs match, or adds it if they differ. C becomes 1 when the
  // new sign is positive. For example 0x1000000 doubles to 0x2000000, and less 0x400000000000 is
  // 0xFFC00002000000, so C is 0.
  const ProgramWord div = {0x018040, 142, "div x0,a"};
  // The comparison is unsigned over the low 48 bits. In the first case the 0xFF extension must not
  // make A look negative, so 1 against 0 clears N, Z, V and C but leaves the preset L, E and U
  // alone.
  const ProgramWord cmpu_x0 = {0x0C1FF8, 7, "cmpu x0,a"};
  const ProgramWord cmpu_ba = {0x0C1FF0, 7, "cmpu b,a"};
  // NORM decides from the flags already in CCR, not from the accumulator, so the cases preset
  // them. E shifts right and adds 1 to R0; U without E or Z shifts left and takes 1 from R0;
  // otherwise nothing moves. R0 wraps at 24 bits.
  const ProgramWord norm = {0x01D815, 147, "norm r0,a"};
  // The condition is carry clear, so presetting C makes the transfer false. The word moved into A
  // is sign-extended and the low word cleared, and SR must come out unchanged either way.
  const ProgramWord tcc_x0 = {0x020040, 148, "tcc x0,a"};
  const ProgramWord tcc_both = {0x03014A, 148, "tcc x0,b r1,r2"};
  const ProgramWord tcc_r = {0x020B04, 148, "tcc r3,r4"};
  const uint32_t kReset = dsptest::kResetSr;
  const std::vector<DataCase> cases = {
      DataCase("div, same signs, subtracts", {div})
          .A(0x00000001000000)
          .Set(DSP_REG_X0, 0x400000)
          .OutA(0xFFC00002000000)
          .OutCcr(0x00),
      DataCase("div, different signs, adds and takes C", {div})
          .Ccr(0x01)
          .A(0x00000001000000)
          .Set(DSP_REG_X0, 0xC00000)
          .OutA(0xFFC00002000001)
          .OutCcr(0x00),
      DataCase("div sets C from the new sign", {div})
          .A(0x00400000000000)
          .Set(DSP_REG_X0, 0x400000)
          .OutA(0x00400000000000)
          .OutCcr(0x01),
      DataCase("div keeps N Z E U and sets V", {div})
          .Ccr(0x3C)
          .A(0x40000000000000)
          .Set(DSP_REG_X0, 0x400000)
          .OutA(0x7FC00000000000)
          .OutCcr(0x7F),
      DataCase("cmpu ignores the extension", {cmpu_x0})
          .Ccr(0x76)
          .A(0xFF000000000001)
          .Set(DSP_REG_X0, 0)
          .OutA(0xFF000000000001)
          .OutCcr(0x70),
      DataCase("cmpu of a smaller S2", {cmpu_x0}).A(0).Set(DSP_REG_X0, 1).OutCcr(0x09),
      DataCase("cmpu of equal low parts", {cmpu_ba})
          .A(0x12000000000005)
          .B(0x34000000000005)
          .OutCcr(0x04),
      DataCase("norm with E shifts right", {norm})
          .Ccr(0x20)
          .A(0x01000000000000)
          .Set(DSP_REG_R0, 5)
          .OutA(0x00800000000000)
          .Out(DSP_REG_R0, 6)
          .OutCcr(0x20),
      DataCase("norm right wraps r0", {norm})
          .Ccr(0x20)
          .A(0x01000000000000)
          .Set(DSP_REG_R0, 0xFFFFFF)
          .Out(DSP_REG_R0, 0),
      DataCase("norm with U shifts left", {norm})
          .Ccr(0x10)
          .A(0x00200000000000)
          .Set(DSP_REG_R0, 0)
          .OutA(0x00400000000000)
          .Out(DSP_REG_R0, 0xFFFFFF)
          .OutCcr(0x00),
      DataCase("norm of zero changes nothing", {norm})
          .Ccr(0x14)
          .A(0)
          .Set(DSP_REG_R0, 7)
          .OutA(0)
          .Out(DSP_REG_R0, 7)
          .OutCcr(0x14),
      DataCase("tcc true", {tcc_x0})
          .A(1)
          .Set(DSP_REG_X0, 0x800000)
          .OutA(0xFF800000000000)
          .Out(DSP_REG_SR, kReset),
      DataCase("tcc false", {tcc_x0})
          .Ccr(0x01)
          .A(1)
          .Set(DSP_REG_X0, 0x800000)
          .OutA(1)
          .Out(DSP_REG_SR, kReset | 0x01),
      DataCase("tcc of both pairs", {tcc_both})
          .B(5)
          .Set(DSP_REG_X0, 0x123456)
          .Set(DSP_REG_R0 + 1, 0x33)
          .Set(DSP_REG_R0 + 2, 0x44)
          .OutB(0x00123456000000)
          .Out(DSP_REG_R0 + 2, 0x33)
          .Out(DSP_REG_R0 + 1, 0x33),
      DataCase("tcc of r only, false", {tcc_r})
          .Ccr(0x01)
          .Set(DSP_REG_R0 + 3, 0x10)
          .Set(DSP_REG_R0 + 4, 0x20)
          .Out(DSP_REG_R0 + 4, 0x20),
      DataCase("tcc of r only, true", {tcc_r})
          .Set(DSP_REG_R0 + 3, 0x10)
          .Set(DSP_REG_R0 + 4, 0x20)
          .Out(DSP_REG_R0 + 4, 0x10),
  };
  dsptest::RunDataCases(cases, MapPreset::Buffers);
}

// The count in X0 is a signed 24-bit number: positive shifts right, negative left. Its whole
// magnitude counts, unlike ASL and ASR by register: 0xFFFF9C is -100, and masking to six bits
// would shift by 36 and leave a nonzero result. C stays clear in these expectations, so "left by
// 56 of 1" gives 0x56 where ASL #56 gives 0x57.
TEST(DspNormf, ShiftsBySignedCountsWithTheWholeMagnitude) {
  const ProgramWord normf = {0x0C1E28, 159, "normf x0,a"};
  struct Row {
    const char* name;
    uint32_t s;
    uint64_t a, a_out;
    uint32_t ccr;
  };
  const Row rows[] = {
      {"by 0", 0, 0x00123456000000, 0x00123456000000, 0x10},
      {"right by 4", 4, 0x00100000000000, 0x00010000000000, 0x10},
      {"right by 4, negative", 4, 0xFF000000000000, 0xFFF00000000000, 0x18},
      {"left by 1 into bit 47", 0xFFFFFF, 0x00400000000000, 0x00800000000000, 0x20},
      {"left by 1 into the sign", 0xFFFFFF, 0x40000000000000, kMin, 0x7A},
      {"left by 2", 0xFFFFFE, 0x00100000000000, 0x00400000000000, 0x00},
      {"right by 60", 60, 0x00123456000000, 0, 0x14},
      {"right by 60, negative", 60, 0xFF800000000000, 0xFFFFFFFFFFFFFF, 0x18},
      {"right by 64 leaves sign bits", 64, 0x00123456000000, 0, 0x14},
      {"right by 64, negative", 64, 0xFF800000000000, 0xFFFFFFFFFFFFFF, 0x18},
      {"left by 56 of 1", 0xFFFFC8, 1, 0, 0x56},
      {"left by 56 of 0", 0xFFFFC8, 0, 0, 0x14},
      {"left by 100 is not left by 36", 0xFFFF9C, 1, 0, 0x56},
  };
  std::vector<DataCase> cases;
  for (const Row& row : rows) {
    cases.push_back(DataCase(row.name, {normf})
                        .A(row.a)
                        .Set(DSP_REG_X0, row.s)
                        .OutA(row.a_out)
                        .OutCcr(row.ccr));
  }
  dsptest::RunDataCases(cases, MapPreset::Buffers);
}

// The division and normalise idioms: REP #24 / DIV leaves the quotient in A0, REP #31 / NORM
// after TST the exponent in R0.
TEST(DspArithmetic, RepeatedDivAndNormGiveTheQuotientAndTheExponent) {
  // DIV adds the old C into the accumulator, so a C left over from earlier code would enter the
  // quotient. The first case starts with C set to prove that this step is needed.
  const ProgramWord clear_c = {0x00FEB9, 14, "andi #$fe,ccr"};
  // One DIV per quotient bit. For 1/4 over 1/2 the first step leaves zero and sets C; the second
  // takes that C into bit 0, and the other 22 steps carry it to bit 22, giving 0x400000. The
  // quotient is cut off, not rounded: 1/6 gives 0x155555.
  const ProgramWord rep_24 = {0x0618A0, 118, "rep #24"};
  const ProgramWord div = {0x018040, 142, "div x0,a"};
  // TST must come first because NORM reads E, U and Z from CCR.
  const ProgramWord tst = {0x200003, 0, "tst a"};
  // Extra repeats do no harm, since NORM stops acting once U clears. The single bit starts at 32
  // and needs 14 left shifts to reach bit 46, so R0 ends at -14 = 0xFFFFF2 and the remaining 17
  // repeats change nothing.
  const ProgramWord rep_31 = {0x061FA0, 118, "rep #31"};
  const ProgramWord norm = {0x01D815, 147, "norm r0,a"};
  const std::vector<DataCase> cases = {
      DataCase("1/4 over 1/2", {clear_c, rep_24, div})
          .Ccr(0x01)
          .A(0x00200000000000)
          .Set(DSP_REG_X0, 0x400000)
          .Out(DSP_REG_A0, 0x400000),
      DataCase("1/8 over 3/4", {clear_c, rep_24, div})
          .A(0x00100000000000)
          .Set(DSP_REG_X0, 0x600000)
          .Out(DSP_REG_A0, 0x155555),
      DataCase("norm of a small value", {tst, rep_31, norm})
          .A(0x00000100000000)
          .Set(DSP_REG_R0, 0)
          .OutA(0x00400000000000)
          .Out(DSP_REG_R0, 0xFFFFF2),
  };
  dsptest::RunDataCases(cases, MapPreset::Buffers);
}

}  // namespace
