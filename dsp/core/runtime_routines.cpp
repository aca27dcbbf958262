// The data ALU routines that compiled code calls because their result depends on run-time mode
// bits of SR: the limited read of an accumulator, the E/U/N/Z condition codes of a result,
// arithmetic saturation and rounding. Values travel as 56-bit accumulators in u64.
#include "dsp/core/core.h"

namespace {

constexpr uint64_t kAccumulatorMask = (uint64_t(1) << 56) - 1;

// The scaling mode S1:S0: 0 none, 1 scale down, 2 scale up, 3 reserved.
uint32_t ScalingMode(const DspCore* core) {
  return (core->regs[DSP_REG_SR] >> 10) & 3;
}

uint32_t Bit(uint64_t value, uint32_t bit) {
  return uint32_t(value >> bit) & 1;
}

// True when bits [low, 55] of the value are neither all 0 nor all 1.
bool ExtensionInUse(uint64_t value, uint32_t low) {
  uint64_t bits = (value & kAccumulatorMask) >> low;
  uint64_t all = (uint64_t(1) << (56 - low)) - 1;
  return bits != 0 && bits != all;
}

}  // namespace

uint32_t dsp_ReadAccumulatorLimited(DspCore* core, uint32_t accumulator) {
  accumulator &= 1;
  const uint32_t a2 = core->regs[DSP_REG_A2 + accumulator] & 0xFF;
  const uint32_t a1 = core->regs[DSP_REG_A1 + accumulator] & 0xFFFFFF;
  const uint32_t a0 = core->regs[DSP_REG_A0 + accumulator] & 0xFFFFFF;
  const uint32_t mode = ScalingMode(core);
  const uint64_t high = uint64_t(a2) << 24 | a1;

  uint32_t value = a1;
  // The S bit watches the two bits below the top of the word that a move takes out: one bit
  // higher when scaling down, one lower when scaling up.
  uint32_t scaling_bit = 21;
  if (mode == 1) {
    value = uint32_t(high >> 1) & 0xFFFFFF;
    scaling_bit = 22;
  } else if (mode == 2) {
    value = uint32_t((high << 1) | (a0 >> 23)) & 0xFFFFFF;
    scaling_bit = 20;
  }

  bool negative = (value & 0x800000) != 0;
  bool in_range = (a2 == 0 && !negative) || (a2 == 0xFF && negative);
  if (mode == 2 && Bit(a1, 23) != uint32_t(negative)) in_range = false;

  uint32_t& sr = core->regs[DSP_REG_SR];
  if (!in_range) {
    value = (a2 & 0x80) ? 0x800000 : 0x7FFFFF;
    sr |= kSrLimit;
  }
  if (Bit(a1, scaling_bit + 1) != Bit(a1, scaling_bit)) sr |= kSrScaling;
  return value | (in_range ? 1u << 24 : 0);
}

void dsp_SetResultFlags(DspCore* core, uint64_t value) {
  value &= kAccumulatorMask;
  uint32_t& sr = core->regs[DSP_REG_SR];
  uint32_t flags = 0;
  // E: the integer part beyond the fraction is in use; U: the top two fraction bits agree.
  static constexpr uint32_t kExtensionLow[4] = {47, 48, 46, 0};
  uint32_t mode = ScalingMode(core);
  if (mode != 3) {
    uint32_t low = kExtensionLow[mode];
    if (ExtensionInUse(value, low)) flags |= kSrExtension;
    if (Bit(value, low) == Bit(value, low - 1)) flags |= kSrUnnormalized;
  }
  if (Bit(value, 55)) flags |= kSrNegative;
  if (value == 0) flags |= kSrZero;
  sr = (sr & ~(kSrZero | kSrNegative | kSrUnnormalized | kSrExtension)) | flags;
}

uint64_t dsp_SaturateResult(DspCore* core, uint64_t value) {
  if (!(core->regs[DSP_REG_SR] & kSrSaturation)) return value;
  uint32_t sign = Bit(value, 55);
  if (Bit(value, 48) == sign && Bit(value, 47) == sign) return value;
  return sign ? 0x1FF800000000000ull : 0x1007FFFFFFFFFFFull;
}

uint64_t dsp_RoundResult(DspCore* core, uint64_t value) {
  const uint32_t sr = core->regs[DSP_REG_SR];
  // S0 is tested first, so the reserved mode 11 rounds as scale down.
  uint32_t position = 24;
  if (sr & kSrScaleDown) {
    position = 25;
  } else if (sr & kSrScaleUp) {
    position = 23;
  }
  const uint64_t below = (uint64_t(1) << position) - 1;
  uint64_t sum = (value + (uint64_t(1) << (position - 1))) & kAccumulatorMask;
  uint64_t result = sum & ~below;
  if (!(sr & kSrRounding) && (sum & below) == 0) {
    result &= ~(uint64_t(1) << position);  // convergent: a tie rounds to even
  }
  return result;
}
