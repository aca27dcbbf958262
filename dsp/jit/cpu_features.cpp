// Host processor features read with CPUID, once per call (cheap; the answer never changes).
#include "dsp/jit/jit_local.h"

#if defined(_MSC_VER)
#include <intrin.h>
#else
#include <cpuid.h>
#endif

namespace {

// Reads the two feature bits, BMI2 and LZCNT, that let the emitter choose shorter instruction
// patterns. dsp_JitDetectCpuFeatures asks for the highest supported leaf of each range first and
// then reads the feature leaves through Cpuid.
struct CpuidResult {
  uint32_t eax, ebx, ecx, edx;
};

CpuidResult Cpuid(uint32_t leaf, uint32_t subleaf) {
  CpuidResult result{};
#if defined(_MSC_VER)
  int registers[4];
  __cpuidex(registers, static_cast<int>(leaf), static_cast<int>(subleaf));
  result = {static_cast<uint32_t>(registers[0]), static_cast<uint32_t>(registers[1]),
            static_cast<uint32_t>(registers[2]), static_cast<uint32_t>(registers[3])};
#else
  __cpuid_count(leaf, subleaf, result.eax, result.ebx, result.ecx, result.edx);
#endif
  return result;
}

}  // namespace

JitCpuFeatures dsp_JitDetectCpuFeatures() {
  JitCpuFeatures features{};
  // Some processors answer a leaf above their maximum with the data of another leaf, so a feature
  // bit is read only after this check.
  const uint32_t max_leaf = Cpuid(0, 0).eax;
  const uint32_t max_extended = Cpuid(0x80000000u, 0).eax;
  if (max_leaf >= 7) features.bmi2 = (Cpuid(7, 0).ebx >> 8) & 1;
  if (max_extended >= 0x80000001u) {
    features.lzcnt = (Cpuid(0x80000001u, 0).ecx >> 5) & 1;
  }
  return features;
}
