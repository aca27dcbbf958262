// Tests of the mode-dependent data ALU routines: the limited accumulator read, the result
// condition codes, saturation and rounding, each under the scaling modes.
#include <gtest/gtest.h>

#include "tests/dsp/core/dsp_fixture.h"

namespace {

constexpr uint32_t kNoScaling = 0;
constexpr uint32_t kScaleDown = 1u << 10;
constexpr uint32_t kScaleUp = 1u << 11;
// Having both scaling bits set, this is a mode of its own and also the mask that clears the field
// before a case's mode is ORed in.
constexpr uint32_t kScaleReserved = 3u << 10;
constexpr uint32_t kL = 1u << 6;
constexpr uint32_t kS = 1u << 7;

// The routine returns the 24-bit value in the low bits and a nonzero marker above bit 23 when no
// limiting happened. The range depends on the mode: A1 = 0x400000 with a zero extension is kept
// unscaled but limits under scale up, where doubling would push it into the sign bit. Doubling
// also pulls in A0 bit 23, so 0x200000 with that bit set gives 0x400001.
TEST(DspReadAccumulatorLimited, LimitsByScalingModeAndSetsLAndS) {
  struct Case {
    const char* what;
    uint32_t scaling;
    uint32_t a2, a1, a0;
    uint32_t value;
    bool in_range;
    // The pair of A1 bits that sets S moves with the mode: 22 and 21 unscaled, 23 and 22 under
    // scale down, 21 and 20 under scale up. S is expected where the two differ.
    bool s;
  };
  const Case cases[] = {
      {"in range, bits 22/21 differ", kNoScaling, 0x00, 0x400000, 0, 0x400000, true, true},
      {"positive overflow", kNoScaling, 0x01, 0x000000, 0, 0x7FFFFF, false, false},
      {"negative in range", kNoScaling, 0xFF, 0x800000, 0, 0x800000, true, false},
      {"negative overflow", kNoScaling, 0xFE, 0x123456, 0, 0x800000, false, false},
      {"sign bit without extension", kNoScaling, 0x00, 0x900000, 0, 0x7FFFFF, false, false},
      {"reserved mode takes A1", kScaleReserved, 0x00, 0x200000, 0x800000, 0x200000, true, true},
      {"scale down halves", kScaleDown, 0x00, 0x600000, 0, 0x300000, true, true},
      {"scale down keeps the extension bit", kScaleDown, 0xFF, 0xFFFFFE, 0, 0xFFFFFF, true, false},
      {"scale down overflow", kScaleDown, 0x01, 0x000000, 0, 0x7FFFFF, false, false},
      {"scale down watches bits 23/22", kScaleDown, 0xFF, 0x800000, 0, 0xC00000, true, true},
      {"scale down ignores bits 22/21", kScaleDown, 0x00, 0x200000, 0, 0x100000, true, false},
      {"scale up doubles with A0 bit 23", kScaleUp, 0x00, 0x200000, 0x800000, 0x400001, true, true},
      {"scale up overflow", kScaleUp, 0x00, 0x400000, 0, 0x7FFFFF, false, false},
      {"scale up needs A1 bit 23 as sign", kScaleUp, 0xFF, 0x400000, 0, 0x800000, false, false},
      {"scale up negative in range", kScaleUp, 0xFF, 0xC00000, 0, 0x800000, true, false},
      {"scale up ignores bits 23/22", kScaleUp, 0xFF, 0x800000, 0, 0x800000, false, false},
  };
  for (const Case& c : cases) {
    for (uint32_t accumulator = 0; accumulator < 2; ++accumulator) {
      dsptest::Handle dsp = dsptest::BareCore();
      DspCore& core = dsp->core;
      core.regs[DSP_REG_SR] = (core.regs[DSP_REG_SR] & ~kScaleReserved) | c.scaling;
      core.regs[DSP_REG_A2 + accumulator] = c.a2;
      core.regs[DSP_REG_A1 + accumulator] = c.a1;
      core.regs[DSP_REG_A0 + accumulator] = c.a0;
      uint32_t result = dsp_ReadAccumulatorLimited(&core, accumulator);
      EXPECT_EQ(result & 0xFFFFFF, c.value) << c.what;
      EXPECT_EQ((result >> 24) != 0, c.in_range) << c.what;
      // A fresh core per pass matters here: a read does not clear L or S, so a flag left by one
      // row would fail the next.
      EXPECT_EQ((core.regs[DSP_REG_SR] & kL) != 0, !c.in_range) << c.what;
      EXPECT_EQ((core.regs[DSP_REG_SR] & kS) != 0, c.s) << c.what;
    }
  }
}

// 0x100000 is in range and has bits 22 and 21 equal, so this read has no reason to set either
// flag, and finding both still set shows that a read only adds to them. The exact result also pins
// the in-range marker to a single 1 in bit 24.
TEST(DspReadAccumulatorLimited, NeverClearsLOrS) {
  dsptest::Handle dsp = dsptest::BareCore();
  DspCore& core = dsp->core;
  core.regs[DSP_REG_SR] |= kL | kS;
  core.regs[DSP_REG_B1] = 0x100000;
  EXPECT_EQ(dsp_ReadAccumulatorLimited(&core, 1), 0x1100000u);
  EXPECT_EQ(core.regs[DSP_REG_SR] & (kL | kS), kL | kS);
}

// E is clear when the bits from 55 down to the mode's sign position are alike: down to 47
// unscaled, 48 under scale down, 46 under scale up. U is set when that sign bit equals the bit
// below it. For 0x00800000000000 unscaled, bit 47 differs from the zeros above, giving E, and from
// bit 46, leaving U clear. Under scale down bit 47 no longer counts for E. The reserved mode gives
// the scale-down answer here, although the limited read takes it as unscaled.
TEST(DspSetResultFlags, SetsEUNZByScalingModeAndKeepsTheRest) {
  struct Case {
    uint32_t scaling;
    uint64_t value;
    bool e, u, n, z;
  };
  const Case cases[] = {
      {kNoScaling, 0, false, true, false, true},
      {kNoScaling, 0x00400000000000, false, false, false, false},
      {kNoScaling, 0x00800000000000, true, false, false, false},
      {kNoScaling, 0xFF800000000000, false, false, true, false},
      {kNoScaling, 0xFFC00000000000, false, true, true, false},
      {kNoScaling, 0x80000000000000, true, true, true, false},
      {kScaleDown, 0x00800000000000, false, false, false, false},
      {kScaleDown, 0x01000000000000, true, false, false, false},
      {kScaleUp, 0x00400000000000, true, false, false, false},
      {kScaleUp, 0x00200000000000, false, false, false, false},
      {kScaleUp, 0x00100000000000, false, true, false, false},
      {kScaleReserved, 0x00800000000000, false, false, false, false},
  };
  const uint32_t untouched = 0x1 | 0x2 | kL | kS;  // C, V, L, S
  for (const Case& c : cases) {
    for (uint32_t before : {0u, 0x3Cu}) {  // E, U, N and Z are set afresh either way
      dsptest::Handle dsp = dsptest::BareCore();
      DspCore& core = dsp->core;
      uint32_t sr = (0xC00300 & ~kScaleReserved) | c.scaling | untouched | before;
      core.regs[DSP_REG_SR] = sr;
      dsp_SetResultFlags(&core, c.value);
      uint32_t out = core.regs[DSP_REG_SR];
      EXPECT_EQ((out >> 5) & 1, uint32_t(c.e)) << std::hex << c.value;
      EXPECT_EQ((out >> 4) & 1, uint32_t(c.u)) << std::hex << c.value;
      EXPECT_EQ((out >> 3) & 1, uint32_t(c.n)) << std::hex << c.value;
      EXPECT_EQ((out >> 2) & 1, uint32_t(c.z)) << std::hex << c.value;
      EXPECT_EQ(out & ~0x3Cu, sr & ~0x3Cu);
    }
  }
}

// Bit 55 picks the side of the limit. 0x00800000000000 has only bit 47 set, so it becomes
// 0x007FFFFFFFFFFF; 0xFF000000000000 has bit 47 clear under a set sign and becomes
// 0xFF800000000000. The extra 1 in bit 56 of those results tells the caller that limiting took
// place.
TEST(DspSaturateResult, LimitsOnlyUnderSaturationModeWhenBits55_48_47Differ) {
  struct Case {
    bool sm;
    uint64_t value;
    uint64_t result;
  };
  const Case cases[] = {
      {true, 0x00800000000000, 0x1007FFFFFFFFFFF}, {true, 0xFF000000000000, 0x1FF800000000000},
      {true, 0x02000000000000, 0x02000000000000},  // only bit 49: 55, 48 and 47 agree
      {true, 0x007FFFFFFFFFFF, 0x007FFFFFFFFFFF},  {true, 0xFF800000000000, 0xFF800000000000},
      {true, 0x01000000000000, 0x1007FFFFFFFFFFF}, {false, 0x00800000000000, 0x00800000000000},
      {false, 0xFF000000000000, 0xFF000000000000},
  };
  for (const Case& c : cases) {
    dsptest::Handle dsp = dsptest::BareCore();
    DspCore& core = dsp->core;
    if (c.sm) core.regs[DSP_REG_SR] |= 1u << 20;
    EXPECT_EQ(dsp_SaturateResult(&core, c.value), c.result) << std::hex << c.value;
  }
}

// The expected results equal adding half of the lowest kept unit and clearing everything below
// that unit: the half is 0x800000 unscaled, 0x1000000 under scale down and 0x400000 under scale
// up. Convergent mode sends an exact tie to the even neighbour, so 0x1800000 goes up to 0x2000000
// while 0x800000 goes down to 0. Two's-complement mode sends ties upward, giving 0x1000000 for the
// same 0x800000.
TEST(DspRoundResult, RoundsAtTheScalingPositionConvergentOrTwosComplement) {
  struct Case {
    uint32_t scaling;
    bool twos_complement;
    uint64_t value;
    uint64_t result;
  };
  const Case cases[] = {
      {kNoScaling, false, 0x00000000800000, 0},
      {kNoScaling, false, 0x00000001800000, 0x00000002000000},
      {kNoScaling, false, 0x00000001800001, 0x00000002000000},
      {kNoScaling, false, 0x000000017FFFFF, 0x00000001000000},
      {kNoScaling, true, 0x00000000800000, 0x00000001000000},
      {kNoScaling, false, 0x7FFFFFFF800000, 0x80000000000000},  // no saturation here
      {kNoScaling, false, 0xFFFFFFFF800000, 0},                 // carry out of bit 55 dropped
      {kScaleDown, false, 0x00000001000000, 0},
      {kScaleDown, false, 0x00000003000000, 0x00000004000000},
      {kScaleDown, true, 0x00000001000000, 0x00000002000000},
      {kScaleReserved, false, 0x00000003000000, 0x00000004000000},  // rounds as scale down
      {kScaleUp, false, 0x00000000400000, 0},
      {kScaleUp, false, 0x00000000C00000, 0x00000001000000},
      {kScaleUp, true, 0x00000000400000, 0x00000000800000},
  };
  for (const Case& c : cases) {
    dsptest::Handle dsp = dsptest::BareCore();
    DspCore& core = dsp->core;
    core.regs[DSP_REG_SR] = (core.regs[DSP_REG_SR] & ~kScaleReserved) | c.scaling;
    if (c.twos_complement) core.regs[DSP_REG_SR] |= 1u << 21;
    EXPECT_EQ(dsp_RoundResult(&core, c.value), c.result) << std::hex << c.value;
  }
}

}  // namespace
