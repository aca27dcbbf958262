// The register-combiner program record: its identity hash and its two builders, one from the
// NV2A register words of the GPU emulation and one from the device's pixel-shader handle and
// render states.
#include <cstring>

#include "runtime/d3d/d3d.h"

namespace {

// Identity: words 0-357 and 376-395; the factor words between them reach the shader as
// constants.
constexpr size_t kIdentityHead = 358 * 4;
// Words 358 to 375 lie between the two bounds: two sets of eight stage factors and the two final
// factors, 18 words. A change to the field order of CombinerProgram has to move both bounds with
// it.
constexpr size_t kIdentityTail = 376 * 4;

// Bits 0-3, 4 and 5-7 become the three members in order, so 0xC4 gives {4, 0, 6}.
CombinerInput DecodeInput(uint32_t byte) {
  return {byte & 0xF, (byte >> 4) & 1, (byte >> 5) & 7};
}

// Four inputs from one word, A in the top byte.
void DecodeInputs(uint32_t word, CombinerInput out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = DecodeInput((word >> (24 - 8 * i)) & 0xFF);
}

// Bits 20 and up are ignored. For 0x48CD the destinations are 13 (cd), 12 (ab) and 8 (sum), mux is
// 1 and scale is 0.
CombinerOutput DecodeOutput(uint32_t o) {
  CombinerOutput out{};
  out.cdDestination = o & 0xF;
  out.abDestination = (o >> 4) & 0xF;
  out.sumDestination = (o >> 8) & 0xF;
  out.cdDot = (o >> 12) & 1;
  out.abDot = (o >> 13) & 1;
  out.mux = (o >> 14) & 1;
  out.scale = (o >> 15) & 7;
  out.cdBlueToAlpha = (o >> 18) & 1;
  out.abBlueToAlpha = (o >> 19) & 1;
  return out;
}

void DecodeStage(uint32_t colourInputs, uint32_t alphaInputs, uint32_t colourOutput,
                 uint32_t alphaOutput, CombinerStage* stage) {
  DecodeInputs(colourInputs, stage->colour);
  DecodeInputs(alphaInputs, stage->alpha);
  stage->colourOutput = DecodeOutput(colourOutput);
  stage->alphaOutput = DecodeOutput(alphaOutput);
}

// The second word carries three more inputs in its upper bytes and three flags in bits 7, 6 and 5;
// its bits 0-4 are dropped.
void DecodeFinal(uint32_t word0, uint32_t word1, CombinerProgram* out) {
  DecodeInputs(word0, out->finalInputs);
  for (int i = 0; i < 3; ++i) out->finalInputs[4 + i] = DecodeInput((word1 >> (24 - 8 * i)) & 0xFF);
  out->finalClamp = (word1 >> 7) & 1;
  out->finalInvertV1 = (word1 >> 6) & 1;
  out->finalInvertR0 = (word1 >> 5) & 1;
}

// Five bits a stage from the bottom up: 0x421 gives mode 1 to stages 0, 1 and 2, and mode 0 to
// stage 3.
void DecodeTextureModes(uint32_t word, CombinerProgram* out) {
  for (int i = 0; i < 4; ++i) out->textureModes[i] = (word >> (5 * i)) & 0x1F;
}

// The word has fields for stages 2 and 3 alone; stage 0 has no earlier stage to read, hence -1,
// and stage 1 can only name stage 0. 0x00210000 gives stage 2 input 1 and stage 3 input 2.
void DecodeInputStages(uint32_t word, CombinerProgram* out) {
  out->inputStages[0] = -1;
  out->inputStages[1] = 0;
  out->inputStages[2] = static_cast<int32_t>((word >> 16) & 0xF);
  out->inputStages[3] = static_cast<int32_t>((word >> 20) & 0xF);
}

// Stage 0 has no field in the word, so stage 1 starts at bit 0: 0x321 gives 0, 1, 2, 3.
void DecodeDotMappings(uint32_t word, CombinerProgram* out) {
  out->dotMappings[0] = 0;
  for (int i = 1; i < 4; ++i) out->dotMappings[i] = (word >> (4 * (i - 1))) & 0xF;
}

// The running hash comes in as a parameter so that two separate byte ranges can be chained into
// one value.
uint32_t Fnv1a(uint32_t h, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 16777619u;
  return h;
}

}  // namespace

// Raw bytes are hashed, so every byte outside the factor range counts, and a record has to be
// zeroed before it is filled.
uint32_t d3d8_HashCombinerProgram(const CombinerProgram& program) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&program);
  uint32_t h = Fnv1a(0x811C9DC5u, bytes, kIdentityHead);
  return Fnv1a(h, bytes + kIdentityTail, sizeof program - kIdentityTail);
}

// It compares the same ranges the hash covers, so equal shaders share a hash; the reverse does not
// hold, and the cache therefore checks both.
bool d3d8_SameCombinerShader(const CombinerProgram& a, const CombinerProgram& b) {
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  return std::memcmp(x, y, kIdentityHead) == 0 &&
         std::memcmp(x + kIdentityTail, y + kIdentityTail, sizeof a - kIdentityTail) == 0;
}

void d3d8_BuildCombinerProgram(uint32_t control, const uint32_t colourInputs[8],
                               const uint32_t alphaInputs[8], const uint32_t colourOutputs[8],
                               const uint32_t alphaOutputs[8], uint32_t finalWord0,
                               uint32_t finalWord1, const uint32_t factor0[8],
                               const uint32_t factor1[8], uint32_t finalFactor0,
                               uint32_t finalFactor1, uint32_t textureModes, uint32_t dotMapping,
                               uint32_t otherStageInput, CombinerProgram* out) {
  // Fields that are not decoded below, such as polygonOffset and depthMode, stay 0.
  std::memset(out, 0, sizeof *out);
  out->stageCount = control & 0xFF;
  // The stage arrays have eight entries: a control word of 0x0B asks for 11 stages and gets 8.
  if (out->stageCount > 8) out->stageCount = 8;
  out->controlFlags = control >> 8;
  // All eight stages are decoded whatever the count, so words of stages beyond it still take part
  // in the identity.
  for (int s = 0; s < 8; ++s) {
    DecodeStage(colourInputs[s], alphaInputs[s], colourOutputs[s], alphaOutputs[s],
                &out->stages[s]);
    out->factor0[s] = factor0[s];
    out->factor1[s] = factor1[s];
  }
  DecodeFinal(finalWord0, finalWord1, out);
  out->finalFactor0 = finalFactor0;
  out->finalFactor1 = finalFactor1;
  DecodeTextureModes(textureModes, out);
  DecodeInputStages(otherStageInput, out);
  DecodeDotMappings(dotMapping, out);
}

void d3d8_BuildDeviceCombinerProgram(uint32_t handle, const int32_t* renderStates,
                                     CombinerProgram* out) {
  std::memset(out, 0, sizeof *out);
  auto rs = [renderStates](int state) { return static_cast<uint32_t>(renderStates[state]); };
  uint32_t count = handle & 0xF;
  // The count has to end up within 1 to 8, because count - 1 indexes the factor arrays below.
  if (count == 0) count = 1;
  if (count > 8) count = 8;
  bool handleModes = false;
  // One nonzero nibble in bits 8-23 is enough for the handle to supply the modes of all four
  // stages.
  for (int i = 0; i < 4; ++i) handleModes |= ((handle >> (8 + 4 * i)) & 0xF) != 0;
  DecodeDotMappings(rs(252), out);
  for (int s = 0; s < 8; ++s)
    DecodeStage(rs(210 + s), rs(200 + s), rs(218 + s), rs(226 + s), &out->stages[s]);
  DecodeFinal(rs(208), rs(209), out);
  for (int s = 0; s < 8; ++s) {
    out->factor0[s] = rs(235 + s);
    out->factor1[s] = rs(243 + s);
  }
  // The final factors come from the last counted stage: a count of 2 takes render states 236 and
  // 244.
  out->finalFactor0 = out->factor0[count - 1];
  out->finalFactor1 = out->factor1[count - 1];
  if (!handleModes) {
    DecodeTextureModes(rs(251), out);
    DecodeInputStages(rs(253), out);
  }
  // The handle wins over render state 234, the control word.
  out->stageCount = count;
  if (handleModes)
    for (int i = 0; i < 4; ++i) out->textureModes[i] = (handle >> (8 + 4 * i)) & 0xF;
  out->controlFlags = handle >> 24;
}
