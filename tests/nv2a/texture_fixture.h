// Helpers of the texture tests: stage registers written the way the 3D class stores them, an
// independent swizzle by bit interleaving, and (nv2a_test only) a device whose textures are plain
// memory on top of the recording device.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/nv2a/nv2a_internal.h"

namespace nv2atest {

inline constexpr uint32_t kStageEnabled = 1u << 30;

// A format register: DMA context 0, the colour code, log2 sizes and the level field.
inline uint32_t Format(uint32_t code, uint32_t log2Width, uint32_t log2Height,
                       uint32_t levels = 1, bool cube = false) {
  return (code << 8) | (log2Width << 20) | (log2Height << 24) | ((levels & 0xF) << 16) |
         (cube ? 4u : 0u);
}
inline uint32_t Rect(uint32_t width, uint32_t height) {
  return (width << 16) | height;
}
// The level cap field of control 0 (cap = field + 1) with the stage enabled.
inline uint32_t Control0(uint32_t capField = 0xFFF) {
  return kStageEnabled | (capField << 6);
}

// Writes a stage's registers; DMA context A has base 0.
void SetStage(uint32_t stage, uint32_t offset, uint32_t format, uint32_t control0 = Control0(),
              uint32_t control1 = 0, uint32_t rect = 0);

// Swizzled order of a power-of-two texture built by interleaving the coordinate bits (x takes
// the lower bit of each pair while both sides have bits left).
uint32_t MortonIndex(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
std::vector<uint8_t> Swizzle(const std::vector<uint8_t>& linear, uint32_t width, uint32_t height,
                             uint32_t texelBytes);
// A pattern of distinct bytes.
std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed = 1);

}  // namespace nv2atest
